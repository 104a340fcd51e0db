#include "cnc/medium.h"

namespace cnc {

const runtime::Error& ErrEnrollRequested() {
  static const runtime::Error e = runtime::Error::New("server has requested to enroll");
  return e;
}

const runtime::Error& ErrAuth() {
  static const runtime::Error e = runtime::Error::New("auth error");
  return e;
}

const runtime::Error& ErrServerError() {
  static const runtime::Error e = runtime::Error::New("server error");
  return e;
}

}  // namespace cnc
