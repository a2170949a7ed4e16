#pragma once

// Memory for bodies held whole, shared by every connection of one proxy. A
// body that finds no room left goes on as a stream, as one past the cap of a
// single body does, so clients that read slowly or not at all cannot make the
// proxy hold more than this between them.

#include <atomic>
#include <cstddef>

namespace veltrox::proxy {

class HeldBudget {
 public:
  explicit HeldBudget(std::size_t limit) : left_(limit) {}
  HeldBudget(const HeldBudget&) = delete;
  HeldBudget& operator=(const HeldBudget&) = delete;

  bool Take(std::size_t bytes) {
    std::size_t left = left_.load(std::memory_order_relaxed);
    do {
      if (left < bytes) return false;
    } while (!left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
    return true;
  }
  void Give(std::size_t bytes) { left_.fetch_add(bytes, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> left_;
};

// What one exchange holds of a budget; all of it goes back when the lease ends.
class BodyLease {
 public:
  explicit BodyLease(HeldBudget* budget = nullptr) : budget_(budget) {}
  BodyLease(const BodyLease&) = delete;
  BodyLease& operator=(const BodyLease&) = delete;
  ~BodyLease() { Return(); }

  // Makes the lease cover `bytes` more than it covers now; false when the
  // budget has not that much left. A lease without a budget covers anything.
  bool Extend(std::size_t bytes) {
    if (budget_ == nullptr || bytes == 0) return true;
    if (!budget_->Take(bytes)) return false;
    held_ += bytes;
    return true;
  }
  void Return() {
    if (budget_ != nullptr && held_ != 0) budget_->Give(held_);
    held_ = 0;
  }

 private:
  HeldBudget* budget_;
  std::size_t held_ = 0;
};

}  // namespace veltrox::proxy
