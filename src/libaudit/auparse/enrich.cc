#include "libaudit/auparse/enrich.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

#include "kit/text/hex.h"
#include "kit/text/number.h"

namespace auparse {
namespace {

// Character classes of the pair tokenizer, one table look-up per byte.
enum : uint8_t { kClassSpace = 1, kClassKey = 2, kClassValueEnd = 4 };
constexpr auto kCharClass = [] {
  std::array<uint8_t, 256> t{};
  // RE2's \s: the separators the kernel and user space put between pairs.
  for (unsigned char c : {' ', '\t', '\n', '\f', '\r'}) t[c] |= kClassSpace | kClassValueEnd;
  for (unsigned char c = 'a'; c <= 'z'; ++c) t[c] |= kClassKey;
  for (unsigned char c = '0'; c <= '9'; ++c) t[c] |= kClassKey;
  t['_'] |= kClassKey;
  t['-'] |= kClassKey;
  // An unquoted value ends at a blank or a quote.
  t['\''] |= kClassValueEnd;
  t['"'] |= kClassValueEnd;
  return t;
}();
inline bool Is(char c, uint8_t cls) { return (kCharClass[static_cast<unsigned char>(c)] & cls) != 0; }
inline bool IsSpace(char c) { return Is(c, kClassSpace); }
inline bool IsKeyChar(char c) { return Is(c, kClassKey); }
inline bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

runtime::Error SyntaxError(std::string_view text) {
  return runtime::Error::New("parsing \"" + std::string(text) + "\": invalid syntax");
}

runtime::Error KeyNotFound(std::string_view key) { return runtime::Error::New(std::string(key) + " key not found"); }

std::string_view Itoa(uint64_t v, TextArena& arena) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
  return arena.Copy(std::string_view(buf, static_cast<size_t>(n)));
}

// ---- rewrites -------------------------------------------------------------

// Replaces the first `count` occurrences of `from` by `to` (same length).
void ReplaceSameLength(char* p, size_t n, std::string_view from, std::string_view to, int count) {
  std::string_view s(p, n);
  size_t pos = 0;
  for (int i = 0; i < count; ++i) {
    pos = s.find(from, pos);
    if (pos == std::string_view::npos) return;
    std::memcpy(p + pos, to.data(), to.size());
    pos += from.size();
  }
}

std::string_view RewriteLogin(std::string_view data, TextArena& arena) {
  if (data.find("old ") == std::string_view::npos && data.find("new ") == std::string_view::npos) return data;
  char* p = arena.Alloc(data.size());
  std::memcpy(p, data.data(), data.size());
  ReplaceSameLength(p, data.size(), "old ", "old_", 2);
  ReplaceSameLength(p, data.size(), "new ", "new_", 2);
  return {p, data.size()};
}

std::string_view RewriteHostname(std::string_view data, TextArena& arena) {
  constexpr std::string_view kFrom = " (hostname=";
  size_t first = data.find(kFrom);
  if (first != std::string_view::npos) {
    char* p = arena.Alloc(data.size());
    size_t out = 0, pos = 0;
    for (int i = 0; i < 2; ++i) {
      size_t at = data.find(kFrom, pos);
      if (at == std::string_view::npos) break;
      std::memcpy(p + out, data.data() + pos, at + 1 - pos);  // up to and with the space
      out += at + 1 - pos;
      pos = at + 2;  // skip " ("
    }
    std::memcpy(p + out, data.data() + pos, data.size() - pos);
    out += data.size() - pos;
    data = std::string_view(p, out);
  }
  size_t end = data.find_last_not_of(")'");
  return end == std::string_view::npos ? std::string_view() : data.substr(0, end + 1);
}

// \s+for\s+ at pos: the end of the match or npos.
size_t MatchFor(std::string_view d, size_t pos) {
  size_t i = pos;
  while (i < d.size() && IsSpace(d[i])) ++i;
  if (i == pos || d.substr(i, 3) != "for") return std::string_view::npos;
  size_t j = i + 3, k = j;
  while (k < d.size() && IsSpace(d[k])) ++k;
  return k == j ? std::string_view::npos : k;
}

// Matches avc:\s+(\w+)\s+\{\s*(.*)\s*\}\s+for\s+ (leftmost, greedy) and
// rewrites the text to "seresult=G1 seperms=G2words,joined REST".
std::string_view RewriteAvc(std::string_view d, TextArena& arena) {
  const size_t n = d.size();
  size_t from = 0;
  for (;;) {
    size_t p = d.find("avc:", from);
    if (p == std::string_view::npos) return d;
    from = p + 1;
    size_t i = p + 4, j = i;
    while (j < n && IsSpace(d[j])) ++j;
    if (j == i) continue;
    size_t ws = j;
    while (j < n && IsWordChar(d[j])) ++j;
    if (j == ws) continue;
    std::string_view g1 = d.substr(ws, j - ws);
    size_t k = j;
    while (k < n && IsSpace(d[k])) ++k;
    if (k == j || k >= n || d[k] != '{') continue;
    size_t s1 = k + 1;
    while (s1 < n && IsSpace(d[s1])) ++s1;
    size_t line_end = d.find('\n', s1);
    if (line_end == std::string_view::npos) line_end = n;
    // The greedy (.*) ends as late as possible: try ends from the line end
    // backwards; \s* then must reach a '}' followed by \s+for\s+.
    size_t next_non_space = line_end;
    while (next_non_space < n && IsSpace(d[next_non_space])) ++next_non_space;
    size_t checked = std::string_view::npos, checked_end = std::string_view::npos;
    for (size_t e = line_end;; --e) {
      if (e < line_end && !IsSpace(d[e])) next_non_space = e;
      size_t k2 = next_non_space;
      if (k2 < n && d[k2] == '}') {
        if (k2 != checked) {
          checked = k2;
          checked_end = MatchFor(d, k2 + 1);
        }
        if (checked_end != std::string_view::npos) {
          std::string_view g2 = d.substr(s1, e - s1);
          std::string_view rest = d.substr(checked_end);
          std::string out;
          out.reserve(32 + g1.size() + g2.size() + rest.size());
          out.append("seresult=").append(g1).append(" seperms=");
          bool first = true;
          size_t a = 0;
          while (a < g2.size()) {
            while (a < g2.size() && (IsSpace(g2[a]) || g2[a] == '\v')) ++a;
            size_t b = a;
            while (b < g2.size() && !(IsSpace(g2[b]) || g2[b] == '\v')) ++b;
            if (b > a) {
              if (!first) out.push_back(',');
              out.append(g2.substr(a, b - a));
              first = false;
            }
            a = b;
          }
          out.push_back(' ');
          out.append(rest);
          return arena.Copy(out);
        }
      }
      if (e == s1) break;
    }
  }
}

// ---- tokenizer ------------------------------------------------------------

// End (one past the closing quote) of the quoted value at q, or npos. A
// backslash-escaped quote does not close the value, unless nothing else
// would: then the last escaped quote closes it (as the regex would backtrack).
size_t QuotedEnd(std::string_view t, size_t q) {
  const char quote = t[q];
  size_t last_escaped = std::string_view::npos;
  size_t i = q + 1;
  while (i < t.size()) {
    const void* hit = std::memchr(t.data() + i, quote, t.size() - i);
    if (!hit) break;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - t.data());
    if (t[at - 1] == '\\' && at - 1 > q) {
      // Escaped only when that backslash is not itself the second half of a
      // pair; a backslash is never consumed with its predecessor, so any
      // backslash right before the quote starts an escape pair.
      last_escaped = at;
      i = at + 1;
      continue;
    }
    return at + 1;
  }
  return last_escaped == std::string_view::npos ? std::string_view::npos : last_escaped + 1;
}

