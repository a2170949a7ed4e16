#include "single_instance.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "files.h"
#include "footprint.h"
#include "proc_tables.h"

namespace veltrox {
namespace {

// A request is one line: "show", a space and the activation token.
constexpr qint64 kLongestRequest = 4096;

QString FolderName(const std::string& runDirectory) { return QFile::decodeName(QByteArray::fromStdString(runDirectory)); }

void AddProblem(std::string& problems, const std::string& problem) {
  if (!problems.empty()) problems += "\n";
  problems += problem;
}

// The socket's name inside one of SocketFolders(): the run folder's canonical
// path, hashed, so that each folder has a name of its own however it is reached.
QString SocketName(const std::string& folder, const std::string& runDirectory) {
  const QFileInfo run(FolderName(runDirectory));
  const QString canonical = run.canonicalFilePath().isEmpty() ? run.absoluteFilePath() : run.canonicalFilePath();
  const QByteArray hash = QCryptographicHash::hash(QFile::encodeName(canonical), QCryptographicHash::Sha256).toHex().left(32);
  return QFile::decodeName(QByteArray::fromStdString(folder)) + '/' + QString::fromLatin1(kNamePrefix.data(), static_cast<qsizetype>(kNamePrefix.size())) +
         QString::fromLatin1(hash);
}

// Hands the request to the copy listening on `name`. True once the whole line
// is with it; the copy serves it when its event loop next runs.
bool AskToShow(const QString& name, const QByteArray& activationToken) {
  QLocalSocket socket;
  socket.connectToServer(name, QIODevice::WriteOnly);
  if (!socket.waitForConnected(5000)) return false;
  socket.write("show " + activationToken + "\n");
  while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(5000)) {
  }
  const bool sent = socket.bytesToWrite() == 0;
  socket.disconnectFromServer();
  return sent;
}

// Asks the copy that runs on `runDirectory` to show itself, wherever this
// user's copies may listen; never in a folder that is not this user's alone.
bool AskAnyToShow(const std::string& runDirectory, const QByteArray& activationToken, std::string* problems = nullptr) {
  for (const std::string& folder : SocketFolders()) {
    const std::string problem = PrivateFolderProblem(folder, false);
    if (problem.empty()) {
      if (AskToShow(SocketName(folder, runDirectory), activationToken)) return true;
    } else if (struct stat st {}; problems && ::lstat(folder.c_str(), &st) == 0) {
      AddProblem(*problems, "veltrox: " + problem);
    }
  }
  return false;
}

// Whether the process `pid` of this user is a run without a window.
bool RunsWithoutWindow(long pid) {
  if (pid <= 0 || ProcessOwner(static_cast<pid_t>(pid)) != getuid()) return false;
  const std::vector<std::string> arguments = ProcessArguments(static_cast<pid_t>(pid));
  return std::find(arguments.begin(), arguments.end(), "--headless") != arguments.end();
}

// True when a process accepts connections on `name`.
bool Answers(const QString& name) {
  QLocalSocket socket;
  socket.connectToServer(name, QIODevice::WriteOnly);
  const bool connected = socket.waitForConnected(5000);
  socket.abort();
  return connected;
}

// The user's lock, shared. --remove-root holds it alone for as long as its
// work takes; the bound only says when to stop waiting for it.
std::unique_ptr<FileLock> TakeUserLock(std::string& problems, bool& busy) {
  const std::string path = UserLockPath();
  if (path.empty()) return nullptr;
  auto lock = std::make_unique<FileLock>(path, FileLock::Mode::Shared, /*makeFolder=*/true);
  for (int attempt = 0; attempt < 600; ++attempt) {
    switch (lock->Take()) {
      case FileLock::Result::Held:
        return lock;
      case FileLock::Result::Failed:
        AddProblem(problems, "veltrox: cannot make " + path + " (" + std::strerror(lock->error()) +
                                 "); veltrox --remove-root would not notice this copy");
        return nullptr;
      case FileLock::Result::Busy:
        QThread::msleep(100);
        break;
    }
  }
  busy = true;
  AddProblem(problems,
             "veltrox: veltrox --remove-root is taking away what Veltrox added for this user; start again when it has finished");
  return nullptr;
}

}  // namespace

std::string PrivateFolderProblem(const std::string& folder, bool make) {
  if (make && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return folder + ": " + std::strerror(errno);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return folder + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
  if (st.st_uid != getuid()) return folder + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & 077) != 0) return folder + " is open to other users";
  return {};
}

SingleInstance::SingleInstance(std::unique_ptr<FileLock> runLock, std::unique_ptr<FileLock> userLock)
    : runLock_(std::move(runLock)), userLock_(std::move(userLock)) {
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] { Serve(socket); });
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      Serve(socket);
    }
  });
  connect(&keepHold_, &QTimer::timeout, this, &SingleInstance::KeepHold);
  keepHold_.start(1000);
}

SingleInstance::~SingleInstance() {
  keepHold_.stop();
  // Later starts find no listener before they find the folder free.
  server_.close();
  runLock_.reset();
  userLock_.reset();
}

bool SingleInstance::Listen(const QString& name, std::string& problem) {
  const std::string folder = QFile::encodeName(QFileInfo(name).path()).toStdString();
  if (std::string why = PrivateFolderProblem(folder, true); !why.empty()) {
    problem = why;
    return false;
  }
  // The folder is this user's alone: the socket needs no rights of its own.
  server_.setSocketOptions(QLocalServer::NoOptions);
  if (!server_.listen(name) && server_.serverError() == QAbstractSocket::AddressInUseError) {
    // Only a socket that nobody answers on is one a killed copy left.
    if (Answers(name)) {
      problem = QFile::encodeName(name).toStdString() + ": another copy answers there";
      return false;
    }
    QLocalServer::removeServer(name);
    server_.listen(name);
  }
  if (!server_.isListening()) {
    problem = QFile::encodeName(name).toStdString() + ": " + server_.errorString().toStdString();
    return false;
  }
  serverName_ = name;
  return true;
}

