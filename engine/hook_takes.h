#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veltrox::engine {

// The leading texts of the URLs a host's hook acts on (SetHookTakes), made
// into a test that an I/O thread answers without waiting: a lower-cased
// origin looked up once, then the few texts on that origin compared. A URL is
// taken when it begins with one of the texts, ASCII letters in either case;
// a text counts up to its first byte of 0x80 or above, and a URL holding such
// a byte is always taken (its form in the hook's encoding is not this one's).
class HookTakes {
 public:
  explicit HookTakes(const std::vector<std::string>& leadingTexts);

  bool Takes(std::string_view url) const;

 private:
  // Texts that hold their URL's whole origin (a '/', '?' or '#' after the
  // authority), by that origin, lower-cased: each entry is the rest after it.
  std::unordered_map<std::string, std::vector<std::string>> byOrigin_;
  // Texts that end before their origin does (a stem inside the host, a bare
  // "https://"), lower-cased: compared with every URL.
  std::vector<std::string> open_;
};

}  // namespace veltrox::engine
