#include "rule_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "text_encoding.h"

namespace veltrox {
namespace {

const std::string kLocal = "http://localhost:5173/api/*";
const std::string kRemote = "https://api.example.com/v2/*";

TEST(RuleAddressTest, WhereEachKindOfRuleSendsAUrl) {
  struct Case {
    const char* name;
    std::string url, specified, target;
    std::optional<std::string> destination;
  } cases[] = {
      {"plain rule, the exact URL", "http://h/a?x=1", "http://h/a?x=1", "https://r/b", "https://r/b"},
      {"plain rule, a longer URL", "http://h/a?x=1&y", "http://h/a?x=1", "https://r/b", std::nullopt},
      {"plain rule, other letter case", "http://h/A?x=1", "http://h/a?x=1", "https://r/b", std::nullopt},
      {"plain rule whose target ends in the mark", "http://h/a", "http://h/a", "https://r/*", "https://r/*"},
      {"prefix to prefix, query", "http://localhost:5173/api/items?page=2", kLocal, kRemote,
       "https://api.example.com/v2/items?page=2"},
      {"prefix to prefix, id", "http://localhost:5173/api/items/7", kLocal, kRemote,
       "https://api.example.com/v2/items/7"},
      {"prefix to prefix, the stem itself", "http://localhost:5173/api/", kLocal, kRemote,
       "https://api.example.com/v2/"},
      {"prefix, shorter than the stem", "http://localhost:5173/api", kLocal, kRemote, std::nullopt},
      {"prefix, other letter case", "http://localhost:5173/API/items", kLocal, kRemote, std::nullopt},
      {"prefix to a plain target", "http://localhost:5173/api/items?page=2", kLocal, "https://r/one",
       "https://r/one"},
      {"a stem that ends inside a two-byte unit", "http://h/\xB0\xA1", "http://h/\xB0*", "https://r/*",
       std::nullopt},
      {"a stem of whole units", "http://h/\xB0\xA1/x", "http://h/\xB0\xA1*", "https://r/*", "https://r//x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RuleDestination(c.url, c.specified, c.target), c.destination) << c.name;
  }
}

// A stem ends where a part of the URL ends: the rest may never go on naming
// the host, the port or a longer path segment.
TEST(RuleAddressTest, AStemEndsOnABoundary) {
  struct Case {
    const char* name;
    std::string url, specified, target;
    std::optional<std::string> destination;
  } cases[] = {
      {"the port goes on", "http://localhost:30001/x", "http://localhost:3000*", "https://api.example.com*",
       std::nullopt},
      {"the host goes on", "http://localhost.evil.test:3000/x", "http://localhost*", "https://api.example.com*",
       std::nullopt},
      {"a path after the port", "http://localhost:3000/x?y", "http://localhost:3000*", "https://api.example.com*",
       "https://api.example.com/x?y"},
      {"a query after the port", "http://localhost:3000?y", "http://localhost:3000*", "https://api.example.com*",
       "https://api.example.com?y"},
      {"the path segment goes on", "http://h/api/v1beta/x", "http://h/api/v1*", "https://r/v1*", std::nullopt},
      {"a path segment ends", "http://h/api/v1/x", "http://h/api/v1*", "https://r/v1*", "https://r/v1/x"},
      {"a stem ending in '='", "http://h/item?id=4431", "http://h/item?id=*", "https://r/item?id=*",
       "https://r/item?id=4431"},
      {"a stem ending in '?'", "http://h/s?q=1", "http://h/s?*", "https://r/s?*", "https://r/s?q=1"},
      {"a name that moves a rest into the host", "http://dev.test:5173/pre.evil.test/steal",
       "http://dev.test:5173/pre*", "https://api.example.com*", std::nullopt},
      {"the same rule for its own path", "http://dev.test:5173/pre/steal", "http://dev.test:5173/pre*",
       "https://api.example.com*", "https://api.example.com/steal"},
      {"the mark alone takes nothing", "http://x/y", "*", "https://r/*", std::nullopt},
      {"a scheme alone takes every URL of it", "http://x/y", "http://*", "https://r/*", "https://r/x/y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RuleDestination(c.url, c.specified, c.target), c.destination) << c.name;
  }
}

TEST(RuleAddressTest, APrefixTargetMustNameItsServerWhole) {
  struct Case {
    const char* name;
    std::string specified, target;
    TargetFlaw flaw;
  } cases[] = {
      {"a path after the server", kLocal, kRemote, TargetFlaw::kNone},
      {"the server alone after a stem that ends on its own", "http://localhost:5173*", "https://api.example.com*",
       TargetFlaw::kNone},
      {"a port and a query", "http://h/a*", "https://api.example.com:8443?x=*", TargetFlaw::kNone},
      {"the scheme alone", kLocal, "https://*", TargetFlaw::kNoWholeServer},
      {"the mark alone", kLocal, "*", TargetFlaw::kNoWholeServer},
      {"half a port", kLocal, "https://api.example.com:*", TargetFlaw::kNoWholeServer},
      {"user information", kLocal, "https://me@api.example.com/*", TargetFlaw::kNoWholeServer},
      {"no scheme", kLocal, "api.example.com/v2/*", TargetFlaw::kNoWholeServer},
      {"the server alone after a stem ending in '/'", "http://dev.test/pre/*", "https://api.example.com*",
       TargetFlaw::kRestJoinsHost},
      {"the server alone after a stem ending in '='", "http://h/r?u=*", "https://api.example.com*",
       TargetFlaw::kRestJoinsHost},
      {"a plain target is taken as it stands", kLocal, "https://api.example.com", TargetFlaw::kNone},
      {"a plain rule's target is taken as it stands", "http://h/a", "https://*", TargetFlaw::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(FlawOf(c.specified, c.target), c.flaw) << c.name;
}

// A rule that takes a URL and would send it off its target's server sends it
// nowhere; the caller tells the user.
TEST(RuleAddressTest, AURLIsSentOnlyToTheTargetsServer) {
  struct Case {
    const char* name;
    std::string url, specified, target;
  } cases[] = {
      {"the rest runs into the host", "http://dev.test:5173/pre/.evil.test/steal", "http://dev.test:5173/pre/*",
       "https://api.example.com*"},
      {"a target of every host", "http://localhost:5173/api/evil.test/x", kLocal, "https://*"},
  };
  for (const Case& c : cases) {
    const RuleVerdict verdict = JudgeUrl(c.url, c.specified, c.target);
    EXPECT_TRUE(verdict.Taken()) << c.name;
    EXPECT_EQ(verdict.destination, std::nullopt) << c.name;
  }
}

// The engine's "443" rule was made for whole addresses: an exact rule keeps
// it, a prefix takes whatever its rest holds.
TEST(RuleAddressTest, OnlyExactRulesLeaveUrlsHolding443) {
  EXPECT_EQ(RuleDestination("http://h/a/4431", "http://h/a/4431", "https://r/b"), std::nullopt);
  EXPECT_EQ(RuleDestination("http://h:4430/a", "http://h:4430/a", "https://r/b"), std::nullopt);
  EXPECT_EQ(RuleDestination("http://h/a/4431", "http://h/a/*", "https://r/b/*"), "https://r/b/4431");
  EXPECT_EQ(RuleDestination("http://h:4430/a", "http://h:4430/*", "https://r/*"), "https://r/a");
}

TEST(RuleAddressTest, TheLocalAddressAnAnswerNames) {
  struct Case {
    const char* name;
    std::string url, specified, target;
    std::optional<std::string> local;
  } cases[] = {
      {"a plain rule's target", "https://r/b", "http://h/a", "https://r/b", "http://h/a"},
      {"beside a plain rule's target", "https://r/b/c", "http://h/a", "https://r/b", std::nullopt},
      {"under a prefix target", "https://api.example.com/v2/me?x=1", kLocal, kRemote,
       "http://localhost:5173/api/me?x=1"},
      {"outside a prefix target", "https://api.example.com/v3/me", kLocal, kRemote, std::nullopt},
      {"another host", "https://evil.example/v2/me", kLocal, kRemote, std::nullopt},
      {"a prefix rule's plain target names no one address", "https://r/one", kLocal, "https://r/one", std::nullopt},
      {"the host in capitals", "https://API.Example.COM/v2/me", kLocal, kRemote, "http://localhost:5173/api/me"},
      {"the default port written", "https://api.example.com:443/v2/me", kLocal, kRemote,
       "http://localhost:5173/api/me"},
      {"the scheme in capitals", "HTTPS://api.example.com/v2/me", kLocal, kRemote, "http://localhost:5173/api/me"},
      {"another port", "https://api.example.com:8443/v2/me", kLocal, kRemote, std::nullopt},
      {"escapes in either case", "https://api.example.com/v2/a%2fb", kLocal, "https://api.example.com/v2/a%2F*",
       "http://localhost:5173/api/b"},
      {"a longer path segment", "https://api.example.com/v2beta/me", "http://localhost:5173/api*",
       "https://api.example.com/v2*", std::nullopt},
      {"the same segment", "https://api.example.com/v2/me", "http://localhost:5173/api*",
       "https://api.example.com/v2*", "http://localhost:5173/api/me"},
      {"a server-only target", "https://api.example.com/me", "http://localhost:5173*", "https://api.example.com*",
       "http://localhost:5173/me"},
      {"a plain target with its host in capitals", "https://R:443/b", "http://h/a", "https://r/b", "http://h/a"},
      {"a rule that takes nothing maps nothing", "https://api.example.com/x", "http://dev.test/pre/*",
       "https://api.example.com*", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalAddressFor(c.url, c.specified, c.target), c.local) << c.name;
  }
}

// A rule takes the URL that a browser sends for the address the user typed.
TEST(RuleAddressTest, RulesAreReadAsABrowserSendsThem) {
  struct Case {
    const char* name;
    std::string typed;  // UTF-8 here, GB18030 in the rule
    bool stem;
    std::optional<std::string> form;
  } cases[] = {
      {"plain", "http://localhost:5173/api/user", false, "http://localhost:5173/api/user"},
      {"no path", "http://localhost:5173", false, "http://localhost:5173/"},
      {"a stem without a path", "http://localhost:5173", true, "http://localhost:5173"},
      {"capitals in scheme and host", "HTTP://LocalHost:5173/API", false, "http://localhost:5173/API"},
      {"the default port", "https://api.example.com:443/v2/", true, "https://api.example.com/v2/"},
      {"http's default port", "http://localhost:80/a", false, "http://localhost/a"},
      {"a non-ASCII host", "http://中文.测试/接口", false, "http://xn--fiq228c.xn--0zwm56d/%E6%8E%A5%E5%8F%A3"},
      {"a non-ASCII query", "http://h/s?q=中", false, "http://h/s?q=%E4%B8%AD"},
      {"a blank", "http://h/a b", false, "http://h/a%20b"},
      {"marks in the path and the query", "http://h/{a}|b^c`\"<>?{a}|'\"<>", false,
       "http://h/%7Ba%7D%7Cb%5Ec%60%22%3C%3E?{a}|%27%22%3C%3E"},
      {"escapes in lower case", "http://h/a%2fb", false, "http://h/a%2Fb"},
      {"a backslash", "http://h\\a\\b", false, "http://h/a/b"},
      {"ws", "ws://localhost:5173/socket", false, "http://localhost:5173/socket"},
      {"wss", "wss://api.example.com/live", false, "https://api.example.com/live"},
      {"IPv6", "http://[::1]:3000/a", false, "http://[::1]:3000/a"},
      {"no scheme", "localhost:5173/api", false, std::nullopt},
      {"a path alone", "/api", false, std::nullopt},
      {"user information", "http://me@h/a", false, std::nullopt},
      {"another scheme", "ftp://h/a", false, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(BrowserForm(Utf8ToGb18030(c.typed), c.stem), c.form) << c.name;
}

TEST(RuleAddressTest, ARuleTakesWhatTheBrowserSendsForIt) {
  struct Case {
    const char* name;
    std::string url, specified;  // the rule's address in UTF-8 here
    bool taken;
  } cases[] = {
      {"a non-ASCII host and path", "http://xn--fiq228c.xn--0zwm56d/%E6%8E%A5%E5%8F%A3", "http://中文.测试/接口", true},
      {"a non-ASCII prefix", "http://h/%E6%8E%A5%E5%8F%A3/list?p=1", "http://h/接口/*", true},
      {"the same bytes sent raw", "http://h/\xBD\xD3\xBF\xDA", "http://h/接口", true},
      {"an escape in lower case", "http://h/a%2fb", "http://h/a%2Fb", true},
      {"an escape in upper case", "http://h/a%2Fb", "http://h/a%2fb", true},
      {"an escaped slash is no slash", "http://h/a/b", "http://h/a%2Fb", false},
      {"a host in capitals", "http://localhost:5173/api", "http://LOCALHOST:5173/api", true},
      {"a path in capitals", "http://localhost:5173/API", "http://localhost:5173/api", false},
      {"the default port written", "http://localhost/api", "http://localhost:80/api", true},
      {"a WebSocket handshake", "http://localhost:5173/socket", "ws://localhost:5173/socket", true},
      {"a secure WebSocket handshake", "https://api.example.com/live", "wss://api.example.com/*", true},
  };
  for (const Case& c : cases) {
    const std::string specified = Utf8ToGb18030(c.specified);
    EXPECT_EQ(JudgeUrl(c.url, specified, "https://r/*").Taken(), c.taken) << c.name;
  }
}

}  // namespace
}  // namespace veltrox
