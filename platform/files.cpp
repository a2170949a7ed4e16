/*
 * Finds where the program runs and keeps its files, and reads and writes files with care for
 * partial results. ChooseRunDirectory tries the executable's folder first and then a folder under
 * the user's data folder. It tests each with a real probe file and records every refusal in the
 * order met; RunDirectory keeps only the chosen path. ReadRegularFile reads with a hard byte cap.
 * WriteFileAtomically replaces a file through a renamed temporary, and FollowLinks gives the file
 * a chain of links ends at, so that a write can land there.
 */
#include "files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "footprint.h"

namespace veltrox {

std::string ProgramDirectory() {
  std::string buffer(4096, '\0');
  // readlink writes no terminating NUL, so the buffer is cut to the n bytes it reports; a failure
  // gives ".".
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0) return ".";
  buffer.resize(static_cast<std::size_t>(n));
  // For example, /opt/tool/bin/app gives /opt/tool/bin, and /app gives "/" rather than an empty
  // string.
  std::size_t slash = buffer.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return buffer.substr(0, slash);
}

std::string ApplicationDataFolder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is passed over and the home folder is used instead.
  if (xdg && xdg[0] == '/') {
    std::string folder(xdg);
    if (folder.back() != '/') folder += '/';
    return folder;
  }
  std::string home;
  // An empty HOME counts as unset, and the password database is asked instead.
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  // Empty rather than a relative ".local/share/", so callers can tell there is no data folder.
  if (home.empty()) return {};
  if (home.back() != '/') home += '/';
  return home + ".local/share/";
}

namespace {

// Tried rather than asked with access(): for root, access() says yes where the
// permission bits say no, and only a real file shows what the folder allows.
// The errno of the refusal, or 0.
int MakeFileIn(const std::string& directory) {
  // mkostemp replaces the XXXXXX and creates the file exclusively, so an existing file is never
  // opened or removed by the probe.
  std::string probe = directory + "/.veltrox-probe-XXXXXX";
  const int fd = mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  unlink(probe.c_str());
  return 0;
}

bool IsSystemFolder(const std::string& directory) {
  std::error_code error;
  // The path is resolved through links and dot segments so that /opt/../usr/bin counts as below
  // /usr; when resolving fails, the path is compared as given. "/usrlocal" does not match, since
  // "/usr/" must begin the path.
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(directory, error);
  const std::string path = error ? directory : canonical.string();
  return path == "/usr" || path.starts_with("/usr/");
}

}  // namespace

std::optional<FolderRefusal> RefusalToMakeFilesIn(const std::string& folder) {
  if (const int error = MakeFileIn(folder); error != 0) return FolderRefusal{folder, FolderRefusal::Step::MakeFile, error};
  return std::nullopt;
}

RunFolderChoice ChooseRunDirectory(const std::string& programDirectory) {
  RunFolderChoice choice;
  if (IsSystemFolder(programDirectory)) {
    choice.refused.push_back({programDirectory, FolderRefusal::Step::SystemFolder, 0});
  } else if (const int error = MakeFileIn(programDirectory); error != 0) {
    choice.refused.push_back({programDirectory, FolderRefusal::Step::MakeFile, error});
  } else {
    choice.directory = programDirectory;
    return choice;
  }
  const std::string data = ApplicationDataFolder();
  // Set before the checks, so a refusal of this folder is the last entry and names `directory`,
  // which is what Unwritable tests.
  choice.directory = data + std::string(kDataRunFolder);
  if (data.empty()) {
    // No home to be found: the name is relative, and nothing can be made there
    // on purpose.
    choice.refused.push_back({choice.directory, FolderRefusal::Step::MakeFolder, ENOENT});
    return choice;
  }
  std::error_code error;
  // An existing folder is no error here; the probe below still runs, since an existing folder may
  // refuse new files.
  std::filesystem::create_directories(choice.directory, error);
  if (error) {
    choice.refused.push_back({choice.directory, FolderRefusal::Step::MakeFolder, error.value()});
  } else if (const int refused = MakeFileIn(choice.directory); refused != 0) {
    choice.refused.push_back({choice.directory, FolderRefusal::Step::MakeFile, refused});
  }
  return choice;
}

std::string RunDirectory(const std::string& programDirectory) { return ChooseRunDirectory(programDirectory).directory; }

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Only a failure to open or a read error gives nothing; an empty file gives an empty string.
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buffer).str();
}

FileBytes ReadRegularFile(const std::string& path, std::size_t limit) {
  FileBytes out;
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    out.problem = errno == ENOENT ? FileProblem::Missing : FileProblem::Unreadable;
    return out;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    out.problem = FileProblem::Unreadable;
  } else if (!S_ISREG(info.st_mode)) {
    out.problem = FileProblem::NotRegular;
  } else if (static_cast<std::uintmax_t>(info.st_size) > limit) {
    out.problem = FileProblem::TooLarge;
  } else {
    // One byte more than the size fstat gave, so growth shows. With limit 100 and size 100, the
    // buffer holds 101 bytes; a 101st byte read makes got 101 > limit, so the file is TooLarge. A
    // file that grew within the limit gets a larger buffer, capped at limit + 1.
    out.bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
      if (got == out.bytes.size()) {
        if (got > limit) {
          out.problem = FileProblem::TooLarge;
          break;
        }
        out.bytes.resize(std::min(limit + 1, got * 2 + 4096));
      }
      const ssize_t n = read(fd, out.bytes.data() + got, out.bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.problem = FileProblem::Unreadable;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.bytes.resize(got);
  }
  close(fd);
  // On any problem the bytes read so far are dropped, so a caller never gets part of a file.
  if (out.problem != FileProblem::None) out.bytes.clear();
  return out;
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  static std::atomic<unsigned> sequence{0};
  struct stat existing {};
  // stat follows links, so the bits are those of the file a link reaches.
  if (stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

  // The process id and a per-process counter keep temporary names apart across processes and
  // threads; O_EXCL refuses a name that exists anyway.
  std::string temp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(sequence++);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The mode given to open is reduced by the umask; fchmod sets it exactly.
  bool ok = fchmod(fd, mode) == 0;
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (ok && left > 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, so the loop cannot spin.
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  // close runs even after a failure, so the descriptor is always released, and its own error also
  // fails the write.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

std::optional<std::string> FollowLinks(const std::string& path) {
  std::string current = path;
  // As many hops as the kernel itself follows before it calls it a loop.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (lstat(current.c_str(), &st) != 0) {
      // A missing file ends the chain: its path is where a new file is to be made.
      if (errno == ENOENT) return current;
      return std::nullopt;
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::string target(4096, '\0');
    const ssize_t n = readlink(current.c_str(), target.data(), target.size());
    // A result that fills the whole buffer may be cut short, so it is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    // A relative target is joined to the link's folder as it stands; /home/u/p.ini linking to
    // ../conf/p.ini gives /home/u/../conf/p.ini, dot segments kept.
    if (target.front() != '/') {
      const std::size_t slash = current.rfind('/');
      target = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + target;
    }
    current = std::move(target);
  }
  return std::nullopt;
}

}  // namespace veltrox
