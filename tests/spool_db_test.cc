// The suite plants spool rows with its own connection settings (no wait for
// the disk, the journal in memory); the tool must find the very file a
// connection with SQLite's defaults would have written.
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

TEST(SpoolDatabase, PlantsTheSameBytesAsSqliteDefaults) {
  SandboxHome home = setup_home();
  const fs::path by_default = home.path() / "default.db";
  const fs::path by_suite = home.path() / "suite.db";
  plant_with_defaults(by_default);
  {
    SpoolDatabase spool(by_suite);
    spool.execute_batch(kCreateMessagesTable);
    SpoolStatement plant = spool.prepare(kPlantMessage);
    plant.bind_text(1, "friend");
    plant.bind_text(2, "Hello from integration test");
    plant.bind_int64(3, 0);
    plant.bind_int64(4, 0);
    plant.step();
  }
  const std::string expected = read_file(by_default);
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(read_file(by_suite) == expected) << "the planted spool differs from SQLite's own";
}

}  // namespace
}  // namespace hook_chain
