/*
 * Checks WhyRuleNeverApplies, which gives a reason only for a specified address that can never
 * match, and WhyTargetTakesNothing, which gives one only for a specified and target pair that
 * takes nothing. Each reason is passed through Gb18030ToUtf8 before it is printed or searched.
 */
#include "never_match.h"

#include <gtest/gtest.h>

#include "text_encoding.h"

namespace veltrox {
namespace {

TEST(WhyRuleNeverApplies, NamesRulesThatCanNeverMatchAndOnlyThose) {
  struct Case {
    const char* name;
    const char* specified;
    bool never;
  };
  const Case cases[] = {
      {"plain local address", "http://localhost:5173/api/user", false},
      {"443 in the port", "http://localhost:4431/api", true},
      {"443 in the path", "http://localhost:5173/v1/4430/x", true},
      {"443 in the query", "http://localhost:5173/api?id=1443", true},
      {"https default port", "https://localhost:443/api", true},
      // A browser sends the address without its default port, and the rule is
      // read as the browser sends it.
      {"http default port", "http://localhost:80/api", false},
      {"a prefix takes URLs holding 443", "http://localhost:4431/api/*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No result means the rule can match; every case that never can must name 443 in its reason.
    const auto why = WhyRuleNeverApplies(c.specified);
    EXPECT_EQ(why.has_value(), c.never);
    if (why) {
      EXPECT_NE(why->find("443"), std::string::npos) << Gb18030ToUtf8(*why);
    }
  }
}

TEST(WhyTargetTakesNothing, NamesTargetsThatLetAUrlChooseTheServer) {
  EXPECT_FALSE(WhyTargetTakesNothing("http://localhost:5173/api/*", "https://api.example.com/v2/*"));
  EXPECT_FALSE(WhyTargetTakesNothing("http://localhost:5173*", "https://api.example.com*"));
  const auto wholeServer = WhyTargetTakesNothing("http://localhost:5173/api/*", "https://*");
  ASSERT_TRUE(wholeServer);
  EXPECT_NE(Gb18030ToUtf8(*wholeServer).find("https://*"), std::string::npos);
  const auto joinsHost = WhyTargetTakesNothing("http://dev.test/pre/*", "https://api.example.com*");
  ASSERT_TRUE(joinsHost);
  // The two failing pairs get different reasons, not one stock text.
  EXPECT_NE(*joinsHost, *wholeServer);
}

}  // namespace
}  // namespace veltrox
