// Where a request may go: never back into this proxy, whatever name leads
// there and whatever other proxy it passes on the way, and never from another
// machine to a service that listens on this machine's loopback only.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "destination_guard.h"
#include "other_machine.h"
#include "proxy.h"
#include "raw_client.h"
#include "test_server.h"
#include "via_token.h"

namespace veltrox::proxy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using veltrox::engine::testing::RawClient;
using veltrox::testing::FreePort;
using veltrox::testing::OtherMachine;
using veltrox::testing::TestServer;

TEST(ViaTokenTest, OwnEntryIsFoundAmongOthers) {
  const std::string token = NewViaToken();
  EXPECT_NE(token, NewViaToken());
  struct Case {
    const char* name;
    std::vector<std::string> values;
    bool want;
  } cases[] = {
      {"no Via", {}, false},
      {"ours alone", {"1.1 " + token}, true},
      {"ours after others", {"1.0 fred, 1.1 p.example.net:8080 (Apache/2.4)", "HTTP/1.1 " + token}, true},
      {"ours inside a list", {"1.1 a, 1.1 " + token + " (comment), 2 b"}, true},
      {"ours with other case", {"1.1 " + std::string(token).replace(0, 7, "VELTROX")}, true},
      {"ours only inside a comment", {"1.1 other (passed " + token + ", twice)"}, false},
      {"ours as the protocol", {token + " other"}, false},
      {"a longer name that starts with ours", {"1.1 " + token + "0"}, false},
      {"another run's token", {"1.1 " + NewViaToken()}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList headers;
    headers.Add("Host", "a");
    for (const auto& value : c.values) headers.Add("Via", value);
    EXPECT_EQ(CarriesViaToken(headers, token), c.want);
  }
}

TEST(DestinationTest, ResolvedAddressesAreJudgedAsTheKernelWouldConnect) {
  const std::vector<std::uint16_t> own{8080, 7777};
  auto at = [](const char* address, std::uint16_t port) { return tcp::endpoint(asio::ip::make_address(address), port); };
  struct Case {
    const char* name;
    tcp::endpoint endpoint;
    bool remoteClient;
    Destination want;
  } cases[] = {
      {"loopback, own port", at("127.0.0.1", 8080), false, Destination::ThisProxy},
      {"elsewhere in 127/8, second own port", at("127.3.2.1", 7777), false, Destination::ThisProxy},
      {"unspecified", at("0.0.0.0", 8080), false, Destination::ThisProxy},
      {"IPv6 loopback", at("::1", 7777), false, Destination::ThisProxy},
      {"IPv6 unspecified", at("::", 8080), false, Destination::ThisProxy},
      {"IPv4-mapped loopback", at("::ffff:127.0.0.1", 8080), false, Destination::ThisProxy},
      {"loopback, another port", at("127.0.0.1", 8081), false, Destination::Allowed},
      {"an address of no interface, own port", at("203.0.113.9", 8080), false, Destination::Allowed},
      {"loopback service for another machine", at("127.0.0.1", 22), true, Destination::LoopbackOnly},
      {"IPv4-mapped loopback for another machine", at("::ffff:127.9.9.9", 22), true, Destination::LoopbackOnly},
      {"unspecified for another machine", at("0.0.0.0", 22), true, Destination::LoopbackOnly},
      {"IPv6 loopback for another machine", at("::1", 22), true, Destination::LoopbackOnly},
      {"the proxy itself for another machine", at("127.0.0.1", 8080), true, Destination::ThisProxy},
      {"a far server for another machine", at("203.0.113.9", 80), true, Destination::Allowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JudgeDestination(c.endpoint, own, c.remoteClient), c.want);
  }
  // Every address of the machine's interfaces is the proxy on its own ports
  // and stays reachable on others, for any client.
  for (const auto& address : InterfaceAddresses()) {
    SCOPED_TRACE(address.to_string());
    EXPECT_EQ(JudgeDestination(tcp::endpoint(address, 8080), own, true), Destination::ThisProxy);
    if (!address.is_loopback()) {
      EXPECT_EQ(JudgeDestination(tcp::endpoint(address, 22), own, true), Destination::Allowed);
    }
  }
}

TEST(DestinationTest, HostsThatNameLoopbackByThemselves) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"localhost", true}, {"LocalHost", true}, {"dev.localhost", true}, {"127.0.0.1", true},
      {"127.1", true},     {"2130706433", true}, {"0x7f.1", true},       {"0", true},
      {"::1", true},       {"::ffff:127.0.0.1", true}, {"::", true},     {"localhost.example", false},
      {"10.0.0.1", false}, {"example.org", false},     {"fd00::2", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(NamesLoopback(c.host), c.want);
  }
}

// Names of this machine that only the system resolver knows: the host name
// and the further loopback aliases of /etc/hosts.
std::vector<std::string> ResolvedLocalNames() {
  std::vector<std::string> out;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') out.emplace_back(name);
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string address, alias;
    if (!(fields >> address) || !(address.starts_with("127.") || address == "::1")) continue;
    while (fields >> alias) {
      if (alias != "localhost" && !alias.ends_with(".localhost")) out.push_back(alias);
    }
  }
  return out;
}

