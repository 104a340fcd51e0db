// A local HTTPS intake for the log-file watcher's benchmarks that counts
// the events it receives. Kept beside them (compare_idle.sh copies it into
// the tree it compares with).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "support/test_server.h"

struct CountingIntake {
  testsupport::TestCA ca;
  std::unique_ptr<testsupport::TestServer> server;
  std::string ca_file;  // the CA's certificate, for the clients
  std::atomic<size_t> events{0};

  CountingIntake(const std::string& ca_name, std::string ca_path)
      : ca(testsupport::TestCA::Create(ca_name)), ca_file(std::move(ca_path)) {
    ca.WriteCertFile(ca_file);
    testsupport::TestServer::Options o;
    o.record_requests = false;
    server = testsupport::TestServer::StartHTTPS(ca, o);
    server->SetHandler([this](const testsupport::ServerRequest& r) {
      // One event per string in "jsons": the lines hold no quotes.
      size_t n = 0;
      auto at = r.body.find("\"jsons\":[");
      for (size_t i = at; i != std::string::npos && i < r.body.size(); ++i) n += r.body[i] == '"';
      events += (n - 2) / 2;
      return testsupport::ServerReply::With(200);
    });
  }
};
