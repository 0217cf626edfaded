/*
 * Implements the Context handle on one shared State that holds a mutex, a condition variable, an
 * optional deadline, the end reason and a list of end callbacks. end() marks a state as ended only
 * once, wakes sleepers and runs the callbacks outside the lock. A derived child registers a
 * callback on its parent so the parent's ending reaches it. A passed deadline is noticed lazily by
 * err() and sleepFor(), or by one background watcher thread when callbacks on a deadlined context
 * must fire on time.
 */
#include "base/context.h"

#include <algorithm>
#include <thread>

namespace velmo {

Error canceledError() { return Error("context canceled", ErrorKind::Canceled); }
Error deadlineError() { return Error("context deadline exceeded", ErrorKind::DeadlineExceeded); }

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> deadline;
  bool canceled = false;  // set by cancel() or by the parent ending
  std::optional<Error> why;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  uint64_t nextID = 1;
  std::shared_ptr<State> parent;
  uint64_t parentCallback = 0;  // our entry in the parent's callbacks, dropped with us

  // A child that dies first removes its callback from the parent, so long-lived parents do not
  // collect entries for dead children.
  ~State() {
    if (parent && parentCallback) {
      std::lock_guard lk(parent->mu);
      auto& cbs = parent->callbacks;
      std::erase_if(cbs, [id = parentCallback](auto& p) { return p.first == id; });
    }
  }

  // The first call wins: a later cancel or deadline keeps the first reason. Callbacks run after
  // the lock is released, so they may call back into this context.
  void end(Error e) {
    std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
    {
      std::lock_guard lk(mu);
      if (canceled) return;
      canceled = true;
      why = std::move(e);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }
};

namespace {
// Deadline-based ending is lazy; callbacks for it need a watcher, started only when someone
// registers a callback on a context with a deadline.
void watchDeadline(const std::shared_ptr<Context::State>&);
}  // namespace

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::derive(std::optional<Clock::time_point> own) const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  auto pd = deadline();
  // The child's deadline is the earlier of the two. For example, a parent ending in 5s and own 10s
  // gives 5s, and if only one exists that one is used.
  child->deadline = pd && own ? std::min(*pd, *own) : pd ? pd : own;
  std::weak_ptr<State> weak = child;
  // The child ends with its parent, for the parent's reason.
  child->parentCallback = onDone([weak, parentWeak = std::weak_ptr<State>(s_)] {
    auto st = weak.lock();
    if (!st) return;
    std::optional<Error> why;
    if (auto parent = parentWeak.lock()) {
      std::lock_guard lk(parent->mu);
      why = parent->why;
    }
    st->end(why ? *why : canceledError());
  });
  return Context(child);
}

Context Context::withDeadline(Clock::time_point t) const { return derive(t); }

Context Context::withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

Context Context::withCancel() const { return derive(std::nullopt); }

void Context::cancel() const { s_->end(canceledError()); }

bool Context::done() const { return err().has_value(); }

std::optional<Error> Context::err() const {
  {
    std::lock_guard lk(s_->mu);
    if (s_->canceled) return s_->why;
    // If the deadline has passed, the state is ended here on demand. If another thread ended it
    // first, end() returns early and the earlier reason is what gets returned.
    if (!s_->deadline || Clock::now() < *s_->deadline) return std::nullopt;
  }
  s_->end(deadlineError());
  std::lock_guard lk(s_->mu);
  return s_->why;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

std::optional<Context::Clock::duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::sleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lk(s_->mu);
  while (true) {
    if (s_->canceled) return true;
    auto limit = until;
    // The wait is capped at the deadline, and end() wakes it through cv. Spurious or early wakeups
    // loop back and re-check.
    if (s_->deadline && *s_->deadline < limit) limit = *s_->deadline;
    if (Clock::now() >= limit) break;
    s_->cv.wait_until(lk, limit);
  }
  if (s_->deadline && Clock::now() >= *s_->deadline) {
    lk.unlock();
    s_->end(deadlineError());
    return true;
  }
  return false;
}

void Context::wait() const {
  // Sleeps in 24-hour slices until one reports an end. For background() that never happens.
  while (!sleepFor(std::chrono::hours(24))) {
  }
}

uint64_t Context::onDone(std::function<void()> fn) const {
  bool runNow = false;
  uint64_t id = 0;
  {
    std::lock_guard lk(s_->mu);
    // An already-ended context runs fn on the caller's thread and returns 0. Real ids start at 1,
    // so removeCallback(0) matches nothing.
    if (s_->canceled) {
      runNow = true;
    } else {
      id = s_->nextID++;
      s_->callbacks.emplace_back(id, std::move(fn));
    }
  }
  if (runNow) {
    fn();
    return 0;
  }
  // Each registration on a deadlined context adds a watcher item, so the callback fires at the
  // deadline even if nobody polls err().
  if (s_->deadline) watchDeadline(s_);
  return id;
}

void Context::removeCallback(uint64_t id) const {
  std::lock_guard lk(s_->mu);
  auto& cbs = s_->callbacks;
  cbs.erase(std::remove_if(cbs.begin(), cbs.end(), [id](auto& p) { return p.first == id; }),
            cbs.end());
}

namespace {

// One shared watcher thread fires deadline endings for contexts that have callbacks.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& get() {
    static DeadlineWatcher* w = new DeadlineWatcher();  // lives for the process
    return *w;
  }
  void add(const std::shared_ptr<Context::State>& s, Context::Clock::time_point at) {
    std::lock_guard lk(mu_);
    // The notify lets the watcher recompute its next wakeup, since the new deadline may be earlier
    // than the one it is waiting for.
    items_.push_back({at, s});
    cv_.notify_one();
  }

 private:
  struct Item {
    Context::Clock::time_point at;
    std::weak_ptr<Context::State> state;
  };
  DeadlineWatcher() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock lk(mu_);
    while (true) {
      auto now = Context::Clock::now();
      auto next = Context::Clock::time_point::max();
      std::vector<std::shared_ptr<Context::State>> due;
      // Items whose state is gone are dropped, due ones are collected, and the earliest remaining
      // deadline sets the next wakeup.
      for (auto it = items_.begin(); it != items_.end();) {
        auto st = it->state.lock();
        if (!st) {
          it = items_.erase(it);
        } else if (it->at <= now) {
          due.push_back(st);
          it = items_.erase(it);
        } else {
          next = std::min(next, it->at);
          ++it;
        }
      }
      if (!due.empty()) {
        // States are ended with the watcher's lock released, because end() runs arbitrary
        // callbacks that may register new deadlines through add().
        lk.unlock();
        for (auto& st : due) st->end(deadlineError());
        due.clear();
        lk.lock();
        continue;
      }
      if (next == Context::Clock::time_point::max())
        cv_.wait(lk);
      else
        cv_.wait_until(lk, next);
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> items_;
};

void watchDeadline(const std::shared_ptr<Context::State>& s) {
  std::optional<Context::Clock::time_point> d;
  {
    std::lock_guard lk(s->mu);
    d = s->deadline;
  }
  if (d) DeadlineWatcher::get().add(s, *d);
}

}  // namespace
}  // namespace velmo
