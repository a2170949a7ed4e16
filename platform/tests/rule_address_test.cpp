#include "rule_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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
      {"the mark alone takes every URL", "http://x/y", "*", "https://r/*", "https://r/http://x/y"},
      {"a stem that ends inside a two-byte unit", "http://h/\xB0\xA1", "http://h/\xB0*", "https://r/*",
       std::nullopt},
      {"a stem of whole units", "http://h/\xB0\xA1/x", "http://h/\xB0\xA1*", "https://r/*", "https://r//x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RuleDestination(c.url, c.specified, c.target), c.destination) << c.name;
  }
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalAddressFor(c.url, c.specified, c.target), c.local) << c.name;
  }
}

}  // namespace
}  // namespace veltrox
