#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace veltrox::testing {

// `size` bytes that no coding shrinks and no offset repeats, the same for the
// same size.
inline std::string Payload(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t state = static_cast<std::uint32_t>(size) * 2654435761u + 7;
  for (char& c : out) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

}  // namespace veltrox::testing
