// Deterministic corpus of kernel-style audit records (execve, openat,
// connect, user authentication and login), written from the record formats
// the kernel and PAM emit. Shared by the differential test and benchmarks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace auparse_corpus {

struct Record {
  uint16_t type;
  std::string type_name;
  std::string text;  // netlink payload: "audit(...): key=value ..."
};

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint32_t Next() {
    s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(s_ >> 33);
  }
  uint32_t Below(uint32_t n) { return Next() % n; }

 private:
  uint64_t s_;
};

inline std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Records of `events` events, starting at serial `first_serial`.
inline std::vector<Record> Generate(size_t events, uint32_t first_serial = 181000, uint64_t seed = 42) {
  static const char* kExes[] = {"/usr/bin/ls",
                                "/usr/bin/cat",
                                "/usr/bin/bash",
                                "/usr/sbin/sshd",
                                "/usr/bin/curl",
                                "/usr/bin/python3.11",
                                "/usr/lib/systemd/systemd-journald",
                                "/usr/bin/grep"};
  static const char* kFiles[] = {"/etc/passwd",
                                 "/etc/shadow",
                                 "/var/log/syslog",
                                 "/tmp/build.log",
                                 "/home/alice/.ssh/authorized_keys",
                                 "/usr/lib/x86_64-linux-gnu/libc.so.6"};
  static const char* kUsers[] = {"root", "alice", "bob", "deploy"};
  Rng rng(seed);
  std::vector<Record> out;
  out.reserve(events * 5);
  uint32_t serial = first_serial;
  char head[64];
  for (size_t e = 0; e < events; ++e) {
    ++serial;
    uint32_t ms = rng.Below(1000);
    std::snprintf(head, sizeof head, "audit(1700000%03u.%03u:%u): ", static_cast<unsigned>(e % 1000), ms, serial);
    std::string h = head;
    uint32_t pid = 1000 + rng.Below(60000), ppid = 1 + rng.Below(5000);
    uint32_t uid = rng.Below(3) == 0 ? 0 : 1000 + rng.Below(3);
    const char* exe = kExes[rng.Below(8)];
    std::string comm = std::string(exe).substr(std::string(exe).rfind('/') + 1).substr(0, 15);
    std::string common = "ppid=" + std::to_string(ppid) + " pid=" + std::to_string(pid) +
                         " auid=" + std::to_string(uid) + " uid=" + std::to_string(uid) +
                         " gid=" + std::to_string(uid) + " euid=" + std::to_string(uid) +
                         " suid=" + std::to_string(uid) + " fsuid=" + std::to_string(uid) +
                         " egid=" + std::to_string(uid) + " sgid=" + std::to_string(uid) +
                         " fsgid=" + std::to_string(uid) + " tty=pts0 ses=" + std::to_string(1 + rng.Below(40)) +
                         " comm=\"" + comm + "\" exe=\"" + exe + "\" subj=unconfined";
    switch (rng.Below(5)) {
      case 0: {  // execve
        int argc = 1 + static_cast<int>(rng.Below(5));
        std::string args, title = exe;
        for (int i = 0; i < argc; ++i) {
          std::string a =
              i == 0 ? exe : (rng.Below(2) ? "--opt" + std::to_string(i) : "file name " + std::to_string(i));
          bool hex = a.find(' ') != std::string::npos;
          args += " a" + std::to_string(i) + "=" + (hex ? Hex(a) : "\"" + a + "\"");
          if (i) title += '\0' + a;
        }
        out.push_back({1300, "SYSCALL",
                       h +
                           "arch=c000003e syscall=59 success=yes exit=0 a0=55d1c2a3b4c0 a1=55d1c2a3b5e0 "
                           "a2=55d1c2a3b600 a3=8 items=2 " +
                           common + " key=\"exec\""});
        out.push_back({1309, "EXECVE", h + "argc=" + std::to_string(argc) + args});
        out.push_back({1307, "CWD", h + "cwd=\"/home/alice/src\""});
        out.push_back({1302, "PATH",
                       h + "item=0 name=\"" + std::string(exe) +
                           "\" inode=" + std::to_string(100000 + rng.Below(900000)) +
                           " dev=fd:01 mode=0100755 ouid=0 ogid=0 rdev=00:00 nametype=NORMAL cap_fp=0 cap_fi=0 "
                           "cap_fe=0 cap_fver=0 cap_frootid=0"});
        out.push_back({1302, "PATH",
                       h + "item=1 name=\"/lib64/ld-linux-x86-64.so.2\" inode=1835 dev=fd:01 mode=0100755 ouid=0 "
                           "ogid=0 rdev=00:00 nametype=NORMAL cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0"});
        out.push_back({1327, "PROCTITLE", h + "proctitle=" + Hex(title.substr(0, 128))});
        out.push_back({1320, "EOE", h});
        break;
      }
      case 1: {  // openat
        const char* f = kFiles[rng.Below(6)];
        bool ok = rng.Below(4) != 0;
        out.push_back({1300, "SYSCALL",
                       h + "arch=c000003e syscall=257 success=" + std::string(ok ? "yes" : "no") +
                           " exit=" + (ok ? "3" : "-13") + " a0=ffffff9c a1=7ffd2c1e3a10 a2=0 a3=0 items=1 " + common +
                           " key=\"files\""});
        out.push_back({1307, "CWD", h + "cwd=2F686F6D652F616C69636520736F7572636573"});
        out.push_back({1302, "PATH",
                       h + "item=0 name=\"" + std::string(f) + "\" inode=" + std::to_string(rng.Below(900000)) +
                           " dev=fd:01 mode=0100644 ouid=0 ogid=0 rdev=00:00 nametype=NORMAL cap_fp=0 cap_fi=0 "
                           "cap_fe=0 cap_fver=0 cap_frootid=0"});
        out.push_back({1327, "PROCTITLE", h + "proctitle=" + Hex(std::string(exe) + '\0' + f)});
        out.push_back({1320, "EOE", h});
        break;
      }
      case 2: {  // connect
        char saddr[64];
        std::snprintf(saddr, sizeof saddr, "0200%04X%02X%02X%02X%02X0000000000000000", 80 + rng.Below(9000),
                      10 + rng.Below(200), rng.Below(256), rng.Below(256), 1 + rng.Below(250));
        out.push_back({1300, "SYSCALL",
                       h + "arch=c000003e syscall=42 success=yes exit=0 a0=3 a1=7ffd2c1e3a10 a2=10 a3=0 items=0 " +
                           common + " key=\"net\""});
        out.push_back({1306, "SOCKADDR", h + "saddr=" + saddr});
        out.push_back({1327, "PROCTITLE", h + "proctitle=" + Hex(std::string(exe) + '\0' + "https://example.org")});
        out.push_back({1320, "EOE", h});
        break;
      }
      case 3: {  // user authentication (PAM)
        const char* u = kUsers[rng.Below(4)];
        out.push_back({1100, "USER_AUTH",
                       h + "pid=" + std::to_string(pid) +
                           " uid=0 auid=4294967295 ses=4294967295 subj=unconfined msg='op=PAM:authentication "
                           "grantors=pam_unix acct=\"" +
                           u + "\" exe=\"/usr/sbin/sshd\" hostname=10.1.2.3 addr=10.1.2.3 terminal=ssh res=" +
                           (rng.Below(3) ? "success" : "failed") + "'"});
        break;
      }
      default: {  // login
        const char* u = kUsers[rng.Below(4)];
        out.push_back({1112, "USER_LOGIN",
                       h + "pid=" + std::to_string(pid) + " uid=0 auid=" + std::to_string(1000 + rng.Below(3)) +
                           " ses=" + std::to_string(rng.Below(50)) +
                           " subj=unconfined msg='op=login id=1000 exe=\"/usr/sbin/sshd\" hostname=? addr=10.1.2.3 "
                           "terminal=/dev/pts/1 res=success'"});
        (void)u;
        break;
      }
    }
  }
  return out;
}

// The records as audit log lines ("type=NAME msg=audit(...): ..."), the
// form libauparse reads.
inline std::string AsLogText(const std::vector<Record>& recs) {
  std::string out;
  for (const auto& r : recs) {
    out += "type=" + r.type_name + " msg=" + r.text + "\n";
  }
  return out;
}

}  // namespace auparse_corpus
