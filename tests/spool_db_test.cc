// The suite plants spool rows with its own connection settings (no wait for
// the disk, the journal in memory); the tool must find the very file a
// connection with SQLite's defaults would have written, and a spool the tool
// keeps in WAL mode must stay in it.
#include "cases/spool_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "sandbox/sandbox.h"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

// The drain case's planting, statement for statement, on a default connection.
void plant_with_defaults(const fs::path& file) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, kCreateMessagesTable, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* plant = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, kPlantMessage, -1, &plant, nullptr), SQLITE_OK);
  sqlite3_bind_text(plant, 1, "friend", -1, SQLITE_STATIC);
  sqlite3_bind_text(plant, 2, "Hello from integration test", -1, SQLITE_STATIC);
  sqlite3_bind_int64(plant, 3, 0);
  sqlite3_bind_int64(plant, 4, 0);
  EXPECT_EQ(sqlite3_step(plant), SQLITE_DONE);
  sqlite3_finalize(plant);
  sqlite3_close(db);
}

// The drain case's planting, on the suite's own connection.
void plant_on(SpoolDatabase& spool, const std::string& body) {
  SpoolStatement plant = spool.prepare(kPlantMessage);
  plant.bind_text(1, "friend");
  plant.bind_text(2, body);
  plant.bind_int64(3, 0);
  plant.bind_int64(4, 0);
  plant.step();
}

TEST(SpoolDatabase, PlantsTheSameBytesAsSqliteDefaults) {
  SandboxHome home = setup_home();
  const fs::path by_default = home.path() / "default.db";
  const fs::path by_suite = home.path() / "suite.db";
  plant_with_defaults(by_default);
  {
    SpoolDatabase spool(by_suite);
    spool.execute_batch(kCreateMessagesTable);
    plant_on(spool, "Hello from integration test");
  }
  const std::string expected = read_file(by_default);
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(read_file(by_suite) == expected) << "the planted spool differs from SQLite's own";
}

std::string journal_mode(sqlite3* db) {
  sqlite3_stmt* query = nullptr;
  std::string mode;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &query, nullptr) == SQLITE_OK &&
      sqlite3_step(query) == SQLITE_ROW)
    mode = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
  sqlite3_finalize(query);
  return mode;
}

// The tool's connection stays open, as it is while a hook runs beside a case
// that plants a row; the suite's writes go into the tool's log, and the file
// is still in WAL mode for the tool's next open.
TEST(SpoolDatabase, PlantsBesideAToolThatKeepsTheSpoolInWalMode) {
  SandboxHome home = setup_home();
  const fs::path file = home.path() / "spool.db";
  sqlite3* tool = nullptr;
  ASSERT_EQ(sqlite3_open(file.string().c_str(), &tool), SQLITE_OK);
  ASSERT_EQ(journal_mode(tool), "delete");
  ASSERT_EQ(sqlite3_exec(tool, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(tool, kCreateMessagesTable, nullptr, nullptr, nullptr), SQLITE_OK);
  for (int round = 0; round < 2; ++round) {
    SpoolDatabase spool(file);
    plant_on(spool, "Planted beside the tool");
    // The second round opens the spool with the tool's connection closed,
    // when leaving WAL mode would have succeeded.
    if (round == 0) {
      ASSERT_EQ(sqlite3_close(tool), SQLITE_OK);
    }
  }
  ASSERT_EQ(sqlite3_open(file.string().c_str(), &tool), SQLITE_OK);
  EXPECT_EQ(journal_mode(tool), "wal");
  sqlite3_close(tool);
  EXPECT_EQ(SpoolDatabase(file).query_count(kCountWaiting), 2);
}

}  // namespace
}  // namespace hook_chain