// The number of '=' in s (an upper bound of its pairs), eight bytes at a
// time: a call of memchr per pair cost more than the pairs' parse.
size_t CountEquals(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  size_t n = 0, i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const uint64_t x = w ^ (kOnes * '=');                        // a zero byte where '=' was
    const uint64_t high = ~(((x & kLow7) + kLow7) | x | kLow7);  // bit 7 set in each zero byte
    n += static_cast<size_t>(((high >> 7) * kOnes) >> 56);       // the sum of the bytes' flags
  }
  for (; i < s.size(); ++i) n += s[i] == '=';
  return n;
}

std::string_view TrimValue(std::string_view v) {
  size_t b = 0, e = v.size();
  while (b < e && (v[b] == '\'' || v[b] == '"' || v[b] == ' ')) ++b;
  while (e > b && (v[e - 1] == '\'' || v[e - 1] == '"' || v[e - 1] == ' ')) --e;
  return v.substr(b, e - b);
}

bool Dropped(std::string_view v) { return v.empty() || v == "?" || v == "?," || v == "(null)"; }

// ---- enrichment helpers ---------------------------------------------------

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

void SplitContext(FieldMap& m, std::string_view key, const std::string_view (&names)[5]) {
  int idx = m.Find(key);
  if (idx < 0) return;
  std::string_view v = m.at(static_cast<size_t>(idx)).value;
  m.Erase(key);
  for (size_t part = 0; part < 5; ++part) {
    size_t colon = part == 4 ? std::string_view::npos : v.find(':');
    std::string_view piece = v.substr(0, colon);
    m.Set(names[part], piece, piece);
    if (colon == std::string_view::npos) break;
    v.remove_prefix(colon + 1);
  }
}

