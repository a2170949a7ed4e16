/*
 * Serves the console over a local socket as HTTP/1.1, with one request per connection. Accept sets
 * up a beast parser for each socket, and Read feeds it bytes until a request is complete. Serve
 * then refuses foreign hosts, origins, fetch sites and missing tokens, and Route and RuleCommand
 * produce the Answer that Send writes before closing. The shared state is the random token, the
 * engine run's epoch, how far the record was cleared, and a version of the rules that every table
 * change bumps. The lines each rule command reports are gathered in said_ until Outcome drains
 * them.
 */
#include "console_server.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include <unistd.h>

#include "console_rules.h"
#include "footprint.h"
#include "rule_table.h"
#include "single_instance.h"
#include "text_encoding.h"

namespace veltrox {

namespace http = boost::beast::http;

// Header fields the checks need are kept as optionals, so a header that was never sent stays
// distinct from one sent empty.
struct ConsoleServer::Request {
  QByteArray method;
  QString path;
  QUrlQuery query;
  QByteArray host;
  std::optional<QByteArray> origin;
  std::optional<QByteArray> fetchSite;
  std::optional<QByteArray> token;
  QByteArray body;
};

// An answer defaults to 200 with a JSON body; routes override the type for the page's files, a
// curl command or the ini export.
struct ConsoleServer::Answer {
  int status = 200;
  QByteArray type = "application/json; charset=utf-8";
  QByteArray body;
  // A file the browser saves rather than shows: its name.
  QByteArray download;

