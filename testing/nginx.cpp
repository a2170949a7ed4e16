/*
 * Runs nginx as a child process for a test. Start writes a configuration into the object's folder,
 * forks and execs the binary in the foreground without a master, then waits for its pid file as
 * the sign that it listens. The constructor retries Start up to five times, with a fresh port each
 * time. The destructor stops the process with SIGTERM and reaps it. Errors, Url and AccessLog read
 * the folder's logs and the chosen port afterwards.
 */
#include "nginx.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ports.h"
#include "test_server.h"
#include "file_bytes.h"

namespace veltrox::testing {

namespace fs = std::filesystem;

namespace {

using veltrox::testing::ReadFileBytes;


}  // namespace

std::string Nginx::Path() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/local/sbin/nginx"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return {};
}

Nginx::Nginx(NginxSite site) : tls_(site.tls) {
  // Without a binary pid_ stays -1, so Ok() is false.
  if (Path().empty()) return;
  // The port is free when chosen and taken a moment later; another listener
  // may win it in between, and nginx then ends at once.
  for (int attempt = 0; attempt < 5 && !Start(site); ++attempt) {
  }
}

Nginx::~Nginx() {
  // Only a started process is signalled; a failed Start has already reaped its child.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

bool Nginx::Start(const NginxSite& site) {
  const fs::path dir = folder_.path();
  const fs::path pidFile = dir / "nginx.pid";
  // Removed first, so only the process started by this attempt can make the wait below succeed.
  fs::remove(pidFile);
  fs::create_directories(dir / "temp");
  port_ = FreePort();
  std::ostringstream conf;
  conf << "pid " << pidFile.string() << ";\n"
       << "error_log " << (dir / "error.log").string() << ";\n"
       << "events { worker_connections 256; }\n"
       << "http {\n"
       << "  include /etc/nginx/mime.types;\n"
       << "  default_type application/octet-stream;\n"
       << "  log_format brief '$status $body_bytes_sent \"$request\"';\n"
       << "  access_log " << (dir / "access.log").string() << " brief;\n";
  // Every temporary path points into the object's folder, so nginx writes nothing outside it.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf << "  " << temp << "_temp_path " << (dir / "temp").string() << ";\n";
  }
  conf << "  server {\n"
       << "    listen 127.0.0.1:" << port_ << (site.tls ? " ssl" : "") << (site.tls && site.http2 ? " http2" : "") << ";\n"
       << "    root " << site.root << ";\n";
  if (site.tls) {
    const std::string certificate = TestServer::CertificatePath();
    conf << "    ssl_certificate " << certificate << ";\n"
         << "    ssl_certificate_key " << certificate.substr(0, certificate.rfind('.')) << ".key;\n";
  }
  for (const auto& [prefix, folder] : site.aliases) {
    // The alias folder gets a trailing slash to match the prefix's own.
    conf << "    location " << prefix << " { alias " << folder << "/; }\n";
  }
  conf << site.extra << "\n  }\n}\n";
  std::ofstream(dir / "nginx.conf") << conf.str();

  const std::string binary = Path();
  const std::string errors = (dir / "error.log").string();
  const std::string prefix = dir.string() + "/";
  const std::string config = (dir / "nginx.conf").string();
  const pid_t pid = fork();
  if (pid == 0) {
    // Standard streams go to /dev/null; nginx's errors go to the -e file instead.
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    close_range(3, ~0U, 0);  // the test's own sockets stay with the test
    // -p sets the prefix to the folder and -c names the configuration. -g keeps nginx a single
    // foreground process, so `pid` is nginx itself and waitpid can reap it.
    execl(binary.c_str(), binary.c_str(), "-e", errors.c_str(), "-p", prefix.c_str(), "-c", config.c_str(), "-g",
          "daemon off; master_process off;", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return false;
  // nginx writes its pid file once its socket listens. The bound only says
  // when to give up on it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // A child that has already exited, as on a taken port, fails this attempt at once so that the
    // constructor can retry.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::error_code missing;
    const std::uintmax_t size = fs::file_size(pidFile, missing);
    // A pid file that exists but is still empty does not yet count as ready.
    if (!missing && size > 0) {
      pid_ = pid;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On timeout the child is killed and reaped so that no stray process remains.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

std::string Nginx::Errors() const { return ReadFileBytes(fs::path(folder_.path()) / "error.log"); }

std::string Nginx::Url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string Nginx::AccessLog() const { return ReadFileBytes(fs::path(folder_.path()) / "access.log"); }

}  // namespace veltrox::testing
