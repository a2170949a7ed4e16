// Real HTTP clients through the engine's decrypting proxy to a real web server,
// Debian's nginx on loopback: curl, Python's urllib, Node's http and https
// modules and apt, each over https that the proxy decrypts with its root and
// over plain http, for bodies on both sides of a TLS record (16 KiB) up to a
// few megabytes. The bytes each client got are compared with the files
// served; every client run has a time bound, so a stall fails rather than
// hangs. Like the HTTPS tests, this executable runs in a desktop of its own:
// main() points HOME and the XDG folders at a temporary folder.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "engine_harness.h"
#include "file_bytes.h"
#include "nginx.h"
#include "payload.h"
#include "run_within.h"
#include "temp_dir.h"

namespace veltrox::engine::testing {
namespace {

using veltrox::testing::ReadFileBytes;
using veltrox::testing::WriteFileBytes;

namespace fs = std::filesystem;
using veltrox::testing::Nginx;
using veltrox::testing::ProgramResult;
using veltrox::testing::RunWithin;

// Only when to give up on a client: a sanitizer build on a busy machine is slow.
constexpr auto kLimit = std::chrono::seconds(240);
constexpr std::size_t kSizes[] = {1, 16384, 16385, (std::size_t{1} << 20) + 3, 5'000'011};

fs::path& Root() {
  static fs::path root;
  return root;
}



using veltrox::testing::Payload;

std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// What a client says of each body it got: status, length and SHA-256.
std::string Line(int status, const std::string& body) {
  return std::to_string(status) + " " + std::to_string(body.size()) + " " + Sha256(body);
}

std::string Explain(const ProgramResult& r) {
  return (r.timedOut ? "stalled: killed at the time limit\n" : "exit " + std::to_string(r.exitCode) + "\n") +
         "stdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// Whether the hook saw a request for `url`: the client went through the proxy,
// and over https the proxy decrypted it.
bool HookSaw(const std::string& url) {
  for (const Event& e : Recorder().EventsOfType(kTypeSend)) {
    if (e.Url() == url) return true;
  }
  return false;
}

// The files nginx serves: /bodies/<size>.bin for each size.
const fs::path& Site() {
  static const fs::path site = [] {
    const fs::path folder = Root() / "site";
    for (std::size_t size : kSizes) WriteFileBytes(folder / "bodies" / (std::to_string(size) + ".bin"), Payload(size));
    return folder;
  }();
  return site;
}

// The engine with HTTPS interception and a fresh root, as the start command
// leaves it, and nginx serving the same site over http and https.
class ClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Nginx::Path().empty()) GTEST_SKIP() << "nginx is installed by scripts/setup.sh --tests";
    Recorder().Reset();
    ASSERT_EQ(Efd().CreateRootCert(), 1);
    rootFile_ = (Root() / "root.pem").string();
    WriteFileBytes(rootFile_, Efd().sslGetCert());
    Efd().StartSSL(1);
    Efd().AutoStartFiddlerProxy(0);
    port_ = StartEngine();
    ASSERT_NE(port_, 0);
    for (bool tls : {false, true}) {
      auto& server = tls ? https_ : http_;
      server = std::make_unique<Nginx>(veltrox::testing::NginxSite{.root = Site().string(), .tls = tls});
      ASSERT_TRUE(server->Ok()) << server->Errors();
    }
  }
  void TearDown() override {
    Efd().CloseFiddler();
    Efd().StartSSL(0);
    Recorder().Reset();
  }

  std::string Proxy() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const Nginx& Server(bool tls) const { return tls ? *https_ : *http_; }

  std::string rootFile_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Nginx> http_, https_;
};