  // A request the console does not do, and why, in the page's words.
  static Answer Refusal(int status, const char16_t* why);
};

// bytes holds what arrived but the parser has not consumed yet. answered marks that a reply went
// out, which stops further parsing and keeps the wait timer from aborting the socket.
struct ConsoleServer::Connection {
  std::string bytes;
  http::request_parser<http::string_body> parser;
  bool answered = false;
};

namespace {

// Heads are small; an import of rules is the largest body the page sends.
constexpr std::uint32_t kHeadLimit = 32 * 1024;
// 8u << 20 is 8,388,608 bytes, so an 8 MiB body at most.
constexpr std::uint64_t kBodyLimit = 8u << 20;
// The page reads at most this many entries per call, and the rest at the next.
constexpr std::int32_t kBatch = 500;
// 30,000 ms, so a request must be complete within thirty seconds of the connection being accepted.
constexpr int kRequestWaitMs = 30000;

// The page may show nothing but what it is: no other origin's script, style,
// frame or form, no inline script, and no page may frame it.
constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Covers the statuses Route and Serve produce; any other status is sent with the reason text
// "Error".
QByteArray StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

QByteArray Json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

QByteArray Why(const char16_t* text) { return Json({{"ok", false}, {"why", QString::fromUtf16(text)}}); }

// Every byte pair is compared and the differences are OR-ed together, so the time taken does not
// depend on where the first mismatch lies. Only a difference in length returns early.
bool SameBytes(const QByteArray& a, const QByteArray& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (qsizetype i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// Beast compares field names without regard to case. The first value is returned, and repeated is
// set but never cleared, so a single flag covers every header read with it.
std::optional<QByteArray> OneField(const http::request_parser<http::string_body>::value_type& request,
                                   std::string_view name, bool& repeated) {
  const auto range = request.equal_range(boost::beast::string_view(name.data(), name.size()));
  if (range.first == range.second) return std::nullopt;
  if (std::next(range.first) != range.second) repeated = true;
  return QByteArray(range.first->value().data(), static_cast<qsizetype>(range.first->value().size()));
}

// The rules' addresses in a command's body (UTF-8 JSON), as the table holds them.
struct TypedRule {
  std::string specified;
  std::string target;
};
// A value that is not an object reads as an empty object, so it yields nothing, just like a
// missing or non-string address.
std::optional<TypedRule> RuleIn(const QJsonValue& value) {
  const QJsonObject rule = value.toObject();
  if (!rule.value("specified").isString() || !rule.value("target").isString()) return std::nullopt;
  return TypedRule{Utf8ToGb18030(rule.value("specified").toString().toStdString()),
                   Utf8ToGb18030(rule.value("target").toString().toStdString())};
}

}  // namespace

ConsoleServer::Answer ConsoleServer::Answer::Refusal(int status, const char16_t* why) {
  Answer answer;
  answer.status = status;
  answer.body = Why(why);
  return answer;
}

// The process id in the name keeps the sockets of two running instances apart within the same
// folder.
QString ConsoleSocketPath(const std::string& folder) {
  return QFile::decodeName(QByteArray::fromStdString(folder)) + QLatin1Char('/') +
         QString::fromLatin1(kConsoleSocketPrefix.data(), static_cast<qsizetype>(kConsoleSocketPrefix.size())) +
         QString::number(::getpid());
}

ConsoleServer::ConsoleServer(RuleTable& rules, LogSink log, RecordSource records, NoteSource notes, QObject* parent)
    : QObject(parent),
      rules_(rules),
      log_(std::move(log)),
      records_(std::move(records)),
      notes_(std::move(notes)),
      commands_(rules, [this](const std::string& line) {
        // said_ gathers what the commands report during one request; RuleCommand clears it first
        // and Outcome hands it to the page.
        said_.push_back(line);
        if (log_) log_(line);
      }) {
  // 256 bits from the system's generator: a page on another origin cannot guess it.
  std::array<quint32, 8> words{};
  QRandomGenerator::system()->generate(words.begin(), words.end());
  // Eight 32-bit words are 32 bytes, which become 64 hexadecimal characters.
  token_ = QByteArray(reinterpret_cast<const char*>(words.data()), sizeof words).toHex();
  // The server's socket lives in a folder of this user's alone.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &ConsoleServer::Accept);
  // A change from the window, or from this console, reaches every open page
  // at its next call.
  const auto changed = [this] { ++rulesVersion_; };
  connect(&rules_, &QAbstractItemModel::dataChanged, this, changed);
  connect(&rules_, &QAbstractItemModel::rowsInserted, this, changed);
  connect(&rules_, &QAbstractItemModel::rowsRemoved, this, changed);
  connect(&rules_, &QAbstractItemModel::rowsMoved, this, changed);
  connect(&rules_, &QAbstractItemModel::modelReset, this, changed);
  connect(&rules_, &QAbstractItemModel::layoutChanged, this, changed);
}

ConsoleServer::~ConsoleServer() { Close(); }

// Tries each socket folder in order and skips any folder whose privacy check reports a problem. On
// success it returns the socket's path in the file system's encoding; otherwise it logs every
// reason, joined by "; ", and returns an empty string.
std::string ConsoleServer::Open(std::uint16_t port) {
  Close();
  std::string problems;
  for (const std::string& folder : SocketFolders()) {
    if (std::string why = PrivateFolderProblem(folder, true); !why.empty()) {
      problems += (problems.empty() ? "" : "; ") + why;
      continue;
    }
    // The port is never bound here; it is only stored for the Host and Origin checks and for
    // AddressLine.
    if (Listen(ConsoleSocketPath(folder), port)) return QFile::encodeName(socketPath_).toStdString();
    problems += (problems.empty() ? "" : "; ") + server_.errorString().toStdString();
  }
  if (log_) log_(Gb(u8"[系统] 控制台没有打开: ") + problems);
  return {};
}

bool ConsoleServer::Listen(const QString& socketPath, std::uint16_t port) {
  Close();
  // A socket a killed run of this process id left is no one's.
  QLocalServer::removeServer(socketPath);
  if (!server_.listen(socketPath)) return false;
  socketPath_ = socketPath;
  port_ = port;
  // The engine numbers its entries and sessions anew at each start.
  ForgetRewriteNotes();
  clearedThrough_ = 0;
  // Pages still holding the previous epoch see the mismatch in /api/records and read again from
  // the start.
  ++epoch_;
  return true;
}

std::string ConsoleServer::AddressLine() const {
  const std::string port = std::to_string(port_);
  return Gb(u8"[系统] 控制台: http://127.0.0.1:") + port + Gb(u8"/ （也可用 http://localhost:") + port +
         Gb(u8"/ ，只有本机能打开）");
}

// Also called by Open, Listen and the destructor, so it must leave the server ready to listen
// again.
void ConsoleServer::Close() {
  // Each socket goes as it is; its disconnection must not reach the map being emptied.
  std::map<QLocalSocket*, std::unique_ptr<Connection>> open = std::move(connections_);
  connections_.clear();
  for (auto& [socket, connection] : open) {
    // Dropping this object's connections removes the disconnected handler, so the abort cannot
    // erase entries from the map.
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
  }
  if (server_.isListening()) server_.close();
  socketPath_.clear();
}

void ConsoleServer::Accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    auto connection = std::make_unique<Connection>();
    connection->parser.header_limit(kHeadLimit);
    connection->parser.body_limit(kBodyLimit);
    // Eager parsing lets a single put consume the head and the body it already has, instead of
    // stopping after the head.
    connection->parser.eager(true);
    connections_[socket] = std::move(connection);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { Read(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
      connections_.erase(socket);
      socket->deleteLater();
    });
    // A client that never finishes its request does not hold a connection for ever.
    QTimer::singleShot(kRequestWaitMs, socket, [this, socket] {
      const auto found = connections_.find(socket);
      if (found != connections_.end() && !found->second->answered) socket->abort();
    });
    // Data may have arrived before the readyRead connection was made, so it is read at once.
    Read(socket);
  }
}

void ConsoleServer::Read(QLocalSocket* socket) {
  const auto found = connections_.find(socket);
  if (found == connections_.end()) return;
  Connection& connection = *found->second;
  // The socket is drained even after the answer, so unread bytes do not pile up.
  const QByteArray bytes = socket->readAll();
  // One request per connection: what follows the first is not read.
  if (connection.answered) return;
  connection.bytes.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  while (!connection.bytes.empty() && !connection.parser.is_done()) {
    boost::beast::error_code error;
    // put reports how many bytes it consumed; only those are erased, and the rest is offered again
    // on the next pass.
    const std::size_t used = connection.parser.put(boost::asio::buffer(connection.bytes), error);
    connection.bytes.erase(0, used);
    if (error == http::error::need_more) return;
    if (error) {
      Answer answer;
      // A head over 32 KiB or a body over 8 MiB, such as a 9 MiB import, is answered 413; any
      // other parse error gets 400.
      answer.status = error == http::error::body_limit || error == http::error::header_limit ? 413 : 400;
      answer.body = Why(u"请求无法读取");
      Send(socket, answer);
      return;
    }
    // Consuming nothing without an error means the parser needs more bytes than are buffered, so
    // it waits for the next readyRead.
    if (used == 0) return;
  }
  if (!connection.parser.is_done()) return;
  const auto& message = connection.parser.get();
  Request request;
  request.method = QByteArray(message.method_string().data(), static_cast<qsizetype>(message.method_string().size()));
  const QUrl target(QString::fromUtf8(message.target().data(), static_cast<qsizetype>(message.target().size())));
  request.path = target.path(QUrl::FullyDecoded);
  request.query = QUrlQuery(target);
  bool repeated = false;
  // Lower-casing lets "LOCALHOST:8080" match the host list built in Serve; a missing Host becomes
  // an empty string, which never matches.
  request.host = OneField(message, "Host", repeated).value_or(QByteArray()).toLower();
  request.origin = OneField(message, "Origin", repeated);
  request.fetchSite = OneField(message, "Sec-Fetch-Site", repeated);
  request.token = OneField(message, "X-Veltrox-Token", repeated);
  request.body = QByteArray::fromStdString(message.body());
  // A doubled Host, Origin, Sec-Fetch-Site or token header is refused outright instead of picking
  // one of the values.
  if (repeated) {
    Answer answer;
    answer.status = 400;
    answer.body = Why(u"请求头重复");
    Send(socket, answer);
    return;
  }
  Serve(socket, request);
}

// The checks run from broadest to narrowest: the Host header, then Origin, then Sec-Fetch-Site,
// then the token for /api/ paths. The first one that fails answers 403.
void ConsoleServer::Serve(QLocalSocket* socket, const Request& request) {
  const QByteArray port = QByteArray::number(port_);
  const std::array<QByteArray, 3> ownHosts = {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port};
  const bool ownHost = std::find(ownHosts.begin(), ownHosts.end(), request.host) != ownHosts.end();
  const bool api = request.path.startsWith(QLatin1String("/api/"));
  Answer refused;
  refused.status = 403;
  // A name that merely points here (a rebound DNS name) reaches nothing.
  if (!ownHost) {
    refused.body = Why(u"控制台只接受本机地址 127.0.0.1、localhost 或 [::1] 加端口");
    Send(socket, refused);
    return;
  }
  // Only the console's own page may call it; a browser says who calls.
  if (request.origin && std::none_of(ownHosts.begin(), ownHosts.end(),
                                     [&](const QByteArray& host) { return *request.origin == "http://" + host; })) {
    refused.body = Why(u"只接受控制台自己页面的请求");
    Send(socket, refused);
    return;
  }
  // "same-origin" always passes and a missing header passes too. "none", as sent for an address
  // the user typed, passes only outside /api/, so GET / is served while GET /api/records with
  // "none" is refused.
  if (request.fetchSite && *request.fetchSite != "same-origin" && (api || *request.fetchSite != "none")) {
    refused.body = Why(u"只接受控制台自己页面的请求");
    Send(socket, refused);
    return;
  }
  if (api) {
    // A missing token compares as empty against the 64-character token and fails on its length.
    if (!SameBytes(request.token.value_or(QByteArray()), token_)) {
      refused.body = Why(u"缺少或错误的令牌：请从控制台页面操作");
      Send(socket, refused);
      return;
    }
  }
  Send(socket, Route(request));
}

ConsoleServer::Answer ConsoleServer::Route(const Request& request) {
  Answer answer;
  const QString& path = request.path;
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  // A missing, non-numeric or negative query value falls back to the given default.
  const auto number = [&](const char* name, std::uint64_t fallback) {
    bool ok = false;
    const std::uint64_t value = request.query.queryItemValue(QString::fromLatin1(name)).toULongLong(&ok);
    return ok ? value : fallback;
  };
  const auto wrongMethod = [&] {
    return Answer::Refusal(405, u"不支持的请求方法");
  };

  // The page and what it loads.
  static const std::pair<const char*, std::pair<const char*, const char*>> kFiles[] = {
      {"/", {":/console/index.html", "text/html; charset=utf-8"}},
      {"/console.js", {":/console/console.js", "text/javascript; charset=utf-8"}},
      {"/console.css", {":/console/console.css", "text/css; charset=utf-8"}},
  };
  for (const auto& [name, file] : kFiles) {
    if (path != QLatin1String(name)) continue;
    if (!get) return wrongMethod();
    QFile resource(QString::fromLatin1(file.first));
    if (!resource.open(QIODevice::ReadOnly)) {
      answer.status = 404;
      return answer;
    }
    answer.type = file.second;
    answer.body = resource.readAll();
    // The token is written into the page and its script at "@TOKEN@", so the console's own page
    // can send it back with its API calls.
    answer.body.replace("@TOKEN@", token_);
    return answer;
  }

  if (path == QLatin1String("/api/records")) {
    // The page's one call while it runs (every second or so): the entries
    // since the last, the run they belong to, and whether the rules changed.
    if (!get) return wrongMethod();
    // The limit is capped at kBatch, so limit=2000, a missing limit or limit=-1 all give 500.
    const auto limit = static_cast<std::int32_t>(std::min<std::uint64_t>(number("limit", kBatch), kBatch));
    // A page of an earlier run of the engine starts again from the beginning.
    const bool sameRun = number("epoch", epoch_) == epoch_;
    const std::optional<QJsonObject> records =
        Records(std::max(sameRun ? number("after", 0) : 0, clearedThrough_), limit);
    if (!records) {
      return Answer::Refusal(503, u"代理没有在记录请求（服务未启动）");
    }
    QJsonObject object = *records;
    object.insert("epoch", static_cast<double>(epoch_));
    object.insert("rulesVersion", static_cast<double>(rulesVersion_));
    answer.body = Json(object);
    return answer;
  }
  if (path == QLatin1String("/api/clear")) {
    if (!post) return wrongMethod();
    // A limit of 0 asks only for the record's fields such as "last", without entries. When the
    // engine keeps no record, last is 0.
    const std::optional<QJsonObject> records = Records(0, 0);
    const std::uint64_t last = records ? static_cast<std::uint64_t>(records->value("last").toDouble()) : 0;
    // The clear point only moves forward and never past the last entry. With through=100 and
    // last=60 it becomes 60, and with no through it also becomes last.
    clearedThrough_ = std::max(clearedThrough_, std::min(number("through", last), last));
    answer.body = Json({{"ok", true}, {"through", static_cast<double>(clearedThrough_)}});
    return answer;
  }
  if (path == QLatin1String("/api/har")) {
    if (!get) return wrongMethod();
    // The HAR holds every entry after the clear point; when there is no record it is an empty log
    // instead of an error.
    const std::optional<QJsonObject> records = Records(clearedThrough_, -1);
    answer.body = QJsonDocument(HarLog(records ? records->value("entries").toArray() : QJsonArray()))
                      .toJson(QJsonDocument::Indented);
    answer.download = "veltrox.har";
    return answer;
  }
  if (path.startsWith(QLatin1String("/api/records/")) && path.endsWith(QLatin1String("/curl"))) {
    if (!get) return wrongMethod();
    bool ok = false;
    // "/api/records/" is 13 characters and "/curl" is 5, so for "/api/records/42/curl" (20
    // characters) mid(13, 2) gives "42".
    const std::uint64_t id = path.mid(13, path.size() - 13 - 5).toULongLong(&ok);
    const std::optional<QJsonObject> records = ok && id > 0 ? Records(id - 1, 1) : std::nullopt;
    const QJsonArray entries = records ? records->value("entries").toArray() : QJsonArray();
    // Records(id - 1, 1) returns the first entry above id - 1. If that entry has left the record,
    // a later id comes back instead, and the id check turns that into a 404.
    if (entries.isEmpty() || static_cast<std::uint64_t>(entries[0].toObject().value("id").toDouble()) != id) {
      return Answer::Refusal(404, u"这条记录已不在记录中");
    }
    answer.type = "text/plain; charset=utf-8";
    answer.body = QByteArray::fromStdString(CurlCommand(entries[0].toObject()));
    return answer;
  }
  if (path == QLatin1String("/api/rules")) {
    if (get) {
      QJsonObject rules = RulesJson(rules_);
      rules.insert("rulesVersion", static_cast<double>(rulesVersion_));
      answer.body = Json(rules);
      return answer;
    }
    // A POST to /api/rules passes the branches below and reaches RuleCommand through the
    // "/api/rules" prefix.
    if (!post) return wrongMethod();
  }
  if (path == QLatin1String("/api/test")) {
    if (!get) return wrongMethod();
    answer.body = Json(TestJson(rules_, request.query.queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded)));
    return answer;
  }
  if (path == QLatin1String("/api/rules/export")) {
    if (!get) return wrongMethod();
    const QString format = request.query.queryItemValue(QStringLiteral("format"));
    // Any format other than "json", including a missing one, exports the ini file.
    if (format == QLatin1String("json")) {
      answer.body = ExportJson(rules_);
      answer.download = "rules.json";
    } else {
      // p.ini's own bytes (GB18030), as the file holds them.
      answer.type = "application/octet-stream";
      answer.body = ExportIni(rules_);
      answer.download = "p.ini";
    }
    return answer;
  }
  // Every other path under /api/rules is a command and accepts POST only.
  if (path.startsWith(QLatin1String("/api/rules"))) {
    if (!post) return wrongMethod();
    return RuleCommand(request, path);
  }
  return Answer::Refusal(404, u"没有这个地址");
}

