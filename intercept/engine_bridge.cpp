/*
 * Loads the engine library once and keeps a single process-wide EngineBridge that forwards each
 * operation to the engine export of the same name. Construct writes the support files into the run
 * folder and loads the engine from there. If that fails and the folder lets no program run, it
 * tries the fallback folders in turn and records each attempt for FolderTries. Every call looks
 * its export up by name at call time, so a missing export returns 0, false or an empty text. The
 * static edit operations touch no engine and only fill the hook's slot area through WriteEdit.
 */
#include "engine_bridge.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "files.h"
#include "library_loading.h"

namespace veltrox {
namespace {

// The exports' types, as efd_boundary.h declares them: booleans cross as
// int32_t 0 or 1, texts as const char* that the engine owns until its next call.
using BoolExport = decltype(::rootCertExists);
using IntExport = decltype(::CreateRootCert);
using TextExport = decltype(::sslGetKey);
using TextArgExport = decltype(::sslSetKey);
using FlagExport = decltype(::StartSSL);
using VoidExport = decltype(::CloseFiddler);
using InitExport = decltype(::InitFiddler);
using ReadsExport = decltype(::SetHookReads);
using TakesExport = decltype(::SetHookTakes);
using RecordExport = decltype(::SetRecord);
using Http2Export = decltype(::SetHttp2);
using ReadRecordExport = decltype(::ReadRecord);

// Atomic so Instance can be read from any thread without taking gConstructMutex, which guards the
// other three globals.
std::atomic<EngineBridge*> gInstance{nullptr};
std::mutex gConstructMutex;
// The first Construct's result, returned again by later calls until Teardown resets it to 0.
int gConstructResult = 0;
std::vector<EngineFolderTry> gFolderTries;

// For example, "/home/u/run" becomes "/home/u/run/" followed by kEngineLibraryName; no separator
// is de-duplicated.
std::string EnginePath(const std::string& folder) { return folder + "/" + std::string(kEngineLibraryName); }

// The run folder lets no program run (a data folder on a file system mounted
// noexec): the files go to a folder of the user's own where they can, and the
// engine is loaded from there. The first that loads wins; each try is noted.
LoadedLibrary LoadFromFallback(std::span<const EmbeddedFile> supportFiles, const std::string& runDirectory,
                               std::string& loadedFrom) {
  // Each folder must pass three checks before anything is written to it: it can be made private,
  // programs may run in it, and files can be created in it.
  for (const std::string& folder : SupportFileFallbacks(runDirectory)) {
    if (const int error = MakePrivateFolder(folder); error != 0) {
      gFolderTries.push_back({folder, EngineFolderTry::Outcome::CannotWrite, error});
      continue;
    }
    if (!ProgramsMayRunIn(folder)) {
      gFolderTries.push_back({folder, EngineFolderTry::Outcome::NoPrograms, 0});
      continue;
    }
    if (const std::optional<FolderRefusal> refusal = RefusalToMakeFilesIn(folder)) {
      gFolderTries.push_back({folder, EngineFolderTry::Outcome::CannotWrite, refusal->error});
      continue;
    }
    // The support files must sit beside the engine before it is loaded, as in the run folder.
    WriteSupportFiles(folder, supportFiles);
    const LoadedLibrary library = LoadLibraryFile(EnginePath(folder));
    if (library.handle != nullptr) {
      gFolderTries.push_back({folder, EngineFolderTry::Outcome::Loaded, 0});
      loadedFrom = folder;
      return library;
    }
    // The library's own error code is kept, so the reason each folder failed stays readable.
    gFolderTries.push_back({folder, EngineFolderTry::Outcome::LoadFailed, library.errorCode});
  }
  return {};
}

}  // namespace

int EngineBridge::Construct(std::span<const EmbeddedFile> supportFiles, const std::string& runDirectory) {
  std::lock_guard lock(gConstructMutex);
  // A second call before Teardown does nothing and returns the cached result.
  if (gInstance.load()) return gConstructResult;
  // Leaves only this Construct's attempts in the list, including after a Teardown.
  gFolderTries.clear();
  WriteSupportFiles(runDirectory, supportFiles);
  // Built before loading because LibraryPath derives the engine path from runDirectory_.
  auto* bridge = new EngineBridge(nullptr, runDirectory);
  LoadedLibrary library = LoadLibraryFile(bridge->LibraryPath());
  // Fallback folders are tried only when the run folder forbids programs; any other load failure
  // is returned as it is.
  if (library.handle == nullptr && !ProgramsMayRunIn(runDirectory)) {
    gFolderTries.push_back({runDirectory, EngineFolderTry::Outcome::NoPrograms, library.errorCode});
    std::string loadedFrom;
    if (LoadedLibrary fallback = LoadFromFallback(supportFiles, runDirectory, loadedFrom); fallback.handle != nullptr) {
      library = fallback;
      // Lets LibraryPath name the folder the engine actually came from.
      bridge->runDirectory_ = loadedFrom;
    }
    // Otherwise the run folder's own failure stands, its code as users know it.
  }
  bridge->handle_ = library.handle;
  // After a fallback load, this is the fallback library's code rather than the run folder's.
  gConstructResult = library.errorCode;
  // Published last, so a thread that loads the pointer sees handle_ and runDirectory_ already set.
  gInstance.store(bridge);
  return gConstructResult;
}

std::vector<EngineFolderTry> EngineBridge::FolderTries() {
  std::lock_guard lock(gConstructMutex);
  return gFolderTries;
}

EngineBridge* EngineBridge::Instance() { return gInstance.load(); }

void EngineBridge::Teardown() {
  std::lock_guard lock(gConstructMutex);
  // The pointer is cleared before the delete, so Instance never returns a deleted object; the
  // default destructor leaves the library loaded.
  delete gInstance.exchange(nullptr);
  gConstructResult = 0;
}

EngineBridge::EngineBridge(void* moduleHandle, std::string runDirectory)
    : handle_(moduleHandle), runDirectory_(std::move(runDirectory)) {}

EngineBridge::~EngineBridge() = default;

// Both copies use the same module handle, and neither destructor unloads it.
EngineBridge::EngineBridge(const EngineBridge& other) = default;

template <class Function>
Function* EngineBridge::Export(const char* name) const {
  // The export is looked up on every call; callers treat a null pointer as a missing export.
  return reinterpret_cast<Function*>(FindExport(handle_, name));
}

bool EngineBridge::CallBool(const char* name) const {
  auto* function = Export<BoolExport>(name);
  // Any non-zero answer counts as true.
  return function && function() != 0;
}

std::int32_t EngineBridge::CallInt(const char* name) const {
  auto* function = Export<IntExport>(name);
  return function ? function() : 0;
}

std::string EngineBridge::CallText(const char* name) const {
  auto* function = Export<TextExport>(name);
  if (!function) return {};
  const char* text = function();
  // The text is copied at once because the engine owns it only until its next call; a null answer
  // becomes "".
  return text ? std::string(text) : std::string();
}

void EngineBridge::CallWithText(const char* name, std::string_view text) const {
  // The temporary string adds the zero terminator a string_view may lack, and it lives until the
  // call returns.
  if (auto* function = Export<TextArgExport>(name)) function(std::string(text).c_str());
}

void EngineBridge::CallWithFlag(const char* name, bool on) const {
  if (auto* function = Export<FlagExport>(name)) function(on ? 1 : 0);
}

bool EngineBridge::removeCerts() const { return CallBool("removeCerts"); }
std::vector<std::string> EngineBridge::TakeSystemNotes() const {
  std::vector<std::string> lines;
  // Lines are split on '\n' and empty ones are dropped: "a\n\nb\n" gives {"a", "b"}.
  std::string text = CallText("TakeSystemNotes");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string EngineBridge::sslGetKey() const { return CallText("sslGetKey"); }
std::string EngineBridge::sslGetCert() const { return CallText("sslGetCert"); }
void EngineBridge::sslSetKey(std::string_view key) const { CallWithText("sslSetKey", key); }
void EngineBridge::sslSetCert(std::string_view cert) const { CallWithText("sslSetCert", cert); }
void EngineBridge::AutoStartFiddlerProxy(bool on) const { CallWithFlag("AutoStartFiddlerProxy", on); }
void EngineBridge::StartSSL(bool on) const { CallWithFlag("StartSSL", on); }

void EngineBridge::SetHookReads(std::uint32_t events, std::uint32_t words) const {
  if (auto* function = Export<ReadsExport>("SetHookReads")) function(events, words);
}

void EngineBridge::SetHookTakes(const std::optional<std::vector<std::string>>& leadingTexts) const {
  auto* function = Export<TakesExport>("SetHookTakes");
  if (function == nullptr) return;
  if (!leadingTexts) {
    // With no list, nullptr and -1 are passed, which means every URL. An empty list instead passes
    // a count of 0.
    function(nullptr, -1);
    return;
  }
  std::vector<const char*> texts;
  texts.reserve(leadingTexts->size());
  // The pointers borrow leadingTexts' strings, so they are valid only for this call.
  for (const std::string& text : *leadingTexts) texts.push_back(text.c_str());
  function(texts.data(), static_cast<std::int32_t>(texts.size()));
}

std::int32_t EngineBridge::InitFiddler(std::int32_t port, EngineHook* hook) const {
  auto* function = Export<InitExport>("InitFiddler");
  // The hook goes across as an integer address; a missing export reads as 0, meaning not
  // listening.
  return function ? function(port, reinterpret_cast<std::uintptr_t>(hook)) : 0;
}

bool EngineBridge::SetOwnPages(std::string_view socketPath) const {
  auto* function = Export<TextArgExport>("SetOwnPages");
  if (function) function(std::string(socketPath).c_str());
  // Reports only whether the export exists, not what the engine did with the path.
  return function != nullptr;
}

void EngineBridge::SetRecord(std::uint64_t budgetBytes) const {
  if (auto* function = Export<RecordExport>("SetRecord")) function(budgetBytes);
}

void EngineBridge::SetHttp2(bool on) const {
  if (auto* function = Export<Http2Export>("SetHttp2")) function(on ? 1 : 0);
}

std::optional<std::string> EngineBridge::ReadRecord(std::uint64_t after, std::int32_t limit) const {
  auto* function = Export<ReadRecordExport>("ReadRecord");
  if (!function) return std::nullopt;
  const char* text = function(after, limit);
  // A null answer, given while no record is kept, becomes nothing rather than "".
  if (!text) return std::nullopt;
  return std::string(text);
}

std::string EngineBridge::LibraryPath() const { return EnginePath(runDirectory_); }

void EngineBridge::CloseFiddler() const {
  if (auto* function = Export<VoidExport>("CloseFiddler")) function();
}

void EngineBridge::SetBase64(std::string_view urlPattern) const { CallWithText("SetBase64", urlPattern); }

// The edit operations: each names one code. They drop WriteEdit's answer: a
// full slot area loses the edit.
namespace {

using Slots = std::uintptr_t;
using Text = std::string_view;

// One-text edits fill the second text with kUnusedText.
void OneText(Slots slots, EditCode code, Text text) { WriteEdit(slots, code, text, kUnusedText); }
// Bytes are base64-encoded so zero bytes survive the zero-terminated slot text. If encoding fails,
// an empty text is written.
void Bytes(Slots slots, EditCode code, Text bytes) { WriteEdit(slots, code, ToBase64(bytes), kUnusedText); }

}  // namespace

void EngineBridge::SetResponseBody(Slots s, Text text) { OneText(s, kEditSetResponseBody, text); }
void EngineBridge::PrependToResponseBody(Slots s, Text text) { OneText(s, kEditPrependToResponseBody, text); }
void EngineBridge::AddSetCookie(Slots s, Text value) { OneText(s, kEditAddSetCookie, value); }
// No text at all: both slot texts are kUnusedText.
void EngineBridge::RemoveSetCookie(Slots s) { OneText(s, kEditRemoveSetCookie, kUnusedText); }
void EngineBridge::SetRequestBody(Slots s, Text text) { OneText(s, kEditSetRequestBody, text); }
void EngineBridge::SetUrl(Slots s, Text url) { OneText(s, kEditSetUrl, url); }
void EngineBridge::AppendQueryParameter(Slots s, Text parameter) { OneText(s, kEditAppendQueryParameter, parameter); }
void EngineBridge::SetRequestCookie(Slots s, Text value) { OneText(s, kEditSetRequestCookie, value); }
void EngineBridge::SetPayload(Slots s, Text text) { OneText(s, kEditSetPayload, text); }

void EngineBridge::SetResponseBodyBytes(Slots s, Text bytes) { Bytes(s, kEditSetResponseBodyBytes, bytes); }
void EngineBridge::SetRequestBodyBytes(Slots s, Text bytes) { Bytes(s, kEditSetRequestBodyBytes, bytes); }

// Two texts: a find and its replacement, or a header's name and value.
void EngineBridge::ReplaceInResponseBody(Slots s, Text a, Text b) { WriteEdit(s, kEditReplaceInResponseBody, a, b); }
void EngineBridge::PutResponseHeader(Slots s, Text a, Text b) { WriteEdit(s, kEditPutResponseHeader, a, b); }
void EngineBridge::SetResponseBody(Slots s, Text a, Text b) { WriteEdit(s, kEditSetResponseBody, a, b); }
void EngineBridge::ReplaceInUrl(Slots s, Text a, Text b) { WriteEdit(s, kEditReplaceInUrl, a, b); }
void EngineBridge::ReplaceInRequestBody(Slots s, Text a, Text b) { WriteEdit(s, kEditReplaceInRequestBody, a, b); }
// Both this and ReplaceInPayload write the same code with the same two texts, so they produce
// identical edits.
void EngineBridge::PutRequestHeader(Slots s, Text a, Text b) { WriteEdit(s, kEditPutHeaderOrReplaceInPayload, a, b); }
void EngineBridge::ReplaceInPayload(Slots s, Text a, Text b) { WriteEdit(s, kEditPutHeaderOrReplaceInPayload, a, b); }

void EngineBridge::KeepLocalOrigin(Slots s, const AddressPair& pair) {
  // `whole` selects between the exact-pair code and the prefix-pair code; the two addresses go in
  // unchanged.
  WriteEdit(s, pair.whole ? kEditKeepLocalOrigin : kEditKeepLocalOriginByPrefix, pair.local, pair.target);
}

SessionInfo EngineBridge::DecodeSession(std::uintptr_t blockAddress) { return veltrox::DecodeSession(blockAddress); }

// Returns false, writing nothing, when the ten slots are full or `slots` is 0; the edit operations
// above drop this result.
bool EngineBridge::WriteEdit(std::uintptr_t slots, std::int32_t code, std::string_view text1, std::string_view text2) {
  return veltrox::WriteEdit(slots, code, text1, text2);
}

std::string EngineBridge::ToBase64(std::string_view bytes) { return veltrox::ToBase64(bytes); }
std::string EngineBridge::FromBase64(std::string_view text) { return veltrox::FromBase64(text); }

// Gives 0 when the engine lacks the export.
std::int32_t EngineBridge::CreateRootCert() const { return CallInt("CreateRootCert"); }

bool EngineBridge::rootCertExists() const { return CallBool("rootCertExists"); }
bool EngineBridge::rootCertIsMachineTrusted() const { return CallBool("rootCertIsMachineTrusted"); }

}  // namespace veltrox
