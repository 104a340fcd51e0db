#include "kit/json/encode.h"

#include "kit/json/reader.h"

namespace json {

namespace {
struct VisitValue {
  Writer& w;
  void operator()(std::nullptr_t) const { w.Null(); }
  void operator()(bool b) const { w.Bool(b); }
  void operator()(int64_t i) const { w.Int(i); }
  void operator()(uint64_t u) const { w.Uint(u); }
  void operator()(float f) const { w.Float(f, 32); }
  void operator()(double d) const { w.Float(d, 64); }
  void operator()(const std::string& s) const { w.String(s); }
  void operator()(const Array& a) const { Encode(w, a); }
  void operator()(const Object& o) const { Encode(w, o); }
  void operator()(const std::shared_ptr<const Marshaler>& m) const {
    if (!m) {
      w.Null();
      return;
    }
    EncodeHookOutput(w, m->MarshalJSON(), m->TypeName());
  }
};
}  // namespace

void EncodeValue(Writer& w, const Value& v) { std::visit(VisitValue{w}, v.v); }

void EncodeBase64(Writer& w, const uint8_t* p, size_t n) {
  static const char* tab = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char* d = w.Reserve((n + 2) / 3 * 4 + 2);
  *d++ = '"';
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t x = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    *d++ = tab[x >> 18];
    *d++ = tab[(x >> 12) & 63];
    *d++ = tab[(x >> 6) & 63];
    *d++ = tab[x & 63];
  }
  if (n - i == 1) {
    uint32_t x = uint32_t(p[i]) << 16;
    *d++ = tab[x >> 18];
    *d++ = tab[(x >> 12) & 63];
    *d++ = '=';
    *d++ = '=';
  } else if (n - i == 2) {
    uint32_t x = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    *d++ = tab[x >> 18];
    *d++ = tab[(x >> 12) & 63];
    *d++ = tab[(x >> 6) & 63];
    *d++ = '=';
  }
  *d++ = '"';
  w.Commit(d);
}

void EncodeHookOutput(Writer& w, const runtime::Result<std::string>& out, std::string_view type_name) {
  if (!out.ok()) {
    w.Fail(MarshalerError("MarshalJSON", type_name, out.error()));
    return;
  }
  if (auto err = Compact(w, *out, w.escape_html()); err) {
    w.Fail(MarshalerError("MarshalJSON", type_name, err));
  }
}

namespace detail {
namespace {
thread_local Writer t_writer;
thread_local bool t_in_use = false;
}  // namespace

BufferLease::BufferLease() {
  if (!t_in_use) {
    t_in_use = true;
    w_ = &t_writer;
    owned_ = false;
  } else {
    w_ = new Writer();
    owned_ = true;
  }
  w_->Clear();
  w_->SetEscapeHTML(false);
}

BufferLease::~BufferLease() {
  if (owned_) {
    delete w_;
  } else {
    // Give back memory after an unusually large value.
    if (w_->capacity() > (1u << 20)) w_->Release();
    t_in_use = false;
  }
}
}  // namespace detail

}  // namespace json
