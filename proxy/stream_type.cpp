/*
 * Decides whether a Content-Type value names one of a fixed set of streaming media types.
 * Parameters after the first semicolon are cut off, surrounding spaces and tabs are trimmed, the
 * rest is lowered, and then it is compared exactly against the table.
 */
#include "stream_type.h"

#include <array>
#include <string>

#include "text_scan.h"

namespace veltrox::proxy {

bool IsStreamType(std::string_view contentType) {
  // Entries must be lowercase because they are compared with the lowered type. The count in the
  // array's type must equal the number of entries, so a fifteenth entry does not compile until the
  // count is raised.
  static constexpr std::array<std::string_view, 14> kStreamTypes = {
      "text/event-stream",                // server-sent events (EventSource, streamed AI answers)
      "application/x-ndjson",             // newline-delimited JSON
      "application/ndjson",
      "application/jsonl",
      "application/x-jsonlines",
      "application/stream+json",
      "application/json-seq",             // JSON text sequences
      "multipart/x-mixed-replace",        // MJPEG cameras, server push
      "application/grpc-web",             // gRPC-web server streaming
      "application/grpc-web+proto",
      "application/grpc-web+json",
      "application/grpc-web-text",
      "application/grpc-web-text+proto",
      "application/vnd.amazon.eventstream",  // streamed answers of AWS APIs
  };
  // find gives npos when there is no semicolon, and substr then keeps the whole value;
  // "Text/Event-Stream ; charset=utf-8" leaves "Text/Event-Stream " here, which trimming and
  // lowering make "text/event-stream".
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  std::string lower(type);
  for (char& c : lower) c = ToLowerAscii(c);
  // Matching is whole-string only, so an unlisted subtype or an added suffix on a listed one
  // returns false.
  for (std::string_view streamType : kStreamTypes) {
    if (lower == streamType) return true;
  }
  return false;
}

}  // namespace veltrox::proxy
