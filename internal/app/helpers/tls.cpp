#include "internal/app/helpers/tls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

// Exact texts: callers and operators match on them.

namespace dmzproxy::helpers {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Leaves OpenSSL's per-thread error queue empty on every return, so that no stale entry is
// mistaken later by gRPC's own TLS code for an error of its own.
struct ClearOpenSSLErrors {
  ~ClearOpenSSLErrors() { ERR_clear_error(); }
};

std::string osError(int err) { return std::system_category().message(err); }

// The whole file, or "open <path>: <reason>" / "read <path>: <reason>".
Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return Status::Error("open " + path + ": " + osError(err));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      int err = errno;
      ::close(fd);
      return Status::Error("read " + path + ": " + osError(err));
    }
    if (n == 0) {
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

struct PemBlock {
  std::string name;
  std::string der;
};

// The PEM blocks of `text` in order, up to the first malformed one. Text between blocks is
// skipped.
std::vector<PemBlock> pemBlocks(const std::string& text) {
  std::vector<PemBlock> blocks;
  if (text.size() > INT_MAX) {
    return blocks;
  }
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) {
    return blocks;
  }
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      break;
    }
    blocks.push_back(
        {name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return blocks;
}

X509Ptr parseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string bioContents(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// `certs` as one PEM text; empty when any fails to encode.
std::string certificatesPem(const std::vector<X509Ptr>& certs) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    return "";
  }
  for (const auto& cert : certs) {
    if (PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
      return "";
    }
  }
  return bioContents(bio.get());
}

// The PEM text of every certificate of `caPem` that parses; empty when there is none.
std::string trustedRoots(const std::string& caPem) {
  std::vector<X509Ptr> certs;
  for (const auto& block : pemBlocks(caPem)) {
    if (block.name != "CERTIFICATE") {
      continue;
    }
    if (auto cert = parseCertificate(block.der)) {
      certs.push_back(std::move(cert));
    }
  }
  return certificatesPem(certs);
}

struct KeyPair {
  std::string certChainPem;
  std::string privateKeyPem;
};

bool isPrivateKeyBlock(std::string_view name) {
  constexpr std::string_view kSuffix = " PRIVATE KEY";
  return name == "PRIVATE KEY" ||
         (name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix);
}

// Reads both files, checks that the certificate chain and the key parse and that the key is
// the leaf certificate's own, and returns both re-encoded as PEM.
Result<KeyPair> loadKeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certText = readFile(certFile);
  if (!certText.ok()) {
    return certText.status();
  }
  auto keyText = readFile(keyFile);
  if (!keyText.ok()) {
    return keyText.status();
  }

  std::vector<X509Ptr> chain;
  for (const auto& block : pemBlocks(*certText)) {
    if (block.name != "CERTIFICATE") {
      continue;
    }
    auto cert = parseCertificate(block.der);
    if (!cert) {
      return Status::Error("tls: failed to parse certificate");
    }
    chain.push_back(std::move(cert));
  }
  if (chain.empty()) {
    return Status::Error("tls: failed to find any PEM data in certificate input");
  }

  PkeyPtr key;
  bool keyFound = false;
  for (const auto& block : pemBlocks(*keyText)) {
    if (!isPrivateKeyBlock(block.name)) {
      continue;
    }
    keyFound = true;
    // DER only: an encrypted key fails here instead of asking for a password.
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block.der.size())));
    break;
  }
  if (!keyFound) {
    return Status::Error("tls: failed to find any PEM data in key input");
  }
  if (!key) {
    return Status::Error("tls: failed to parse private key");
  }
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    return Status::Error("tls: private key does not match public key");
  }

  KeyPair pair;
  pair.certChainPem = certificatesPem(chain);
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  if (keyBio && PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) == 1) {
    pair.privateKeyPem = bioContents(keyBio.get());
  }
  if (pair.certChainPem.empty() || pair.privateKeyPem.empty()) {
    return Status::Error("tls: failed to encode the key pair");
  }
  return pair;
}

struct Material {
  std::string rootsPem;
  KeyPair pair;
};

Result<Material> loadMaterial(const std::string& caFile, const std::string& certFile,
                              const std::string& keyFile, const char* noCaText) {
  auto caText = readFile(caFile);
  if (!caText.ok()) {
    return caText.status();
  }
  Material material;
  material.rootsPem = trustedRoots(*caText);
  if (material.rootsPem.empty()) {
    return Status::Error(noCaText);
  }
  auto pair = loadKeyPair(certFile, keyFile);
  if (!pair.ok()) {
    return pair.status();
  }
  material.pair = std::move(*pair);
  return material;
}

}  // namespace

Result<std::shared_ptr<grpc::ChannelCredentials>> LoadClientTLSCredentials(
    const std::string& caFile, const std::string& certFile, const std::string& keyFile,
    bool skipVerify) {
  ClearOpenSSLErrors clearErrors;
  auto material = loadMaterial(caFile, certFile, keyFile, "failed to add server CA's certificate");
  if (!material.ok()) {
    return material.status();
  }

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (!skipVerify) {
    // Non-empty roots replace the system store; the peer's name is checked against the
    // host part of the dialled target.
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = material->rootsPem;
    options.pem_private_key = material->pair.privateKeyPem;
    options.pem_cert_chain = material->pair.certChainPem;
    creds = grpc::SslCredentials(options);
  } else {
    // Turning off server verification alone still checks the name: the no-op verifier and the
    // disabled call-host check skip that as well.
    namespace gx = grpc::experimental;
    auto provider = std::make_shared<gx::StaticDataCertificateProvider>(
        material->rootsPem, std::vector<gx::IdentityKeyCertPair>{
                                {material->pair.privateKeyPem, material->pair.certChainPem}});
    gx::TlsChannelCredentialsOptions options;
    options.set_certificate_provider(provider);
    options.watch_root_certs();  // without it the system store would be loaded
    options.watch_identity_key_cert_pairs();
    options.set_verify_server_certs(false);
    options.set_certificate_verifier(std::make_shared<gx::NoOpCertificateVerifier>());
    options.set_check_call_host(false);
    creds = gx::TlsCredentials(options);
  }
  if (!creds) {
    return Status::Error("failed to build the client TLS credentials");
  }
  return creds;
}

Result<std::shared_ptr<grpc::ServerCredentials>> LoadServerTLSCredentials(
    const std::string& caFile, const std::string& certFile, const std::string& keyFile) {
  ClearOpenSSLErrors clearErrors;
  auto material = loadMaterial(caFile, certFile, keyFile, "failed to add CA's certificate");
  if (!material.ok()) {
    return material.status();
  }
  grpc::SslServerCredentialsOptions options(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = material->rootsPem;
  options.pem_key_cert_pairs.push_back({material->pair.privateKeyPem, material->pair.certChainPem});
  auto creds = grpc::SslServerCredentials(options);
  if (!creds) {
    return Status::Error("failed to build the server TLS credentials");
  }
  return creds;
}

}  // namespace dmzproxy::helpers
