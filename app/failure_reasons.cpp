/*
 * Builds the GB18030 "[系统]" lines that explain a failed start: a port that cannot be listened on,
 * folders that refused writes, an engine loaded from another folder or not at all, and a settings
 * file that cannot be saved. Each public function returns an empty string when it has nothing to
 * add, so callers append only what is non-empty, one line each.
 */
#include "failure_reasons.h"

#include <cerrno>
#include <cstring>

#include "text_encoding.h"

namespace veltrox {
namespace {

// The errors a user meets here, in the window's language; the system's own
// English text for the rest.
std::string ErrorText(int error) {
  // Common errors get short Chinese words; the strerror text is converted from UTF-8 so that every
  // piece of a line shares one encoding.
  switch (error) {
    case EACCES:
    case EPERM: return Gb(u8"没有权限");
    case EROFS: return Gb(u8"只读文件系统");
    case ENOSPC: return Gb(u8"磁盘已满");
    case EDQUOT: return Gb(u8"超出磁盘配额");
    case ENOENT: return Gb(u8"不存在");
    case ENOTDIR: return Gb(u8"不是文件夹");
    default: return Utf8ToGb18030(std::strerror(error));
  }
}

std::string Path(const std::string& utf8) { return Utf8ToGb18030(utf8); }

std::string Refusal(const FolderRefusal& refusal) {
  switch (refusal.step) {
    case FolderRefusal::Step::MakeFile: return Gb(u8"创建文件被拒绝（") + ErrorText(refusal.error) + Gb(u8"）");
    case FolderRefusal::Step::MakeFolder: return Gb(u8"创建文件夹被拒绝（") + ErrorText(refusal.error) + Gb(u8"）");
    case FolderRefusal::Step::SystemFolder: return Gb(u8"系统文件夹，属于软件包管理器");
  }
  // Reached only for a step value outside the enum, which gives an empty reason.
  return {};
}

}  // namespace

std::string PortFailureLine(std::int32_t port, const PortFacts& facts) {
  // Only the low 16 bits count: 70000 becomes 4464, and 65536 becomes 0, which is refused below.
  const auto listened = static_cast<std::uint16_t>(static_cast<std::uint32_t>(port) & 0xFFFFu);
  const std::string number = std::to_string(listened);
  if (listened == 0) return Gb(u8"[系统] 端口必须是 1 到 65535 之间的数");
  // Checks run from most to least specific: a known holding program, another user's listener, an
  // address in use, a privileged port, a reserved port, any other bind error, and last a port that
  // is free now.
  if (!facts.holder.empty()) {
    return Gb(u8"[系统] 端口 ") + number + Gb(u8" 已被程序 ") + Utf8ToGb18030(facts.holder) + Gb(u8"（进程 ") +
           std::to_string(facts.holderPid) + Gb(u8"）占用，请换一个端口或先关闭该程序");
  }
  if (facts.listening) {
    return Gb(u8"[系统] 端口 ") + number + Gb(u8" 已被另一个用户的程序占用（无权查看是哪个程序），请换一个端口");
  }
  if (facts.bindError == EADDRINUSE) return Gb(u8"[系统] 端口 ") + number + Gb(u8" 已被另一个程序占用，请换一个端口");
  // EACCES is blamed on a low port only below the unprivileged start: port 80 with a start of 1024
  // gets this line, port 2000 falls through.
  if (facts.bindError == EACCES && listened < facts.unprivilegedStart) {
    return Gb(u8"[系统] 端口 ") + number + Gb(u8" 小于 ") + std::to_string(facts.unprivilegedStart) +
           Gb(u8"（net.ipv4.ip_unprivileged_port_start），只有管理员可以使用，请换一个更大的端口");
  }
  if (facts.reserved) {
    return Gb(u8"[系统] 端口 ") + number +
           Gb(u8" 是系统为其他程序保留的端口（net.ipv4.ip_local_reserved_ports），请换一个端口");
  }
  if (facts.bindError != 0) return Gb(u8"[系统] 端口 ") + number + Gb(u8" 无法使用：") + ErrorText(facts.bindError);
  return Gb(u8"[系统] 端口 ") + number + Gb(u8" 现在没有被占用，请再试一次");
}

std::string PortFailureLine(std::int32_t port) {
  return PortFailureLine(port, ExaminePort(static_cast<std::uint16_t>(static_cast<std::uint32_t>(port) & 0xFFFFu)));
}

std::string FolderFailureLine(const RunFolderChoice& choice) {
  if (!choice.Unwritable()) return {};
  std::string line = Gb(u8"[系统] ");
  // The first refusal names the folder that was wanted; each later one is introduced as the folder
  // tried in its place.
  for (std::size_t i = 0; i < choice.refused.size(); ++i) {
    const FolderRefusal& refusal = choice.refused[i];
    if (i > 0) {
      line += Gb(u8"；改用 ");
    } else {
      line += refusal.step == FolderRefusal::Step::SystemFolder ? Gb(u8"不写入 ") : Gb(u8"无法写入 ");
    }
    line += Path(refusal.folder) + Gb(u8"：") + Refusal(refusal);
  }
  return line;
}

std::string EngineLoadFailure(int loadError, const RunFolderChoice& runFolder,
                              const std::vector<EngineFolderTry>& tries) {
  std::string message = LoadFailureMessage(loadError);
  if (const std::string why = FolderFailureLine(runFolder); !why.empty()) message += "\n" + why;
  if (const std::string why = EngineFolderLine(tries); !why.empty()) message += "\n" + why;
  return message;
}

std::string EngineFolderLine(const std::vector<EngineFolderTry>& tries) {
  if (tries.empty()) return {};
  // Success is judged by the last try alone; the first try is taken as the run folder, and its
  // error is the one explained.
  const bool loaded = tries.back().outcome == EngineFolderTry::Outcome::Loaded;
  const std::string run = Path(tries.front().folder);
  std::string line = Gb(u8"[系统] ");
  if (!loaded) line += Gb(u8"错误值 ") + std::to_string(tries.front().error) + Gb(u8" 的意思是：");
  line += run + Gb(u8" 所在的文件系统不允许运行程序（noexec），");
  line += loaded ? Gb(u8"支持文件（efd.dll 等）改写到 ") + Path(tries.back().folder) + Gb(u8"，从那里载入")
                 : Gb(u8"支持文件（efd.dll 等）写在那里却无法载入");
  if (tries.size() == 1) return line + Gb(u8"；没有别的文件夹可试（XDG_RUNTIME_DIR 与 HOME 都没有设置）");
  for (std::size_t i = 1; i < tries.size(); ++i) {
    const EngineFolderTry& attempt = tries[i];
    // The try that loaded is skipped here, since the sentence above already names its folder.
    if (attempt.outcome == EngineFolderTry::Outcome::Loaded) continue;
    line += i == 1 ? Gb(u8"；试过 ") : Gb(u8"；");
    line += Path(attempt.folder) + Gb(u8"：");
    switch (attempt.outcome) {
      case EngineFolderTry::Outcome::NoPrograms: line += Gb(u8"也不允许运行程序（noexec）"); break;
      case EngineFolderTry::Outcome::CannotWrite:
        line += attempt.error == EPERM ? Gb(u8"不是只属于本用户的文件夹") : Gb(u8"无法写入（") + ErrorText(attempt.error) + Gb(u8"）");
        break;
      case EngineFolderTry::Outcome::LoadFailed: line += Gb(u8"载入失败，错误值：") + std::to_string(attempt.error); break;
      case EngineFolderTry::Outcome::Loaded: break;
    }
  }
  return line;
}

std::string SaveFailureLine(const std::string& settingsPath) {
  const std::size_t slash = settingsPath.rfind('/');
  // No slash means the current directory and a slash at position 0 means the root: /p.ini gives /
  // and a/b/p.ini gives a/b.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : settingsPath.substr(0, slash);
  const std::optional<FolderRefusal> refusal = RefusalToMakeFilesIn(folder);
  if (!refusal) return {};
  return FolderFailureLine({folder, {*refusal}});
}

}  // namespace veltrox
