// SQLite access for the server: a pool of connections to one WAL database, cached prepared
// statements with bound parameters only, and write transactions that take the write lock up
// front (BEGIN IMMEDIATE) so two writers wait for each other instead of failing.
//
// Storage failures (disk full, corrupt file, lock time-out) are not part of any request's normal
// outcome: they are raised as `StorageError`, which the route wrapper turns into a 500 answer
// and a log line. Nothing else in the server throws.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmo::server {

class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Conn;

// One prepared statement in use; resets itself when it goes out of scope.
class Stmt {
 public:
  Stmt(Conn& c, sqlite3_stmt* s) : conn_(&c), s_(s) {}
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), s_(o.s_) { o.s_ = nullptr; }
  Stmt(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, int v) { return bind(i, int64_t(v)); }
  Stmt& bind(int i, uint32_t v) { return bind(i, int64_t(v)); }
  Stmt& bind(int i, bool v) { return bind(i, int64_t(v ? 1 : 0)); }
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, std::nullopt_t);
  template <class T>
  Stmt& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind(i, std::nullopt);
  }

  // Advances to the next row; false when done.
  bool step();
  // Runs a statement that returns no rows.
  void run() {
    while (step()) {
    }
  }

  int64_t i64(int col) const;
  std::string text(int col) const;
  bool isNull(int col) const;
  std::optional<int64_t> optI64(int col) const;
  std::optional<std::string> optText(int col) const;

 private:
  Conn* conn_;
  sqlite3_stmt* s_;
};

class Conn {
 public:
  // `writeMu` is shared by the pool's connections: writers queue on it instead of on SQLite's
  // busy handler, which polls with sleeps and lets a writer starve under load.
  Conn(const std::string& path, std::mutex* writeMu);
  ~Conn();
  Conn(const Conn&) = delete;

  template <class... A>
  Stmt query(std::string_view sql, const A&... args) {
    Stmt s(*this, prepare(sql));
    int i = 1;
    (s.bind(i++, args), ...);
    return s;
  }
  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    query(sql, args...).run();
  }
  // Runs several statements without parameters (schema set-up).
  void execScript(const char* sql);
  int64_t changes() const;
  [[noreturn]] void raise(std::string_view what) const;
  std::mutex& writeMu() { return *writeMu_; }

 private:
  std::mutex* writeMu_;
  sqlite3_stmt* prepare(std::string_view sql);
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// A fixed set of connections; `acquire` waits for a free one.
class Pool {
 public:
  class Lease {
   public:
    Lease(Pool& p, std::unique_ptr<Conn> c) : pool_(&p), c_(std::move(c)) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (c_) pool_->release(std::move(c_));
    }
    Conn* operator->() { return c_.get(); }
    Conn& operator*() { return *c_; }

   private:
    Pool* pool_;
    std::unique_ptr<Conn> c_;
  };

  // Opens `size` connections to `path`, creating the schema on first use.
  static Result<std::unique_ptr<Pool>> open(const std::string& path, int size);
  Lease acquire();

 private:
  void release(std::unique_ptr<Conn> c);
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> free_;
};

// BEGIN IMMEDIATE ... COMMIT under the pool's write lock; rolls back when destroyed without
// `commit`. Every write of the server runs in one.
class WriteTx {
 public:
  explicit WriteTx(Conn& c);
  ~WriteTx();
  void commit();

 private:
  Conn& c_;
  std::unique_lock<std::mutex> lock_;
  bool done_ = false;
};

}  // namespace velmo::server
