// What a TLS client asks for, read from its hello before the proxy answers,
// and which servers count as the user's own.

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client_hello.h"
#include "destination_guard.h"
#include "file_bytes.h"
#include "temp_dir.h"

namespace veltrox::proxy {
namespace {

// The first flight of a real client: OpenSSL's hello, asking for `sni` when given.
std::string ClientHelloBytes(const std::string& sni) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  // Two memory BIOs take the place of the network; SSL_set_bio hands both to ssl, which frees
  // them, so they are not freed here.
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  if (!sni.empty()) SSL_set_tlsext_host_name(ssl.get(), sni.c_str());
  // With no server bytes to read, SSL_connect writes the hello into out and stops waiting for an
  // answer; its return value is ignored because that wait is the expected outcome.
  SSL_connect(ssl.get());
  char* data = nullptr;
  // The pointer refers into the BIO's own buffer, so the bytes are copied into the string before
  // ssl, and the BIO with it, is freed at return.
  const long length = BIO_get_mem_data(out, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

TEST(ClientHelloTest, TheNameIsReadOnlyOnceTheHelloIsWholeAtEverySplit) {
  // Run once with a name and once without; with an empty sni no name is set, and the whole hello
  // must still read, giving an empty name.
  for (const std::string sni : {"bank.example", ""}) {
    SCOPED_TRACE(sni.empty() ? "no name" : sni);
    const std::string hello = ClientHelloBytes(sni);
    ASSERT_GT(hello.size(), 100u);
    // Every proper prefix, from zero bytes to one short of the whole, must ask for more rather
    // than fail or yield a name early.
    for (std::size_t split = 0; split < hello.size(); ++split) {
      EXPECT_EQ(ReadHelloName(std::string_view(hello).substr(0, split)).state, HelloName::State::NeedMore) << split;
    }
    const HelloName whole = ReadHelloName(hello);
    EXPECT_EQ(whole.state, HelloName::State::Read);
    EXPECT_EQ(whole.name, sni);
  }
  // A plain HTTP request, though complete, is not a hello and must be turned away rather than left
  // waiting for more bytes.
  EXPECT_EQ(ReadHelloName("GET / HTTP/1.1\r\nHost: x\r\n\r\n").state, HelloName::State::NotHello);
  // The explicit length 12 keeps the embedded zero byte, which would otherwise end the string
  // early.
  EXPECT_EQ(ReadHelloName(std::string("\x16\x03\x01\x00\x05garbage", 12)).state, HelloName::State::NotHello);
}

TEST(ClientHelloTest, HostNamesCompareWithoutCaseOrAFinalDot) {
  // A single trailing dot and letter case are ignored, but two dots are not, and a name that only
  // begins with the other is a different host.
  EXPECT_TRUE(SameHostName("Bank.Example.", "bank.example"));
  EXPECT_FALSE(SameHostName("bank.example.evil", "bank.example"));
  EXPECT_FALSE(SameHostName("bank.example..", "bank.example"));
}

TEST(OwnServerTest, OnlyWhatTheUserNamedIsTheirOwn) {
  veltrox::testing::TempDir folder("hosts");
  const std::string hosts = folder.path() + "/hosts";
  // The file includes a trailing comment after a name and a line with an address but no name.
  veltrox::testing::WriteFileBytes(hosts, "127.0.0.1 localhost\n192.168.7.20 nas.home  # the NAS\n"
                                          "203.0.113.9 public.test\n10.1.1.1 # nothing named\n");
  // make_address throws on text that does not parse, so every connectedTo in the table must be a
  // literal address.
  const auto at = [](const char* address) { return asio::ip::make_address(address); };
  struct Case {
    const char* name;
    std::string host;
    const char* connectedTo;
    bool own;
  } cases[] = {
      {"a private address typed", "192.168.1.5", "192.168.1.5", true},
      {"a loopback address typed", "127.0.0.1", "127.0.0.1", true},
      {"an IPv6 unique-local address typed", "[fd00::5]", "fd00::5", true},
      {"localhost at loopback", "localhost", "127.0.0.1", true},
      {"a sub-domain of localhost at loopback", "app.localhost", "::1", true},
      {"a hosts-file name at its address", "NAS.home.", "192.168.7.20", true},
      {"a hosts-file name at another address", "nas.home", "192.168.7.21", false},
      {"a hosts-file name for a public address", "public.test", "203.0.113.9", false},
      {"a name a DNS answer put in the LAN", "bank.example", "10.0.0.5", false},
      {"a name that leads to loopback", "app.lvh.me", "127.0.0.1", true},
      {"a public address typed", "203.0.113.9", "203.0.113.9", false},
  };
  // Literal private, loopback and unique-local addresses, and names that land on loopback, count
  // as own; a hosts-file name counts only at its listed address and only when that is not public,
  // and a name that DNS put in the LAN does not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UsersOwnServer(c.host, at(c.connectedTo), hosts.c_str()), c.own);
  }
}

}  // namespace
}  // namespace veltrox::proxy
