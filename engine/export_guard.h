#pragma once

#include <type_traits>

namespace veltrox::engine {

// Every exported function runs its body through Guarded: the program that
// calls it is C, so nothing may unwind into it. A body that throws gives
// `fallback` instead (or nothing, for a body without a result).
template <class Body>
auto Guarded(Body body, std::invoke_result_t<Body> fallback) noexcept -> std::invoke_result_t<Body> {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

template <class Body>
  requires std::is_void_v<std::invoke_result_t<Body>>
void Guarded(Body body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace veltrox::engine
