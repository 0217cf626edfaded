// A group of threads owned by one object: started with a context derived from the group's
// root, cancelled together and joined before the owner goes away.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace velmo {

class TaskGroup {
 public:
  TaskGroup() : root_(Context::background().withCancel()) {}
  ~TaskGroup() { close(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context every task of the group derives from; ends at close().
  Context root() const { return root_; }

  // Runs `fn` on a new thread. Returns false (and runs nothing) once the group is closed.
  bool spawn(std::function<void()> fn);

  // Cancels the root context and waits for every task to end. Idempotent; must not be called
  // from one of the group's own tasks.
  void close();

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  void reapLocked();

  Context root_;
  std::mutex mu_;
  std::list<Task> tasks_;
  bool closed_ = false;
};

}  // namespace velmo
