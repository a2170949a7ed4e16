#include "hook_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace veltrox::proxy {
namespace {

class HookPool {
 public:
  void Post(std::function<void()> task) noexcept {
    std::unique_lock lock(mutex_);
    try {
      tasks_.push_back(std::move(task));
    } catch (...) {  // no memory for one more entry: the caller does the work
      lock.unlock();
      RunHere(task);
      return;
    }
    pending_.store(tasks_.size(), std::memory_order_release);
    if (spinning_ > 0 && spinning_ >= tasks_.size()) return;  // a spinning thread takes it without a wake-up
    if (!sleepers_.empty()) {
      // The thread that went to sleep last is woken first, so that a light
      // load keeps a few threads busy and the rest reach the end of their
      // idle life. Waking in turn would keep every thread of a past burst
      // alive as long as any task came now and then.
      Sleeper* sleeper = sleepers_.back();
      sleepers_.pop_back();
      sleeper->woken = true;
      // Under the lock: once it is let go the sleeper may wake by itself,
      // see `woken` and leave, taking its condition variable with it.
      sleeper->wake.notify_one();
      return;
    }
    if (threads_ >= limit_) return;  // a busy thread takes it when it is done
    ++threads_;
    lock.unlock();
    try {
      std::thread([this] { Work(); }).detach();
      return;
    } catch (...) {
      // The system makes no more threads now (EAGAIN under a task limit).
    }
    lock.lock();
    --threads_;
    // Without any thread the queue would wait forever: the caller empties it.
    while (threads_ == 0 && !tasks_.empty()) {
      std::function<void()> stranded = std::move(tasks_.front());
      tasks_.pop_front();
      pending_.store(tasks_.size(), std::memory_order_release);
      lock.unlock();
      RunHere(stranded);
      lock.lock();
    }
  }

  void SetLimit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    limit_ = std::max<std::size_t>(limit, 1);
  }

  std::size_t Threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

  void SetIdleLife(std::chrono::milliseconds life) {
    std::lock_guard lock(mutex_);
    idleLife_ = life;
  }

 private:
  static void RunHere(std::function<void()>& task) noexcept {
    try {
      task();
    } catch (...) {
    }
    task = nullptr;
  }

  struct Sleeper {
    std::condition_variable wake;
    bool woken = false;
  };

  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (tasks_.empty()) {
        // Under load the next task comes within microseconds; waiting for it
        // briefly is far cheaper than sleeping and being woken.
        ++spinning_;
        lock.unlock();
        auto until = std::chrono::steady_clock::now() + kSpin;
        while (pending_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
          std::this_thread::yield();
        }
        lock.lock();
        --spinning_;
      }
      while (tasks_.empty()) {
        Sleeper me;
        sleepers_.push_back(&me);
        bool woke = me.wake.wait_for(lock, idleLife_, [&] { return me.woken; });
        if (!woke) {
          sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &me));
          if (threads_ > kKeep) {
            --threads_;
            return;
          }
        }
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      pending_.store(tasks_.size(), std::memory_order_release);
      lock.unlock();
      RunHere(task);  // its captures go before the lock is taken again
      lock.lock();
    }
  }

  static constexpr std::chrono::microseconds kSpin{50};
  static constexpr std::size_t kKeep = 4;

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<std::size_t> pending_{0};  // tasks_.size(), readable without the lock
  std::vector<Sleeper*> sleepers_;       // idle threads, the one that went to sleep last at the back
  std::size_t spinning_ = 0;
  std::size_t threads_ = 0;
  std::size_t limit_ = 256;
  std::chrono::milliseconds idleLife_{30000};
};

HookPool& ThePool() {
  static HookPool* pool = new HookPool;  // never destroyed: its threads are detached
  return *pool;
}

}  // namespace

void RunOnHookThread(std::function<void()> task) noexcept { ThePool().Post(std::move(task)); }

void SetHookThreadLimit(std::size_t limit) { ThePool().SetLimit(limit); }

std::size_t HookThreadCount() { return ThePool().Threads(); }

void SetHookThreadIdleLife(std::chrono::milliseconds life) { ThePool().SetIdleLife(life); }

}  // namespace veltrox::proxy