ConsoleServer::Answer ConsoleServer::RuleCommand(const Request& request, const QString& path) {
  Answer answer;
  // Clearing here means Outcome reports only the lines this command produced.
  said_.clear();
  const QString format = request.query.queryItemValue(QStringLiteral("format"));
  if (path == QLatin1String("/api/rules/import/preview")) {
    answer.body = Json(PlanJson(PlanImport(commands_, format, request.body), rules_));
    return answer;
  }
  if (path == QLatin1String("/api/rules/import/apply")) {
    // The plan is rebuilt from the body sent with apply rather than kept from the preview, and its
    // digest is compared with the one the preview gave.
    const ImportPlan plan = PlanImport(commands_, format, request.body);
    // What the user saw is what is done: a plan that changed since (the
    // rules changed in the window) is shown again instead.
    if (!plan.readable || PlanDigest(plan, rules_) != request.query.queryItemValue(QStringLiteral("digest"))) {
      answer.status = 409;
      QJsonObject object = PlanJson(plan, rules_);
      object.insert("ok", false);
      object.insert("why", QString::fromUtf16(u"规则在预览之后有了改动，请看新的预览再导入"));
      answer.body = Json(object);
      return answer;
    }
    bool done = true;
    // The loop stops at the first failure, and the rules added before it stay in the table.
    for (const ImportRule& rule : plan.add) {
      if (!commands_.Add(rule.specified, rule.target)) {
        done = false;
        break;
      }
      // Add puts the new rule in the last row, so RowCount() - 1 is the rule just added.
      if (rule.off && !commands_.SetSwitchedOff(rules_.RowCount() - 1, true)) {
        done = false;
        break;
      }
    }
    answer.body = Json(Outcome(done));
    return answer;
  }

  QJsonParseError error{};
  // A body that is valid JSON but not an object reads as an empty object, and its addresses are
  // then reported missing.
  const QJsonObject body = QJsonDocument::fromJson(request.body, &error).object();
  if (error.error != QJsonParseError::NoError) {
    return Answer::Refusal(400, u"请求内容不是 JSON");
  }
  if (path == QLatin1String("/api/rules")) {
    const std::optional<TypedRule> rule = RuleIn(body);
    if (!rule) {
      return Answer::Refusal(400, u"缺少指定地址或目标地址");
    }
    answer.body = Json(Outcome(commands_.Add(rule->specified, rule->target)));
    return answer;
  }
  // /api/rules/<row>/<command>: the row as the page showed it, which must
  // still hold the rule the page showed there (the window may have moved it).
  const QStringList parts = path.mid(11).split(QLatin1Char('/'));
  bool isNumber = false;
  const int row = parts.size() == 2 ? parts[0].toInt(&isNumber) - 1 : -1;
  const std::optional<TypedRule> was = RuleIn(body.value("was"));
  if (!isNumber || row < 0) {
    return Answer::Refusal(404, u"没有这个地址");
  }
  // The specified and target the page showed must still be in that row. Otherwise the answer is
  // 409 with the current rules, and nothing is changed.
  if (!was || row >= rules_.RowCount() || rules_.RowText(row, 1) != was->specified ||
      rules_.RowText(row, 2) != was->target) {
    answer.status = 409;
    QJsonObject object = Outcome(false);
    object.insert("why", QString::fromUtf16(u"这一行已在别处改动，列表已刷新，请再试一次"));
    answer.body = Json(object);
    return answer;
  }
  const QString& command = parts[1];
  bool done = false;
  if (command == QLatin1String("edit")) {
    const std::optional<TypedRule> rule = RuleIn(body);
    if (!rule) {
      return Answer::Refusal(400, u"缺少指定地址或目标地址");
    }
    done = commands_.Edit(row, rule->specified, rule->target);
  } else if (command == QLatin1String("up")) {
    done = commands_.MoveUp(row);
  } else if (command == QLatin1String("down")) {
    done = commands_.MoveDown(row);
  } else if (command == QLatin1String("off") || command == QLatin1String("on")) {
    done = commands_.SetSwitchedOff(row, command == QLatin1String("off"));
  } else if (command == QLatin1String("delete")) {
    done = commands_.Delete(row);
  } else {
    return Answer::Refusal(404, u"没有这个地址");
  }
  answer.body = Json(Outcome(done));
  return answer;
}

