#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file_lock.h"
#include "footprint.h"

namespace veltrox {

struct RunFolderClaim;

// Who claims a run folder: the window, which a later start brings to the
// front, or a run without a window (--headless), which later starts are
// refused by, and which itself never waits for the folder's owner.
enum class Claimant { Window, Headless };

// One running copy per run folder, so that the rules in its p.ini have one
// writer: each copy saves its whole table, and a second copy on the same file
// would drop what the first added. The copy that owns the folder holds an
// exclusive lock on its RunLockPath and listens on a local socket named
// after the folder, in a folder of this user's own; a later start asks it to
// show its window and ends.
//
// Every running copy also holds the user's lock (UserLockPath) shared: what
// belongs to the user rather than to a copy (the root and its key, the
// desktop's proxy settings) is taken away only by whoever holds it alone
// (--remove-root).
class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // What the owner does with a request to show itself; `activationToken` is
  // the later start's desktop activation token (empty when it had none).
  using ShowRequest = std::function<void(const QByteArray& activationToken)>;

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance() override;  // stops listening, then gives up the folder and the user's lock

  // Requests that came before a handler was set are served when it is set.
  void OnShowRequest(ShowRequest handler);

 private:
  friend RunFolderClaim ClaimRunFolder(const std::string&, const QByteArray&, Claimant);
  SingleInstance(std::unique_ptr<FileLock> runLock, std::unique_ptr<FileLock> userLock);
  // Listens on `name`; a socket already there is taken over only when nothing answers on it.
  bool Listen(const QString& name, std::string& problem);
  void Serve(QLocalSocket* socket);
  // Takes back a lock file or a socket that was deleted under this copy.
  void KeepHold();

  std::unique_ptr<FileLock> runLock_;   // none where the folder cannot be written
  std::unique_ptr<FileLock> userLock_;  // none where the data folder cannot be written
  QLocalServer server_;
  QString serverName_;
  QTimer keepHold_;
  ShowRequest handler_;
  std::vector<QByteArray> pending_;
};

struct RunFolderClaim {
  enum class Result {
    Owner,       // this copy runs; `owner` holds the folder
    HandedOver,  // a running copy was asked to show itself: end with success
    Busy,        // a running copy holds the folder but cannot be reached, or the user's lock is
                 // held alone (--remove-root at work): end with `problem`
    Unguarded,   // the lock cannot be made (a folder that cannot be written): run, with `problem` as a warning
  };
  Result result = Result::Unguarded;
  std::unique_ptr<SingleInstance> owner;
  std::string problem;
};

// Claims `runDirectory` for this copy, or (for the window) hands
// `activationToken` to the copy that holds it. A lock left by a copy that was
// killed does not count, and neither does a lock file deleted under a copy
// that still runs: that copy still answers. Needs a QCoreApplication.
RunFolderClaim ClaimRunFolder(const std::string& runDirectory, const QByteArray& activationToken,
                              Claimant claimant = Claimant::Window);

// The locks (UserLockPath, RunLockPath) and the folders where this user's
// copies listen (SocketFolders) are named in footprint.h.

// Why `folder` is no place for this user's sockets (empty when it is one): it
// must be a folder, not a link, owned by this user, closed to everyone else.
// With `make`, a missing folder is made (mode 0700).
std::string PrivateFolderProblem(const std::string& folder, bool make);

}  // namespace veltrox
