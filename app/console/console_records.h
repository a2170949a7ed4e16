#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rewrite_hook.h"

namespace veltrox {

class RuleTable;

// The console's view of the engine's request record (efd_boundary.h): each
// entry as the engine wrote it, joined with the rule that took it, and the
// two ways out of the console (a curl command, a HAR file).

// The record's entries above `after`, at most `limit` of them (negative: all),
// as ReadRecord's JSON, or nothing while the engine keeps no record.
using RecordSource = std::function<std::optional<std::string>(std::uint64_t after, std::int32_t limit)>;
// The hook's note of a session it rewrote, or nothing.
using NoteSource = std::function<std::optional<RewriteNote>(std::int32_t session)>;

// A failure kind of the record ("resolve", "timeout", ...) in the user's
// words; "" for "" (the server answered).
QString FailureText(const QString& kind);

// `entry` with what the console adds to it: "rule" (the row that holds the
// rule now, 1-based, 0 when the rule is gone, and its two addresses, UTF-8)
// when the hook rewrote the session, else null, and "failureText".
QJsonObject JoinEntry(QJsonObject entry, const RuleTable& rules, const NoteSource& notes);

// `text` as one word for a POSIX shell: in single quotes, or, when it holds a
// control byte, in $'...' with each such byte escaped, so that a pasted
// command neither runs nor loses anything of it.
std::string ShellWord(std::string_view text);

// The request as a curl command that sends it again as the browser sent it:
// its method, URL and head (its body was not recorded, and the lines that
// describe one are left out).
std::string CurlCommand(const QJsonObject& entry);

// The entries as a HAR 1.2 log, each request and answer head as it reached
// the browser's side, with the rule and where it went in "_rule", "_target"
// and a failure in "_failure".
QJsonObject HarLog(const QJsonArray& entries);

}  // namespace veltrox
