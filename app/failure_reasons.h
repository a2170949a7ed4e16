#pragma once

#include <cstdint>
#include <string>

#include <vector>

#include "files.h"
#include "port_check.h"
#include "support_files.h"

// Why a start failed, in words a user can act on: one "[系统]" line that
// follows the line the tool has always written ("端口：7788启动失败!", or the
// start-up message "无法加载efd.dll，错误值：126"). Texts are GB18030.

namespace veltrox {

// Why the engine could not listen on `port` (the number handed to the engine;
// it listens on the low 16 bits), from what stands on that port.
std::string PortFailureLine(std::int32_t port, const PortFacts& facts);
// The same, looking at the port now.
std::string PortFailureLine(std::int32_t port);

// The folders the program could not write, what was refused in each and where
// it looked instead; "" when the run folder it settled on can be written.
std::string FolderFailureLine(const RunFolderChoice& choice);

// Why the engine was loaded from another folder than the run folder, or could
// not be loaded at all, when the run folder lets no program run (noexec): what
// that means, where the files were written and what each other folder tried
// said. "" when no other folder was tried.
std::string EngineFolderLine(const std::vector<EngineFolderTry>& tries);

// The message of a start whose engine could not be loaded (load error
// `loadError`, from EngineBridge::Construct in `runFolder`): the line the tool
// has always shown, then the folders it could not write and where else it
// tried to load the engine.
std::string EngineLoadFailure(int loadError, const RunFolderChoice& runFolder,
                              const std::vector<EngineFolderTry>& tries);

// Why the settings file `settingsPath` could not be written when its folder
// takes no new file (which folder, and what refused it); "" when it does
// (a full disk, a file that is no regular file).
std::string SaveFailureLine(const std::string& settingsPath);

}  // namespace veltrox
