// Owners for an SQLite connection and statement on an agent's spool.db, with
// the connection settings every case uses. Any SQLite failure throws
// std::runtime_error carrying the step and SQLite's own message. A connection
// belongs to one case on one thread (opened without a per-connection mutex).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace hook_chain {

// The statements every case runs on the spool, exactly as the tool's own
// writers run them: create the `messages`
// table; plant a waiting row (?1 sender, ?2 body, ?3 created_at, ?4
// ttl_seconds); count the delivered and the waiting rows.
extern const char kCreateMessagesTable[];
extern const char kPlantMessage[];
extern const char kCountDelivered[];
extern const char kCountWaiting[];

class SpoolStatement;

class SpoolDatabase {
 public:
  // Opens read-write, creating the file if missing; extended result codes on;
  // waits up to 5000 ms on a locked database before reporting busy; commits
  // without waiting for the disk, the journal in memory (a spool in WAL mode
  // stays in it).
  explicit SpoolDatabase(const std::filesystem::path& path);
  SpoolDatabase(const SpoolDatabase&) = delete;
  SpoolDatabase& operator=(const SpoolDatabase&) = delete;
  ~SpoolDatabase();

  void execute_batch(const char* sql);
  SpoolStatement prepare(const char* sql);
  // Runs a query that yields one row of one integer column.
  int64_t query_count(const char* sql);

 private:
  friend class SpoolStatement;
  [[noreturn]] void fail(const std::string& step) const;
  sqlite3* db_ = nullptr;
  std::string path_;
};

class SpoolStatement {
 public:
  SpoolStatement(SpoolStatement&& other) noexcept;
  SpoolStatement(const SpoolStatement&) = delete;
  SpoolStatement& operator=(const SpoolStatement&) = delete;
  ~SpoolStatement();

  void bind_text(int index, const std::string& value);
  void bind_int64(int index, int64_t value);
  // Steps once; true when a row is available.
  bool step();
  int64_t column_int64(int column);
  // The column's bytes as text ("" for NULL).
  std::string column_text(int column);

 private:
  friend class SpoolDatabase;
  SpoolStatement(const SpoolDatabase& db, sqlite3_stmt* stmt) : db_(&db), stmt_(stmt) {}
  const SpoolDatabase* db_;
  sqlite3_stmt* stmt_;
};

}  // namespace hook_chain
