#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console_records.h"
#include "log_sink.h"
#include "proxy_service.h"
#include "rule_commands.h"

namespace veltrox {

class RuleTable;

// The console: one page and its API, served over HTTP on a local socket that
// the engine relays its own address to (http://127.0.0.1:PORT/ and the
// other names of this machine). It shows the engine's record of requests,
// each with the rule that took it, and drives the window's rules through the
// same RuleCommands, so that either side sees the other's changes at once.
//
// Whoever can connect to the socket is this user (the folder is the user's
// alone); the engine relays only this user's programs on this machine. The server itself
// answers only for the Host names of its own address (a rebound DNS name gets
// 403), only to its own page (Origin and Sec-Fetch-Site, when the browser
// sends them), and every API call must carry the run's token, which only the
// page holds. Nothing it answers may be cached, framed or sniffed.
//
// Lives on the thread that owns the rule table; one request per connection,
// answered then closed. The page asks every second or so for what is new (an
// open stream would keep a page that is driven headless from ever settling).
class ConsoleServer : public QObject, public ServiceFace {
  Q_OBJECT

 public:
  // `rules` outlives the server. `records` reads the engine's record, `notes`
  // the hook's notes of the sessions it rewrote.
  ConsoleServer(RuleTable& rules, LogSink log, RecordSource records, NoteSource notes = NoteOfSession,
                QObject* parent = nullptr);
  ~ConsoleServer() override;

  // Listens on a new socket in this user's socket folder, for the address
  // http://127.0.0.1:`port`/; "" (and a line in the log) when it cannot.
  std::string Open(std::uint16_t port) override;
  // "[系统] 控制台: http://127.0.0.1:PORT/ ..." (GB18030).
  std::string AddressLine() const override;
  // Stops listening and drops every open connection.
  void Close() override;

  // Listens on `socketPath` (a socket left there is replaced), for `port`.
  bool Listen(const QString& socketPath, std::uint16_t port);
  QString SocketPath() const { return socketPath_; }
  // The run's token, which the page carries and every API call must.
  QByteArray Token() const { return token_; }

 private:
  struct Request;
  struct Answer;
  struct Connection;

  void Accept();
  void Read(QLocalSocket* socket);
  void Serve(QLocalSocket* socket, const Request& request);
  Answer Route(const Request& request);
  Answer RuleCommand(const Request& request, const QString& path);
  void Send(QLocalSocket* socket, const Answer& answer);
  // The record's entries above `after` joined with their rules, with "last"
  // and "dropped"; nothing when no record is kept.
  std::optional<QJsonObject> Records(std::uint64_t after, std::int32_t limit) const;
  // What a rule command answers: whether it did it, the log lines it wrote
  // (UTF-8), and the rules as they are now.
  QJsonObject Outcome(bool done);

  RuleTable& rules_;
  LogSink log_;
  RecordSource records_;
  NoteSource notes_;
  // The console's own commands on the window's table: the same checks and log
  // lines as the window's; lines are also kept for the answer.
  std::vector<std::string> said_;
  RuleCommands commands_;
  QByteArray token_;
  QLocalServer server_;
  QString socketPath_;
  std::uint16_t port_ = 0;
  // The console forgets the entries up to here (clear); the engine keeps them.
  std::uint64_t clearedThrough_ = 0;
  // Each run of the engine numbers its entries from 1 again.
  std::uint64_t epoch_ = 0;
  std::map<QLocalSocket*, std::unique_ptr<Connection>> connections_;
  // Counts the changes of the rules, wherever they were made.
  std::uint64_t rulesVersion_ = 0;
};

// The Unix socket a console of this process listens on, in `folder`.
QString ConsoleSocketPath(const std::string& folder);

}  // namespace veltrox
