// Deadline and cancellation for one operation.
//
// A `Context` is a cheap handle (shared state); copies refer to the same operation. Derived
// contexts end when their parent ends, at their own deadline, or when cancelled. All members are
// safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace velmo {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context background();

  // A child that ends at `d` from now (or earlier, with its parent).
  Context withTimeout(Clock::duration d) const;
  Context withDeadline(Clock::time_point t) const;
  // A child that ends when `cancel()` is called on it (or with its parent).
  Context withCancel() const;

  // Ends this context (and its children) with "context canceled".
  void cancel() const;

  bool done() const;
  // Why the context ended: "context canceled" or "context deadline exceeded"; nothing while live.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (nothing when there is no deadline; zero when passed).
  std::optional<Clock::duration> remaining() const;

  // Sleeps up to `d`; returns true when the context ended first.
  bool sleepFor(Clock::duration d) const;
  // Blocks until the context ends (never returns for background()).
  void wait() const;

  // Runs `fn` once when the context ends (at once if it already has). Used to abort blocking
  // work such as a transfer or a child-process wait. Returns an id for `removeCallback`.
  uint64_t onDone(std::function<void()> fn) const;
  void removeCallback(uint64_t id) const;

  struct State;  // shared state; an implementation detail

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context derive(std::optional<Clock::time_point> own) const;
  std::shared_ptr<State> s_;
};

Error canceledError();
Error deadlineError();

}  // namespace velmo
