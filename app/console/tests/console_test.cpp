// The console driven as a browser drives it: raw HTTP over its local socket
// (the engine relays the bytes as they come), with a stand-in for the
// engine's record and the hook's notes.
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console_records.h"
#include "chromium.h"
#include "console_server.h"
#include "files.h"
#include "private_profile.h"
#include "rule_commands.h"
#include "rule_table.h"
#include "run_within.h"
#include "temp_dir.h"
#include "text_encoding.h"

namespace veltrox {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint16_t kPort = 8877;
// The Host value every Call sends unless overridden; it matches kPort, so a default request passes
// the host check.
const QByteArray kOwnHost = "127.0.0.1:8877";

// One parsed HTTP answer; field names are stored lower-cased so Field("cache-control") finds the
// header however the server capitalised it.
struct Reply {
  int status = 0;
  std::map<QByteArray, QByteArray> fields;  // names in lower case
  QByteArray body;

  // Yields an empty object when the body is not a JSON object, so value("ok") on a refused answer
  // reads as undefined and toBool() as false.
  QJsonObject Json() const { return QJsonDocument::fromJson(body).object(); }
  // An absent field gives an empty QByteArray, so a header check against "no-store" fails rather
  // than throwing.
  QByteArray Field(const char* name) const {
    const auto found = fields.find(name);
    return found == fields.end() ? QByteArray() : found->second;
  }
};

// Splits the head at the first blank line; with no blank line the status stays 0, so every status
// check on that reply fails.
Reply ReadReply(const QByteArray& bytes) {
  Reply reply;
  const qsizetype end = bytes.indexOf("\r\n\r\n");
  if (end < 0) return reply;
  // Lines are split on '\n' only and keep a trailing '\r'; trimmed() removes it from field names
  // and values. From "HTTP/1.1 403 Forbidden" the second word gives 403.
  const QList<QByteArray> lines = bytes.left(end).split('\n');
  reply.status = lines.value(0).split(' ').value(1).toInt();
  for (qsizetype i = 1; i < lines.size(); ++i) {
    // A colon at position 0 or no colon skips the line; the value is everything after the first
    // colon, so a value holding colons stays whole.
    const qsizetype colon = lines[i].indexOf(':');
    if (colon > 0) reply.fields[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
  }
  // The server answers once and closes, so everything after the four separator bytes is the body.
  reply.body = bytes.mid(end + 4);
  return reply;
}

// Builds one record entry as the record source yields it; `id` orders entries and offsets
// "started". A non-empty `failure` sets status 0, a cause and empty response heads. The Cookie
// header holds two cookies and responseOut one Set-Cookie, which the HAR test counts.
QJsonObject Entry(int id, int session, const QString& url, const QString& failure = {}) {
  return {{"id", id},
          {"session", session},
          {"started", 1700000000000.0 + id},
          {"duration", 12.5},
          {"method", "GET"},
          {"url", url},
          {"sentTo", url},
          {"status", failure.isEmpty() ? 200 : 0},
          {"failure", failure},
          {"cause", failure.isEmpty() ? "" : "no such host"},
          {"bytesOut", 0},
          {"bytesIn", 5},
          {"tunnel", false},
          {"requestIn", "GET " + url + " HTTP/1.1\r\nHost: a\r\nCookie: s=1; t=2\r\n"},
          {"requestOut", "GET /x HTTP/1.1\r\nHost: r\r\nCookie: s=1; t=2\r\n"},
          {"responseIn", failure.isEmpty() ? "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" : ""},
          {"responseOut", failure.isEmpty() ? "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: s=9; Path=/\r\n" : ""}};
}


// The words a program printed, each ended by a NUL.
std::vector<std::string> SplitNul(std::string rest) {
  // Each pass takes the text up to the next NUL and erases it with that NUL; text after the last
  // NUL is dropped. "a\0\0b\0" gives {"a", "", "b"}, so an empty word is kept.
  std::vector<std::string> words;
  for (std::size_t end; (end = rest.find('\0')) != std::string::npos; rest.erase(0, end + 1)) words.push_back(rest.substr(0, end));
  return words;
}

// Member order matters: dir_ comes before iniPath_ and rules_, and server_ comes last because its
// lambdas read logged_, recording_, entries_ and notes_ through `this`.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFileAtomically(iniPath_, "[user]\r\ndata=http://a/x----http://r/x|http://a/*----http://r/all|\r\n"));
    ASSERT_EQ(rules_.LoadRules(), FileProblem::None);
    // The socket lives in the test's own folder; kPort is the port the host checks compare
    // against.
    ASSERT_TRUE(server_.Listen(QString::fromStdString(dir_ / "console.sock"), kPort));
  }

  // Everything the server writes for `raw` until it closes the connection.
  QByteArray Exchange(const QByteArray& raw) {
    // A new socket for each call, since the server answers one request per connection and then
    // closes it.
    auto* socket = new QLocalSocket;
    socket->connectToServer(server_.SocketPath());
    // The whole request goes out in one write; a test that needs the bytes to arrive in pieces
    // would have to write them separately.
    socket->write(raw);
    QByteArray got;
    const QDeadlineTimer deadline(std::chrono::seconds(20));
    while (!deadline.hasExpired()) {
      // Client and server share this thread, so events must be pumped here for the server to
      // accept, read and answer. The loop ends when the server closes the connection or after 20
      // s.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      got += socket->readAll();
      if (socket->state() == QLocalSocket::UnconnectedState) break;
    }
    // Picks up bytes that arrived together with the close.
    got += socket->readAll();
    // Deleted later, because the socket may still be in the middle of event dispatch.
    socket->deleteLater();
    return got;
  }

