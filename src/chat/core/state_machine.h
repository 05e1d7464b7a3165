// A small hierarchical state machine. The state tree and its transition
// tables are immutable data that outlive every machine built on them; a
// machine keeps only its current state, so one tree serves any number of
// machines. Events are handled synchronously on the caller's thread.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/log.h"

namespace arx::chat::hsm {

template <typename OwnerT, typename EventT>
class StateMachine {
 public:
  // Actions get the machine rather than the owner so that one static table can
  // serve every owner instance; the owner is reached through `Owner()`.
  using HsmAction = std::function<void(const StateMachine&)>;
  using EventNameFn = std::function<std::string(const EventT&)>;

  struct HsmState;

  // Empty members default, so tables name only what a state or transition has.
  struct HsmTransition {
    // Left empty for an initial transition.
    EventT event{};
    // Null: nothing is exited or entered, only the action runs.
    const HsmState* target = nullptr;
    HsmAction action{};
  };

  struct HsmState {
    std::string name{};
    const HsmState* parent = nullptr;
    HsmAction onEntry{};
    HsmAction onExit{};
    // Its target, when set, is the descendant entered right after this state.
    HsmTransition initial{};
    // Searched in order; the first entry for an event wins.
    std::vector<HsmTransition> transitions{};
  };

  // Runs nothing: the owner calls `EnterRoot` once it is ready for actions.
  // `eventName` renders events for diagnostics; events that are text need none.
  StateMachine(OwnerT* owner, std::string name, const HsmState& root, EventNameFn eventName = {})
      : owner_(owner),
        name_(std::move(name)),
        root_(&root),
        current_(&root),
        eventName_(std::move(eventName)) {}

  // The owner and the actions keep pointers to the machine.
  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  void EnterRoot() {
    current_ = root_;
    Run(root_->onEntry);
    TakeInitialTransition();
  }

  void TakeInitialTransition() {
    const HsmTransition& initial = current_->initial;
    if (initial.target == nullptr) return;
    if (initial.target == current_ || !IsDescendant(*initial.target, *current_)) {
      runtime::Trace(
          "State machine '%s': The initial transition from state '%s' to state '%s' is invalid "
          "because the target state is not a descendant. The transition will be ignored.",
          name_.c_str(), current_->name.c_str(), initial.target->name.c_str());
      return;
    }
    Perform(initial, initial.event);
  }

  // True when a transition was found, even one that does nothing. An action
  // may call this again on the same machine: that event is handled at once,
  // from the state reached by then, and the outer transition goes on after it.
  bool ProcessEvent(const EventT& event) {
    for (const HsmState* state = current_; state != nullptr; state = state->parent) {
      auto found = std::find_if(state->transitions.begin(), state->transitions.end(),
                                [&](const HsmTransition& t) { return t.event == event; });
      if (found != state->transitions.end()) return Perform(*found, event);
    }
    runtime::Trace(
        "State machine '%s': Event '%s' is not handled by state '%s', or its ancestors. The "
        "event will be ignored.",
        name_.c_str(), EventName(event).c_str(), current_->name.c_str());
    return false;
  }

  const HsmState& CurrentState() const { return *current_; }
  const std::string& CurrentStateName() const { return current_->name; }
  const std::string& Name() const { return name_; }
  OwnerT* Owner() const { return owner_; }

  // True when the current state is `state` or lies below it.
  bool IsIn(const HsmState& state) const { return IsDescendant(*current_, state); }

 private:
  static bool IsDescendant(const HsmState& state, const HsmState& ancestor) {
    for (const HsmState* s = &state; s != nullptr; s = s->parent) {
      if (s == &ancestor) return true;
    }
    return false;
  }

  bool Perform(const HsmTransition& transition, const EventT& event) {
    // Both lists are fixed before any action runs: a nested event moves
    // `current_`, but this transition still finishes the path it began.
    std::vector<const HsmState*> exits;
    std::vector<const HsmState*> entries;
    const HsmState* source = current_;
    if (transition.target != nullptr && transition.target != source) {
      for (const HsmState* s = source; s != nullptr; s = s->parent) exits.push_back(s);
      for (const HsmState* s = transition.target; s != nullptr; s = s->parent) {
        entries.push_back(s);
      }
      if (exits.back() != entries.back()) {
        runtime::Trace(
            "State machine '%s': The transition from state '%s' to state '%s' on event '%s' is "
            "invalid because the states do not share a common ancestry. The event will be "
            "ignored.",
            name_.c_str(), source->name.c_str(), transition.target->name.c_str(),
            EventName(event).c_str());
        return false;
      }
      while (!exits.empty() && !entries.empty() && exits.back() == entries.back()) {
        exits.pop_back();
        entries.pop_back();
      }
      std::reverse(entries.begin(), entries.end());
    }
    for (const HsmState* state : exits) {
      Run(state->onExit);
      current_ = state->parent;
    }
    Run(transition.action);
    for (const HsmState* state : entries) {
      current_ = state;
      Run(state->onEntry);
    }
    if (!entries.empty()) TakeInitialTransition();
    return true;
  }

  void Run(const HsmAction& action) const {
    if (action) action(*this);
  }

  std::string EventName(const EventT& event) const {
    if (eventName_) return eventName_(event);
    if constexpr (std::is_convertible_v<const EventT&, std::string_view>) {
      return std::string(std::string_view(event));
    } else {
      return "?";
    }
  }

  OwnerT* owner_;
  std::string name_;
  const HsmState* root_;
  const HsmState* current_;
  EventNameFn eventName_;
};

}  // namespace arx::chat::hsm
