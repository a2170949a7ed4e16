#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "test_server.h"

namespace veltrox::testing {

// A network clock for TestServer that holds its first answer until the test
// lets it go. From then on it answers nothing at all, as a site that takes
// connections and never answers does once the request gives up (the stamps
// are the fallback), or, made with AfterRelease::Answer, answers every request
// with the Date "Wed, 27 May 2020 01:02:03 GMT" (stamped 2020/5/27 09:02:03).
// Requests made while the first is held are answered at once with that Date.
class HeldClock {
 public:
  enum class AfterRelease { Silent, Answer };
  explicit HeldClock(AfterRelease after = AfterRelease::Silent) : answerAfterRelease_(after == AfterRelease::Answer) {}
  HeldClock(const HeldClock&) = delete;
  HeldClock& operator=(const HeldClock&) = delete;
  // Lets a held answer go and waits until the server's thread has left it:
  // a clock that goes with its test must not be waited on any more.
  ~HeldClock() {
    std::unique_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return answering_ == 0; });
  }

  Reply Answer() {
    std::unique_lock lock(mutex_);
    ++answering_;
    const bool first = requests_++ == 0;
    changed_.notify_all();
    // A window that never lets the test see it would hold the clock for good:
    // the bound only says when to give up, and the test then fails.
    if (first && !changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; })) released_ = true;
    Reply reply = ClockReply();
    if (released_ && !answerAfterRelease_) reply = Reply{.cut = Reply::Cut::WithoutAnswer};
    --answering_;
    changed_.notify_all();
    return reply;
  }
  TestServer::Handler Handler() {
    return [this](const RecordedRequest&) { return Answer(); };
  }
  // True while the first request is held.
  bool Holding() {
    std::lock_guard lock(mutex_);
    return requests_ > 0 && !released_;
  }
  // Requests received so far.
  int Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int requests_ = 0;
  int answering_ = 0;  // calls of Answer under way
  bool released_ = false;
  const bool answerAfterRelease_ = false;
};

}  // namespace veltrox::testing