void SingleInstance::KeepHold() {
  // A socket deleted under a running copy (a cleaner of /tmp) is made again,
  // before the lock file, so that a start that finds the lock finds the socket.
  if (!serverName_.isEmpty()) {
    struct stat st {};
    if (::lstat(QFile::encodeName(serverName_).constData(), &st) != 0) {
      const QString name = serverName_;
      server_.close();
      serverName_.clear();
      std::string ignored;
      Listen(name, ignored);
      if (serverName_.isEmpty()) serverName_ = name;  // tried again at the next round
    }
  }
  if (runLock_) runLock_->Renew();
  if (userLock_) userLock_->Renew();
}

void SingleInstance::OnShowRequest(ShowRequest handler) {
  handler_ = std::move(handler);
  for (const QByteArray& token : std::exchange(pending_, {})) handler_(token);
}

void SingleInstance::Serve(QLocalSocket* socket) {
  if (!socket->canReadLine()) {
    if (socket->bytesAvailable() > kLongestRequest) socket->abort();
    return;
  }
  const QByteArray line = socket->readLine(kLongestRequest + 1).trimmed();
  socket->disconnectFromServer();
  if (line != "show" && !line.startsWith("show ")) return;
  const QByteArray token = line.mid(4).trimmed();
  if (handler_) {
    handler_(token);
  } else {
    pending_.push_back(token);
  }
}

RunFolderClaim ClaimRunFolder(const std::string& runDirectory, const QByteArray& activationToken, Claimant claimant) {
  RunFolderClaim claim;
  const std::string lockName = RunLockPath(runDirectory);
  auto runLock = std::make_unique<FileLock>(lockName, FileLock::Mode::Exclusive);
  // The owner listens right after it takes the lock, so a start that finds
  // the lock taken and no listener is racing an owner that is just starting
  // or just ending. The bound only says when to give up on an owner that
  // never listens.
  bool held = false;
  // A run without a window has no owner to hand over to: it asks the lock once.
  const int attempts = claimant == Claimant::Headless ? 1 : 100;
  for (int attempt = 0; attempt < attempts && !held; ++attempt) {
    switch (runLock->Take()) {
      case FileLock::Result::Held:
        // A copy whose lock file was deleted under it still runs here, and
        // still answers.
        if (claimant == Claimant::Window && AskAnyToShow(runDirectory, activationToken)) {
          claim.result = RunFolderClaim::Result::HandedOver;
          return claim;
        }
        held = true;
        break;
      case FileLock::Result::Failed:
        AddProblem(claim.problem, "veltrox: cannot make " + lockName + " (" + std::strerror(runLock->error()) +
                                      "); another copy started on the same folder would not be noticed");
        runLock.reset();
        held = true;
        break;
      case FileLock::Result::Busy:
        if (AskAnyToShow(runDirectory, activationToken)) {
          claim.result = RunFolderClaim::Result::HandedOver;
          return claim;
        }
        // A run without a window has no window to show and never answers:
        // the user hears at once what holds the folder, not that it is stuck.
        if (claimant == Claimant::Window && RunsWithoutWindow(runLock->HolderProcess())) {
          claim.result = RunFolderClaim::Result::Busy;
          AddProblem(claim.problem, "veltrox: another copy (process " + std::to_string(runLock->HolderProcess()) +
                                        ") runs on " + runDirectory +
                                        " without a window (--headless); end it to open the window on the same rules");
          return claim;
        }
        QThread::msleep(100);
        break;
    }
  }
  if (!held) {
    claim.result = RunFolderClaim::Result::Busy;
    if (claimant == Claimant::Headless) {
      AddProblem(claim.problem, "veltrox: another copy (process " + std::to_string(runLock->HolderProcess()) +
                                    ") runs on " + runDirectory + "; not starting a second one on the same rules");
      return claim;
    }
    AddProblem(claim.problem, "veltrox: another copy (process " + std::to_string(runLock->HolderProcess()) +
                                  ") runs on " + runDirectory +
                                  " but does not answer; not starting a second one on the same rules");
    AskAnyToShow(runDirectory, activationToken, &claim.problem);
    return claim;
  }
  bool userBusy = false;
  std::unique_ptr<FileLock> userLock = TakeUserLock(claim.problem, userBusy);
  if (userBusy) {
    claim.result = RunFolderClaim::Result::Busy;
    return claim;
  }
  const bool guarded = runLock != nullptr;
  claim.owner.reset(new SingleInstance(std::move(runLock), std::move(userLock)));
  claim.result = guarded ? RunFolderClaim::Result::Owner : RunFolderClaim::Result::Unguarded;
  // Later starts find a run without a window by its lock alone.
  if (!guarded || claimant == Claimant::Headless) return claim;
  std::string why;
  for (const std::string& folder : SocketFolders()) {
    // The system's runtime folder is used only as the system made it.
    if (folder.starts_with("/run/") && !PrivateFolderProblem(folder, false).empty()) continue;
    if (claim.owner->Listen(SocketName(folder, runDirectory), why)) return claim;
    // A folder another user holds under our name: nothing of ours goes there.
    if (!folder.starts_with("/run/")) break;
  }
  AddProblem(claim.problem, "veltrox: later starts cannot reach this window (" + why + ")");
  return claim;
}

}  // namespace veltrox
