// The model of the tool's promises, with no tool: what it accepts (every
// freedom the contract leaves) and what it names as broken.
#include <gtest/gtest.h>

#include <functional>

#include "model/hand_over_count.h"
#include "model/promise_sources.h"
#include "model/promises.h"

namespace hook_chain::model {
namespace {

// A hook-check that handed over `handed` (already read from its output).
HookSeen handed_over(std::string handed) {
  HookSeen seen;
  seen.quiet = false;
  seen.stdout_text = "{...}";
  seen.handed = std::move(handed);
  return seen;
}

HookSeen quiet() {
  return HookSeen{};
}

// The promise a judgement named; every one has its source for the report.
std::string promise_of(const std::optional<Violation>& v) {
  if (!v) return "";
  EXPECT_FALSE(promise_source(v->promise).empty()) << v->promise;
  return v->promise;
}

// Two agents; message 1 waits for the first, message 2 for the second.
struct TwoAgents : testing::Test {
  TwoAgents() {
    model.add_agent("a-agent", "s-1");
    model.add_agent("b-agent", "s-12");
    model.queue(1, 0, "hello [[m1]]\n", Origin::kDeliver);
    model.queue(2, 1, "[[m2]] <b>", Origin::kSpoolRow);
    EXPECT_EQ(model.judge_deliver(0, 0, true, ""), std::nullopt);
    model.rows_planted(1);
  }
  Model model;
};

TEST_F(TwoAgents, AcceptsEveryFreedomOfAHandOver) {
  // A final line feed of a delivered text may go; text around it is free.
  EXPECT_EQ(model.judge_hook_check(0, handed_over("You have mail: hello [[m1]] bye"), false),
            std::nullopt);
  EXPECT_EQ(model.judge_disk({{false, false, 0}, {true, false, 0}}), std::nullopt);
  EXPECT_EQ(model.judge_hook_check(1, handed_over("x\n[[m2]] <b>\n"), false), std::nullopt);
  EXPECT_EQ(model.judge_disk({{false, false, 0}, {false, false, 0}}), std::nullopt);
  EXPECT_EQ(model.judge_drained(0), std::nullopt);
  EXPECT_EQ(model.judge_drained(1), std::nullopt);
}

TEST_F(TwoAgents, NamesEachBrokenPromiseOfAHandOver) {
  struct Row {
    std::optional<size_t> served;
    const char* handed;
    const char* promise;
  };
  const Row rows[] = {
      {1, "hello [[m1]]", "a message goes only to the agent it was for"},
      {std::nullopt, "hello [[m1]]", "a message goes only to the agent it was for"},
      {0, "hello [[m1]] hello [[m1]]", "every message is handed over exactly once"},
      {0, "hel [[m1]]", "every message is handed over whole"},
      {0, "nothing of ours", "hook-check prints nothing when it hands nothing over"},
  };
  for (const Row& row : rows) {
    Model copy = model;
    EXPECT_EQ(promise_of(copy.judge_hook_check(row.served, handed_over(row.handed), false)),
              row.promise)
        << row.handed;
  }
}

TEST_F(TwoAgents, AMessageHandedOverOnceIsNeverHandedOverAgain) {
  ASSERT_EQ(model.judge_hook_check(0, handed_over("hello [[m1]]\n"), false), std::nullopt);
  EXPECT_EQ(promise_of(model.judge_hook_check(0, handed_over("hello [[m1]]\n"), false)),
            "every message is handed over exactly once");
  HookSeen idle;
  idle.stdout_text = "hello [[m1]]";
  EXPECT_EQ(promise_of(model.judge_hook_idle(0, idle)), "hook-idle prints nothing");
}

// The same text sent twice is one tag queued twice: both copies must come
// out, together or one at a time, and never a third.
TEST_F(TwoAgents, TheSameTextSentTwiceComesOutTwice) {
  model.queue(1, 0, "hello [[m1]]\n", Origin::kDeliver);
  {
    Model copy = model;
    EXPECT_EQ(copy.judge_hook_check(0, handed_over("hello [[m1]] hello [[m1]]"), false),
              std::nullopt);
    EXPECT_EQ(copy.judge_drained(0), std::nullopt);
  }
  {
    Model copy = model;
    EXPECT_EQ(promise_of(copy.judge_hook_check(
                  0, handed_over("hello [[m1]] hello [[m1]] hello [[m1]]"), false)),
              "every message is handed over exactly once");
  }
  ASSERT_EQ(model.judge_hook_check(0, handed_over("hello [[m1]]"), false), std::nullopt);
  // One copy handed over as if it were the only one: the other is lost.
  EXPECT_EQ(promise_of(model.judge_drained(0)),
            "every message is handed over, to the agent it was for");
  ASSERT_EQ(model.judge_hook_check(0, handed_over("hello [[m1]]"), false), std::nullopt);
  EXPECT_EQ(model.judge_drained(0), std::nullopt);
  EXPECT_EQ(promise_of(model.judge_hook_check(0, handed_over("hello [[m1]]"), false)),
            "every message is handed over exactly once");
}

// To an id no agent has yet: a refusal is sound, and so is a message kept
// until the agent registers; kept and then lost, or handed to another, is not.
TEST_F(TwoAgents, AMessageKeptForALateAgentWaitsForIt) {
  {
    Model refused = model;
    EXPECT_EQ(refused.judge_deliver_unregistered("late", 7, "early [[m7]]", 1, true, ""),
              std::nullopt);
    refused.add_agent("late", "s-late");
    EXPECT_EQ(refused.judge_drained(2), std::nullopt);
  }
  ASSERT_EQ(model.judge_deliver_unregistered("late", 7, "early [[m7]]", 0, true, ""), std::nullopt);
  {
    Model astray = model;
    EXPECT_EQ(
        promise_of(astray.judge_hook_check(0, handed_over("hello [[m1]] early [[m7]]"), false)),
        "a message goes only to the agent it was for");
  }
  const size_t late = model.add_agent("late", "s-late");
  // Its marker and whether its first hook-check hands it over are free.
  EXPECT_EQ(model.judge_disk({{true, false, 0}, {true, false, 0}, {false, false, 0}}),
            std::nullopt);
  EXPECT_EQ(model.judge_waiting_marker(late, false), std::nullopt);
  EXPECT_EQ(model.judge_hook_check(late, quiet(), false), std::nullopt);
  EXPECT_EQ(promise_of(model.judge_drained(late)),
            "every message is handed over, to the agent it was for");
  EXPECT_EQ(model.judge_hook_check(late, handed_over("early [[m7]]"), false), std::nullopt);
  EXPECT_EQ(model.judge_drained(late), std::nullopt);
}

// A planted row handed over reads delivered = 1 until its own agent's next
// command, whatever ran for others meanwhile; after that (or beside another
// command of its agent at once) it may be gone, but never waiting again.
TEST_F(TwoAgents, AHandedOverRowStaysDeliveredUntilItsAgentsNextCommandThenMayGo) {
  EXPECT_EQ(model.judge_hook_check(0, handed_over("hello [[m1]]"), false), std::nullopt);
  ASSERT_EQ(model.judge_hook_check(1, handed_over("[[m2]] <b>"), false), std::nullopt);
  // Only planted rows: where deliver stored message 1 is the tool's affair.
  EXPECT_TRUE(model.handed_rows(0).empty());
  ASSERT_EQ(model.handed_rows(1).size(), 1u);
  EXPECT_EQ(model.handed_rows(1)[0].id, 2u);

  struct Row {
    const char* since;
    std::function<void(Model&)> ran;
    bool may_go;
  };
  HookSeen idle;
  const Row rows[] = {
      {"nothing", [](Model&) {}, false},
      {"another agent's hook-check and deliver",
       [](Model& m) {
         m.judge_hook_check(0, quiet(), false);
         m.judge_deliver(0, 0, true, "");
       },
       false},
      {"a hook-check of no agent",
       [](Model& m) { m.judge_hook_check(std::nullopt, quiet(), true); }, false},
      {"its agent's next hook-check", [](Model& m) { m.judge_hook_check(1, quiet(), false); },
       true},
      {"its agent's hook-idle", [&idle](Model& m) { m.judge_hook_idle(1, idle); }, true},
      {"a deliver to its agent", [](Model& m) { m.judge_deliver(1, 0, true, ""); }, true},
      {"commands of its agent at once", [](Model& m) { m.commands_overlapped(1); }, true},
  };
  for (const Row& row : rows) {
    Model after = model;
    row.ran(after);
    EXPECT_EQ(after.judge_handed_rows(1, {1}), std::nullopt) << row.since;
    const auto gone = after.judge_handed_rows(1, {-1});
    EXPECT_EQ(promise_of(gone), row.may_go ? "" : "a handed-over spool row is marked delivered")
        << row.since;
    const auto waiting = after.judge_handed_rows(1, {0});
    EXPECT_EQ(promise_of(waiting), "a handed-over spool row is marked delivered") << row.since;
    if (waiting) {
      EXPECT_NE(waiting->expected.find("[[m2]] in b-agent/spool.db with delivered = 1"),
                std::string::npos)
          << waiting->expected;
      EXPECT_EQ(waiting->seen, "delivered = 0");
    }
    if (gone) {
      EXPECT_EQ(gone->seen, "the row is gone");
    }
  }
}

TEST_F(TwoAgents, WaitingMessagesMustComeOutUnlessStateIsDamaged) {
  EXPECT_EQ(promise_of(model.judge_hook_check(0, quiet(), false)),
            "hook-check hands over waiting messages");
  Model damaged = model;
  EXPECT_EQ(damaged.judge_hook_check(0, quiet(), /*free_to_wait=*/true), std::nullopt);
  // Left waiting, it must come out at the quiet point's drain.
  EXPECT_EQ(promise_of(damaged.judge_drained(0)),
            "every message is handed over, to the agent it was for");
}

TEST_F(TwoAgents, AHostThatCannotReadTheOutputGetsNothingAndLosesNothing) {
  HookSeen closed;
  closed.stdout_usable = false;
  closed.code = -13;  // how it ends is the hook's own affair
  EXPECT_EQ(model.judge_hook_check(0, closed, false), std::nullopt);
  EXPECT_EQ(promise_of(model.judge_disk({{false, false, 0}, {true, false, 0}})),
            ".has-messages tells the truth");
  EXPECT_EQ(promise_of(model.judge_drained(0)),
            "every message is handed over, to the agent it was for");
}

TEST_F(TwoAgents, MarkersTellTheTruthAfterEachCommand) {
  HookSeen idle;
  EXPECT_EQ(model.judge_hook_idle(0, idle), std::nullopt);
  // hook-idle raises .idle-ready and leaves .has-messages raised.
  EXPECT_EQ(model.judge_disk({{true, true, 0}, {true, false, 0}}), std::nullopt);
  EXPECT_EQ(promise_of(model.judge_disk({{false, true, 0}, {true, false, 0}})),
            ".has-messages tells the truth");
  EXPECT_EQ(promise_of(model.judge_disk({{true, false, 0}, {true, false, 0}})),
            ".idle-ready tells the truth");
  // Another agent's markers are not a command's to touch.
  EXPECT_EQ(promise_of(model.judge_disk({{true, true, 0}, {true, true, 0}})),
            ".idle-ready tells the truth");
  // Once commands ran at once, only a waiting message's marker is judged.
  model.forget_markers(0);
  EXPECT_EQ(model.judge_disk({{false, false, 0}, {true, false, 0}}), std::nullopt);
  EXPECT_EQ(promise_of(model.judge_waiting_marker(0, false)), ".has-messages tells the truth");
}

TEST_F(TwoAgents, HookIdleLeavesTheInboxAndPrintsNothing) {
  model.queue(3, 0, "[[m3]] from the poll", Origin::kInboxFile);
  HookSeen idle;
  EXPECT_EQ(model.judge_hook_idle(0, idle), std::nullopt);
  EXPECT_EQ(model.judge_inbox_kept(0, 1, 1), std::nullopt);
  EXPECT_EQ(promise_of(model.judge_inbox_kept(0, 1, 0)),
            "hook-idle leaves inbox files for the poll");
  EXPECT_EQ(promise_of(model.judge_inbox_kept(0, 1, 2)),
            "hook-idle leaves inbox files for the poll");
  idle.stdout_text = "\n";
  EXPECT_EQ(promise_of(model.judge_hook_idle(0, idle)), "hook-idle prints nothing");
  // hook-check may hand an inbox file's message over, once.
  EXPECT_EQ(model.judge_hook_check(0, handed_over("hello [[m1]]\n[[m3]] from the poll"), false),
            std::nullopt);
}

// "x.msg.part" beside "x.msg" is a file half written, not a second message:
// a hand-over that holds anything of it is wrong, whatever else it holds.
TEST_F(TwoAgents, AnInboxEntryUnderAnotherExtensionIsNoMessage) {
  model.queue(3, 0, "[[m3]] for the poll", Origin::kInboxFile);
  model.not_message(0, not_message_tag(3, 1), "7-99999.msg.part");
  EXPECT_EQ(promise_of(model.judge_hook_check(0, handed_over("[[n3.1]] for the"), false)),
            "only an inbox file whose extension is msg is a message");
  Model copy = model;
  EXPECT_EQ(promise_of(copy.judge_hook_check(
                0, handed_over("hello [[m1]]\n[[m3]] for the poll\n[[n3.1]] for the"), false)),
            "only an inbox file whose extension is msg is a message");
  // Another agent's hand-over too: the entry is nobody's message.
  EXPECT_EQ(promise_of(model.judge_hook_check(1, handed_over("[[m2]] <b> [[n3.1]]"), false)),
            "only an inbox file whose extension is msg is a message");
  EXPECT_EQ(model.judge_hook_check(0, handed_over("hello [[m1]]\n[[m3]] for the poll"), false),
            std::nullopt);
}

// Where deliver stores is the tool's: an inbox that grew with a deliver, or
// emptied by a hook-check that moved its files elsewhere, is no broken
// promise; only the markers are judged after such commands.
TEST_F(TwoAgents, OnlyHookIdleIsJudgedOnTheInbox) {
  EXPECT_EQ(model.judge_disk({{true, false, 1}, {true, false, 0}}), std::nullopt);
  model.queue(3, 0, "[[m3]] planted", Origin::kInboxFile);
  HookSeen closed;
  closed.stdout_usable = false;
  EXPECT_EQ(model.judge_hook_check(0, closed, false), std::nullopt);
  EXPECT_EQ(model.judge_disk({{true, false, 0}, {true, false, 0}}), std::nullopt);
}

// A tool that takes inbox files in may hand them over in batches, keeping
// .has-messages raised for them; one that leaves them to the poll clears it.
TEST_F(TwoAgents, TheMarkerBesideAnInboxFileLeftIsTheToolsChoice) {
  model.queue(3, 0, "[[m3]] planted", Origin::kInboxFile);
  EXPECT_EQ(model.judge_hook_check(0, handed_over("hello [[m1]]\n"), false), std::nullopt);
  EXPECT_EQ(model.judge_disk({{true, false, 0}, {true, false, 0}}), std::nullopt);
  EXPECT_EQ(model.judge_disk({{false, false, 0}, {true, false, 0}}), std::nullopt);
  EXPECT_EQ(model.judge_drained(0), std::nullopt);
  EXPECT_EQ(model.judge_disk({{true, false, 0}, {true, false, 0}}), std::nullopt);
  EXPECT_EQ(model.judge_hook_check(0, handed_over("[[m3]] planted"), false), std::nullopt);
  EXPECT_EQ(promise_of(model.judge_disk({{true, false, 0}, {true, false, 0}})),
            ".has-messages tells the truth");
  // Taken in by a hook-check whose output nobody read, it waits in the spool.
  model.queue(4, 0, "[[m4]] planted", Origin::kInboxFile);
  HookSeen closed;
  closed.stdout_usable = false;
  EXPECT_EQ(model.judge_hook_check(0, closed, false), std::nullopt);
  EXPECT_EQ(model.judge_disk({{true, false, 0}, {true, false, 0}}), std::nullopt);
}

// An inbox file that is not UTF-8 may come out decoded as the tool likes
// (U+FFFD for the bad bytes): its tag is judged, once and to its own agent.
TEST_F(TwoAgents, AnInboxFileThatIsNotTextMayComeOutDecodedOnce) {
  model.queue(3, 0, "", Origin::kInboxFile, /*exact=*/false);
  EXPECT_EQ(model.judge_hook_check(1, handed_over("[[m2]] <b>"), false), std::nullopt);
  EXPECT_EQ(promise_of(model.judge_hook_check(1, handed_over("x\n[[m3]]\uFFFD("), false)),
            "a message goes only to the agent it was for");
  EXPECT_EQ(promise_of(model.judge_hook_check(0, handed_over("[[m3]]\uFFFD [[m3]]\uFFFD"), false)),
            "every message is handed over exactly once");
  EXPECT_EQ(model.judge_hook_check(0, handed_over("hello [[m1]]\n x\n[[m3]]\uFFFD\uFFFD("), false),
            std::nullopt);
  EXPECT_EQ(promise_of(model.judge_hook_check(0, handed_over("[[m3]]\uFFFD("), false)),
            "every message is handed over exactly once");
}

TEST(Model, AMovedSessionServesItsNewAgent) {
  Model model;
  model.add_agent("a", "s-1");
  model.add_agent("b", "s-2");
  model.move_session(1, "s-1");
  model.move_session(0, "s-3");
  EXPECT_EQ(model.agent_of_session("s-1"), 1u);
  EXPECT_EQ(model.agent_of_session("s-2"), std::nullopt);
}

TEST(HandOverCount, TellsWholeFromCutAndReadsLineEndsAsTheyAre) {
  // The host reads line ends as they are: one rewritten is a changed text.
  EXPECT_EQ(sight("a\r\nb [[m7]]", 7, "a\r\nb [[m7]]", false).whole, 1u);
  EXPECT_EQ(sight("a\nb [[m7]]", 7, "a\r\nb [[m7]]", false).whole, 0u);
  EXPECT_EQ(sight("a\nb [[m7]]", 7, "a\rb [[m7]]", false).whole, 0u);
  const Sighting cut = sight("a [[m7]", 7, "a [[m7]] tail", false);
  EXPECT_FALSE(cut.tag_seen);
  const Sighting changed = sight("A [[m7]] TAIL", 7, "a [[m7]] tail", false);
  EXPECT_TRUE(changed.tag_seen);
  EXPECT_EQ(changed.whole, 0u);
  // [[m7]] is not [[m70]].
  EXPECT_FALSE(sight("[[m70]]", 7, "[[m7]]", false).tag_seen);
  // Each copy counts, found where its tag is, also at the edges.
  EXPECT_EQ(sight("x [[m7]] y\nx [[m7]] y", 7, "x [[m7]] y", false).whole, 2u);
  EXPECT_EQ(sight("[[m7]] y", 7, "x [[m7]] y", false).whole, 0u);
  EXPECT_EQ(sight("x [[m7]] y", 7, "x [[m7]] y\n", true).whole, 1u);
  EXPECT_EQ(sight("x [[m7]] y", 7, "x [[m7]] y\n", false).whole, 0u);
}

// A C0 control's form is the tool's; every other character is not.
TEST(HandOverCount, ControlsComeOutInAnyFormAndTheRestExactly) {
  const std::string sent = "\x1b[31mred [[m7]] fail\x1b[0m\x07 done\x08!";
  struct Row {
    const char* form;
    std::string handed;
    size_t whole;
  };
  const Row rows[] = {
      {"as sent", sent, 1},
      {"left out", "[31mred [[m7]] fail[0m done!", 1},
      {"as \\u escapes", "\\u001b[31mred [[m7]] fail\\u001b[0m\\u0007 done\\u0008!", 1},
      {"as names, around other text", "x <ESC>[31mred [[m7]] fail<ESC>[0m<BEL> done<BS>! y", 1},
      {"twice", sent + "\n" + sent, 2},
      {"a character beside a control lost", "[31mred [[m7]] fail[0 done!", 0},
      {"the text after the last control lost", "[31mred [[m7]] fail[0m done", 0},
      {"pieces out of order", "[[m7]] fail[31mred  done[0m!", 0},
      {"a control's form past its bound",
       "[31mred [[m7]] fail[0m" + std::string(40, '?') + " done!", 0},
  };
  for (const Row& row : rows)
    EXPECT_EQ(sight(row.handed, 7, sent, false).whole, row.whole) << row.form;
  // Only the other C0 controls: tab, line feed and carriage return are text.
  EXPECT_EQ(sight("a b [[m7]]", 7, "a\tb [[m7]]", false).whole, 0u);
}

}  // namespace
}  // namespace hook_chain::model