// Hex-decodes the value of `key` when it stood in the record as upper-case hex.
runtime::Error HexField(FieldMap& m, std::string_view key, bool required, TextArena& arena) {
  int idx = m.Find(key);
  if (idx < 0) return required ? KeyNotFound(key) : runtime::Error();
  const auto& f = m.at(static_cast<size_t>(idx));
  if (IsUpperHex(f.orig)) m.SetValue(static_cast<size_t>(idx), DecodeHexJoined(f.orig, arena));
  return {};
}

// Upper-case hex to raw bytes (the text must be IsUpperHex).
std::string_view DecodeHexRaw(std::string_view hex, TextArena& arena) {
  size_t n = hex.size() / 2;
  char* p = arena.Alloc(n);
  text::DecodeHex(hex.substr(0, 2 * n), p);  // cannot fail: checked by IsUpperHex
  return {p, n};
}

std::string_view CutAtNul(std::string_view s) {
  size_t z = s.find('\0');
  return z == std::string_view::npos ? s : s.substr(0, z);
}

runtime::Error ArchStep(FieldMap& m, TextArena& arena) {
  int idx = m.Find("arch");
  if (idx < 0) return KeyNotFound("arch");
  std::string_view v = m.at(static_cast<size_t>(idx)).value;
  uint64_t arch = 0;
  if (!ParseUnsigned(v, 16, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), &arch)) {
    runtime::Error cause = SyntaxError(v);
    return runtime::Error::WrapText(cause, "failed to parse arch: " + cause.message());
  }
  std::optional<std::string_view> name;
  if (arch <= 0xFFFFFFFFULL) name = ArchName(static_cast<uint32_t>(arch));
  if (name) {
    m.SetValue(static_cast<size_t>(idx), *name);
  } else {
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "unknown[%llx]", static_cast<unsigned long long>(arch));
    m.SetValue(static_cast<size_t>(idx), arena.Copy(std::string_view(buf, static_cast<size_t>(n))));
  }
  return {};
}

