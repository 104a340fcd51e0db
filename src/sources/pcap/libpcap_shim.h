// The libpcap calls the collector makes, behind a small interface of their
// own: libpcap's header declares a "struct pcap", whose name clashes with
// this component's namespace, so only libpcap_shim.cc includes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pcaplib {

class Handle {
 public:
  enum Step { kOpen, kFilter };
  virtual ~Handle() = default;
  virtual int LinkType() const = 0;
  // pcap_next_ex: 1 packet, 0 time-out, -2 end or break, -1 error.
  // `nsec` is the fraction of the second in nanoseconds.
  virtual int Next(const uint8_t** data, uint32_t* caplen, int64_t* sec, int64_t* nsec) = 0;
  virtual std::string LastError() const = 0;
  virtual void BreakLoop() = 0;
  virtual uint64_t Drops() const = 0;
};

// A live capture with the given parameters and filter. On failure returns
// null and sets the step that failed and the cause.
std::unique_ptr<Handle> OpenLive(const std::string& device, int snaplen, bool promisc, int timeout_ms,
                                 const char* filter, Handle::Step* failed, std::string* err);
// A capture file read with nanosecond time stamps, with the filter unless
// it is null.
std::unique_ptr<Handle> OpenOffline(const std::string& path, const char* filter, Handle::Step* failed,
                                    std::string* err);
// pcap_findalldevs: false with the cause on failure.
bool FindAllDevices(std::vector<std::string>* names, std::string* err);

}  // namespace pcaplib
