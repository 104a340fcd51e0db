#include "sources/audit/filter/filter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int64_t kAgent = 5000;

struct Case {
  const char* name;
  std::function<void(event::ECSEvent&)> fill;
  bool drop;
};

// Builds each case's event, asks the filters, and releases the event.
void Check(filter::Filters& fs, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    event::ECSEvent* ev = event::NewEvent();
    c.fill(*ev);
    EXPECT_EQ(fs.Filter(*ev), c.drop) << c.name;
    ev->Reset();
  }
}

struct Filters {
  collectors::ProcessTracker tracker{collectors::ProcessTrackerOptions{.agent_id = "f"}};
  filter::Filters fs = filter::NewFilters(kAgent, tracker);
};

TEST(ProcessFilter, AgentActivityAndUnseenEnds) {
  Filters f;
  Check(f.fs, {
                  {"the agent itself",
                   [](auto& e) {
                     e.Process->Pid = kAgent;
                     e.Event->Action = "opened-file";
                   },
                   true},
                  {"a child of the agent",
                   [](auto& e) {
                     e.Process->Pid = 77;
                     e.Process->Parent->Pid = kAgent;
                   },
                   true},
                  {"end of a process never seen",
                   [](auto& e) {
                     e.Process->Pid = 4242;
                     e.Event->Action = "end";
                   },
                   true},
                  {"another action of an unseen process",
                   [](auto& e) {
                     e.Process->Pid = 4242;
                     e.Event->Action = "executed";
                   },
                   false},
              });
  f.tracker.RegisterNewProcess(collectors::ProcessInfo{.PID = 4242}, "2024-05-02T10:00:00Z");
  Check(f.fs, {{"end of a registered process",
                [](auto& e) {
                  e.Process->Pid = 4242;
                  e.Event->Action = "end";
                },
                false}});
}

TEST(FilesFilter, RoutineFileActivity) {
  Filters f;
  auto file = [](std::string name, std::string exe, std::string path, std::vector<std::string> tags, std::string user) {
    return [=](event::ECSEvent& e) {
      e.Event->Category = {"file"};
      e.Process->Name = name;
      e.Process->Executable = exe;
      e.File->Path = path;
      e.Tags = tags;
      e.User->Name = user;
    };
  };
  Check(f.fs,
        {
            {"dockerd under its data", file("dockerd", "", "/var/lib/docker/overlay2/x", {}, ""), true},
            {"dockerd in /tmp", file("dockerd", "", "/tmp/x", {}, ""), true},
            {"dockerd writing /etc/hosts", file("dockerd", "", "/etc/hosts", {}, ""), false},
            {"another process in /tmp", file("bash", "", "/tmp/x", {}, ""), false},
            {"dockerd, no trailing slash match", file("dockerd", "", "/var/lib/dockerx", {}, ""), false},
            {"cache deletion", file("rm", "", "/home/alice/.cache/thumbnails", {"delete"}, "alice"), true},
            {"config deletion", file("rm", "", "/home/alice/.config/x", {"delete"}, "alice"), true},
            {"deletion with another tag", file("rm", "", "/home/alice/.cache/thumbnails", {"delete", "other"}, "alice"),
             false},
            {"deletion in another user's cache", file("rm", "", "/home/bob/.cache/x", {"delete"}, "alice"), false},
            {"no user name", file("rm", "", "/home//.cache/x", {"delete"}, ""), true},
            {"systemd and cgroups", file("systemd", "/lib/systemd/systemd", "/sys/fs/cgroup/x", {}, ""), true},
            {"systemd and /run/user", file("systemd", "/usr/lib/systemd/systemd", "/run/user/1000/x", {}, ""), true},
            {"systemd elsewhere", file("systemd", "/usr/lib/systemd/systemd", "/etc/x", {}, ""), false},
            {"not a file event",
             [](auto& e) {
               e.Event->Category = {"process"};
               e.Process->Name = "dockerd";
               e.File->Path = "/tmp/x";
             },
             false},
        });
}

TEST(SocketFilter, OnlyLocalEndpoint) {
  Filters f;
  auto conn = [](std::string action, std::string src, std::string dst) {
    return [=](event::ECSEvent& e) {
      e.Event->Action = action;
      e.Source->IP = src;
      e.Destination->IP = dst;
    };
  };
  Check(f.fs, {
                  {"to loopback, no source", conn("connected-to", "", "127.0.0.1"), true},
                  {"to 10.0.0.1", conn("connected-to", "", "10.0.0.1"), false},
                  {"both loopback", conn("connected-to", "127.0.0.1", "127.0.0.1"), false},
                  {"::1 only", conn("accepted-connection-from", "::1", ""), true},
                  {"mapped v4 loopback only", conn("connected-to", "", "::ffff:127.0.0.1"), false},
                  {"no address at all", conn("accepted-connection-from", "", ""), true},
                  {"127.0.0 prefix without dot", conn("connected-to", "127.0.01", ""), true},
                  {"other action", conn("bound-socket", "", ""), false},
              });
}

TEST(PowerAbuseFilter, OwnFilesAndHiddenEntries) {
  Filters f;
  auto access = [](std::vector<std::string> tags, std::string user, std::string owner, std::string path) {
    return [=](event::ECSEvent& e) {
      e.Tags = tags;
      e.User->Name = user;
      e.File->Owner = owner;
      e.File->Path = path;
    };
  };
  Check(f.fs, {
                  {"own hidden file", access({"power_abuse"}, "bob", "root", "/home/bob/.bashrc"), true},
                  {"another user's file", access({"power_abuse"}, "bob", "carol", "/home/carol/notes"), false},
                  {"root", access({"power_abuse"}, "root", "root", "/home/bob/.bashrc"), false},
                  {"owned by the user", access({"power_abuse"}, "bob", "bob", "/home/carol/x"), true},
                  {"both empty", access({"power_abuse"}, "", "", "/home/carol/x"), true},
                  {"tag not first", access({"other", "power_abuse"}, "bob", "bob", "/home/bob/.x"), false},
                  {"no tags", access({}, "bob", "bob", "/home/bob/.x"), false},
              });
}

TEST(Filters, StopsAtTheFirstDrop) {
  // The process filter drops the agent's own event before the others are asked.
  Filters f;
  Check(f.fs, {{"agent + local socket",
                [](auto& e) {
                  e.Process->Pid = kAgent;
                  e.Event->Action = "connected-to";
                },
                true},
               {"nothing to drop",
                [](auto& e) {
                  e.Process->Pid = 1;
                  e.Event->Action = "connected-to";
                  e.Source->IP = "10.0.0.2";
                },
                false}});
}

}  // namespace
