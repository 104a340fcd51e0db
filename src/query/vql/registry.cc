#include "query/vql/registry.h"

#include "query/vql/internal.h"

namespace vql {

runtime::Error Registry::Add(std::shared_ptr<Plugin> plugin) {
  if (!plugin) return runtime::Error::New("vql: no plugin given");
  std::string name = plugin->Info().name;
  if (name.empty()) return runtime::Error::New("vql: a plugin must have a name");
  if (HasPlugin(name)) return runtime::Error::New("vql: plugin '" + name + "' is already registered");
  if (HasBuiltinPlugin(name)) return runtime::Error::New("vql: plugin '" + name + "' is a built-in");
  plugins_.push_back(Entry{std::move(name), std::move(plugin)});
  return {};
}

std::shared_ptr<Plugin> Registry::FindPlugin(std::string_view name) const {
  for (const auto& e : plugins_)
    if (e.name == name) return e.plugin;
  return nullptr;
}

bool Registry::HasFunction(std::string_view name) { return FindBuiltinFunction(name) != nullptr; }
bool Registry::HasBuiltinPlugin(std::string_view name) { return FindBuiltinPlugin(name) != nullptr; }

std::vector<std::string> Registry::PluginNames() const {
  std::vector<std::string> out;
  for (const auto& e : plugins_) out.push_back(e.name);
  return out;
}

}  // namespace vql
