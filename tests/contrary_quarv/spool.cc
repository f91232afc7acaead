/*
 * Wraps one SQLite connection to a spool file, turning each SQLite error into nullptr, false or
 * -1. The two free functions at the end show the intended order: open without creating, check the
 * shape, and only then change anything. The shape check matters because opening alone doesn't
 * prove that a file holds this table, or even that it is a database.
 */
#include "spool.h"

#include <array>
#include <string>
#include <system_error>

namespace contrary_quarv {

namespace {

// Byte for byte as the stand-in and the suite create it.
constexpr const char* kCreateMessagesTable = R"(CREATE TABLE IF NOT EXISTS messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            from_id TEXT NOT NULL,
            body TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            ttl_seconds INTEGER NOT NULL DEFAULT 0,
            delivered INTEGER NOT NULL DEFAULT 0
        ))";

// In table order, with types in upper case because shape() compares them with upper(type). NOT
// NULL and default clauses are not compared.
constexpr std::array<std::pair<const char*, const char*>, 6> kColumns = {
    {{"id", "INTEGER"},
     {"from_id", "TEXT"},
     {"body", "TEXT"},
     {"created_at", "INTEGER"},
     {"ttl_seconds", "INTEGER"},
     {"delivered", "INTEGER"}}};

// As the stand-in's: writers of megabytes on a loaded machine queue up for
// seconds.
constexpr int kBusyTimeoutMs = 30000;

// Copies the text, since SQLite's pointer lasts only until the next step or finalize; NULL reads
// as "".
std::string text_column(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

std::unique_ptr<Spool> Spool::open(const std::filesystem::path& file, bool create) {
  std::error_code ec;
  if (!create && !std::filesystem::exists(file, ec)) return nullptr;
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it must still be closed.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return std::unique_ptr<Spool>(new Spool(db));
}

Spool::~Spool() {
  sqlite3_close(db_);
}

bool Spool::execute(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

Spool::Shape Spool::shape() {
  // Only an exact 0 means blank. A file that is no database gives -1 here, then fails the prepare
  // below and ends as kOther.
  if (query_number("SELECT count(*) FROM sqlite_master") == 0) return Shape::kBlank;
  sqlite3_stmt* stmt = nullptr;
  size_t seen = 0;
  bool matches = sqlite3_prepare_v2(db_,
                                    "SELECT name, upper(type) FROM pragma_table_info('messages') "
                                    "ORDER BY cid",
                                    -1, &stmt, nullptr) == SQLITE_OK;
  while (matches && sqlite3_step(stmt) == SQLITE_ROW) {
    // The size test comes first so that a seventh column is rejected before it can index past the
    // array.
    if (seen >= kColumns.size() || text_column(stmt, 0) != kColumns[seen].first ||
        text_column(stmt, 1) != kColumns[seen].second)
      matches = false;
    ++seen;
  }
  sqlite3_finalize(stmt);
  return matches && seen == kColumns.size() ? Shape::kOurs : Shape::kOther;
}

bool Spool::create_messages_table() {
  return execute(kCreateMessagesTable);
}

bool Spool::insert_waiting(std::string_view from, std::string_view body, int64_t created_at) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
                         "VALUES (?, ?, ?, 0, 0)",
                         -1, &stmt, nullptr) != SQLITE_OK)
    return false;
  // SQLITE_STATIC makes no copy: the views must stay valid until the statement is finalized below.
  sqlite3_bind_text64(stmt, 1, from.data(), from.size(), SQLITE_STATIC, SQLITE_UTF8);
  sqlite3_bind_text64(stmt, 2, body.data(), body.size(), SQLITE_STATIC, SQLITE_UTF8);
  sqlite3_bind_int64(stmt, 3, created_at);
  const bool done = sqlite3_step(stmt) == SQLITE_DONE;
  sqlite3_finalize(stmt);
  return done;
}

int64_t Spool::query_number(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int64_t number = -1;
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    number = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return number;
}

void keep_in_wal_mode(const std::filesystem::path& file) {
  const auto spool = Spool::open(file, false);
  // A spool of someone else's, or a blank one, is not ours to change.
  if (spool && spool->shape() == Spool::Shape::kOurs) spool->execute("PRAGMA journal_mode = WAL");
}

void drop_delivered_rows(const std::filesystem::path& file) {
  const auto spool = Spool::open(file, false);
  if (spool && spool->shape() == Spool::Shape::kOurs)
    spool->execute("DELETE FROM messages WHERE delivered = 1");
}

}  // namespace contrary_quarv
