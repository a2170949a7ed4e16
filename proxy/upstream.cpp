#include <sys/socket.h>

#include <openssl/ssl.h>

#include "client_hello.h"
#include "destination_guard.h"
#include "failures.h"
#include "runtime.h"
#include "text_scan.h"
#include "via_token.h"

namespace veltrox::proxy {
namespace {

using asio::redirect_error;
using asio::use_awaitable;

constexpr std::size_t kIdlePerKey = 32;

// Takes a failure's answer into one of the result records below.
template <class Result>
void Take(Result& out, Answer answer) {
  out.status = answer.status;
  out.cause = std::move(answer.cause);
  out.kind = answer.kind;
}

// Connections to a server whose certificate failed its check are kept apart,
// for requests that do not ask for the check; so are connections that proved
// another name than their host, and those through another upstream proxy
// (a chooser may send requests to one server different ways).
std::string PoolKey(const Url& url, const std::optional<UpstreamProxy>& chain, bool trusted = true) {
  return std::string(!url.IsSecure() ? "p:" : trusted ? "s:" : "u:") + url.host + ":" + std::to_string(url.port) +
         (url.serverName.empty() ? "" : " " + url.serverName) +
         (chain ? " via " + chain->host + ":" + std::to_string(chain->port) : "");
}

// The name the server must prove: the host, or the name the client asked
// for when it reached the server by its address.
const std::string& NameToProve(const Url& url) { return url.serverName.empty() ? url.host : url.serverName; }

// Asks OpenSSL to check the certificate's name too: the host, or the address
// when the URL names one. A final dot is no part of the name a certificate
// carries.
void CheckNameOf(SSL* ssl, const std::string& host) {
  error_code notAddress;
  asio::ip::make_address(host, notAddress);
  if (notAddress) {
    const std::string name(WithoutFinalDot(host));
    SSL_set_tlsext_host_name(ssl, name.c_str());  // SNI only for names
    SSL_set1_host(ssl, name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  }
}

// Why the certificate the handshake brought failed its check, or "".
std::string CertificateProblem(SSL* ssl) {
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK && SSL_get0_peer_certificate(ssl) != nullptr) return {};
  if (result == X509_V_OK) return "no certificate";
  return X509_verify_cert_error_string(result);
}

bool Bypassed(const UpstreamProxy& proxy, const std::string& host) {
  if (proxy.bypasses) return proxy.bypasses(host);
  for (const std::string& rule : proxy.bypass) {
    if (rule == "<local>") {
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
    } else if (rule.starts_with("*.") || rule.starts_with(".")) {
      std::string_view suffix = std::string_view(rule).substr(rule.front() == '*' ? 1 : 0);
      if (host.size() > suffix.size() &&
          EqualsText(std::string_view(host).substr(host.size() - suffix.size()), suffix, true)) {
        return true;
      }
      if (EqualsText(host, suffix.substr(1), true)) return true;
    } else if (EqualsText(host, rule, true)) {
      return true;
    }
  }
  return false;
}

// The upstream proxy (its host and port) to use for `url`, unless there is
// none, it is bypassed, or it is this proxy itself (chaining to ourselves
// would loop forever).
std::optional<UpstreamProxy> ChainFor(const Runtime& runtime, const Url& url) {
  std::optional<UpstreamProxy> chosen;
  if (runtime.settings.upstreamFor) {
    chosen = runtime.settings.upstreamFor(url);
  } else {
    const auto& chain = url.IsSecure() && runtime.settings.secureUpstreamProxy ? runtime.settings.secureUpstreamProxy
                                                                               : runtime.settings.upstreamProxy;
    if (chain && !Bypassed(*chain, url.host)) chosen = UpstreamProxy{.host = chain->host, .port = chain->port};
  }
  if (!chosen || chosen->host.empty() || chosen->port == 0) return std::nullopt;
  if (runtime.IsOwnEndpoint(chosen->host, chosen->port)) return std::nullopt;
  return UpstreamProxy{.host = std::move(chosen->host), .port = chosen->port};
}

// A tunnel's URL, as the chooser sees it.
Url TunnelUrl(const std::string& host, std::uint16_t port) {
  Url url;
  url.scheme = "https";
  url.host = host;
  url.port = port;
  return url;
}

// True while an idle connection has not been closed by its server: a read
// that would block means no EOF and no stray bytes are waiting.
bool LooksAlive(UpstreamConnection& c) {
  if (c.buffer.size() > 0) return false;
  auto& socket = c.Tcp().socket();
  if (!socket.is_open()) return false;
  char probe;
  ssize_t n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

struct Connected {
  std::unique_ptr<beast::tcp_stream> stream;
  bool loopback = false;  // the server is on a loopback address
  int status = 0;
  std::string cause;
  const char* kind = "other";
};

// Every address a name resolves to is judged, not only the one that would be
// tried first: the connection may fall through to any of them.
Refusal JudgeResolved(const Runtime& runtime, const std::string& host, std::uint16_t port,
                      const tcp::resolver::results_type& results, bool remoteClient, bool& loopback) {
  Refusal out;
  const std::vector<std::uint16_t> ownPorts = runtime.OwnPorts();
  for (const auto& entry : results) {
    const tcp::endpoint endpoint = entry.endpoint();
    const std::string where = host + ":" + std::to_string(port) + " is " + Unmapped(endpoint.address()).to_string();
    switch (JudgeDestination(endpoint, ownPorts, remoteClient)) {
      case Destination::ThisProxy:
        Take(out, AnswerFor(Failure::ResolvesHere, {.where = where}));
        return out;
      case Destination::LoopbackOnly:
        Take(out, AnswerFor(Failure::LoopbackForRemote, {.where = where}));
        return out;
      case Destination::Allowed:
        break;
    }
    loopback = loopback || Unmapped(endpoint.address()).is_loopback();
  }
  return out;
}

asio::awaitable<Connected> ConnectTcp(Runtime& runtime, ContextState& context, const std::string& host,
                                      std::uint16_t port, bool remoteClient) {
  Connected out;
  error_code ec;
  tcp::resolver resolver(context.io);
  auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                 redirect_error(use_awaitable, ec));
  if (ec) {
    Take(out, AnswerFor(Failure::CannotResolve, {.where = host, .ec = ec}));
    co_return out;
  }
  if (Refusal refused = JudgeResolved(runtime, host, port, results, remoteClient, out.loopback); refused.status) {
    out.status = refused.status;
    out.cause = std::move(refused.cause);
    out.kind = refused.kind;
    co_return out;
  }
  out.stream = std::make_unique<beast::tcp_stream>(context.io);
  out.stream->expires_after(runtime.settings.connectTimeout);
  co_await out.stream->async_connect(results, redirect_error(use_awaitable, ec));
  if (ec) {
    const std::string where = host + ":" + std::to_string(port);
    Take(out, AnswerFor(Failure::CannotConnect, {.where = where, .ec = ec}));
    out.stream.reset();
    co_return out;
  }
  out.stream->expires_never();
  KeepFromChildren(out.stream->socket().native_handle());
  out.stream->socket().set_option(tcp::no_delay(true), ec);
  co_return out;
}

// The first steps of every onward connection: the upstream proxy it passes
// through, if any (`chain`, from ChainFor), and the TCP connection to that
// proxy or to host:port.
struct Route {
  std::optional<UpstreamProxy> chain;
  Connected tcp;  // without a stream, its status and cause say why
};

asio::awaitable<Route> ConnectRoute(Runtime& runtime, ContextState& context, const std::string& host,
                                    std::uint16_t port, std::optional<UpstreamProxy> chain, bool remoteClient) {
  Route out;
  out.chain = std::move(chain);
  if (out.chain && remoteClient && NamesLoopback(host)) {
    Take(out.tcp, AnswerFor(Failure::NamesLoopbackForRemote, {.where = host}));
    co_return out;
  }
  if (!out.chain) {
    out.tcp = co_await ConnectTcp(runtime, context, host, port, remoteClient);
    co_return out;
  }
  // The user's own chain may be on loopback, whoever the client is.
  out.tcp = co_await ConnectTcp(runtime, context, out.chain->host, out.chain->port, false);
  if (!out.tcp.stream) {
    const std::string chainAt = out.chain->host + ":" + std::to_string(out.chain->port);
    Take(out.tcp, ThroughUpstreamProxy(chainAt, Answer{out.tcp.status, std::move(out.tcp.cause), out.tcp.kind}));
  }
  co_return out;
}

// Asks the upstream proxy for a tunnel to host:port over `stream`. The Via
// entries of the client's CONNECT go on ahead of ours, so that a tunnel that
// comes back round through other proxies is known. Status 0 when it is open.
asio::awaitable<Answer> ProxyConnect(Runtime& runtime, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                     const std::string& host, std::uint16_t port, std::string_view priorVia) {
  Url target;
  target.host = host;
  target.port = port;
  std::string authority = target.Authority();
  std::string request =
      "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" +
      (priorVia.empty() ? std::string() : "Via: " + std::string(priorVia) + "\r\n") + ViaLine(11, runtime.viaToken) +
      "\r\n";
  error_code ec;
  stream.expires_after(runtime.settings.responseTimeout);
  co_await asio::async_write(stream, asio::buffer(request), redirect_error(use_awaitable, ec));
  if (ec) co_return AnswerFor(Failure::UpstreamProxyBroke, {.ec = ec});
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  co_await http::async_read_header(stream, buffer, parser, redirect_error(use_awaitable, ec));
  stream.expires_never();
  if (ec) co_return AnswerFor(Failure::UpstreamProxyBroke, {.ec = ec});
  unsigned status = parser.get().result_int();
  if (status / 100 != 2) co_return AnswerFor(Failure::UpstreamProxyRefused, {.number = status});
  co_return Answer{};
}

}  // namespace

Registration::Registration(ContextState& context, beast::tcp_stream& stream) : context_(context), stream_(stream) {
  context_.open.insert(&stream_);
}

Registration::~Registration() { context_.open.erase(&stream_); }

ssl::context& UpstreamTls() {
  static ssl::context* context = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    // The verdict is read after the handshake (CertificateProblem), so that a
    // site that fails can still be shown to a client that accepts it.
    c->set_verify_mode(ssl::verify_none);
    error_code ec;
    c->set_default_verify_paths(ec);
    return c;
  }();
  return *context;
}

