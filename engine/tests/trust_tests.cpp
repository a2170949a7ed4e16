// Whom the decrypting proxy works for. While it runs, every program that
// trusts its root takes its leaves as genuine, so nothing another machine on
// the LAN sends, no DNS answer and no path may make it show a trusted leaf for
// a site that its tunnel does not reach, or take a forged certificate as good.
//
// Two machines on a wire: the engine and the user's own clients "here", with
// a name server of the test's own and an /etc/hosts of the user's; the public
// sites (an address outside every private range) and the LAN (a private
// address) on "there", where a peer of the LAN also relays a victim's TLS into
// tunnels of its choosing. The machine's trust store is a test CA of this
// process's own (SSL_CERT_FILE, set before the engine loads).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_harness.h"
#include "file_bytes.h"
#include "name_server.h"
#include "other_machine.h"
#include "ports.h"
#include "run_within.h"
#include "temp_dir.h"
#include "test_issuer.h"
#include "test_server.h"

namespace veltrox::engine::testing {
namespace {

using veltrox::testing::LeafBy;
using veltrox::testing::ListenOn;
using veltrox::testing::NameServer;
using veltrox::testing::NewTestIssuer;
using veltrox::testing::OtherMachine;
using veltrox::testing::ProgramResult;
using veltrox::testing::RunWithin;
using veltrox::testing::TempDir;
using veltrox::testing::TestIssuer;
using veltrox::testing::TestServer;

constexpr std::chrono::seconds kLimit(60);  // when a client is given up on, never how fast it is

// The public CA of this machine's trust store; made in main() before anything
// reads the store.
TestIssuer* publicCa = nullptr;

// A peer of the LAN that has caught a victim's TLS connection (the victim
// trusts the proxy's root but does not use the proxy) and carries it, byte for
// byte, into a tunnel to `tunnel` that it opens through the proxy. Made on the
// machine it runs on; every connection it takes is relayed on a thread of its
// own.
class TunnelRelay {
 public:
  TunnelRelay(const std::string& listenOn, std::string proxyAddress, std::uint16_t proxyPort, std::string tunnel)
      : listener_(ListenOn(listenOn.c_str())),
        proxyAddress_(std::move(proxyAddress)),
        proxyPort_(proxyPort),
        tunnel_(std::move(tunnel)) {
    accepter_ = std::thread([this] {
      for (;;) {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        relays_.emplace_back([this, client] { Relay(client); });
      }
    });
  }
  ~TunnelRelay() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    accepter_.join();
    for (std::thread& relay : relays_) relay.join();
  }
  std::uint16_t Port() const { return veltrox::testing::LocalPort(listener_); }

