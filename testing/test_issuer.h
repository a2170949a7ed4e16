#pragma once

// Certificates as the servers of a test present them: an issuer of the test's
// own and leaves it signs, valid, expired or for another name. For targets
// that link the certificate library (veltrox_bcmakecert).

#include <openssl/x509.h>

#include <stdexcept>
#include <string>

#include "bc_make_cert.h"

namespace veltrox::testing {

struct TestIssuer {
  bc::KeyPtr key;
  bc::CertPtr cert;
};

inline TestIssuer NewTestIssuer(const std::string& name) {
  bc::RootOptions options;
  options.commonName = name;
  auto made = bc::CreateRootCa(options);
  if (!made) throw std::runtime_error("no test issuer");
  return {std::move(made->key), std::move(made->cert)};
}

// PEM texts for a server: the chain (leaf first, then the issuer) and the key.
struct PresentedCertificate {
  std::string chainPem;
  std::string keyPem;
};

// A leaf for `host` by `issuer`; `expired` moves its validity into the past.
inline PresentedCertificate LeafBy(const TestIssuer& issuer, const std::string& host, bool expired = false) {
  bc::KeyPtr key = bc::GenerateKey(bc::KeyKind::EcP256);
  bc::CertPtr leaf = bc::IssueLeaf(host, key.get(), issuer.cert.get(), issuer.key.get());
  if (!leaf) throw std::runtime_error("no test leaf");
  if (expired) {
    X509_gmtime_adj(X509_getm_notBefore(leaf.get()), -30L * 86400);
    X509_gmtime_adj(X509_getm_notAfter(leaf.get()), -86400);
    X509_sign(leaf.get(), issuer.key.get(), EVP_sha256());
  }
  return {bc::CertToPem(leaf.get()) + bc::CertToPem(issuer.cert.get()), bc::KeyToPem(key.get())};
}

}  // namespace veltrox::testing
