#include "x11_activation.h"

#include <QGuiApplication>
#include <QWidget>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// The few libxcb calls this needs, declared here as libxcb.so.1 exports them:
// the program links against the run-time library that Qt's X11 support
// already brings, and builds where no X11 development headers are installed.
extern "C" {
struct xcb_connection_t;
struct xcb_setup_t;
struct xcb_screen_t {
  std::uint32_t root;  // the rest of the structure is not read
};
struct xcb_screen_iterator_t {
  xcb_screen_t* data;
  int rem;
  int index;
};
struct xcb_void_cookie_t {
  unsigned int sequence;
};
struct xcb_intern_atom_cookie_t {
  unsigned int sequence;
};
struct xcb_intern_atom_reply_t {
  std::uint8_t response_type, pad0;
  std::uint16_t sequence;
  std::uint32_t length;
  std::uint32_t atom;
};
struct xcb_generic_error_t;
const xcb_setup_t* xcb_get_setup(xcb_connection_t*);
xcb_screen_iterator_t xcb_setup_roots_iterator(const xcb_setup_t*);
xcb_intern_atom_cookie_t xcb_intern_atom(xcb_connection_t*, std::uint8_t onlyIfExists, std::uint16_t nameLength,
                                         const char* name);
xcb_intern_atom_reply_t* xcb_intern_atom_reply(xcb_connection_t*, xcb_intern_atom_cookie_t, xcb_generic_error_t**);
xcb_void_cookie_t xcb_send_event(xcb_connection_t*, std::uint8_t propagate, std::uint32_t destination,
                                 std::uint32_t eventMask, const char* event);
xcb_void_cookie_t xcb_set_input_focus(xcb_connection_t*, std::uint8_t revertTo, std::uint32_t focus,
                                      std::uint32_t time);
int xcb_flush(xcb_connection_t*);
}

namespace veltrox {
namespace {

// The core protocol's numbers (X11 protocol, section 10 and 11).
constexpr std::uint8_t kClientMessage = 33;
constexpr std::uint8_t kRevertToParent = 2;
constexpr std::uint32_t kSubstructureNotify = 1u << 19, kSubstructureRedirect = 1u << 20;
constexpr std::uint32_t kSourcePager = 2;  // EWMH: the request comes from the user

// A startup id ends in "_TIME<server time of the launch>" when the launcher knew it.
std::uint32_t LaunchTime(const QByteArray& startupId) {
  const qsizetype at = startupId.lastIndexOf("_TIME");
  if (at < 0) return 0;  // CurrentTime
  bool ok = false;
  const std::uint32_t time = startupId.mid(at + 5).toUInt(&ok);
  return ok ? time : 0;
}

}  // namespace

void ActivateOnX11(QWidget& window, const QByteArray& startupId, bool viewable) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return;
  xcb_connection_t* connection = x11->connection();
  const std::uint32_t target = static_cast<std::uint32_t>(window.winId());
  const std::uint32_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;

  static const char kName[] = "_NET_ACTIVE_WINDOW";
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof kName - 1, kName), nullptr);
  if (atom != nullptr) {
    char event[32] = {};
    event[0] = static_cast<char>(kClientMessage);
    event[1] = 32;  // format
    const std::uint32_t words[] = {target, atom->atom, kSourcePager, LaunchTime(startupId), 0};
    std::memcpy(event + 4, words, sizeof words);
    xcb_send_event(connection, 0, root, kSubstructureNotify | kSubstructureRedirect, event);
    std::free(atom);
  }
  if (viewable) xcb_set_input_focus(connection, kRevertToParent, target, 0);
  xcb_flush(connection);
}

}  // namespace veltrox