 private:
  void Relay(int client) {
    const int proxy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(proxyPort_);
    inet_pton(AF_INET, proxyAddress_.c_str(), &where.sin_addr);
    std::string answer;
    if (connect(proxy, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) {
      const std::string request = "CONNECT " + tunnel_ + " HTTP/1.1\r\nHost: " + tunnel_ + "\r\n\r\n";
      send(proxy, request.data(), request.size(), MSG_NOSIGNAL);
      char c;
      while (answer.find("\r\n\r\n") == std::string::npos && recv(proxy, &c, 1, 0) == 1) answer += c;
    }
    if (answer.starts_with("HTTP/1.1 200")) {
      char buffer[16384];
      pollfd ends[2] = {{client, POLLIN, 0}, {proxy, POLLIN, 0}};
      bool open = true;
      while (open && poll(ends, 2, 30000) > 0) {
        for (int i = 0; i < 2 && open; ++i) {
          if (ends[i].revents == 0) continue;
          const ssize_t n = recv(ends[i].fd, buffer, sizeof buffer, 0);
          open = n > 0 && send(ends[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
        }
      }
    }
    close(proxy);
    close(client);
  }

  int listener_;
  std::string proxyAddress_;
  std::uint16_t proxyPort_;
  std::string tunnel_;
  std::thread accepter_;
  std::vector<std::thread> relays_;
};

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!machine_.Supported()) GTEST_SKIP() << machine_.Problem();
    ASSERT_TRUE(machine_.Ready()) << machine_.Problem();
    // The user's hosts file names a local development server; every other
    // name is the name server's.
    ASSERT_TRUE(machine_.SetHostsHere("127.0.0.1 localhost\n127.0.0.1 dev.test\n",
                                      "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n"))
        << machine_.Problem();
    machine_.RunHere([&] { names_ = std::make_unique<NameServer>(); });
    ASSERT_TRUE(names_->Ready());

    const std::string publicAddress = OtherMachine::TherePublicAddress();
    const std::string lanAddress = OtherMachine::ThereAddress();
    machine_.RunThere([&] {
      for (const char* name : {"bank.test", "collector.test", "good.test", "rebind.test"}) {
        servers_[name] = Serve(name, publicAddress, LeafBy(*publicCa, name));
      }
      servers_["ruled.test"] = Serve("ruled.test", publicAddress, {});
      // A self-signed server in the LAN, on the port of rebind.test's public
      // server, where rebind.test's second answer points.
      servers_["lan"] = Serve("lan", lanAddress, {}, servers_["rebind.test"]->Port());
    });
    machine_.RunHere([&] { servers_["dev"] = Serve("dev", "127.0.0.1", {}); });
    for (const char* name : {"bank.test", "collector.test", "good.test", "ruled.test", "rebind.test"}) {
      names_->Set(name, publicAddress);
    }
    names_->Set("private.test", lanAddress);

    ASSERT_EQ(Efd().CreateRootCert(), 1);
    rootFile_ = folder_.path() + "/root.pem";
    veltrox::testing::WriteFileBytes(rootFile_, Efd().sslGetCert());
    Efd().StartSSL(1);
    // The user's rule: a path of the development server is sent on to a
    // public site with a self-signed certificate.
    const std::string ruleFrom = Url("localhost", "dev", "/to-ruled");
    const std::string ruleTo = Url("ruled.test", "ruled.test");
    Recorder().Reset([ruleFrom, ruleTo](const Event& e, Word slots) {
      if (e.type == kTypeSend && e.Url() == ruleFrom) PutEdit(slots, 0, kEditSetUrl, ruleTo);
    });
    machine_.RunHere([&] { port_ = StartEngine(); });
    ASSERT_NE(port_, 0);
  }

  void TearDown() override {
    Efd().CloseFiddler();
    Efd().StartSSL(0);
    Recorder().Reset();
  }

  static std::unique_ptr<TestServer> Serve(const std::string& name, const std::string& address,
                                           const veltrox::testing::PresentedCertificate& certificate,
                                           std::uint16_t port = 0) {
    // Every answer closes its connection, so that each request resolves and
    // connects anew rather than riding on one the proxy kept.
    return std::make_unique<TestServer>(
        [name](const auto&) {
          veltrox::testing::Reply reply;
          reply.body = "page of " + name;
          reply.cut = veltrox::testing::Reply::Cut::AfterReply;
          return reply;
        },
        TestServer::Options{.tls = true, .certificatePem = certificate.chainPem, .keyPem = certificate.keyPem,
                            .listener = ListenOn(address.c_str(), port)});
  }

  std::string Url(const std::string& host, const std::string& server, const std::string& path = "/") {
    return "https://" + host + ":" + std::to_string(servers_.at(server)->Port()) + path;
  }

  // curl on this machine through the proxy, trusting only the proxy's root
  // unless `insecure`.
  ProgramResult Curl(const std::string& url, bool insecure = false) {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "30", "--noproxy", "", "--proxy",
                                  "http://127.0.0.1:" + std::to_string(port_), "--cacert", rootFile_, url};
    if (insecure) argv.insert(argv.begin() + 1, "--insecure");
    ProgramResult result;
    machine_.RunHere([&] { result = RunWithin(kLimit, argv); });
    return result;
  }

  // A victim on "there" that trusts the proxy's root and does not use the
  // proxy signs in to https://bank.test, while a peer of the LAN catches the
  // connection and relays it into a tunnel to `tunnel`.
  ProgramResult RelayedVictim(const std::string& tunnel) {
    std::unique_ptr<TunnelRelay> relay;
    machine_.RunThere([&] {
      relay = std::make_unique<TunnelRelay>(OtherMachine::ThereAddress(), OtherMachine::HereAddress(), port_, tunnel);
    });
    const std::string bank = "bank.test:" + std::to_string(servers_.at("bank.test")->Port());
    const std::string caught = OtherMachine::ThereAddress() + ":" + std::to_string(relay->Port());
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "30", "--noproxy", "*", "--cacert", rootFile_,
                                  "--connect-to", bank + ":" + caught, "-H", "Cookie: sid=the-victims-secret",
                                  "-d", "password=hunter2", "https://" + bank + "/login"};
    ProgramResult result;
    machine_.RunThere([&] { result = RunWithin(kLimit, argv); });
    machine_.RunThere([&] { relay.reset(); });
    return result;
  }

  OtherMachine machine_;
  std::unique_ptr<NameServer> names_;
  std::map<std::string, std::unique_ptr<TestServer>> servers_;
  TempDir folder_{"trust"};
  std::string rootFile_;
  std::uint16_t port_ = 0;
};

