#include "batches.h"

#include <string>

#include "spool.h"

namespace contrary_quarv {

namespace {

// Our spool, or nullptr when it is missing or not ours (nothing waits then
// that the stand-in could hand over).
std::unique_ptr<Spool> our_spool(const std::filesystem::path& file) {
  auto spool = Spool::open(file, false);
  if (spool && spool->shape() != Spool::Shape::kOurs) spool.reset();
  return spool;
}

}  // namespace

void set_aside_beyond_batch(const std::filesystem::path& spool_file) {
  const auto spool = our_spool(spool_file);
  if (!spool || !spool->begin_immediate()) return;
  sqlite3_stmt* stmt = nullptr;
  int64_t rows = 0, bytes = 0, first_beyond = -1;
  if (sqlite3_prepare_v2(spool->handle(),
                         "SELECT id, length(CAST(body AS BLOB)) FROM messages WHERE delivered = 0 "
                         "ORDER BY id",
                         -1, &stmt, nullptr) == SQLITE_OK)
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const int64_t size = sqlite3_column_int64(stmt, 1);
      // The first row passes whatever its size, so an oversized body cannot block the queue. With
      // three 30 KiB bodies, two add up to 61440 bytes and the third would make 92160, above
      // 65536, so first_beyond is the third id.
      if (rows > 0 && (rows == kBatchRows || bytes + size > kBatchBytes)) {
        first_beyond = sqlite3_column_int64(stmt, 0);
        break;
      }
      ++rows;
      bytes += size;
    }
  sqlite3_finalize(stmt);
  // Still -1 when every row fits or the query could not be prepared; the transaction then commits
  // unchanged.
  if (first_beyond >= 0) {
    const std::string set_aside = "UPDATE messages SET delivered = " + std::to_string(kSetAside) +
                                  " WHERE delivered = 0 AND id >= " + std::to_string(first_beyond);
    if (!spool->execute(set_aside.c_str())) return spool->rollback();
  }
  if (!spool->commit()) spool->rollback();
}

void put_back_set_aside(const std::filesystem::path& spool_file) {
  const auto spool = our_spool(spool_file);
  if (!spool) return;
  const std::string put_back =
      "UPDATE messages SET delivered = 0 WHERE delivered = " + std::to_string(kSetAside);
  spool->execute(put_back.c_str());
}

bool rows_wait(const std::filesystem::path& spool_file) {
  const auto spool = our_spool(spool_file);
  if (!spool) return false;
  const std::string count = "SELECT EXISTS (SELECT 1 FROM messages WHERE delivered IN (0, " +
                            std::to_string(kSetAside) + "))";
  return spool->query_number(count.c_str()) > 0;
}

}  // namespace contrary_quarv
