#pragma once

#include <string>
#include <utility>

#include "test_server.h"

// The program's tests live in this namespace, beside the loopback servers and
// the window drivers they use.
namespace veltrox::testing {

// An answer of plain text (or of `type`).
inline Reply TextReply(std::string body, std::string type = "text/plain") {
  Reply reply;
  reply.headers = {{"Content-Type", std::move(type)}};
  reply.body = std::move(body);
  return reply;
}

// The two servers of a user's story: a loopback "remote" API over HTTPS with
// its own certificate, and a local development server whose page, `page` at
// "/", calls its own origin's /api/data, which a rule sends to the remote.
struct StoryServers {
  StoryServers(const char* page, bool httpsPage)
      : remote([](const RecordedRequest& request) { return TextReply("remote-answer for " + request.target); },
               ServerOptions{.tls = true}),
        dev([page](const RecordedRequest& request) {
              return request.target == "/" ? TextReply(page, "text/html") : TextReply("dev-answer");
            },
            ServerOptions{.tls = httpsPage}) {}

  TestServer remote;
  TestServer dev;
};

}  // namespace veltrox::testing
