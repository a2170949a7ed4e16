/*
 * Reads the scheme-and-authority head of http, https, ws and wss addresses, compares heads by
 * server or by origin, and maps an address under a pair's target to the same place under its local
 * stem. LocalAddressUnder compares the rests with percent escapes uppercased. It then checks that
 * the new address keeps the stem's boundary and that the target plus the tail still names the
 * target's server, and if either check fails it returns nothing.
 */
#include "address_pair.h"

#include "text_scan.h"

namespace veltrox {
namespace {

bool IsBoundary(char c) { return c == '/' || c == '?' || c == '#'; }

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 0 marks a scheme that is not handled; ReadAddressHead refuses those.
std::uint16_t DefaultPortOf(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return 0;
}

// ws and wss share an origin with http and https, but SameServer still tells them apart.
std::string_view PageSchemeOf(std::string_view scheme) {
  if (scheme == "ws") return "http";
  if (scheme == "wss") return "https";
  return scheme;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

}  // namespace

std::optional<AddressSplit> SplitAddress(std::string_view address) {
  auto head = ReadAddressHead(address);
  if (!head) return std::nullopt;
  // rest starts where the authority ends, with its '/', '?', '#' or backslash.
  return AddressSplit{*head, address.substr(head->length)};
}

bool AddressHead::SameServer(const AddressHead& other) const {
  return scheme == other.scheme && port == other.port && EqualsText(host, other.host, true);
}

bool AddressHead::SameOrigin(const AddressHead& other) const {
  return PageScheme() == other.PageScheme() && port == other.port && EqualsText(host, other.host, true);
}

std::string_view AddressHead::PageScheme() const { return PageSchemeOf(scheme); }

// An explicit ":443" on https counts as the default port.
bool AddressHead::HasDefaultPort() const { return port == DefaultPortOf(scheme); }

std::optional<AddressHead> ReadAddressHead(std::string_view address) {
  const std::size_t sep = address.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  AddressHead head;
  head.scheme = LowerAscii(address.substr(0, sep));
  const std::uint16_t defaultPort = DefaultPortOf(head.scheme);
  if (defaultPort == 0) return std::nullopt;
  const std::size_t start = sep + 3;
  // A backslash also ends the authority.
  std::size_t end = address.find_first_of("/?#\\", start);
  if (end == std::string_view::npos) end = address.size();
  std::string_view authority = address.substr(start, end - start);
  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    // close == 1 is "[]", an empty bracketed host.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    for (char c : authority.substr(1, close - 1)) {
      if (!IsHexDigit(c) && c != ':' && c != '.') return std::nullopt;
    }
    // The host keeps its brackets, so bracketed hosts compare as written.
    head.host = std::string(authority.substr(0, close + 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
      hasPort = true;
    }
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      hasPort = true;
      authority = authority.substr(0, colon);
    }
    if (authority.empty()) return std::nullopt;
    // User information, a second colon, blanks and controls make a host that
    // no request names.
    for (char c : authority) {
      const auto b = static_cast<unsigned char>(c);
      if (b <= 0x20 || b == 0x7f || c == '@' || c == '[' || c == ']' || c == '%' || c == '*') return std::nullopt;
    }
    head.host = std::string(authority);
  }
  if (hasPort) {
    // The port text must be 1 to 5 characters within 1..65535 and must not start with '-', so ":"
    // and ":0" are refused.
    if (portText.empty() || portText.size() > 5) return std::nullopt;
    const auto value = WholeNumberIn(portText, 1, 65535);
    if (!value || portText.front() == '-') return std::nullopt;
    head.port = static_cast<std::uint16_t>(*value);
  } else {
    head.port = defaultPort;
  }
  // The offset where rest begins, which SplitAddress uses.
  head.length = end;
  return head;
}

