#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace veltrox {

struct RunFolderClaim;

// One running copy per run folder, so that the rules in its p.ini have one
// writer: each copy saves its whole table, and a second copy on the same file
// would drop what the first added. The copy that owns the folder holds a lock
// file there and listens on a local socket named after the folder; a later
// start asks it to show its window and ends.
class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // What the owner does with a request to show itself; `activationToken` is
  // the later start's desktop activation token (empty when it had none).
  using ShowRequest = std::function<void(const QByteArray& activationToken)>;

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance() override;  // stops listening, then gives up the folder

  // Requests that came before a handler was set are served when it is set.
  void OnShowRequest(ShowRequest handler);

 private:
  friend RunFolderClaim ClaimRunFolder(const std::string&, const QByteArray&);
  explicit SingleInstance(std::unique_ptr<QLockFile> lock);
  void Serve(QLocalSocket* socket);

  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
  ShowRequest handler_;
  std::vector<QByteArray> pending_;
};

struct RunFolderClaim {
  enum class Result {
    Owner,       // this copy runs; `owner` holds the folder
    HandedOver,  // a running copy was asked to show itself: end with success
    Busy,        // a running copy holds the folder but cannot be reached: end with `problem`
    Unguarded,   // the lock cannot be made (a folder that cannot be written): run, with `problem` as a warning
  };
  Result result = Result::Unguarded;
  std::unique_ptr<SingleInstance> owner;
  std::string problem;
};

// Claims `runDirectory` for this copy, or hands `activationToken` to the copy
// that holds it. A lock left by a copy that was killed does not count. Needs a
// QCoreApplication.
RunFolderClaim ClaimRunFolder(const std::string& runDirectory, const QByteArray& activationToken);

// The local socket's name for a run folder: its canonical path and the user,
// hashed, in $XDG_RUNTIME_DIR or else the temporary folder.
QString ServerNameFor(const std::string& runDirectory);

// Brings `window` to the front: un-minimised, raised and activated.
// `activationToken` is the later start's XDG_ACTIVATION_TOKEN under Wayland,
// which lets the compositor grant the focus, or its DESKTOP_STARTUP_ID under X11.
void BringToFront(QWidget& window, const QByteArray& activationToken);

}  // namespace veltrox
