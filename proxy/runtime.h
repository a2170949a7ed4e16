#pragma once

// Internals shared by the core's I/O translation units. Everything here runs on
// the I/O threads except where a comment says otherwise.

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "asio.h"
#include "held_budget.h"
#include "hook_pool.h"
#include "proxy.h"

namespace veltrox::proxy {

// The proxy's sockets never live on in programs the process starts (certutil,
// update-ca-certificates): a listening socket held by a child would go on
// taking connections that nobody serves after the proxy has stopped.
inline void KeepFromChildren(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

class ContextState;

// Keeps a stream in its context's list of open connections, so that stopping
// closes it even while its coroutine waits for a handler.
class Registration {
 public:
  Registration(ContextState& context, beast::tcp_stream& stream);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  ContextState& context_;
  beast::tcp_stream& stream_;
};

// A connection to a server (or to the upstream proxy), plain or TLS, with the
// bytes read past the last message. Whoever uses it hands a generic lambda to
// Visit; only Visit tells plain from TLS.
class UpstreamConnection {
  // First, so that they go last: after the registration that names them.
  std::unique_ptr<beast::tcp_stream> plain_;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls_;

 public:
  using Plain = beast::tcp_stream;
  using Tls = beast::ssl_stream<beast::tcp_stream>;

  explicit UpstreamConnection(std::unique_ptr<Plain> plain) : plain_(std::move(plain)) {}
  explicit UpstreamConnection(std::unique_ptr<Tls> tls) : tls_(std::move(tls)) {}

  // Calls `work` with the stream; both calls must return the same type (an
  // awaitable of one result, as the stream templates give).
  template <class Work>
  decltype(auto) Visit(Work&& work) {
    return tls_ ? work(*tls_) : work(*plain_);
  }
  beast::tcp_stream& Tcp() { return tls_ ? beast::get_lowest_layer(*tls_) : *plain_; }

  std::string key;
  bool viaProxy = false;  // plain HTTP through the upstream proxy: absolute-form targets
  beast::flat_buffer buffer;
  std::unique_ptr<Registration> registration;
  std::chrono::steady_clock::time_point idleSince;
  bool loopbackServer = false;  // a direct connection to a loopback address: not for clients on other machines
  bool writeShut = false;       // the client half-closed and the server was told so: never reused
  // Why the server's certificate failed its check; empty for plain connections,
  // for a certificate that passed and for a server in the local network.
  std::string certificateProblem;

};

// One I/O thread's world: its io_context, its idle server connections and the
// connections it serves. Only that thread touches it while it runs.
class ContextState {
 public:
  // Idle connections go before the context; the context's pending frames then
  // go with it while `open` still exists for their registrations.
  ~ContextState() { idle.clear(); }

  std::unordered_set<beast::tcp_stream*> open;
  std::unordered_multimap<std::string, std::unique_ptr<UpstreamConnection>> idle;
  std::chrono::steady_clock::time_point lastSweep;
  asio::io_context io{1};
};

struct Proxy::Runtime : std::enable_shared_from_this<Proxy::Runtime> {
  Settings settings;
  Handlers handlers;
  // Made at the start from settings.heldBodiesLimit; declared before the
  // contexts, whose connections hold leases of it, so that it goes after them.
  std::unique_ptr<HeldBudget> heldBudget;
  std::vector<std::unique_ptr<ContextState>> contexts;
  std::vector<tcp::acceptor> acceptors;  // on contexts[0]; declared after the contexts so they go first
  std::vector<tcp::acceptor> tlsAcceptors;  // the localhost TLS listener, likewise
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  std::atomic<unsigned> nextContext{0};
  std::uint16_t port = 0;
  std::uint16_t tlsPort = 0;
  std::string hostName;
  std::string viaToken;  // this run's entry in the Via field of what it forwards
  std::mutex notedSitesSync;
  std::unordered_set<std::string> notedSites;  // sites whose failed certificate check was told
  // Client connections served to their end; shared with their completion handlers.
  std::shared_ptr<std::atomic<std::uint64_t>> connectionsEnded = std::make_shared<std::atomic<std::uint64_t>>(0);

  // True when host:port, as written, names one of this proxy's own listening
  // endpoints. Names that only resolve here are caught when connecting.
  bool IsOwnEndpoint(const std::string& host, std::uint16_t port) const;
  std::vector<std::uint16_t> OwnPorts() const;
};

using Runtime = Proxy::Runtime;

// Runs `work` on a hook thread and resumes the caller on its I/O thread when it
// is done. When the proxy stops meanwhile the caller is never resumed: its frame
// is destroyed on its own context, which the task keeps alive until then.
template <class Work>
asio::awaitable<void> RunHandler(Runtime& runtime, Work work) {
  asio::use_awaitable_t<> token;
  co_await asio::async_initiate<asio::use_awaitable_t<>, void()>(
      [&runtime, work = std::move(work)](auto handler) mutable {
        using Handler = decltype(handler);
        auto self = runtime.shared_from_this();
        auto resume = std::make_shared<Handler>(std::move(handler));
        RunOnHookThread([self, resume, work = std::move(work)]() mutable {
          try {
            work();
          } catch (...) {
            // A handler's failure must not take the I/O thread's session with it.
          }
          if (!self->stopping.load()) {
            auto executor = asio::get_associated_executor(*resume);
            asio::post(executor, std::move(*resume));
          }
          resume.reset();  // the frame goes while its context still exists
        });
      },
      token);
}

// The TLS settings of every onward connection. The handshake goes on whatever
// the server's certificate is; its chain and name are checked against the
// system's trust store (OpenSSL's default paths, which SSL_CERT_FILE and
// SSL_CERT_DIR override) and the verdict read after it. One for the process,
// never destroyed: the last owner of a runtime may be a hook thread, and an
// SSL_CTX is best not freed while other threads may still use it.
ssl::context& UpstreamTls();

// Client connections: HTTP/1.1 until the connection ends, becomes a tunnel or a WebSocket.
asio::awaitable<void> ServeClient(Runtime& runtime, ContextState& context, tcp::socket socket);
// The same inside TLS with the leaf for "localhost".
asio::awaitable<void> ServeTlsClient(Runtime& runtime, ContextState& context, tcp::socket socket);

// What a request asks of its server connection.
struct UpstreamNeeds {
  bool allowReuse = false;        // one from the idle list will do
  bool remoteClient = false;      // the client is on another machine
  bool checkCertificate = false;  // the server's certificate must pass its check
};

// A server connection for `url` from the idle list or newly made. On failure
// `status` says why: 502 or 504, 508 when the address it resolves to is this
// proxy's own, 403 when a client on another machine (`remoteClient`) asks for
// a loopback address, 502 when `checkCertificate` and the server's certificate
// failed its check; `cause` says it in words. Without `checkCertificate` the
// connection carries the check's verdict in its certificateProblem.
struct Acquired {
  std::unique_ptr<UpstreamConnection> connection;
  bool reused = false;
  int status = 0;
  std::string cause;
  const char* kind = "other";  // the record's word for it (Answer::kind)
};
asio::awaitable<Acquired> AcquireUpstream(Runtime& runtime, ContextState& context, const Url& url,
                                          UpstreamNeeds needs);

// host:port of an https URL, and the name it must prove when that is not its host.
std::string SiteOf(const Url& url);

// Says once per site and run, through the handlers' systemNote, why its
// certificate failed the check. Any thread.
void NoteUntrustedSite(Runtime& runtime, const std::string& site, const std::string& problem);
// True when `connection` may carry a request for `url` (with the check of
// the server's certificate when `checkCertificate`).
bool Suits(const Runtime& runtime, const UpstreamConnection& connection, const Url& url, bool checkCertificate);
// Returns a connection whose last exchange ended cleanly to the idle list.
void ReleaseUpstream(Runtime& runtime, ContextState& context, std::unique_ptr<UpstreamConnection> connection);

// Where host:port (or the upstream proxy it goes through) resolves to, judged
// as an onward connection would be, without connecting: for a tunnel that is
// answered before it is opened. `status` 0: allowed, or not resolvable now.
struct Refusal {
  int status = 0;
  std::string cause;
  const char* kind = "other";  // the record's word for it (Answer::kind)
};
asio::awaitable<Refusal> JudgeHost(Runtime& runtime, ContextState& context, const std::string& host,
                                   std::uint16_t port, bool remoteClient);

// A raw TCP connection to host:port, directly or through the upstream proxy's
// CONNECT (which carries `priorVia`, the client's Via entries); refused like
// AcquireUpstream's.
struct Tunnel {
  std::unique_ptr<beast::tcp_stream> stream;
  std::unique_ptr<Registration> registration;
  beast::flat_buffer buffer;
  int status = 0;
  std::string cause;
  const char* kind = "other";  // the record's word for it (Answer::kind)
};
asio::awaitable<Tunnel> OpenTunnel(Runtime& runtime, ContextState& context, const std::string& host,
                                   std::uint16_t port, bool remoteClient, std::string priorVia);

}  // namespace veltrox::proxy
