// The agent executable in the playbook-runner role against the management
// test server (in the test's process, on the loopback), run by an agent
// script in the service sandbox:
//
//   agentscript::ManagedAgent agent("query e2e CA");
//   std::string id = agent.Server()->QueueQuery("SELECT * FROM info()");
//   agent.Start("", R"sh(runner_conf; "$AGENT" >out 2>err & ... [ -e "$DONE_FILE" ] ...)sh");
//   agent.Server()->WaitForResults(id, 2, 90s);
//   const auto& r = agent.Stop();  // creates $DONE_FILE, waits for the script
//
// The script sees SERVER_URL, CA_FILE and DONE_FILE, and `runner_conf`,
// which writes the runner's configuration for that server to $CONF (the
// lines it is given first).
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "program/agent_script.h"
#include "support/cnc_server.h"
#include "support/sandbox_script.h"
#include "support/test_server.h"

namespace agentscript {

class ManagedAgent {
 public:
  // A throw-away CA named `ca_name`, its certificate at CAFile(), and the
  // server it signed for.
  explicit ManagedAgent(const std::string& ca_name) : ca_(testsupport::TestCA::Create(ca_name)) {
    ca_.WriteCertFile(CAFile());
    server_ = testsupport::ManagementServer::Start(ca_);
  }
  ~ManagedAgent() { Stop(); }
  ManagedAgent(const ManagedAgent&) = delete;
  ManagedAgent& operator=(const ManagedAgent&) = delete;

  testsupport::ManagementServer* Server() const { return server_.get(); }
  // A path in the test's own temporary directory.
  std::string File(const std::string& name) const { return dir_.File(name); }
  std::string CAFile() const { return File("ca.pem"); }

  // Runs the script `body` to its end, with the shell words `env`
  // (NAME='value' ...) after the server's.
  testsupport::SandboxResult Run(const std::string& env, const std::string& body) const {
    return RunAgentScript("SERVER_URL='" + server_->URL() + "' CA_FILE='" + CAFile() + "' DONE_FILE='" + DoneFile() +
                              "'" + (env.empty() ? "" : " ") + env,
                          "", kRunnerConf + body);
  }

  // Runs the script on a thread of its own until Stop().
  void Start(const std::string& env, const std::string& body) {
    script_ = std::thread([this, env, body] { result_ = Run(env, body); });
  }

  // Creates $DONE_FILE and waits for the script started; its result. Also
  // done at the end of this object's life, so the agent stops on every way
  // out of a test.
  const testsupport::SandboxResult& Stop() {
    if (script_.joinable()) {
      std::ofstream(DoneFile()).put('\n');
      script_.join();
    }
    return result_;
  }

  // The script's result: complete once Stop() returned.
  const testsupport::SandboxResult& Result() const { return result_; }

 private:
  static constexpr char kRunnerConf[] = R"sh(
runner_conf() {
  { [ $# -gt 0 ] && printf '%s\n' "$@"
    printf 'Roles: [playbook-runner]\nIntakeKey: k-e2e\nToken: t-e2e\nServerUrl: %s\nCABundlePath: %s\n' \
      "$SERVER_URL" "$CA_FILE"; } > "$CONF"
}
)sh";

  std::string DoneFile() const { return File("done"); }

  testsupport::TempDir dir_;
  testsupport::TestCA ca_;
  std::unique_ptr<testsupport::ManagementServer> server_;
  std::thread script_;
  testsupport::SandboxResult result_;
};

}  // namespace agentscript
