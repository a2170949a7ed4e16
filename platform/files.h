#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrox {

// Directory of the running executable (/proc/self/exe), without a trailing '/'.
std::string ProgramDirectory();

// A folder the program tried to use and could not: what it tried there and
// the errno it got.
struct FolderRefusal {
  enum class Step { MakeFile, MakeFolder, SystemFolder };
  std::string folder;
  Step step = Step::MakeFile;
  int error = 0;  // 0 for SystemFolder: never written, by choice
};

// The run folder and the folders it was chosen over, in the order tried.
struct RunFolderChoice {
  std::string directory;
  std::vector<FolderRefusal> refused;
  // True when `directory` itself could not be written either.
  bool Unwritable() const { return !refused.empty() && refused.back().folder == directory; }
};

// Where the program keeps its support files and p.ini: `programDirectory` when
// a file can be made there and it is not a system folder (below /usr/, which
// belongs to the package manager, even for root), else
// ApplicationDataFolder() + "veltrox", created when missing. Without a
// trailing '/'.
// What refuses a new file in `folder` now (tried with a real file), or
// nothing when one can be made there.
std::optional<FolderRefusal> RefusalToMakeFilesIn(const std::string& folder);

RunFolderChoice ChooseRunDirectory(const std::string& programDirectory = ProgramDirectory());
std::string RunDirectory(const std::string& programDirectory = ProgramDirectory());

// The user's application-data folder, always ending in '/':
// $XDG_DATA_HOME/ when set and absolute, else ~/.local/share/. Empty when
// neither can be determined.
std::string ApplicationDataFolder();

// The whole file, or nothing when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);

// Why ReadRegularFile gave no bytes.
enum class FileProblem { None, Missing, NotRegular, TooLarge, Unreadable };
struct FileBytes {
  std::string bytes;
  FileProblem problem = FileProblem::None;
};

// A regular file of at most `limit` bytes. Anything else (a FIFO, a device or
// a link to one, a file that grows past the limit while it is read) is refused
// without waiting on it or reading more than `limit` + 1 bytes.
FileBytes ReadRegularFile(const std::string& path, std::size_t limit);

// Writes `bytes` to a temporary file in the same directory, flushes it to disk
// and renames it over `path`, so readers see the old file or the new one and
// never a part. An existing file keeps its permission bits; a new one gets
// `mode`. Returns false, leaving `path` as it was, when any step fails.
bool WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode = 0644);

// The path a file is reached by in the end: each symbolic link on `path`
// itself followed (a relative one from the folder that holds it), so that a
// file the user keeps elsewhere and links to is replaced there, in its own
// folder, and the link stays. `path` itself when it is no link; a link to a
// file not made yet gives that file's path. Nothing for a loop of links or a
// link that cannot be read.
std::optional<std::string> FollowLinks(const std::string& path);

}  // namespace veltrox
