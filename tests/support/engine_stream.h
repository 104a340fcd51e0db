// The container engine's multiplexed output stream, as a fake engine writes
// it: each piece behind an 8-byte header (the stream, 1 for standard output
// and 2 for standard error, three zero bytes, the length big-endian).
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

inline std::string EngineFrame(int stream, const std::string& data) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(stream);
  const uint32_t n = static_cast<uint32_t>(data.size());
  h[4] = static_cast<char>(n >> 24);
  h[5] = static_cast<char>(n >> 16);
  h[6] = static_cast<char>(n >> 8);
  h[7] = static_cast<char>(n);
  return h + data;
}

}  // namespace testsupport
