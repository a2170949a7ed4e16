#include "hook_takes.h"

#include <algorithm>

namespace veltrox::engine {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), Lower);
  return lowered;
}

// Where the origin of `text` ends ("scheme://authority"), or npos when the
// text ends before it does.
std::size_t OriginEnd(std::string_view text) {
  const std::size_t mark = text.find("://");
  if (mark == std::string_view::npos) return std::string_view::npos;
  return text.find_first_of("/?#", mark + 3);
}

// Whether `text` begins with `lowered` (lower case already), ASCII letters in either case.
bool BeginsWith(std::string_view text, std::string_view lowered) {
  if (text.size() < lowered.size()) return false;
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    if (Lower(text[i]) != lowered[i]) return false;
  }
  return true;
}

bool HoldsHighByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

HookTakes::HookTakes(const std::vector<std::string>& leadingTexts) {
  for (const std::string& whole : leadingTexts) {
    std::string_view text = whole;
    const auto high = std::find_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    text = text.substr(0, static_cast<std::size_t>(high - text.begin()));
    const std::size_t end = OriginEnd(text);
    if (end == std::string_view::npos) {
      open_.push_back(Lowered(text));
    } else {
      byOrigin_[Lowered(text.substr(0, end))].push_back(Lowered(text.substr(end)));
    }
  }
}

bool HookTakes::Takes(std::string_view url) const {
  if (HoldsHighByte(url)) return true;
  for (const std::string& text : open_) {
    if (BeginsWith(url, text)) return true;
  }
  if (byOrigin_.empty()) return false;
  const std::size_t end = std::min(OriginEnd(url), url.size());
  const auto found = byOrigin_.find(Lowered(url.substr(0, end)));
  if (found == byOrigin_.end()) return false;
  const std::string_view rest = url.substr(end);
  return std::any_of(found->second.begin(), found->second.end(),
                     [&](const std::string& text) { return BeginsWith(rest, text); });
}

}  // namespace veltrox::engine
