// A request that the hook sends on by a rule, and tells the engine so, gets
// an answer that reads as the page's own origin's; every other request and
// answer passes untouched.

#include <gtest/gtest.h>

#include "engine_harness.h"

namespace veltrox::engine::testing {
namespace {

using veltrox::testing::RecordedRequest;
using veltrox::testing::Reply;

// The remote's login: it answers with a redirect to the remote's own address
// of the next step and a cookie for its own host.
Reply LoginAnswer(const RecordedRequest& request, const std::string& remoteMe) {
  Reply reply;
  reply.status = 302;
  reply.reason = "Found";
  const bool relative = request.target.find("relative") != std::string::npos;
  reply.headers = {{"Location", relative ? "../me?x=1" : remoteMe},
                   {"Set-Cookie", "sid=s1; Domain=127.0.0.1; Path=/; Secure; HttpOnly; SameSite=None"},
                   {"Set-Cookie", "theme=dark; Max-Age=60"}};
  return reply;
}

TEST_F(RunningEngineTest, AnAnswerToARequestSentOnByARuleReadsAsThePagesOrigin) {
  std::string remoteMe;
  OriginServer remote([&](const RecordedRequest& r) { return LoginAnswer(r, remoteMe); });
  remoteMe = remote.Url("/v2/me?x=1");
  const std::string remoteOrigin = "http://127.0.0.1:" + std::to_string(remote.Port());
  struct Case {
    const char* name;
    // The edit and the page's side of its pair: a prefix the remote's "/v2/"
    // stands for, or the one address "/v2/login" stands for; no edit for a
    // request no rule takes.
    int edit;
    std::string local;
    std::string url, origin, referer;
    // What the remote sees, and what the client gets.
    std::string sentOrigin, sentReferer, location, firstCookie;
  } cases[] = {
      {"a page on a named http host", kEditKeepLocalOriginByPrefix, "http://dev.example:5173/api/", "http://dev.example:5173/api/login",
       "http://dev.example:5173", "http://dev.example:5173/app/page?id=3", remoteOrigin, remoteOrigin + "/",
       "http://dev.example:5173/api/me?x=1", "sid=s1; Path=/; HttpOnly; SameSite=Lax"},
      {"a page on localhost keeps Secure", kEditKeepLocalOriginByPrefix, "http://localhost:5173/api/", "http://localhost:5173/api/login",
       "http://localhost:5173", "http://localhost:5173/", remoteOrigin, remoteOrigin + "/",
       "http://localhost:5173/api/me?x=1", "sid=s1; Path=/; Secure; HttpOnly; SameSite=None"},
      {"a relative Location", kEditKeepLocalOriginByPrefix, "http://localhost:5173/api/", "http://localhost:5173/api/relative/login",
       "http://localhost:5173", "", remoteOrigin, "", "http://localhost:5173/api/me?x=1",
       "sid=s1; Path=/; Secure; HttpOnly; SameSite=None"},
      {"another site's Origin stays", kEditKeepLocalOriginByPrefix, "http://dev.example:5173/api/", "http://dev.example:5173/api/login",
       "http://evil.example", "http://evil.example/page", "http://evil.example", "http://evil.example/page",
       "http://dev.example:5173/api/me?x=1", "sid=s1; Path=/; HttpOnly; SameSite=Lax"},
      {"a plain rule", kEditKeepLocalOrigin, "http://dev.example:5173/login", "http://dev.example:5173/login", "http://dev.example:5173",
       "", remoteOrigin, "", remoteMe, "sid=s1; Path=/; HttpOnly; SameSite=Lax"},
      {"no rule: nothing changes", 0, "", remote.Url("/v2/login"), "http://dev.example:5173",
       "http://dev.example:5173/", "http://dev.example:5173", "http://dev.example:5173/", remoteMe,
       "sid=s1; Domain=127.0.0.1; Path=/; Secure; HttpOnly; SameSite=None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool prefix = c.edit == kEditKeepLocalOriginByPrefix;
    const std::string pairTarget = prefix ? remote.Url("/v2/") : remote.Url("/v2/login");
    const std::string sentTo = prefix ? pairTarget + c.url.substr(c.local.size()) : pairTarget;
    Recorder().Reset([=](const Event& e, Word slots) {
      if (e.type != kTypeSend || c.edit == 0) return;
      if (e.Url() != c.url) return;
      PutEdit(slots, 0, kEditSetUrl, sentTo);
      PutEdit(slots, 1, static_cast<Word>(c.edit), c.local, pairTarget);
    });
    const std::size_t before = remote.RequestCount();
    std::vector<std::string> args = {"-X", "POST", "-d", "u=1", "-H", "Origin: " + c.origin};
    if (!c.referer.empty()) args.insert(args.end(), {"-H", "Referer: " + c.referer});
    args.push_back(c.url);
    const CurlResult result = Curl(port_, args);
    Recorder().Reset();
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.status, 302);
    ASSERT_EQ(remote.RequestCount(), before + 1);
    const RecordedRequest sent = remote.Requests().back();
    EXPECT_EQ(sent.Header("Origin"), c.sentOrigin);
    EXPECT_EQ(sent.Header("Referer"), c.sentReferer);
    EXPECT_EQ(sent.body, "u=1");
    EXPECT_EQ(result.Header("Location"), c.location);
    EXPECT_EQ(result.Header("Set-Cookie"), c.firstCookie);
    EXPECT_NE(result.headers.find("Set-Cookie: theme=dark; Max-Age=60\r\n"), std::string::npos) << result.headers;
  }
}

// The pair crosses as UTF-8 and is read as it came: a page whose path holds
// non-ASCII text gets the remote's redirect back at that very path.
TEST_F(RunningEngineTest, APairOfNonAsciiPrefixesArrivesWhole) {
  std::string remoteNext;
  OriginServer remote([&](const RecordedRequest&) {
    Reply reply;
    reply.status = 302;
    reply.reason = "Found";
    reply.headers = {{"Location", remoteNext}};
    return reply;
  });
  remoteNext = remote.Url("/文档/下一步?页=2");
  const std::string asked = "http://dev.example:5173/%E4%B8%AD/login";
  Recorder().Reset([&](const Event& e, Word slots) {
    if (e.type != kTypeSend || e.Url() != asked) return;
    PutEdit(slots, 0, kEditSetUrl, remote.Url("/%E6%96%87%E6%A1%A3/login"));
    PutEdit(slots, 1, kEditKeepLocalOriginByPrefix, "http://dev.example:5173/中/", remote.Url("/文档/"));
  });
  const CurlResult result = Curl(port_, {asked});
  Recorder().Reset();
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.status, 302);
  EXPECT_EQ(result.Header("Location"), "http://dev.example:5173/中/下一步?页=2");
}

}  // namespace
}  // namespace veltrox::engine::testing
