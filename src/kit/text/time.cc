#include "kit/text/time.h"

#include <cstdio>
#include <string_view>

namespace text {

namespace {

// The date and time of day of `secs` (whole seconds, floored), written as
// "YYYY-MM-DDTHH:MM:SS" into `out`.
void AppendDateTime(std::string& out, std::chrono::sys_seconds secs) {
  using namespace std::chrono;
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{days};
  const hh_mm_ss<seconds> hms{secs - days};
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

std::string FormatRfc3339Nano(std::chrono::system_clock::time_point t) { return FormatRfc3339NanoAt(t, 0); }

std::string FormatRfc3339NanoAt(std::chrono::system_clock::time_point t, int32_t utc_offset_seconds) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t) + seconds(utc_offset_seconds);
  const auto secs = floor<seconds>(ns);
  const int64_t frac = (ns - secs).count();
  std::string out;
  out.reserve(40);
  AppendDateTime(out, secs);
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string_view fv(f);
    while (fv.back() == '0') fv.remove_suffix(1);
    out += fv;
  }
  if (utc_offset_seconds == 0) {
    out += 'Z';
  } else {
    const int32_t a = utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds;
    char z[16];
    // Seconds of an offset are dropped, as RFC 3339 has none.
    std::snprintf(z, sizeof z, "%c%02d:%02d", utc_offset_seconds < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out += z;
  }
  return out;
}

std::string FormatRfc3339Millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto ms = duration_cast<milliseconds>(t - secs).count();
  std::string out;
  out.reserve(24);
  AppendDateTime(out, secs);
  char f[24];
  std::snprintf(f, sizeof f, ".%03lldZ", static_cast<long long>(ms));
  out += f;
  return out;
}

}  // namespace text