std::string SiteOf(const Url& url) {
  std::string site = url.host + ":" + std::to_string(url.port);
  if (!url.serverName.empty()) site += " (" + url.serverName + ")";
  return site;
}

void NoteUntrustedSite(Runtime& runtime, const std::string& site, const std::string& problem) {
  if (!runtime.handlers.systemNote) return;
  {
    std::lock_guard lock(runtime.notedSitesSync);
    if (!runtime.notedSites.insert(site).second) return;
  }
  runtime.handlers.systemNote("[系统] " + site + " 的证书未通过检查: " + problem);
}

namespace {

// An idle connection under `key` that the client may use, taken off the list.
std::unique_ptr<UpstreamConnection> TakeIdle(Runtime& runtime, ContextState& context, const std::string& key,
                                             bool remoteClient) {
  auto now = std::chrono::steady_clock::now();
  auto range = context.idle.equal_range(key);
  for (auto it = range.first; it != range.second;) {
    // Made for a client on this machine; another machine's client gets its
    // answer from a connection of its own.
    if (remoteClient && it->second->loopbackServer) {
      ++it;
      continue;
    }
    auto candidate = std::move(it->second);
    it = context.idle.erase(it);
    if (now - candidate->idleSince < runtime.settings.idleTimeout && LooksAlive(*candidate)) return candidate;
    // `candidate` closes as it goes out of scope.
  }
  return nullptr;
}

}  // namespace

