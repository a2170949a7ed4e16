#pragma once

#include <string>

// A lock that lives in an open descriptor (flock), not in a file's presence:
// it goes when its holder ends, however it ends, and deleting or replacing
// the file does not hand it to another process. A taker checks, once it has
// the lock, that the path still names the file it locked, and starts again
// when it does not; the holder looks now and then (Renew) and takes the path
// again when it names another file, or none.

namespace veltrox {

class FileLock {
 public:
  enum class Mode { Shared, Exclusive };
  enum class Result {
    Held,    // this process holds it
    Busy,    // another holds it in a way that excludes this one
    Failed,  // the file cannot be made or opened (error() says why)
  };

  // `makeFolder`: the folder that holds the file is made when missing.
  FileLock(std::string path, Mode mode, bool makeFolder = false);
  ~FileLock();  // Release()
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Tries once, without waiting; the file is made (mode 0600) when missing.
  // An exclusive holder writes its process id into it, for messages.
  Result Take();
  bool Held() const { return fd_ >= 0; }

  // While held: true when the path still names the held file, or when it
  // could be taken again (made anew when deleted). False while another
  // process holds what the path names now; the old lock is kept meanwhile.
  bool Renew();

  // Gives the lock up. The last holder removes the file first (while it
  // still holds it), so that nothing stays behind.
  void Release();

  // The errno of the last failure.
  int error() const { return error_; }
  const std::string& path() const { return path_; }

  // The process id an exclusive holder wrote, or 0.
  long HolderProcess() const;

 private:
  std::string path_;
  Mode mode_;
  bool makeFolder_;
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace veltrox
