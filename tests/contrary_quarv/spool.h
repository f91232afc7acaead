// An agent's spool.db as contrary_quarv touches it: the same table the
// stand-in creates, the same 5 s busy timeout and IMMEDIATE transactions, so
// its writes take turns with the stand-in's and the suite's. Failures are
// reported as false or -1, never thrown: a step that cannot use the spool
// leaves it as it was. One connection per object, closed when it goes.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace contrary_quarv {

class Spool {
 public:
  // Opens the spool; nullptr when it cannot be opened, or does not exist
  // and `create` is false.
  static std::unique_ptr<Spool> open(const std::filesystem::path& file, bool create);
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();

  enum class Shape { kBlank, kOurs, kOther };
  // kBlank: no table at all (a new file, or one of zero bytes); kOurs: the
  // messages table with its six columns; kOther: someone else's database.
  Shape shape();
  bool create_messages_table();

  bool execute(const char* sql);
  bool begin_immediate() { return execute("BEGIN IMMEDIATE"); }
  bool commit() { return execute("COMMIT"); }
  void rollback() { execute("ROLLBACK"); }

  // A waiting row, as deliver stores one.
  bool insert_waiting(std::string_view from, std::string_view body, int64_t created_at);
  // The one integer a query yields; -1 when it fails.
  int64_t query_number(const char* sql);

  sqlite3* handle() const { return db_; }

 private:
  explicit Spool(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// A spool that is ours, in WAL journal mode; one that is not ours, or that
// cannot be switched now, is left as it is.
void keep_in_wal_mode(const std::filesystem::path& file);

// Deletes the rows of a spool that is ours which earlier calls marked
// delivered: once handed over, a row is kept only as long as the hook-check
// that handed it over is the last to have run.
void drop_delivered_rows(const std::filesystem::path& file);

}  // namespace contrary_quarv
