#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "address_pair.h"
#include "edit_slots.h"
#include "session_record.h"
#include "support_files.h"

namespace veltrox {

// The hook the engine calls for every reported request, response and
// web-socket message: the session block and the edit-slot area of the event.
using EngineHook = EfdHook;

// The program's one owner of the engine library. Every engine operation looks
// its export up by name when it is called, so an engine that lacks one still
// loads; a missing export is not called and gives 0, false or "". Texts the
// engine returns are copied before the call returns. The record and edit
// operations need no engine and are static.
class EngineBridge {
 public:
  // Writes the support files into `runDirectory`, loads efd.dll from there and
  // installs the single instance. Where the run folder lets no program run
  // (noexec), the files are written to and loaded from the first folder of
  // SupportFileFallbacks that takes them. Returns 0, or the load error code
  // (see library_loading.h) of the run folder for the start-up message; the
  // instance is installed either way. Runs once: a later call before Teardown
  // changes nothing and returns the first call's result.
  static int Construct(std::span<const EmbeddedFile> supportFiles, const std::string& runDirectory);
  // The folders Construct tried because the run folder lets no program run,
  // the run folder first; empty when it loaded the engine where it always does.
  static std::vector<EngineFolderTry> FolderTries();
  // The installed instance, from any thread; null before Construct.
  static EngineBridge* Instance();
  // Releases the instance at exit. The engine is neither stopped nor unloaded:
  // closing the window stops it.
  static void Teardown();

  explicit EngineBridge(void* moduleHandle, std::string runDirectory = {});

  // The operations, in the order the tool has always listed them.
  ~EngineBridge();                     // the engine stays loaded
  EngineBridge(const EngineBridge&);   // shares the module handle
  EngineBridge& operator=(const EngineBridge&) = delete;
  bool removeCerts() const;
  std::string sslGetKey() const;
  std::string sslGetCert() const;
  void sslSetKey(std::string_view key) const;
  void sslSetCert(std::string_view cert) const;
  void AutoStartFiddlerProxy(bool on) const;
  void StartSSL(bool on) const;
  // Which events the hook is called for and which words it reads (see
  // efd_boundary.h), from the next InitFiddler on.
  void SetHookReads(std::uint32_t events, std::uint32_t words) const;
  // The leading texts of the URLs the hook acts on (GB18030), or nothing for
  // every URL; at once, while the engine runs too (see efd_boundary.h).
  void SetHookTakes(const std::optional<std::vector<std::string>>& leadingTexts) const;
  // Non-zero when the engine listens on `port` (its low 16 bits).
  std::int32_t InitFiddler(std::int32_t port, EngineHook* hook) const;
  // From the next InitFiddler on: requests for the engine's own address go to
  // the HTTP server on the Unix socket `socketPath` ("" for none), and the
  // engine keeps a record of its requests within `budgetBytes` (0: none).
  // SetOwnPages is false when the engine has no such export.
  bool SetOwnPages(std::string_view socketPath) const;
  void SetRecord(std::uint64_t budgetBytes) const;
  // HTTP/2 offered to clients in decrypted tunnels, from the next InitFiddler on.
  void SetHttp2(bool on) const;
  // The record's entries numbered above `after`, at most `limit` (negative:
  // all), as the engine's JSON; nothing while no record is kept.
  std::optional<std::string> ReadRecord(std::uint64_t after, std::int32_t limit) const;
  void* ModuleHandle() const { return handle_; }
  // efd.dll in the folder it is loaded from.
  std::string LibraryPath() const;
  void CloseFiddler() const;
  static void ReplaceInResponseBody(std::uintptr_t slotsAddress, std::string_view find, std::string_view replacement);
  void SetBase64(std::string_view urlPattern) const;
  static void SetResponseBody(std::uintptr_t slotsAddress, std::string_view text);
  static void SetResponseBodyBytes(std::uintptr_t slotsAddress, std::string_view bytes);
  static void PrependToResponseBody(std::uintptr_t slotsAddress, std::string_view text);
  static void AddSetCookie(std::uintptr_t slotsAddress, std::string_view value);
  static void RemoveSetCookie(std::uintptr_t slotsAddress);
  static void PutResponseHeader(std::uintptr_t slotsAddress, std::string_view name, std::string_view value);
  // Code 2 with both texts given; the engine reads only the first.
  static void SetResponseBody(std::uintptr_t slotsAddress, std::string_view text, std::string_view text2);
  static void SetRequestBody(std::uintptr_t slotsAddress, std::string_view text);
  static void SetRequestBodyBytes(std::uintptr_t slotsAddress, std::string_view bytes);
  static void SetUrl(std::uintptr_t slotsAddress, std::string_view url);
  static void ReplaceInUrl(std::uintptr_t slotsAddress, std::string_view find, std::string_view replacement);
  static void AppendQueryParameter(std::uintptr_t slotsAddress, std::string_view parameter);
  static void ReplaceInRequestBody(std::uintptr_t slotsAddress, std::string_view find, std::string_view replacement);
  static void SetRequestCookie(std::uintptr_t slotsAddress, std::string_view value);
  static void PutRequestHeader(std::uintptr_t slotsAddress, std::string_view name, std::string_view value);
  static void ReplaceInPayload(std::uintptr_t slotsAddress, std::string_view find, std::string_view replacement);
  static void SetPayload(std::uintptr_t slotsAddress, std::string_view text);
  // The request goes on from pair.local to pair.target (UTF-8): its answer is
  // to read as the page's own origin's. A whole pair is one edit, a pair of
  // prefixes another (efd_boundary.h).
  static void KeepLocalOrigin(std::uintptr_t slotsAddress, const AddressPair& pair);
  static SessionInfo DecodeSession(std::uintptr_t blockAddress);
  static bool WriteEdit(std::uintptr_t slotsAddress, std::int32_t code, std::string_view text1,
                        std::string_view text2);
  static std::string ToBase64(std::string_view bytes);
  static std::string FromBase64(std::string_view text);
  std::int32_t CreateRootCert() const;
  // Trusts the engine's root and saves its key and certificate for later starts.
  std::int32_t InstallRootCert() const;
  bool rootCertExists() const;
  bool rootCertIsMachineTrusted() const;
  // Gives the engine the root saved by an earlier start, then asks whether it
  // is trusted. Without a saved key the engine's old roots are removed and the
  // answer is false.
  bool CheckRootTrust() const;
  // Gives the engine the root saved by an earlier start; false when none was saved.
  bool UseSavedRoot() const;
  // Saves the engine's root, its key and certificate, for later starts, and
  // trusts it nowhere.
  void SaveRoot() const;
  // What the engine could not do to the machine since the last call (a store
  // that refused the root, no desktop proxy setting), one log line each.
  std::vector<std::string> TakeSystemNotes() const;

 private:
  template <class Function>
  Function* Export(const char* name) const;
  bool CallBool(const char* name) const;
  std::int32_t CallInt(const char* name) const;
  std::string CallText(const char* name) const;
  void CallWithText(const char* name, std::string_view text) const;
  void CallWithFlag(const char* name, bool on) const;

  void* handle_ = nullptr;
  std::string runDirectory_;
};

}  // namespace veltrox
