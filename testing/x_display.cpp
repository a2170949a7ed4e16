/*
 * Starts a private Xvfb server, learns the display number it picked over a pipe, and drives
 * programs on that display by running helper tools (xdotool, xclip) as children with DISPLAY set,
 * keeping their standard output. The window queries poll those tools until a deadline. AnswersPing
 * and Colours each open their own xcb connection, which closes when the call returns. The
 * destructor ends and reaps Xvfb.
 */
#include "x_display.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

namespace veltrox::testing {
namespace {

// Reads until end of file or a read error, so it returns only once every write end of the pipe is
// closed.
std::string ReadAll(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

}  // namespace

// Returns "" for an empty argv, a failed pipe or a program that could not be started, since the
// child then exits with 127 without writing. Standard error is discarded.
std::string RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  int out[2];
  if (argv.empty() || pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // The copy dup2 makes does not carry O_CLOEXEC, so it stays the program's standard output
    // after exec while the original pipe ends close.
    dup2(out[1], STDOUT_FILENO);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, STDERR_FILENO);
    // Set only in the child, so the test's own environment is unchanged; an entry replaces an
    // inherited variable of the same name.
    for (const auto& entry : environment) putenv(const_cast<char*>(entry.c_str()));
    // Nothing of the test process (a proxy's listening socket, say) lives on in the child.
    close_range(3, ~0U, 0);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // Closing the parent's write end here is what lets ReadAll reach end of file once the program
  // exits; left open, the read would block forever.
  close(out[1]);
  std::string output = ReadAll(out[0]);
  close(out[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return output;
}

XDisplay::XDisplay() {
  int fds[2];
  // On a failed pipe pid_ stays -1, so Ok() reports false.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    // Xvfb writes the display number it chose to this descriptor. Without
    // -noreset it resets when its last client leaves (a killed program, say),
    // and a client that connects meanwhile is turned away.
    int keep = dup(fds[1]);
    // The dup carries no O_CLOEXEC, so this descriptor survives the exec, while fds[1] itself
    // closes.
    std::string fd = std::to_string(keep);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x600x24", "-nolisten", "tcp", "-noreset",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // ReadAll ends when Xvfb closes its copy or exits; if Xvfb never started, _exit closes it and
  // the name stays empty.
  close(fds[1]);
  std::string number = ReadAll(fds[0]);
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (!number.empty()) name_ = ":" + number;
}

XDisplay::~XDisplay() {
  // pid_ is positive only in the parent after a successful fork; waitpid reaps the server so no
  // zombie is left.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string XDisplay::Run(const std::vector<std::string>& argv) const {
  return RunProgram(argv, {"DISPLAY=" + name_});
}

// A do-while, so even a zero timeout searches once. xdotool prints one window id per line; the
// first is returned.
std::string XDisplay::WaitForWindow(const std::string& title, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    std::string ids = Run({"xdotool", "search", "--onlyvisible", "--name", title});
    if (!ids.empty()) return ids.substr(0, ids.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return {};
}

int XDisplay::WindowCount(const std::string& title) const {
  const std::string ids = Run({"xdotool", "search", "--onlyvisible", "--name", title});
  // Counts newline-terminated ids, so empty output gives 0.
  return static_cast<int>(std::count(ids.begin(), ids.end(), '\n'));
}

bool XDisplay::WaitForWindowCount(const std::string& title, int count, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Succeeds once at least `count` windows exist, not exactly `count`.
  while (WindowCount(title) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Reads xdotool's shell output, where "X=12" gives x = 12; x and y are left as they were if a line
// is absent.
bool XDisplay::WindowOrigin(const std::string& window, int& x, int& y) const {
  std::istringstream lines(Run({"xdotool", "getwindowgeometry", "--shell", window}));
  std::string line;
  bool haveX = false, haveY = false;
  while (std::getline(lines, line)) {
    if (line.rfind("X=", 0) == 0) x = std::atoi(line.c_str() + 2), haveX = true;
    if (line.rfind("Y=", 0) == 0) y = std::atoi(line.c_str() + 2), haveY = true;
  }
  return haveX && haveY;
}

namespace {

struct XcbClose {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Xcb = std::unique_ptr<xcb_connection_t, XcbClose>;

// With only_if_exists 0 the atom is created when missing; a failed reply yields XCB_ATOM_NONE.
xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

}  // namespace

bool XDisplay::AnswersPing(const std::string& window, int timeoutMs) const {
  Xcb c(xcb_connect(name_.c_str(), nullptr));
  if (xcb_connection_has_error(c.get()) != 0 || window.empty()) return false;
  // `window` is a decimal window id, as WaitForWindow returns it.
  const xcb_window_t target = static_cast<xcb_window_t>(std::stoul(window));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data->root;
  const xcb_atom_t protocols = Atom(c.get(), "WM_PROTOCOLS");
  const xcb_atom_t ping = Atom(c.get(), "_NET_WM_PING");
  // The answer goes to the root window, for whoever listens there: window
  // managers by redirecting its children, others by one of the notify masks.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  // The client sends its answer to the root window; selecting these events on the root is what
  // delivers that answer to this connection.
  xcb_change_window_attributes(c.get(), root, XCB_CW_EVENT_MASK, &mask);
  // Travels in the timestamp slot; the reply must echo it, which the check below uses to match
  // this ping.
  constexpr std::uint32_t kStamp = 0x5eed;
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = target;
  message.type = protocols;
  message.data.data32[0] = ping;
  message.data.data32[1] = kStamp;
  message.data.data32[2] = target;
  // With propagate 0 and an empty mask the event goes to the client that created the target
  // window.
  xcb_send_event(c.get(), 0, target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  xcb_flush(c.get());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{xcb_get_file_descriptor(c.get()), POLLIN, 0};
    // Waits at most 100 ms, so the deadline is checked at least that often; the inner loop then
    // drains every queued event.
    poll(&ready, 1, 100);
    while (xcb_generic_event_t* event = xcb_poll_for_event(c.get())) {
      bool answered = false;
      // The mask drops the bit X sets on events delivered by SendEvent, which the answer is.
      if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        const auto* reply = reinterpret_cast<const xcb_client_message_event_t*>(event);
        answered = reply->type == protocols && reply->data.data32[0] == ping && reply->data.data32[1] == kStamp &&
                   reply->data.data32[2] == target;
      }
      std::free(event);
      if (answered) return true;
    }
    if (xcb_connection_has_error(c.get()) != 0) return false;
  }
  return false;
}

// Returns 0 when the connection fails, the id is empty, or the geometry or image request fails.
int XDisplay::Colours(const std::string& window) const {
  Xcb c(xcb_connect(name_.c_str(), nullptr));
  if (xcb_connection_has_error(c.get()) != 0 || window.empty()) return 0;
  const xcb_window_t target = static_cast<xcb_window_t>(std::stoul(window));
  xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c.get(), xcb_get_geometry(c.get(), target), nullptr);
  if (geometry == nullptr) return 0;
  const std::uint16_t width = geometry->width;
  const std::uint16_t height = geometry->height;
  std::free(geometry);
  xcb_get_image_reply_t* image = xcb_get_image_reply(
      c.get(), xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, target, 0, 0, width, height, ~0U), nullptr);
  if (image == nullptr) return 0;
  // 24-bit screens keep a pixel in 32 bits.
  const auto* pixels = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
  const int count = xcb_get_image_data_length(image) / 4;
  std::set<std::uint32_t> colours;
  // The top byte is dropped so padding cannot split one colour: 0xff102030 and 0x00102030 both
  // count as 0x102030.
  for (int i = 0; i < count; ++i) colours.insert(pixels[i] & 0xffffff);
  std::free(image);
  return static_cast<int>(colours.size());
}

void XDisplay::Click(int x, int y) const {
  Run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  // Gives the program time to react before the next step.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

// Waits 5 ms between keystrokes.
void XDisplay::Type(const std::string& text) const { Run({"xdotool", "type", "--delay", "5", text}); }

void XDisplay::Key(const std::string& keys) const { Run({"xdotool", "key", keys}); }

std::string XDisplay::Clipboard() const {
  // The program takes the selection when it gets to the key press, not at once.
  for (int attempt = 0; attempt < 150; ++attempt) {
    std::string text = Run({"xclip", "-o", "-selection", "clipboard"});
    if (!text.empty()) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

}  // namespace veltrox::testing