asio::awaitable<Acquired> AcquireUpstream(Runtime& runtime, ContextState& context, const Url& url,
                                          UpstreamNeeds needs) {
  Acquired out;
  std::optional<UpstreamProxy> chosen = ChainFor(runtime, url);
  if (needs.allowReuse) {
    out.connection = TakeIdle(runtime, context, PoolKey(url, chosen), needs.remoteClient);
    if (!out.connection && url.IsSecure() && !needs.checkCertificate) {
      out.connection = TakeIdle(runtime, context, PoolKey(url, chosen, false), needs.remoteClient);
    }
    if (out.connection) {
      out.reused = true;
      co_return out;
    }
  }

  Route route = co_await ConnectRoute(runtime, context, url.host, url.port, std::move(chosen), needs.remoteClient);
  const std::optional<UpstreamProxy>& chain = route.chain;
  Connected& tcpResult = route.tcp;
  if (!tcpResult.stream) {
    Take(out, Answer{tcpResult.status, std::move(tcpResult.cause), tcpResult.kind});
    co_return out;
  }
  beast::flat_buffer buffer;
  if (chain && url.IsSecure()) {
    Answer refused = co_await ProxyConnect(runtime, *tcpResult.stream, buffer, url.host, url.port, {});
    if (refused.status != 0) {
      Take(out, std::move(refused));
      co_return out;
    }
  }
  std::unique_ptr<UpstreamConnection> connection;
  if (url.IsSecure()) {
    // The user's own servers keep the certificates they have: what the user
    // named as such (an address typed, a loopback name, a name of the hosts
    // file) at the address actually connected to, or, through an upstream
    // proxy that resolves the name, the name as written. Never a server that
    // a DNS answer alone puts in the local network.
    error_code peerError;
    const tcp::endpoint peer = tcpResult.stream->socket().remote_endpoint(peerError);
    const std::string& name = NameToProve(url);
    const bool ownServer = chain ? NamesLocalNetwork(name) : !peerError && UsersOwnServer(name, peer.address());
    auto tls = std::make_unique<UpstreamConnection::Tls>(std::move(*tcpResult.stream), UpstreamTls());
    SSL* ssl = tls->native_handle();
    CheckNameOf(ssl, name);
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn);
    UpstreamConnection::Tls& stream = *tls;
    connection = std::make_unique<UpstreamConnection>(std::move(tls));
    connection->registration = std::make_unique<Registration>(context, connection->Tcp());
    error_code ec;
    connection->Tcp().expires_after(runtime.settings.connectTimeout);
    co_await stream.async_handshake(ssl::stream_base::client, redirect_error(use_awaitable, ec));
    connection->Tcp().expires_never();
    if (ec) {
      const std::string where = url.host + ":" + std::to_string(url.port);
      Take(out, AnswerFor(Failure::TlsHandshake, {.where = where, .ec = ec}));
      co_return out;
    }
    if (!ownServer) connection->certificateProblem = CertificateProblem(ssl);
    if (needs.checkCertificate && !connection->certificateProblem.empty()) {
      const std::string site = SiteOf(url);
      NoteUntrustedSite(runtime, site, connection->certificateProblem);
      const std::string where = site + ": " + connection->certificateProblem;
      Take(out, AnswerFor(Failure::UntrustedCertificate, {.where = where}));
      co_return out;
    }
  } else {
    connection = std::make_unique<UpstreamConnection>(std::move(tcpResult.stream));
    connection->registration = std::make_unique<Registration>(context, connection->Tcp());
  }
  connection->key = PoolKey(url, chain, connection->certificateProblem.empty());
  connection->loopbackServer = !chain && tcpResult.loopback;
  connection->viaProxy = chain && !url.IsSecure();
  connection->buffer = std::move(buffer);
  out.connection = std::move(connection);
  co_return out;
}

