// Start and end of the program: the requests that need no window are served
// first (a run without a window among them, headless.h); for the window, the
// run folder is claimed first (a later start
// on the same folder shows the running window and ends), then the engine
// bridge (it writes the support files and loads the engine, or the program
// ends with a message), the data folder, the window and its loop; the bridge
// is released at exit.
#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "activity_log.h"
#include "command_line.h"
#include "console_server.h"
#include "embedded/SupportFiles.h"
#include "engine_bridge.h"
#include "failure_reasons.h"
#include "files.h"
#include "headless.h"
#include "hook_reach.h"
#include "main_window.h"
#include "qt_text.h"
#include "remove_root.h"
#include "rewrite_hook.h"
#include "rule_table.h"
#include "session_end.h"
#include "single_instance.h"
#include "support_files.h"
#include "text_encoding.h"
#include "x11_activation.h"

int main(int argc, char* argv[]) {
  // --help, --version, --remove-root, --print-root and --headless are served
  // before a GUI application is made: they need no display.
  if (const std::optional<int> status = veltrox::AnswerWithoutWindow(argc, argv)) return *status;
  const veltrox::CommandLine command = veltrox::ParseCommandLine(argc, argv);
  switch (command.request) {
    case veltrox::CommandLineRequest::RemoveRoot:
      return veltrox::RemoveRootCommand(veltrox::embedded::SupportFiles());
    case veltrox::CommandLineRequest::PrintRoot:
      return veltrox::PrintRoot(veltrox::embedded::SupportFiles());
    case veltrox::CommandLineRequest::Headless:
      return veltrox::RunHeadless(argc, argv, command, veltrox::embedded::SupportFiles());
    default:
      break;
  }
  // Read before Qt starts: the desktop's token for raising a window already running.
  const QByteArray activationToken =
      qEnvironmentVariableIsEmpty("XDG_ACTIVATION_TOKEN") ? qgetenv("DESKTOP_STARTUP_ID") : qgetenv("XDG_ACTIVATION_TOKEN");
  QApplication application(argc, argv);

  // The desktop entry's name, so that Wayland shows the tool's icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("veltrox"));
  // Next to the program, or in the data folder where that cannot be written
  // (or is the system's).
  const veltrox::RunFolderChoice runFolder = veltrox::ChooseRunDirectory();
  const std::string& runDirectory = runFolder.directory;
  // One copy per p.ini: each copy saves its whole table over the other's. The
  // claim also holds the user's lock, so that --remove-root (from any install)
  // leaves the root, its key and the desktop's settings alone while this runs.
  veltrox::RunFolderClaim claim = veltrox::ClaimRunFolder(runDirectory, activationToken);
  if (!claim.problem.empty()) std::fprintf(stderr, "%s\n", claim.problem.c_str());
  if (claim.result == veltrox::RunFolderClaim::Result::HandedOver) return EXIT_SUCCESS;
  if (claim.result == veltrox::RunFolderClaim::Result::Busy) return EXIT_FAILURE;
  const int loadError = veltrox::EngineBridge::Construct(veltrox::embedded::SupportFiles(), runDirectory);
  if (loadError != 0) {
    // The line the tool has always shown, then the folders it could not write.
    const std::string message =
        veltrox::EngineLoadFailure(loadError, runFolder, veltrox::EngineBridge::FolderTries());
    // Also on the terminal, for a start from a shell or a script.
    std::fprintf(stderr, "%s\n", veltrox::Gb18030ToUtf8(message).c_str());
    QMessageBox box(QMessageBox::Critical, veltrox::ToQString(veltrox::LoadFailureTitle()), veltrox::ToQString(message),
                    QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    return EXIT_FAILURE;
  }
  std::atexit(veltrox::EngineBridge::Teardown);
  // Settings a killed run left pointing at itself are put back before anything else.
  veltrox::EngineBridge::Instance()->CloseFiddler();
  veltrox::CreateDataFolder();

  veltrox::RuleTable rules(runDirectory + "/p.ini");
  // The hook reads the table's published snapshot and never waits on the window
  // for a lookup; only its log line does.
  veltrox::InstallRewriteDependencies(
      [&rules](std::string_view url) { return rules.Route(url); },
      [](std::string_view message) { veltrox::AppendLog(message); });
  // Requests no rule can take are served without the hook.
  veltrox::KeepHookTakesCurrent(rules, *veltrox::EngineBridge::Instance());

  // The console in the user's browser, opened and closed with the service.
  const veltrox::EngineBridge& engine = *veltrox::EngineBridge::Instance();
  veltrox::ConsoleServer console(
      rules, [](const std::string& line) { veltrox::AppendLog(line); },
      [&engine](std::uint64_t after, std::int32_t limit) { return engine.ReadRecord(after, limit); });
  veltrox::MainWindow window(rules, engine, nullptr, command.console ? &console : nullptr);
  veltrox::EndLikeClosingTheWindow(window);
  window.show();
  // The engine came from another folder than usual: the log says where and why.
  if (const std::string note = veltrox::EngineFolderLine(veltrox::EngineBridge::FolderTries()); !note.empty()) {
    std::fprintf(stderr, "%s\n", veltrox::Gb18030ToUtf8(note).c_str());
    window.AddStartNote(note);
  }
  if (claim.owner) {
    claim.owner->OnShowRequest([&window](const QByteArray& token) { veltrox::BringToFront(window, token); });
  }
  const int result = application.exec();
  // Hook calls that arrive from now on find no rules and log nothing.
  veltrox::InstallRewriteDependencies({}, {});
  return result;
}