runtime::Error SyscallStep(FieldMap& m) {
  int idx = m.Find("syscall");
  if (idx < 0) return KeyNotFound("syscall");
  std::string_view v = m.at(static_cast<size_t>(idx)).value;
  int64_t nr = 0;
  if (!ParseSigned(v, 10, &nr)) {
    runtime::Error cause = SyntaxError(v);
    return runtime::Error::WrapText(cause, "failed to parse syscall: " + cause.message());
  }
  auto arch = m.Get("arch");
  if (!arch) return runtime::Error::New("arch key not found so syscall cannot be translated to a name");
  if (const SyscallTable* table = SyscallTableFor(*arch)) {
    if (auto name = table->Name(nr)) m.SetValue(static_cast<size_t>(idx), *name);
  }
  return {};
}

runtime::Error SignalStep(FieldMap& m) {
  int idx = m.Find("sig");
  if (idx < 0) return KeyNotFound("sig");
  std::string_view v = m.at(static_cast<size_t>(idx)).value;
  int64_t sig = 0;
  if (!ParseSigned(v, 10, &sig)) {
    runtime::Error cause = SyntaxError(v);
    return runtime::Error::WrapText(cause, "failed to parse sig: " + cause.message());
  }
  if (auto name = SignalName(sig)) m.SetValue(static_cast<size_t>(idx), *name);
  return {};
}

// An EXECVE argument key: aN, aN_len or aN[k].
struct ArgKey {
  enum Kind { kWhole, kLen, kPiece } kind;
  uint32_t index;
  uint32_t piece;
};

bool ParseDigits(std::string_view s, uint32_t* out) {
  if (s.empty() || s.size() > 9) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  *out = v;
  return true;
}

bool ParseArgKey(std::string_view k, ArgKey* out) {
  if (k.size() < 2 || k[0] != 'a' || !IsDigit(k[1])) return false;
  size_t i = 1;
  while (i < k.size() && IsDigit(k[i])) ++i;
  if (!ParseDigits(k.substr(1, i - 1), &out->index)) return false;
  std::string_view rest = k.substr(i);
  if (rest.empty()) {
    out->kind = ArgKey::kWhole;
    return true;
  }
  if (rest == "_len") {
    out->kind = ArgKey::kLen;
    return true;
  }
  if (rest.size() >= 3 && rest.front() == '[' && rest.back() == ']') {
    out->kind = ArgKey::kPiece;
    return ParseDigits(rest.substr(1, rest.size() - 2), &out->piece);
  }
  return false;
}

