#include "certificates.h"

#include <mutex>
#include <optional>

#include "preferences.h"

namespace veltrox::proxy {
namespace {


struct Maker {
  std::mutex sync;  // one preference check at a time
  CertMaker maker;
};

Maker& TheMaker() {
  // Never destroyed: a handshake on a detached thread may still ask it for a
  // leaf while the process exits.
  static Maker* maker = new Maker;
  return *maker;
}

}  // namespace

CertMaker& CertificateMaker() {
  Maker& m = TheMaker();
  std::lock_guard lock(m.sync);
  // Setting a text drops the leaf cache, so only a text that changed is set.
  std::string key = Preferences::GetString(kRootKeyPreference);
  if (key != m.maker.RootKeyText()) m.maker.SetRootKeyText(key);
  std::string cert = Preferences::GetString(kRootCertPreference);
  if (cert != m.maker.RootCertText()) m.maker.SetRootCertText(cert);
  return m.maker;
}

bool CreateRootCertificate() {
  Maker& m = TheMaker();
  std::lock_guard lock(m.sync);
  if (!m.maker.CreateRoot()) return false;
  Preferences::SetString(kRootKeyPreference, m.maker.RootKeyText());
  Preferences::SetString(kRootCertPreference, m.maker.RootCertText());
  return true;
}

std::shared_ptr<SSL_CTX> ServerContextFor(std::string_view host) { return CertificateMaker().ServerContextFor(host); }

std::shared_ptr<SSL_CTX> UntrustedContextFor(std::string_view host) {
  // Made once, in memory only: its key is never written anywhere, so nothing
  // can come to trust it. Never destroyed, like the maker above.
  static CertMaker* untrusted = [] {
    auto* maker = new CertMaker;
    bc::RootOptions options;
    options.commonName = kUntrustedIssuerName;
    if (std::optional<bc::RootCa> made = bc::CreateRootCa(options)) {
      maker->SetRootKeyText(bc::KeyToPem(made->key.get()));
      maker->SetRootCertText(bc::CertToPem(made->cert.get()));
    }
    return maker;
  }();
  return untrusted->ServerContextFor(host);
}

}  // namespace veltrox::proxy
