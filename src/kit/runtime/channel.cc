#include "kit/runtime/channel.h"

namespace runtime {

const char* ChanStatusName(ChanStatus s) {
  switch (s) {
    case ChanStatus::kOk:
      return "ok";
    case ChanStatus::kClosed:
      return "closed";
    case ChanStatus::kCanceled:
      return "canceled";
    case ChanStatus::kTimeout:
      return "timeout";
    case ChanStatus::kWouldBlock:
      return "would block";
  }
  return "unknown";
}

}  // namespace runtime
