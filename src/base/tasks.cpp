/*
 * Runs each task on its own thread; finished threads are joined when the next task is spawned, and
 * close joins the rest.
 */
#include "base/tasks.h"

namespace velmo {

bool TaskGroup::spawn(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  reapLocked();
  tasks_.emplace_back();
  auto it = std::prev(tasks_.end());
  // A std::list iterator stays valid while other nodes come and go, so the thread can mark its own
  // node finished under mu_.
  it->thread = std::thread([this, it, fn = std::move(fn)] {
    fn();
    std::lock_guard lk(mu_);
    it->finished = true;
  });
  return true;
}

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::close() {
  std::list<Task> tasks;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Joining happens outside the lock, since finishing tasks need mu_.
    tasks.swap(tasks_);
  }
  root_.cancel();
  for (auto& t : tasks)
    if (t.thread.joinable()) t.thread.join();
}

}  // namespace velmo
