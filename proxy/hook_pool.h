#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "proxy_export.h"

namespace veltrox::proxy {

// Threads on which handlers may block. A task never waits for a busy thread: when
// every thread is busy another one starts, so one slow handler delays no other
// session. Idle threads beyond a few end after a while. The pool lives as long
// as the process and is never joined, so stopping the proxy never waits for a
// handler that is still running.
VELTROX_PROXY_API void RunOnHookThread(std::function<void()> task);

// How many hook threads exist now, busy or idle.
VELTROX_PROXY_API std::size_t HookThreadCount();

// How long a thread beyond the resting few waits for work before it ends
// (30 s unless changed; tests shorten it).
VELTROX_PROXY_API void SetHookThreadIdleLife(std::chrono::milliseconds life);

}  // namespace veltrox::proxy
