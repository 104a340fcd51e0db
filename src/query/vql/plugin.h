// The contract between the query engine and the row sources it calls
// (plugins): what a plugin tells the engine about itself, the arguments it
// receives, the scope it runs in and the stream it feeds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/json/value.h"
#include "kit/runtime/channel.h"
#include "kit/runtime/context.h"
#include "kit/runtime/error.h"
#include "kit/runtime/mutex.h"

namespace vql {

// A query value: null, bool, int64, string, list (array) or ordered dict
// (object). Rows are ordered dicts.
using Value = json::Value;
using Row = json::Value;

// A plugin's rows: a hand-off queue that the plugin's own thread feeds and
// closes when it ends.
using RowStream = std::shared_ptr<runtime::Channel<Row>>;

// The kinds an argument is extracted into.
enum class ArgKind {
  kString,      // a string
  kStringList,  // a list of strings; a single string is a one-element list
  kInt64,       // an integer, or a string that is wholly decimal
  kDict,        // an ordered dict
};

// One field of a plugin's argument record.
struct ArgSpec {
  std::string name;  // the argument's name in queries
  ArgKind kind = ArgKind::kString;
  bool required = false;
  std::string doc;
};

struct PluginInfo {
  std::string name;
  std::string doc;
  std::vector<ArgSpec> args;  // the argument record, fields in order
};

// The arguments of one call as written, evaluated, in call order. Duplicates
// are kept so that extraction can refuse them.
using CallArgs = std::vector<std::pair<std::string, Value>>;

// Arguments after extraction: each present argument holds a value of its
// declared kind (kStringList is always a list, kInt64 always an integer).
class Args {
 public:
  bool Has(std::string_view name) const;
  // Absent arguments read as "", {}, 0 and null.
  std::string String(std::string_view name) const;
  std::vector<std::string> StringList(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  Value Dict(std::string_view name) const;

  void SetForTest(std::string name, Value v) { Set(std::move(name), std::move(v)); }

 private:
  friend runtime::Result<Args> ExtractArgs(const PluginInfo& info, const CallArgs& call);
  void Set(std::string name, Value v);
  const Value* Find(std::string_view name) const;
  std::vector<std::pair<std::string, Value>> values_;
};

// Checks a call's arguments against the plugin's argument record: a missing
// required, an unknown or a duplicate argument, or a value that is not of the
// declared kind, is an error whose text the plugin reports as its own row.
runtime::Result<Args> ExtractArgs(const PluginInfo& info, const CallArgs& call);

// Per-evaluation state shared by the plugins of one query. Destructors run,
// last added first, once when the evaluation ends (or when the scope goes).
class Scope {
 public:
  Scope() = default;
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() { RunDestructors(); }

  // Adds fn; when the scope has already ended, runs it at once.
  void AddDestructor(std::function<void()> fn);
  void RunDestructors();

 private:
  runtime::Mutex mu_;
  std::vector<std::function<void()>> fns_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
};

// A row source callable from FROM. Call returns at once; a thread of the
// plugin's own feeds the stream and closes it when done or when ctx ends.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual PluginInfo Info() const = 0;
  virtual RowStream Call(runtime::Context ctx, std::shared_ptr<Scope> scope, CallArgs args) = 0;
};

// Hands one row to the consumer, or drops it when ctx ends first. Returns
// whether the consumer took it.
bool PushRow(const runtime::Context& ctx, const RowStream& stream, Row row);

}  // namespace vql
