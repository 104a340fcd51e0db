// Test doubles of the lifecycle tests: a service whose answers are
// scripted, and RSA/EC key pairs made at test time.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "kit/runtime/error.h"
#include "service/service.h"

namespace lifecycletest {

// A service whose Status answers come from a script (the last answer
// repeats) and whose operations are recorded and answer from fields.
class FakeService : public service::Service {
 public:
  explicit FakeService(std::string name = "Fake Service") : name_(std::move(name)) {}

  runtime::Result<service::Status> Status() override {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back("status");
    if (statuses_.empty()) return service::StatusRunning;
    auto s = statuses_.front();
    if (statuses_.size() > 1) statuses_.pop_front();
    return s;
  }
  runtime::Error Install() override { return Op("install", install_err); }
  runtime::Error Uninstall() override { return Op("uninstall", uninstall_err); }
  runtime::Error Start() override { return Op("start", start_err); }
  runtime::Error Stop() override { return Op("stop", stop_err); }
  runtime::Error Restart() override { return Op("restart", restart_err); }
  runtime::Error Run() override { return Op("run", {}); }
  runtime::Result<std::shared_ptr<service::Logger>> Logger(service::ErrorQueue) override {
    return runtime::Error::New("no logger");
  }
  runtime::Result<std::shared_ptr<service::Logger>> SystemLogger(service::ErrorQueue) override {
    return runtime::Error::New("no logger");
  }
  std::string Platform() const override { return "linux-fake"; }
  std::string String() const override { return name_; }

  // Status answers in order: a status, or an error.
  void Script(std::vector<runtime::Result<service::Status>> answers) {
    std::lock_guard<std::mutex> lk(mu_);
    statuses_.assign(answers.begin(), answers.end());
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  size_t Count(const std::string& op) const {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += c == op;
    return n;
  }

  runtime::Error install_err, uninstall_err, start_err, stop_err, restart_err;

 private:
  runtime::Error Op(const std::string& name, const runtime::Error& err) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(name);
    return err;
  }
  std::string name_;
  mutable std::mutex mu_;
  std::deque<runtime::Result<service::Status>> statuses_;
  std::vector<std::string> calls_;
};

inline runtime::Error NotInstalledWrapped() {
  return runtime::Error::Wrap(service::ErrServiceNotInstalled(), "status of the fake");
}

// A key pair made at test time; the private key never leaves memory.
class TestKey {
 public:
  static TestKey Rsa(int bits) {
    TestKey k;
    k.pkey_ = EVP_RSA_gen(static_cast<unsigned>(bits));
    return k;
  }
  static TestKey Ec() {
    TestKey k;
    k.pkey_ = EVP_EC_gen("P-256");
    return k;
  }
  TestKey(TestKey&& o) noexcept : pkey_(o.pkey_) { o.pkey_ = nullptr; }
  ~TestKey() { EVP_PKEY_free(pkey_); }

  std::string PublicPEM() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, pkey_);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  }
  // RSA-PSS over SHA-256 with MGF1 SHA-256 and the given salt length.
  std::string SignPSS(const std::string& data, int salt_len = RSA_PSS_SALTLEN_DIGEST) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(md, &pctx, EVP_sha256(), nullptr, pkey_);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_len);
    size_t n = 0;
    EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(n, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    sig.resize(n);
    EVP_MD_CTX_free(md);
    return sig;
  }
  // PKCS #1 v1.5 (not PSS), for the "wrong scheme" case.
  std::string SignPKCS1(const std::string& data) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey_);
    size_t n = 0;
    EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(n, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    sig.resize(n);
    EVP_MD_CTX_free(md);
    return sig;
  }

 private:
  TestKey() = default;
  EVP_PKEY* pkey_ = nullptr;
};

inline std::string Base64(const std::string& bin) {
  std::string out(4 * ((bin.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bin.data()), static_cast<int>(bin.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace lifecycletest