  // A request as the console's page sends it, with `overrides` in place of its own lines.
  Reply Call(const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
             const std::map<QByteArray, std::optional<QByteArray>>& overrides = {}) {
    // The defaults are what the page's own fetch sends, so a call without overrides passes every
    // check; an override replaces a field, and std::nullopt leaves it out.
    std::map<QByteArray, std::optional<QByteArray>> fields = {{"Host", kOwnHost},
                                                              {"Origin", "http://" + kOwnHost},
                                                              {"Sec-Fetch-Site", "same-origin"},
                                                              {"X-Veltrox-Token", server_.Token()}};
    for (const auto& [name, value] : overrides) fields[name] = value;
    QByteArray raw = method + ' ' + target + " HTTP/1.1\r\n";
    // Fields go out in the map's sorted order, not a browser's, so the server must not rely on
    // header order.
    for (const auto& [name, value] : fields) {
      if (value) raw += name + ": " + *value + "\r\n";
    }
    // A POST always carries Content-Length, even "0" for an empty body; a GET carries it only when
    // a body is given.
    if (!body.isEmpty() || method == "POST") raw += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return ReadReply(Exchange(raw + "\r\n" + body));
  }

  Reply Post(const QByteArray& target, const QJsonObject& body) {
    return Call("POST", target, QJsonDocument(body).toJson(QJsonDocument::Compact));
  }

  // Reads column 1 of each row top-down and converts it from GB18030 to UTF-8, so row order can be
  // compared with QString literals.
  std::vector<QString> Specified() const {
    std::vector<QString> list;
    for (int row = 0; row < rules_.RowCount(); ++row) list.push_back(QString::fromStdString(Gb18030ToUtf8(rules_.RowText(row, 1))));
    return list;
  }

  // Answers as the engine's record does: nothing while recording_ is false, which the server turns
  // into 503. "last" is the id of the final entry whatever `after` is, and a negative limit means
  // no limit. With ids 1–4 and after=3 it keeps [4] with last 4.
  std::optional<std::string> Record(std::uint64_t after, std::int32_t limit) const {
    if (!recording_) return std::nullopt;
    QJsonArray kept;
    std::uint64_t last = 0;
    for (const QJsonObject& entry : entries_) {
      // JSON numbers are doubles, so the id is read as double and then narrowed.
      const auto id = static_cast<std::uint64_t>(entry.value("id").toDouble());
      last = id;
      if (id > after && (limit < 0 || kept.size() < limit)) kept.append(entry);
    }
    return QJsonDocument(QJsonObject{{"entries", kept}, {"last", static_cast<double>(last)}, {"dropped", 0}})
        .toJson(QJsonDocument::Compact)
        .toStdString();
  }

  // Created first, so the folder exists before rules_ loads and server_ listens in it.
  testing::TempDir dir_{"console"};
  std::string iniPath_ = dir_ / "p.ini";
  RuleTable rules_{iniPath_};
  // The server logs in GB18030; converting here lets tests match the Chinese log text as UTF-8
  // literals.
  std::vector<std::string> logged_;  // UTF-8
  bool recording_ = true;
  std::vector<QJsonObject> entries_;
  std::map<std::int32_t, RewriteNote> notes_;
  // Built last and destroyed first, so nothing its lambdas touch is gone while it runs.
  ConsoleServer server_{rules_, [this](const std::string& line) { logged_.push_back(Gb18030ToUtf8(line)); },
                        [this](std::uint64_t after, std::int32_t limit) { return Record(after, limit); },
                        [this](std::int32_t session) -> std::optional<RewriteNote> {
                          const auto found = notes_.find(session);
                          return found == notes_.end() ? std::nullopt : std::optional<RewriteNote>(found->second);
                        }};
};

