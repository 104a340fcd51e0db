#include "sources/pcap/libpcap_shim.h"

#include <pcap/pcap.h>

namespace pcaplib {

namespace {

class LiveHandle : public Handle {
 public:
  LiveHandle(pcap_t* p, bool nano) : p_(p), nano_(nano) {}
  ~LiveHandle() override { pcap_close(p_); }
  LiveHandle(const LiveHandle&) = delete;
  LiveHandle& operator=(const LiveHandle&) = delete;

  int LinkType() const override { return pcap_datalink(p_); }
  int Next(const uint8_t** data, uint32_t* caplen, int64_t* sec, int64_t* nsec) override {
    struct pcap_pkthdr* hdr = nullptr;
    const u_char* bytes = nullptr;
    int rc = pcap_next_ex(p_, &hdr, &bytes);
    if (rc == 1) {
      *data = bytes;
      *caplen = hdr->caplen;
      *sec = hdr->ts.tv_sec;
      *nsec = nano_ ? hdr->ts.tv_usec : static_cast<int64_t>(hdr->ts.tv_usec) * 1000;
    }
    return rc;
  }
  std::string LastError() const override { return pcap_geterr(p_); }
  void BreakLoop() override { pcap_breakloop(p_); }
  uint64_t Drops() const override {
    struct pcap_stat st {};
    if (pcap_stats(p_, &st) != 0) return 0;
    return st.ps_drop;
  }
  pcap_t* get() { return p_; }

 private:
  pcap_t* p_;
  bool nano_;
};

bool SetFilter(pcap_t* p, const char* filter, std::string* err) {
  struct bpf_program prog {};
  if (pcap_compile(p, &prog, filter, 1, PCAP_NETMASK_UNKNOWN) != 0) {
    *err = pcap_geterr(p);
    return false;
  }
  int rc = pcap_setfilter(p, &prog);
  pcap_freecode(&prog);
  if (rc != 0) {
    *err = pcap_geterr(p);
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<Handle> OpenLive(const std::string& device, int snaplen, bool promisc, int timeout_ms,
                                 const char* filter, Handle::Step* failed, std::string* err) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  *failed = Handle::kOpen;
  pcap_t* p = pcap_create(device.c_str(), errbuf);
  if (!p) {
    *err = errbuf;
    return nullptr;
  }
  // Settings on a handle not yet active cannot fail.
  (void)pcap_set_snaplen(p, snaplen);
  (void)pcap_set_promisc(p, promisc ? 1 : 0);
  (void)pcap_set_timeout(p, timeout_ms);
  bool nano = pcap_set_tstamp_precision(p, PCAP_TSTAMP_PRECISION_NANO) == 0;
  int rc = pcap_activate(p);
  if (rc < 0) {
    std::string detail = pcap_geterr(p);
    *err = rc == PCAP_ERROR || detail.empty() ? (detail.empty() ? pcap_statustostr(rc) : detail)
                                              : std::string(pcap_statustostr(rc)) + " (" + detail + ")";
    pcap_close(p);
    return nullptr;
  }
  nano = nano && pcap_get_tstamp_precision(p) == PCAP_TSTAMP_PRECISION_NANO;
  auto h = std::make_unique<LiveHandle>(p, nano);
  if (!SetFilter(p, filter, err)) {
    *failed = Handle::kFilter;
    return nullptr;
  }
  return h;
}

std::unique_ptr<Handle> OpenOffline(const std::string& path, const char* filter, Handle::Step* failed,
                                    std::string* err) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  *failed = Handle::kOpen;
  pcap_t* p = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf);
  if (!p) {
    *err = errbuf;
    return nullptr;
  }
  auto h = std::make_unique<LiveHandle>(p, true);
  if (filter && !SetFilter(p, filter, err)) {
    *failed = Handle::kFilter;
    return nullptr;
  }
  return h;
}

bool FindAllDevices(std::vector<std::string>* names, std::string* err) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* all = nullptr;
  if (pcap_findalldevs(&all, errbuf) != 0) {
    *err = errbuf;
    return false;
  }
  for (pcap_if_t* d = all; d; d = d->next) names->emplace_back(d->name);
  pcap_freealldevs(all);
  return true;
}

}  // namespace pcaplib
