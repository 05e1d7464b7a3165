#include "chat/core/state_machine.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace arx::chat::hsm {
namespace {

struct Recorder;
using Machine = StateMachine<Recorder, std::string>;
using State = Machine::HsmState;
using Action = Machine::HsmAction;
using Calls = std::vector<std::string>;

// The owner: collects what the actions saw, and lets an action drive the
// machine again the way an owner method would.
struct Recorder {
  Machine* machine = nullptr;
  std::vector<std::string> calls;
  std::vector<bool> nestedResults;
};

// Entry and exit actions must see their own state as current; a mismatch shows
// up in the record as "+A1@A" rather than "+A1".
Action Enter(std::string state) {
  return [state](const Machine& m) {
    m.Owner()->calls.push_back("+" + state +
                               (m.CurrentStateName() == state ? "" : "@" + m.CurrentStateName()));
  };
}
Action Exit(std::string state) {
  return [state](const Machine& m) {
    m.Owner()->calls.push_back("-" + state +
                               (m.CurrentStateName() == state ? "" : "@" + m.CurrentStateName()));
  };
}
// Transition actions run between exits and entries, so they record where that
// leaves the machine.
Action Act(std::string tag) {
  return [tag](const Machine& m) { m.Owner()->calls.push_back(tag + "@" + m.CurrentStateName()); };
}
// Handles another event from inside an action, as an owner's method would.
Action Nested(std::string event) {
  return [event](const Machine& m) {
    Recorder* owner = m.Owner();
    owner->nestedResults.push_back(owner->machine->ProcessEvent(event));
  };
}

// R ─┬─ A ─┬─ A1        Z (a second, unrelated root)
//    │     └─ A2
//    ├─ B ─── B1
//    ├─ C
//    ├─ D   (initial transition to B1, which is not below it)
//    └─ N   (its entry handles "bounce" at once, which leads to C)
extern const State kR, kA, kA1, kA2, kB, kB1, kC, kD, kN, kZ;

const State kR{.name = "R",
               .onEntry = Enter("R"),
               .onExit = Exit("R"),
               .initial = {.target = &kA},
               .transitions = {{"ping", nullptr, Act("ping")},
                               {"shadow", nullptr, Act("R.shadow")},
                               {"go-b", &kB, Act("go-b")},
                               {"go-c", &kC},
                               {"go-d", &kD},
                               {"go-z", &kZ, Act("go-z")}}};
const State kA{.name = "A",
               .parent = &kR,
               .onEntry = Enter("A"),
               .onExit = Exit("A"),
               .initial = {.target = &kA1, .action = Act("A.init")},
               .transitions = {{"shadow", nullptr, Act("A.shadow")}, {"nop"}}};
const State kA1{.name = "A1",
                .parent = &kA,
                .onEntry = Enter("A1"),
                .onExit = Exit("A1"),
                .transitions = {{"up", &kA, Act("up")},
                                {"self", &kA1, Act("self")},
                                {"go-a2", &kA2, Act("go-a2")},
                                {"go-n", &kN}}};
const State kA2{.name = "A2", .parent = &kA, .onEntry = Enter("A2"), .onExit = Exit("A2")};
const State kB{.name = "B",
               .parent = &kR,
               .onEntry = Enter("B"),
               .onExit = Exit("B"),
               .initial = {.target = &kB1, .action = Act("B.init")}};
const State kB1{.name = "B1",
                .parent = &kB,
                .onEntry = Enter("B1"),
                .onExit = Exit("B1"),
                .transitions = {{"go-a1", &kA1, Act("go-a1")}}};
const State kC{.name = "C", .parent = &kR, .onEntry = Enter("C"), .onExit = Exit("C")};
const State kD{.name = "D",
               .parent = &kR,
               .onEntry = Enter("D"),
               .onExit = Exit("D"),
               .initial = {.target = &kB1, .action = Act("D.init")}};
const State kN{.name = "N",
               .parent = &kR,
               .onEntry = Nested("bounce"),
               .onExit = Exit("N"),
               .transitions = {{"bounce", &kC, Act("bounce")}}};
const State kZ{.name = "Z", .onEntry = Enter("Z"), .onExit = Exit("Z")};

class StateMachineTest : public ::testing::Test {
 protected:
  StateMachineTest() { owner_.machine = &machine_; }

  // Enters the tree, which settles in A1, then replays `setup` and forgets
  // what those steps recorded.
  void EnterAndReplay(const std::vector<std::string>& setup) {
    machine_.EnterRoot();
    for (const std::string& event : setup) ASSERT_TRUE(machine_.ProcessEvent(event)) << event;
    owner_.calls.clear();
  }

