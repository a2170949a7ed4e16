/*
 * Keeps named preferences as strings in one process-wide map behind a single mutex. GetBool and
 * GetInteger read through GetString and parse the text, so every typed accessor shares that store
 * and lock.
 */
#include "preferences.h"

#include <limits>
#include <map>
#include <mutex>

#include "text_scan.h"

namespace veltrox::proxy {
namespace {

struct Store {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> values;
};

Store& TheStore() {
  // Heap-allocated on first call and never deleted, so no destructor runs at exit.
  static Store* store = new Store;  // never destroyed: detached threads may read it at exit
  return *store;
}

}  // namespace

std::string Preferences::GetString(std::string_view name, std::string_view fallback) {
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  auto it = s.values.find(name);
  return it == s.values.end() ? std::string(fallback) : it->second;
}

void Preferences::SetString(std::string_view name, std::string_view value) {
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  s.values[std::string(name)] = std::string(value);
}

bool Preferences::GetBool(std::string_view name, bool fallback) {
  // A missing name yields the fallback's own text, which then parses back to the fallback.
  std::string v = GetString(name, fallback ? "True" : "False");
  // Only "True" in any case, or exactly "1", counts as true.
  return EqualsText(v, "True", true) || v == "1";
}

void Preferences::SetBool(std::string_view name, bool value) { SetString(name, value ? "True" : "False"); }

long long Preferences::GetInteger(std::string_view name, long long fallback) {
  // Any text WholeNumberIn rejects within the long long range gives the fallback.
  return WholeNumberIn(GetString(name), std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max())
      .value_or(fallback);
}

void Preferences::Remove(std::string_view name) {
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  auto it = s.values.find(name);
  // Removing an absent name does nothing.
  if (it != s.values.end()) s.values.erase(it);
}

}  // namespace veltrox::proxy
