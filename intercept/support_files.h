#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The files the program carries inside itself and writes next to itself at
// every start: the engine, the proxy core beneath it, the certificate maker and
// its companions.

namespace veltrox {

// One file carried in the executable (see intercept/embed_files.cmake).
struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;

  std::string_view Bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

// The carried names, in the order they are written out.
inline constexpr std::array<std::string_view, 7> kSupportFileNames = {
    "FiddlerCore4.dll", "efd.dll", "BCMakeCert.dll", "CertMaker.dll", "ssleay32.dll", "libeay32.dll", "makecert.exe",
};

inline constexpr std::string_view kEngineLibraryName = "efd.dll";

// Writes each file into `directory`, in the order given, byte for byte. Each is
// written under a temporary name and renamed over the old one, so a running
// copy of the program keeps the file it has mapped and nobody ever sees half a
// library. A file that cannot be written is left as it is on disk. Returns the
// names that were written.
std::vector<std::string> WriteSupportFiles(const std::string& directory, std::span<const EmbeddedFile> files);

// Whether programs may run from files in `folder`: false on a file system
// mounted noexec, where no library can be mapped to run.
bool ProgramsMayRunIn(const std::string& folder);

// Folders of the user's own where the support files can go when the run
// folder lets no program run, in the order to try: $XDG_RUNTIME_DIR/veltrox/<id>
// (when that variable names a folder) and $XDG_CACHE_HOME/veltrox/<id>
// (~/.cache when unset), <id> naming the run folder, so that two installs never
// load each other's engine.
std::vector<std::string> SupportFileFallbacks(const std::string& runDirectory);

// Makes `folder` (and veltrox/ above it) with mode 0700 when missing, and
// accepts it only as a real folder of this user's that nobody else may write:
// a library loaded from a folder others can write runs their code. 0, or the
// errno of what refused it (EPERM for a folder that is not the user's own).
int MakePrivateFolder(const std::string& folder);

// One folder the engine was tried in, and what came of it.
struct EngineFolderTry {
  enum class Outcome {
    Loaded,
    NoPrograms,   // its file system lets no program run (noexec)
    CannotWrite,  // no private folder, or no file, could be made there: `error`
    LoadFailed,   // written, yet not loaded: `error` is the load error code
  };
  std::string folder;
  Outcome outcome = Outcome::Loaded;
  int error = 0;
};

// Creates the records folder (RecordsFolder) in the application-data folder
// (and the folders above it when a new account has none yet); nothing without
// a data folder. Failures are ignored.
void CreateDataFolder();

// The start-up failure message for a load error code, and its title, as GB18030.
std::string LoadFailureMessage(int errorCode);
std::string LoadFailureTitle();

}  // namespace veltrox
