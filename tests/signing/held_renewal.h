#pragma once
// A token renewal that stands for a slow disk: it waits until the test lets
// it go (or ten seconds, so that a renewal held on the wrong thread ends the
// test instead of hanging it), then writes the token validity file the usual
// way.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "signing/token.h"

namespace signtest {

class HeldRenewal {
 public:
  HeldRenewal() = default;
  HeldRenewal(const HeldRenewal&) = delete;
  HeldRenewal& operator=(const HeldRenewal&) = delete;

  // For the holder; this object must outlive it.
  proxy::TokenRenewal renewal() {
    return [this](const proxy::Sign& sign, const proxy::Clock& clock) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        ++started_;
        renewingThread_ = std::this_thread::get_id();
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
      }
      return proxy::createNewTokenDateFile(sign, clock);
    };
  }

  // True once a renewal waits to be let go.
  bool waitStarted(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, limit, [this] { return started_ > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  int started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  std::thread::id renewingThread() {
    std::lock_guard<std::mutex> lock(mu_);
    return renewingThread_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int started_ = 0;
  bool released_ = false;
  std::thread::id renewingThread_;
};

}  // namespace signtest
