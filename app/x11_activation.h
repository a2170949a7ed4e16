#pragma once

#include <QByteArray>

class QWidget;

namespace veltrox {

// Asks an X11 desktop to give `window` the focus because the user asked for
// it (by starting the program again): _NET_ACTIVE_WINDOW from a "pager", which
// window managers grant past their focus-stealing prevention, with the time of
// the launch taken from its startup id when it has one; and, for a display
// without a window manager, the input focus directly (only while `viewable`:
// a minimised window is the window manager's to map). Does nothing off X11.
void ActivateOnX11(QWidget& window, const QByteArray& startupId, bool viewable);

// Brings `window` to the front: un-minimised, raised and activated.
// `activationToken` is the later start's XDG_ACTIVATION_TOKEN under Wayland,
// which lets the compositor grant the focus, or its DESKTOP_STARTUP_ID under X11.
void BringToFront(QWidget& window, const QByteArray& activationToken);

}  // namespace veltrox
