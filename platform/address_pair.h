#pragma once

// Addresses as bytes, and a pair of them that maps addresses of one place to
// another: what the answer's fix-ups need to bring a redirect back to the
// page that asked. Nothing here knows how a rule is written or which encoding
// its user typed it in; every comparison is of bytes (ASCII letters and
// escapes aside), so UTF-8 texts compare as UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrox {

// "scheme://host[:port]" at the start of an address: an http, https, ws or
// wss scheme in any case, a host without user information (an IPv6 address
// in brackets), and a port from 1 to 65535 when one is written.
struct AddressHead {
  std::string scheme;       // lower case
  std::string host;         // as written, brackets included
  std::uint16_t port = 0;   // as written, or the scheme's default
  std::size_t length = 0;   // the bytes of the address the head takes up

  // The same server: scheme and port equal, host equal without regard to
  // ASCII case.
  bool SameServer(const AddressHead& other) const;
  // The same origin of a page: as SameServer, with ws taken as http and wss
  // as https (a WebSocket's page).
  bool SameOrigin(const AddressHead& other) const;
  // The scheme of the page: ws as http, wss as https, others as they are.
  std::string_view PageScheme() const;
  bool HasDefaultPort() const;
};
std::optional<AddressHead> ReadAddressHead(std::string_view address);

// An address split after its head: the head, and the rest of the address
// (a view into it).
struct AddressSplit {
  AddressHead head;
  std::string_view rest;
};
std::optional<AddressSplit> SplitAddress(std::string_view address);

// The text with the hex digits of each percent escape in upper case; the same
// length, so positions in it are positions in the text.
std::string FoldEscapes(std::string_view text);

// `prefix` followed by `rest`, when that stays on the prefix's server (its
// scheme, port and host as written): a prefix of the server alone is
// followed only by a rest that begins a path, a query or a fragment, or by
// nothing, so that no rest goes on naming the host or the port.
std::optional<std::string> JoinOnServer(std::string_view prefix, std::string_view rest);

// Two places that stand for each other: addresses at `local` are sent on to
// `target`, and an address at `target` is read back as the local one.
struct AddressPair {
  // The page's side, whose origin the answer must read as.
  std::string local;
  // Where requests from `local` went. Empty when no answer's address stands
  // for one local address (many went to the same target).
  std::string target;
  // Two whole URLs: only `target` itself stands for `local`. Otherwise both
  // are prefixes: `local` + rest goes to `target` + rest, for a rest that is
  // empty or begins with '/', '?' or '#' (any rest when `local` ends in '/',
  // '?' or '='), and that stays on the target's server (JoinOnServer).
  bool whole = false;
  bool operator==(const AddressPair&) const = default;
};

// Whether a prefix ends where a part of a URL does ('/', '?' or '='), so that
// any rest may follow it.
bool EndsOwnPart(std::string_view prefix);

// Whether the prefix `prefix` takes `address` as the pair does: `address`
// begins with it and goes on from it at a boundary (see AddressPair).
bool PrefixTakes(std::string_view address, std::string_view prefix);

// The local address that `address` stands for under `pair`, or nothing when
// it lies elsewhere. The server is compared as a server (scheme, host without
// regard to case, port with the default written or not) and the rest byte for
// byte, escapes folded; the local address found is one that the pair sends
// back to `address`. `address` should have no dot segments left.
std::optional<std::string> LocalAddressUnder(std::string_view address, const AddressPair& pair);

}  // namespace veltrox
