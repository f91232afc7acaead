// The home as exploration makes and reads it: what a damage step plants, its
// repair takes away again; the odd entries it adds beside the agents meet a
// scan wherever it starts; a changed inbox is shown by name; planted spool
// rows are read back by their tags.
#include "explore/home_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cases/spool_db.h"
#include "sandbox/sandbox.h"
#include "test_support.h"
#include "text/utf8.h"

namespace hook_chain::explore {
namespace {

namespace fs = std::filesystem;

// Every entry under `root` by its path from there: a file by its bytes, a
// folder by "/".
std::map<std::string, std::string> listing(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    entries[fs::relative(entry.path(), root).generic_string()] =
        entry.is_directory() ? "/" : read_file(entry.path());
  return entries;
}

class DamageOfEachKind : public testing::TestWithParam<Damage> {
 protected:
  // Two agents given no messages yet, and no session cache: the state a
  // damage step may meet, whose repair must leave it as it was.
  DamageOfEachKind() : qet_(dir_.path() / ".qet"), perch_(qet_ / "quarvery" / "agent-2") {
    for (const char* id : {"agent-1", "agent-2"}) {
      fs::create_directories(qet_ / "quarvery" / id / "inbox");
      write_file(qet_ / "quarvery" / id / "info.json", "{}");
    }
    step_.kind = StepKind::kDamage;
    step_.damage = GetParam();
    step_.agent = 1;
    step_.content = 12345;
    step_.ids = {7};
  }