// Decodes the arguments of an EXECVE record. Arguments the kernel split
// (aN_len=L aN[0]=... aN[1]=...) are joined into aN when all their pieces
// are in this record; the pieces stay in the map so that records that
// continue a long argument list can be joined later. A record may carry
// only the first part of the list (argc plus the leading arguments) or
// only a later part (no argc): neither is an error, but a hole in the
// middle of the arguments present is.
runtime::Error ArgumentsStep(FieldMap& m, TextArena& arena) {
  struct Piece {
    uint32_t index, piece;
    std::string_view value;
  };
  std::vector<Piece> pieces;
  std::vector<std::pair<uint32_t, std::string_view>> lens;
  int64_t max_index = -1;
  bool any_arg = false;
  for (size_t i = 0; i < m.size(); ++i) {
    const auto& f = m.at(i);
    ArgKey ak;
    if (!ParseArgKey(f.key, &ak)) continue;
    any_arg = true;
    max_index = std::max<int64_t>(max_index, ak.index);
    if (ak.kind == ArgKey::kLen) {
      lens.emplace_back(ak.index, f.value);
      continue;
    }
    std::string_view value = f.value;
    if (IsUpperHex(f.orig)) {
      value = CutAtNul(DecodeHexRaw(f.orig, arena));
      m.SetValue(i, value);
    }
    if (ak.kind == ArgKey::kPiece) pieces.push_back({ak.index, ak.piece, value});
  }

  std::vector<uint32_t> incomplete;  // split arguments continued in a later record
  if (!lens.empty() || !pieces.empty()) {
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
      return a.index != b.index ? a.index < b.index : a.piece < b.piece;
    });
    for (const auto& [index, len_text] : lens) {
      uint64_t want = 0;
      bool joined = false;
      if (ParseUnsigned(len_text, 10, std::numeric_limits<uint32_t>::max(), &want)) {
        auto first = std::lower_bound(pieces.begin(), pieces.end(), index,
                                      [](const Piece& p, uint32_t i) { return p.index < i; });
        size_t total = 0;
        uint32_t expect = 0;
        auto it = first;
        for (; it != pieces.end() && it->index == index && it->piece == expect; ++it, ++expect) {
          total += it->value.size();
        }
        bool contiguous_to_end = it == pieces.end() || it->index != index;
        if (expect > 0 && contiguous_to_end && total == want && !m.Contains("a" + std::to_string(index))) {
          char* p = arena.Alloc(total);
          size_t off = 0;
          for (auto jt = first; jt != it; ++jt) {
            std::memcpy(p + off, jt->value.data(), jt->value.size());
            off += jt->value.size();
          }
          std::string_view joined_value(p, total);
          std::string key = "a" + std::to_string(index);
          m.Set(arena.Copy(key), joined_value, joined_value);
          joined = true;
        }
      }
      if (!joined) incomplete.push_back(index);
    }
    // Pieces of an argument whose start is in an earlier record.
    for (const auto& pc : pieces) {
      if (std::find_if(lens.begin(), lens.end(), [&](const auto& l) { return l.first == pc.index; }) == lens.end()) {
        incomplete.push_back(pc.index);
      }
    }
  }

  int argc_idx = m.Find("argc");
  if (argc_idx < 0) {
    if (any_arg) return {};  // a record that continues the argument list
    return KeyNotFound("argc");
  }
  std::string_view argc_text = m.at(static_cast<size_t>(argc_idx)).value;
  uint64_t argc = 0;
  if (!ParseUnsigned(argc_text, 10, std::numeric_limits<uint32_t>::max(), &argc)) {
    runtime::Error cause = SyntaxError(argc_text);
    return runtime::Error::WrapText(
        cause, "failed to convert argc='" + std::string(argc_text) + "' to number: " + cause.message());
  }
  std::string key;
  for (uint64_t i = 0; i < argc; ++i) {
    key = "a" + std::to_string(i);
    if (m.Contains(key)) continue;
    if (std::find(incomplete.begin(), incomplete.end(), static_cast<uint32_t>(i)) != incomplete.end()) {
      break;  // the rest of this argument and those after it come later
    }
    if (i == 0 || static_cast<int64_t>(i) < max_index) return runtime::Error::New("failed to find arg " + key);
    break;  // the remaining arguments are in the next EXECVE record
  }
  return {};
}

}  // namespace

// ---- public helpers --------------------------------------------------------

bool ParseUnsigned(std::string_view s, int base, uint64_t max, uint64_t* out) {
  return text::ParseDigits(s, static_cast<unsigned>(base), max, *out) == text::NumberStatus::kOk;
}

bool ParseSigned(std::string_view s, int base, int64_t* out) {
  return text::ParseSigned(s, static_cast<unsigned>(base), 64, *out) == text::NumberStatus::kOk;
}

