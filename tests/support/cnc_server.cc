#include "support/cnc_server.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <utility>

#include "kit/runtime/uuid.h"
#include "kit/text/hex.h"

namespace testsupport {
namespace {

using cnc::v1::Payload;

runtime::Error Fail(std::string text) { return runtime::Error::New(std::move(text)); }

// zlib of our own: the server shares no code with the agent's compression.
std::string Deflate(std::string_view in) {
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
            static_cast<uLong>(in.size()), 1);
  out.resize(n);
  return out;
}

runtime::Result<std::string> Inflate(std::string_view in) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Fail("inflateInit");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    if (out.size() > (size_t{64} << 20)) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("inflate failed");
  return out;
}

runtime::Result<std::string> EncryptionKey(const crypto::PKey& own_private, std::string_view peer_public_raw,
                                           std::string_view salt) {
  auto peer = crypto::X25519PublicKeyFromRaw(peer_public_raw);
  if (!peer) return peer.error();
  auto secret = crypto::X25519(own_private, *peer);
  if (!secret) return secret.error();
  return crypto::HkdfSha256(*secret, salt, "", 32);
}

std::string FlipLastByte(std::string s) {
  if (!s.empty()) s.back() = static_cast<char>(s.back() ^ 0x01);
  return s;
}

}  // namespace

// ---- Protocol pieces ----

runtime::Result<std::string> SealReply(const ReplySpec& spec) {
  auto server_public = crypto::RawPublicKey(spec.server_x25519_private);
  if (!server_public) return server_public.error();
  cnc::v1::Header header;
  header.set_source(spec.source);
  header.set_public_key(*server_public);
  header.set_nonce(spec.nonce);
  std::string payload = spec.payload;
  if (spec.encrypt) {
    auto key = EncryptionKey(spec.server_x25519_private, spec.agent_x25519_public, spec.salt);
    if (!key) return key.error();
    auto ciphertext = crypto::Aes256GcmEncrypt(*key, spec.iv, spec.payload);
    if (!ciphertext) return ciphertext.error();
    header.set_hkdf_salt(spec.salt);
    header.set_payload_iv(spec.iv);
    payload = std::move(*ciphertext);
  }
  header.set_transaction(spec.transaction);
  std::string header_bytes;
  if (!header.SerializeToString(&header_bytes)) return Fail("header encoding");
  auto signature = crypto::Ed25519Sign(spec.signing_key, header_bytes);
  if (!signature) return signature.error();
  cnc::v1::SealedMessage m;
  m.set_version(1);
  m.set_header(header_bytes);
  m.set_payload(payload);
  m.set_signature(*signature);
  std::string out;
  if (!m.SerializeToString(&out)) return Fail("message encoding");
  return out;
}

runtime::Result<OpenedMessage> OpenAgentMessage(std::string_view body, const crypto::PKey* agent_signing_public,
                                                const crypto::PKey* server_x25519_private) {
  cnc::v1::SealedMessage m;
  if (!m.ParseFromArray(body.data(), static_cast<int>(body.size()))) return Fail("not a sealed message");
  OpenedMessage out;
  out.header_bytes = m.header();
  out.signature = m.signature();
  if (m.version() != 1) return Fail("version is not 1");
  if (!out.header.ParseFromString(m.header())) return Fail("header does not decode");
  if (agent_signing_public != nullptr && !crypto::Ed25519Verify(*agent_signing_public, m.header(), m.signature())) {
    return Fail("signature is not valid");
  }
  if (out.header.nonce().size() != 16) return Fail("nonce is not 16 bytes");
  if (out.header.public_key().size() != 32) return Fail("public key is not 32 bytes");
  if (!runtime::Uuid::Parse(out.header.transaction())) return Fail("transaction is not a UUID");
  const bool has_iv = !out.header.payload_iv().empty();
  const bool has_salt = !out.header.hkdf_salt().empty();
  if (has_iv != has_salt) return Fail("salt and IV must come together");
  if (has_iv) {
    if (out.header.payload_iv().size() != 12) return Fail("IV is not 12 bytes");
    if (out.header.hkdf_salt().size() != 32) return Fail("salt is not 32 bytes");
    if (server_x25519_private == nullptr) return Fail("encrypted on a transaction the server does not know");
    auto key = EncryptionKey(*server_x25519_private, out.header.public_key(), out.header.hkdf_salt());
    if (!key) return key.error();
    auto plain = crypto::Aes256GcmDecrypt(*key, out.header.payload_iv(), m.payload());
    if (!plain) return Fail("payload does not decrypt");
    out.payload_bytes = std::move(*plain);
    out.encrypted = true;
  } else {
    out.payload_bytes = m.payload();
  }
  if (!out.payload.ParseFromString(out.payload_bytes)) return Fail("payload does not decode");
  return out;
}

