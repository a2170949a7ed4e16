// Onward TLS while the proxy decrypts: a site's own certificate is checked
// against the system's trust store, unless the site is in the user's own
// network or the user sent the request there. A client that trusts the
// proxy's root must still see a forged site as untrusted.
//
// Two machines on a wire: the proxy and its clients "here", the public sites
// on "there" (an address outside every private range), the user's LAN server
// on "there"'s private address and a development server on "here"'s loopback.
// Names lead there through "here"'s own /etc/hosts. The trust store is a test
// CA of this process's own, through SSL_CERT_FILE, as OpenSSL reads it.
//
// A binary of its own: the onward TLS context reads its trust store once per
// process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bc_make_cert.h"
#include "certificates.h"
#include "file_bytes.h"
#include "other_machine.h"
#include "ports.h"
#include "preferences.h"
#include "proxy.h"
#include "raw_client.h"
#include "run_within.h"
#include "temp_dir.h"
#include "test_issuer.h"
#include "test_server.h"

namespace veltrox::proxy {
namespace {

using ::testing::HasSubstr;
using veltrox::engine::testing::RawClient;
using veltrox::testing::LeafBy;
using veltrox::testing::ListenOn;
using veltrox::testing::NewTestIssuer;
using veltrox::testing::PresentedCertificate;
using veltrox::testing::OtherMachine;
using veltrox::testing::ProgramResult;
using veltrox::testing::Reply;
using veltrox::testing::RunWithin;
using veltrox::testing::TempDir;
using veltrox::testing::TestIssuer;
using veltrox::testing::TestServer;

constexpr std::chrono::seconds kLimit(60);  // when a client is given up on, never how fast it is

class OnwardCertificatesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The machine's trust store for this process: one CA, the public sites'.
    trusted_ = new TestIssuer(NewTestIssuer("Onward test public CA"));
    store_ = new TempDir("store");
    const std::string bundle = store_->path() + "/ca.pem";
    veltrox::testing::WriteFileBytes(bundle, bc::CertToPem(trusted_->cert.get()));
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    setenv("SSL_CERT_DIR", store_->path().c_str(), 1);
  }

  void SetUp() override {
    if (!machine_.Supported()) GTEST_SKIP() << machine_.Problem();
    ASSERT_TRUE(machine_.Ready()) << machine_.Problem();
    const std::string there = OtherMachine::TherePublicAddress();
    ASSERT_TRUE(machine_.SetHostsHere("127.0.0.1 localhost\n" + there +
                                      " valid.example.com forged.example.com expired.example.com"
                                      " wrong.example.com ruled.example.com\n" +
                                      OtherMachine::ThereAddress() + " lan.example.com\n"))
        << machine_.Problem();

    const TestIssuer attacker = NewTestIssuer("Onward test attacker");
    // name -> (address it listens on, what it presents; empty: the test server's self-signed one)
    const std::map<std::string, std::pair<std::string, PresentedCertificate>> sites = {
        {"valid.example.com", {there, LeafBy(*trusted_, "valid.example.com")}},
        {"forged.example.com", {there, LeafBy(attacker, "forged.example.com")}},
        {"expired.example.com", {there, LeafBy(*trusted_, "expired.example.com", true)}},
        {"wrong.example.com", {there, LeafBy(*trusted_, "other.example.org")}},
        {"ruled.example.com", {there, {}}},
        {"lan.example.com", {OtherMachine::ThereAddress(), {}}},
    };
    for (const auto& [name, site] : sites) {
      machine_.RunThere([&, name = name] {
        TestServer::Options options{.tls = true, .certificatePem = site.second.chainPem,
                                    .keyPem = site.second.keyPem, .listener = ListenOn(site.first.c_str())};
        servers_[name] = std::make_unique<TestServer>(
            [name](const auto&) { return Reply{.body = "page of " + name}; }, std::move(options));
      });
    }
    machine_.RunHere([&] {
      servers_["localhost"] = std::make_unique<TestServer>(
          [](const auto&) { return Reply{.body = "page of localhost"}; }, TestServer::Options{.tls = true});
    });

    ASSERT_TRUE(CreateRootCertificate());
    rootFile_ = folder_.path() + "/root.pem";
    veltrox::testing::WriteFileBytes(rootFile_, Preferences::GetString(kRootCertPreference));

    Settings settings;
    settings.decryptHttps = true;
    settings.allowRemoteClients = false;
    settings.record = record_;
    Handlers handlers;
    // The user's rule: a path on the development server is sent on to a site
    // that has a certificate of its own.
    const std::string ruled = "https://ruled.example.com:" + std::to_string(servers_["ruled.example.com"]->Port()) + "/";
    handlers.beforeRequest = [ruled](Session& s) {
      if (s.url.target == "/to-ruled") s.SetFullUrl(ruled);
    };
    handlers.systemNote = [this](const std::string& line) {
      std::lock_guard lock(notesSync_);
      notes_.push_back(line);
    };
    bool started = false;
    machine_.RunHere([&] { started = proxy_.Start(settings, handlers); });
    ASSERT_TRUE(started);
  }

  std::string UrlOf(const std::string& name, const std::string& path = "/") {
    const std::string host = name == "localhost" ? "127.0.0.1" : name;
    return "https://" + host + ":" + std::to_string(servers_.at(name)->Port()) + path;
  }

