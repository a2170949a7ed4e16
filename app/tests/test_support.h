#pragma once

#include <chrono>
#include <string>
#include <thread>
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
// its own certificate, and a local development server whose page calls its
// own origin's /api/data, which a rule sends to the remote. The page shows
// what it got, and reports it on its own origin too, so that a browser
// without a DOM dump (Firefox) still tells the outcome.
struct StoryServers {
  static constexpr const char* kPage =
      "<!doctype html><html><body><div id=out>waiting</div><script>"
      "const report = t => { document.getElementById('out').textContent = t;"
      " fetch('/report?' + encodeURIComponent(t)).catch(() => {}); };"
      "fetch('/api/data').then(r => r.text()).then(t => report('answer:' + t))"
      ".catch(e => report('error:' + e));"
      "</script></body></html>";

  explicit StoryServers(bool httpsPage)
      : remote([](const RecordedRequest& request) { return TextReply("remote-answer for " + request.target); },
               ServerOptions{.tls = true}),
        dev([](const RecordedRequest& request) {
              return request.target == "/" ? TextReply(kPage, "text/html") : TextReply("dev-answer");
            },
            ServerOptions{.tls = httpsPage}) {}

  // The page's report, once it arrived (a long deadline: a browser may be slow to start).
  std::string Report() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    do {
      for (const RecordedRequest& request : dev.Requests()) {
        if (request.target.starts_with("/report?")) return request.target.substr(8);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < deadline);
    return {};
  }

  // Whether the page's call reached the development server itself.
  bool LocalApiReached() const {
    for (const RecordedRequest& request : dev.Requests()) {
      if (request.target == "/api/data") return true;
    }
    return false;
  }

  TestServer remote;
  TestServer dev;
};

}  // namespace veltrox::testing