std::string FoldEscapes(std::string_view text) {
  std::string out(text);
  // Uppercases the two hex digits of each escape so "%2f" and "%2F" compare equal; the length
  // never changes, and a trailing "%e" is left as it is.
  for (std::size_t at = 0; at + 2 < out.size(); ++at) {
    if (out[at] != '%' || !IsHexDigit(out[at + 1]) || !IsHexDigit(out[at + 2])) continue;
    out[at + 1] = ToUpperAscii(out[at + 1]);
    out[at + 2] = ToUpperAscii(out[at + 2]);
    at += 2;
  }
  return out;
}

std::optional<std::string> JoinOnServer(std::string_view prefix, std::string_view rest) {
  const auto split = SplitAddress(prefix);
  if (!split) return std::nullopt;
  if (split->rest.empty() && !rest.empty() && !IsBoundary(rest.front())) return std::nullopt;
  std::string joined = std::string(prefix).append(rest);
  const auto head = ReadAddressHead(joined);
  // The joined head is read again, and its host must match exactly, not just ignoring case.
  if (!head || !head->SameServer(split->head) || head->host != split->head.host) return std::nullopt;
  return joined;
}

bool EndsOwnPart(std::string_view prefix) {
  return !prefix.empty() && (prefix.back() == '/' || prefix.back() == '?' || prefix.back() == '=');
}

bool PrefixTakes(std::string_view address, std::string_view prefix) {
  if (!address.starts_with(prefix)) return false;
  // "/a" takes "/a/b" and "/a", but not "/ab".
  return address.size() == prefix.size() || EndsOwnPart(prefix) || IsBoundary(address[prefix.size()]);
}

namespace {

// Whether `text` begins with `prefix`, both with their escapes folded. An
// escape of the text may run on past the prefix's end ("%e" then "d"): its
// first digit is folded in the text and not in the prefix, and is compared
// without regard to case.
bool BeginsWithFolded(std::string_view text, std::string_view prefix) {
  // Example: prefix "/x%e" is left unfolded, while the text "/x%ed" folds to "/x%ED". The first
  // three characters match, the prefix's last 'e' uppercases to the text's 'E', and the next text
  // character 'D' is a hex digit, so it begins with the prefix.
  const std::size_t n = prefix.size();
  if (text.size() < n) return false;
  if (n == 0) return true;
  if (text.substr(0, n - 1) != prefix.substr(0, n - 1)) return false;
  const char last = prefix[n - 1];
  if (text[n - 1] == last) return true;
  return n >= 2 && prefix[n - 2] == '%' && IsHexDigit(last) && ToUpperAscii(last) == text[n - 1] &&
         n < text.size() && IsHexDigit(text[n]);
}

}  // namespace

std::optional<std::string> LocalAddressUnder(std::string_view address, const AddressPair& pair) {
  const auto there = SplitAddress(address);
  const auto sentTo = SplitAddress(pair.target);
  if (!there || !sentTo || !there->head.SameServer(sentTo->head)) return std::nullopt;
  const std::string rest = FoldEscapes(there->rest);
  const std::string targetRest = FoldEscapes(sentTo->rest);
  // A whole pair maps only the exact target, with its escapes folded, and returns the local
  // address unchanged.
  if (pair.whole) {
    if (rest != targetRest) return std::nullopt;
    return pair.local;
  }
  if (!BeginsWithFolded(rest, targetRest)) return std::nullopt;
  // Folding keeps lengths, so the target's length also indexes the unfolded rest, and the tail
  // keeps its own escapes.
  const std::string_view tail = there->rest.substr(targetRest.size());
  // Only an address the pair sends back to this very place.
  std::string local = pair.local + std::string(tail);
  const std::string foldedLocal = FoldEscapes(local);
  const std::string foldedStem = FoldEscapes(pair.local);
  if (!BeginsWithFolded(foldedLocal, foldedStem)) return std::nullopt;
  // The boundary is judged on the stem as it lies in the address.
  if (!PrefixTakes(foldedLocal, std::string_view(foldedLocal).substr(0, foldedStem.size()))) return std::nullopt;
  if (!JoinOnServer(pair.target, tail)) return std::nullopt;
  return local;
}

}  // namespace veltrox
