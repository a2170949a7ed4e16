#include "never_match.h"

#include <algorithm>
#include <cctype>

#include "text_encoding.h"
#include "text_scan.h"

namespace veltrox {
namespace {

// The port written in an http(s) URL's authority ("" when none is written)
// and the port its scheme implies; nothing for other texts.
struct WrittenPort {
  std::string_view port;
  std::string_view defaultPort;
};

std::optional<WrittenPort> PortOf(std::string_view url) {
  WrittenPort result;
  if (StartsWithText(url, "http://", true)) {
    url.remove_prefix(7);
    result.defaultPort = "80";
  } else if (StartsWithText(url, "https://", true)) {
    url.remove_prefix(8);
    result.defaultPort = "443";
  } else {
    return std::nullopt;
  }
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const std::size_t colon = authority.rfind(':');
  // A colon inside "[...]" belongs to an IPv6 address.
  if (colon == std::string_view::npos || authority.find(']', colon) != std::string_view::npos) return result;
  result.port = authority.substr(colon + 1);
  return result;
}

bool SamePortNumber(std::string_view written, std::string_view port) {
  if (written.empty() || !std::all_of(written.begin(), written.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  while (written.size() > 1 && written.front() == '0') written.remove_prefix(1);
  return written == port;
}

}  // namespace

std::optional<std::string> WhyRuleNeverApplies(std::string_view specifiedAddress) {
  if (ContainsText(specifiedAddress, "443")) {
    return Gb(u8"指定地址含有 443，含 443 的请求不经过本工具");
  }
  if (const auto written = PortOf(specifiedAddress); written && SamePortNumber(written->port, written->defaultPort)) {
    return Gb(u8"指定地址写出了默认端口 :") + std::string(written->port) +
           Gb(u8"，请求的完整地址不带默认端口，请去掉它");
  }
  return std::nullopt;
}

}  // namespace veltrox
