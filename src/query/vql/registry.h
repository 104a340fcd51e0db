// The names a query may call: the engine's built-in functions and plugins,
// and the plugins of one scope. Names are fixed before parsing, so the
// parser tells a plugin from a LET; a name that is neither gives no rows
// (or null) when the query runs, and the query carries on.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/runtime/error.h"
#include "query/vql/plugin.h"

namespace vql {

class Registry {
 public:
  // The engine's built-ins are always there; plugins are added.
  Registry() = default;

  // Adds a plugin under its Info().name; a second plugin of the same name,
  // one without a name, or one named like a built-in plugin is refused.
  [[nodiscard]] runtime::Error Add(std::shared_ptr<Plugin> plugin);

  // The added plugin of that name, or null.
  std::shared_ptr<Plugin> FindPlugin(std::string_view name) const;
  bool HasPlugin(std::string_view name) const { return FindPlugin(name) != nullptr; }
  // A built-in function of that name exists.
  static bool HasFunction(std::string_view name);
  // A built-in plugin of that name exists.
  static bool HasBuiltinPlugin(std::string_view name);

  std::vector<std::string> PluginNames() const;

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<Plugin> plugin;
  };
  std::vector<Entry> plugins_;
};

}  // namespace vql
