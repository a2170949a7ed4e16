#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "proxy_export.h"

namespace veltrox::proxy {

// Threads on which handlers may block. When every thread is busy another one
// starts, so one slow handler delays no other session, up to a limit (256
// unless changed); past it tasks wait in turn for a thread to come free. A
// thread that the system will not make (a task limit) is no error either: the
// task waits for one of the running threads, or runs on the caller when there
// is none at all. Idle threads beyond a few end after a while. The pool lives
// as long as the process and is never joined, so stopping the proxy never waits
// for a handler that is still running. Never throws.
VELTROX_PROXY_API void RunOnHookThread(std::function<void()> task) noexcept;

// How many hook threads exist now, busy or idle.
VELTROX_PROXY_API std::size_t HookThreadCount();

// The most threads the pool makes (tests lower it).
VELTROX_PROXY_API void SetHookThreadLimit(std::size_t limit);

// How long a thread beyond the resting few waits for work before it ends
// (30 s unless changed; tests shorten it).
VELTROX_PROXY_API void SetHookThreadIdleLife(std::chrono::milliseconds life);

}  // namespace veltrox::proxy