std::string AgentIDOf(const crypto::PKey& key) {
  auto spki = crypto::PublicKeyToSpkiDer(key);
  if (!spki) return "";
  std::string digest = crypto::Sha256(*spki);
  return runtime::NewSha1Uuid(runtime::AgentNamespace(), text::HexEncode(digest.data(), digest.size())).ToString();
}

runtime::Result<crypto::PKey> CheckCSR(std::string_view pem, std::string* common_name) {
  crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  crypto::X509ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!req) return Fail("CSR is not a PEM certificate request");
  EVP_PKEY* raw_key = X509_REQ_get_pubkey(req.get());  // a new reference
  if (raw_key == nullptr) return Fail("CSR has no public key");
  crypto::PKey key{crypto::EvpPkeyPtr(raw_key)};
  if (key.type() != EVP_PKEY_ED25519) return Fail("CSR key is not Ed25519");
  if (X509_REQ_verify(req.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("CSR signature is not valid");
  }
  if (X509_REQ_get_attr_count(req.get()) != 0) return Fail("CSR has attributes");
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_entry_count(subject) != 1) return Fail("CSR subject is not one RDN");
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) return Fail("CSR subject is not a CN");
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  std::string cn(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
  if (cn != AgentIDOf(key)) return Fail("CSR common name is not the key's agent ID");
  if (common_name != nullptr) *common_name = cn;
  return key;
}

std::string SelfSignedCertificatePEM(const crypto::PKey& key, const std::string& common_name) {
  crypto::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), nullptr);  // Ed25519 takes no digest
  crypto::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  ERR_clear_error();
  return std::string(data, static_cast<size_t>(n));
}

// ---- The server ----

std::unique_ptr<ManagementServer> ManagementServer::Start(const TestCA& ca) { return Start(ca, Options{}); }

std::unique_ptr<ManagementServer> ManagementServer::Start(const TestCA& ca, Options opt) {
  std::unique_ptr<ManagementServer> s(new ManagementServer());
  s->opt_ = opt;
  auto key = crypto::GenerateEd25519();
  if (!key) return nullptr;
  s->signing_key_ = *key;
  s->cert_pem_ = SelfSignedCertificatePEM(s->signing_key_, "management test server");
  s->served_cert_ = s->cert_pem_;
  s->http_ = TestServer::StartHTTPS(ca);
  ManagementServer* self = s.get();
  s->http_->SetHandler([self](const ServerRequest& r) { return self->Handle(r); });
  return s;
}

ManagementServer::~ManagementServer() { Stop(); }

void ManagementServer::Stop() {
  if (http_) http_->Stop();
}

std::string ManagementServer::URL() const { return http_->URL(); }

void ManagementServer::ServeCertificate(std::string pem) {
  std::lock_guard<std::mutex> lk(mu_);
  served_cert_ = std::move(pem);
}

void ManagementServer::RegisterAgent(const std::string& agent_id, crypto::PKey ed25519_public) {
  std::lock_guard<std::mutex> lk(mu_);
  agents_[agent_id] = std::move(ed25519_public);
}

bool ManagementServer::IsEnrolled(const std::string& agent_id) const {
  std::lock_guard<std::mutex> lk(mu_);
  return agents_.count(agent_id) != 0;
}

std::vector<std::string> ManagementServer::Agents() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, key] : agents_) out.push_back(id);
  return out;
}

std::string ManagementServer::QueueQuery(std::string text, bool plain, std::string id) {
  std::lock_guard<std::mutex> lk(mu_);
  if (id.empty()) id = "q-" + std::to_string(next_query_++);
  queries_.push_back(Pending{id, std::move(text), plain});
  return id;
}

