#include "proxy_auto_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "temp_dir.h"
#include "test_server.h"

namespace veltrox {
namespace {

using ::testing::HasSubstr;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;
using Kind = PacEntry::Kind;

PacEntry Proxy(std::string host, int port, std::string text) {
  return PacEntry{Kind::Proxy, std::move(host), port, std::move(text)};
}
PacEntry Direct(std::string text = "DIRECT") { return PacEntry{Kind::Direct, {}, 0, std::move(text)}; }
PacEntry Unsupported(std::string text) { return PacEntry{Kind::Unsupported, {}, 0, std::move(text)}; }

TEST(PacAnswer, EntriesInOrderWithWhatTheCoreCanUse) {
  struct Case {
    const char* name;
    const char* answer;
    std::vector<PacEntry> entries;
  } cases[] = {
      {"proxy then direct", "PROXY proxy.corp:3128; DIRECT",
       {Proxy("proxy.corp", 3128, "PROXY proxy.corp:3128"), Direct()}},
      {"keywords in any case, blanks and tabs, empty entries",
       " proxy\tp1.corp:8080 ;; Direct ;",
       {Proxy("p1.corp", 8080, "proxy\tp1.corp:8080"), Direct("Direct")}},
      {"HTTP is a plain proxy too; no port is 80", "HTTP gw.corp; PROXY 10.0.0.1",
       {Proxy("gw.corp", 80, "HTTP gw.corp"), Proxy("10.0.0.1", 80, "PROXY 10.0.0.1")}},
      {"an IPv6 proxy", "PROXY [2001:db8::1]:3128", {Proxy("2001:db8::1", 3128, "PROXY [2001:db8::1]:3128")}},
      {"SOCKS and a TLS proxy cannot be chained", "SOCKS5 s.corp:1080; SOCKS s:1; HTTPS tls.corp:443; PROXY p:1",
       {Unsupported("SOCKS5 s.corp:1080"), Unsupported("SOCKS s:1"), Unsupported("HTTPS tls.corp:443"),
        Proxy("p", 1, "PROXY p:1")}},
      {"malformed entries",
       "PROXY; PROXY p:0; PROXY p:65536; PROXY p:; PROXY a b; PROXY p/x:1; PROXY user@p:1; PROXY ::1:80; "
       "DIRECT now; QUIC q:443",
       {Unsupported("PROXY"), Unsupported("PROXY p:0"), Unsupported("PROXY p:65536"), Unsupported("PROXY p:"),
        Unsupported("PROXY a b"), Unsupported("PROXY p/x:1"), Unsupported("PROXY user@p:1"),
        Unsupported("PROXY ::1:80"), Unsupported("DIRECT now"), Unsupported("QUIC q:443")}},
      {"nothing", " ; ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParsePacAnswer(c.answer), c.entries);
  }
}

TEST(ProxyAutoConfig, AScriptThatCannotRunSaysWhy) {
  struct Case {
    const char* name;
    const char* script;
    const char* reason;
  } cases[] = {
      {"syntax error, with its line", "function FindProxyForURL(url, host) {\n  return 'DIRECT' +;\n}\n",
       "PAC script:2: SyntaxError: syntax error"},
      {"cut short", "function FindProxyForURL(url, host) {\n  return 'DIRECT'\n",
       "PAC script:3: SyntaxError: missing } after function body"},
      {"throws while loading", "throw 'no network here';", "uncaught exception: no network here"},
      {"no FindProxyForURL", "function findproxy(url, host) { return 'DIRECT'; }", "FindProxyForURL is not defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(ProxyAutoConfig::Compile(c.script, error), nullptr);
    EXPECT_THAT(error, HasSubstr(c.reason));
  }

  // One that fails only for some requests says so for those.
  std::string error;
  auto pac = ProxyAutoConfig::Compile(
      "function FindProxyForURL(url, host) { if (host == 'bad.test') throw 'boom'; return 'DIRECT'; }", error);
  ASSERT_NE(pac, nullptr) << error;
  EXPECT_EQ(pac->FindProxy("http://bad.test/", "bad.test", error), std::nullopt);
  EXPECT_THAT(error, HasSubstr("uncaught exception: boom"));
  EXPECT_EQ(pac->FindProxy("http://good.test/", "good.test", error), "DIRECT");
}

// pacparser pastes the URL and the host into a line of script between single
// quotes: what a client sends must arrive as data, never as script.
TEST(ProxyAutoConfig, WhatTheScriptIsAskedArrivesAsData) {
  std::string error;
  auto pac = ProxyAutoConfig::Compile(
      "var calls = 0; function evil() { calls++; return ''; }\n"
      "function FindProxyForURL(url, host) { return url + ' ' + host + ' ' + calls; }",
      error);
  ASSERT_NE(pac, nullptr) << error;
  struct Case {
    const char* name;
    std::string url;
    std::string host;
    std::optional<std::string> answer;
  } cases[] = {
      {"a plain URL as it is", "http://a.test:8080/x/y?q=1&r=%41#top", "a.test",
       "http://a.test:8080/x/y?q=1&r=%41#top a.test 0"},
      {"an IPv6 host", "http://[2001:db8::1]/", "2001:db8::1", "http://[2001:db8::1]/ 2001:db8::1 0"},
      {"quotes, a backslash, blanks and a line break encoded", "http://a.test/it's\\ \"x\"\n",
       "a.test", "http://a.test/it%27s%5C%20%22x%22%0A a.test 0"},
      {"many quotes", "http://a.test/''''''''''''''''", "a.test",
       "http://a.test/%27%27%27%27%27%27%27%27%27%27%27%27%27%27%27%27 a.test 0"},
      {"other scripts' letters encoded", "http://a.test/\xe4\xb8\xad", "a.test", "http://a.test/%E4%B8%AD a.test 0"},
      {"a backslash cannot swallow the quote before a host of script", "http://a.test/\\", "+evil())//",
       std::nullopt},
      {"a host with a quote", "http://a.test/", "a.test'", std::nullopt},
      {"no host", "http://a.test/", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pac->FindProxy(c.url, c.host, error), c.answer);
    if (!c.answer) {
      EXPECT_THAT(error, HasSubstr("not a host name"));
    }
  }
  EXPECT_EQ(pac->FindProxy("http://a.test/", "a.test", error), "http://a.test/ a.test 0");
}

TEST(ProxyAutoConfig, EachScriptAnswersForItselfFromAnyThread) {
  std::string error;
  auto first = ProxyAutoConfig::Compile("function FindProxyForURL(u, h) { return 'PROXY first:1'; }", error);
  auto second = ProxyAutoConfig::Compile("function FindProxyForURL(u, h) { return 'PROXY second:' + h; }", error);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        std::string failure;
        const bool useFirst = (i + t) % 2 == 0;
        const std::string host = std::to_string(i);
        auto answer = (useFirst ? first : second)->FindProxy("http://" + host + "/", host, failure);
        if (answer != (useFirst ? "PROXY first:1" : "PROXY second:" + host)) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // A script outlives the one compiled after it was dropped.
  second.reset();
  EXPECT_EQ(first->FindProxy("http://a/", "a", error), "PROXY first:1");
}

TEST(FetchProxyAutoConfig, ReadsTheFileOrSaysWhy) {
  const std::string script = "function FindProxyForURL(url, host) { return 'DIRECT'; }\n";
  TestServer server([&](const RecordedRequest& request) {
    Reply reply;
    if (request.target == "/proxy.pac") reply.body = script;
    if (request.target == "/moved") reply = Reply{.status = 302, .reason = "Found", .headers = {{"Location", "/proxy.pac"}}};
    if (request.target == "/missing") reply = Reply{.status = 404, .reason = "Not Found", .body = "no"};
    if (request.target == "/empty") reply.body = " \n";
    if (request.target == "/huge") reply.body = std::string((std::size_t{4} << 20) + 1, ' ');
    return reply;
  });
  TestServer refusing;
  refusing.Refuse();
  const testing::TempDir folder("pac");
  std::ofstream(folder / "proxy.pac") << script;

  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> text;
    const char* reason;
  } cases[] = {
      {"over HTTP", server.Url("/proxy.pac"), script, ""},
      {"after a redirect", server.Url("/moved"), script, ""},
      {"a file URL", "file://" + folder / "proxy.pac", script, ""},
      {"a plain path", folder / "proxy.pac", script, ""},
      {"not found", server.Url("/missing"), std::nullopt, "HTTP status 404"},
      {"empty", server.Url("/empty"), std::nullopt, "the file is empty"},
      {"too large", server.Url("/huge"), std::nullopt, "larger than 4 MiB"},
      {"nobody listening", refusing.Url("/proxy.pac"), std::nullopt, "onnect"},
      {"no such file", folder / "missing.pac", std::nullopt, "missing.pac"},
      {"a scheme that is not for this", "ftp://127.0.0.1/proxy.pac", std::nullopt, "ftp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(FetchProxyAutoConfig(c.url, error), c.text);
    EXPECT_THAT(error, HasSubstr(c.reason));
  }
}

}  // namespace
}  // namespace veltrox
