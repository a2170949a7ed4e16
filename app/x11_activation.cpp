#include "x11_activation.h"

#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>

namespace veltrox {
namespace {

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
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = target;
    event.type = atom->atom;
    event.data.data32[0] = kSourcePager;
    event.data.data32[1] = LaunchTime(startupId);
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
    std::free(atom);
  }
  if (viewable) xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, target, XCB_CURRENT_TIME);
  xcb_flush(connection);
}

void BringToFront(QWidget& window, const QByteArray& activationToken) {
  const bool wayland = QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
  // Qt's Wayland client hands this token to the compositor with its next activation.
  if (wayland && !activationToken.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", activationToken);
  const bool viewable = window.isVisible() && !window.isMinimized();
  window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window.show();
  window.raise();
  window.activateWindow();
  // Qt's own request on X11 carries the time of the last event the window saw,
  // which window managers (and the X server, for a focus change) treat as stale.
  if (!wayland) ActivateOnX11(window, activationToken, viewable);
}

}  // namespace veltrox