  PrivateTempDir dir_{"hook_chain-damage"};
  fs::path qet_, perch_;
  Step step_;
};

TEST_P(DamageOfEachKind, ChangesTheHomeAndItsRepairUndoesIt) {
  const auto before = listing(qet_);
  apply_damage(qet_, perch_, step_);
  EXPECT_NE(listing(qet_), before);
  repair_damage(qet_, perch_, step_);
  auto after = listing(qet_);
  // An inbox file that is not text is a message: the poll's, not the repair's.
  if (step_.damage == Damage::kInboxNotText) {
    const std::string left = "quarvery/agent-2/inbox/1-12345.msg";
    ASSERT_EQ(after.count(left), 1u);
    EXPECT_NE(after[left].find("[[m7]]"), std::string::npos);
    after.erase(left);
  }
  EXPECT_EQ(after, before);
}

// A scan in name order meets the damage first, whatever the agents' ids, and
// one that reads from the end meets it first too.
TEST(DamageAmongTheAgents, LiesFirstAndLastInNameOrder) {
  for (Damage kind : {Damage::kStrayFile, Damage::kDirWithoutInfo, Damage::kInfoNotJson,
                      Damage::kInfoWrongTypes}) {
    SCOPED_TRACE(static_cast<int>(kind));
    PrivateTempDir dir("hook_chain-damage");
    const fs::path quarvery = dir.path() / ".qet" / "quarvery";
    // The first and last ids the generator can draw in name order, and others.
    for (const char* id : {"0", "A_1.2-Z", "agent-999", "agent_9_x", "zz-top", "~"})
      fs::create_directories(quarvery / id / "inbox");
    Step step;
    step.kind = StepKind::kDamage;
    step.damage = kind;
    step.agent = 0;
    step.content = 12345;
    apply_damage(dir.path() / ".qet", quarvery / "0", step);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(quarvery))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_NE(names.front().find("stray"), std::string::npos) << names.front();
    EXPECT_NE(names.back().find("stray"), std::string::npos) << names.back();
  }
}

TEST(PerchListing, NamesWhatTheInboxAndTheFolderHold) {
  PrivateTempDir dir("hook_chain-listing");
  const fs::path perch = dir.path() / "agent-1";
  fs::create_directories(perch / "inbox" / "0-odd.msg");
  write_file(perch / "inbox" / "b.msg", "x");
  write_file(perch / "info.json", "{}");
  EXPECT_EQ(perch_listing(perch), "inbox/: 0-odd.msg/, b.msg; beside it: inbox/, info.json");
  fs::remove_all(perch / "inbox");
  for (int i = 0; i < 30; ++i) write_file(perch / ("f" + std::to_string(100 + i)), "");
  EXPECT_EQ(perch_listing(perch).substr(0, 30), "inbox/: (cannot list: No such ");
  EXPECT_NE(perch_listing(perch).find("f123 and 7 more"), std::string::npos)
      << perch_listing(perch);
}

// Beside its messages an inbox step plants entries whose names differ only
// in extension; none of them counts as a message, each holds a tag of its
// own and no message's, and a long text is cut on a character.
TEST(InboxStep, PlantsEntriesBesideItsMessagesThatAreNone) {
  PrivateTempDir dir("hook_chain-inbox");
  const fs::path perch = dir.path() / "agent-1";
  fs::create_directories(perch / "inbox");
  Step step;
  step.kind = StepKind::kPlantInbox;
  step.sender = "sender-agent";
  step.content = 42;
  step.beside = true;
  step.ids = {7, 8};
  std::string long_text = "[[m7]] ";
  for (int i = 0; i < 1000; ++i) long_text += "\xC3\xA9";
  step.texts = {long_text, "[[m8]] two"};
  plant_inbox_files(perch, step);

  size_t messages = 0, others = 0;
  for (const auto& entry : fs::directory_iterator(perch / "inbox")) {
    const std::string content = read_file(entry.path());
    if (entry.path().extension() == ".msg") {
      ++messages;
      continue;
    }
    ++others;
    EXPECT_EQ(content.find("[[m"), std::string::npos) << entry.path();
    EXPECT_NE(content.find("[[n7."), std::string::npos) << entry.path();
    EXPECT_LE(content.size(), 1100u);
    EXPECT_TRUE(is_valid_utf8(content)) << entry.path();
  }
  EXPECT_EQ(messages, 2u);
  EXPECT_EQ(others, 3u);
  const auto beside = not_message_files(step);
  ASSERT_EQ(beside.size(), 3u);
  EXPECT_EQ(beside[0].name, inbox_file_name(step, 0) + "~");
  EXPECT_NE(beside[0].tag, beside[1].tag);

  step.beside = false;  // a step that plants messages alone
  EXPECT_TRUE(not_message_files(step).empty());
}

std::vector<Damage> every_kind() {
  std::vector<Damage> kinds;
  for (int k = 0; k < static_cast<int>(Damage::kCount); ++k)
    kinds.push_back(static_cast<Damage>(k));
  return kinds;
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamageOfEachKind, testing::ValuesIn(every_kind()));

// A planted row is found by its tag and read as delivered, waiting or gone;
// a read of the waiting rows alone sees only those; a spool that is not
// there reads as every row gone, and is not made by the reading.
TEST(PlantedRows, ReadAsDeliveredWaitingOrGone) {
  PrivateTempDir dir("hook_chain-rows");
  const fs::path perch = dir.path();
  EXPECT_EQ(planted_row_states(perch, {1, 2}), (std::vector<int64_t>{-1, -1}));
  EXPECT_FALSE(path_exists(perch / "spool.db"));

  SpoolDatabase spool(perch / "spool.db");
  spool.execute_batch(kCreateMessagesTable);
  for (const char* body :
       {"[[m1]] handed over", "[[m2]] waiting", "[[m3]] dropped", "[[m14]] not [[m4]"}) {
    SpoolStatement plant = spool.prepare(kPlantMessage);
    plant.bind_text(1, "sender");
    plant.bind_text(2, body);
    plant.bind_int64(3, 0);
    plant.bind_int64(4, 0);
    plant.step();
  }
  spool.execute_batch("UPDATE messages SET delivered = 1 WHERE body LIKE '[[m1]]%'");
  spool.execute_batch("DELETE FROM messages WHERE body LIKE '[[m3]]%'");
  EXPECT_EQ(planted_row_states(perch, {1, 2, 3, 4}), (std::vector<int64_t>{1, 0, -1, -1}));
  EXPECT_EQ(planted_row_states(perch, {1, 2, 3, 4}, /*waiting_only=*/true),
            (std::vector<int64_t>{-1, 0, -1, -1}));
}

}  // namespace
}  // namespace hook_chain::explore
