/*
 * Converts BindingProperty trees to NativeValue and back, and uses a count of heap blocks to check
 * who owns what. The replaced global operator new and delete keep live_blocks equal to the number
 * of blocks currently allocated. The ownership tests read that counter, convert a value or build
 * one by hand, release it, and expect the first reading again. The remaining tests look at field
 * order, enum names, round trips and the error text for malformed input.
 */
#include "binding/native_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "binding/binding_registry.h"
#include "binding/builtin_types.h"
#include "binding/static_type.h"

// Counts the blocks this test binary allocates, so that releasing a value can be
// shown to free exactly what converting it allocated.
namespace {
// Constant-initialized, so allocations made by other static initializers before main are counted
// correctly.
std::atomic<long> live_blocks{0};
}
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  // malloc(0) may return null, which would look like a failed allocation, so a zero size asks for
  // one byte.
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  ++live_blocks;
  return p;
}
// Null returns before the decrement because deleting null is legal and matches no earlier
// allocation.
void operator delete(void* p) noexcept {
  if (!p) return;
  --live_blocks;
  std::free(p);
}
// Forwards to the unsized form, so a block is subtracted once whichever form the compiler calls.
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace arx::binding {
namespace {

// Covers texts, numbers, a bool, a blob and nesting. "b" is set before "a" so that insertion order
// differs from key order.
BindingProperty SampleTree() {
  BindingProperty root;
  root["b"].SetString("second");
  root["a"].SetSigned(-1);
  root["blob"].SetBlob(std::vector<uint8_t>{1, 2, 3});
  root["list"].At(0).SetString("x");
  root["list"].At(1).SetBool(true);
  root["list"].At(2)["deep"].SetFloat(2.5);
  // No setter follows, so this entry keeps its default state and takes part in the conversions
  // too.
  root["list"].At(3);
  root["u"].SetUnsigned(7);
  return root;
}

TEST(NativeValueTest, ReleasingFreesExactlyWhatConversionAllocated) {
  const BindingProperty tree = SampleTree();
  // The collection case falls back to a default property if Find returns null, which avoids
  // dereferencing a null pointer.
  struct Case {
    const char* what;
    BindingProperty value;
    uint32_t kind;
  } cases[] = {
      {"string", BindingProperty::String("owned text"), kNativeStringOwned},
      {"blob", BindingProperty::Blob(std::vector<uint8_t>{9, 8, 7}), kNativeBlobOwned},
      {"collection", tree.Find("list") ? *tree.Find("list") : BindingProperty(), kNativeCollection},
      {"structure", tree, kNativeStructure},
  };
  for (Case& c : cases) {
    // Read after the cases are built, so their own allocations are part of the baseline.
    long before = live_blocks.load();
    NativeValue native;
    ToNativeValue(c.value, nullptr, &native);
    EXPECT_EQ(c.kind, native.kind) << c.what;
    // Without this check, a conversion that allocated nothing would pass the balance check after
    // the release.
    EXPECT_GT(live_blocks.load(), before) << c.what;
    ReleaseNativeValue(&native);
    EXPECT_EQ(before, live_blocks.load()) << c.what;
    NativeValue zero;
    // memcmp compares padding and unused union bytes as well, so the reference value is cleared
    // bytewise.
    std::memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(0, std::memcmp(&zero, &native, sizeof(native))) << c.what;
  }
}

// Mixes owned and borrowed parts in one record. Three things are allocated here, the field array,
// the second key and the second text, and the release must give back those while leaving the two
// stack arrays alone.
TEST(NativeValueTest, BorrowedPartsAndUnownedKeysAreLeftAlone) {
  char key[] = "borrowed-key";
  char text[] = "borrowed-text";
  long before = live_blocks.load();
  auto* fields = static_cast<NativeField*>(NativeAllocate(2 * sizeof(NativeField)));
  // Members not assigned below must read as zero. The owned text's length is one of them: it stays
  // 0, and the text must still be freed.
  std::memset(fields, 0, 2 * sizeof(NativeField));
  fields[0].key = key;  // key-owned 0: never freed
  fields[0].keyOwned = 0;
  fields[0].value.kind = kNativeStringBorrowed;
  fields[0].value.u.str.data = text;
  // Leaves out the terminator: the array has 14 bytes, the length is 13.
  fields[0].value.u.str.length = sizeof(text) - 1;
  fields[1].key = NativeCopyText("owned-key");
  fields[1].keyOwned = 1;
  fields[1].value.kind = kNativeStringOwned;
  fields[1].value.u.str.data = NativeCopyText("owned");
  NativeValue record;
  std::memset(&record, 0, sizeof(record));
  record.kind = kNativeStructure;
  record.u.record.fields = fields;
  record.u.record.count = 2;
  ReleaseNativeValue(&record);
  EXPECT_EQ(before, live_blocks.load());
  EXPECT_STREQ("borrowed-key", key);
  EXPECT_STREQ("borrowed-text", text);
  EXPECT_EQ(0u, record.kind);
}

// A list of records lands in one block pool: a few chunks however many records,
// one copy per distinct key, and releasing the top value frees every chunk.
TEST(NativeValueTest, ListOfRecordsLandsInOneBlockPool) {
  BindingProperty list;
  constexpr size_t kRecords = 2000;
  for (size_t i = 0; i < kRecords; ++i) {
    BindingProperty& record = list.Append();
    record["id"].SetUnsigned(i);
    record["name"].SetString("player" + std::to_string(i));
    record["note"].SetString("");
  }
  // The source list is complete by now, so only blocks made by the conversion are counted.
  long before = live_blocks.load();
  NativeValue native;
  ToNativeValue(list, nullptr, &native);
  long blocks = live_blocks.load() - before;
  EXPECT_GT(blocks, 0);
  // One block per name text alone would already give 2000.
  EXPECT_LT(blocks, 16) << "one pool, not a block per text";
  ASSERT_EQ(kNativeCollection, native.kind);
  ASSERT_EQ(kRecords, native.u.list.count);
  const NativeField* first = native.u.list.items[0].u.record.fields;
  const NativeField* last = native.u.list.items[kRecords - 1].u.record.fields;
  for (int f = 0; f < 3; ++f) {
    // Compares pointers, not characters: the first and last record must point at the same key
    // text.
    EXPECT_EQ(first[f].key, last[f].key) << "keys of one name share a copy";
    // The flag is 1 even on a shared key, so it cannot mean that every record has its own block to
    // free.
    EXPECT_EQ(1, last[f].keyOwned);
  }
  // Fields come in key order, id, name, note, so index 1 is the name. The last record has i =
  // 1999, and "player1999" is 10 characters long.
  EXPECT_STREQ("player1999", last[1].value.u.str.data);
  EXPECT_EQ(10u, last[1].value.u.str.length);
  // An empty text must still be a real pointer to a terminator, since EXPECT_STREQ does not treat
  // null as equal to "".
  EXPECT_STREQ("", last[2].value.u.str.data);
  {
    // The inner scope destroys this result before the final count, because the tree it holds has
    // heap blocks of its own.
    BindingResult back = FromNativeValue(native);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(list, back.value());
  }
  ReleaseNativeValue(&native);
  EXPECT_EQ(before, live_blocks.load());
  EXPECT_EQ(0u, native.kind);
}

// A pooled value inside a value built by hand goes with it, and freeing a pool's
// top block through the single-block entry releases the whole pool.
TEST(NativeValueTest, PooledValuesReleaseFromEveryEntry) {
  BindingProperty tree = SampleTree();
  long before = live_blocks.load();
  // This array is allocated by hand, while its first element is filled with a pooled structure, so
  // one release has to handle both kinds of memory.
  auto* items = static_cast<NativeValue*>(NativeAllocate(2 * sizeof(NativeValue)));
  std::memset(static_cast<void*>(items), 0, 2 * sizeof(NativeValue));
  ToNativeValue(tree, nullptr, &items[0]);
  ToNativeValue(BindingProperty::String("single"), nullptr, &items[1]);
  NativeValue outer;
  std::memset(&outer, 0, sizeof(outer));
  outer.kind = kNativeCollection;
  outer.u.list.items = items;
  outer.u.list.count = 2;
  ReleaseNativeValue(&outer);
  EXPECT_EQ(before, live_blocks.load());

  NativeValue pooled;
  ToNativeValue(tree, nullptr, &pooled);
  ASSERT_NE(nullptr, NativeBlockPool::PoolOfRoot(pooled.u.record.fields));
  EXPECT_EQ(nullptr, NativeBlockPool::PoolOfRoot(pooled.u.record.fields[0].key))
      << "only the top block leads back to the pool";
  // Takes the place of ReleaseNativeValue for this value. The pool goes with its top block, so
  // nothing may follow the pointers in pooled afterwards.
  NativeFree(pooled.u.record.fields);
  EXPECT_EQ(before, live_blocks.load());
}

// "b" is set first but "a" must come out first, so fields are ordered by key and not by insertion.
TEST(NativeValueTest, StructureFieldsFollowMemberOrder) {
  BindingProperty v;
  v["b"].SetSigned(2);
  v["a"].SetSigned(1);
  NativeValue native;
  ToNativeValue(v, nullptr, &native);
  ASSERT_EQ(2u, native.u.record.count);
  EXPECT_STREQ("a", native.u.record.fields[0].key);
  EXPECT_STREQ("b", native.u.record.fields[1].key);
  EXPECT_EQ(1, native.u.record.fields[0].keyOwned);
  EXPECT_EQ(2, native.u.record.fields[1].value.u.i64);
  ReleaseNativeValue(&native);
}

// An enum becomes its name only if a registry is passed and knows the number. 4 gives "Succeeded",
// 7 has no name and stays a number, and 4 without a registry stays a number as well.
TEST(NativeValueTest, EnumerationsCrossByNameWhenKnown) {
  BindingRegistry registry;
  const RegisteredType* state = registry.FindType("BindingAsyncState");
  struct Case {
    int32_t number;
    const BindingRegistry* registry;
    uint32_t kind;
    const char* name;
  } cases[] = {
      {4, &registry, kNativeStringOwned, "Succeeded"},
      {7, &registry, kNativeSigned, nullptr},
      {4, nullptr, kNativeSigned, nullptr},
  };
  for (const Case& c : cases) {
    NativeValue native;
    ToNativeValue(BindingProperty::Enum(c.number, state), c.registry, &native);
    ASSERT_EQ(c.kind, native.kind);
    // A null name marks the cases that expect the plain number.
    if (c.name) {
      EXPECT_STREQ(c.name, native.u.str.data);
      EXPECT_EQ(std::strlen(c.name), native.u.str.length);
    } else {
      EXPECT_EQ(c.number, native.u.i64);
    }
    ReleaseNativeValue(&native);
  }
}

TEST(NativeValueTest, RoundTripKeepsEveryKind) {
  BindingProperty tree = SampleTree();
  NativeValue native;
  ToNativeValue(tree, nullptr, &native);
  BindingResult back = FromNativeValue(native);
  // Released before the comparison, so the result must hold its own copies and not point into
  // native memory.
  ReleaseNativeValue(&native);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(tree, back.value());
}

TEST(NativeValueTest, FromInterfaceFormReadsTextsToTheirZero) {
  // The literal holds seven characters with a zero after the third. The length below says 7, yet
  // the text read back must end at "abc".
  char text[] = "abc\0def";
  NativeValue borrowed;
  std::memset(&borrowed, 0, sizeof(borrowed));
  borrowed.kind = kNativeStringBorrowed;
  borrowed.u.str.data = text;
  borrowed.u.str.length = 7;
  BindingResult r = FromNativeValue(borrowed);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ("abc", r.value().string_value());

  // Zeros inside a blob are data: its length decides, so all three bytes must survive.
  uint8_t bytes[] = {0, 1, 0};
  NativeValue blob;
  std::memset(&blob, 0, sizeof(blob));
  blob.kind = kNativeBlobBorrowed;
  blob.u.blob.data = bytes;
  blob.u.blob.length = 3;
  r = FromNativeValue(blob);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(3u, r.value().blob_value().size());
}

TEST(NativeValueTest, MalformedInterfaceValuesFailWithoutReadingFurther) {
  NativeValue items[2];
  std::memset(items, 0, sizeof(items));
  items[0].kind = kNativeSigned;
  // The first item is valid, so this shows that one bad element fails the whole list and that the
  // error names its kind.
  items[1].kind = 42;
  NativeValue list;
  std::memset(&list, 0, sizeof(list));
  list.kind = kNativeCollection;
  list.u.list.items = items;
  list.u.list.count = 2;
  BindingResult r = FromNativeValue(list);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ("Invalid native value of kind 42.", r.error());

  NativeValue record;
  std::memset(&record, 0, sizeof(record));
  record.kind = kNativeStructure;
  // The memset left the fields pointer null, so the count must be rejected before any field is
  // read.
  record.u.record.count = 3;  // no fields array
  r = FromNativeValue(record);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ("Invalid native structure: no data for 3 fields.", r.error());
}

}  // namespace
}  // namespace arx::binding
