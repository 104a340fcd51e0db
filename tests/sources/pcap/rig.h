// The live DNS rig of the tests and the live benchmark: a network
// namespace joined to the host by a veth pair whose host end is named like
// an Ethernet interface ("ethdns<pid>"), addresses of a free test range on
// both ends (IPv4 and IPv6), and dnsmasq serving a small zone ("rig.test",
// TTL 60, a CNAME chain, TXT, MX, SRV) in the namespace. Root only.
// Everything made here is removed by the destructor, and leftovers of a
// killed run with the same names at construction.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "support/test_server.h"

namespace dnstest {

// Runs a command; its standard output and exit status.
inline std::pair<std::string, int> Run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return {"", -1};
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  int st = pclose(f);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

// The namespace, the veth pair, the addresses and the DNS server.
class Rig {
 public:
  Rig() {
    std::string tag = std::to_string(getpid() % 100000);
    ns_ = "dnsrig" + tag;
    host_ = "ethdns" + tag;  // matches the capture's name pattern
    // A /24 of the benchmarking range that nothing on this host routes
    // specially (this host already uses 192.0.2.0/24): the route to it must
    // be the default one, through a gateway, or none at all.
    for (int net = 53; net < 80 && prefix_.empty(); ++net) {
      std::string p = "198.18." + std::to_string(net) + ".";
      auto [route, rc] = Run("ip route get " + p + "1 2>/dev/null");
      auto [addrs, rc2] = Run("ip -4 addr show 2>/dev/null");
      (void)rc2;
      if ((rc != 0 || route.find(" via ") != std::string::npos) && addrs.find(p) == std::string::npos) {
        prefix_ = p;
        prefix6_ = "fd53:" + std::to_string(net) + "::";
      }
    }
    if (prefix_.empty()) throw std::runtime_error("no free test address range");
    Down();  // leftovers of an earlier run that was killed
    Sh("ip netns add " + ns_);
    Sh("ip link add " + host_ + " type veth peer name ethpeer netns " + ns_);
    Sh("ip addr add " + HostIP() + "/24 dev " + host_);
    Sh("ip -6 addr add " + HostIP6() + "/64 dev " + host_ + " nodad");
    Sh("ip link set " + host_ + " up");
    Sh("ip netns exec " + ns_ + " ip link set lo up");
    Sh("ip netns exec " + ns_ + " ip addr add " + ServerIP() + "/24 dev ethpeer");
    Sh("ip netns exec " + ns_ + " ip -6 addr add " + ServerIP6() + "/64 dev ethpeer nodad");
    Sh("ip netns exec " + ns_ + " ip link set ethpeer up");
    pidFile_ = dir_.File("dnsmasq.pid");
    Sh("ip netns exec " + ns_ + " dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --user=root --bind-interfaces" +
       " --listen-address=" + ServerIP() + " --listen-address=" + ServerIP6() + " --pid-file=" + pidFile_ +
       " --local=/rig.test/ --local-ttl=60" + " --host-record=www.rig.test," + prefix_ + "20," + prefix6_ + "20" +
       " --cname=alias.rig.test,www.rig.test --cname=alias2.rig.test,alias.rig.test" +
       " --txt-record=txt.rig.test,\"hello world\" --mx-host=rig.test,mail.rig.test,10" +
       " --srv-host=_sip._udp.rig.test,sip.rig.test,5060,1,2");
    // Answers once it listens.
    for (int i = 0; i < 300; ++i) {
      if (Run(Dig("www.rig.test", "A", "")).second == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("dnsmasq does not answer");
  }
  ~Rig() { Down(); }

  std::string HostIP() const { return prefix_ + "1"; }
  std::string ServerIP() const { return prefix_ + "2"; }
  std::string HostIP6() const { return prefix6_ + "1"; }
  std::string ServerIP6() const { return prefix6_ + "2"; }
  std::string Prefix() const { return prefix_; }
  std::string Prefix6() const { return prefix6_; }
  const std::string& Interface() const { return host_; }
  const std::string& Namespace() const { return ns_; }

  std::string Dig(const std::string& name, const std::string& type, const std::string& opts, bool v6 = false) const {
    return "dig @" + (v6 ? ServerIP6() : ServerIP()) + " " + name + " " + type + " +time=2 +tries=3 " + opts +
           " >/dev/null 2>&1";
  }
  void Query(const std::string& name, const std::string& type = "A", const std::string& opts = "",
             bool v6 = false) const {
    auto [out, rc] = Run(Dig(name, type, opts, v6));
    if (rc != 0) throw std::runtime_error("dig " + name + " failed");
  }
  static void Sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("rig: " + cmd);
  }

 private:
  void Down() {
    // The server started here, by its process ID; then the namespace,
    // which takes the veth pair with it.
    std::ifstream pf(pidFile_);
    pid_t pid = 0;
    if (pf >> pid && pid > 1) kill(pid, SIGTERM);
    (void)std::system(("ip netns del " + ns_ + " 2>/dev/null").c_str());
    (void)std::system(("ip link del " + host_ + " 2>/dev/null").c_str());
  }

  testsupport::TempDir dir_;
  std::string ns_, host_, prefix_, prefix6_, pidFile_;
};

}  // namespace dnstest