bool IsUpperHex(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string_view DecodeHexJoined(std::string_view hex, TextArena& arena) {
  size_t n = hex.size() / 2;
  char* p = arena.Alloc(n);
  for (size_t i = 0; i < n; ++i) {
    char c = static_cast<char>((text::HexDigitValue(hex[2 * i]) << 4) | text::HexDigitValue(hex[2 * i + 1]));
    p[i] = c == '\0' ? ' ' : c;
  }
  return {p, n};
}

std::string_view RewriteByType(AuditMessageType type, std::string_view data, TextArena& arena) {
  switch (type) {
    case kTypeLogin:
      return RewriteLogin(data, arena);
    case kTypeCredDisp:
    case kTypeUserStart:
    case kTypeUserEnd:
      return RewriteHostname(data, arena);
    case kTypeAvc:
      return RewriteAvc(data, arena);
    default:
      return data;
  }
}

void ExtractPairs(std::string_view text, FieldMap& out) {
  // msg='...' nests pairs; an explicit stack keeps deep nesting off the call stack.
  struct Frame {
    std::string_view t;
    size_t i;
  };
  // Most records nest at most once: keep the first frames off the heap.
  Frame inline_frames[8];
  std::vector<Frame> more;
  size_t depth = 0;
  auto push = [&](Frame f) {
    if (depth < 8) {
      inline_frames[depth] = f;
    } else {
      more.push_back(f);
    }
    ++depth;
  };
  auto top = [&]() -> Frame& { return depth <= 8 ? inline_frames[depth - 1] : more.back(); };
  auto pop = [&] {
    if (depth > 8) more.pop_back();
    --depth;
  };
  push({text, 0});
  if (out.empty()) out.Reserve(CountEquals(text) + 4);
  // Nested msg= values are sub-views of the same text: remember the last
  // run of value characters so that msg=msg=... is not rescanned per level.
  const char* run_begin = nullptr;
  const char* run_end = nullptr;
  while (depth > 0) {
    Frame& fr = top();
    std::string_view t = fr.t;
    size_t i = fr.i;
    const size_t n = t.size();
    bool pushed = false;
    while (i < n) {
      if (!IsKeyChar(t[i])) {
        ++i;
        continue;
      }
      size_t ks = i;
      while (i < n && IsKeyChar(t[i])) ++i;
      size_t ke = i;
      if (i < n && t[i] == '[') {
        size_t j = i + 1;
        while (j < n && IsDigit(t[j])) ++j;
        if (j > i + 1 && j < n && t[j] == ']') {
          ke = j + 1;
          i = j + 1;
        }
      }
      if (i >= n || t[i] != '=') continue;
      size_t v = i + 1;
      if (v >= n) break;
      const std::string_view key = t.substr(ks, ke - ks);
      ArgKey ak;
      const bool arg = ParseArgKey(key, &ak) && ak.kind != ArgKey::kLen;
      size_t end;
      char c = t[v];
      // The kernel quotes an argument only when it holds no double quote
      // (else it writes hex): the value is exactly what lies up to the next
      // one, backslashes and single quotes included.
      const bool quoted_arg = arg && c == '"';
      if (quoted_arg) {
        end = t.find('"', v + 1);
        if (end == std::string_view::npos) {
          i = v;
          continue;
        }
        ++end;
      } else if (c == '\'' || c == '"') {
        end = QuotedEnd(t, v);
        if (end == std::string_view::npos) {
          i = v;
          continue;
        }
      } else if (IsSpace(c)) {
        i = v;
        continue;
      } else {
        const char* pv = t.data() + v;
        end = v + 1;
        if (pv >= run_begin && pv < run_end) {
          end = std::min(static_cast<size_t>(run_end - t.data()), n);
        }
        while (end < n && !Is(t[end], kClassValueEnd)) ++end;
        run_begin = pv;
        run_end = t.data() + end;
      }
      std::string_view orig = t.substr(v, end - v);
      std::string_view value = quoted_arg ? orig.substr(1, orig.size() - 2) : TrimValue(orig);
      i = end;
      // An argument of a command line is what it is: an empty text, "?" or
      // "(null)" are arguments too, and dropping one leaves a hole that
      // loses the whole list.
      if (!arg && Dropped(value)) continue;
      if (key == "msg") {
        fr.i = i;
        push({value, 0});  // fr may be invalid from here on
        pushed = true;
        break;
      }
      out.Set(key, value, orig);
    }
    if (!pushed) pop();
  }
}

runtime::Error Enrich(AuditMessageType type, FieldMap& m, std::vector<std::string_view>& tags, TextArena& arena) {
  // Unset IDs.
  for (std::string_view key : {std::string_view("auid"), std::string_view("old-auid"), std::string_view("ses")}) {
    int idx = m.Find(key);
    if (idx < 0) continue;
    std::string_view v = m.at(static_cast<size_t>(idx)).value;
    if (v == "4294967295" || v == "-1") m.SetValue(static_cast<size_t>(idx), "unset");
  }

  static constexpr std::string_view kSubj[5] = {"subj_user", "subj_role", "subj_domain", "subj_level", "subj_category"};
  SplitContext(m, "subj", kSubj);

  // Result.
  {
    std::string_view key = "success";
    int idx = m.Find(key);
    if (idx < 0) {
      key = "res";
      idx = m.Find(key);
    }
    if (idx >= 0) {
      std::string_view v = m.at(static_cast<size_t>(idx)).value;
      bool ok = EqualsFold(v, "yes") || EqualsFold(v, "1") || (v.size() >= 3 && EqualsFold(v.substr(0, 3), "suc"));
      m.Erase(key);
      std::string_view r = ok ? "success" : "fail";
      m.Set("result", r, r);
    }
  }

  // Exit code.
  if (int idx = m.Find("exit"); idx >= 0) {
    int64_t code = 0;
    if (ParseSigned(m.at(static_cast<size_t>(idx)).value, 10, &code) && code < 0 &&
        code != std::numeric_limits<int64_t>::min()) {
      if (auto name = ErrnoName(-code)) m.SetValue(static_cast<size_t>(idx), *name);
    }
  }

  // Rule keys.
  if (const FieldMap::Field* f = m.FindField("key")) {
    std::string_view orig = f->orig, value = f->value;
    m.Erase("key");
    if (IsUpperHex(orig)) {
      std::string_view bytes = DecodeHexRaw(orig, arena);
      for (;;) {
        size_t sep = bytes.find('\x01');
        tags.push_back(bytes.substr(0, sep));
        if (sep == std::string_view::npos) break;
        bytes.remove_prefix(sep + 1);
      }
    } else {
      size_t eq = value.find('=');
      tags.push_back(eq == std::string_view::npos ? value : value.substr(eq + 1));
    }
  }

  // An optional field: one that is not hex stays as it is.
  (void)HexField(m, "cwd", false, arena);
  // The kernel writes "comm" in hex when it holds a blank, a quote or a
  // control byte, like "exe": undecoded, a name with a newline would slip
  // past name-based detection.
  (void)HexField(m, "comm", false, arena);

  runtime::Error err;
  switch (type) {
    case kTypeSeccomp:
      if ((err = SignalStep(m))) return err;
      [[fallthrough]];
    case kTypeSyscall:
      if ((err = ArchStep(m, arena))) return err;
      if ((err = SyscallStep(m))) return err;
      return HexField(m, "exe", true, arena);
    case kTypePath: {
      static constexpr std::string_view kObj[5] = {"obj_user", "obj_role", "obj_domain", "obj_level", "obj_category"};
      SplitContext(m, "obj", kObj);
      // An optional field: one that is not hex stays as it is.
      (void)HexField(m, "name", false, arena);
      return {};
    }
    case kTypeSockaddr: {
      int idx = m.Find("saddr");
      if (idx < 0) return KeyNotFound("saddr");
      std::string_view s = m.at(static_cast<size_t>(idx)).value;
      m.Erase("saddr");
      if (runtime::Error cause = DecodeSockaddr(s, m, arena)) {
        return runtime::Error::WrapText(cause, "failed to parse saddr: " + cause.message());
      }
      return {};
    }
    case kTypeExecve:
      return ArgumentsStep(m, arena);
    case kTypeProctitle:
      return HexField(m, "proctitle", true, arena);
    case kTypeUserLogin:
      // An optional field: one that is not hex stays as it is.
      (void)HexField(m, "acct", false, arena);
      return {};
    case kTypeUserCmd:
      return HexField(m, "cmd", true, arena);
    case kTypeUserTty:
    case kTypeTty:
      return HexField(m, "data", true, arena);
    default:
      return {};
  }
}

std::string_view FormatIPv6(const uint8_t a[16], TextArena& arena) {
  char buf[64];
  int n = 0;
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && a[i] == 0;
  mapped = mapped && a[10] == 0xff && a[11] == 0xff;
  if (mapped) {
    n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
    return arena.Copy(std::string_view(buf, static_cast<size_t>(n)));
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
  // The longest run of two or more zero groups (the first on a tie) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8;) {
    if (i == best) {
      n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "::");
      i += best_len;
      continue;
    }
    if (i > 0 && i != best + best_len) buf[n++] = ':';
    n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "%x", g[i]);
    ++i;
  }
  return arena.Copy(std::string_view(buf, static_cast<size_t>(n)));
}