// Only the console's own page, under the console's own names, gets anything;
// and nothing it answers may be cached, framed, sniffed or shared.
TEST_F(ConsoleTest, OnlyItsOwnPageUnderItsOwnNamesIsAnswered) {
  // Read once; the wrong-token cases are built from it by changing its first character or cutting
  // it to 16 characters.
  const QByteArray token = server_.Token();
  struct Case {
    const char* name;
    QByteArray target;
    std::map<QByteArray, std::optional<QByteArray>> overrides;
    int status;
  } cases[] = {
      {"the API from its page", "/api/rules", {}, 200},
      {"by the name localhost", "/api/rules", {{"Host", "localhost:8877"}, {"Origin", "http://localhost:8877"}}, 200},
      {"by the name [::1]", "/api/rules", {{"Host", "[::1]:8877"}, {"Origin", "http://[::1]:8877"}}, 200},
      {"a name in capitals", "/api/rules", {{"Host", "LocalHost:8877"}, {"Origin", "http://localhost:8877"}}, 200},
      {"a rebound DNS name", "/api/rules", {{"Host", "evil.example:8877"}, {"Origin", "http://evil.example:8877"}}, 403},
      {"the page by a rebound name", "/", {{"Host", "evil.example:8877"}, {"Sec-Fetch-Site", "none"}}, 403},
      {"another port", "/api/rules", {{"Host", "127.0.0.1:8878"}}, 403},
      {"no port", "/api/rules", {{"Host", "127.0.0.1"}}, 403},
      {"no Host", "/api/rules", {{"Host", std::nullopt}}, 403},
      {"another site's script", "/api/rules", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"another origin with the token", "/api/rules", {{"Origin", "http://evil.example"}}, 403},
      {"an opaque origin", "/api/rules", {{"Origin", "null"}}, 403},
      {"another port's page", "/api/rules", {{"Origin", "http://127.0.0.1:3000"}, {"Sec-Fetch-Site", "same-site"}}, 403},
      {"a cross-site fetch without Origin", "/api/rules", {{"Origin", std::nullopt}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"the API typed in the address bar", "/api/rules", {{"Origin", std::nullopt}, {"Sec-Fetch-Site", "none"}}, 403},
      {"no token", "/api/rules", {{"X-Veltrox-Token", std::nullopt}}, 403},
      {"a wrong token", "/api/rules", {{"X-Veltrox-Token", (token.startsWith('0') ? "1" : "0") + token.mid(1)}}, 403},
      {"a token cut short", "/api/rules", {{"X-Veltrox-Token", token.left(16)}}, 403},
      {"the token only in the query", "/api/rules?token=" + token, {{"X-Veltrox-Token", std::nullopt}}, 403},
      {"a client without fetch metadata", "/api/rules", {{"Origin", std::nullopt}, {"Sec-Fetch-Site", std::nullopt}}, 200},
      {"the page typed in the address bar", "/", {{"Origin", std::nullopt}, {"Sec-Fetch-Site", "none"}}, 200},
      {"the page framed by another site", "/", {{"Origin", std::nullopt}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"the script of the page", "/console.js", {{"Origin", std::nullopt}}, 200},
      {"a change by GET", "/api/rules/1/delete", {}, 405},
      {"a path of none", "/api/nothing", {}, 404},
  };
  // Each case is a GET. Refused answers must carry the same no-store, nosniff, no-referrer and CSP
  // headers as accepted ones, and no CORS grant.
  for (const Case& c : cases) {
    const Reply reply = Call("GET", c.target, {}, c.overrides);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.Field("cache-control"), "no-store") << c.name;
    EXPECT_EQ(reply.Field("x-content-type-options"), "nosniff") << c.name;
    EXPECT_EQ(reply.Field("referrer-policy"), "no-referrer") << c.name;
    // The policy must forbid every framing and allow scripts only from the server itself; "unsafe"
    // would match unsafe-inline or unsafe-eval.
    const QByteArray policy = reply.Field("content-security-policy");
    EXPECT_THAT(policy.toStdString(), HasSubstr("frame-ancestors 'none'")) << c.name;
    EXPECT_THAT(policy.toStdString(), HasSubstr("script-src 'self'")) << c.name;
    EXPECT_THAT(policy.toStdString(), Not(HasSubstr("unsafe"))) << c.name;
    EXPECT_EQ(reply.fields.count("access-control-allow-origin"), 0u) << c.name;
  }
  // The list includes a delete by GET, answered 405; the table must still hold its two rows.
  EXPECT_EQ(rules_.RowCount(), 2) << "a refused call changes nothing";

  // The page carries the token for its script, and runs no script of its own lines.
  const Reply page = Call("GET", "/", {}, {{"Sec-Fetch-Site", "none"}, {"Origin", std::nullopt}});
  // The page embeds the token so that console.js can send it; the token is never served any other
  // way.
  EXPECT_THAT(page.body.toStdString(), HasSubstr(token.toStdString()));
  EXPECT_THAT(page.body.toStdString(), HasSubstr("<script src=\"console.js\""));
  EXPECT_THAT(page.body.toStdString(), Not(HasSubstr("<script>")));
  // Matches an inline event-handler attribute after whitespace, such as " onclick=", which a
  // script-src 'self' page would not run anyway.
  EXPECT_THAT(page.body.toStdString(), Not(::testing::ContainsRegex("[[:space:]]on[a-z]+=")));  // no onclick=
  // Only the token's length in characters is checked here, at least 32.
  EXPECT_GE(token.size(), 32) << "at least 128 bits";
  // Built with an empty log, record and note source and never listening; only its token is
  // compared.
  ConsoleServer other(rules_, {}, {}, {});
  EXPECT_NE(other.Token(), token) << "each run has a token of its own";

}

// The JSON shape in which the page sends a rule, and in which "was" names the row the page
// believes it is changing.
QJsonObject Rule(const QString& specified, const QString& target) { return {{"specified", specified}, {"target", target}}; }

// Every change from the console is a RuleCommands command on the window's
// table, with its checks and log lines; a change in the window reaches the
// console, and an open page hears of it.
TEST_F(ConsoleTest, RuleChangesGoThroughTheWindowsCommandsBothWays) {
  // The two starting rules, used as "was" to claim what a row holds; a claim that no longer
  // matches the row gives 409.
  const QJsonObject x = Rule("http://a/x", "http://r/x");
  const QJsonObject all = Rule("http://a/*", "http://r/all");
  struct Case {
    const char* name;
    QByteArray target;
    QJsonObject body;
    int status;
    bool ok;
    std::vector<QString> specified;  // the rows after it, top down
    std::string line;                // a line it logs
  } cases[] = {
      {"add", "/api/rules", Rule("http://b/", "http://r/b"), 200, true, {"http://a/x", "http://a/*", "http://b/"}, "添加成功!"},
      {"add an address in use", "/api/rules", Rule("http://b/", "http://r/c"), 200, false,
       {"http://a/x", "http://a/*", "http://b/"}, "添加失败! 已存在数据"},
      {"edit in place", "/api/rules/3/edit", {{"specified", "http://c/"}, {"target", "http://r/c"}, {"was", Rule("http://b/", "http://r/b")}},
       200, true, {"http://a/x", "http://a/*", "http://c/"}, "修改成功!"},
      {"move up", "/api/rules/3/up", {{"was", Rule("http://c/", "http://r/c")}}, 200, true,
       {"http://a/x", "http://c/", "http://a/*"}, ""},
      {"move down", "/api/rules/1/down", {{"was", x}}, 200, true, {"http://c/", "http://a/x", "http://a/*"}, ""},
      {"switch off", "/api/rules/3/off", {{"was", all}}, 200, true, {"http://c/", "http://a/x", "http://a/*"}, "已停用"},
      {"a row the window changed since", "/api/rules/1/delete", {{"was", x}}, 409, false,
       {"http://c/", "http://a/x", "http://a/*"}, ""},
      {"delete", "/api/rules/1/delete", {{"was", Rule("http://c/", "http://r/c")}}, 200, true, {"http://a/x", "http://a/*"},
       "已删除"},
      {"a row there is not", "/api/rules/9/up", {{"was", x}}, 409, false, {"http://a/x", "http://a/*"}, ""},
      {"no addresses", "/api/rules", {{"specified", 3}}, 400, false, {"http://a/x", "http://a/*"}, ""},
  };
  // Cleared so that each case's log lines are compared on their own.
  for (const Case& c : cases) {
    logged_.clear();
    const Reply reply = Post(c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.Json().value("ok").toBool(), c.ok) << c.name;
    EXPECT_EQ(Specified(), c.specified) << c.name;
    // Moves and refused changes name no line, so their log is not checked.
    if (!c.line.empty()) {
      EXPECT_THAT(logged_, ::testing::Contains(HasSubstr(c.line))) << c.name;
      // The page shows the same lines the log got.
      QStringList lines;
      for (const QJsonValue& line : reply.Json().value("log").toArray()) lines.append(line.toString());
      // The answer's "log" array joined by newlines must equal the logged lines joined the same
      // way, in the same order.
      EXPECT_EQ(lines.join('\n').toStdString(), QString::fromStdString([&] {
                  std::string all;
                  for (const std::string& line : logged_) all += (all.empty() ? "" : "\n") + line;
                  return all;
                }()).toStdString()) << c.name;
    }
  }
  // What the file holds is what the table holds; the switched-off rule stays in data.
  EXPECT_EQ(GetPrivateProfileString("user", "data", "", iniPath_), "http://a/x----http://r/x|http://a/*----http://r/all|");
  EXPECT_EQ(GetPrivateProfileString("user", "disabled", "", iniPath_), "http://a/*----http://r/all|");

  // The window's own commands on the same table: the console sees the rule at
  // once, and an open page learns at its next call that the rules changed.
  const double version = Call("GET", "/api/records").Json().value("rulesVersion").toDouble();
  // A second RuleCommands on the same table, as the window uses it, with its log lines discarded;
  // the console is not told of this change.
  RuleCommands window(rules_, [](const std::string&) {});
  ASSERT_TRUE(window.Add("http://w/", "http://r/w"));
  const QJsonArray rows = Call("GET", "/api/rules").Json().value("rows").toArray();
  ASSERT_EQ(rows.size(), 3);
  EXPECT_EQ(rows[2].toObject().value("specified").toString(), "http://w/");
  EXPECT_TRUE(rows[1].toObject().value("off").toBool());
  // The version grew though the change came from outside the console, so the page learns of it at
  // its next poll.
  EXPECT_GT(Call("GET", "/api/records").Json().value("rulesVersion").toDouble(), version);
}

TEST_F(ConsoleTest, TheTesterAndTheShadowedRowsAreTheCoresAnswers) {
  ASSERT_TRUE(WriteFileAtomically(iniPath_, "[user]\r\ndata=http://a/*----http://r/all|http://a/x----http://r/x|\r\n"));
  ASSERT_EQ(rules_.LoadRules(), FileProblem::None);
  const QJsonObject test = Call("GET", "/api/test?url=http%3A%2F%2Fa%2Fx").Json();
  EXPECT_EQ(test.value("row").toInt(), 1);
  EXPECT_EQ(test.value("destination").toString(), "http://r/all");
  const QJsonArray misses = test.value("nearMisses").toArray();
  ASSERT_EQ(misses.size(), 1);
  // Row 2 would match on its own but row 1 above it wins, which "upperRow" names.
  EXPECT_EQ(misses[0].toObject().value("row").toInt(), 2);
  EXPECT_EQ(misses[0].toObject().value("upperRow").toInt(), 1);
  const QJsonArray rows = Call("GET", "/api/rules").Json().value("rows").toArray();
  EXPECT_EQ(rows[1].toObject().value("shadowedBy").toInt(), 1);
  // shadowedBy 0 means no row above covers this one.
  EXPECT_EQ(rows[0].toObject().value("shadowedBy").toInt(), 0);
}

// An import shows what it would add and what it refuses, and changes nothing
// until it is applied; applied, it does only what it showed.
TEST_F(ConsoleTest, AnImportPreviewsThenDoesWhatItShowed) {
  // The file's bytes before any preview; each preview must leave them unchanged.
  const std::string before = ReadWholeFile(iniPath_).value_or("");
  // Refused texts are compared after sorting, since their order is not fixed; adds are compared in
  // order.
  struct Case {
    const char* name;
    QByteArray format;
    QByteArray file;
    std::vector<QString> adds;
    std::vector<QString> refusedTexts;
  } cases[] = {
      {"p.ini", "ini",
       "[user]\r\ndata=http://a/x----http://r/other|http://n/1----http://r/n1|garbage|http://n/1----http://r/n2|"
       "http://n/2----http://r/n2|\r\ndisabled=http://n/2----http://r/n2|\r\n",
       {"http://n/1", "http://n/2"}, {"garbage", "http://a/x----http://r/other", "http://n/1----http://r/n2"}},
      {"JSON", "json",
       R"({"rules": [{"specified": "http://a/x", "target": "http://r/new"}, {"specified": "http://j/", "target": "http://r/j"}, {"target": 1}]})",
       {"http://j/"}, {"{\"target\":1}", "http://a/x----http://r/new"}},
      {"neither", "json", "[user]", {}, {}},
  };
  for (const Case& c : cases) {
    const Reply preview = Call("POST", "/api/rules/import/preview?format=" + c.format, c.file);
    ASSERT_EQ(preview.status, 200) << c.name;
    const QJsonObject plan = preview.Json();
    std::vector<QString> adds;
    for (const QJsonValue& add : plan.value("add").toArray()) adds.push_back(add.toObject().value("specified").toString());
    EXPECT_EQ(adds, c.adds) << c.name;
    std::vector<QString> refused;
    for (const QJsonValue& refusal : plan.value("refused").toArray()) refused.push_back(refusal.toObject().value("text").toString());
    std::sort(refused.begin(), refused.end());
    std::vector<QString> expected = c.refusedTexts;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(refused, expected) << c.name;
    // In these cases a file counts as readable exactly when it yields something to add.
    EXPECT_EQ(plan.value("readable").toBool(), !c.adds.empty()) << c.name;
    EXPECT_EQ(ReadWholeFile(iniPath_).value_or(""), before) << c.name << ": a preview changes nothing";
  }

  // The window adds a rule after the preview: the apply shows the plan again
  // rather than doing what the user did not see.
  const QByteArray file = "[user]\r\ndata=http://n/1----http://r/n1|http://w/----http://r/w2|\r\n";
  const QString digest = Call("POST", "/api/rules/import/preview?format=ini", file).Json().value("digest").toString();
  RuleCommands window(rules_, [](const std::string&) {});
  ASSERT_TRUE(window.Add("http://w/", "http://r/w"));
  const std::string changed = ReadWholeFile(iniPath_).value_or("");
  const Reply stale = Call("POST", "/api/rules/import/apply?format=ini&digest=" + digest.toLatin1(), file);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(ReadWholeFile(iniPath_).value_or(""), changed);
  EXPECT_EQ(stale.Json().value("add").toArray().size(), 1);

  const QString fresh = stale.Json().value("digest").toString();
  const Reply applied = Call("POST", "/api/rules/import/apply?format=ini&digest=" + fresh.toLatin1(), file);
  EXPECT_EQ(applied.status, 200);
  EXPECT_TRUE(applied.Json().value("ok").toBool());
  EXPECT_EQ(Specified(), (std::vector<QString>{"http://a/x", "http://a/*", "http://w/", "http://n/1"}));

  // What an export writes, an import of it finds in place already.
  const Reply ini = Call("GET", "/api/rules/export?format=ini");
  // The ini export is the table's stored value under [user] with CRLF line ends.
  EXPECT_EQ(ini.body.toStdString(), "[user]\r\ndata=" + rules_.StoredValue() + "\r\n");
  const Reply json = Call("GET", "/api/rules/export?format=json");
  for (const Reply* exported : {&ini, &json}) {
    const QJsonObject plan =
        Call("POST", "/api/rules/import/preview?format=" + QByteArray(exported == &ini ? "ini" : "json"), exported->body).Json();
    EXPECT_TRUE(plan.value("readable").toBool());
    EXPECT_EQ(plan.value("add").toArray().size(), 0);
    // Re-importing either export finds all four rows already in place, so each is refused and
    // nothing is added.
    EXPECT_EQ(plan.value("refused").toArray().size(), 4);
  }
}

// Each request with the rule that took it; clear forgets up to now; the list
// is live on an event stream.
TEST_F(ConsoleTest, RecordsComeJoinedWithTheirRowsAndLive) {
  notes_[7] = RewriteNote{"http://a/*", "http://r/all", "http://r/allx"};
  notes_[9] = RewriteNote{"http://gone/", "http://r/gone", "http://r/gone"};
  entries_ = {Entry(1, 7, "http://a/x"), Entry(2, 8, "http://b/", "resolve"), Entry(3, 9, "http://gone/")};
  const QJsonArray entries = Call("GET", "/api/records?after=0").Json().value("entries").toArray();
  ASSERT_EQ(entries.size(), 3);
  const QJsonObject taken = entries[0].toObject().value("rule").toObject();
  // The entry is joined to its rule through the note's pattern, found in the table as it is now.
  EXPECT_EQ(taken.value("row").toInt(), 2);
  EXPECT_EQ(taken.value("specified").toString(), "http://a/*");
  // No note for session 8, so rule is null; its failure kind "resolve" comes back with a page
  // text.
  EXPECT_TRUE(entries[1].toObject().value("rule").isNull());
  EXPECT_EQ(entries[1].toObject().value("failureText").toString(), "无法解析域名");
  // Row 0 marks a rule the table no longer has.
  EXPECT_EQ(entries[2].toObject().value("rule").toObject().value("row").toInt(), 0) << "a rule deleted since";

  // The page asks for what came since it last asked; a page of an earlier run
  // of the engine (whose numbers start again) gets everything.
  entries_.push_back(Entry(4, 10, "http://later/"));
  // The epoch matches the server's, so after=3 holds and only entry 4 comes back; the answer
  // repeats the epoch.
  const QJsonObject since = Call("GET", "/api/records?after=3&epoch=1").Json();
  ASSERT_EQ(since.value("entries").toArray().size(), 1);
  EXPECT_EQ(since.value("entries").toArray()[0].toObject().value("url").toString(), "http://later/");
  EXPECT_EQ(since.value("epoch").toInt(), 1);
  // An epoch that differs means the page's numbers are from another run, so `after` is ignored and
  // all four entries come back.
  EXPECT_EQ(Call("GET", "/api/records?after=3&epoch=7").Json().value("entries").toArray().size(), 4);

  // The record still holds entries 1–4, so clear must hide them in the console itself; records and
  // the HAR export both come back empty.
  ASSERT_EQ(Call("POST", "/api/clear").status, 200);
  EXPECT_EQ(Call("GET", "/api/records?after=0").Json().value("entries").toArray().size(), 0);
  EXPECT_EQ(Call("GET", "/api/har").Json().value("log").toObject().value("entries").toArray().size(), 0);
  entries_.push_back(Entry(5, 11, "http://after/"));
  // Entry 5 came after the clear, so only it shows.
  EXPECT_EQ(Call("GET", "/api/records?after=0").Json().value("entries").toArray().size(), 1);

  recording_ = false;
  // With recording_ false the record source yields nothing, answered as 503.
  EXPECT_EQ(Call("GET", "/api/records?after=0").status, 503);
}

// A pasted command runs nothing and loses nothing, whatever bytes the request held.
TEST(ShellWord, HostileBytesComeBackAsTheyWere) {
  // Each word holds bytes a shell would treat specially: quotes, command substitution, backticks,
  // newline, control bytes, backslash, a leading dash, non-ASCII and DEL, the empty string and
  // $'…'.
  const std::string cases[] = {
      "http://a/x",
      "it's",
      "'$(touch /tmp/pwned)'",
      "`id`",
      "a\nb",
      "tab\there\r",
      "\x1b[31mred",
      "back\\slash' and quote",
      "-leading-dash",
      "中文 and \x7f",
      "",
      "$'x'",
  };
  // One bash -c line: printf prints each argument followed by a NUL. Every quoted word must come
  // back as exactly one argument, byte for byte; an empty word that vanished would shift the rest.
  std::vector<std::string> argv = {"bash", "-c", "printf '%s\\0'"};
  for (const std::string& text : cases) argv[2] += " " + ShellWord(text);
  const testing::ProgramResult result = testing::RunWithin(std::chrono::seconds(60), argv);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(SplitNul(result.out), std::vector<std::string>(std::begin(cases), std::end(cases)));
}

TEST(CurlCommand, SendsTheRequestAsTheBrowserSentIt) {
  const QJsonObject entry{
      {"method", "DELETE"},
      {"url", "http://a/x?q='$(id)'"},
      {"requestIn", "DELETE /x HTTP/1.1\r\nHost: a\r\nX-Odd: v;`id` 'q'\r\nContent-Length: 0\r\nProxy-Connection: keep-alive\r\n"}};
  const std::string command = CurlCommand(entry);
  // A shell function named curl prints its arguments NUL-separated, so the command's words are
  // checked without running curl.
  const testing::ProgramResult result = testing::RunWithin(
      std::chrono::seconds(60), {"bash", "-c", "curl() { printf '%s\\0' \"$@\"; }; " + command});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Host, Content-Length and Proxy-Connection are not passed as --header; X-Odd keeps its
  // backticks and quotes as text.
  EXPECT_EQ(SplitNul(result.out), (std::vector<std::string>{"--path-as-is", "--request", "DELETE", "--url", "http://a/x?q='$(id)'",
                                                             "--header", "X-Odd: v;`id` 'q'"}));
}

// The fields HAR readers (browsers' developer tools, Charles, mitmproxy) need, and ours beside them.
TEST(HarLog, HoldsWhatHarReadersNeed) {
  // The first entry carries the rule that took it and where it was sent; the second is a failure
  // with no rule.
  QJsonObject taken = Entry(1, 7, "http://a/x?q=1&r=%20");
  taken.insert("rule", QJsonObject{{"row", 2}, {"specified", "http://a/*"}, {"target", "http://r/all"}});
  taken.insert("sentTo", "http://r/allx?q=1&r=%20");
  const QJsonObject log = HarLog(QJsonArray{taken, Entry(2, 8, "http://b/", "timeout")}).value("log").toObject();
  EXPECT_EQ(log.value("version").toString(), "1.2");
  EXPECT_FALSE(log.value("creator").toObject().value("name").toString().isEmpty());
  EXPECT_TRUE(log.value("creator").toObject().value("version").isString());
  const QJsonArray entries = log.value("entries").toArray();
  ASSERT_EQ(entries.size(), 2);
  for (const QJsonValue& value : entries) {
    const QJsonObject entry = value.toObject();
    EXPECT_TRUE(QDateTime::fromString(entry.value("startedDateTime").toString(), Qt::ISODateWithMs).isValid());
    EXPECT_TRUE(entry.value("time").isDouble());
    EXPECT_TRUE(entry.value("cache").isObject());
    const QJsonObject timings = entry.value("timings").toObject();
    for (const char* name : {"send", "wait", "receive"}) EXPECT_GE(timings.value(name).toDouble(-1), 0) << name;
    const QJsonObject request = entry.value("request").toObject();
    for (const char* name : {"method", "url", "httpVersion"}) EXPECT_TRUE(request.value(name).isString()) << name;
    for (const char* name : {"cookies", "headers", "queryString"}) EXPECT_TRUE(request.value(name).isArray()) << name;
    for (const char* name : {"headersSize", "bodySize"}) EXPECT_TRUE(request.value(name).isDouble()) << name;
    const QJsonObject response = entry.value("response").toObject();
    for (const char* name : {"status", "headersSize", "bodySize"}) EXPECT_TRUE(response.value(name).isDouble()) << name;
    for (const char* name : {"statusText", "httpVersion", "redirectURL"}) EXPECT_TRUE(response.value(name).isString()) << name;
    for (const char* name : {"cookies", "headers"}) EXPECT_TRUE(response.value(name).isArray()) << name;
    EXPECT_TRUE(response.value("content").toObject().value("size").isDouble());
    EXPECT_TRUE(response.value("content").toObject().value("mimeType").isString());
  }
  const QJsonObject first = entries[0].toObject();
  // Our own fields sit beside the HAR ones under names starting with "_".
  EXPECT_EQ(first.value("_rule").toObject().value("row").toInt(), 2);
  EXPECT_EQ(first.value("_target").toString(), "http://r/allx?q=1&r=%20");
  // "started" in milliseconds becomes an ISO text in UTC with milliseconds; Entry(1, …) adds 1 ms,
  // hence ".001".
  EXPECT_EQ(first.value("startedDateTime").toString(), "2023-11-14T22:13:20.001Z");
  const QJsonObject request = first.value("request").toObject();
  EXPECT_EQ(request.value("queryString").toArray(),
            (QJsonArray{QJsonObject{{"name", "q"}, {"value", "1"}}, QJsonObject{{"name", "r"}, {"value", " "}}}));
  // The two cookies of the request's Cookie header, s=1 and t=2.
  EXPECT_EQ(request.value("cookies").toArray().size(), 2);
  const QJsonObject response = first.value("response").toObject();
  EXPECT_EQ(response.value("status").toInt(), 200);
  EXPECT_EQ(response.value("statusText").toString(), "OK");
  // Taken from responseOut's Set-Cookie, with attributes such as Path left out.
  EXPECT_EQ(response.value("cookies").toArray(), (QJsonArray{QJsonObject{{"name", "s"}, {"value", "9"}}}));
  EXPECT_EQ(response.value("content").toObject().value("mimeType").toString(), "text/plain");
  const QJsonObject failed = entries[1].toObject();
  EXPECT_EQ(failed.value("_failure").toString(), "timeout");
  EXPECT_TRUE(failed.value("_rule").isNull());
}

// Chromium reaches the console through a relay from a TCP port to its socket,
// as it reaches it through the engine; the relay names itself as the proxy.
class SocketRelay : public QObject {
 public:
  // Port 0 on loopback lets the system pick a free port, read back through Port().
  explicit SocketRelay(QString socketPath) : socketPath_(std::move(socketPath)) {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* tcp = server_.nextPendingConnection()) {
        // Made a child of the TCP socket, so deleting the TCP socket also deletes it.
        auto* local = new QLocalSocket(tcp);
        local->connectToServer(socketPath_);
        // Waits up to 5 s so the bytes written at the end go to a connected socket.
        local->waitForConnected(5000);
        connect(tcp, &QTcpSocket::readyRead, local, [tcp, local] { local->write(tcp->readAll()); });
        connect(local, &QLocalSocket::readyRead, tcp, [tcp, local] { tcp->write(local->readAll()); });
        // The console closes after its answer; the rest of its bytes are flushed before the TCP
        // side closes too.
        connect(local, &QLocalSocket::disconnected, tcp, [tcp, local] {
          tcp->write(local->readAll());
          tcp->disconnectFromHost();
        });
        connect(tcp, &QTcpSocket::disconnected, tcp, &QObject::deleteLater);
        // Bytes that arrived before the two sockets were joined are forwarded now.
        local->write(tcp->readAll());
      }
    });
  }
  quint16 Port() const { return server_.serverPort(); }

 private:
  QString socketPath_;
  QTcpServer server_;
};

