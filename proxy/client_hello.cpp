#include "client_hello.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>

#include "text_scan.h"

namespace veltrox::proxy {
namespace {

struct Seen {
  bool reached = false;
  std::string name;
};

// Called by OpenSSL once the whole hello is parsed: the name is taken and the
// handshake stops there, as nothing is to be answered from here.
int TakeName(SSL* ssl, int*, void*) {
  auto* seen = static_cast<Seen*>(SSL_get_app_data(ssl));
  seen->reached = true;
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) seen->name = name;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

SSL_CTX* Watcher() {
  // Never freed: any thread may be reading a hello while the process exits.
  static SSL_CTX* context = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    if (c != nullptr) {
      SSL_CTX_set_min_proto_version(c, 0);
      SSL_CTX_set_tlsext_servername_callback(c, TakeName);
    }
    return c;
  }();
  return context;
}

}  // namespace

HelloName ReadHelloName(std::string_view bytes) {
  HelloName out;
  SSL_CTX* context = Watcher();
  if (context == nullptr) {
    out.state = HelloName::State::NotHello;
    return out;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context), SSL_free);
  BIO* in = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  BIO* out_ = BIO_new(BIO_s_mem());
  if (!ssl || in == nullptr || out_ == nullptr) {
    BIO_free(in);
    BIO_free(out_);
    out.state = HelloName::State::NotHello;
    return out;
  }
  // An empty memory buffer reads as "try again", not as the end.
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl.get(), in, out_);
  Seen seen;
  SSL_set_app_data(ssl.get(), &seen);
  const int result = SSL_accept(ssl.get());
  const int error = SSL_get_error(ssl.get(), result);
  ERR_clear_error();
  if (seen.reached) {
    out.state = HelloName::State::Read;
    out.name = std::move(seen.name);
  } else if (error == SSL_ERROR_WANT_READ) {
    out.state = HelloName::State::NeedMore;
  } else {
    out.state = HelloName::State::NotHello;
  }
  return out;
}

std::string_view WithoutFinalDot(std::string_view name) {
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  return name;
}

bool SameHostName(std::string_view a, std::string_view b) {
  return EqualsText(WithoutFinalDot(a), WithoutFinalDot(b), true);
}

}  // namespace veltrox::proxy