size_t ManagementServer::PendingQueries() const {
  std::lock_guard<std::mutex> lk(mu_);
  return queries_.size();
}

std::vector<ManagementServer::ReceivedResult> ManagementServer::Results(const std::string& query_id) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = results_.find(query_id);
  return it == results_.end() ? std::vector<ReceivedResult>{} : it->second;
}

bool ManagementServer::WaitForResults(const std::string& query_id, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    auto it = results_.find(query_id);
    return it != results_.end() && it->second.size() >= n;
  });
}

bool ManagementServer::WaitForFinal(const std::string& query_id, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    auto it = results_.find(query_id);
    if (it == results_.end()) return false;
    for (const auto& r : it->second)
      if (r.result.status() != cnc::v1::QueryResult::QUERY_STATUS_RUNNING) return true;
    return false;
  });
}

void ManagementServer::ScriptStatus(std::string_view path, int status, int times) {
  std::lock_guard<std::mutex> lk(mu_);
  for (int i = 0; i < times; ++i) scripted_[std::string(path)].push_back(status);
}

void ManagementServer::ClearScriptedStatus(std::string_view path) {
  std::lock_guard<std::mutex> lk(mu_);
  scripted_.erase(std::string(path));
}

void ManagementServer::InjectFault(Fault f) {
  std::lock_guard<std::mutex> lk(mu_);
  faults_.push_back(f);
}

std::vector<ManagementServer::Exchange> ManagementServer::Exchanges() const {
  std::lock_guard<std::mutex> lk(mu_);
  return exchanges_;
}

std::vector<ManagementServer::Exchange> ManagementServer::Exchanges(std::string_view path) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<Exchange> out;
  for (const auto& e : exchanges_) {
    if (e.path == path) out.push_back(e);
  }
  return out;
}

size_t ManagementServer::Count(std::string_view path) const { return Exchanges(path).size(); }

bool ManagementServer::WaitForCount(std::string_view path, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    size_t c = 0;
    for (const auto& e : exchanges_) c += e.path == path ? 1 : 0;
    return c >= n;
  });
}

bool ManagementServer::KnowsTransaction(const std::string& transaction) const {
  std::lock_guard<std::mutex> lk(mu_);
  return transaction_keys_.count(transaction) != 0;
}

runtime::Result<crypto::PKey> ManagementServer::TransactionKey(const std::string& transaction) {
  auto it = transaction_keys_.find(transaction);
  if (it != transaction_keys_.end()) return it->second;
  auto key = crypto::GenerateX25519();
  if (!key) return key.error();
  transaction_keys_[transaction] = *key;
  return key;
}

ServerReply ManagementServer::Handle(const ServerRequest& r) {
  std::lock_guard<std::mutex> lk(mu_);
  Exchange ex;
  ex.method = r.method;
  ex.path = r.path;
  ex.body = r.body;
  ServerReply reply;
  auto script = scripted_.find(r.path);
  if (script != scripted_.end() && !script->second.empty()) {
    reply = ServerReply::With(script->second.front());
    script->second.pop_front();
    // Decoded for the record only (no signature check, no state change).
    auto tx = [&]() -> const crypto::PKey* {
      cnc::v1::SealedMessage m;
      cnc::v1::Header h;
      if (!m.ParseFromString(r.body) || !h.ParseFromString(m.header())) return nullptr;
      auto it = transaction_keys_.find(h.transaction());
      return it == transaction_keys_.end() ? nullptr : &it->second;
    }();
    if (auto opened = OpenAgentMessage(r.body, nullptr, tx)) {
      ex.agent_id = opened->header.source();
      ex.transaction = opened->header.transaction();
      ex.nonce = opened->header.nonce();
      ex.public_key = opened->header.public_key();
      ex.encrypted = opened->encrypted;
      ex.payload_bytes = opened->payload_bytes;
      ex.payload = opened->payload;
    }
    ex.refusal = "scripted status";
  } else if (r.method == "GET" && r.path == kCncCertPath) {
    reply = ServerReply::With(200, served_cert_);
  } else if (r.method == "POST" && r.path == kCncEnrollPath) {
    reply = HandleEnroll(r, ex);
  } else if (r.method == "POST" && r.path == kCncJobsPath) {
    reply = HandleJobs(r, ex);
  } else if (r.method == "POST" && r.path == kCncResultsPath) {
    reply = HandleResults(r, ex);
  } else {
    reply = ServerReply::With(404);
    ex.refusal = "unknown path";
  }
  ex.status = reply.status;
  exchanges_.push_back(std::move(ex));
  cv_.notify_all();
  return reply;
}