// The request with "Connection: close", so that reading its answer ends with it.
std::string Closing(std::string request) {
  if (request.find("\r\nConnection:") == std::string::npos) request.insert(request.size() - 2, "Connection: close\r\n");
  return request;
}

// The whole answer to `request` from a client of this machine on loopback.
std::string Ask(std::uint16_t port, const std::string& request) {
  RawClient client(port);
  EXPECT_TRUE(client.Connected());
  client.Send(Closing(request));
  return client.ReadAll();
}

class LoopGuardTest : public ::testing::Test {
 protected:
  void StartProxy(Settings settings) {
    Handlers handlers;
    handlers.beforeRequest = [this](Session&) { ++handled_; };
    ASSERT_TRUE(proxy_.Start(std::move(settings), handlers));
  }

  TestServer origin_;
  Proxy proxy_;
  std::atomic<int> handled_{0};
};

TEST_F(LoopGuardTest, NamesThatResolveToThisProxyGet508BeforeAnyConnection) {
  Settings settings;
  settings.allowRemoteClients = false;
  StartProxy(settings);
  const std::string port = std::to_string(proxy_.Port());
  std::vector<std::string> hosts = {"127.1", "2130706433", "0", "127.0.0.2", "0x7f.0.0.1", "[::ffff:127.0.0.1]"};
  for (const std::string& name : ResolvedLocalNames()) hosts.push_back(name);
  int requests = 0;
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    const std::string authority = host + ":" + port;
    struct Shape {
      const char* name;
      std::string request;
    } shapes[] = {
        {"absolute form", "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"},
        {"origin form", "GET / HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n"},
        {"CONNECT", "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"},
    };
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(shape.name);
      const std::string answer = Ask(proxy_.Port(), shape.request);
      EXPECT_THAT(answer, StartsWith("HTTP/1.1 508 "));
      EXPECT_THAT(answer, HasSubstr("X-Content-Type-Options: nosniff\r\n"));
      ++requests;
    }
  }
  // Each request was seen once: none of them came back in.
  EXPECT_LE(handled_.load(), requests);
  const std::string answer = Ask(proxy_.Port(), "GET " + origin_.Url("/") + " HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 "));
}

TEST_F(LoopGuardTest, RequestCarryingOurViaEntryGets508AndForwardedOnesCarryIt) {
  Settings settings;
  settings.allowRemoteClients = false;
  StartProxy(settings);
  const std::string get = "GET " + origin_.Url("/") + " HTTP/1.1\r\nConnection: close\r\n";
  ASSERT_THAT(Ask(proxy_.Port(), get + "Via: 1.0 other\r\n\r\n"), StartsWith("HTTP/1.1 200 "));
  ASSERT_EQ(origin_.RequestCount(), 1u);
  std::string via;  // the field's lines as one value
  const auto requests = origin_.Requests();
  for (const auto& [name, value] : requests[0].headers) {
    if (name == "Via") via += (via.empty() ? "" : ", ") + value;
  }
  EXPECT_THAT(via, StartsWith("1.0 other, 1.1 veltrox-"));
  const std::string ours = via.substr(via.rfind(' ') + 1);
  EXPECT_THAT(Ask(proxy_.Port(), get + "Via: 1.1 " + ours + "\r\n\r\n"), StartsWith("HTTP/1.1 508 "));
  EXPECT_EQ(origin_.RequestCount(), 1u);
}

TEST_F(LoopGuardTest, LoopThroughASecondProxyGets508) {
  // Each proxy chains to the other: whatever leaves one comes back to it.
  const std::uint16_t first = FreePort();
  Proxy second;
  Settings secondSettings;
  secondSettings.allowRemoteClients = false;
  secondSettings.upstreamProxy = UpstreamProxy{"127.0.0.1", first, {}};
  ASSERT_TRUE(second.Start(secondSettings, {}));
  Settings settings;
  settings.allowRemoteClients = false;
  settings.port = first;
  settings.upstreamProxy = UpstreamProxy{"127.0.0.1", second.Port(), {}};
  StartProxy(settings);
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"plain request", "GET http://origin.invalid/ HTTP/1.1\r\nHost: origin.invalid\r\n\r\n"},
      {"CONNECT", "CONNECT origin.invalid:8443 HTTP/1.1\r\nHost: origin.invalid:8443\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Ask(proxy_.Port(), c.request), StartsWith("HTTP/1.1 508 "));
  }
}

