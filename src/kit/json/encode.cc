#include "kit/json/encode.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "kit/json/reader.h"
#include "kit/text/base64.h"

namespace json {

void EncodeValue(Writer& w, const Value& v) {
  using T = Value::value_t;
  switch (v.type()) {
    case T::null:
      w.Null();
      return;
    case T::boolean:
      w.Bool(v.get_ref<const Value::boolean_t&>());
      return;
    case T::number_integer:
      w.Int(v.get_ref<const Value::number_integer_t&>());
      return;
    case T::number_unsigned:
      w.Uint(v.get_ref<const Value::number_unsigned_t&>());
      return;
    case T::number_float:
      w.Float(v.get_ref<const Value::number_float_t&>(), 64);
      return;
    case T::string:
      w.String(v.get_ref<const Value::string_t&>());
      return;
    case T::binary: {
      const auto& b = v.get_binary();
      EncodeBase64(w, b.data(), b.size());
      return;
    }
    case T::array:
      Encode(w, v.get_ref<const Value::array_t&>());
      return;
    case T::object: {
      // Members keep their insertion order in the value; the text has them
      // in byte order of their keys, like every other map.
      const auto& o = v.get_ref<const Value::object_t&>();
      std::vector<const Value::object_t::value_type*> members;
      members.reserve(o.size());
      for (const auto& m : o) members.push_back(&m);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      w.Put('{');
      bool first = true;
      for (const auto* m : members) {
        if (!first) w.Put(',');
        first = false;
        w.String(m->first);
        w.Put(':');
        EncodeValue(w, m->second);
      }
      w.Put('}');
      return;
    }
    case T::discarded:
      break;
  }
  throw std::logic_error("json: a discarded value cannot be encoded");
}

void EncodeBase64(Writer& w, const uint8_t* p, size_t n) {
  // Room for the quotes; the NUL written after the text lands where the
  // closing quote goes.
  char* d = w.Reserve(text::Base64EncodedSize(n) + 2);
  *d++ = '"';
  d += text::Base64EncodeTo(d, p, n);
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