runtime::Error DecodeSockaddr(std::string_view s, FieldMap& m, TextArena& arena) {
  if (s.size() < 4) return runtime::Error::New("invalid family: too short: " + std::to_string(s.size()));
  char fam_text[4] = {s[2], s[3], s[0], s[1]};
  uint64_t family = 0;
  if (!ParseUnsigned(std::string_view(fam_text, 4), 16, 0xFFFFFFFF, &family)) {
    return SyntaxError(std::string_view(fam_text, 4));
  }
  auto set = [&m](std::string_view k, std::string_view v) { m.Set(k, v, v); };
  switch (family) {
    case 1: {
      std::string_view hex = s.substr(4);
      if (!IsUpperHex(hex)) return runtime::Error::New("invalid upper-case hex in unix socket path");
      set("family", "unix");
      set("path", CutAtNul(DecodeHexRaw(hex, arena)));
      return {};
    }
    case 2: {
      if (s.size() < 16)
        return runtime::Error::New("invalid socket address size family=ipv4: " + std::to_string(s.size()));
      uint64_t port = 0;
      if (!ParseUnsigned(s.substr(4, 4), 16, 0xFFFF, &port)) return SyntaxError(s.substr(4, 4));
      uint64_t b[4];
      for (int i = 0; i < 4; ++i) {
        if (!ParseUnsigned(s.substr(8 + 2 * static_cast<size_t>(i), 2), 16, 0xFF, &b[i])) b[i] = 0;
      }
      char buf[20];
      int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", static_cast<unsigned>(b[0]), static_cast<unsigned>(b[1]),
                            static_cast<unsigned>(b[2]), static_cast<unsigned>(b[3]));
      set("family", "ipv4");
      set("addr", arena.Copy(std::string_view(buf, static_cast<size_t>(n))));
      set("port", Itoa(port, arena));
      return {};
    }
    case 10: {
      if (s.size() < 48)
        return runtime::Error::New("invalid socket address size family=ipv6: " + std::to_string(s.size()));
      uint64_t port = 0, flow = 0;
      if (!ParseUnsigned(s.substr(4, 4), 16, 0xFFFF, &port)) return SyntaxError(s.substr(4, 4));
      if (!ParseUnsigned(s.substr(8, 8), 16, 0xFFFFFFFF, &flow)) return SyntaxError(s.substr(8, 8));
      uint8_t addr[16];
      for (size_t i = 0; i < 16; ++i) {
        int hi = text::HexDigitValue(s[16 + 2 * i]), lo = text::HexDigitValue(s[17 + 2 * i]);
        if (hi < 0 || lo < 0) return runtime::Error::New("encoding/hex: invalid byte in IPv6 address");
        addr[i] = static_cast<uint8_t>((hi << 4) | lo);
      }
      set("family", "ipv6");
      set("addr", FormatIPv6(addr, arena));
      set("port", Itoa(port, arena));
      if (flow > 0) set("flow", Itoa(flow, arena));
      return {};
    }
    case 16:
      set("family", "netlink");
      set("saddr", s);
      return {};
    default:
      set("family", Itoa(family, arena));
      set("saddr", s);
      return {};
  }
}

}  // namespace auparse
