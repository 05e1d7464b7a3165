// The dynamic value of every API: empty, bool, signed, unsigned, float, string,
// blob, enumeration, collection or structure (members ordered by name).
//
// A value created by user code is a root: it owns a value context (interned
// texts, page pools) that it creates on first need. Elements and members live
// in their root's context and must not outlive it. Copying or moving a value
// into another tree copies it into that tree's context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/interned_text.h"
#include "binding/page_pool.h"

namespace arx::binding {

class RegisteredType;
class TextTable;
class ValueContext;
class BindingProperty;

enum class PropertyKind : uint8_t {
  kEmpty = 0,
  kBool = 1,
  kSigned = 2,
  kUnsigned = 3,
  kFloat = 4,
  kString = 5,
  kBlob = 6,
  kEnum = 7,
  kCollection = 8,
  kStructure = 9,
};

// The word used for a kind in messages ("empty", "bool", ...).
const char* PropertyKindName(PropertyKind kind);

// A member name of a structure: an interned text of the structure's context.
class MemberKey {
 public:
  explicit MemberKey(InternedText* text) : text_(text) {}
  std::string_view view() const { return text_->view(); }
  InternedText* text() const { return text_; }

 private:
  InternedText* text_;
};

// Byte-wise ascending order of member names.
struct MemberKeyLess {
  using is_transparent = void;
  bool operator()(const MemberKey& a, const MemberKey& b) const { return a.view() < b.view(); }
  bool operator()(const MemberKey& a, std::string_view b) const { return a.view() < b; }
  bool operator()(std::string_view a, const MemberKey& b) const { return a < b.view(); }
};

using Member = std::pair<const MemberKey, BindingProperty>;

// Members of a structure: an array of member records kept in name order, found
// by binary search. Each record has its own block, so a reference to a member
// stays valid while other members come and go.
class MemberMap {
 public:
  using value_type = Member;
  using size_type = size_t;

  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    using pointer = const Member*;
    using reference = const Member&;

    const_iterator() = default;
    explicit const_iterator(Member* const* slot) : slot_(slot) {}
    reference operator*() const { return **slot_; }
    pointer operator->() const { return *slot_; }
    const_iterator& operator++() {
      ++slot_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(slot_++); }
    const_iterator& operator--() {
      --slot_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(slot_--); }
    bool operator==(const const_iterator& other) const { return slot_ == other.slot_; }
    bool operator!=(const const_iterator& other) const { return slot_ != other.slot_; }

   private:
    Member* const* slot_ = nullptr;
  };
  using iterator = const_iterator;

  const_iterator begin() const { return const_iterator(slots_); }
  const_iterator end() const { return const_iterator(slots_ + size_); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator find(std::string_view name) const;
  size_t count(std::string_view name) const { return find(name) != end() ? 1 : 0; }

 private:
  friend class BindingProperty;

  // First slot whose name is not below `name`.
  size_t LowerBound(std::string_view name) const;

  Member** slots_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};

// Enumeration payload: the number and, when known, its registered type.
struct EnumValue {
  int32_t value;
  const RegisteredType* type;
};

class BindingProperty {
 public:
  BindingProperty() noexcept : kind_(PropertyKind::kEmpty), owns_context_(true) {
    payload_.u64 = 0;
  }
  ~BindingProperty();
  BindingProperty(const BindingProperty& other);
  BindingProperty(BindingProperty&& other) noexcept;
  BindingProperty& operator=(const BindingProperty& other);
  BindingProperty& operator=(BindingProperty&& other) noexcept;

  // Shorthands for building values.
  static BindingProperty Bool(bool value);
  static BindingProperty Signed(int64_t value);
  static BindingProperty Unsigned(uint64_t value);
  static BindingProperty Float(double value);
  static BindingProperty String(std::string_view value);
  static BindingProperty Blob(std::span<const uint8_t> bytes);
  static BindingProperty Enum(int32_t value, const RegisteredType* type);
  static BindingProperty Collection();
  static BindingProperty Structure();