// The proxy with a loopback origin on "this machine" of a pair joined by a
// wire, where the other machine's clients are really elsewhere.
class LoopGuardAcrossMachinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!machine_.Supported()) GTEST_SKIP() << machine_.Problem();
    ASSERT_TRUE(machine_.Ready()) << machine_.Problem();
    bool started = false;
    machine_.RunHere([&] {
      origin_.emplace();
      started = proxy_.Start(Settings{}, {});  // every interface, as the program listens
    });
    ASSERT_TRUE(started);
  }

  // A client connected to `address` on the proxy's port from the machine
  // `run` names (machine_.RunHere or RunThere).
  template <class Run>
  RawClient ClientFrom(Run run, const std::string& address) {
    std::optional<RawClient> client;
    (machine_.*run)([&] { client.emplace(ConnectTo(address, proxy_.Port())); });
    if (!client) return RawClient::Adopt(-1);
    return std::move(*client);
  }

  static RawClient ConnectTo(const std::string& address, std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return RawClient::Adopt(-1);
    }
    return RawClient::Adopt(fd);
  }

  OtherMachine machine_;
  std::optional<TestServer> origin_;
  Proxy proxy_;
};

TEST_F(LoopGuardAcrossMachinesTest, ClientOnAnotherMachineIsRefusedLoopbackServicesOnly) {
  const std::string here = OtherMachine::HereAddress();
  // A service on this machine's address on the wire, as a development server
  // for a phone would listen. On the interface address, so not through
  // ListenOnLoopback; the core reports every port, so "443" in it would not
  // matter here.
  asio::io_context io;
  std::optional<tcp::acceptor> shared;
  machine_.RunHere([&] { shared.emplace(io, tcp::endpoint(asio::ip::make_address_v4(here), 0)); });
  ASSERT_TRUE(shared);
  std::thread serving([&] {
    error_code ec;
    tcp::socket socket(io);
    shared->accept(socket, ec);
    if (ec) return;
    char request[4096];
    socket.read_some(asio::buffer(request), ec);
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nshared")),
                ec);
  });

  const std::string loopbackOrigin = "127.0.0.1:" + std::to_string(origin_->Port());
  // A connection to the loopback service made for a local client is kept for
  // reuse; it must not serve the other machine's client either.
  std::string local;
  machine_.RunHere([&] {
    local = Ask(proxy_.Port(), "GET http://" + loopbackOrigin + "/ HTTP/1.1\r\nHost: " + loopbackOrigin + "\r\n\r\n");
  });
  ASSERT_THAT(local, StartsWith("HTTP/1.1 200 "));
  const std::size_t served = origin_->RequestCount();
  const std::string originPort = std::to_string(origin_->Port());
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"address literal", "GET http://" + loopbackOrigin + "/ HTTP/1.1\r\nHost: " + loopbackOrigin + "\r\n\r\n"},
      {"localhost", "GET http://localhost:" + originPort + "/ HTTP/1.1\r\nHost: localhost:" + originPort + "\r\n\r\n"},
      {"a resolved form", "GET http://127.1:" + originPort + "/ HTTP/1.1\r\nHost: 127.1:" + originPort + "\r\n\r\n"},
      {"IPv4-mapped", "GET http://[::ffff:127.0.0.1]:" + originPort + "/ HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"unspecified", "GET http://0:" + originPort + "/ HTTP/1.1\r\nHost: 0:" + originPort + "\r\n\r\n"},
      {"CONNECT", "CONNECT " + loopbackOrigin + " HTTP/1.1\r\nHost: " + loopbackOrigin + "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client = ClientFrom(&OtherMachine::RunThere, here);
    ASSERT_TRUE(client.Connected());
    client.Send(Closing(c.request));
    const std::string answer = client.ReadAll();
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 403 "));
    EXPECT_THAT(answer, HasSubstr("loopback"));
  }
  EXPECT_EQ(origin_->RequestCount(), served);

  // This machine's own interface address stays reachable.
  const std::string sharedAuthority = here + ":" + std::to_string(shared->local_endpoint().port());
  RawClient client = ClientFrom(&OtherMachine::RunThere, here);
  ASSERT_TRUE(client.Connected());
  client.Send("GET http://" + sharedAuthority + "/ HTTP/1.1\r\nHost: " + sharedAuthority + "\r\nConnection: close\r\n\r\n");
  const std::string answer = client.ReadAll();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(answer, HasSubstr("shared"));
  shared->close();
  serving.join();
}

// A program of this machine that comes in through the machine's own address
// on the wire (its LAN address, as it were) connects from that very address:
// a local client, who may use loopback services.
TEST_F(LoopGuardAcrossMachinesTest, ClientOnThisMachineThroughItsOwnAddressIsLocal) {
  const std::string loopbackOrigin = "127.0.0.1:" + std::to_string(origin_->Port());
  RawClient client = ClientFrom(&OtherMachine::RunHere, OtherMachine::HereAddress());
  ASSERT_TRUE(client.Connected());
  client.Send("GET http://" + loopbackOrigin + "/lan HTTP/1.1\r\nHost: " + loopbackOrigin +
              "\r\nConnection: close\r\n\r\n");
  const std::string answer = client.ReadAll();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 "));
  ASSERT_EQ(origin_->RequestCount(), 1u);
  EXPECT_EQ(origin_->Requests()[0].target, "/lan");
}

}  // namespace
}  // namespace veltrox::proxy