  Recorder owner_;
  Machine machine_{&owner_, "TestMachine", kR};
};

TEST_F(StateMachineTest, ConstructionRunsNothingAndEnterRootDescendsThroughInitials) {
  EXPECT_EQ(&machine_.CurrentState(), &kR);
  EXPECT_EQ(machine_.Owner(), &owner_);
  EXPECT_TRUE(owner_.calls.empty());

  machine_.EnterRoot();
  EXPECT_EQ(owner_.calls, (Calls{"+R", "+A", "A.init@A", "+A1"}));
  EXPECT_EQ(machine_.CurrentStateName(), "A1");
  EXPECT_TRUE(machine_.IsIn(kA1));
  EXPECT_TRUE(machine_.IsIn(kA));
  EXPECT_TRUE(machine_.IsIn(kR));
  EXPECT_FALSE(machine_.IsIn(kA2));
  EXPECT_FALSE(machine_.IsIn(kB));
}

struct EventCase {
  const char* label;
  std::vector<std::string> setup;
  std::string event;
  bool handled;
  std::vector<std::string> calls;
  const State* final;
};

// Keeps test listings readable: the label instead of the case's bytes.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.label; }

class StateMachineEventTest : public StateMachineTest,
                              public ::testing::WithParamInterface<EventCase> {};

TEST_P(StateMachineEventTest, RunsActionsInOrderAndSettles) {
  const EventCase& c = GetParam();
  EnterAndReplay(c.setup);

  EXPECT_EQ(machine_.ProcessEvent(c.event), c.handled);
  EXPECT_EQ(owner_.calls, c.calls);
  EXPECT_EQ(machine_.CurrentStateName(), c.final->name);
  EXPECT_TRUE(owner_.nestedResults.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StateMachineEventTest,
    ::testing::Values(
        EventCase{"RootEventInLeaf", {}, "ping", true, {"ping@A1"}, &kA1},
        EventCase{"RootEventInOtherBranch", {"go-b"}, "ping", true, {"ping@B1"}, &kB1},
        EventCase{"OwnEntryShadowsParents", {}, "shadow", true, {"A.shadow@A1"}, &kA1},
        EventCase{
            "AncestorsEntryWhereStateHasNone", {"go-b"}, "shadow", true, {"R.shadow@B1"}, &kB1},
        EventCase{"AcrossBranchesThenInitial",
                  {},
                  "go-b",
                  true,
                  {"-A1", "-A", "go-b@R", "+B", "B.init@B", "+B1"},
                  &kB1},
        // Intermediate states on the way down are entered without their own
        // initial transitions: only the target's runs.
        EventCase{"DownIntoNestedTarget",
                  {"go-b"},
                  "go-a1",
                  true,
                  {"-B1", "-B", "go-a1@R", "+A", "+A1"},
                  &kA1},
        EventCase{"ToSiblingKeepsParent", {}, "go-a2", true, {"-A1", "go-a2@A", "+A2"}, &kA2},
        EventCase{"ToAncestorEntersNothing", {}, "up", true, {"-A1", "up@A"}, &kA},
        EventCase{"ToSelfRunsOnlyTheAction", {}, "self", true, {"self@A1"}, &kA1},
        EventCase{"NeitherTargetNorAction", {}, "nop", true, {}, &kA1},
        EventCase{"TargetWithoutInitial", {}, "go-c", true, {"-A1", "-A", "+C"}, &kC},
        EventCase{"Unhandled", {}, "bogus", false, {}, &kA1},
        EventCase{"UnhandledAfterMove", {"go-c"}, "go-a1", false, {}, &kC},
        EventCase{"UnrelatedRootsRunNothing", {}, "go-z", false, {}, &kA1},
        EventCase{"InitialToNonDescendantIgnored", {}, "go-d", true, {"-A1", "-A", "+D"}, &kD}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return info.param.label; });

TEST_F(StateMachineTest, EventFromEntryActionIsHandledBeforeTheOuterReturns) {
  EnterAndReplay({});

  EXPECT_TRUE(machine_.ProcessEvent("go-n"));
  // N's entry handled "bounce" from N itself, leaving N before the outer
  // transition finished; N's initial (none) is all that remained of it.
  EXPECT_EQ(owner_.calls, (Calls{"-A1", "-A", "-N", "bounce@R", "+C"}));
  EXPECT_EQ(owner_.nestedResults, std::vector<bool>{true});
  EXPECT_EQ(&machine_.CurrentState(), &kC);
  EXPECT_TRUE(machine_.IsIn(kR));
  EXPECT_FALSE(machine_.IsIn(kN));
}

}  // namespace
}  // namespace arx::chat::hsm
