#include "kit/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <new>
#include <system_error>

#include "kit/json/errors.h"

namespace json {

Writer::~Writer() { std::free(data_); }

void Writer::Release() {
  std::free(data_);
  data_ = nullptr;
  size_ = cap_ = 0;
}

void Writer::Grow(size_t n) {
  size_t want = size_ + n;
  size_t cap = cap_ ? cap_ : 1024;
  while (cap < want) cap *= 2;
  void* p = std::realloc(data_, cap);
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  cap_ = cap;
}

void Writer::Int(int64_t v) {
  char* d = Reserve(20);
  Commit(std::to_chars(d, d + 20, v).ptr);
}

void Writer::Uint(uint64_t v) {
  char* d = Reserve(20);
  Commit(std::to_chars(d, d + 20, v).ptr);
}

namespace {

// Lays out `v` and returns the end, or nullptr for NaN and infinities.
// The digits are the shortest that read back at the given width; they are
// then placed in plain notation, or in exponent notation for magnitudes
// below 1e-6 or from 1e21 on (negative exponents without a leading zero).
char* FormatFloat(char* d, double v, int bits) {
  if (std::isnan(v) || std::isinf(v)) return nullptr;
  char sci[64];
  std::to_chars_result r;
  bool exp_form;
  if (bits == 32) {
    float f = static_cast<float>(v);
    float a = std::fabs(f);
    exp_form = a != 0 && (a < 1e-6f || a >= 1e21f);
    r = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
  } else {
    double a = std::fabs(v);
    exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
    r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  }
  // sci holds [-]D[.DDD]e(+|-)XX: take the digits and the exponent apart.
  const char* p = sci;
  const char* end = r.ptr;
  if (*p == '-') {
    *d++ = '-';
    ++p;
  }
  char digits[32];
  int nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  ++p;  // 'e'
  bool neg_exp = *p == '-';
  ++p;
  int exp = 0;
  while (p < end) exp = exp * 10 + (*p++ - '0');
  if (neg_exp) exp = -exp;

  if (exp_form) {
    *d++ = digits[0];
    if (nd > 1) {
      *d++ = '.';
      std::memcpy(d, digits + 1, static_cast<size_t>(nd - 1));
      d += nd - 1;
    }
    *d++ = 'e';
    *d++ = exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10 && exp >= 0) *d++ = '0';
    return std::to_chars(d, d + 4, a).ptr;
  }
  // Plain notation: value = 0.DIGITS x 10^dp.
  int dp = exp + 1;
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) *d++ = i < nd ? digits[i] : '0';
  } else {
    *d++ = '0';
  }
  int frac = nd - dp;
  if (frac > 0) {
    *d++ = '.';
    for (int i = 0; i < frac; ++i) {
      int k = dp + i;
      *d++ = (k >= 0 && k < nd) ? digits[k] : '0';
    }
  }
  return d;
}

}  // namespace

void Writer::Float(double v, int bits) {
  char* d = Reserve(64);
  char* e = FormatFloat(d, v, bits);
  if (e == nullptr) {
    Fail(UnsupportedValueError(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
    return;
  }
  Commit(e);
}

bool AppendFloat(std::string& out, double v, int bits) {
  char tmp[64];
  char* e = FormatFloat(tmp, v, bits);
  if (e == nullptr) return false;
  out.append(tmp, static_cast<size_t>(e - tmp));
  return true;
}

}  // namespace json
