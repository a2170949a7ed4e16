#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace veltrox::testing {

// Debian's nginx as a real web server for tests: one process of the test's
// own user (no master, no daemon, so nothing drops privileges or outlives the
// object), listening on 127.0.0.1 only, its configuration, logs and temporary
// files in a folder of its own.
struct NginxSite {
  std::string root;  // folder served at /
  // Further locations: a path prefix ending in '/' and the folder it names.
  std::vector<std::pair<std::string, std::string>> aliases;
  // HTTPS with the test server's certificate (TestServer::CertificatePath():
  // 127.0.0.1, localhost, origin.test).
  bool tls = false;
  bool http2 = false;  // with `tls`: HTTP/2 offered beside HTTP/1.1
  std::string extra;  // more directives for the server block
};

class Nginx {
 public:
  // Starts it; Ok() tells whether it serves.
  explicit Nginx(NginxSite site);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Path of the binary, or "" when nginx is not installed.
  static std::string Path();

  bool Ok() const { return pid_ > 0; }
  // Why it did not start: its error log.
  std::string Errors() const;
  std::uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with TLS) followed by `path`.
  std::string Url(std::string_view path = "/") const;
  // One line per request answered so far: `<status> <body bytes> <request line>`.
  std::string AccessLog() const;

 private:
  bool Start(const NginxSite& site);

  TempDir folder_{"nginx"};
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace veltrox::testing
