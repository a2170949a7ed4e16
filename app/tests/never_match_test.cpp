#include "never_match.h"

#include <gtest/gtest.h>

#include "text_encoding.h"

namespace veltrox {
namespace {

TEST(WhyRuleNeverApplies, NamesRulesThatCanNeverMatchAndOnlyThose) {
  enum class Why { Applies, Has443, DefaultPort };
  struct Case {
    const char* name;
    const char* specified;
    Why why;
  };
  const Case cases[] = {
      {"plain local address", "http://localhost:5173/api/user", Why::Applies},
      {"no port at all", "http://localhost/api", Why::Applies},
      {"443 in the port", "http://localhost:4431/api", Why::Has443},
      {"443 in the path", "http://localhost:5173/v1/4430/x", Why::Has443},
      {"443 in the query", "http://localhost:5173/api?id=1443", Why::Has443},
      {"https default port", "https://localhost:443/api", Why::Has443},
      {"http default port", "http://localhost:80/api", Why::DefaultPort},
      {"default port without a path", "http://localhost:80", Why::DefaultPort},
      {"default port, scheme in capitals", "HTTP://localhost:80/api", Why::DefaultPort},
      {"default port with user info", "http://me:pw@localhost:80/api", Why::DefaultPort},
      {"default port of an IPv6 host", "http://[::1]:80/api", Why::DefaultPort},
      {"leading zeros are still port 80", "http://localhost:0080/api", Why::DefaultPort},
      {"IPv6 host without a port", "http://[::80]/api", Why::Applies},
      {"port 8080", "http://localhost:8080/api", Why::Applies},
      {"https on port 80 is not its default", "https://localhost:80/api", Why::Applies},
      {":80 in the path only", "http://localhost:5173/a:80", Why::Applies},
      {"not a URL", "localhost:80", Why::Applies},
      {"user info holds the colon", "http://a:80@localhost/api", Why::Applies},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto why = WhyRuleNeverApplies(c.specified);
    switch (c.why) {
      case Why::Applies:
        EXPECT_FALSE(why.has_value()) << Gb18030ToUtf8(*why);
        break;
      case Why::Has443:
        ASSERT_TRUE(why.has_value());
        EXPECT_NE(why->find("443"), std::string::npos);
        EXPECT_EQ(why->find(Gb(u8"默认端口")), std::string::npos) << Gb18030ToUtf8(*why);
        break;
      case Why::DefaultPort:
        ASSERT_TRUE(why.has_value());
        EXPECT_NE(why->find(Gb(u8"默认端口")), std::string::npos) << Gb18030ToUtf8(*why);
        break;
    }
  }
}

}  // namespace
}  // namespace veltrox
