#include "kit/text/time.h"

#include <cstdint>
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
  const int year = static_cast<int>(ymd.year());
  if (year >= 0 && year <= 9999) {
    // Written digit by digit: formatting with printf cost more than the
    // rest of an audit event's timestamp handling.
    char buf[19];
    auto put = [&buf](size_t at, unsigned v, size_t digits) {
      for (size_t i = digits; i-- > 0; v /= 10) buf[at + i] = static_cast<char>('0' + v % 10);
    };
    put(0, static_cast<unsigned>(year), 4);
    buf[4] = '-';
    put(5, static_cast<unsigned>(ymd.month()), 2);
    buf[7] = '-';
    put(8, static_cast<unsigned>(ymd.day()), 2);
    buf[10] = 'T';
    put(11, static_cast<unsigned>(hms.hours().count()), 2);
    buf[13] = ':';
    put(14, static_cast<unsigned>(hms.minutes().count()), 2);
    buf[16] = ':';
    put(17, static_cast<unsigned>(hms.seconds().count()), 2);
    out.append(buf, sizeof buf);
    return;
  }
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
    // Nine digits (0 < frac < 10^9), trailing zeros cut.
    char f[10];
    f[0] = '.';
    uint64_t v = static_cast<uint64_t>(frac);
    for (size_t i = 9; i > 0; --i, v /= 10) f[i] = static_cast<char>('0' + v % 10);
    size_t n = 10;
    while (f[n - 1] == '0') --n;
    out.append(f, n);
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
