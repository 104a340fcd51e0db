#include "intake.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace localintake {

namespace {

// Keeps the members in the order the agent wrote them.
using Json = nlohmann::ordered_json;

bool ParsePort(const std::string& text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

std::string Clip(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "...";
}

}  // namespace

const char* Usage() {
  return "Usage: local-intake [--port N] [--ca-out FILE] [--ready-file FILE] [--events-file FILE] [--quiet]\n"
         "Serves HTTPS on 127.0.0.1 with a certificate from a CA made at start, answers\n"
         "each batch POSTed to /batch with 200 and prints each event on standard output,\n"
         "one compact JSON line per event (an event that is raw text, not a JSON object,\n"
         "as a JSON string).\n"
         "  --port N           listen on port N (0, the default, picks a free port)\n"
         "  --ca-out FILE      write the CA certificate (PEM) to FILE\n"
         "  --ready-file FILE  write the batch URL to FILE once listening\n"
         "  --events-file FILE also write every event line to FILE (made afresh, mode 0600)\n"
         "  --quiet            no status lines on standard error (the first is \"local-intake:\n"
         "                     events arriving\" when the first events come in)\n"
         "SIGINT or SIGTERM ends it.\n";
}

ParsedArgs ParseArgs(const std::vector<std::string>& args) {
  ParsedArgs r;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string name = a;
    std::optional<std::string> value;
    if (auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    auto take = [&](std::string* out) {
      if (value) {
        *out = *value;
        return true;
      }
      if (i + 1 >= args.size()) {
        r.error = name + " needs a value";
        return false;
      }
      *out = args[++i];
      return true;
    };
    if (name == "--help" || name == "-h") {
      r.help = true;
    } else if (name == "--quiet" && !value) {
      r.options.quiet = true;
    } else if (name == "--port") {
      std::string v;
      if (!take(&v)) return r;
      if (!ParsePort(v, &r.options.port)) {
        r.error = "--port: not a port number: " + v;
        return r;
      }
    } else if (name == "--ca-out" || name == "--ready-file" || name == "--events-file") {
      std::string v;
      if (!take(&v)) return r;
      if (v.empty()) {
        r.error = name + " needs a file name";
        return r;
      }
      (name == "--ca-out"       ? r.options.ca_out
       : name == "--ready-file" ? r.options.ready_file
                                : r.options.events_file) = v;
    } else {
      r.error = "unknown argument: " + a;
      return r;
    }
  }
  return r;
}

Decoded DecodeBatch(std::string_view body) {
  Decoded d;
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    d.error = "the body is not JSON";
    return d;
  }
  if (!doc.is_object()) {
    d.error = "the body is not a JSON object";
    return d;
  }
  auto key = doc.find("intake_key");
  if (key == doc.end() || !key->is_string()) {
    d.error = "\"intake_key\" is missing or not a string";
    return d;
  }
  auto jsons = doc.find("jsons");
  if (jsons == doc.end() || !jsons->is_array()) {
    d.error = "\"jsons\" is missing or not an array";
    return d;
  }
  d.events.reserve(jsons->size());
  for (size_t i = 0; i < jsons->size(); ++i) {
    const Json& item = (*jsons)[i];
    // The agent writes an absent event as null: nothing to print.
    if (item.is_null()) continue;
    if (!item.is_string()) {
      d.events.clear();
      d.error = "event " + std::to_string(i) + " is not a string";
      return d;
    }
    const std::string& text = item.get_ref<const std::string&>();
    Json ev = Json::parse(text, nullptr, false);
    if (ev.is_discarded() || !ev.is_object()) {
      // A raw-text event (a log line): printed as a JSON string, so that
      // every output line stays one JSON value whatever the text holds.
      d.events.push_back(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace));
      continue;
    }
    d.events.push_back(ev.dump());
  }
  return d;
}

testsupport::ServerReply Printer::Handle(const testsupport::ServerRequest& req) {
  if (req.path != kBatchPath) {
    Status("not found: " + req.method + " " + Clip(req.target, 200));
    return testsupport::ServerReply::With(404, "not found\n");
  }
  if (req.method != "POST") {
    Status("method not allowed: " + req.method + " " + req.path);
    return testsupport::ServerReply::With(405, "method not allowed\n", {{"Allow", "POST"}});
  }
  Decoded d = DecodeBatch(req.body);
  if (!d.error.empty()) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++rejected_;
    }
    Status("batch rejected: " + d.error);
    return testsupport::ServerReply::With(400, d.error + "\n");
  }
  bool first_events = false;
  {
    // One lock for the whole batch: lines of concurrent batches never mix.
    std::lock_guard<std::mutex> lk(mu_);
    ++batches_;
    first_events = events_ == 0 && !d.events.empty();
    events_ += d.events.size();
    for (std::FILE* f : {out_, copy_}) {
      if (f == nullptr) continue;
      for (const auto& e : d.events) {
        std::fwrite(e.data(), 1, e.size(), f);
        std::fputc('\n', f);
        std::fflush(f);
      }
    }
  }
  if (first_events) Status("events arriving (the first batch held " + std::to_string(d.events.size()) + ")");
  return testsupport::ServerReply::With(200, "{}", {{"Content-Type", "application/json"}});
}

uint64_t Printer::batches() const {
  std::lock_guard<std::mutex> lk(mu_);
  return batches_;
}
uint64_t Printer::events() const {
  std::lock_guard<std::mutex> lk(mu_);
  return events_;
}
uint64_t Printer::rejected() const {
  std::lock_guard<std::mutex> lk(mu_);
  return rejected_;
}

void Printer::Status(const std::string& line) {
  if (err_ == nullptr) return;
  std::string l = "local-intake: " + line + "\n";
  std::fwrite(l.data(), 1, l.size(), err_);
  std::fflush(err_);
}

}  // namespace localintake
