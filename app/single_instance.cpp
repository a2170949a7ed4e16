#include "single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QThread>
#include <QWidget>
#include <unistd.h>

#include "x11_activation.h"

#include <utility>

namespace veltrox {
namespace {

// A request is one line: "show", a space and the activation token.
constexpr qint64 kLongestRequest = 4096;

QString FolderName(const std::string& runDirectory) { return QFile::decodeName(QByteArray::fromStdString(runDirectory)); }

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

}  // namespace

QString ServerNameFor(const std::string& runDirectory) {
  const QFileInfo folder(FolderName(runDirectory));
  const QString canonical = folder.canonicalFilePath().isEmpty() ? folder.absoluteFilePath() : folder.canonicalFilePath();
  const QString user = QString::number(getuid());
  const QByteArray hash =
      QCryptographicHash::hash(QFile::encodeName(user + ':' + canonical), QCryptographicHash::Sha256).toHex().left(32);
  // The runtime folder is the user's own; a socket in the shared temporary
  // folder is made for its owner only (UserAccessOption).
  QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!QDir::isAbsolutePath(base) || !QFileInfo(base).isDir()) base = QDir::tempPath();
  return base + "/veltrox-" + user + '-' + QString::fromLatin1(hash);
}

SingleInstance::SingleInstance(std::unique_ptr<QLockFile> lock) : lock_(std::move(lock)) {
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] { Serve(socket); });
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      Serve(socket);
    }
  });
}

SingleInstance::~SingleInstance() {
  // Later starts find no listener before they find the folder free.
  server_.close();
  lock_->unlock();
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

RunFolderClaim ClaimRunFolder(const std::string& runDirectory, const QByteArray& activationToken) {
  RunFolderClaim claim;
  const QString lockName = FolderName(runDirectory) + "/veltrox.lock";
  auto lock = std::make_unique<QLockFile>(lockName);
  // Stale only when the copy that wrote it is gone, however long it has run.
  lock->setStaleLockTime(0);
  const QString serverName = ServerNameFor(runDirectory);
  // The owner listens right after it takes the lock, so a start that finds
  // the lock taken and no listener is racing an owner that is just starting
  // or just ending. The bound only says when to give up on an owner that
  // never listens.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (lock->tryLock(0)) {
      claim.owner.reset(new SingleInstance(std::move(lock)));
      QLocalServer& server = claim.owner->server_;
      server.setSocketOptions(QLocalServer::UserAccessOption);
      // Holding the lock, a socket already there is one a killed owner left.
      if (!server.listen(serverName) && server.serverError() == QAbstractSocket::AddressInUseError) {
        QLocalServer::removeServer(serverName);
        server.listen(serverName);
      }
      if (!server.isListening()) {
        claim.problem = "veltrox: later starts cannot reach this window (" + serverName.toStdString() +
                        ": " + server.errorString().toStdString() + ")";
      }
      claim.result = RunFolderClaim::Result::Owner;
      return claim;
    }
    if (lock->error() != QLockFile::LockFailedError) {
      claim.result = RunFolderClaim::Result::Unguarded;
      claim.problem = "veltrox: cannot make " + QFile::encodeName(lockName).toStdString() +
                      "; another copy started on the same folder would not be noticed";
      return claim;
    }
    if (AskToShow(serverName, activationToken)) {
      claim.result = RunFolderClaim::Result::HandedOver;
      return claim;
    }
    QThread::msleep(100);
  }
  qint64 pid = 0;
  QString host, application;
  lock->getLockInfo(&pid, &host, &application);
  claim.result = RunFolderClaim::Result::Busy;
  claim.problem = "veltrox: another copy (process " + std::to_string(pid) + ") runs on " + runDirectory +
                  " but does not answer; not starting a second one on the same rules";
  return claim;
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
