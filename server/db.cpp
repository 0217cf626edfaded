/*
 * Runs the server's SQLite storage. Each Conn opens the database file in WAL mode with foreign
 * keys on and keeps one prepared statement per distinct SQL text; a Stmt binds parameters and
 * reads columns of such a cached statement, then resets it when destroyed so the cache can hand it
 * out again. Pool::open creates the schema through its first connection, then fills a free list;
 * acquire takes from that list, waiting when it is empty, and a Lease puts its connection back
 * when destroyed. WriteTx takes the pool's shared write mutex before BEGIN IMMEDIATE and holds it
 * until destroyed, rolling back unless commit ran. SQLite failures surface as StorageError.
 */
#include "db.h"

#include <sqlite3.h>

#include "base/format.h"

namespace velmo::server {

namespace {

// Times are Unix nanoseconds (UTC). Ids are random texts made by the server.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  username TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  discoverable INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL,
  last_active_at INTEGER
);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  registration_id INTEGER NOT NULL,
  identity_key TEXT NOT NULL,
  signed_prekey_id INTEGER NOT NULL,
  signed_prekey TEXT NOT NULL,
  signed_prekey_signature TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER
);
CREATE INDEX IF NOT EXISTS devices_user ON devices(user_id, created_at);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash TEXT PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS sessions_device ON sessions(device_id);
CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id);
CREATE TABLE IF NOT EXISTS prekeys (
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  key_id INTEGER NOT NULL,
  public_key TEXT NOT NULL,
  PRIMARY KEY (device_id, key_id)
);
CREATE TABLE IF NOT EXISTS used_invites (
  code_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  used_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS conversations (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL,
  title TEXT,
  direct_key TEXT UNIQUE,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS members (
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  joined_at INTEGER NOT NULL,
  PRIMARY KEY (conversation_id, user_id)
);
CREATE INDEX IF NOT EXISTS members_user ON members(user_id);
CREATE TABLE IF NOT EXISTS blocks (
  blocker_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  blocked_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (blocker_id, blocked_id)
);
CREATE INDEX IF NOT EXISTS blocks_blocked ON blocks(blocked_id);
CREATE TABLE IF NOT EXISTS attachments (
  id TEXT PRIMARY KEY,
  uploader_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  position INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS attachments_created ON attachments(created_at);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  sender_id TEXT NOT NULL,
  sender_device_id TEXT,
  kind TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS messages_created ON messages(created_at);
CREATE INDEX IF NOT EXISTS messages_conversation ON messages(conversation_id);
CREATE TABLE IF NOT EXISTS message_attachments (
  message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  attachment_id TEXT NOT NULL REFERENCES attachments(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  PRIMARY KEY (message_id, attachment_id)
);
CREATE INDEX IF NOT EXISTS message_attachments_attachment ON message_attachments(attachment_id);
CREATE TABLE IF NOT EXISTS envelopes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  type TEXT NOT NULL,
  ciphertext TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS envelopes_device ON envelopes(device_id, id);
CREATE INDEX IF NOT EXISTS envelopes_message ON envelopes(message_id);
CREATE INDEX IF NOT EXISTS envelopes_created ON envelopes(created_at);
)sql";

}  // namespace

// The statement is reset here, not finalized, so it stays in Conn's cache for the next query with
// the same SQL. A moved-from Stmt has a null handle and skips this, so only the last owner resets.
// Clearing bindings means any parameter a later query leaves unbound reads as NULL instead of the
// previous value.
Stmt::~Stmt() {
  if (s_) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

Stmt& Stmt::bind(int i, int64_t v) {
  // Parameter indexes start at 1, as in SQLite, which is why Conn::query counts from 1. raise
  // never returns; it throws StorageError with the connection's current error text.
  if (sqlite3_bind_int64(s_, i, v) != SQLITE_OK) conn_->raise("bind");
  return *this;
}
Stmt& Stmt::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the string_view need not
  // outlive it. The explicit 64-bit length binds exactly v.size() bytes, whether or not the view
  // is NUL-terminated.
  if (sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    conn_->raise("bind");
  return *this;
}
Stmt& Stmt::bind(int i, std::nullopt_t) {
  if (sqlite3_bind_null(s_, i) != SQLITE_OK) conn_->raise("bind");
  return *this;
}

// Constraint violations, SQLITE_BUSY after the 15-second busy timeout and every other error code
// reach raise. Because raise is [[noreturn]], the function needs no return after it.
bool Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  conn_->raise("step");
}

int64_t Stmt::i64(int col) const { return sqlite3_column_int64(s_, col); }
std::string Stmt::text(int col) const {
  // The pointer SQLite returns is only valid until the next step or reset, so it is copied into a
  // std::string at once. The length comes from sqlite3_column_bytes after the text call, so
  // embedded NUL bytes are kept.
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  // A NULL column yields an empty string here; optText is the way to tell NULL apart from "".
  if (!p) return {};
  return std::string(p, size_t(sqlite3_column_bytes(s_, col)));
}
bool Stmt::isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
// The type test comes first because i64 on a NULL column would return 0, which cannot be told
// apart from a stored 0.
std::optional<int64_t> Stmt::optI64(int col) const {
  if (isNull(col)) return std::nullopt;
  return i64(col);
}
std::optional<std::string> Stmt::optText(int col) const {
  if (isNull(col)) return std::nullopt;
  return text(col);
}

Conn::Conn(const std::string& path, std::mutex* writeMu) : writeMu_(writeMu) {
  // SQLITE_OPEN_NOMUTEX drops SQLite's per-connection locking. Each connection is used by one
  // Lease holder at a time, since acquire hands it out exclusively.
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // On a failed open SQLite usually still allocates a handle that carries the message; otherwise
    // the generic text for the code is used. The handle is closed here because a constructor that
    // throws never runs ~Conn.
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw StorageError("open database: " + msg);
  }
  // The busy timeout covers locks held by checkpoints or other processes. Writers inside this pool
  // queue on writeMu_ instead.
  sqlite3_busy_timeout(db_, 15000);
  // foreign_keys is a per-connection setting and must be on for the schema's ON DELETE CASCADE
  // clauses to act. WAL lets readers on other connections continue while one writer commits.
  execScript(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
}

Conn::~Conn() {
  // Every cached statement is finalized before closing, since sqlite3_close refuses to close a
  // connection that still has unfinalized statements.
  for (auto& [_, s] : cache_) sqlite3_finalize(s);
  sqlite3_close(db_);
}

void Conn::raise(std::string_view what) const {
  // sqlite3_errmsg reports the latest failure on this connection, so raise has to be called right
  // after the failing call, before any other statement runs.
  throw StorageError(std::string(what) + ": " + sqlite3_errmsg(db_));
}

// The cache key is the full SQL text, so two spellings of one query make two statements, and the
// cache grows with the number of distinct texts. Two live Stmts built from the same text on one
// connection would wrap the same handle, so one must be destroyed before the next is made.
sqlite3_stmt* Conn::prepare(std::string_view sql) {
  std::string key(sql);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  // The length is passed, so the view need not be NUL-terminated. Only the first statement in the
  // text is compiled, because the tail pointer is discarded; a query text must therefore hold
  // exactly one statement.
  if (sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &s,
                         nullptr) != SQLITE_OK)
    raise("prepare");
  cache_.emplace(std::move(key), s);
  return s;
}

void Conn::execScript(const char* sql) {
  char* err = nullptr;
  // sqlite3_exec runs the statements in order and stops at the first error. Statements before it
  // have already taken effect. The error text is allocated by SQLite and must be released with
  // sqlite3_free.
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    throw StorageError("exec: " + msg);
  }
}

