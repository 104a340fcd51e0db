// Runs a shell script inside the service sandbox
// (tests/sandbox/run-in-sandbox.sh: private mount and PID namespaces,
// throw-away /etc, /opt, /var and /run), so end-to-end tests can install,
// start and stop services without touching the host. A script prints
// "FAIL: ..." for each failed check and exits non-zero.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testsupport {

struct SandboxResult {
  int status = -1;
  std::string output;  // standard output and error
};

// Whether this machine can run the sandbox; else why not.
inline bool SandboxUsable(std::string* why) {
  if (::geteuid() != 0) {
    *why = "the sandbox needs root";
    return false;
  }
  if (std::system("unshare --mount --pid --fork --mount-proc true >/dev/null 2>&1") != 0) {
    *why = "this machine does not allow private mount and PID namespaces";
    return false;
  }
  return true;
}

// Runs `bash <script>` through `sandbox` with its init-system stand-in
// option (`standin`: "--systemd", "--openrc", "--upstart" or ""), with the
// shell words `env` (VAR='value' ...) in front.
inline SandboxResult RunScriptInSandbox(const std::string& sandbox, const std::string& env, const std::string& standin,
                                        const std::string& script) {
  char path[] = "/tmp/agent-sandbox-XXXXXX";
  SandboxResult r;
  int fd = ::mkstemp(path);
  if (fd < 0) return r;
  (void)!::write(fd, script.data(), script.size());
  ::close(fd);
  const std::string cmd = env + " '" + sandbox + "' " + standin + " -- bash '" + path + "' 2>&1";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
    const int rc = ::pclose(p);
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  ::unlink(path);
  return r;
}

}  // namespace testsupport

// Skips where the sandbox cannot run; else runs the script through the
// test file's own InSandbox(body, standin) and expects status 0 and no FAIL.
#define RUN_IN_SANDBOX(body, standin)                                \
  do {                                                               \
    std::string why;                                                 \
    if (!SandboxUsable(&why)) GTEST_SKIP() << why;                   \
    testsupport::SandboxResult r = InSandbox(body, standin);         \
    EXPECT_EQ(r.status, 0) << r.output;                              \
    EXPECT_EQ(r.output.find("FAIL"), std::string::npos) << r.output; \
  } while (0)
