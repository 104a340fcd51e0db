// UUIDs: random (version 4) and name-based with SHA-1 (version 5).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace runtime {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // Lower-case 8-4-4-4-12 text.
  std::string ToString() const;
  static std::optional<Uuid> Parse(std::string_view text);
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

Uuid NewRandomUuid();
Uuid NewSha1Uuid(const Uuid& ns, std::string_view name);

// Namespace of every name-based UUID the agent derives (agent ID from the
// public key, spool directory names from intake keys). Never changes.
const Uuid& AgentNamespace();
inline constexpr std::string_view kAgentNamespaceText = "340cbf61-4289-4b4b-96c3-0d35a25f2ba7";

}  // namespace runtime
