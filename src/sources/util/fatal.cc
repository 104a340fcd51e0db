#include "sources/util/fatal.h"

#include <ctime>

#include "kit/runtime/task.h"
#include "platform/logging/log.h"

namespace util {

std::string FatalLine(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(prefix) + "FATAL -- " + message;
}

void Fatal(const std::string& message) {
  std::string text = FatalLine(message) + "\n";
  for (const auto& f : logging::CaptureStack(1)) text += "\t" + f.func + " (" + f.source + " " + f.line + ")\n";
  if (!text.empty() && text.back() == '\n') text.pop_back();
  runtime::ExitProcess(1, text);
}

}  // namespace util