// This is the row count of the latest INSERT, UPDATE or DELETE on this connection, so it must be
// read before the next statement runs on the same Lease.
int64_t Conn::changes() const { return sqlite3_changes64(db_); }

Result<std::unique_ptr<Pool>> Pool::open(const std::string& path, int size) {
  // The Pool is created first so each Conn can keep a pointer to its writeMu_. Heap allocation
  // keeps that address fixed after the unique_ptr is returned.
  auto pool = std::make_unique<Pool>();
  try {
    auto first = std::make_unique<Conn>(path, &pool->writeMu_);
    // The schema runs once, through the first connection, before the others open. CREATE ... IF
    // NOT EXISTS makes it a no-op on an existing file. With size 4 this gives one schema
    // connection plus three more.
    first->execScript(kSchema);
    pool->free_.push_back(std::move(first));
    // The loop starts at 1, so a size of 0 or 1 still leaves exactly one connection.
    for (int i = 1; i < size; i++) pool->free_.push_back(std::make_unique<Conn>(path, &pool->writeMu_));
  } catch (const StorageError& e) {
    // A StorageError from any open or from the schema drops the connections made so far, since the
    // unique_ptrs go out of scope. The path is added to the message.
    return fail(format("база даних %s: %s", path, e.what()));
  }
  return pool;
}

Pool::Lease Pool::acquire() {
  std::unique_lock lk(mu_);
  // This waits without a time limit until a Lease returns a connection. The predicate form
  // re-checks the list after spurious wake-ups.
  cv_.wait(lk, [&] { return !free_.empty(); });
  auto c = std::move(free_.back());
  free_.pop_back();
  // The Lease owns the connection now, and its destructor calls release. The most recently
  // released connection is the next one handed out.
  return Lease(*this, std::move(c));
}

void Pool::release(std::unique_ptr<Conn> c) {
  {
    std::lock_guard lk(mu_);
    free_.push_back(std::move(c));
  }
  // The connection is pushed under the lock, and the notification follows unlocking, so the woken
  // waiter does not block at once on mu_. One freed connection can serve only one waiter, so
  // notify_one is enough.
  cv_.notify_one();
}

// lock_ is initialized before the body runs, so the write mutex is held before BEGIN IMMEDIATE. If
// BEGIN throws, lock_ is unlocked as the members are destroyed. In the destructor, the ROLLBACK in
// the body runs before lock_ releases the mutex, so the next writer never finds this transaction
// still open.
WriteTx::WriteTx(Conn& c) : c_(c), lock_(c.writeMu()) { c_.exec("BEGIN IMMEDIATE"); }
WriteTx::~WriteTx() {
  if (!done_) {
    try {
      // Errors from ROLLBACK are swallowed because a destructor must not throw.
      c_.exec("ROLLBACK");
    } catch (const StorageError&) {
    }
  }
}
void WriteTx::commit() {
  // If COMMIT throws, done_ stays false, so the destructor still attempts ROLLBACK.
  c_.exec("COMMIT");
  done_ = true;
}

}  // namespace velmo::server
