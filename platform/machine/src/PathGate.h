// The path gate of a volume of the FUSE front: a shared/exclusive lock in
// phase-fair turns. Look-ups and opens hold it shared while they read a
// node's path and reach its entry; a rename holds it alone while it renames
// the host entry and moves its nodes' paths.
//
// Turns: a shared request that finds the gate held alone, or an exclusive
// request waiting, waits; when the exclusive holder lets go, every shared
// request waiting at that moment gets in at once, before the next
// exclusive request (even one that waited longer). An exclusive request
// waits for the shared holders already in, and those that come after it
// wait for it. So a look-up waits for at most one rename's hold, and a
// rename for at most one batch of look-ups (and the renames queued before
// it, first come first served), whatever stream of either others keep up.
//
// For std::shared_lock and std::unique_lock. Safe across threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class PathGate {
 public:
  // Test hook: called as a request begins to wait at any gate (`waits`
  // true) and as it gets in after waiting (false); `exclusive` for an
  // exclusive request. Called with no lock held.
  using Hook = void (*)(bool exclusive, bool waits);
  static void SetHook(Hook hook) { hook_.store(hook, std::memory_order_release); }

  void lock_shared() {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!writing_ && writers_waiting_ == 0) {
      ++readers_;
      return;
    }
    // Let in, counted among readers_, by the next exclusive holder's unlock.
    ++readers_waiting_;
    const uint64_t phase = phase_;
    Call(hold, false, true);
    readers_let_in_.wait(hold, [&] { return phase_ != phase; });
    Call(hold, false, false);
  }

  void unlock_shared() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (--readers_ == 0 && writers_waiting_ > 0) writers_turn_.notify_all();
  }

  void lock() {
    std::unique_lock<std::mutex> hold(mutex_);
    const uint64_t ticket = next_writer_++;
    if (!writing_ && readers_ == 0 && serving_ == ticket) {
      writing_ = true;
      return;
    }
    ++writers_waiting_;
    Call(hold, true, true);
    writers_turn_.wait(hold, [&] { return !writing_ && readers_ == 0 && serving_ == ticket; });
    --writers_waiting_;
    writing_ = true;
    Call(hold, true, false);
  }

  void unlock() {
    std::lock_guard<std::mutex> hold(mutex_);
    writing_ = false;
    ++serving_;
    if (readers_waiting_ > 0) {
      readers_ += readers_waiting_;
      readers_waiting_ = 0;
      ++phase_;
      readers_let_in_.notify_all();
    } else if (writers_waiting_ > 0) {
      writers_turn_.notify_all();
    }
  }

 private:
  void Call(std::unique_lock<std::mutex>& hold, bool exclusive, bool waits) {
    Hook hook = hook_.load(std::memory_order_acquire);
    if (!hook) return;
    hold.unlock();
    hook(exclusive, waits);
    hold.lock();
  }

  static inline std::atomic<Hook> hook_{nullptr};

  std::mutex mutex_;
  std::condition_variable readers_let_in_;
  std::condition_variable writers_turn_;
  int readers_ = 0;          // in, or let in and on their way
  int readers_waiting_ = 0;  // waiting for the holder alone to let go
  int writers_waiting_ = 0;
  bool writing_ = false;
  uint64_t phase_ = 0;        // raised as an exclusive holder lets readers in
  uint64_t next_writer_ = 0;  // exclusive requests in order of arrival
  uint64_t serving_ = 0;      // the one whose turn it is
};