std::optional<OpenedMessage> ManagementServer::Open(const ServerRequest& r, Exchange& ex, bool registered_only,
                                                    int* status) {
  cnc::v1::SealedMessage m;
  cnc::v1::Header h;
  if (!m.ParseFromString(r.body) || !h.ParseFromString(m.header())) {
    ex.refusal = "not a sealed message";
    *status = 400;
    return std::nullopt;
  }
  ex.agent_id = h.source();
  ex.transaction = h.transaction();
  ex.nonce = h.nonce();
  ex.public_key = h.public_key();
  const crypto::PKey* agent_key = nullptr;
  if (registered_only) {
    auto it = agents_.find(h.source());
    if (it == agents_.end()) {
      // Decoded for the record only: the agent must enrol first.
      auto tx = transaction_keys_.find(h.transaction());
      if (auto seen = OpenAgentMessage(r.body, nullptr, tx == transaction_keys_.end() ? nullptr : &tx->second)) {
        ex.encrypted = seen->encrypted;
        ex.payload_bytes = seen->payload_bytes;
        ex.payload = seen->payload;
      }
      ex.refusal = "unknown agent";
      *status = 449;
      return std::nullopt;
    }
    agent_key = &it->second;
  }
  auto tx = transaction_keys_.find(h.transaction());
  auto opened = OpenAgentMessage(r.body, agent_key, tx == transaction_keys_.end() ? nullptr : &tx->second);
  if (!opened) {
    ex.refusal = opened.error().message();
    *status = ex.refusal == "signature is not valid" ? 401 : 400;
    return std::nullopt;
  }
  ex.encrypted = opened->encrypted;
  ex.payload_bytes = opened->payload_bytes;
  ex.payload = opened->payload;
  return std::move(*opened);
}

ServerReply ManagementServer::HandleEnroll(const ServerRequest& r, Exchange& ex) {
  int status = 0;
  auto opened = Open(r, ex, /*registered_only=*/false, &status);
  if (!opened) return ServerReply::With(status);
  auto refuse = [&](std::string why) {
    ex.refusal = std::move(why);
    return ServerReply::With(400);
  };
  if (opened->encrypted) return refuse("enrolment must be plain");
  if (opened->payload.message_type() != Payload::MESSAGE_TYPE_ENROLL_REQUEST) return refuse("not an enrolment");
  auto inner = Inflate(opened->payload.compressed_message());
  if (!inner) return refuse("enrolment does not inflate");
  cnc::v1::EnrollRequest req;
  if (!req.ParseFromString(*inner)) return refuse("enrolment does not decode");
  std::string cn;
  auto key = CheckCSR(req.csr(), &cn);
  if (!key) return refuse(key.error().message());
  if (cn != opened->header.source()) return refuse("CSR common name is not the source");
  if (!crypto::Ed25519Verify(*key, opened->header_bytes, opened->signature)) {
    ex.refusal = "signature is not valid";
    return ServerReply::With(401);
  }
  agents_[cn] = *key;
  return ServerReply::With(200);
}

