// Compares this parser with libauparse on the fields both define: record
// type, serial, timestamp, raw values, decoded proctitle/exe/cwd/name and
// syscall and architecture names.
#include <auparse.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "libaudit/auparse/corpus.h"
#include "libaudit/auparse/message.h"

namespace {

struct AuRecord {
  int type = 0;
  unsigned long serial = 0;
  time_t sec = 0;
  unsigned milli = 0;
  std::map<std::string, std::string> raw;
  std::map<std::string, std::string> interpreted;
};

bool ReadWithLibauparse(const auparse_corpus::Record& r, AuRecord* out) {
  std::string line = "type=" + r.type_name + " msg=" + r.text + "\n";
  auparse_state_t* au = auparse_init(AUSOURCE_BUFFER, line.c_str());
  if (!au) return false;
  bool ok = auparse_next_event(au) > 0;
  if (ok) {
    out->type = auparse_get_type(au);
    out->serial = auparse_get_serial(au);
    out->sec = auparse_get_time(au);
    out->milli = auparse_get_milli(au);
    if (auparse_first_field(au) > 0) {
      do {
        const char* name = auparse_get_field_name(au);
        const char* str = auparse_get_field_str(au);
        const char* interp = auparse_interpret_field(au);
        if (name && str) out->raw.emplace(name, str);  // first occurrence, as libauparse finds it
        if (name && interp) out->interpreted.emplace(name, interp);
      } while (auparse_next_field(au) > 0);
    }
  }
  auparse_destroy(au);
  return ok;
}

void Compare(const auparse_corpus::Record& r) {
  SCOPED_TRACE(r.text);
  AuRecord au;
  ASSERT_TRUE(ReadWithLibauparse(r, &au));
  auto parsed = auparse::Parse(r.type, r.text);
  ASSERT_TRUE(parsed.ok());
  auto& m = *parsed;
  EXPECT_EQ(au.type, r.type);
  EXPECT_EQ(au.serial, m->Sequence);
  auto ns = m->Timestamp.time_since_epoch().count();
  EXPECT_EQ(static_cast<int64_t>(au.sec), ns / 1000000000);
  EXPECT_EQ(au.milli, static_cast<unsigned>((ns / 1000000) % 1000));
  auto data = m->Data();
  ASSERT_TRUE(data.ok()) << data.error().message();

  // Raw values of every key both parsers report. Keys this parser renames
  // or splits (success/res, subj, key, saddr) are absent from its map.
  size_t compared = 0;
  for (const auto& f : **data) {
    auto it = au.raw.find(std::string(f.key));
    if (it == au.raw.end()) continue;
    std::string_view orig = f.orig;
    // libauparse drops the quote that closes msg='...' from its last value.
    if (r.text.find("msg='") != std::string::npos && !orig.empty() && orig.back() == '\'' &&
        it->second.back() != '\'') {
      orig.remove_suffix(1);
    }
    EXPECT_EQ(orig, it->second) << "raw " << f.key;
    ++compared;
  }
  if (r.type == 1306) {
    // saddr is replaced by its decoded fields; libauparse prints them as
    // "{ saddr_fam=inet laddr=A lport=P }".
    auto it = au.interpreted.find("saddr");
    ASSERT_NE(it, au.interpreted.end());
    auto addr = (*data)->Get("addr"), port = (*data)->Get("port");
    ASSERT_TRUE(addr && port);
    EXPECT_NE(it->second.find("laddr=" + std::string(*addr) + " lport=" + std::string(*port) + " "), std::string::npos)
        << it->second;
  } else {
    EXPECT_GT(compared, 0u);
  }

  // Decoded values.
  for (const char* key : {"proctitle", "exe", "cwd", "name", "syscall", "arch"}) {
    auto ours = (*data)->Get(key);
    auto it = au.interpreted.find(key);
    if (!ours || it == au.interpreted.end()) continue;
    EXPECT_EQ(*ours, it->second) << "decoded " << key;
  }
}

TEST(Differential, GeneratedCorpusMatchesLibauparse) {
  auto recs = auparse_corpus::Generate(400, 77, 7);
  size_t checked = 0;
  for (const auto& r : recs) {
    if (r.type == 1320) continue;  // libauparse folds EOE into the event
    Compare(r);
    ++checked;
  }
  EXPECT_GT(checked, 1000u);
}

TEST(Differential, HandWrittenRecords) {
  const auparse_corpus::Record recs[] = {
      {1300, "SYSCALL",
       "audit(1490137971.011:50406): arch=40000003 syscall=11 success=no exit=-2 a0=1 a1=2 a2=3 a3=4 items=1 "
       "ppid=1 pid=2 auid=0 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=(none) ses=1 "
       "comm=\"sh\" exe=2F62696E2F6461736820282964 key=(null)"},
      {1300, "SYSCALL",
       "audit(1490137971.999:4294967295): arch=c00000b7 syscall=221 success=yes exit=0 a0=1 a1=2 a2=3 a3=4 "
       "items=1 ppid=1 pid=2 auid=1000 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=pts1 ses=1 "
       "comm=\"sh\" exe=\"/bin/sh\""},
      {1327, "PROCTITLE", "audit(1.500:9): proctitle=2F7573722F62696E2F707974686F6E33002D630070726974"},
      {1307, "CWD", "audit(1.500:9): cwd=\"/\""},
      {1302, "PATH", "audit(1.500:9): item=0 name=2F746D702F612062 inode=5 dev=08:01 mode=0100644 nametype=CREATE"},
  };
  for (const auto& r : recs) Compare(r);
}

}  // namespace
