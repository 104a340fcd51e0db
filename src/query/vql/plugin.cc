#include "query/vql/plugin.h"

#include <charconv>

namespace vql {
namespace {

const char* KindName(ArgKind k) {
  switch (k) {
    case ArgKind::kString:
      return "a string";
    case ArgKind::kStringList:
      return "a list of strings";
    case ArgKind::kInt64:
      return "an integer";
    case ArgKind::kDict:
      return "a dict";
  }
  return "?";
}

bool WhollyDecimal(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e;
}

// Converts v to the declared kind, or returns false.
bool Convert(ArgKind kind, const Value& v, Value& out) {
  switch (kind) {
    case ArgKind::kString:
      if (!v.is_string()) return false;
      out = v;
      return true;
    case ArgKind::kStringList: {
      if (v.is_string()) {
        out = Value::array({v});
        return true;
      }
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_string()) return false;
      out = v;
      return true;
    }
    case ArgKind::kInt64: {
      if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
        out = v.get<int64_t>();
        return true;
      }
      int64_t n = 0;
      if (v.is_string() && WhollyDecimal(v.get_ref<const std::string&>(), n)) {
        out = n;
        return true;
      }
      return false;
    }
    case ArgKind::kDict:
      if (!v.is_object()) return false;
      out = v;
      return true;
  }
  return false;
}

}  // namespace

void Args::Set(std::string name, Value v) {
  for (auto& [n, val] : values_) {
    if (n == name) {
      val = std::move(v);
      return;
    }
  }
  values_.emplace_back(std::move(name), std::move(v));
}

const Value* Args::Find(std::string_view name) const {
  for (const auto& [n, v] : values_)
    if (n == name) return &v;
  return nullptr;
}

bool Args::Has(std::string_view name) const { return Find(name) != nullptr; }

std::string Args::String(std::string_view name) const {
  const Value* v = Find(name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::vector<std::string> Args::StringList(std::string_view name) const {
  std::vector<std::string> out;
  const Value* v = Find(name);
  if (!v) return out;
  if (v->is_string()) return {v->get<std::string>()};
  if (v->is_array())
    for (const auto& e : *v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

int64_t Args::Int(std::string_view name) const {
  const Value* v = Find(name);
  return v && v->is_number_integer() ? v->get<int64_t>() : 0;
}

Value Args::Dict(std::string_view name) const {
  const Value* v = Find(name);
  return v ? *v : Value();
}

runtime::Result<Args> ExtractArgs(const PluginInfo& info, const CallArgs& call) {
  Args out;
  for (const auto& [name, value] : call) {
    const ArgSpec* spec = nullptr;
    for (const auto& a : info.args)
      if (a.name == name) spec = &a;
    if (!spec) return runtime::Error::New(info.name + ": unknown argument '" + name + "'");
    if (out.Has(name)) return runtime::Error::New(info.name + ": duplicate argument '" + name + "'");
    Value converted;
    if (!Convert(spec->kind, value, converted))
      return runtime::Error::New(info.name + ": argument '" + name + "' must be " + KindName(spec->kind));
    out.Set(name, std::move(converted));
  }
  for (const auto& a : info.args)
    if (a.required && !out.Has(a.name))
      return runtime::Error::New(info.name + ": missing required argument '" + a.name + "'");
  return out;
}

void Scope::AddDestructor(std::function<void()> fn) {
  {
    runtime::MutexLock lk(mu_);
    if (!ended_) {
      fns_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void Scope::RunDestructors() {
  std::vector<std::function<void()>> fns;
  {
    runtime::MutexLock lk(mu_);
    ended_ = true;
    fns.swap(fns_);
  }
  for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
}

bool PushRow(const runtime::Context& ctx, const RowStream& stream, Row row) {
  return stream->Send(row, ctx) == runtime::ChanStatus::kOk;
}

}  // namespace vql
