/*
 * Implements a dynamic value as a small tagged record: scalars sit directly in the payload union,
 * while texts, blobs, enumerations, collections and structures live in blocks of the tree's shared
 * value context. Setters put the context in place when a kind needs one, release the old content
 * and store the payload and kind together, so the kind tells Release which blocks to give back.
 * Children borrow the context pointer of their container, so a root can drop a whole tree by
 * deleting its context. Copies between trees rebuild nodes in the target's context, while moves
 * between roots hand the context over. Structures keep an array of member pointers sorted by name,
 * and the lookup, insert and remove paths rely on that order.
 */
#include "binding/binding_property.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "binding/base64.h"
#include "binding/value_context.h"

namespace arx::binding {
namespace {

// Collection payload. Elements are moved by plain copies of their bytes: a
// value holds no pointer to itself, so relocating it is safe.
struct PropertyArray {
  BindingProperty* data;
  uint32_t size;
  // Slots allocated in data. The byte count handed back to the pool is computed from it, so data
  // and capacity must change together.
  uint32_t capacity;
};

// Blob payload as three pointers: the bytes in use are [begin, end), and capacity - begin is the
// size passed to the pool when the bytes are freed.
struct BlobArray {
  uint8_t* begin;
  uint8_t* end;
  uint8_t* capacity;
};

// Gives members() something to return by reference for kinds that have no map; the one static
// instance is shared and stays empty.
const MemberMap& EmptyMembers() {
  static const MemberMap empty;
  return empty;
}

}  // namespace

const char* PropertyKindName(PropertyKind kind) {
  switch (kind) {
    case PropertyKind::kEmpty:
      return "empty";
    case PropertyKind::kBool:
      return "bool";
    case PropertyKind::kSigned:
      return "signed";
    case PropertyKind::kUnsigned:
      return "unsigned";
    case PropertyKind::kFloat:
      return "float";
    case PropertyKind::kString:
      return "string";
    case PropertyKind::kBlob:
      return "blob";
    case PropertyKind::kEnum:
      return "enum";
    case PropertyKind::kCollection:
      return "collection";
    case PropertyKind::kStructure:
      return "structure";
  }
  // Reached only when the argument holds a number outside the enumerators, for example after a
  // cast from raw data.
  return "unknown";
}

// A root skips the walk over its content, and deleting a null context is fine for a root that
// never needed one. An element or member must release its own payload, because the context lives
// on without it.
BindingProperty::~BindingProperty() {
  if (owns_context_) {
    // The context holds every block of the tree: dropping it frees them all.
    delete context_;
  } else {
    Release();
  }
}

// Starts as an empty root without a context; CopyFrom creates one only if the source holds
// something that needs it, so copying a number allocates no context.
BindingProperty::BindingProperty(const BindingProperty& other)
    : kind_(PropertyKind::kEmpty), owns_context_(true) {
  payload_.u64 = 0;
  CopyFrom(other);
}

BindingProperty::BindingProperty(BindingProperty&& other) noexcept
    : kind_(PropertyKind::kEmpty), owns_context_(true) {
  payload_.u64 = 0;
  // Payload pointers refer to blocks of the context, so both move together. The source is left as
  // an empty root without a context and can be used again: its next string or container creates a
  // new one.
  if (other.owns_context_) {
    payload_ = other.payload_;
    context_ = other.context_;
    kind_ = other.kind_;
    other.context_ = nullptr;
    other.kind_ = PropertyKind::kEmpty;
    other.payload_.u64 = 0;
  } else {
    // A member moved out of its tree becomes a root of its own.
    CopyFrom(other);
    other.Clear();
  }
}

BindingProperty& BindingProperty::operator=(const BindingProperty& other) {
  if (this == &other) return *this;
  // Copy into this tree first: `other` may live inside this value.
  BindingProperty copy;
  // The temporary borrows this tree's context without owning it, so the blocks it builds can be
  // handed over as they are and its destructor will not delete the context.
  copy.context_ = EnsureContext();
  copy.owns_context_ = false;
  copy.CopyFrom(other);
  Release();
  payload_ = copy.payload_;
  kind_ = copy.kind_;
  // Ownership of the payload has passed to this value. Marking the temporary empty turns the
  // Release in its destructor into a no-op; otherwise the blocks just taken over would be freed.
  copy.kind_ = PropertyKind::kEmpty;
  return *this;
}

BindingProperty& BindingProperty::operator=(BindingProperty&& other) noexcept {
  if (this == &other) return *this;
  // Between two roots the old content needs no walk: deleting the context frees it at once, and
  // the other context is adopted with its payload.
  if (owns_context_ && other.owns_context_) {
    delete context_;
    payload_ = other.payload_;
    context_ = other.context_;
    kind_ = other.kind_;
    other.context_ = nullptr;
    other.kind_ = PropertyKind::kEmpty;
    other.payload_.u64 = 0;
    return *this;
  }
  if (!other.owns_context_ && other.context_ && other.context_ == context_) {
    // Same tree: detach the payload from `other` before releasing ours, which
    // may contain it.
    Payload payload = other.payload_;
    PropertyKind kind = other.kind_;
    // From here the local copy is the only holder of the payload. If `other` sits inside this
    // value, the Release below finds it empty and leaves the moved blocks alone.
    other.kind_ = PropertyKind::kEmpty;
    Release();
    payload_ = payload;
    kind_ = kind;
    return *this;
  }
  *this = static_cast<const BindingProperty&>(other);
  // Contexts differ or ownership does not match, so the content was copied above; clearing the
  // source gives the caller the usual result of a move.
  other.Clear();
  return *this;
}

// Only a root can get a new context here: elements and members receive their container's pointer
// when they are created.
ValueContext* BindingProperty::EnsureContext() {
  if (!context_) context_ = new ValueContext;
  return context_;
}

// Gives the payload's blocks back to the context and leaves the value empty, keeping context_ for
// later use. Containers release their children first, since the children are reached through the
// blocks being freed. Scalars and the empty kind own no blocks and just have the kind and payload
// reset.
void BindingProperty::Release() {
  switch (kind_) {
    case PropertyKind::kString:
      context_->texts().Release(payload_.text);
      break;
    case PropertyKind::kBlob: {
      auto* blob = static_cast<BlobArray*>(payload_.block);
      // The bytes go before the record, because the record holds their address and size.
      context_->pool().Free(blob->begin, static_cast<size_t>(blob->capacity - blob->begin));
      context_->pool().Free(blob, sizeof(BlobArray));
      break;
    }
    case PropertyKind::kEnum:
      context_->pool().Free(payload_.block, sizeof(EnumValue));
      break;
    case PropertyKind::kCollection: {
      auto* array = static_cast<PropertyArray*>(payload_.block);
      // Releasing the elements is enough and no destructor is run: an element does not own its
      // context, so it has nothing else to give up.
      for (uint32_t i = 0; i < array->size; ++i) array->data[i].Release();
      context_->pool().Free(array->data, array->capacity * sizeof(BindingProperty));
      context_->pool().Free(array, sizeof(PropertyArray));
      break;
    }
    case PropertyKind::kStructure: {
      auto* map = static_cast<MemberMap*>(payload_.block);
      ReleaseMembers(*map);
      context_->pool().Free(map->slots_, map->capacity_ * sizeof(Member*));
      context_->pool().Free(map, sizeof(MemberMap));
      break;
    }
    default:
      break;
  }
  kind_ = PropertyKind::kEmpty;
  payload_.u64 = 0;
}

// Walks the source with an explicit stack of (target, source) pairs. The last pair pushed is
// handled first, which does not affect the result because each target already sits in its final
// position.
void BindingProperty::CopyFrom(const BindingProperty& other) {
  std::vector<std::pair<BindingProperty*, const BindingProperty*>> pending{{this, &other}};
  while (!pending.empty()) {
    auto [target, source] = pending.back();
    pending.pop_back();
    target->CopyNode(*source, pending);
  }
}

void BindingProperty::CopyNode(
    const BindingProperty& other,
    std::vector<std::pair<BindingProperty*, const BindingProperty*>>& pending) {
  switch (other.kind_) {
    case PropertyKind::kEmpty:
      Clear();
      break;
    case PropertyKind::kBool:
    case PropertyKind::kSigned:
    case PropertyKind::kUnsigned:
    case PropertyKind::kFloat:
      Release();
      payload_ = other.payload_;
      kind_ = other.kind_;
      break;
    case PropertyKind::kString:
      // Within one tree the text is already in the right table, so one more use is counted and
      // nothing is hashed. Text from another tree has to be interned in this one.
      if (other.context_ == context_ && context_) {
        Release();
        TextTable::AddRef(other.payload_.text);
        payload_.text = other.payload_.text;
        kind_ = PropertyKind::kString;
      } else {
        SetString(other.string_value());
      }
      break;
    case PropertyKind::kBlob:
      SetBlob(other.blob_value());
      break;
    case PropertyKind::kEnum:
      SetEnum(other.enum_value().value, other.enum_value().type);
      break;
    case PropertyKind::kCollection: {
      SetCollection();
      auto source = other.elements();
      // Reserved up front, so the elements stay where they are until they are filled.
      Reserve(source.size());
      // Each element is created empty and filled when its pair is popped. The stored address must
      // survive the later Append calls, which is why none of them may reallocate the array.
      for (const BindingProperty& element : source) pending.emplace_back(&Append(), &element);
      break;
    }
    case PropertyKind::kStructure: {
      SetStructure();
      const MemberMap& source = other.members();
      if (source.empty()) break;
      // The source is in name order already: members go in at the end.
      ReserveMembers(source.size());
      for (const auto& [key, value] : source) {
        // Read anew in each round because NewMember raises size_. The addresses left on `pending`
        // stay valid even if the slot array grows, since each member has its own block.
        size_t end = static_cast<MemberMap*>(payload_.block)->size_;
        pending.emplace_back(&NewMember(end, context_->texts().Intern(key.view())), &value);
      }
      break;
    }
  }
}

BindingProperty BindingProperty::Bool(bool value) {
  BindingProperty p;
  p.SetBool(value);
  return p;
}
BindingProperty BindingProperty::Signed(int64_t value) {
  BindingProperty p;
  p.SetSigned(value);
  return p;
}
BindingProperty BindingProperty::Unsigned(uint64_t value) {
  BindingProperty p;
  p.SetUnsigned(value);
  return p;
}
BindingProperty BindingProperty::Float(double value) {
  BindingProperty p;
  p.SetFloat(value);
  return p;
}
BindingProperty BindingProperty::String(std::string_view value) {
  BindingProperty p;
  p.SetString(value);
  return p;
}
BindingProperty BindingProperty::Blob(std::span<const uint8_t> bytes) {
  BindingProperty p;
  p.SetBlob(bytes);
  return p;
}
BindingProperty BindingProperty::Enum(int32_t value, const RegisteredType* type) {
  BindingProperty p;
  p.SetEnum(value, type);
  return p;
}
BindingProperty BindingProperty::Collection() {
  BindingProperty p;
  p.SetCollection();
  return p;
}
BindingProperty BindingProperty::Structure() {
  BindingProperty p;
  p.SetStructure();
  return p;
}

void BindingProperty::Clear() { Release(); }

void BindingProperty::SetBool(bool value) {
  Release();
  payload_.b = value;
  kind_ = PropertyKind::kBool;
}

void BindingProperty::SetSigned(int64_t value) {
  Release();
  payload_.i64 = value;
  kind_ = PropertyKind::kSigned;
}

void BindingProperty::SetUnsigned(uint64_t value) {
  Release();
  payload_.u64 = value;
  kind_ = PropertyKind::kUnsigned;
}

void BindingProperty::SetFloat(double value) {
  Release();
  payload_.f64 = value;
  kind_ = PropertyKind::kFloat;
}

// Turns the value into a string, with the text shared through the context's table. Intern returns
// a counted use, which this value keeps until Release.
void BindingProperty::SetString(std::string_view value) {
  // Intern before releasing: `value` may be the text this value holds.
  InternedText* text = EnsureContext()->texts().Intern(value);
  Release();
  payload_.text = text;
  kind_ = PropertyKind::kString;
}

void BindingProperty::SetString(InternedText* text) {
  // Counted before the old content is released: if this value already holds the same text as its
  // last user, releasing first would drop it.
  TextTable::AddRef(text);
  EnsureContext();
  Release();
  payload_.text = text;
  kind_ = PropertyKind::kString;
}

// The new record and bytes are complete before the old content is released, so `bytes` may point
// into the blob this value holds now.
void BindingProperty::SetBlob(std::span<const uint8_t> bytes) {
  PagePool& pool = EnsureContext()->pool();
  auto* blob = static_cast<BlobArray*>(pool.Allocate(sizeof(BlobArray)));
  size_t size = bytes.size();
  blob->begin = static_cast<uint8_t*>(pool.Allocate(size));
  if (size) std::memcpy(blob->begin, bytes.data(), size);
  blob->end = blob->begin + size;
  blob->capacity = blob->begin + (size ? size : 1);
  Release();
  payload_.block = blob;
  kind_ = PropertyKind::kBlob;
}

// The number and type go into a pool record because the two together do not fit the payload union.
// Only the type pointer is stored, so the type must outlive the value.
void BindingProperty::SetEnum(int32_t value, const RegisteredType* type) {
  auto* record = static_cast<EnumValue*>(EnsureContext()->pool().Allocate(sizeof(EnumValue)));
  record->value = value;
  record->type = type;
  Release();
  payload_.block = record;
  kind_ = PropertyKind::kEnum;
}

void BindingProperty::SetCollection() {
  // An existing collection keeps its array and capacity, so refilling it with the same number of
  // elements allocates no new array. References to the old elements then point to slots that will
  // be reused.
  if (kind_ == PropertyKind::kCollection) {
    auto* array = static_cast<PropertyArray*>(payload_.block);
    for (uint32_t i = 0; i < array->size; ++i) array->data[i].Release();
    array->size = 0;
    return;
  }
  Release();
  auto* array =
      static_cast<PropertyArray*>(EnsureContext()->pool().Allocate(sizeof(PropertyArray)));
  array->data = nullptr;
  array->size = 0;
  array->capacity = 0;
  payload_.block = array;
  kind_ = PropertyKind::kCollection;
}

void BindingProperty::SetStructure() {
  if (kind_ == PropertyKind::kStructure) {
    // The map and its slot array stay in place, ready to be filled again; only the member records
    // are freed.
    ReleaseMembers(*static_cast<MemberMap*>(payload_.block));
    return;
  }
  Release();
  PagePool& pool = EnsureContext()->pool();
  // Pool memory is raw, so the map is constructed in place to get its null slots and zero counts.
  payload_.block = new (pool.Allocate(sizeof(MemberMap))) MemberMap();
  kind_ = PropertyKind::kStructure;
}

// The view points into the interned text and is good only while that text has a user. Other kinds
// give an empty view, the same as an empty string, so check kind() where the difference matters.
std::string_view BindingProperty::string_value() const {
  return kind_ == PropertyKind::kString ? payload_.text->view() : std::string_view();
}

std::span<const uint8_t> BindingProperty::blob_value() const {
  if (kind_ != PropertyKind::kBlob) return {};
  auto* blob = static_cast<const BlobArray*>(payload_.block);
  return {blob->begin, static_cast<size_t>(blob->end - blob->begin)};
}

EnumValue BindingProperty::enum_value() const {
  // Other kinds read like an enumeration with number 0 and no type.
  if (kind_ != PropertyKind::kEnum) return {0, nullptr};
  return *static_cast<const EnumValue*>(payload_.block);
}

size_t BindingProperty::size() const {
  if (kind_ == PropertyKind::kCollection)
    return static_cast<const PropertyArray*>(payload_.block)->size;
  if (kind_ == PropertyKind::kStructure)
    return static_cast<const MemberMap*>(payload_.block)->size();
  return 0;
}

// Makes room without changing size(). An empty value becomes a collection, a structure reserves
// member slots, and scalars, strings, blobs and enumerations are left untouched. Growing a
// collection moves its elements, so references and spans taken earlier no longer hold.
void BindingProperty::Reserve(size_t count) {
  if (kind_ == PropertyKind::kEmpty) SetCollection();
  if (kind_ == PropertyKind::kStructure) {
    ReserveMembers(std::min<size_t>(count, UINT32_MAX));
    return;
  }
  if (kind_ != PropertyKind::kCollection) return;
  auto* array = static_cast<PropertyArray*>(payload_.block);
  // Capacity never shrinks here, so asking for less than is present does nothing.
  if (count <= array->capacity) return;
  if (count > UINT32_MAX) count = UINT32_MAX;
  PagePool& pool = context_->pool();
  auto* data = static_cast<BindingProperty*>(pool.Allocate(count * sizeof(BindingProperty)));
  if (array->size)
    std::memcpy(static_cast<void*>(data), array->data, array->size * sizeof(BindingProperty));
  // Needs the old capacity for the block size, so it runs before capacity is overwritten.
  pool.Free(array->data, array->capacity * sizeof(BindingProperty));
  array->data = data;
  array->capacity = static_cast<uint32_t>(count);
}

// Adds an empty element and returns it for the caller to fill. A value of another kind loses its
// content and becomes a collection. The reference holds until the array next grows.
BindingProperty& BindingProperty::Append() {
  if (kind_ != PropertyKind::kCollection) SetCollection();
  auto* array = static_cast<PropertyArray*>(payload_.block);
  // Capacity goes 4, 8, 16 and so on, which keeps the cost of repeated appends low. The data
  // pointer must be read after this step, since Reserve may replace it.
  if (array->size == array->capacity) Reserve(array->capacity ? size_t{array->capacity} * 2 : 4);
  BindingProperty* element = new (&array->data[array->size++]) BindingProperty();
  element->context_ = context_;
  // A new value starts as a root; without this, its destructor would delete the context that the
  // whole tree shares.
  element->owns_context_ = false;
  return *element;
}

BindingProperty& BindingProperty::At(size_t index) {
  if (kind_ != PropertyKind::kCollection) SetCollection();
  auto* array = static_cast<PropertyArray*>(payload_.block);
  if (index >= array->size) {
    // Reserves once for the whole gap, then fills it with empty elements. With 2 elements, At(5)
    // reserves 6 slots and appends indices 2 to 5.
    Reserve(index + 1);
    while (array->size <= index) Append();
  }
  return array->data[index];
}

// Unlike At, this never changes the value: a wrong kind or an index past the end gives null.
const BindingProperty* BindingProperty::Get(size_t index) const {
  if (kind_ != PropertyKind::kCollection) return nullptr;
  auto* array = static_cast<const PropertyArray*>(payload_.block);
  return index < array->size ? &array->data[index] : nullptr;
}

// The span looks straight into the array, so an Append, At or Reserve that grows the collection
// leaves it dangling.
std::span<BindingProperty> BindingProperty::elements() {
  if (kind_ != PropertyKind::kCollection) return {};
  auto* array = static_cast<PropertyArray*>(payload_.block);
  return {array->data, array->size};
}

std::span<const BindingProperty> BindingProperty::elements() const {
  if (kind_ != PropertyKind::kCollection) return {};
  auto* array = static_cast<const PropertyArray*>(payload_.block);
  return {array->data, array->size};
}

namespace {

// Byte-wise name order; names mostly differ in their first byte, which spares
// most calls to memcmp.
inline bool NameLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    // Compared as unsigned so that bytes from 0x80 up sort after ASCII even where char is signed.
    // This agrees with the string_view comparison below; a mismatch would break the binary search.
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

}  // namespace

// Returns size_ when every name is below `name`, which is also the place to insert it. With a, c,
// e: "f" gives 3 from the first check, while "d" looks at c, moves low to 2 and returns 2.
size_t MemberMap::LowerBound(std::string_view name) const {
  // Members usually arrive in name order: check the end first.
  if (size_ == 0 || NameLess(slots_[size_ - 1]->first.view(), name)) return size_;
  // The last name is known not to be below `name`, so the answer lies in [0, size_ - 1] and the
  // last slot need not be tested again.
  size_t low = 0, high = size_ - 1;
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    if (NameLess(slots_[mid]->first.view(), name)) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

MemberMap::const_iterator MemberMap::find(std::string_view name) const {
  size_t i = LowerBound(name);
  // The lower bound may be the end or a greater name, so both the range and the name are checked.
  if (i < size_ && slots_[i]->first.view() == name) return const_iterator(slots_ + i);
  return end();
}

// Frees the records and empties the map but keeps the slot array; a caller that drops the whole
// structure frees that array itself.
void BindingProperty::ReleaseMembers(MemberMap& map) {
  PagePool& pool = context_->pool();
  TextTable& texts = context_->texts();
  for (uint32_t i = 0; i < map.size_; ++i) {
    Member* member = map.slots_[i];
    member->second.Release();
    texts.Release(member->first.text());
    // The value was released above and owns no context, so its destructor finds an empty value and
    // frees nothing a second time.
    member->~Member();
    pool.Free(member, sizeof(Member));
  }
  map.size_ = 0;
}

// Replaces the slot array with a larger one. Only pointers are copied and the records stay put, so
// references to members survive. The value must already be a structure, and `count` must fit 32
// bits, which Reserve ensures for outside callers.
void BindingProperty::ReserveMembers(size_t count) {
  auto* map = static_cast<MemberMap*>(payload_.block);
  if (count <= map->capacity_) return;
  PagePool& pool = context_->pool();
  auto** slots = static_cast<Member**>(pool.Allocate(count * sizeof(Member*)));
  if (map->size_) std::memcpy(slots, map->slots_, map->size_ * sizeof(Member*));
  pool.Free(map->slots_, map->capacity_ * sizeof(Member*));
  map->slots_ = slots;
  map->capacity_ = static_cast<uint32_t>(count);
}

// The caller supplies an index that keeps name order and a name that is not present yet. One
// counted use of `name` passes to the record and is given back when the member is removed or
// released.
BindingProperty& BindingProperty::NewMember(size_t index, InternedText* name) {
  auto* map = static_cast<MemberMap*>(payload_.block);
  // Slot capacity starts at 8 and doubles.
  if (map->size_ == map->capacity_) ReserveMembers(map->capacity_ ? size_t{map->capacity_} * 2 : 8);
  auto* member =
      new (context_->pool().Allocate(sizeof(Member))) Member(MemberKey(name), BindingProperty());
  member->second.context_ = context_;
  member->second.owns_context_ = false;
  // Computed after the possible growth above, which may have replaced the slot array.
  Member** slot = map->slots_ + index;
  // Shifts later pointers up by one. Inserting at index 1 of 3 members moves 2 pointers; appending
  // at the end moves none.
  if (index < map->size_) std::memmove(slot + 1, slot, (map->size_ - index) * sizeof(Member*));
  *slot = member;
  ++map->size_;
  return member->second;
}

// Looks the name up before interning it, so access to an existing member hashes nothing and adds
// no use of the text. The returned reference stays valid while other members are added.
BindingProperty& BindingProperty::operator[](std::string_view name) {
  if (kind_ != PropertyKind::kStructure) SetStructure();
  auto* map = static_cast<MemberMap*>(payload_.block);
  size_t i = map->LowerBound(name);
  if (i < map->size_ && map->slots_[i]->first.view() == name) return map->slots_[i]->second;
  return NewMember(i, context_->texts().Intern(name));
}

BindingProperty& BindingProperty::FindOrAddMember(std::string_view name, size_t text_hash) {
  if (kind_ != PropertyKind::kStructure) SetStructure();
  auto* map = static_cast<MemberMap*>(payload_.block);
  size_t i = map->LowerBound(name);
  if (i < map->size_ && map->slots_[i]->first.view() == name) return map->slots_[i]->second;
  // Only a missing member uses `text_hash`. It must be the table's own hash of `name`, or the text
  // could be filed where later lookups do not find it.
  return NewMember(i, context_->texts().Intern(name, text_hash));
}

// Compares pointers instead of characters, which works because one table holds a given text once.
// A name interned in another tree would not match and must not be passed.
BindingProperty& BindingProperty::FindOrAddMember(InternedText* name) {
  if (kind_ != PropertyKind::kStructure) SetStructure();
  auto* map = static_cast<MemberMap*>(payload_.block);
  size_t i = map->size_;
  if (i != 0) {
    InternedText* last = map->slots_[i - 1]->first.text();
    if (last == name) return map->slots_[i - 1]->second;
    if (!NameLess(last->view(), name->view())) {
      // The last name is not below `name` here, so LowerBound returns a slot inside the array and
      // the next line can read it without a range check.
      i = map->LowerBound(name->view());
      if (map->slots_[i]->first.text() == name) return map->slots_[i]->second;
    }
  }
  // The caller keeps its own use of the text, so the new record needs one more, to be given back
  // when the member goes.
  TextTable::AddRef(name);
  return NewMember(i, name);
}

TextTable& BindingProperty::Texts() { return EnsureContext()->texts(); }

const BindingProperty* BindingProperty::Find(std::string_view name) const {
  if (kind_ != PropertyKind::kStructure) return nullptr;
  auto* map = static_cast<const MemberMap*>(payload_.block);
  auto it = map->find(name);
  return it == map->end() ? nullptr : &it->second;
}

BindingProperty* BindingProperty::Find(std::string_view name) {
  // Shares the const lookup; casting const away is valid because this overload runs on a non-const
  // value.
  return const_cast<BindingProperty*>(static_cast<const BindingProperty*>(this)->Find(name));
}

// Returns whether a member was removed. Pointers and references to that member become invalid,
// while those to other members still hold.
bool BindingProperty::Remove(std::string_view name) {
  if (kind_ != PropertyKind::kStructure) return false;
  auto* map = static_cast<MemberMap*>(payload_.block);
  size_t i = map->LowerBound(name);
  if (i >= map->size_ || map->slots_[i]->first.view() != name) return false;
  Member* member = map->slots_[i];
  // Closes the gap and keeps name order. Removing index 1 of 4 members moves 2 pointers; removing
  // the last moves none.
  std::memmove(map->slots_ + i, map->slots_ + i + 1, (map->size_ - i - 1) * sizeof(Member*));
  --map->size_;
  member->second.Release();
  context_->texts().Release(member->first.text());
  member->~Member();
  context_->pool().Free(member, sizeof(Member));
  return true;
}

const MemberMap& BindingProperty::members() const {
  if (kind_ != PropertyKind::kStructure) return EmptyMembers();
  return *static_cast<const MemberMap*>(payload_.block);
}

// Numbers are true when not zero, and containers and blobs when not empty. A float NaN counts as
// true, since it differs from 0.0.
bool BindingProperty::AsBool() const {
  switch (kind_) {
    case PropertyKind::kBool:
      return payload_.b;
    case PropertyKind::kSigned:
    case PropertyKind::kUnsigned:
      return payload_.u64 != 0;
    case PropertyKind::kFloat:
      return payload_.f64 != 0.0;
    case PropertyKind::kString: {
      std::string_view text = string_value();
      // Only these two exact spellings are true: "TRUE", "yes" and "2" all read as false.
      return text == "true" || text == "1";
    }
    case PropertyKind::kBlob:
      return !blob_value().empty();
    case PropertyKind::kCollection:
      return size() != 0;
    case PropertyKind::kEnum:
      return enum_value().value != 0;
    case PropertyKind::kStructure:
      return size() != 0;
    case PropertyKind::kEmpty:
      return false;
  }
  return false;
}

// The fallback is used only for empty values, blobs, collections and structures. A string that
// does not parse gives 0, not the fallback.
int64_t BindingProperty::AsSigned(int64_t fallback) const {
  switch (kind_) {
    case PropertyKind::kBool:
      return payload_.b ? 1 : 0;
    case PropertyKind::kSigned:
    case PropertyKind::kUnsigned:
      // Reads the same 64 bits for both kinds, so an unsigned value above INT64_MAX comes out
      // negative: 18446744073709551615 reads as -1.
      return payload_.i64;
    case PropertyKind::kFloat: {
      double v = payload_.f64;
      // Truncation toward zero; values beyond the range saturate.
      if (!(v == v)) return 0;
      // The literal rounds to 2^63 as a double, the first value too large for int64_t. Both limits
      // are tested before the cast, because casting an out-of-range double is undefined. Inside
      // them -2.7 becomes -2.
      if (v >= 9223372036854775807.0) return INT64_MAX;
      if (v <= -9223372036854775808.0) return INT64_MIN;
      return static_cast<int64_t>(v);
    }
    case PropertyKind::kString: {
      std::string text(string_value());
      // Base 0 takes the base from the prefix: "0x1F" gives 31 and "010" gives 8. Parsing stops at
      // the first character that does not fit, so "12px" gives 12, and numbers out of range
      // saturate.
      return std::strtoll(text.c_str(), nullptr, 0);
    }
    case PropertyKind::kEnum:
      return enum_value().value;
    default:
      return fallback;
  }
}

// Blobs become base64 and enumerations their number. Empty values, collections and structures give
// an empty string, so the text alone does not tell them from an empty string value.
std::string BindingProperty::AsText() const {
  // Large enough for the longest %f result: the greatest double has 309 digits before the point,
  // plus a sign, the point and six decimals.
  char buffer[512];
  switch (kind_) {
    case PropertyKind::kBool:
      return payload_.b ? "true" : "false";
    case PropertyKind::kSigned:
      std::snprintf(buffer, sizeof(buffer), "%" PRId64, payload_.i64);
      return buffer;
    case PropertyKind::kUnsigned:
      std::snprintf(buffer, sizeof(buffer), "%" PRIu64, payload_.u64);
      return buffer;
    case PropertyKind::kFloat:
      // Six decimals are fixed, so 0.1 becomes "0.100000" and 1e-7 becomes "0.000000"; the text
      // may not convert back to the same double.
      std::snprintf(buffer, sizeof(buffer), "%f", payload_.f64);
      return buffer;
    case PropertyKind::kString:
      return std::string(string_value());
    case PropertyKind::kBlob:
      return EncodeBase64(blob_value());
    case PropertyKind::kEnum:
      return std::to_string(enum_value().value);
    default:
      return std::string();
  }
}

bool BindingProperty::operator==(const BindingProperty& other) const {
  // No conversion takes place: signed 1 and unsigned 1 are different values.
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case PropertyKind::kEmpty:
      return true;
    case PropertyKind::kBool:
      return payload_.b == other.payload_.b;
    case PropertyKind::kSigned:
    case PropertyKind::kUnsigned:
      return payload_.u64 == other.payload_.u64;
    case PropertyKind::kFloat:
      // Follows floating-point rules: 0.0 equals -0.0, and a NaN is not equal even to itself, so
      // neither is a container that holds one.
      return payload_.f64 == other.payload_.f64;
    case PropertyKind::kString:
      return string_value() == other.string_value();
    case PropertyKind::kBlob: {
      auto a = blob_value(), b = other.blob_value();
      return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
    }
    case PropertyKind::kEnum:
      return enum_value().value == other.enum_value().value &&
             enum_value().type == other.enum_value().type;
    case PropertyKind::kCollection: {
      auto a = elements(), b = other.elements();
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) return false;
      }
      return true;
    }
    case PropertyKind::kStructure: {
      const MemberMap& a = members();
      const MemberMap& b = other.members();
      if (a.size() != b.size()) return false;
      // Both maps are in name order, so equal structures match pair by pair, whatever order their
      // members were added in. The sizes are equal here, so one end check serves both iterators.
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first.view() != j->first.view() || !(i->second == j->second)) return false;
      }
      return true;
    }
  }
  return false;
}

size_t BindingProperty::InternedCount(std::string_view text) const {
  // A value without a context has interned nothing, and asking for the count does not create one.
  return context_ ? context_->texts().CountOf(text) : 0;
}

}  // namespace arx::binding
