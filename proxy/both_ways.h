#pragma once

// The shape of every relay between two peers: one direction runs beside the
// other, and the relay ends when both have ended, so that neither stream is
// destroyed under a direction still using it. How a direction ends the other
// (a half-close, a close) is the direction's own business.

#include <memory>

#include "asio.h"

namespace veltrox::proxy {

// Runs `there()` beside `back()` (each returns asio::awaitable<void>) on this
// coroutine's executor and returns when both have finished.
template <class There, class Back>
asio::awaitable<void> RunBothWays(There there, Back back) {
  auto executor = co_await asio::this_coro::executor;
  // `done` wakes this frame when the other direction has finished.
  auto done = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  auto finished = std::make_shared<bool>(false);
  asio::co_spawn(
      executor,
      [there = std::move(there), done, finished]() mutable -> asio::awaitable<void> {
        co_await there();
        *finished = true;
        done->cancel();
      },
      asio::detached);
  co_await back();
  if (!*finished) {
    error_code ec;
    co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace veltrox::proxy
