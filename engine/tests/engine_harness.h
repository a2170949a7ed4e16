#pragma once

// Loads the built efd.dll as the program does, records what the hook receives
// and leaves edits in the slots, all through raw memory in the record layout.

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "asio.h"
#include "efd_boundary.h"
#include "raw_client.h"
#include "test_server.h"

#include <array>
#include <initializer_list>
#include <filesystem>
#include <cstdlib>
#include <csignal>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace veltrox::engine::testing {

using Word = RecordWord;

// The tests reach Asio and Beast by the core's names.
namespace asio = proxy::asio;
namespace beast = proxy::beast;
namespace http = proxy::http;
namespace ssl = proxy::ssl;
using proxy::tcp;

// Every function of efd.dll, typed as efd_boundary.h declares it.
#define EFD_FUNCTIONS(X)                                                                          \
  X(InitFiddler) X(CloseFiddler) X(StartSSL) X(AutoStartFiddlerProxy) X(SetBase64) X(sslGetKey)   \
  X(sslGetCert) X(sslSetKey) X(sslSetCert) X(rootCertIsTrusted) X(CreateRootCert) X(InstCert)     \
  X(removeCerts) X(rootCertExists) X(rootCertIsMachineTrusted) X(TakeSystemNotes) X(SetHookReads) \
  X(SetHookTakes) X(SetHttp2) X(SetOwnPages) X(SetRecord) X(ReadRecord)

struct Exports {
#define EFD_FUNCTION_POINTER(name) decltype(&::name) name = nullptr;
  EFD_FUNCTIONS(EFD_FUNCTION_POINTER)
#undef EFD_FUNCTION_POINTER
};

// The built library's functions, found by name in the library loaded the way
// the program loads it.
inline const Exports& Efd() {
  static Exports exports = [] {
    Exports e;
    void* library = dlopen(EFD_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      ADD_FAILURE() << "cannot load " << EFD_LIBRARY_PATH << ": " << dlerror();
      return e;
    }
    auto find = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, name));
      if (slot == nullptr) ADD_FAILURE() << "missing export " << name;
    };
#define EFD_FIND(name) find(e.name, #name);
    EFD_FUNCTIONS(EFD_FIND)
#undef EFD_FIND
    return e;
  }();
  return exports;
}

// One event as the hook saw it, copied out of the block.
struct Event {
  std::array<std::string, kBlockTexts> words;  // words 1 to 7
  std::uint32_t number = 0;
  std::uint32_t type = 0;
  const std::string& Url() const { return words[0]; }
};

inline Event ReadEvent(Word block) {
  Event e;
  for (std::size_t i = 0; i < kBlockTexts; ++i) e.words[i] = TextAt(ReadWord(block, i));
  e.number = static_cast<std::uint32_t>(ReadWord(block, kWordSessionId));
  e.type = static_cast<std::uint32_t>(ReadWord(block, kWordTypeCode));
  return e;
}

// Texts that slots point at; they must outlive the hook call, so they live as
// long as the process (a hook may return after its test has ended).
inline const char* KeepText(std::string text) {
  static std::mutex mutex;
  static auto* texts = new std::deque<std::string>;
  std::lock_guard lock(mutex);
  texts->push_back(std::move(text));
  return texts->back().c_str();
}

// Puts an edit into slot `index` (0-based) of the slot area.
inline void PutEdit(Word slots, std::size_t index, Word code, const std::string& text1,
                    const std::string& text2 = kUnusedText) {
  WriteWord(slots, index * kSlotWords, code);
  WriteWord(slots, index * kSlotWords + 1, reinterpret_cast<Word>(KeepText(text1)));
  WriteWord(slots, index * kSlotWords + 2, reinterpret_cast<Word>(KeepText(text2)));
}

// What the hook does: the test's function gets the decoded event and the slot
// area; every event is recorded.
class HookRecorder {
 public:
  using Behaviour = std::function<void(const Event&, Word slots)>;

  static HookRecorder& Instance() {
    static auto* recorder = new HookRecorder;
    return *recorder;
  }

  static void Hook(std::uintptr_t block, std::uintptr_t slots) { Instance().Handle(block, slots); }