QJsonObject ConsoleServer::Outcome(bool done) {
  QJsonArray lines;
  // std::exchange empties said_ while its lines are converted from GB18030 to UTF-8 for the page.
  for (const std::string& line : std::exchange(said_, {})) lines.append(QString::fromStdString(Gb18030ToUtf8(line)));
  // Every command answer includes the whole rule list, so the page can redraw without a second
  // call.
  return {{"ok", done}, {"log", lines}, {"rules", RulesJson(rules_)}};
}

std::optional<QJsonObject> ConsoleServer::Records(std::uint64_t after, std::int32_t limit) const {
  if (!records_) return std::nullopt;
  const std::optional<std::string> text = records_(after, limit);
  if (!text) return std::nullopt;
  // Text that is not a JSON object gives an empty object, which then carries an empty entries
  // list.
  QJsonObject record = QJsonDocument::fromJson(QByteArray::fromStdString(*text)).object();
  QJsonArray joined;
  for (const QJsonValue& entry : record.value("entries").toArray()) {
    // Each entry is joined with the rule that holds its session at the time of the call, not the
    // rule in force when the entry was written.
    joined.append(JoinEntry(entry.toObject(), rules_, notes_));
  }
  record.insert("entries", joined);
  return record;
}

void ConsoleServer::Send(QLocalSocket* socket, const Answer& answer) {
  // Marking the connection answered keeps Read from parsing anything more and the wait timer from
  // aborting the socket.
  if (const auto found = connections_.find(socket); found != connections_.end()) found->second->answered = true;
  QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + StatusText(answer.status) + "\r\n";
  head += "Content-Type: " + answer.type + "\r\n";
  head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
  // The file name comes only from the fixed names Route sets, so it needs no quoting.
  if (!answer.download.isEmpty()) head += "Content-Disposition: attachment; filename=\"" + answer.download + "\"\r\n";
  head += "Cache-Control: no-store\r\n";
  head += "X-Content-Type-Options: nosniff\r\n";
  head += QByteArray("Content-Security-Policy: ") + kContentSecurityPolicy + "\r\n";
  head += "Referrer-Policy: no-referrer\r\n";
  head += "X-Frame-Options: DENY\r\n";
  head += "Cross-Origin-Resource-Policy: same-origin\r\n";
  head += "Cross-Origin-Opener-Policy: same-origin\r\n";
  head += "Connection: close\r\n\r\n";
  socket->write(head + answer.body);
  // Closed once the answer is written.
  socket->disconnectFromServer();
}

}  // namespace veltrox