// A URL or a head is whatever a site sent: the page shows it as text, and
// none of it runs as script or becomes an element of the page.
TEST(ConsolePage, HostileRequestsShowAsTextInChromium) {
  // The test needs a Chromium to run; without one it fails here.
  ASSERT_FALSE(testing::ChromiumPath().empty());
  testing::TempDir dir("console-page");
  ASSERT_TRUE(WriteFileAtomically(dir / "p.ini", "[user]\r\ndata=http://a/*----http://r/all|\r\n"));
  // Markup whose handlers would change the title if it ever became part of the page.
  const QString hostile = "http://a/x?<img src=x id=injected onerror=\"document.title='pwned'\">";
  std::vector<QJsonObject> entries = {Entry(1, 7, hostile),
                                      Entry(2, 8, "http://b/\"><script id=injected2>document.title='pwned'</script>", "refused")};
  entries[1].insert("requestIn", "GET / HTTP/1.1\r\nHost: b\r\nX-Evil: <svg id=injected3 onload=\"document.title='pwned'\">\r\n");
  // Written by the serving thread and polled by this one.
  std::atomic<quint16> relayPort{0};
  // Table, server and relay are all made on the serving thread, so their sockets belong to its
  // event loop; `entries` is read there by reference.
  QThread* serving = QThread::create([&] {
    RuleTable rules(dir / "p.ini");
    rules.LoadRules();
    ConsoleServer server(
        rules, {},
        [&](std::uint64_t after, std::int32_t) {
          QJsonArray kept;
          for (const QJsonObject& entry : entries) {
            if (entry.value("id").toInt() > static_cast<int>(after)) kept.append(entry);
          }
          return std::optional<std::string>(
              QJsonDocument(QJsonObject{{"entries", kept}, {"last", 2}, {"dropped", 0}}).toJson().toStdString());
        },
        [](std::int32_t session) -> std::optional<RewriteNote> {
          // Only session 7 has a note, joined to row 1 of this table.
          if (session != 7) return std::nullopt;
          return RewriteNote{"http://a/*", "http://r/all", "http://r/all"};
        });
    server.Listen(QString::fromStdString(dir / "console.sock"), kPort);
    SocketRelay relay(server.SocketPath());
    relayPort = relay.Port();
    QEventLoop loop;  // QThread::quit ends it
    loop.exec();
  });
  serving->start();
  const QDeadlineTimer deadline(std::chrono::seconds(20));
  while (relayPort == 0 && !deadline.hasExpired()) QThread::msleep(10);
  ASSERT_NE(relayPort, 0);
  testing::ChromiumRun run;
  run.url = "http://127.0.0.1:" + std::to_string(kPort) + "/";
  run.proxyServer = "127.0.0.1:" + std::to_string(relayPort);
  const std::string dom = testing::ChromiumDumpDom(run);
  // Ends the thread's loop; waiting before the delete lets the server and relay be destroyed on
  // their own thread.
  serving->quit();
  serving->wait();
  delete serving;

  EXPECT_THAT(dom, HasSubstr("<title>Veltrox 控制台</title>")) << "no script changed the title";
  // Each entry is rendered as an element with id "request-N".
  EXPECT_THAT(dom, HasSubstr("id=\"request-1\"")) << dom;
  EXPECT_THAT(dom, HasSubstr("id=\"request-2\""));
  // The URL appears as escaped text; a tag would have shown as "<img".
  EXPECT_THAT(dom, HasSubstr("x?&lt;img src=x id=injected"));
  // The label for the rule's row 1, joined through session 7's note.
  EXPECT_THAT(dom, HasSubstr("第 1 行"));
  // The page text for the failure kind "refused".
  EXPECT_THAT(dom, HasSubstr("连接被拒绝"));
  // None of the injected elements exists, and no script rewrote the title.
  for (const char* injected : {"id=\"injected\"", "id=\"injected2\"", "id=\"injected3\"", "pwned</title>"}) {
    EXPECT_THAT(dom, Not(HasSubstr(injected)));
  }
}

}  // namespace
}  // namespace veltrox
