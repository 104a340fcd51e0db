#include "platform/logging/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "kit/json/escape.h"
#include "platform/logging/internal.h"

namespace logging {

namespace {

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kGray = "\x1b[90m";
constexpr const char* kCyan = "\x1b[36m";
constexpr const char* kRed = "\x1b[31m";

struct LevelStyle {
  std::string_view name, tag, colour;
};
constexpr LevelStyle kLevels[] = {
    {"trace", "TRC", "\x1b[35m"},   {"debug", "DBG", "\x1b[33m"},   {"info", "INF", "\x1b[32m"},
    {"warn", "WRN", "\x1b[31m"},    {"error", "ERR", "\x1b[1;31m"}, {"fatal", "FTL", "\x1b[1;31m"},
    {"panic", "PNC", "\x1b[1;31m"},
};

// Reads "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)".
bool ParseTime(const std::string& s, time_t& out) {
  int y, mo, d, h, mi, sec, n = 0;
  if (sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6 || n != 19) return false;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  long off = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om, m = 0;
    if (sscanf(s.c_str() + i + 1, "%2d:%2d%n", &oh, &om, &m) != 2 || m != 5) return false;
    off = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  out = timegm(&tm) - off;
  return true;
}

bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

void AppendValue(std::string& out, const nlohmann::ordered_json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (NeedsQuote(s))
      json::AppendQuoted(out, s);
    else
      out.append(s);
  } else {
    out.append(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

}  // namespace

runtime::Result<std::string> FormatConsoleLine(std::string_view json_line, bool colour) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(json_line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return runtime::Error::New("cannot decode log entry");
  std::string out;
  out.reserve(json_line.size() + 32);
  // Appends a colour code, or nothing without colours.
  auto paint = [&](std::string_view code) {
    if (colour) out.append(code);
  };

  paint(kGray);
  if (auto it = j.find("time"); it != j.end() && it->is_string()) {
    time_t t;
    const auto& text = it->get_ref<const std::string&>();
    if (ParseTime(text, t))
      internal::AppendRfc3339Local(out, std::chrono::system_clock::from_time_t(t));
    else
      out.append(text);
  } else {
    out.append("<nil>");
  }
  paint(kReset);
  out.push_back(' ');

  std::string_view tag = "???", level_colour;
  if (auto it = j.find("level"); it != j.end() && it->is_string()) {
    for (const auto& l : kLevels) {
      if (l.name == it->get_ref<const std::string&>()) {
        tag = l.tag;
        level_colour = l.colour;
      }
    }
  }
  if (!level_colour.empty()) {
    paint(level_colour);
    out.append(tag);
    paint(kReset);
  } else {
    out.append(tag);
  }

  if (auto it = j.find("message"); it != j.end()) {
    out.push_back(' ');
    if (it->is_string())
      out.append(it->get_ref<const std::string&>());
    else
      AppendValue(out, *it);
  }

  for (const auto& [key, value] : j.items()) {
    if (key == "level" || key == "time" || key == "message") continue;
    bool is_error = key == "error";
    out.push_back(' ');
    paint(is_error ? kRed : kCyan);
    out.append(key).push_back('=');
    paint(kReset);
    if (is_error) paint(kRed);
    AppendValue(out, value);
    if (is_error) paint(kReset);
  }
  out.push_back('\n');
  return out;
}

bool ConsoleColours(int fd) {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  return ::isatty(fd) == 1;
}

ConsoleWriter::ConsoleWriter(int fd) : ConsoleWriter(fd, ConsoleColours(fd)) {}
ConsoleWriter::ConsoleWriter(int fd, bool colour) : fd_(fd), colour_(colour) {}

runtime::Error ConsoleWriter::WriteLevel(Level, std::string_view line) {
  auto text = FormatConsoleLine(line, colour_);
  if (!text) return text.error();
  std::lock_guard<std::mutex> lk(mu_);
  const char* p = text->data();
  size_t left = text->size();
  while (left > 0) {
    ssize_t w = ::write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return runtime::ErrnoError("write to console", errno);
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace logging