TEST_F(TrustTest, NoPeerDnsAnswerOrNameGetsATrustedLeafForASiteTheTunnelDoesNotReach) {
  const std::string lanAddress = OtherMachine::ThereAddress();
  struct Case {
    const char* name;
    std::string relayedInto;  // a LAN peer relays a victim to bank.test into this tunnel; "" for curl here
    std::string url;          // for curl here
    int exitCode;             // curl's: 0, 35 (no handshake) or 60 (a leaf it does not trust)
    std::string page;         // what the client reads when it gets through
    std::string untouched;    // a server that must see no request
  } cases[] = {
      {"a LAN peer relays a victim into a tunnel to its own public server",
       "collector.test:" + std::to_string(servers_.at("collector.test")->Port()), "", 35, "", "collector.test"},
      {"a LAN peer relays a victim into a tunnel to its own server at a private address",
       lanAddress + ":" + std::to_string(servers_.at("lan")->Port()), "", 60, "", "lan"},
      {"a LAN client whose tunnel goes where it asks is served",
       "bank.test:" + std::to_string(servers_.at("bank.test")->Port()), "", 0, "page of bank.test", ""},
      {"a DNS answer points a public name into the LAN", "", Url("private.test", "lan"), 60, "", "lan"},
      {"a public site with a valid certificate", "", Url("bank.test", "bank.test"), 0, "page of bank.test", ""},
      {"a host name written with a final dot", "", Url("good.test.", "good.test"), 0, "page of good.test", ""},
      {"a loopback development server, self-signed", "", Url("localhost", "dev"), 0, "page of dev", ""},
      {"a name the user put in the hosts file for a local server", "", Url("dev.test", "dev"), 0, "page of dev", ""},
      {"a private address the user typed", "", Url(lanAddress, "lan"), 0, "page of lan", ""},
      {"a rule's own self-signed target", "", Url("localhost", "dev", "/to-ruled"), 0, "page of ruled.test", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = c.untouched.empty() ? 0 : servers_.at(c.untouched)->RequestCount();
    const ProgramResult result = c.relayedInto.empty() ? Curl(c.url) : RelayedVictim(c.relayedInto);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_EQ(result.out, c.page);
    if (!c.untouched.empty()) {
      EXPECT_EQ(servers_.at(c.untouched)->RequestCount(), before);
    }
  }
  // A user who goes on past the warning for the forged answer still reaches
  // where the name led, as without the proxy.
  const ProgramResult goingOn = Curl(Url("private.test", "lan"), true);
  EXPECT_EQ(goingOn.exitCode, 0) << goingOn.err;
  EXPECT_EQ(goingOn.out, "page of lan");
}

TEST_F(TrustTest, ANameThatRebindsIntoTheLanIsCheckedAtEveryAddress) {
  const std::string url = Url("rebind.test", "rebind.test");
  const ProgramResult first = Curl(url);
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, "page of rebind.test");
  names_->Set("rebind.test", OtherMachine::ThereAddress());
  const ProgramResult second = Curl(url);
  EXPECT_EQ(second.exitCode, 60) << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(servers_.at("lan")->RequestCount(), 0u);
  EXPECT_GE(names_->QueriesFor("rebind.test"), 2);
}

}  // namespace
}  // namespace veltrox::engine::testing

int main(int argc, char** argv) {
  using namespace veltrox::engine::testing;
  static TempDir root("trust-home");
  publicCa = new TestIssuer(NewTestIssuer("Trust test public CA"));
  const std::string bundle = root.path() + "/public-ca.pem";
  veltrox::testing::WriteFileBytes(bundle, veltrox::bc::CertToPem(publicCa->cert.get()));
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  setenv("SSL_CERT_DIR", root.path().c_str(), 1);
  return RunTestsInScratchHome(root.path(), argc, argv);
}
