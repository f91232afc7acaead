#include "standin/spool.h"

#include <array>
#include <utility>

#include "standin/diagnostic.h"
#include "text/path_text.h"

namespace quarv {
namespace {

using hook_chain::utf8_path;

// Kept byte for byte as every other writer of the spool creates it.
constexpr const char* kCreateMessagesTable = R"(CREATE TABLE IF NOT EXISTS messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            from_id TEXT NOT NULL,
            body TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            ttl_seconds INTEGER NOT NULL DEFAULT 0,
            delivered INTEGER NOT NULL DEFAULT 0
        ))";

// The type is written in upper case because the layout query passes declared types through
// upper(); the name is compared exactly.
struct Column {
  std::string_view name;
  std::string_view type;
};
// Must stay in step with the CREATE TABLE text above, in the same order: check_messages_table
// compares position by position.
constexpr std::array<Column, 6> kMessageColumns{{{"id", "INTEGER"},
                                                 {"from_id", "TEXT"},
                                                 {"body", "TEXT"},
                                                 {"created_at", "INTEGER"},
                                                 {"ttl_seconds", "INTEGER"},
                                                 {"delivered", "INTEGER"}}};

// Long enough to ride out the other processes' transactions on a loaded
// machine, where several writers of megabytes, each holding the spool for a
// second or more, queue up behind one another; short of the host's bound on
// a hook, so a spool held for ever still fails the command in the end.
constexpr int kBusyTimeoutMs = 30000;

