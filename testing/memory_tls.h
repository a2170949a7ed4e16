#pragma once

#include <openssl/ssl.h>

#include <utility>

namespace veltrox::testing {

// A TLS client and server joined by an in-memory pipe, so that a handshake
// needs no socket and no thread.
class MemoryTls {
 public:
  MemoryTls(SSL_CTX* clientContext, SSL_CTX* serverContext)
      : client_(SSL_new(clientContext)), server_(SSL_new(serverContext)) {
    BIO* clientEnd = nullptr;
    BIO* serverEnd = nullptr;
    BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0);
    SSL_set_bio(client_, clientEnd, clientEnd);
    SSL_set_bio(server_, serverEnd, serverEnd);
    SSL_set_connect_state(client_);
    SSL_set_accept_state(server_);
  }
  ~MemoryTls() {
    SSL_free(client_);
    SSL_free(server_);
  }
  MemoryTls(const MemoryTls&) = delete;
  MemoryTls& operator=(const MemoryTls&) = delete;

  SSL* Client() const { return client_; }
  SSL* Server() const { return server_; }

  // Steps each end in turn until both have finished; false when either fails,
  // or when `steps` rounds were not enough.
  bool Handshake(int steps = 100) {
    bool clientDone = false;
    bool serverDone = false;
    for (int step = 0; step < steps && !(clientDone && serverDone); ++step) {
      for (auto [ssl, done] : {std::pair{client_, &clientDone}, std::pair{server_, &serverDone}}) {
        if (*done) continue;
        const int rc = SSL_do_handshake(ssl);
        if (rc == 1) {
          *done = true;
        } else if (const int error = SSL_get_error(ssl, rc);
                   error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
          return false;
        }
      }
    }
    return clientDone && serverDone;
  }

 private:
  SSL* client_;
  SSL* server_;
};

}  // namespace veltrox::testing
