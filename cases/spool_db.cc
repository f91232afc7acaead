#include "cases/spool_db.h"

#include <stdexcept>
#include <utility>

#include "text/path_text.h"

namespace hook_chain {

const char kCreateMessagesTable[] =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0\n"
    "        )";

const char kPlantMessage[] =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)";
const char kCountDelivered[] = "SELECT COUNT(*) FROM messages WHERE delivered = 1";
const char kCountWaiting[] = "SELECT COUNT(*) FROM messages WHERE delivered = 0";

// SQLite takes file names as UTF-8 on every platform (on Windows it converts
// them for the wide calls itself).
SpoolDatabase::SpoolDatabase(const std::filesystem::path& path) : path_(utf8_path(path)) {
  int rc = sqlite3_open_v2(
      path_.c_str(), &db_,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A handle is returned even on failure and carries the message.
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("open spool database " + path_ + ": " + message);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 5000);
  // The sandbox is thrown away, so the suite's own writes need not survive a
  // crash: no wait for the disk at commit, and the rollback journal kept in
  // memory. Both are this connection's own settings and leave the file as it
  // was, except on a spool the tool keeps in WAL mode: leaving WAL would
  // rewrite the file's header, and while the tool has the spool open it
  // fails at once as "database is locked", past the busy timeout. Such a
  // spool stays in WAL mode, whose log is the tool's to keep.
  execute_batch("PRAGMA synchronous = OFF");
  bool wal = false;
  {
    SpoolStatement mode = prepare("PRAGMA journal_mode");
    wal = mode.step() && mode.column_text(0) == "wal";
  }
  if (!wal) execute_batch("PRAGMA journal_mode = MEMORY");
}

SpoolDatabase::~SpoolDatabase() {
  sqlite3_close(db_);
}

void SpoolDatabase::fail(const std::string& step) const {
  throw std::runtime_error(step + " on spool database " + path_ + ": " + sqlite3_errmsg(db_));
}

void SpoolDatabase::execute_batch(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail("run SQL batch");
}

SpoolStatement SpoolDatabase::prepare(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) fail("prepare statement");
  return SpoolStatement(*this, stmt);
}

int64_t SpoolDatabase::query_count(const char* sql) {
  SpoolStatement statement = prepare(sql);
  if (!statement.step()) throw std::runtime_error(std::string("no row from: ") + sql);
  return statement.column_int64(0);
}

SpoolStatement::SpoolStatement(SpoolStatement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

SpoolStatement::~SpoolStatement() {
  sqlite3_finalize(stmt_);
}

void SpoolStatement::bind_text(int index, const std::string& value) {
  if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK)
    db_->fail("bind parameter");
}

void SpoolStatement::bind_int64(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) db_->fail("bind parameter");
}

bool SpoolStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_->fail("step statement");
}

int64_t SpoolStatement::column_int64(int column) {
  return sqlite3_column_int64(stmt_, column);
}

std::string SpoolStatement::column_text(int column) {
  const auto* text = sqlite3_column_text(stmt_, column);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
              : std::string();
}

}  // namespace hook_chain