bool Suits(const Runtime& runtime, const UpstreamConnection& connection, const Url& url, bool checkCertificate) {
  const std::optional<UpstreamProxy> chain = ChainFor(runtime, url);
  return connection.key == PoolKey(url, chain) || (!checkCertificate && connection.key == PoolKey(url, chain, false));
}

void ReleaseUpstream(Runtime& runtime, ContextState& context, std::unique_ptr<UpstreamConnection> connection) {
  if (!connection || connection->writeShut || runtime.stopping.load()) return;
  auto now = std::chrono::steady_clock::now();
  // Now and then drop idle connections that timed out or that their server
  // closed, so that hosts visited once do not keep descriptors open.
  if (now - context.lastSweep > std::chrono::seconds(1)) {
    context.lastSweep = now;
    std::erase_if(context.idle, [&](auto& entry) {
      return now - entry.second->idleSince >= runtime.settings.idleTimeout || !LooksAlive(*entry.second);
    });
  }
  if (context.idle.count(connection->key) >= kIdlePerKey) return;
  connection->idleSince = now;
  std::string key = connection->key;
  context.idle.emplace(std::move(key), std::move(connection));
}

asio::awaitable<Refusal> JudgeHost(Runtime& runtime, ContextState& context, const std::string& host,
                                   std::uint16_t port, bool remoteClient) {
  const std::optional<UpstreamProxy> chain = ChainFor(runtime, TunnelUrl(host, port));
  if (chain && remoteClient && NamesLoopback(host)) {
    Refusal out;
    Take(out, AnswerFor(Failure::NamesLoopbackForRemote, {.where = host}));
    co_return out;
  }
  const std::string& name = chain ? chain->host : host;
  const std::uint16_t namePort = chain ? chain->port : port;
  error_code ec;
  tcp::resolver resolver(context.io);
  auto results = co_await resolver.async_resolve(name, std::to_string(namePort), redirect_error(use_awaitable, ec));
  if (ec) co_return Refusal{};  // the connection, when it is tried, says why
  bool loopback = false;
  co_return JudgeResolved(runtime, name, namePort, results, remoteClient && !chain, loopback);
}

asio::awaitable<Tunnel> OpenTunnel(Runtime& runtime, ContextState& context, const std::string& host,
                                   std::uint16_t port, bool remoteClient, std::string priorVia) {
  Tunnel out;
  Route route = co_await ConnectRoute(runtime, context, host, port, ChainFor(runtime, TunnelUrl(host, port)),
                                      remoteClient);
  const std::optional<UpstreamProxy>& chain = route.chain;
  Connected& tcpResult = route.tcp;
  if (!tcpResult.stream) {
    Take(out, Answer{tcpResult.status, std::move(tcpResult.cause), tcpResult.kind});
    co_return out;
  }
  out.registration = std::make_unique<Registration>(context, *tcpResult.stream);
  if (chain) {
    Answer refused = co_await ProxyConnect(runtime, *tcpResult.stream, out.buffer, host, port, priorVia);
    if (refused.status != 0) {
      out.registration.reset();
      Take(out, std::move(refused));
      co_return out;
    }
  }
  out.stream = std::move(tcpResult.stream);
  co_return out;
}

}  // namespace veltrox::proxy
