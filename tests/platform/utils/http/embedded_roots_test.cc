// The compiled-in roots: exactly the four published roots of the Internet
// Security Research Group, each pinned by the SHA-256 fingerprint of its
// DER form, and each block preceded by comment lines that tell the truth
// about its subject and validity.
#include "platform/utils/http/embedded_roots.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace utils {
namespace {

struct Published {
  const char* subject;  // RFC 2253 form
  const char* sha256;   // colon-separated upper-case hex
};

// The fingerprints as the group publishes them.
const Published kPublished[] = {
    {"CN=ISRG Root X1,O=Internet Security Research Group,C=US",
     "96:BC:EC:06:26:49:76:F3:74:60:77:9A:CF:28:C5:A7:CF:E8:A3:C0:AA:E1:1A:8F:FC:EE:05:C0:BD:DF:08:C6"},
    {"CN=ISRG Root X2,O=Internet Security Research Group,C=US",
     "69:72:9B:8E:15:A8:6E:FC:17:7A:57:AF:B7:17:1D:FC:64:AD:D2:8C:2F:CA:8C:F1:50:7E:34:45:3C:CB:14:70"},
    {"CN=Root YE,O=ISRG,C=US",
     "E1:4F:FC:AD:5B:00:25:73:10:06:CA:A4:3A:12:1A:22:D8:E9:70:0F:4F:B9:CF:85:2F:02:A7:08:AA:5D:56:66"},
    {"CN=Root YR,O=ISRG,C=US",
     "E5:7B:7E:6F:15:0C:41:91:02:E8:D5:C0:55:72:9F:F9:67:B9:D1:A8:29:BF:00:CE:C8:9C:A6:04:EB:F4:A8:6F"},
};

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// One PEM block of the text with the comment lines just above it.
struct Block {
  std::vector<std::string> comments;
  X509Ptr cert{nullptr, X509_free};
};

std::vector<Block> SplitBlocks(const std::string& text) {
  std::vector<Block> out;
  std::vector<std::string> comments;
  std::string pem;
  bool in_block = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (line == "-----BEGIN CERTIFICATE-----") in_block = true;
    if (in_block) {
      pem += line + "\n";
      if (line == "-----END CERTIFICATE-----") {
        Block b;
        b.comments = std::move(comments);
        comments.clear();
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      BIO_free);
        b.cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        out.push_back(std::move(b));
        pem.clear();
        in_block = false;
      }
    } else if (line.rfind("# ", 0) == 0) {
      comments.push_back(line.substr(2));
    }
  }
  return out;
}

std::string Fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return "";
  static const char hex[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned int i = 0; i < n; ++i) {
    if (i) s += ':';
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

std::string Name(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The form `openssl x509 -startdate` prints, e.g. "Jun  4 11:04:38 2015 GMT".
std::string Time(const ASN1_TIME* t) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  ASN1_TIME_print(bio.get(), t);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

TEST(EmbeddedRoots, AreTheFourPublishedRootsByFingerprint) {
  auto blocks = SplitBlocks(EmbeddedRootsPEM());
  ASSERT_EQ(blocks.size(), std::size(kPublished));
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Published& want = kPublished[i];
    X509* cert = blocks[i].cert.get();
    ASSERT_NE(cert, nullptr) << "block " << i << " does not parse";
    EXPECT_EQ(Fingerprint(cert), want.sha256) << want.subject;
    EXPECT_EQ(Name(X509_get_subject_name(cert)), want.subject);
    // A root: issued by itself and signed with its own key.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0) << want.subject;
    EVP_PKEY* key = X509_get0_pubkey(cert);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(X509_verify(cert, key), 1) << want.subject;
  }
}

TEST(EmbeddedRoots, CommentLinesGiveEachBlocksSubjectAndValidity) {
  for (const Block& b : SplitBlocks(EmbeddedRootsPEM())) {
    ASSERT_NE(b.cert, nullptr);
    const std::vector<std::string> want = {
        "subject=" + Name(X509_get_subject_name(b.cert.get())),
        "notBefore=" + Time(X509_get0_notBefore(b.cert.get())),
        "notAfter=" + Time(X509_get0_notAfter(b.cert.get())),
    };
    EXPECT_EQ(b.comments, want);
  }
}

}  // namespace
}  // namespace utils