// A client fetches the URLs in order, in one run, and says what it got of each.
struct Client {
  const char* name;
  // Runs the client; its lines, one per URL, are read from the result's output.
  std::function<ProgramResult(const std::string& proxy, const std::string& caFile,
                              const std::vector<std::string>& urls, std::vector<std::string>& lines)>
      fetch;
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

ProgramResult Script(const std::vector<std::string>& interpreter, const std::string& proxy, const std::string& caFile,
                     const std::vector<std::string>& urls, std::vector<std::string>& lines) {
  std::vector<std::string> argv = interpreter;
  argv.push_back(proxy);
  argv.push_back(caFile);
  argv.insert(argv.end(), urls.begin(), urls.end());
  ProgramResult r = RunWithin(kLimit, argv);
  lines = SplitLines(r.out);
  return r;
}

const Client kClients[] = {
    {"curl",
     [](const std::string& proxy, const std::string& caFile, const std::vector<std::string>& urls,
        std::vector<std::string>& lines) {
       // One run for all, so later bodies come on a kept connection.
       const veltrox::testing::TempDir out("curl");
       std::vector<std::string> argv = {"curl", "-sS", "-x", proxy, "--cacert", caFile, "-w", "%{http_code}\\n"};
       for (std::size_t i = 0; i < urls.size(); ++i) {
         argv.insert(argv.end(), {"-o", out / std::to_string(i), urls[i]});
       }
       ProgramResult r = RunWithin(kLimit, argv);
       const std::vector<std::string> statuses = SplitLines(r.out);
       for (std::size_t i = 0; i < statuses.size() && i < urls.size(); ++i) {
         const int status = std::atoi(statuses[i].c_str());
         const std::string body = ReadFileBytes(out / std::to_string(i));
         lines.push_back(Line(status, body));
         if (status != 200) r.err += urls[i] + " answered " + statuses[i] + ": " + body.substr(0, 300) + "\n";
       }
       return r;
     }},
    {"Python urllib",
     [](const std::string& proxy, const std::string& caFile, const std::vector<std::string>& urls,
        std::vector<std::string>& lines) {
       return Script({"python3", CLIENTS_DIR "/fetch.py"}, proxy, caFile, urls, lines);
     }},
    {"Node http and https",
     [](const std::string& proxy, const std::string& caFile, const std::vector<std::string>& urls,
        std::vector<std::string>& lines) {
       return Script({"node", CLIENTS_DIR "/fetch.js"}, proxy, caFile, urls, lines);
     }},
};

void PrintTo(const Client& client, std::ostream* out) { *out << client.name; }

class EachClientTest : public ClientsTest, public ::testing::WithParamInterface<Client> {};

TEST_P(EachClientTest, GetsEveryBodyWholeOverDecryptedHttpsAndHttp) {
  const Client& client = GetParam();
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "https" : "http");
    std::vector<std::string> urls, expected;
    for (std::size_t size : kSizes) {
      const std::string name = "bodies/" + std::to_string(size) + ".bin";
      urls.push_back(Server(tls).Url("/" + name));
      expected.push_back(Line(200, ReadFileBytes(Site() / name)));
    }
    std::vector<std::string> lines;
    const ProgramResult r = client.fetch(Proxy(), rootFile_, urls, lines);
    ASSERT_EQ(r.exitCode, 0) << Explain(r);
    EXPECT_EQ(lines, expected) << "status, length and SHA-256 of each body, in order of size\n" << r.err;
    for (const std::string& url : urls) EXPECT_TRUE(HookSaw(url)) << url << " went around the proxy";
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, EachClientTest, ::testing::ValuesIn(kClients),
                         [](const ::testing::TestParamInfo<Client>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

// apt as a user runs it against a small repository of its own: a flat
// repository of packages built here (one smaller than a TLS record, one just
// over, one of megabytes), indexed by apt-ftparchive and served by nginx,
// through the proxy over http and over https that the proxy decrypts. apt
// checks every file it fetches against the repository's hashes.
class AptTest : public ClientsTest {
 protected:
  struct Package {
    std::string name;
    std::size_t payload;
    std::string file;  // the built .deb, as nginx serves it
  };

  static std::vector<Package>& Packages() {
    static std::vector<Package> packages = [] {
      std::vector<Package> built = {{"veltrox-check-small", 1, {}},
                                    {"veltrox-check-medium", 16385, {}},
                                    {"veltrox-check-large", 5'000'011, {}}};
      const fs::path repository = Site() / "debian";
      fs::create_directories(repository);
      for (Package& p : built) {
        const fs::path tree = Root() / "packages" / p.name;
        WriteFileBytes(tree / "DEBIAN/control", "Package: " + p.name +
                                           "\nVersion: 1.0\nArchitecture: all\nMaintainer: Veltrox tests "
                                           "<tests@localhost>\nDescription: payload of the apt client test\n");
        WriteFileBytes(tree / "usr/share" / p.name / "payload", Payload(p.payload));
        p.file = (repository / (p.name + "_1.0_all.deb")).string();
        // Stored, not compressed: the .deb is as large as its payload.
        const ProgramResult r = RunWithin(kLimit, {"dpkg-deb", "-Znone", "--root-owner-group", "-b", tree.string(), p.file});
        EXPECT_EQ(r.exitCode, 0) << Explain(r);
      }
      for (const char* index : {"packages", "release"}) {
        const ProgramResult r = RunWithin(kLimit, {"apt-ftparchive", index, "."}, {}, repository.string());
        EXPECT_EQ(r.exitCode, 0) << Explain(r);
        WriteFileBytes(repository / (std::string(index) == "packages" ? "Packages" : "Release"), r.out);
      }
      return built;
    }();
    return packages;
  }

  // apt's own configuration, read before any other: only the test's folders,
  // its sources, its proxy and the proxy's root, nothing of the machine's.
  std::vector<std::string> AptEnvironment(const fs::path& state, const std::string& source) const {
    const fs::path empty = state / "empty";
    for (const char* folder : {"empty", "lists/partial", "cache/archives/partial", "log", "out"}) {
      fs::create_directories(state / folder);
    }
    WriteFileBytes(state / "status", "");
    WriteFileBytes(state / "sources.list", "deb [trusted=yes] " + source + " ./\n");
    std::string conf;
    auto set = [&](const std::string& name, const std::string& value) { conf += name + " \"" + value + "\";\n"; };
    set("Dir::Etc::main", "/dev/null");
    set("Dir::Etc::parts", empty.string());
    set("Dir::Etc::sourcelist", (state / "sources.list").string());
    set("Dir::Etc::sourceparts", empty.string());
    set("Dir::Etc::preferences", "/dev/null");
    set("Dir::Etc::preferencesparts", empty.string());
    set("Dir::Etc::trusted", "/dev/null");
    set("Dir::Etc::trustedparts", empty.string());
    set("Dir::State", state.string());
    set("Dir::State::lists", (state / "lists").string());
    set("Dir::State::status", (state / "status").string());
    set("Dir::Cache", (state / "cache").string());
    set("Dir::Log", (state / "log").string());
    // As root apt would hand its downloads to the _apt user, who may not
    // enter the test's private folders.
    set("APT::Sandbox::User", getuid() == 0 ? "root" : "");
    set("Acquire::Languages", "none");
    set("Acquire::Retries", "0");
    set("Acquire::http::Proxy", Proxy());
    set("Acquire::https::Proxy", Proxy());
    set("Acquire::https::CAInfo", rootFile_);
    WriteFileBytes(state / "apt.conf", conf);
    return {"APT_CONFIG=" + (state / "apt.conf").string(), "LC_ALL=C"};
  }
};

TEST_F(AptTest, UpdatesAndDownloadsEveryPackageOverDecryptedHttpsAndHttp) {
  const std::vector<Package>& packages = Packages();
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "https" : "http");
    const veltrox::testing::TempDir state("apt");
    const std::vector<std::string> environment = AptEnvironment(state.path(), Server(tls).Url("/debian/"));
    const ProgramResult update = RunWithin(kLimit, {"apt-get", "-q", "update"}, environment);
    ASSERT_EQ(update.exitCode, 0) << Explain(update);
    std::vector<std::string> download = {"apt-get", "-q", "download"};
    for (const Package& p : packages) download.push_back(p.name);
    const ProgramResult got = RunWithin(kLimit, download, environment, state / "out");
    ASSERT_EQ(got.exitCode, 0) << Explain(got);
    EXPECT_EQ(got.err.find("Hash Sum mismatch"), std::string::npos) << got.err;
    for (const Package& p : packages) {
      SCOPED_TRACE(p.name);
      const fs::path file = p.file;
      const std::string fetched = ReadFileBytes(fs::path(state.path()) / "out" / file.filename());
      const std::string served = ReadFileBytes(file);
      EXPECT_EQ(fetched.size(), served.size());
      EXPECT_TRUE(fetched == served) << "the bytes differ";
      EXPECT_TRUE(HookSaw(Server(tls).Url("/debian/./" + file.filename().string())))
          << "the download went around the proxy";
    }
  }
}

}  // namespace
}  // namespace veltrox::engine::testing

int main(int argc, char** argv) {
  const veltrox::testing::TempDir folder("clients");
  veltrox::engine::testing::Root() = folder.path();
  return veltrox::engine::testing::RunTestsInScratchHome(folder.path(), argc, argv, {"NODE_OPTIONS", "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "PYTHONHTTPSVERIFY"});
}