ServerReply ManagementServer::HandleJobs(const ServerRequest& r, Exchange& ex) {
  int status = 0;
  auto opened = Open(r, ex, /*registered_only=*/true, &status);
  if (!opened) return ServerReply::With(status);
  if (opened->payload.message_type() != Payload::MESSAGE_TYPE_EMPTY) {
    ex.refusal = "a poll must be EMPTY";
    return ServerReply::With(400);
  }
  std::optional<Fault> fault;
  if (!faults_.empty()) {
    fault = faults_.front();
    faults_.pop_front();
  }
  // A faulted reply takes the place of the next reply, with the query it
  // would have carried.
  std::optional<Pending> query;
  if (!queries_.empty()) {
    query = queries_.front();
    queries_.pop_front();
    if (fault) ex.query_id = query->id;
  }
  if (fault == Fault::kGarbageBody) return ServerReply::With(200, std::string(8, '\xff'));

  ReplySpec spec;
  spec.source = fault == Fault::kOtherSource ? runtime::NewRandomUuid().ToString() : opened->header.source();
  spec.nonce = opened->header.nonce();
  if (fault == Fault::kOtherNonce) spec.nonce = FlipLastByte(spec.nonce);
  if (fault == Fault::kNoNonce) spec.nonce.clear();
  spec.transaction =
      fault == Fault::kOtherTransaction ? runtime::NewRandomUuid().ToString() : opened->header.transaction();
  auto tx_key = TransactionKey(spec.transaction);
  if (!tx_key) return ServerReply::With(500);
  spec.server_x25519_private = *tx_key;
  spec.agent_x25519_public = opened->header.public_key();
  spec.signing_key = signing_key_;
  if (fault == Fault::kOtherSigner) spec.signing_key = *crypto::GenerateEd25519();

  Payload payload;
  payload.set_timestamp(static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  spec.encrypt = opt_.encrypt_empty_replies;
  if (fault == Fault::kUnhandledType) {
    payload.set_message_type(Payload::MESSAGE_TYPE_QUERY_RESULT);
  } else if (fault == Fault::kBadZlib) {
    payload.set_message_type(Payload::MESSAGE_TYPE_QUERY);
    payload.set_compressed_message("this is not a zlib stream");
  } else if (query) {
    cnc::v1::Query q;
    q.set_id(query->id);
    q.set_query(query->text);
    payload.set_message_type(Payload::MESSAGE_TYPE_QUERY);
    payload.set_compressed_message(Deflate(q.SerializeAsString()));
    spec.encrypt = !query->plain;
    ex.query_id = query->id;
  } else {
    payload.set_message_type(Payload::MESSAGE_TYPE_EMPTY);
  }
  if (fault == Fault::kTamperedTag || fault == Fault::kShortIV) spec.encrypt = true;
  spec.payload = payload.SerializeAsString();
  spec.salt = *crypto::RandomBytes(32);
  spec.iv = *crypto::RandomBytes(12);

  auto body = SealReply(spec);
  if (!body) return ServerReply::With(500);
  if (fault) {
    // Faults that sit inside the sealed message: decode, alter, re-sign
    // where the fault is not the signature itself.
    cnc::v1::SealedMessage m;
    m.ParseFromString(*body);
    cnc::v1::Header h;
    h.ParseFromString(m.header());
    bool resign = false;
    switch (*fault) {
      case Fault::kBadSignature:
        m.set_signature(FlipLastByte(m.signature()));
        break;
      case Fault::kShortIV:
        h.set_payload_iv(h.payload_iv().substr(0, 8));
        resign = true;
        break;
      case Fault::kShortPublicKey:
        h.set_public_key(h.public_key().substr(0, 31));
        resign = true;
        break;
      case Fault::kTamperedTag:
        m.set_payload(FlipLastByte(m.payload()));
        break;
      default:
        break;
    }
    if (resign) {
      std::string header_bytes = h.SerializeAsString();
      m.set_header(header_bytes);
      m.set_signature(*crypto::Ed25519Sign(signing_key_, header_bytes));
    }
    *body = m.SerializeAsString();
  }
  return ServerReply::With(200, std::move(*body));
}

ServerReply ManagementServer::HandleResults(const ServerRequest& r, Exchange& ex) {
  int status = 0;
  auto opened = Open(r, ex, /*registered_only=*/true, &status);
  if (!opened) return ServerReply::With(status);
  auto refuse = [&](std::string why) {
    ex.refusal = std::move(why);
    return ServerReply::With(400);
  };
  if (opened->payload.message_type() != Payload::MESSAGE_TYPE_QUERY_RESULT) return refuse("not a query result");
  auto inner = Inflate(opened->payload.compressed_message());
  if (!inner) return refuse("result does not inflate");
  ReceivedResult rr;
  if (!rr.result.ParseFromString(*inner)) return refuse("result does not decode");
  rr.transaction = opened->header.transaction();
  rr.encrypted = opened->encrypted;
  results_[rr.result.id()].push_back(std::move(rr));
  return ServerReply::With(200);
}

}  // namespace testsupport