  // A test whose behaviour captured its locals calls this before they go:
  // every call of the behaviour that returned before is then seen through.
  void Reset(Behaviour behaviour = {}) {
    std::lock_guard lock(mutex_);
    events_.clear();
    behaviour_ = std::move(behaviour);
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<Event> EventsOfType(std::uint32_t type) const {
    std::vector<Event> out;
    for (auto& e : Events()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }

  bool WaitForEvents(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }

 private:
  void Handle(std::uintptr_t block, std::uintptr_t slots) {
    Event event = ReadEvent(block);
    Behaviour behaviour;
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      behaviour = behaviour_;
    }
    arrived_.notify_all();
    if (!behaviour) return;
    behaviour(event, slots);
    // Passed through the lock once more, so that a Reset after the hook call
    // is ordered after everything the behaviour read.
    std::lock_guard lock(mutex_);
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Event> events_;
  Behaviour behaviour_;
};

// The project's test server, owned; its port never holds "443" (ports.h).
class OriginServer {
 public:
  using Handler = veltrox::testing::TestServer::Handler;
  OriginServer() : OriginServer(nullptr) {}
  explicit OriginServer(Handler handler)
      : server_(handler ? std::make_unique<veltrox::testing::TestServer>(handler)
                        : std::make_unique<veltrox::testing::TestServer>()) {}
  std::uint16_t Port() const { return server_->Port(); }
  std::string Url(std::string_view path = "/") const { return server_->Url(path); }
  std::vector<veltrox::testing::RecordedRequest> Requests() const { return server_->Requests(); }
  std::size_t RequestCount() const { return server_->RequestCount(); }
  std::size_t ConnectionCount() const { return server_->ConnectionCount(); }

 private:
  std::unique_ptr<veltrox::testing::TestServer> server_;
};


using veltrox::testing::FreePort;

inline HookRecorder& Recorder() { return HookRecorder::Instance(); }

// Starts the engine with the recording hook on a free port; 0 when it would not.
inline std::uint16_t StartEngine() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint16_t port = FreePort();
    if (Efd().InitFiddler(port, reinterpret_cast<std::uintptr_t>(&HookRecorder::Hook)) == 1) return port;
  }
  ADD_FAILURE() << "the engine did not start";
  return 0;
}

// A fixture whose engine runs with the recording hook for each test.
class RunningEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorder().Reset();
    port_ = StartEngine();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    Efd().CloseFiddler();
    Recorder().Reset();
    Efd().SetBase64("");
  }

  std::uint16_t port_ = 0;
};

struct CurlResult {
  int exitCode = -1;
  int status = 0;
  std::string headers;  // the last response's header block
  std::string body;
  std::string Header(const std::string& name) const {
    std::string lower;
    for (char c : headers) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n";
    for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key += ":";
    std::size_t at = lower.find(key);
    if (at == std::string::npos) return {};
    std::size_t begin = at + key.size();
    std::size_t end = headers.find("\r\n", begin);
    std::string value = headers.substr(begin, end - begin);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }
};

inline std::string ShellQuote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs curl through the proxy on `proxyPort`; `args` follow the proxy option.
inline CurlResult Curl(std::uint16_t proxyPort, const std::vector<std::string>& args) {
  char headerFile[] = "/tmp/engine-test-headers-XXXXXX";
  int fd = mkstemp(headerFile);
  close(fd);
  std::string command = "curl -s --max-time 30 -x http://127.0.0.1:" + std::to_string(proxyPort) + " -D " +
                        ShellQuote(headerFile);
  for (const auto& a : args) command += " " + ShellQuote(a);
  CurlResult result;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[65536];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.body.append(buffer, n);
  int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  FILE* headers = fopen(headerFile, "rb");
  std::string all;
  while (headers != nullptr && (n = fread(buffer, 1, sizeof buffer, headers)) > 0) all.append(buffer, n);
  if (headers != nullptr) fclose(headers);
  unlink(headerFile);
  // Interim answers (100 Continue) come first; the last header block is the response's.
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find("\r\n\r\n", pos);
    if (end == std::string::npos) end = all.size();
    std::string block = all.substr(pos, end - pos);
    if (block.starts_with("HTTP/")) result.headers = block + "\r\n";
    pos = end + 4;
  }
  if (!result.headers.empty()) std::sscanf(result.headers.c_str(), "HTTP/%*s %d", &result.status);
  return result;
}

// A one-shot gate that a test opens; waiting threads give up after a long
// while so that a fault fails the test instead of hanging it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The server's side of an answer in two pieces, on the first connection
// `listener` takes: the request's head is read, `head` (status line and
// fields, without the framing) goes with `first`, and `rest` follows once
// `go` opens; chunked, or with a Content-Length of both pieces.
inline void AnswerInTwoPieces(RawListener& listener, std::string head, const std::string& first,
                              const std::string& rest, bool chunked, Gate& go) {
  RawClient server = listener.Accept();
  server.ReadHeader();
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                  : "Content-Length: " + std::to_string(first.size() + rest.size()) + "\r\n\r\n";
  server.Send(head + (chunked ? Chunk(first) : first));
  if (!go.Wait(std::chrono::seconds(40))) return;
  server.Send(chunked ? Chunk(rest) + "0\r\n\r\n" : rest);
}


// Runs a test binary's tests with HOME, XDG_DATA_HOME and XDG_CONFIG_HOME in
// `root` (made here), GSettings in a key file and no session bus, and none of
// the variables that would send a client through another proxy or around
// one; `alsoUnset` names more that would steer a client. Before the first GIO
// call, which fixes the backend for the process.
inline int RunTestsInScratchHome(const std::filesystem::path& root, int argc, char** argv,
                                 std::initializer_list<const char*> alsoUnset = {}) {
  for (const char* sub : {"home", "data", "config"}) std::filesystem::create_directories(root / sub);
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                           "ALL_PROXY", "NO_PROXY"}) {
    unsetenv(name);
  }
  for (const char* name : alsoUnset) unsetenv(name);
  // A peer that hangs up must show as an error on the write, not end the tests.
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace veltrox::engine::testing
