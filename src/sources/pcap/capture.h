// Where captured packets come from: a live libpcap capture of one
// interface, or a capture file (replay). And which interfaces to capture.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/runtime/error.h"

namespace pcap {

// Live capture parameters.
inline constexpr int kSnapLength = 1600;
inline constexpr int kReadTimeoutMs = 1000;
inline constexpr const char* kCaptureFilter = "udp port 53 or tcp port 53";

class PacketSource {
 public:
  enum class Read { kPacket, kTimeout, kEnd, kError };

  virtual ~PacketSource() = default;
  // The link type of the packets (pcap_datalink).
  virtual int LinkType() const = 0;
  // The next packet: its bytes (valid until the next call) and capture
  // time. kTimeout: nothing within the read time-out; kEnd: end of file or
  // Interrupt; kError: the capture failed (`err` says why).
  virtual Read Next(std::string_view* data, std::chrono::system_clock::time_point* ts, std::string* err) = 0;
  // Ends a Next that waits, from any thread; later calls return kEnd.
  virtual void Interrupt() = 0;
  // Packets the kernel dropped for want of buffer room (0 when unknown).
  virtual uint64_t Drops() const = 0;
};

// Opens the capture of one interface. The error's text is the log line.
using CaptureOpener = std::function<runtime::Result<std::shared_ptr<PacketSource>>(const std::string& device)>;

// A live capture: snapshot length 1600, not promiscuous, 1 s read
// time-out, nanosecond time stamps when the interface has them, and the
// filter "udp port 53 or tcp port 53". Errors read "Error opening device
// <name>: <cause>" or "Error setting BPF filter for device <name>: <cause>".
runtime::Result<std::shared_ptr<PacketSource>> OpenLive(const std::string& device);
// A capture file, time stamps in nanoseconds, with the same filter unless
// `filter` is false (every packet reaches the decoders).
runtime::Result<std::shared_ptr<PacketSource>> OpenOffline(const std::string& path, bool filter = true);

// ---- interface discovery ----

// libpcap's device names in its order, or its error.
using DeviceLister = std::function<runtime::Result<std::vector<std::string>>()>;
runtime::Result<std::vector<std::string>> PcapDevices();

// The entries of `dir` (the kernel's interface directory) in name order
// whose "operstate" is not "down"; unreadable entries are logged and
// skipped, an unreadable directory is logged and gives none.
std::vector<std::string> ListNetworkInterfaces(const std::string& dir);
// The names that begin with "eth", "wl" or "en", or hold "tun" and a digit.
std::vector<std::string> FilterDevices(const std::vector<std::string>& names);
// The interfaces to capture: those of `dir`, else libpcap's list when none
// is kept there, filtered by the name pattern. libpcap's failure is the
// only error.
runtime::Result<std::vector<std::string>> GetInterfaceList(const std::string& dir, const DeviceLister& devices);

}  // namespace pcap
