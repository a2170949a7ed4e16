#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cert_maker.h"
#include "proxy_export.h"

namespace veltrox::proxy {

// The preferences that hold the root's private key and certificate as PEM text.
inline constexpr const char* kRootKeyPreference = "fiddler.certmaker.bc.key";
inline constexpr const char* kRootCertPreference = "fiddler.certmaker.bc.cert";

// The core's one certificate maker, shared by every start and stop. Its root
// follows the preferences fiddler.certmaker.bc.key and fiddler.certmaker.bc.cert:
// whatever texts they hold when this is called are the root in use, so a root
// set from saved files is the one that signs.
VELTROX_PROXY_API CertMaker& CertificateMaker();

// Makes a new root and stores its texts in the two preferences. False, with
// nothing changed, when generation fails.
VELTROX_PROXY_API bool CreateRootCertificate();

// The TLS server context for `host` signed by the current root; null without a
// usable root or for a name that is not a host.
VELTROX_PROXY_API std::shared_ptr<SSL_CTX> ServerContextFor(std::string_view host);

// The same, signed instead by an issuer of this process's own that no trust
// store holds: shown for a site whose own certificate failed its check, so that
// the client warns as it would have without the proxy.
VELTROX_PROXY_API std::shared_ptr<SSL_CTX> UntrustedContextFor(std::string_view host);

// The common name of that issuer, which a client's warning shows.
inline constexpr const char* kUntrustedIssuerName = "Veltrox: the site's own certificate is not trusted";

}  // namespace veltrox::proxy
