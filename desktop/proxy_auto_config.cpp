#include "proxy_auto_config.h"

#include <curl/curl.h>
#include <pacparser.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "text_scan.h"

namespace veltrox {
namespace {

constexpr std::size_t kLargestFile = std::size_t{4} << 20;

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsNameChar(char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_'; }

// host[:port] or [v6][:port]; nothing when it is neither.
std::optional<std::pair<std::string, int>> HostAndPort(std::string_view address, int defaultPort) {
  std::string_view host = address;
  std::string_view port;
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return IsAlnum(c) || c == ':' || c == '.';
        })) {
      return std::nullopt;
    }
  } else {
    if (const std::size_t colon = address.find(':'); colon != std::string_view::npos) {
      host = address.substr(0, colon);
      port = address.substr(colon + 1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsNameChar)) return std::nullopt;
  }
  std::optional<long long> number = defaultPort;
  if (!port.empty() || address.ends_with(':')) number = WholeNumberIn(port, 1, 65535);
  if (!number) return std::nullopt;
  return std::pair{std::string(host), static_cast<int>(*number)};
}

// The URL as it may stand between single quotes in a line of script: what is
// not the plain ASCII of URLs (quotes, backslashes, blanks, controls, bytes of
// other scripts) percent-encoded.
std::string QuotableUrl(std::string_view url) {
  static constexpr std::string_view kKept = "-._~:/?#[]@!$&()*+,;=%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : url) {
    if (IsAlnum(c) || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

bool IsQuotableHost(std::string_view host) {
  return !host.empty() && host.size() <= 255 &&
         std::all_of(host.begin(), host.end(), [](char c) { return IsNameChar(c) || c == ':'; });
}

// pacparser's one JavaScript context, and the script it holds; all under Lock().
std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}
bool gContext = false;
const ProxyAutoConfig* gLoaded = nullptr;
std::string gMessages;  // what pacparser reported during the call under way

int CollectMessage(const char* format, va_list arguments) {
  char text[1024];
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  if (length > 0) gMessages.append(text, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof text - 1));
  return length;
}

// pacparser's report in one line: the script's own error where there is one
// ("PAC script:3: SyntaxError: missing } after function body"), else its own.
std::string TakeMessages(std::string_view fallback) {
  std::string script;
  std::string library;
  bool inScriptError = false;
  for (const TextLine& line : SplitLines(gMessages)) {
    std::string_view content = TrimBlanks(line.content);
    if (content.empty()) continue;
    if (content.starts_with("JSERROR: ")) {
      inScriptError = true;
      content.remove_prefix(9);
    } else if (content.starts_with("pacparser.c: ")) {
      inScriptError = false;
      content.remove_prefix(13);
      if (library.empty()) library = std::string(content);
      continue;
    } else if (!inScriptError) {
      continue;
    }
    if (!script.empty() && !script.ends_with(':')) script += ';';
    if (!script.empty()) script += ' ';
    script += content;
  }
  gMessages.clear();
  if (!script.empty()) return script;
  return library.empty() ? std::string(fallback) : library;
}

void DropContext() {
  if (gContext) pacparser_cleanup();
  gContext = false;
  gLoaded = nullptr;
}

// Makes `script` the one pacparser runs; false with the reason when it cannot.
bool Load(const ProxyAutoConfig* owner, const std::string& script, std::string& error) {
  // Into the reason given to the caller, never onto the program's stderr.
  pacparser_set_error_printer(CollectMessage);
  DropContext();
  gMessages.clear();
  if (pacparser_init() == 0) {
    error = TakeMessages("the script engine cannot start");
    return false;
  }
  gContext = true;
  if (pacparser_parse_pac_string(script.c_str()) == 0) {
    error = TakeMessages("the script cannot be run");
    DropContext();
    return false;
  }
  if (pacparser_parse_pac_string("if (typeof FindProxyForURL != 'function') throw 0;") == 0) {
    gMessages.clear();
    error = "FindProxyForURL is not defined";
    DropContext();
    return false;
  }
  gLoaded = owner;
  return true;
}

CURLcode InitialiseCurl() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

