#include "file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace veltrox {
namespace {

// True when `path` names the very file open on `fd` (and not a link).
bool NamesTheFileOf(int fd, const std::string& path) {
  struct stat held {}, named {};
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

int OpenForLocking(const std::string& path) {
  // Never through a link: a lock file is the tool's own, made where it asks.
  constexpr int kFlags = O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
  int fd = open(path.c_str(), O_RDWR | kFlags, 0600);
  // A file this user may only read (made by root in the user's folder, say)
  // still takes a lock.
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | kFlags, 0600);
  return fd;
}

}  // namespace

FileLock::FileLock(std::string path, Mode mode, bool makeFolder)
    : path_(std::move(path)), mode_(mode), makeFolder_(makeFolder) {}

FileLock::~FileLock() { Release(); }

FileLock::Result FileLock::Take() {
  if (fd_ >= 0) return Result::Held;
  // Each round ends with the lock, or begins again because the file was
  // deleted or replaced between the open and the lock; the bound only stops
  // a file that is replaced without end.
  for (int round = 0; round < 100; ++round) {
    int fd = OpenForLocking(path_);
    if (fd < 0 && errno == ENOENT && makeFolder_) {
      std::error_code ignored;
      std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ignored);
      fd = OpenForLocking(path_);
    }
    if (fd < 0) {
      error_ = errno;
      return Result::Failed;
    }
    if (flock(fd, (mode_ == Mode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
      error_ = errno;
      close(fd);
      return error_ == EWOULDBLOCK ? Result::Busy : Result::Failed;
    }
    if (!NamesTheFileOf(fd, path_)) {
      close(fd);
      continue;
    }
    fd_ = fd;
    if (mode_ == Mode::Exclusive) {
      const std::string text = std::to_string(getpid()) + "\n";
      if (ftruncate(fd_, 0) == 0) {
        [[maybe_unused]] const ssize_t written = pwrite(fd_, text.data(), text.size(), 0);
      }
    }
    return Result::Held;
  }
  error_ = EAGAIN;
  return Result::Failed;
}

bool FileLock::Renew() {
  if (fd_ < 0) return false;
  if (NamesTheFileOf(fd_, path_)) return true;
  FileLock fresh(path_, mode_, makeFolder_);
  if (fresh.Take() != Result::Held) {
    error_ = fresh.error_;
    return false;
  }
  close(fd_);
  fd_ = std::exchange(fresh.fd_, -1);
  return true;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  // A shared holder is the last when it can have the file to itself. (Should
  // the change fail, the shared lock may be gone already: it goes anyway.)
  const bool last = mode_ == Mode::Exclusive || flock(fd_, LOCK_EX | LOCK_NB) == 0;
  // Removed while locked: a process waiting on this file finds it gone and
  // makes a new one.
  if (last && NamesTheFileOf(fd_, path_)) unlink(path_.c_str());
  close(fd_);
  fd_ = -1;
}

long FileLock::HolderProcess() const {
  char text[32] = {};
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n > 0 ? std::strtol(text, nullptr, 10) : 0;
}

}  // namespace veltrox