  // curl through the proxy, trusting only the proxy's root unless `insecure`.
  ProgramResult Curl(const std::string& url, bool insecure = false) {
    std::vector<std::string> argv{"curl", "-sS", "-v", "--max-time", "30", "--noproxy", "",
                                  "--proxy", "http://127.0.0.1:" + std::to_string(proxy_.Port()),
                                  "--cacert", rootFile_, url};
    if (insecure) argv.insert(argv.begin() + 1, "--insecure");
    ProgramResult result;
    machine_.RunHere([&] { result = RunWithin(kLimit, argv); });
    return result;
  }

  std::vector<std::string> Notes() {
    std::lock_guard lock(notesSync_);
    return notes_;
  }

  static inline TestIssuer* trusted_ = nullptr;
  static inline TempDir* store_ = nullptr;
  OtherMachine machine_;
  TempDir folder_{"onward"};
  std::string rootFile_;
  std::map<std::string, std::unique_ptr<TestServer>> servers_;
  std::shared_ptr<Record> record_ = std::make_shared<Record>(1 << 20);
  Proxy proxy_;
  std::mutex notesSync_;
  std::vector<std::string> notes_;
};

TEST_F(OnwardCertificatesTest, ClientSeesAnUntrustedLeafExactlyWhereTheSiteFailsItsCheck) {
  struct Case {
    const char* name;
    std::string site;
    std::string path;
    bool fails;
    const char* problem;  // the check's words in the log line
  } cases[] = {
      {"public name, valid certificate", "valid.example.com", "/", false, ""},
      {"public name, forged certificate", "forged.example.com", "/", true, "self-signed certificate in certificate chain"},
      {"public name, expired certificate", "expired.example.com", "/", true, "expired"},
      {"public name, certificate for another name", "wrong.example.com", "/", true, "hostname mismatch"},
      {"private address, self-signed", "lan.example.com", "/", false, ""},
      {"loopback, self-signed", "localhost", "/", false, ""},
      {"sent by the user's rule to a self-signed public site", "localhost", "/to-ruled", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = UrlOf(c.site, c.path);
    const std::string served = c.path == "/to-ruled" ? "page of ruled.example.com" : "page of " + c.site;
    const ProgramResult trusting = Curl(url);
    if (!c.fails) {
      EXPECT_EQ(trusting.exitCode, 0) << trusting.err;
      EXPECT_EQ(trusting.out, served);
      continue;
    }
    // curl: 60, the peer's certificate cannot be verified with the roots it has.
    EXPECT_EQ(trusting.exitCode, 60) << trusting.err;
    EXPECT_EQ(trusting.out, "");
    // A user who goes on anyway reaches the site, as without the proxy.
    const ProgramResult goingOn = Curl(url, true);
    EXPECT_EQ(goingOn.exitCode, 0) << goingOn.err;
    EXPECT_THAT(goingOn.err, HasSubstr(std::string("issuer: CN=") + kUntrustedIssuerName));
    EXPECT_EQ(goingOn.out, served);
  }

  // The connection made to check the site before the client's handshake is
  // the one its request then goes on.
  EXPECT_EQ(servers_.at("valid.example.com")->ConnectionCount(), 1u);

  // One line per failed site however often it was visited, saying why.
  const std::vector<std::string> notes = Notes();
  EXPECT_EQ(notes.size(), 3u) << ::testing::PrintToString(notes);
  for (const Case& c : cases) {
    if (!c.fails) continue;
    const std::string site = std::string(c.site) + ":" + std::to_string(servers_.at(c.site)->Port());
    int lines = 0;
    for (const std::string& note : notes) {
      if (note.starts_with("[系统] " + site + " ") && note.find(c.problem) != std::string::npos) ++lines;
    }
    EXPECT_EQ(lines, 1) << c.name;
  }
}

TEST_F(OnwardCertificatesTest, RequestThatCannotShowTheCertificateIsRefusedWithTheReason) {
  // An absolute https URL sent to the proxy in the clear: the client never
  // sees a certificate, so the proxy does not send the request on at all.
  const std::string site = "forged.example.com:" + std::to_string(servers_.at("forged.example.com")->Port());
  std::string answer;
  machine_.RunHere([&] {
    RawClient client(proxy_.Port());
    client.Send("GET https://" + site + "/ HTTP/1.1\r\nHost: " + site + "\r\nConnection: close\r\n\r\n");
    answer = client.ReadAll();
  });
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 502"));
  EXPECT_THAT(answer, HasSubstr(site + ": self-signed certificate in certificate chain"));
  EXPECT_EQ(servers_.at("forged.example.com")->RequestCount(), 0u);
  // The valid site goes on the same way.
  const std::string valid = "valid.example.com:" + std::to_string(servers_.at("valid.example.com")->Port());
  machine_.RunHere([&] {
    RawClient client(proxy_.Port());
    client.Send("GET https://" + valid + "/ HTTP/1.1\r\nHost: " + valid + "\r\nConnection: close\r\n\r\n");
    answer = client.ReadAll();
  });
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(answer, HasSubstr("page of valid.example.com"));
  // The record tells the two apart. Each is kept as its exchange ends, a
  // moment after the client has its answer.
  Record::Slice kept = record_->Read(0, -1);
  for (int i = 0; i < 1000 && kept.entries.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kept = record_->Read(0, -1);
  }
  ASSERT_EQ(kept.entries.size(), 2u);
  EXPECT_EQ(kept.entries[0]->status, 502);
  EXPECT_EQ(kept.entries[0]->failure, "certificate");
  EXPECT_THAT(kept.entries[0]->cause, HasSubstr("self-signed certificate"));
  EXPECT_EQ(kept.entries[1]->status, 200);
  EXPECT_EQ(kept.entries[1]->failure, "");
}

}  // namespace
}  // namespace veltrox::proxy
