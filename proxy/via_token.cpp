/*
 * Makes a per-run token, finds it among the receivers of Via fields to detect a forwarding loop,
 * joins Via values, and formats the Via line the proxy adds. NewViaToken gives "veltrox-" followed
 * by 16 hex digits; CarriesViaToken splits each Via value with AnyReceiver and compares each
 * receiver to the token ignoring case.
 */
#include "via_token.h"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdio>

#include "text_scan.h"

namespace veltrox::proxy {

std::string NewViaToken() {
  std::array<unsigned char, 8> bytes{};
  // When RAND_bytes fails, the steady clock's tick count fills the eight bytes, lowest byte first.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Unique enough to tell this run apart from another proxy.
    auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (auto& b : bytes) {
      b = static_cast<unsigned char>(now);
      now >>= 8;
    }
  }
  std::string out = "veltrox-";
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

namespace {

// Calls `entry` with the receiver of each comma-separated entry of one Via
// value: "1.1 name:port (comment, with commas)" gives "name:port".
template <class Entry>
bool AnyReceiver(std::string_view value, Entry entry) {
  std::size_t depth = 0;
  std::size_t start = 0;
  // Running one past the end with a made-up ',' flushes the last entry through the same path as
  // the others.
  for (std::size_t i = 0; i <= value.size(); ++i) {
    const char c = i < value.size() ? value[i] : ',';
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    // A comma inside a parenthesised comment does not split, and a ')' without a '(' is ignored;
    // "1.1 a, 1.0 b (x, y)" yields "a" then "b".
    if (c != ',' || depth > 0) continue;
    std::string_view part = value.substr(start, i - start);
    start = i + 1;
    // Skip the received protocol, then take the receiver up to the next blank.
    auto skipBlanks = [&] {
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    };
    skipBlanks();
    std::size_t blank = part.find_first_of(" \t");
    // An entry with only a protocol and no receiver is skipped.
    if (blank == std::string_view::npos) continue;
    part.remove_prefix(blank);
    skipBlanks();
    std::string_view receiver = part.substr(0, part.find_first_of(" \t("));
    if (entry(receiver)) return true;
  }
  return false;
}

}  // namespace

bool CarriesViaToken(const HeaderList& headers, std::string_view token) {
  for (const auto& [name, value] : headers.Entries()) {
    if (!EqualsText(name, "Via", true)) continue;
    if (AnyReceiver(value, [&](std::string_view receiver) { return EqualsText(receiver, token, true); })) {
      return true;
    }
  }
  return false;
}

std::string ViaEntries(const HeaderList& headers) {
  std::string out;
  for (const auto& [name, value] : headers.Entries()) {
    // Empty Via values are skipped so no stray ", " appears.
    if (!EqualsText(name, "Via", true) || value.empty()) continue;
    if (!out.empty()) out += ", ";
    out += value;
  }
  return out;
}

std::string ViaLine(unsigned httpVersion, std::string_view token) {
  // The version comes as ten times its value: 11 prints as "1.1", 10 as "1.0".
  return "Via: " + std::to_string(httpVersion / 10) + "." + std::to_string(httpVersion % 10) + " " +
         std::string(token) + "\r\n";
}

}  // namespace veltrox::proxy
