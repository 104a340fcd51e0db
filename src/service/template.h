// A small renderer for the text templates of init-system definitions.
//
// It understands the subset of the Go text/template language that service
// definitions use, with the same output byte for byte:
//   {{.Field}} {{.}} {{$var}} {{.X|fn}}      values and pipelines
//   {{if P}} ... {{else}} ... {{end}}        conditions (empty = false)
//   {{range P}} / {{range $e := P}} / {{range $i, $e := P}}
//                                           lists in order, maps by sorted key
//   and, or, not, eq, ne, lt, le, gt, ge     built-in functions
//   {{- and -}}                              trim white space on that side
//   {{/* comment */}}
// Functions of the caller (such as "cmd" and "cmdEscape") take one text
// and return one text. No escaping is applied to the output.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/runtime/error.h"

namespace service::tmpl {

// A value handed to a template: text, boolean, integer, list, a map with
// text keys (ranged in key order) or a record whose fields are looked up by
// name (an unknown field is an error).
class Value {
 public:
  enum class Kind { kNil, kString, kBool, kInt, kList, kMap, kRecord };

  Value() = default;
  Value(std::string s) : kind_(Kind::kString), s_(std::move(s)) {}  // NOLINT: implicit by design
  Value(const char* s) : kind_(Kind::kString), s_(s) {}             // NOLINT
  Value(bool b) : kind_(Kind::kBool), b_(b) {}                      // NOLINT
  Value(int i) : kind_(Kind::kInt), i_(i) {}                        // NOLINT
  Value(int64_t i) : kind_(Kind::kInt), i_(i) {}                    // NOLINT
  Value(const std::vector<std::string>& list);                      // NOLINT
  Value(const std::map<std::string, std::string>& map);             // NOLINT

  static Value List(std::vector<Value> items);
  static Value Map(std::map<std::string, Value> entries);
  static Value Record(std::map<std::string, Value> fields);

  Kind kind() const { return kind_; }
  const std::string& str() const { return s_; }
  bool boolean() const { return b_; }
  int64_t integer() const { return i_; }
  const std::vector<Value>& items() const { return items_; }
  const std::map<std::string, Value>& entries() const { return entries_; }

  // The truth rule of conditions: false, 0, "" and empty lists/maps are false.
  bool Truth() const;
  // The default print form of the value.
  std::string Print() const;

 private:
  Kind kind_ = Kind::kNil;
  std::string s_;
  bool b_ = false;
  int64_t i_ = 0;
  std::vector<Value> items_;
  std::map<std::string, Value> entries_;
};

using Func = std::function<std::string(const std::string&)>;
using FuncMap = std::map<std::string, Func>;

struct Node;

// A parsed template. Parse errors and execution errors are returned as
// values whose text starts with "template: " and the template's name.
class Template {
 public:
  static runtime::Result<Template> Parse(std::string name, std::string_view text, FuncMap funcs);

  // Renders with `data` as the initial dot.
  runtime::Result<std::string> Execute(const Value& data) const;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  FuncMap funcs_;
  std::shared_ptr<const Node> root_;
};

}  // namespace service::tmpl
