#include "platform/docker/docker.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "kit/text/utf8.h"
#include "platform/utils/http/http.h"

namespace docker {
namespace {

using ordered_json = nlohmann::ordered_json;

// Of an error answer that is not JSON, this much is quoted.
constexpr size_t kErrorBodyQuoted = 4096;

// A pull's progress stream is read to its end; only this much is kept.
constexpr size_t kPullProgressKept = 64u << 10;

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool ValidID(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!IsWordChar(c)) return false;
  return true;
}

// "1.41" < "1.43": compares the dotted numbers one by one.
bool VersionLess(const std::string& a, const std::string& b) {
  unsigned a1 = 0, a2 = 0, b1 = 0, b2 = 0;
  if (std::sscanf(a.c_str(), "%u.%u", &a1, &a2) < 1) return false;
  if (std::sscanf(b.c_str(), "%u.%u", &b1, &b2) < 1) return false;
  return a1 != b1 ? a1 < b1 : a2 < b2;
}

bool ValidVersion(const std::string& v) {
  unsigned a = 0, b = 0;
  char extra = 0;
  return std::sscanf(v.c_str(), "%u.%u%c", &a, &b, &extra) == 2;
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (IsWordChar(static_cast<char>(c)) || c == '-' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// An image reference split into the name and the tag (or digest) the
// engine's pull takes.
runtime::Error SplitReference(const std::string& ref, std::string& name, std::string& tag) {
  for (char c : ref) {
    if (!(IsWordChar(c) || c == '.' || c == '-' || c == '/' || c == ':' || c == '@')) {
      return runtime::Error::New("invalid reference format");
    }
  }
  std::string n = ref, t;
  if (size_t at = ref.find('@'); at != std::string::npos) {
    n = ref.substr(0, at);
    t = ref.substr(at + 1);
  } else {
    size_t colon = ref.rfind(':');
    size_t slash = ref.rfind('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
      n = ref.substr(0, colon);
      t = ref.substr(colon + 1);
    } else {
      t = "latest";
    }
  }
  if (n.empty() || t.empty()) return runtime::Error::New("invalid reference format");
  name = std::move(n);
  tag = std::move(t);
  return {};
}

std::string Text(const ordered_json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The reason phrase of the statuses an engine answers with.
std::string StatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "HTTP status " + std::to_string(status);
  }
}

// The engine's answer outside 2xx, worded as the engine's own client words
// it: "Error response from daemon: " and the engine's message (its JSON
// "message", else the body's text, else the status's reason phrase).
runtime::Error ReplyError(int status, const std::string& body) {
  std::string msg;
  auto j = ordered_json::parse(body, nullptr, false);
  if (j.is_object()) {
    msg = std::string(TrimSpace(Text(j, "message")));
  } else {
    // An answer that is not the engine's JSON (a proxy's page, say) is
    // quoted up to a bound: the text ends up in a log line and a row.
    msg = std::string(TrimSpace(text::Utf8Prefix(body, kErrorBodyQuoted)));
  }
  if (msg.empty()) msg = StatusText(status);
  return runtime::Error::New("Error response from daemon: " + msg);
}

}  // namespace

const runtime::Error& ErrOutputTooLarge() {
  static const runtime::Error e = runtime::Error::New("output too large");
  return e;
}

runtime::Result<Logs> Demultiplex(std::string_view raw, size_t max_per_stream) {
  Logs logs;
  size_t pos = 0;
  while (pos < raw.size()) {
    if (raw.size() - pos < 8) return runtime::Error::New("malformed log stream: frame header cut short");
    const auto* h = reinterpret_cast<const unsigned char*>(raw.data() + pos);
    const size_t len = (size_t{h[4]} << 24) | (size_t{h[5]} << 16) | (size_t{h[6]} << 8) | size_t{h[7]};
    pos += 8;
    if (raw.size() - pos < len) return runtime::Error::New("malformed log stream: frame cut short");
    std::string* sink = nullptr;
    switch (h[0]) {
      case 0:  // standard input is not expected, but is harmless
        break;
      case 1:
        sink = &logs.stdout_text;
        break;
      case 2:
        sink = &logs.stderr_text;
        break;
      default:
        return runtime::Error::New("malformed log stream: unknown stream " + std::to_string(h[0]));
    }
    if (sink) {
      if (sink->size() + len > max_per_stream) return ErrOutputTooLarge();
      sink->append(raw.data() + pos, len);
    }
    pos += len;
  }
  return logs;
}

runtime::Result<ClientOptions> OptionsFromEnvironment(const std::function<const char*(const char*)>& getenv) {
  ClientOptions o;
  auto get = [&](const char* name) {
    const char* v = getenv(name);
    return std::string(v ? v : "");
  };
  if (std::string host = get("DOCKER_HOST"); !host.empty()) o.host = host;
  if (std::string v = get("DOCKER_API_VERSION"); !v.empty()) {
    if (!ValidVersion(v)) return runtime::Error::New("invalid DOCKER_API_VERSION `" + v + "`");
    o.api_version = v;
  }
  if (!get("DOCKER_TLS_VERIFY").empty() || !get("DOCKER_CERT_PATH").empty()) {
    std::string dir = get("DOCKER_CERT_PATH");
    if (dir.empty() && !get("HOME").empty()) dir = get("HOME") + "/.docker";
    if (dir.empty())
      return runtime::Error::New("DOCKER_TLS_VERIFY is set but no DOCKER_CERT_PATH or HOME names the TLS files");
    o.tls_cert_path = dir;
  }
  return o;
}

struct Client::Reply {
  int status = 0;
  std::string body;
  std::string api_version;  // the "Api-Version" header
};

runtime::Result<std::shared_ptr<Client>> Client::New(ClientOptions opts) {
  const std::string host = opts.host;
  auto unparsable = [&] { return runtime::Error::New("unable to parse docker host `" + host + "`"); };
  if (host.starts_with("unix://")) {
    std::string path = host.substr(7);
    if (path.empty()) return unparsable();
    return std::shared_ptr<Client>(new Client(std::move(opts), path, "http://localhost", {}, nullptr));
  }
  const bool tcp = host.starts_with("tcp://");
  if (!tcp && !host.starts_with("http://")) return unparsable();
  std::string addr = host.substr(tcp ? 6 : 7);
  while (!addr.empty() && addr.back() == '/') addr.pop_back();
  const size_t slash = addr.find('/');
  std::string path = slash == std::string::npos ? "" : addr.substr(slash);
  addr.resize(std::min(slash, addr.size()));
  if (addr.empty()) return unparsable();
  const bool tls = !opts.tls_cert_path.empty();
  // An http:// address says plain text; TLS asked for is never dropped.
  if (tls && !tcp) {
    return runtime::Error::New("TLS is asked for but the docker host `" + host + "` is plain http");
  }
  // A port follows the host, or the "]" of an IPv6 literal.
  const size_t bracket = addr.rfind(']');
  if (addr.find(':', bracket == std::string::npos ? 0 : bracket) == std::string::npos) {
    addr += std::string(":") + (tls ? kDefaultTLSPort : kDefaultPort);
  }
  addr += path;
  if (!tls) return std::shared_ptr<Client>(new Client(std::move(opts), "", "http://" + addr, {}, nullptr));

  const std::string& dir = opts.tls_cert_path;
  auto roots = utils::LoadTLSConfigOnly(dir + "/ca.pem");
  if (!roots.ok()) return roots.error();
  auto certificate = utils::LoadClientCertificate(dir + "/cert.pem", dir + "/key.pem");
  if (!certificate.ok()) return certificate.error();
  return std::shared_ptr<Client>(
      new Client(std::move(opts), "", "https://" + addr, std::move(*roots), std::move(*certificate)));
}

Client::Client(ClientOptions opts, std::string socket_path, std::string base_url, utils::TLSConfig tls,
               std::shared_ptr<const utils::ClientCertificate> certificate)
    : opts_(std::move(opts)),
      socket_path_(std::move(socket_path)),
      base_url_(std::move(base_url)),
      tls_(std::move(tls)),
      certificate_(std::move(certificate)) {
  runtime::MutexLock lk(mu_);
  version_ = opts_.api_version;
  MakeHTTP();
}

Client::~Client() = default;

void Client::MakeHTTP() {
  utils::HTTPClientSettings s;
  s.unix_socket_path = socket_path_;
  s.direct = true;  // the engine is always reached directly
  s.redirects = utils::RedirectPolicy::kNone;
  s.timeout = opts_.timeout;
  s.tls = tls_;
  s.client_certificate = certificate_;
  http_ = std::make_shared<utils::HTTPClient>(std::move(s));
}

void Client::Close() {
  runtime::MutexLock lk(mu_);
  http_.reset();
}

std::string Client::APIVersion() const {
  runtime::MutexLock lk(mu_);
  return version_.empty() ? kClientAPIVersion : version_;
}

runtime::Error Client::NegotiateAPIVersion(const runtime::Context& ctx) {
  {
    runtime::MutexLock lk(mu_);
    if (!version_.empty()) return {};
  }
  auto r = Do(ctx, "GET", "/_ping", "", kMaxAnswer, false);
  if (!r.ok()) return r.error();
  std::string v = r->api_version.empty() ? "1.24" : r->api_version;
  if (!ValidVersion(v) || !VersionLess(v, kClientAPIVersion)) v = kClientAPIVersion;
  runtime::MutexLock lk(mu_);
  version_ = v;
  return {};
}

runtime::Result<Client::Reply> Client::Do(const runtime::Context& ctx, const std::string& method,
                                          const std::string& path, const std::string& body, size_t max_body,
                                          bool truncate) {
  std::shared_ptr<utils::HTTPClient> http;
  {
    runtime::MutexLock lk(mu_);
    if (!http_) MakeHTTP();
    http = http_;
  }
  utils::HTTPRequest req;
  req.method = method;
  req.url = base_url_ + path;
  req.max_response_body = max_body;
  req.truncate_body = truncate;
  if (!body.empty()) req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  auto r = http->Do(ctx, req);
  if (!r.ok()) {
    if (ctx.Done()) return runtime::Error::Wrap(ctx.Err(), "container engine request");
    if (r.error().Is(utils::ErrResponseTooLarge())) {
      return runtime::Error::WrapText(utils::ErrResponseTooLarge(), "container engine answer too large");
    }
    // The client's error names the method and URL; its cause is the failure itself.
    return runtime::Error::Wrap(r.error().cause() ? r.error().cause() : r.error(), "container engine request");
  }
  Reply reply;
  reply.status = r->status;
  reply.body = std::move(r->body);
  reply.api_version = r->Header("Api-Version");
  return reply;
}

// A request on the negotiated (or default) version; an answer outside
// 2xx becomes the engine's error.
runtime::Result<Client::Reply> Client::Call(const runtime::Context& ctx, const std::string& method,
                                            const std::string& path, const std::string& body, size_t max_body) {
  auto r = Do(ctx, method, "/v" + APIVersion() + path, body, max_body, false);
  if (!r.ok()) return r;
  if (r->status < 200 || r->status > 299) {
    return ReplyError(r->status, r->body);
  }
  return r;
}

runtime::Result<ContainerJSON> Client::ContainerInspect(const runtime::Context& ctx, const std::string& id) {
  // IDs come from outside (cgroup paths, answers); anything but word
  // characters must not reach the request path.
  if (!ValidID(id)) return runtime::Error::New("invalid container ID");
  auto r = Do(ctx, "GET", "/v" + APIVersion() + "/containers/" + id + "/json", "", kMaxAnswer, false);
  if (!r.ok()) return r.error();
  if (r->status == 404) return runtime::Error::New("Error: No such container: " + id);
  if (r->status < 200 || r->status > 299) {
    return ReplyError(r->status, r->body);
  }
  auto j = ordered_json::parse(r->body, nullptr, false);
  if (!j.is_object()) return runtime::Error::New("invalid container inspect answer");
  ContainerJSON c;
  c.ID = Text(j, "Id");
  c.Name = Text(j, "Name");
  if (auto cfg = j.find("Config"); cfg != j.end() && cfg->is_object()) {
    c.Image = Text(*cfg, "Image");
    if (auto labels = cfg->find("Labels"); labels != cfg->end() && labels->is_object()) {
      for (auto& [k, v] : labels->items()) {
        if (v.is_string()) c.Labels[k] = v.get<std::string>();
      }
    }
  }
  return c;
}

runtime::Error Client::ImagePull(const runtime::Context& ctx, const std::string& ref) {
  std::string name, tag;
  if (auto err = SplitReference(ref, name, tag)) return err;
  auto r = Do(ctx, "POST",
              "/v" + APIVersion() + "/images/create?fromImage=" + QueryEscape(name) + "&tag=" + QueryEscape(tag), "",
              kPullProgressKept, true);
  if (!r.ok()) return r.error();
  if (r->status < 200 || r->status > 299) {
    return ReplyError(r->status, r->body);
  }
  return {};
}

runtime::Result<std::string> Client::ContainerCreate(const runtime::Context& ctx, const ContainerConfig& config) {
  ordered_json body = ordered_json::object();
  body["Image"] = config.image;
  body["Env"] = config.env;
  if (!config.cmd.empty()) body["Cmd"] = config.cmd;
  body["Tty"] = config.tty;
  ordered_json host = ordered_json::object();
  if (!config.binds.empty()) host["Binds"] = config.binds;
  body["HostConfig"] = std::move(host);
  auto r = Call(ctx, "POST", "/containers/create", body.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  if (!r.ok()) return r.error();
  auto j = ordered_json::parse(r->body, nullptr, false);
  std::string id = j.is_object() ? Text(j, "Id") : "";
  if (!ValidID(id)) return runtime::Error::New("invalid container create answer");
  return id;
}

runtime::Error Client::ContainerStart(const runtime::Context& ctx, const std::string& id) {
  if (!ValidID(id)) return runtime::Error::New("invalid container ID");
  auto r = Call(ctx, "POST", "/containers/" + id + "/start");
  return r.ok() ? runtime::Error() : r.error();
}

runtime::Result<WaitResult> Client::ContainerWait(const runtime::Context& ctx, const std::string& id,
                                                  const std::string& condition) {
  if (!ValidID(id)) return runtime::Error::New("invalid container ID");
  auto r = Call(ctx, "POST", "/containers/" + id + "/wait?condition=" + QueryEscape(condition));
  if (!r.ok()) return r.error();
  auto j = ordered_json::parse(r->body, nullptr, false);
  if (!j.is_object()) return runtime::Error::New("invalid container wait answer");
  WaitResult w;
  if (auto it = j.find("StatusCode"); it != j.end() && it->is_number_integer()) w.status_code = it->get<int64_t>();
  if (auto it = j.find("Error"); it != j.end() && it->is_object()) w.error = Text(*it, "Message");
  return w;
}

runtime::Result<std::string> Client::ContainerLogs(const runtime::Context& ctx, const std::string& id,
                                                   size_t max_bytes) {
  if (!ValidID(id)) return runtime::Error::New("invalid container ID");
  auto r = Call(ctx, "GET", "/containers/" + id + "/logs?stdout=1&stderr=1", "", max_bytes);
  if (!r.ok()) {
    if (r.error().Is(utils::ErrResponseTooLarge())) return ErrOutputTooLarge();
    return r.error();
  }
  return std::move(r->body);
}

runtime::Error Client::ContainerRemove(const runtime::Context& ctx, const std::string& id, bool force) {
  if (!ValidID(id)) return runtime::Error::New("invalid container ID");
  auto r = Call(ctx, "DELETE", "/containers/" + id + (force ? "?force=1" : ""));
  return r.ok() ? runtime::Error() : r.error();
}

}  // namespace docker
