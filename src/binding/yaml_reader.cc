/*
 * Builds a BindingProperty tree from YAML text by pulling libyaml events one at a time and writing
 * each value straight into its place. A stack of frames holds the open containers, and a mapping's
 * frame alternates between waiting for a key and waiting for that key's value. Finished anchored
 * values are stored as copies and aliases paste further copies, with both charged to one budget.
 * Handlers report failures in a shared result, which ends the event loop, and the tree is handed
 * out only if that result is still ok.
 */
#include "binding/yaml_reader.h"

#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "binding/native_conversion.h"
#include "binding/nesting_limit.h"
#include "binding/text_format.h"

namespace arx::binding {
namespace {

// libyaml expands the short form, so "!!int" arrives as the full tag compared here.
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

// Words are compared exactly: "tRue" stays text, while an unquoted "y" or "on" becomes a boolean.
bool IsTrueWord(std::string_view t) {
  for (const char* w : {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (t == w) return true;
  }
  return false;
}

bool IsFalseWord(std::string_view t) {
  for (const char* w :
       {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (t == w) return true;
  }
  return false;
}

bool IsDecimalInteger(std::string_view t) {
  size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  if (i == t.size()) return false;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

// Plain scalars that read as numbers: floats when they have a fraction,
// otherwise unsigned or (when negative) signed integers.
bool TypePlainNumber(std::string_view text, BindingProperty& slot) {
  if (text.empty()) return false;
  std::string copy(text);
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  // The number must fill the whole text, so "12ab" is refused. Infinity is refused too, whether
  // spelled out or overflowed as in "1e999", and such a scalar ends up as text.
  if (end != copy.c_str() + copy.size() || std::isinf(value)) return false;
  double whole = 0;
  // Only a real fraction makes a float: "1.0" and "1e3" go on as the integers 1 and 1000. NaN is
  // tested first because it has no whole part to compare.
  if (std::isnan(value) || std::modf(value, &whole) != 0.0) {
    slot.SetFloat(value);
    return true;
  }
  // Integers are read exactly where the text allows it; values beyond 64 bits
  // stay floats rather than wrap.
  if (value < 0) {
    if (value < -9223372036854775808.0) {
      slot.SetFloat(value);
    } else if (IsDecimalInteger(text)) {
      errno = 0;
      // A double holds 53 bits, so 9007199254740993 taken from `value` would lose its last digit;
      // the text is parsed again to keep it.
      long long exact = std::strtoll(copy.c_str(), nullptr, 10);
      // -9223372036854775809 rounds to the lower bound as a double and passes the test above, but
      // strtoll reports a range error; the cast then gives the bound itself.
      slot.SetSigned(errno == ERANGE ? static_cast<int64_t>(value) : exact);
    } else {
      slot.SetSigned(static_cast<int64_t>(value));
    }
  } else {
    if (value >= 18446744073709551616.0) {
      slot.SetFloat(value);
    } else if (IsDecimalInteger(text)) {
      errno = 0;
      unsigned long long exact = std::strtoull(copy.c_str(), nullptr, 10);
      slot.SetUnsigned(errno == ERANGE ? static_cast<uint64_t>(value) : exact);
    } else {
      slot.SetUnsigned(static_cast<uint64_t>(value));
    }
  }
  return true;
}

// Walks with a work list: an anchored tree may be as deep as the nesting bound.
size_t CountValues(const BindingProperty& value) {
  size_t count = 0;
  std::vector<const BindingProperty*> pending{&value};
  while (!pending.empty()) {
    const BindingProperty* node = pending.back();
    pending.pop_back();
    // Containers count as well as leaves: [1, [2, 3]] makes 5. Keys are not counted.
    ++count;
    for (const BindingProperty& element : node->elements()) pending.push_back(&element);
    for (const auto& [key, member] : node->members()) pending.push_back(&member);
  }
  return count;
}

// libyaml leaves an absent anchor or tag null; the handlers see it as empty and take that to mean
// none.
std::string_view View(const yaml_char_t* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

class YamlReader {
 public:
  YamlReader(std::string_view text, BindingResult& result)
      : text_(text),
        result_(result),
        alias_budget_(std::max(kYamlAliasFloor, text.size() * kYamlAliasValuesPerByte)) {}

  void Run(BindingProperty& root) {
    root_ = &root;
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) {
      result_.Fail("YAML parser error: out of memory. At line: 0 col: 0");
      return;
    }
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
    // libyaml reads the text in place with an explicit length, so it needs no terminating zero but
    // must outlive the parser.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text_.data()),
                                 text_.size());
    bool done = false;
    while (!done && result_.ok()) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) {
        // libyaml counts lines and columns from zero, messages from one.
        result_.Fail(FormatText("YAML parser error: %1. At line: %2 col: %3",
                                parser.problem ? parser.problem : "unknown error",
                                parser.problem_mark.line + 1, parser.problem_mark.column + 1));
        break;
      }
      done = event.type == YAML_STREAM_END_EVENT;
      Handle(event);
      // The handlers' views point into the event, so whatever they keep must be copied before this
      // call.
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
  }

 private:
  // The node pointers aim into the tree being built. They hold because a container receives
  // nothing new while one of its children is open.
  struct Frame {
    BindingProperty* node;
    bool is_map;
    bool expect_key;
    // The member chosen by the latest key; meaningful only while expect_key is false.
    BindingProperty* pending;
    std::string anchor;
    // Container levels inside this one so far, pasted aliases included.
    size_t inner_depth = 0;
  };

  void FailAt(std::string_view message, const yaml_event_t& event) {
    result_.Fail(FormatText("%1 At line: %2 col: %3", message, event.start_mark.line + 1,
                            event.start_mark.column + 1));
  }

  bool InKeyPosition() const {
    return !stack_.empty() && stack_.back().is_map && stack_.back().expect_key;
  }

  // Appends an element each time the top frame is a sequence, so it is called once per value and
  // after the checks. For a mapping the key must have been read already.
  BindingProperty* Slot() {
    if (stack_.empty()) {
      root_assigned_ = true;
      return root_;
    }
    Frame& top = stack_.back();
    return top.is_map ? top.pending : &top.node->Append();
  }

  // A value went into the current slot: a mapping now expects its next key.
  void Completed() {
    if (!stack_.empty() && stack_.back().is_map) stack_.back().expect_key = true;
  }

  bool Charge(size_t values, std::string_view what, const yaml_event_t& event) {
    // The total only rises. An anchored [1, 2] costs 3 when recorded and 3 more for each alias, so
    // two aliases bring it to 9.
    copied_ += values;
    if (copied_ <= alias_budget_) return true;
    result_.Fail(
        FormatText("YAML anchors and aliases copy more than %1 values. %2 At line: %3 col: %4",
                   alias_budget_, what, event.start_mark.line + 1, event.start_mark.column + 1));
    return false;
  }

  bool CheckNewAnchor(std::string_view anchor, const yaml_event_t& event) {
    if (anchor.empty()) return true;
    // Both sets are needed: a container's anchor stays in open_anchors_ until it closes and moves
    // to anchors_ only then.
    if (anchors_.count(std::string(anchor)) || open_anchors_.count(std::string(anchor))) {
      FailAt(FormatText("Duplicate occurrence of anchor \"%1\".", anchor), event);
      return false;
    }
    return true;
  }

  bool RecordAnchor(const std::string& anchor, const BindingProperty& value, size_t depth,
                    const yaml_event_t& event) {
    size_t values = CountValues(value);
    // Charged before the copy is made, so a value over the budget is counted but never duplicated.
    if (!Charge(values, FormatText("Anchor \"%1\".", anchor), event)) return false;
    anchors_[anchor] = Anchored{std::make_unique<BindingProperty>(value), values, depth};
    return true;
  }

  bool FailNesting(const yaml_event_t& event) {
    FailAt(FormatText("YAML nesting deeper than %1 levels.", kMaxNesting), event);
    return false;
  }

  // A value `depth` container levels deep went into the current slot.
  void Nested(size_t depth) {
    if (!stack_.empty()) stack_.back().inner_depth = std::max(stack_.back().inner_depth, depth);
  }

  void Handle(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        // A document without content still yields an empty scalar for the root, so a start event
        // after that means a second document.
        if (root_assigned_) result_.Fail("Multi-document YAML is not supported.");
        break;
      case YAML_SEQUENCE_START_EVENT:
        Open(event, false, View(event.data.sequence_start.anchor));
        break;
      case YAML_MAPPING_START_EVENT:
        Open(event, true, View(event.data.mapping_start.anchor));
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        Close(event);
        break;
      case YAML_SCALAR_EVENT:
        Scalar(event);
        break;
      case YAML_ALIAS_EVENT:
        Alias(event);
        break;
      default:
        break;
    }
  }

  void Open(const yaml_event_t& event, bool is_map, std::string_view anchor) {
    if (InKeyPosition()) {
      FailAt(is_map ? "Unexpected start of mapping." : "Unexpected start of sequence.", event);
      return;
    }
    if (!CheckNewAnchor(anchor, event)) return;
    // Checked before Slot, so a refused container leaves no empty element behind.
    if (stack_.size() >= kMaxNesting) {
      FailNesting(event);
      return;
    }
    BindingProperty* slot = Slot();
    if (is_map) {
      slot->SetStructure();
    } else {
      slot->SetCollection();
    }
    if (!anchor.empty()) open_anchors_.emplace(anchor);
    // The second is_map sets expect_key: a mapping starts by waiting for a key, a sequence never
    // waits for one. Slot had to run before this push, while the parent was still on top.
    stack_.push_back(Frame{slot, is_map, is_map, nullptr, std::string(anchor)});
  }

  void Close(const yaml_event_t& event) {
    if (stack_.empty()) return;
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    // For {a: [1]} the list closes with depth 1 and passes it to the mapping, which then closes
    // with depth 2.
    size_t depth = frame.inner_depth + 1;
    if (!frame.anchor.empty()) {
      // From here on the anchor is no longer open, so later aliases find the finished copy instead
      // of being taken for cycles.
      open_anchors_.erase(frame.anchor);
      if (!RecordAnchor(frame.anchor, *frame.node, depth, event)) return;
    }
    Nested(depth);
    Completed();
  }

  void Scalar(const yaml_event_t& event) {
    const auto& scalar = event.data.scalar;
    std::string_view text(reinterpret_cast<const char*>(scalar.value), scalar.length);
    std::string_view tag = View(scalar.tag);
    std::string_view anchor = View(scalar.anchor);
    if (!CheckNewAnchor(anchor, event)) return;
    if (InKeyPosition()) {
      // Keys are always text: an unquoted 1 becomes the key "1", and a tag other than the string
      // tag is refused.
      if (!tag.empty() && tag != kStrTag) {
        FailAt("Invalid mapping key. Only string scalar keys are allowed.", event);
        return;
      }
      // An anchored key is stored as text, so a later alias to it gives the string "1", not a
      // number.
      if (!anchor.empty() &&
          !RecordAnchor(std::string(anchor), BindingProperty::String(text), 0, event)) {
        return;
      }
      Frame& top = stack_.back();
      top.pending = &(*top.node)[text];
      top.expect_key = false;
      return;
    }
    BindingProperty* slot = Slot();
    if (!TypeScalar(text, tag, scalar.style, *slot)) return;
    if (!anchor.empty() && !RecordAnchor(std::string(anchor), *slot, 0, event)) return;
    Completed();
  }

  bool TypeScalar(std::string_view text, std::string_view tag, yaml_scalar_style_t style,
                  BindingProperty& slot) {
    if (!tag.empty()) {
      // The conversions get the reader's own result to report to; on false, Scalar merely returns,
      // and the event loop stops on the recorded failure.
      ConversionContext context{nullptr, "yaml", &result_};
      BindingProperty input = BindingProperty::String(text);
      if (tag == kStrTag) {
        slot.SetString(text);
      } else if (tag == kIntTag) {
        // The sign picks the range: "-5" is stored as signed, "5" as unsigned, which lets positive
        // values use all 64 bits.
        if (!text.empty() && text[0] == '-') {
          int64_t value = 0;
          if (!AssignSigned(input, INT64_MIN, INT64_MAX, "int64_t", value, context)) return false;
          slot.SetSigned(value);
        } else {
          uint64_t value = 0;
          if (!AssignUnsigned(input, UINT64_MAX, "uint64_t", value, context)) return false;
          slot.SetUnsigned(value);
        }
      } else if (tag == kFloatTag) {
        double value = 0;
        if (!AssignFloating(input, DBL_MAX, "double", value, context)) return false;
        slot.SetFloat(value);
      } else if (tag == kBoolTag) {
        if (IsTrueWord(text)) {
          slot.SetBool(true);
        } else if (IsFalseWord(text)) {
          slot.SetBool(false);
        } else {
          // A word that is no boolean clears the slot instead of failing.
          slot.Clear();
        }
      } else {
        result_.Fail(FormatText("Unsupported YAML tag '%1'.", tag));
        return false;
      }
      return true;
    }
    // Quoted and block scalars skip the guessing below, so "12" in quotes stays text.
    if (style != YAML_PLAIN_SCALAR_STYLE) {
      slot.SetString(text);
      return true;
    }
    // The first rule that fits wins. The empty case is a key with nothing after its colon.
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
      slot.Clear();
    } else if (TypePlainNumber(text, slot)) {
    } else if (IsTrueWord(text)) {
      slot.SetBool(true);
    } else if (IsFalseWord(text)) {
      slot.SetBool(false);
    } else {
      slot.SetString(text);
    }
    return true;
  }

