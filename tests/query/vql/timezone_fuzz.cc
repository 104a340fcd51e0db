// Feeds arbitrary bytes to the zone file reader (TZif, RFC 8536) and the
// POSIX TZ rule parser, then asks the zone what is in effect at instants
// over the whole range: the int64 ends, the ends of the span the yearly
// rule covers, around the epoch, and the changes next to each. A zone
// never gives an offset past its bound, a period holds the instant asked
// for, and no conversion overflows (the fuzz build halts on undefined
// behaviour). An input that is no zone file is also read as the rule of a
// zone file around it, so that rules are tried through the zone too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "query/vql/timefmt.h"
#include "query/vql/timezone.h"

namespace {

std::string Be(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// A version 2 zone file of one type ("LMT" at UTC) from one transition far
// before the rule's years, with `rule` as its footer.
std::string ZoneFileAround(std::string_view rule) {
  const int64_t first = -(int64_t{1} << 55);
  auto block = [&](int time_bytes) {
    std::string b = "TZif2";
    b.append(15, '\0');
    for (uint64_t n : {uint64_t{0}, uint64_t{0}, uint64_t{0}, uint64_t{1}, uint64_t{1}, uint64_t{4}}) b += Be(n, 4);
    b += Be(static_cast<uint64_t>(time_bytes == 8 ? first : INT32_MIN), time_bytes);
    b += '\0';                                   // the transition's type
    b += Be(0, 4) + '\0' + '\0' + "LMT" + '\0';  // offset, not DST, abbreviation at 0
    return b;
  };
  return block(4) + block(8) + "\n" + std::string(rule) + "\n";
}

void Require(bool ok) {
  if (!ok) std::abort();
}

void CheckPeriod(const vql::TimeZone::Period& p, int64_t t) {
  Require(p.offset >= -vql::TimeZone::kMaxOffset && p.offset <= vql::TimeZone::kMaxOffset);
  Require(p.start <= t && (t < p.end || p.end == INT64_MAX));
}

// Every conversion the zone offers at `t`, read as an instant and as a
// wall-clock time.
void Convert(const vql::TimeZone& z, int64_t t) {
  const vql::TimeZone::Period p = z.At(t);
  CheckPeriod(p, t);
  // A wall-clock time is at most the bound away from its instant, unless
  // the instant is held at an end of the range.
  const int64_t utc = z.FromLocal(t);
  int64_t moved = 0;
  Require(utc == INT64_MIN || utc == INT64_MAX ||
          (!__builtin_sub_overflow(utc, t, &moved) && moved >= -vql::TimeZone::kMaxOffset &&
           moved <= vql::TimeZone::kMaxOffset));
  if (auto off = z.OffsetOf(p.abbrev, t))
    Require(*off >= -vql::TimeZone::kMaxOffset && *off <= vql::TimeZone::kMaxOffset);
  (void)z.OffsetOf("UTC", t);
  (void)vql::FormatLayout(vql::Timestamp{t, 0}, "2006-01-02 15:04:05 MST -0700 Z07:00", &z);
}

void Exercise(const vql::TimeZone& z) {
  constexpr int64_t kFar = int64_t{1} << 50;  // about where the yearly rule stops
  const int64_t instants[] = {INT64_MIN,  INT64_MIN + 1, -kFar - 1, -kFar,    -62135596800,  -1,       0, 1,
                              1711846800, 4109878800,    kFar,      kFar + 1, INT64_MAX - 1, INT64_MAX};
  for (int64_t t : instants) {
    Convert(z, t);
    // The changes after it, and the seconds on both sides of each.
    vql::TimeZone::Period p = z.At(t);
    for (int step = 0; step < 4 && p.end != INT64_MAX; ++step) {
      Convert(z, p.end - 1);
      Convert(z, p.end);
      p = z.At(p.end);
    }
  }
  // Wall-clock texts read in the zone: one without an offset, one with an
  // abbreviation the zone may use.
  (void)vql::ParseTimeText("2024-03-31 02:30:00", &z);
  (void)vql::ParseLayout("2024-10-27 02:30:00 LMT", "2006-01-02 15:04:05 MST", &z);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto rule = vql::TimeZone::Rule::Parse(input)) {
    Require(rule->std_offset >= -vql::TimeZone::kMaxOffset && rule->std_offset <= vql::TimeZone::kMaxOffset);
    Require(rule->dst_offset >= -vql::TimeZone::kMaxOffset && rule->dst_offset <= vql::TimeZone::kMaxOffset);
  }
  const bool tzif = input.substr(0, 4) == "TZif";
  auto zone = vql::TimeZone::FromTZif("fuzz", tzif ? std::string(input) : ZoneFileAround(input));
  if (zone.ok()) Exercise(**zone);
  return 0;
}