std::size_t Keep(char* data, std::size_t size, std::size_t count, void* target) {
  auto& text = *static_cast<std::string*>(target);
  const std::size_t length = size * count;
  if (text.size() + length > kLargestFile) return 0;  // cuts the transfer
  text.append(data, length);
  return length;
}

}  // namespace

std::vector<PacEntry> ParsePacAnswer(std::string_view answer) {
  std::vector<PacEntry> entries;
  for (const std::string& piece : SplitText(answer, ";")) {
    std::string_view entry = TrimBlanks(piece);
    if (entry.empty()) continue;
    PacEntry out;
    out.kind = PacEntry::Kind::Unsupported;
    out.text = std::string(entry);
    const std::size_t blank = entry.find_first_of(" \t");
    const std::string_view keyword = entry.substr(0, blank);
    const std::string_view address = blank == std::string_view::npos ? "" : TrimBlanks(entry.substr(blank));
    if (EqualsText(keyword, "DIRECT", true)) {
      if (address.empty()) out.kind = PacEntry::Kind::Direct;
    } else if (EqualsText(keyword, "PROXY", true) || EqualsText(keyword, "HTTP", true)) {
      if (auto parsed = HostAndPort(address, 80)) {
        out.kind = PacEntry::Kind::Proxy;
        out.host = std::move(parsed->first);
        out.port = parsed->second;
      }
    }
    entries.push_back(std::move(out));
  }
  return entries;
}

std::shared_ptr<ProxyAutoConfig> ProxyAutoConfig::Compile(std::string script, std::string& error) {
  std::shared_ptr<ProxyAutoConfig> config(new ProxyAutoConfig(std::move(script)));
  std::lock_guard lock(Lock());
  if (!Load(config.get(), config->script_, error)) return nullptr;
  return config;
}

ProxyAutoConfig::~ProxyAutoConfig() {
  std::lock_guard lock(Lock());
  if (gLoaded == this) DropContext();
}

std::optional<std::string> ProxyAutoConfig::FindProxy(std::string_view url, std::string_view host,
                                                      std::string& error) const {
  if (!IsQuotableHost(host)) {
    error = "not a host name: " + std::string(host);
    return std::nullopt;
  }
  const std::string quotedUrl = QuotableUrl(url);
  const std::string quotedHost(host);
  std::lock_guard lock(Lock());
  // Another script was compiled since: this one takes the context back.
  if (gLoaded != this && !Load(this, script_, error)) return std::nullopt;
  gMessages.clear();
  const char* answer = pacparser_find_proxy(quotedUrl.c_str(), quotedHost.c_str());
  if (answer == nullptr) {
    error = TakeMessages("FindProxyForURL failed");
    return std::nullopt;
  }
  // The engine owns the text until its next call.
  std::string out(answer);
  gMessages.clear();
  return out;
}

std::optional<std::string> FetchProxyAutoConfig(const std::string& url, std::string& error) {
  if (InitialiseCurl() != CURLE_OK) {
    error = "libcurl cannot start";
    return std::nullopt;
  }
  const std::string where = url.starts_with('/') ? "file://" + url : url;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    error = "libcurl cannot start";
    return std::nullopt;
  }
  std::string text;
  char reason[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, where.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https,file");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  // The file says which proxy to use; it is not itself fetched through one
  // (least of all through this tool, whose listener is not up yet).
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, reason);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Keep);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &text);
  const CURLcode result = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  char* scheme = nullptr;
  curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme);
  const bool overHttp = scheme != nullptr && StartsWithText(scheme, "http", true);
  curl_easy_cleanup(easy);
  if (result == CURLE_WRITE_ERROR) {
    error = "larger than 4 MiB";
    return std::nullopt;
  }
  if (result != CURLE_OK) {
    error = reason[0] != '\0' ? reason : curl_easy_strerror(result);
    return std::nullopt;
  }
  if (overHttp && status != 200) {
    error = "HTTP status " + std::to_string(status);
    return std::nullopt;
  }
  if (std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); })) {
    error = "the file is empty";
    return std::nullopt;
  }
  return text;
}

}  // namespace veltrox
