#include "port_text.h"

#include <gtest/gtest.h>

#include "text_encoding.h"

namespace veltrox {
namespace {

TEST(PortFromText, ReadsTheLeadingNumberOfWhatWasTyped) {
  struct Case {
    const char8_t* text;
    std::int32_t port;
  };
  const Case cases[] = {
      {u8"7788", 7788},        {u8"８０８０", 8080},    {u8"80abc", 80},         {u8"", 0},
      {u8"abc", 0},            {u8"  \t 99", 99},      {u8"\u3000８１", 81},    {u8"＋12", 12},
      {u8"－12", -12},         {u8"-5", -5},           {u8"+", 0},              {u8"73324", 73324},
      {u8"12 34", 12},         {u8"０x10", 0},         {u8"99999999999", 2147483647},
      {u8"-99999999999", -2147483647 - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PortFromText(Gb(c.text)), c.port) << reinterpret_cast<const char*>(c.text);
  }
}

// The engine listens on the low 16 bits of the number: a text that does not
// name that port plainly gets a line that does.
TEST(ListenedPortLine, NamesThePortThatListensWhenTheTextDoesNot) {
  struct Case {
    const char8_t* text;
    const char8_t* line;  // "" for none
  };
  const Case cases[] = {
      {u8"7788", u8""},
      {u8"８０８０", u8""},
      {u8" +07788\t", u8""},
      {u8"99999", u8"[系统] 实际监听的端口是 34463：所填的 99999 不在 1 到 65535 之间，端口取的是它的低 16 位（除以 65536 的余数）"},
      {u8"-1", u8"[系统] 实际监听的端口是 65535：所填的 -1 不在 1 到 65535 之间，端口取的是它的低 16 位（除以 65536 的余数）"},
      {u8"80abc", u8"[系统] 实际监听的端口是 80：所填的“80abc”只有开头的数算数"},
      {u8"12.5", u8"[系统] 实际监听的端口是 12：所填的“12.5”只有开头的数算数"},
      {u8"65536", u8""},  // nothing listens on 0: the failure line says why
      {u8"", u8""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ListenedPortLine(Gb(c.text)), Gb(c.line)) << reinterpret_cast<const char*>(c.text);
  }
}

}  // namespace
}  // namespace veltrox