// One prepared statement; `doing` ("cannot read", ...) opens its error texts.
class Statement {
 public:
  Statement(SpoolConnection& spool, const char* sql, std::string_view doing)
      : spool_(spool), doing_(doing) {
    // On failure SQLite leaves stmt_ null, so nothing leaks although the destructor does not run
    // for a throwing constructor.
    if (sqlite3_prepare_v2(spool.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK)
      spool.fail(doing_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // True while a row is available; throws on errors.
  bool step() {
    // A lock still held after the busy timeout ends up in fail() like any other error; fail()
    // never returns, hence no return after it.
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    spool_.fail(doing_);
  }
  // The result is ignored because it only repeats an error of the last step, which step() has
  // already thrown.
  void reset() { sqlite3_reset(stmt_); }

  void bind(int index, std::int64_t value) { check_bind(sqlite3_bind_int64(stmt_, index, value)); }
  // SQLITE_STATIC makes SQLite keep the pointer without copying, so the text must stay alive and
  // unchanged until the statement is finished with it.
  void bind(int index, std::string_view text) {
    check_bind(
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
  }

  // Columns count from 0, while the parameters of bind() count from 1.
  std::int64_t int64_column(int index) const { return sqlite3_column_int64(stmt_, index); }
  std::string text_column(int index) const {
    // Fetch the text before its size: the call may convert the value, and sqlite3_column_bytes
    // then gives the length of the converted form. Using that length keeps any NUL bytes inside a
    // body.
    const unsigned char* text = sqlite3_column_text(stmt_, index);
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  }

 private:
  void check_bind(int rc) {
    if (rc != SQLITE_OK) spool_.fail(doing_);
  }

  SpoolConnection& spool_;
  std::string_view doing_;
  sqlite3_stmt* stmt_ = nullptr;
};

void execute(SpoolConnection& spool, const char* sql, std::string_view doing) {
  if (sqlite3_exec(spool.handle(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) spool.fail(doing);
}

}  // namespace

SpoolConnection::SpoolConnection(const std::filesystem::path& file, Mode mode)
    : file_(utf8_path(file)) {  // SQLite takes UTF-8 names on every platform
  // Without the create flag a missing file is an error, not a new empty database.
  int flags = SQLITE_OPEN_READWRITE;
  if (mode == Mode::kCreateIfMissing) flags |= SQLITE_OPEN_CREATE;
  // sqlite3_open_v2 hands back a handle even on failure; the destructor closes it.
  if (sqlite3_open_v2(file_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // The destructor will not run for a throwing constructor, so close here.
    std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    if (int error = db_ != nullptr ? sqlite3_system_errno(db_) : 0; error != 0)
      reason = with_reason(reason, error);
    // The reason was copied out first, since SQLite's message belongs to the handle being closed.
    sqlite3_close(std::exchange(db_, nullptr));
    throw Failure("cannot open spool " + file_ + ": " + reason);
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

SpoolConnection::~SpoolConnection() {
  // SQLite refuses to close a connection that still has unfinalized statements, so each Statement
  // must be gone by now.
  sqlite3_close(db_);
}

void SpoolConnection::fail(std::string_view doing) const {
  // sqlite3_errmsg describes the latest call on this connection, so fail() must come straight
  // after the call that failed.
  throw Failure(std::string(doing) + " spool " + file_ + ": " + sqlite3_errmsg(db_));
}

ImmediateTransaction::ImmediateTransaction(SpoolConnection& spool) : spool_(spool) {
  // Taking the write lock up front means that what is read inside the transaction cannot be
  // changed by another writer before it is acted on.
  execute(spool_, "BEGIN IMMEDIATE", "cannot use");
  open_ = true;
}

ImmediateTransaction::~ImmediateTransaction() {
  if (open_) rollback();
}

void ImmediateTransaction::commit() {
  // If COMMIT throws, open_ stays true and the destructor rolls back.
  execute(spool_, "COMMIT", "cannot commit to");
  open_ = false;
}

void ImmediateTransaction::rollback() {
  // Errors are ignored: SQLite may already have rolled back after a failure,
  // and either way nothing of this transaction is kept.
  sqlite3_exec(spool_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  open_ = false;
}

bool spool_is_blank(SpoolConnection& spool) {
  Statement count(spool, "SELECT count(*) FROM sqlite_master", "cannot read");
  // An aggregate without GROUP BY yields exactly one row, so the result of step() needs no check.
  count.step();
  return count.int64_column(0) == 0;
}

void create_messages_table(SpoolConnection& spool) {
  execute(spool, kCreateMessagesTable, "cannot create the messages table in");
}

void check_messages_table(SpoolConnection& spool) {
  // Declared types are compared as SQLite does, ignoring case.
  Statement columns(spool,
                    "SELECT name, upper(type) FROM pragma_table_info('messages') ORDER BY cid",
                    "cannot read");
  std::size_t seen = 0;
  bool matches = true;
  while (columns.step()) {
    // The size test comes first to guard the index. With a seventh column, seen is 6 there, so
    // matches turns false without reading past the array.
    if (seen >= kMessageColumns.size() || columns.text_column(0) != kMessageColumns[seen].name ||
        columns.text_column(1) != kMessageColumns[seen].type)
      matches = false;
    ++seen;
  }
  // A missing table gives no rows at all: matches is still true but seen is 0, so the count has to
  // be compared too.
  if (matches && seen == kMessageColumns.size()) return;
  throw Failure("spool " + spool.file() +
                (seen == 0 ? " has no messages table" : " has a messages table of another layout"));
}

std::vector<SpoolMessage> mark_waiting_delivered(SpoolConnection& spool) {
  std::vector<SpoolMessage> messages;
  Statement select(spool, "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id",
                   "cannot read waiting messages from");
  // Reads every row before the first update, so the query is not walking the table while its rows
  // change.
  while (select.step())
    messages.push_back({select.int64_column(0), select.text_column(1), select.text_column(2)});

  Statement mark(spool, "UPDATE messages SET delivered = 1 WHERE id = ?",
                 "cannot mark messages delivered in");
  for (const SpoolMessage& message : messages) {
    mark.bind(1, message.id);
    mark.step();
    // A statement that has been stepped must be reset before it accepts a new binding for the next
    // id.
    mark.reset();
  }
  return messages;
}

std::int64_t insert_message(SpoolConnection& spool, std::string_view from, std::string_view body,
                            std::int64_t created_at) {
  Statement insert(spool,
                   "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
                   "VALUES (?, ?, ?, 0, 0)",
                   "cannot store the message in");
  insert.bind(1, from);
  insert.bind(2, body);
  insert.bind(3, created_at);
  insert.step();
  // The id column is an alias of the rowid, and SQLite keeps this value per connection, so inserts
  // by other processes do not affect it.
  return sqlite3_last_insert_rowid(spool.handle());
}

}  // namespace quarv
