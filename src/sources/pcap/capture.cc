#include "sources/pcap/capture.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <re2/re2.h>

#include "kit/runtime/error.h"
#include "platform/logging/log.h"
#include "sources/pcap/libpcap_shim.h"

namespace pcap {

namespace {

class LibpcapSource : public PacketSource {
 public:
  explicit LibpcapSource(std::unique_ptr<pcaplib::Handle> h) : h_(std::move(h)) {}

  int LinkType() const override { return h_->LinkType(); }

  Read Next(std::string_view* data, std::chrono::system_clock::time_point* ts, std::string* err) override {
    const uint8_t* bytes = nullptr;
    uint32_t caplen = 0;
    int64_t sec = 0, nsec = 0;
    switch (h_->Next(&bytes, &caplen, &sec, &nsec)) {
      case 1:
        *data = std::string_view(reinterpret_cast<const char*>(bytes), caplen);
        *ts = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
        return Read::kPacket;
      case 0:
        return Read::kTimeout;
      case -2:
        return Read::kEnd;
      default:
        if (err) *err = h_->LastError();
        return Read::kError;
    }
  }

  void Interrupt() override { h_->BreakLoop(); }
  uint64_t Drops() const override { return h_->Drops(); }

 private:
  std::unique_ptr<pcaplib::Handle> h_;
};

}  // namespace

runtime::Result<std::shared_ptr<PacketSource>> OpenLive(const std::string& device) {
  pcaplib::Handle::Step step;
  std::string err;
  auto h = pcaplib::OpenLive(device, kSnapLength, false, kReadTimeoutMs, kCaptureFilter, &step, &err);
  if (!h) {
    if (step == pcaplib::Handle::kFilter) {
      return runtime::Error::New("Error setting BPF filter for device " + device + ": " + err);
    }
    return runtime::Error::New("Error opening device " + device + ": " + err);
  }
  return std::shared_ptr<PacketSource>(std::make_shared<LibpcapSource>(std::move(h)));
}

runtime::Result<std::shared_ptr<PacketSource>> OpenOffline(const std::string& path, bool filter) {
  pcaplib::Handle::Step step;
  std::string err;
  auto h = pcaplib::OpenOffline(path, filter ? kCaptureFilter : nullptr, &step, &err);
  if (!h) {
    if (step == pcaplib::Handle::kFilter) {
      return runtime::Error::New("Error setting BPF filter for capture file " + path + ": " + err);
    }
    return runtime::Error::New("Error opening capture file " + path + ": " + err);
  }
  return std::shared_ptr<PacketSource>(std::make_shared<LibpcapSource>(std::move(h)));
}

// ---- interface discovery ----

runtime::Result<std::vector<std::string>> PcapDevices() {
  std::vector<std::string> out;
  std::string err;
  if (!pcaplib::FindAllDevices(&out, &err)) return runtime::Error::New(err);
  return out;
}

std::vector<std::string> ListNetworkInterfaces(const std::string& dir) {
  std::vector<std::string> entries;
  DIR* d = opendir(dir.c_str());
  if (!d) {
    logging::Error().Err(runtime::ErrnoText(errno)).Msg("Error opening directory " + dir + "\n");
    return {};
  }
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(std::move(name));
  }
  closedir(d);
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> out;
  for (auto& name : entries) {
    std::string file = dir + "/" + name + "/operstate";
    std::ifstream in(file);
    std::stringstream content;
    if (in) content << in.rdbuf();
    if (!in || in.bad()) {
      logging::Error().Err(std::string("cannot read the file")).Msg("Error reading file " + file + "\n");
      continue;
    }
    std::string state = content.str();
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    state.erase(state.begin(), std::find_if(state.begin(), state.end(), notSpace));
    state.erase(std::find_if(state.rbegin(), state.rend(), notSpace).base(), state.end());
    if (state == "down") continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> FilterDevices(const std::vector<std::string>& names) {
  static const RE2 kPattern(R"(^(eth|wl|en)|.*tun\d+)");
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (RE2::PartialMatch(n, kPattern)) out.push_back(n);
  }
  return out;
}

runtime::Result<std::vector<std::string>> GetInterfaceList(const std::string& dir, const DeviceLister& devices) {
  std::vector<std::string> names = ListNetworkInterfaces(dir);
  if (names.empty()) {
    auto listed = devices();
    if (!listed.ok()) return listed.error();
    names = std::move(*listed);
  }
  return FilterDevices(names);
}

}  // namespace pcap