  PropertyKind kind() const { return kind_; }
  bool IsEmpty() const { return kind_ == PropertyKind::kEmpty; }
  bool IsRoot() const { return owns_context_; }

  // Setting a kind first releases what the old kind held.
  void Clear();  // back to empty
  void SetBool(bool value);
  void SetSigned(int64_t value);
  void SetUnsigned(uint64_t value);
  void SetFloat(double value);
  void SetString(std::string_view value);  // interned in the context
  // The same with `text` already interned in this value's tree (Texts()): one
  // more use of it, no hashing.
  void SetString(InternedText* text);
  void SetBlob(std::span<const uint8_t> bytes);  // copied
  void SetEnum(int32_t value, const RegisteredType* type);
  // Make the value an empty collection or structure (unless it already is one
  // with content: then it is emptied).
  void SetCollection();
  void SetStructure();

  // Raw payloads; each is meaningful only for its own kind.
  bool bool_value() const { return payload_.b; }
  int64_t signed_value() const { return payload_.i64; }
  uint64_t unsigned_value() const { return payload_.u64; }
  double float_value() const { return payload_.f64; }
  std::string_view string_value() const;
  std::span<const uint8_t> blob_value() const;
  EnumValue enum_value() const;

  // Collections and structures.
  size_t size() const;         // elements or members; 0 for other kinds
  void Reserve(size_t count);  // room for elements of collections or members of structures
  // The element at `index`; a collection grows to reach it (other kinds become
  // a collection first).
  BindingProperty& At(size_t index);
  BindingProperty& Append();
  const BindingProperty* Get(size_t index) const;
  std::span<BindingProperty> elements();
  std::span<const BindingProperty> elements() const;
  // The member `name`, created empty when missing (other kinds become a
  // structure first).
  BindingProperty& operator[](std::string_view name);
  // The same, with `text_hash` = TextTable::Hash(name) computed ahead.
  BindingProperty& FindOrAddMember(std::string_view name, size_t text_hash);
  // The same with `name` already interned in this value's tree (Texts()): no
  // hashing, and members that come in name order are appended.
  BindingProperty& FindOrAddMember(InternedText* name);
  // The interning table of this value's tree (created on first need).
  TextTable& Texts();
  const BindingProperty* Find(std::string_view name) const;
  BindingProperty* Find(std::string_view name);
  bool Remove(std::string_view name);
  // Members in name order; an empty map for other kinds.
  const MemberMap& members() const;

  // Reading with conversion.
  bool AsBool() const;
  int64_t AsSigned(int64_t fallback = 0) const;
  std::string AsText() const;

  // Deep comparison of kind and content (floats by value, enumerations by number
  // and type).
  bool operator==(const BindingProperty& other) const;

  // Users of `text` in this value's interning table (0 when not interned).
  size_t InternedCount(std::string_view text) const;

 private:
  friend class PropertyTree;

  union Payload {
    bool b;
    int64_t i64;
    uint64_t u64;
    double f64;
    InternedText* text;
    void* block;
  };

  ValueContext* EnsureContext();
  void Release();
  void CopyFrom(const BindingProperty& other);
  // Copies one node; the children of a container are left on `pending` as (target,
  // source) pairs, so that a deep tree is copied without recursion.
  void CopyNode(const BindingProperty& other,
                std::vector<std::pair<BindingProperty*, const BindingProperty*>>& pending);
  // Structures: members are released and their records freed.
  void ReleaseMembers(MemberMap& map);
  void ReserveMembers(size_t count);
  // A new empty member named `name` (a counted record) at slot `index`.
  BindingProperty& NewMember(size_t index, InternedText* name);

  Payload payload_;
  ValueContext* context_ = nullptr;
  PropertyKind kind_;
  bool owns_context_;  // roots own their context; members and elements do not
};

}  // namespace arx::binding