  void Alias(const yaml_event_t& event) {
    std::string name(View(event.data.alias.anchor));
    // Tested first because an open anchor is not in anchors_ yet and would be reported as
    // undefined.
    if (open_anchors_.count(name)) {
      FailAt(FormatText("Cannot deserialize cyclic aliases. Alias \"%1\".", name), event);
      return;
    }
    auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      FailAt(FormatText("Undefined alias encountered: \"%1\".", name), event);
      return;
    }
    const Anchored& anchored = it->second;
    // The copy nests as deep inside this document as it did where it was anchored.
    if (stack_.size() + anchored.depth > kMaxNesting) {
      FailNesting(event);
      return;
    }
    if (!Charge(anchored.values, FormatText("Alias \"%1\".", name), event)) return;
    if (InKeyPosition()) {
      // The stored kind decides: an anchored plain 5 was typed as a number and cannot serve as a
      // key, a quoted "5" can.
      if (anchored.value->kind() != PropertyKind::kString) {
        FailAt("Invalid mapping key. Only string scalar keys are allowed.", event);
        return;
      }
      Frame& top = stack_.back();
      top.pending = &(*top.node)[anchored.value->string_value()];
      top.expect_key = false;
      return;
    }
    *Slot() = *anchored.value;
    // Passes the pasted levels on to the enclosing container, so that anchoring that one in turn
    // records its true depth.
    Nested(anchored.depth);
    Completed();
  }

  struct Anchored {
    std::unique_ptr<BindingProperty> value;
    // Counted once when recorded, so an alias can be charged without walking the tree again.
    size_t values = 0;
    size_t depth = 0;  // container levels; 0 for a scalar
  };

  std::string_view text_;
  BindingResult& result_;
  BindingProperty* root_ = nullptr;
  bool root_assigned_ = false;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::unordered_set<std::string> open_anchors_;
  size_t alias_budget_;
  size_t copied_ = 0;
};

}  // namespace

BindingResult ReadYaml(std::string_view text) {
  BindingResult result;
  BindingProperty value;
  YamlReader reader(text, result);
  reader.Run(value);
  // After a failure the half-built tree is dropped and the result carries only the error.
  if (result.ok()) result.value() = std::move(value);
  return result;
}

}  // namespace arx::binding
