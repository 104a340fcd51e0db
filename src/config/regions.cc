// The region table compiled into the agent.
#include <yaml-cpp/yaml.h>

#include <memory>
#include <mutex>

#include "config/identity.h"
#include "kit/yamltree/tree.h"
#include "platform/logging/log.h"

namespace config {

namespace {

// Regions served by their own endpoints. The default region ("eur1") is
// served by the default endpoints; a region missing here gets the
// per-region host-name pattern.
constexpr const char* kRegionsYaml = R"yaml(regions:
  - slug: usa1
    endpoints:
      api:
        url: https://api.usa1.quelta.example
      http_intake:
        url: https://intake.usa1.quelta.example
  - slug: aps1
    endpoints:
      api:
        url: https://api.aps1.quelta.example
      http_intake:
        url: https://intake.aps1.quelta.example
)yaml";

std::string Text(const YAML::Node& n) { return n && n.IsScalar() ? n.Scalar() : std::string(); }

std::vector<Region> ParseRegions(const std::string& text) {
  std::vector<Region> out;
  auto loaded = yamltree::Load(text);
  if (!loaded.ok()) {
    logging::Error().Err(loaded.error()).Msg("Failed to parse the embedded regions configuration");
    return out;
  }
  try {
    const YAML::Node& root = *loaded;
    if (!root.IsMap()) throw YAML::Exception(YAML::Mark::null_mark(), "the document is not a mapping");
    YAML::Node list = root["regions"];
    if (!list) return out;
    if (!list.IsSequence()) throw YAML::Exception(YAML::Mark::null_mark(), "\"regions\" is not a list");
    for (const auto& item : list) {
      if (!item.IsMap()) throw YAML::Exception(YAML::Mark::null_mark(), "a region is not a mapping");
      Region r;
      r.Name = Text(item["slug"]);
      YAML::Node ep = item["endpoints"];
      if (ep && ep.IsMap()) {
        if (YAML::Node api = ep["api"]; api && api.IsMap()) r.Endpoints.API.URL = Text(api["url"]);
        if (YAML::Node in = ep["http_intake"]; in && in.IsMap()) r.Endpoints.Intake.URL = Text(in["url"]);
      }
      out.push_back(std::move(r));
    }
  } catch (const YAML::Exception& e) {
    logging::Error().Err(std::string_view(e.what())).Msg("Failed to parse the embedded regions configuration");
    out.clear();
  }
  return out;
}

struct Table {
  std::mutex mu;
  std::string source = kRegionsYaml;
  std::shared_ptr<const std::vector<Region>> parsed;
  // Tables replaced by tests stay alive: callers may hold references.
  std::vector<std::shared_ptr<const std::vector<Region>>> retired;
};

Table& T() {
  static Table* t = new Table();
  return *t;
}

}  // namespace

const std::vector<Region>& GetRegions() {
  auto& t = T();
  std::lock_guard<std::mutex> lk(t.mu);  // concurrent first callers wait for the one parse
  if (!t.parsed) t.parsed = std::make_shared<const std::vector<Region>>(ParseRegions(t.source));
  return *t.parsed;
}

void SetRegionsYamlForTest(std::string yaml) {
  auto& t = T();
  std::lock_guard<std::mutex> lk(t.mu);
  if (t.parsed) t.retired.push_back(std::move(t.parsed));
  t.parsed.reset();
  t.source = yaml.empty() ? std::string(kRegionsYaml) : std::move(yaml);
}

}  // namespace config
