// The agent's message spool <perch>/spool.db: owners for the SQLite connection
// and transaction, and the reads and writes on the messages table. Writers use
// BEGIN IMMEDIATE, so concurrent deliver and hook-check processes take turns
// on the spool and each message is handed over exactly once.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "standin/message.h"

namespace quarv {

class SpoolConnection {
 public:
  enum class Mode { kExisting, kCreateIfMissing };
  // Throws Failure when the file cannot be opened (kExisting never creates it).
  SpoolConnection(const std::filesystem::path& file, Mode mode);
  SpoolConnection(const SpoolConnection&) = delete;
  SpoolConnection& operator=(const SpoolConnection&) = delete;
  ~SpoolConnection();

  sqlite3* handle() const { return db_; }
  const std::string& file() const { return file_; }
  // Throws Failure: "<doing> <file>: <SQLite's message>".
  [[noreturn]] void fail(std::string_view doing) const;

 private:
  sqlite3* db_ = nullptr;
  std::string file_;
};

// BEGIN IMMEDIATE on construction; rolls back unless commit() succeeded.
class ImmediateTransaction {
 public:
  explicit ImmediateTransaction(SpoolConnection& spool);
  ImmediateTransaction(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
  ~ImmediateTransaction();

  void commit();
  void rollback();

 private:
  SpoolConnection& spool_;
  bool open_ = false;
};

// True while the file holds no table at all: a deliver has just created it and
// not yet committed. Only meaningful inside a transaction.
bool spool_is_blank(SpoolConnection& spool);

// Creates the messages table in a blank spool.
void create_messages_table(SpoolConnection& spool);

// Throws Failure unless the messages table exists with the spool's columns.
void check_messages_table(SpoolConnection& spool);

// Selects the waiting messages in id order and marks exactly those delivered,
// inside the caller's transaction: nothing is visible to others until commit.
std::vector<SpoolMessage> mark_waiting_delivered(SpoolConnection& spool);

// Inserts a waiting message inside the caller's transaction; returns its id.
std::int64_t insert_message(SpoolConnection& spool, std::string_view from, std::string_view body,
                            std::int64_t created_at);

}  // namespace quarv
