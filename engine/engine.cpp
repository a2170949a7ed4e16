#include "engine.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "base64.h"
#include "body_text.h"
#include "desktop_proxy.h"
#include "edits.h"
#include "hook_takes.h"
#include "port_check.h"
#include "preferences.h"
#include "proxy.h"
#include "session_block.h"
#include "system_notes.h"
#include "text_encoding.h"
#include "text_scan.h"
#include "websocket_frame.h"

namespace veltrox::engine {
namespace {

// What the host's hook reads (SetHookReads); everything until it says.
struct HookReads {
  std::uint32_t events = kHookEveryEvent;
  std::uint32_t words = kHookEveryWord;
  bool Reports(EventType type) const { return (events & (1u << type)) != 0; }
  bool ReportsUrlsHolding443() const { return (events & kHookUrlsHolding443) != 0; }
  bool Reads(BlockWord word) const { return (words & (1u << word)) != 0; }
};

struct State {
  std::mutex control;  // Start and Stop, and the two members below
  proxy::Proxy proxy;
  DesktopProxy desktop;
  std::mutex settings;  // the fields below
  bool decryptHttps = false;
  bool registerSystemProxy = false;
  bool http2 = false;
  std::string base64Pattern;
  HookReads reads;
  // The URLs the hook acts on (SetHookTakes); null: every URL. Read on I/O
  // threads with every request, so swapped whole, never changed in place.
  std::shared_ptr<const HookTakes> takes;
  std::string ownPagesSocket;
  std::uint64_t recordBudget = 0;
  // The record of the last start, read by ReadRecord from any thread.
  std::shared_ptr<proxy::Record> record;
};

State& TheState() {
  // Never destroyed: hook threads may still deliver while the process exits.
  static State* state = new State;
  return *state;
}

std::string Base64Pattern() {
  State& state = TheState();
  std::lock_guard lock(state.settings);
  return state.base64Pattern;
}

std::string Decimal(std::uint64_t n) { return std::to_string(n); }

// The further endpoint that speaks TLS as "localhost" beside the main port.
constexpr long long kLocalhostTlsPort = 7777;
// A day: a longer wait is a typing slip, not a wish.
constexpr long long kLongestTimeoutMs = 24LL * 60 * 60 * 1000;

// Knobs for tuning and for tests, outside the named preferences: read from the
// environment once per start. A value that is not a whole number from `min`
// to `max` is ignored for `fallback`.
long long FromEnvironment(const char* name, long long min, long long max, long long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  return WholeNumberIn(text, min, max).value_or(fallback);
}

// Sessions whose URL holds "443" anywhere are left alone, unless the host
// asked to judge them itself. The Windows edition's engine told such sessions
// from the HTTPS ones it could not read by these three characters, wherever
// they stand, and hosts written for it know that a rule for such a URL never
// fires; a host that asks for nothing new keeps that.
bool Reported(const HookReads& reads, const std::string& urlText) {
  return reads.ReportsUrlsHolding443() || !ContainsText(urlText, "443");
}

// The body bytes in base64 when the URL matches the stored pattern.
std::optional<std::string> Base64BodyWord(const std::string& urlText, const std::string& rawBody) {
  std::string pattern = Base64Pattern();
  if (!pattern.empty() && ContainsText(urlText, pattern)) return Base64Encode(rawBody);
  return std::nullopt;
}

// Tells the hook that a request its edit sent on got no answer from there,
// and why. Its edits are not read.
void DeliverSentOnFailed(HookFunction hook, const HookReads& reads, const std::string& urlText,
                         std::uint32_t sessionId, const std::string& cause) {
  std::array<std::string, kBlockTexts> texts;
  if (reads.Reads(kWordUrl)) texts[kWordUrl] = urlText;
  texts[kWordHeaders] = Utf8ToGb18030(cause);
  EventRecord record(std::move(texts), sessionId, kTypeSentOnFailed);
  hook(record.BlockAddress(), record.SlotsAddress());
}

// The address of the last URL edit of a send event when it is one the
// session could not take: the request stays where it was.
std::optional<std::string> RefusedUrlEdit(const proxy::Session& session, std::uintptr_t slots) {
  std::optional<std::string> refused;
  for (const Edit& edit : ReadEdits(slots)) {
    if (edit.code != kEditSetUrl) continue;
    const std::string wanted = TextAt(edit.text1);
    if (Gb18030ToUtf8(wanted) != session.FullUrl()) {
      refused = wanted;
    } else {
      refused.reset();
    }
  }
  return refused;
}

void ApplyEdits(proxy::Session& session, std::uintptr_t slots) {
  const std::vector<Edit> edits = ReadEdits(slots);
  // The page's own URL, before any edit sends the request elsewhere.
  std::optional<proxy::Url> asAsked;
  const auto keepsLocalOrigin = [](const Edit& edit) {
    return edit.code == kEditKeepLocalOrigin || edit.code == kEditKeepLocalOriginByPrefix;
  };
  for (const Edit& edit : edits) {
    if (keepsLocalOrigin(edit) && !session.hasResponse) asAsked = session.url;
  }
  for (const Edit& edit : edits) {
    if (keepsLocalOrigin(edit)) {
      // The pair is UTF-8 already, as the session's URL is: taken as it came.
      if (asAsked) {
        session.localOrigin = proxy::LocalOrigin{
            *asAsked, AddressPair{TextAt(edit.text1), TextAt(edit.text2), edit.code == kEditKeepLocalOrigin}};
      }
      continue;
    }
    if (edit.code < kEditReplaceInResponseBody || edit.code > kEditPutHeaderOrReplaceInPayload) continue;
    // Around every edit of a session, as the Windows edition's engine did:
    // the response body is taken off its chunks and content codings first,
    // so that the edit acts on the text the hook was shown, and the request
    // body after it, whatever the edit touched. Either way the length headers
    // then say what goes out. Hosts written for that engine see the same.
    session.DecodeResponseBody();
    ApplySessionEdit(session, edit.code, TextAt(edit.text1), TextAt(edit.text2));
    session.DecodeRequestBody();
  }
}

// A word's text when the hook reads that word; made only then.
template <class Make>
std::string WordText(const HookReads& reads, BlockWord word, Make make) {
  return reads.Reads(word) ? make() : std::string();
}

void DeliverSessionEvent(HookFunction hook, const HookReads& reads, proxy::Session& session, EventType type) {
  std::string urlText = Utf8UrlToGb18030(session.FullUrl());
  if (!Reported(reads, urlText)) return;
  const bool send = type == kTypeSend;
  // Reported sessions keep their response for the recv event, whole when the
  // hook reads its body, so that its edits can apply.
  if (send && reads.Reports(kTypeRecv)) session.bufferResponse = true;
  if (!reads.Reports(type)) return;
  const proxy::HeaderList& headers = send ? session.requestHeaders : session.responseHeaders;
  const std::string& rawBody = send ? session.requestBody : session.responseBody;
  std::uint64_t length = rawBody.size();
  if (send && session.requestBodyStreamed) length = session.requestBodyDeclaredLength;
  if (!send && session.responseBodyStreamed) length = session.responseBodyDeclaredLength;
  // Word 5: the body in base64, or the body with its content codings undone
  // as text.
  std::optional<std::string> base64;
  std::string decoded;
  std::optional<BodyText> bodyText;
  if (reads.Reads(kWordBody)) {
    base64 = Base64BodyWord(urlText, rawBody);
    const bool encoded = headers.Has("Content-Encoding");
    if (!base64 && encoded) decoded = send ? session.DecodedRequestBody() : session.DecodedResponseBody();
    if (!base64) bodyText.emplace(encoded ? decoded : rawBody, CharsetOf(headers.Get("Content-Type")));
  }
  std::array<std::string, kBlockTexts> texts = {
      reads.Reads(kWordUrl) ? std::move(urlText) : std::string(),
      WordText(reads, kWordHeaders,
               [&] { return Utf8ToGb18030(send ? session.RequestHeaderText() : session.ResponseHeaderText()); }),
      WordText(reads, kWordCookie, [&] { return Utf8ToGb18030(session.requestHeaders.Get("Cookie")); }),
      WordText(reads, kWordProcess, [&] { return Utf8ToGb18030(session.clientProcess); }),
      base64 ? std::move(*base64) : std::string(),
      WordText(reads, kWordContentType, [&] { return Utf8ToGb18030(session.responseHeaders.Get("Content-Type")); }),
      WordText(reads, kWordBodyLength, [&] { return Decimal(length); }),
  };
  EventRecord record(std::move(texts), session.id, type);
  if (bodyText) record.PointWordAt(kWordBody, bodyText->c_str());
  hook(record.BlockAddress(), record.SlotsAddress());
  ApplyEdits(session, record.SlotsAddress());
  if (send && reads.Reports(kTypeSentOnFailed)) {
    if (std::optional<std::string> refused = RefusedUrlEdit(session, record.SlotsAddress())) {
      DeliverSentOnFailed(hook, reads, *refused, session.id,
                          "the engine does not send requests to this address, so the request went to its own URL");
    }
  }
}

void DeliverMessage(HookFunction hook, const HookReads& reads, proxy::WebSocketMessage& message) {
  std::array<std::string, kBlockTexts> texts = {
      WordText(reads, kWordUrl, [&] { return std::string(proxy::WebSocketFrameTypeName(message.opcode)); }),
      WordText(reads, kWordHeaders, [&] { return Decimal(message.opcode == 8 ? message.closeCode : 0); }),
      WordText(reads, kWordCookie, [&] { return Decimal(message.id); }),
      WordText(reads, kWordProcess, [&] { return std::string(message.fin ? "True" : "False"); }),
      WordText(reads, kWordBody, [&] { return Utf8ToGb18030(message.payload); }),
      WordText(reads, kWordContentType, [&] { return std::string(message.outbound ? "True" : "False"); }),
      WordText(reads, kWordBodyLength, [&] { return Decimal(message.payload.size()); }),
  };
  EventRecord record(std::move(texts), message.id, kTypeWebSocket);
  hook(record.BlockAddress(), record.SlotsAddress());
  for (const Edit& edit : ReadEdits(record.SlotsAddress())) {
    if (edit.code != kEditPutHeaderOrReplaceInPayload && edit.code != kEditSetPayload) continue;
    ApplyMessageEdit(message, edit.code, TextAt(edit.text1), TextAt(edit.text2));
  }
}

}  // namespace

Engine& Engine::Instance() {
  static Engine engine;
  return engine;
}

void Engine::SetDecryptHttps(bool on) {
  State& state = TheState();
  std::lock_guard lock(state.settings);
  state.decryptHttps = on;
}

void Engine::SetRegisterSystemProxy(bool on) {
  State& state = TheState();
  std::lock_guard lock(state.settings);
  state.registerSystemProxy = on;
}

void Engine::SetBase64Pattern(std::string pattern) {
  State& state = TheState();
  std::lock_guard lock(state.settings);
  state.base64Pattern = std::move(pattern);
}

void Engine::SetHookReads(std::uint32_t events, std::uint32_t words) {
  State& state = TheState();
  std::lock_guard lock(state.settings);
  state.reads = HookReads{.events = events, .words = words};
}

void Engine::SetHttp2(bool on) {
  State& state = TheState();
  std::lock_guard lock(state.settings);
  state.http2 = on;
}

void Engine::SetHookTakes(std::optional<std::vector<std::string>> leadingTexts) {
  std::shared_ptr<const HookTakes> takes;
  if (leadingTexts) takes = std::make_shared<const HookTakes>(*leadingTexts);
  std::atomic_store(&TheState().takes, std::move(takes));
}

void Engine::SetOwnPages(std::string socketPath) {
  State& state = TheState();
  std::lock_guard lock(state.settings);
  state.ownPagesSocket = std::move(socketPath);
}

void Engine::SetRecord(std::uint64_t budgetBytes) {
  State& state = TheState();
  std::lock_guard lock(state.settings);
  state.recordBudget = budgetBytes;
}

std::shared_ptr<proxy::Record> Engine::CurrentRecord() {
  State& state = TheState();
  std::lock_guard lock(state.settings);
  return state.record;
}

bool Engine::Start(std::int32_t port, std::uintptr_t hookAddress) {
  State& state = TheState();
  std::lock_guard control(state.control);
  auto hook = reinterpret_cast<HookFunction>(hookAddress);
  auto listenPort = static_cast<std::uint16_t>(static_cast<std::uint32_t>(port) & 0xffff);
  // A start on a port that another program holds fails before the service
  // that runs is touched: it goes on as it was, and the log says so.
  if (state.proxy.IsRunning() && state.proxy.Port() != listenPort &&
      (listenPort == 0 || ExaminePort(listenPort).bindError != 0)) {
    AddSystemNote("[系统] 端口 " + std::to_string(listenPort) + " 无法监听, 服务仍在端口 " +
                  std::to_string(state.proxy.Port()) + " 上运行");
    return false;
  }
  state.proxy.Stop();
  state.desktop.Restore();
  if (listenPort == 0) return false;

  proxy::Preferences::SetBool("fiddler.network.streaming.abortifclientaborts", true);
  proxy::Settings settings;
  settings.port = listenPort;
  settings.allowRemoteClients = true;
  settings.abortWithClient = proxy::Preferences::GetBool("fiddler.network.streaming.abortifclientaborts", false);
  settings.localhostTlsPort =
      static_cast<std::uint16_t>(FromEnvironment("VELTROX_LOCALHOST_TLS_PORT", 0, 65535, kLocalhostTlsPort));
  settings.responseTimeout = std::chrono::milliseconds(
      FromEnvironment("VELTROX_RESPONSE_TIMEOUT_MS", 1, kLongestTimeoutMs, settings.responseTimeout.count()));
  settings.idleTimeout = std::chrono::milliseconds(
      FromEnvironment("VELTROX_IDLE_TIMEOUT_MS", 1, kLongestTimeoutMs, settings.idleTimeout.count()));
  bool registerSystemProxy = false;
  HookReads reads;
  {
    std::lock_guard lock(state.settings);
    settings.decryptHttps = state.decryptHttps;
    settings.http2 = state.http2;
    registerSystemProxy = state.registerSystemProxy;
    reads = state.reads;
    settings.ownPagesSocket = state.ownPagesSocket;
    // Each start begins a new record, or none.
    state.record = state.recordBudget > 0 ? std::make_shared<proxy::Record>(state.recordBudget) : nullptr;
    settings.record = state.record;
  }
  Chain chain = state.desktop.PrepareStart(listenPort);
  settings.upstreamProxy = std::move(chain.http);
  settings.secureUpstreamProxy = std::move(chain.https);
  settings.upstreamFor = std::move(chain.choose);
  // One set of handlers per start, replacing the last: every event reaches the
  // hook once however often the engine was restarted.
  proxy::Handlers handlers;
  if (hook != nullptr) {
    // The send handler also marks the sessions whose response is reported.
    if (reads.Reports(kTypeSend) || reads.Reports(kTypeRecv)) {
      handlers.beforeRequest = [hook, reads](proxy::Session& s) { DeliverSessionEvent(hook, reads, s, kTypeSend); };
    }
    if (reads.Reports(kTypeRecv)) {
      handlers.beforeResponse = [hook, reads](proxy::Session& s) { DeliverSessionEvent(hook, reads, s, kTypeRecv); };
    }
    if (reads.Reports(kTypeWebSocket)) {
      handlers.webSocketMessage = [hook, reads](proxy::Session&, proxy::WebSocketMessage& m) {
        DeliverMessage(hook, reads, m);
      };
    }
  }
  if (hook != nullptr) {
    // Asked on the I/O thread with every request, so that one no rule of the
    // host's can take never waits for a hook thread; the texts in force when
    // its head arrived decide.
    handlers.takes = [](const proxy::Session& s) {
      const std::shared_ptr<const HookTakes> takes = std::atomic_load(&TheState().takes);
      return !takes || takes->Takes(s.FullUrl());
    };
  }
  if (hook != nullptr && reads.Reports(kTypeSentOnFailed)) {
    handlers.sentOnFailed = [hook, reads](proxy::Session& s, const std::string& cause) {
      DeliverSentOnFailed(hook, reads, Utf8ToGb18030(s.FullUrl()), s.id, cause);
    };
  }
  // Sites whose certificate failed its check, for the program's log.
  handlers.systemNote = [](const std::string& line) { AddSystemNote(line); };
  handlers.holdRequestBody = reads.Reports(kTypeSend) && reads.Reads(kWordBody);
  handlers.holdResponseBody = reads.Reports(kTypeRecv) && reads.Reads(kWordBody);
  handlers.clientProcess = reads.Reports(kTypeSend) && reads.Reads(kWordProcess);
  const std::uint16_t tlsPort = settings.localhostTlsPort;
  if (!state.proxy.Start(std::move(settings), std::move(handlers))) return false;
  if (registerSystemProxy) state.desktop.Register(state.proxy.Port());
  if (tlsPort != 0 && tlsPort != listenPort && state.proxy.LocalhostTlsPort() == 0) {
    AddSystemNote("[系统] 端口 " + std::to_string(tlsPort) + " 无法监听: https://localhost:" +
                  std::to_string(tlsPort) + "/ 的入口没有启动, 代理端口不受影响");
  }
  return true;
}

void Engine::Stop() {
  State& state = TheState();
  std::lock_guard control(state.control);
  state.proxy.Stop();
  state.desktop.Restore();
}

}  // namespace veltrox::engine
