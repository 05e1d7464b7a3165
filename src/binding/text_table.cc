/*
 * Hashes texts and keeps one reference-counted record per distinct text in an open-addressed table
 * with linear probing. Interning probes for a match and takes a new record from the pool only on a
 * miss; releasing the last user closes the gap in the probe run before the record goes back. The
 * slot array comes from operator new, so the destructor frees only that array and leaves the
 * records to the pool.
 */
#include "binding/text_table.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace arx::binding {
namespace {

uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

uint64_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

uint64_t Mix(uint64_t h, uint64_t word) {
  h = (h ^ word) * 0xff51afd7ed558ccdull;
  return h ^ (h >> 32);
}

// Texts here are mostly short names and words: eight bytes per step, the tail
// read as overlapping words, and a final mix so that the low bits (the slot)
// depend on every byte.
size_t HashText(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
  for (; n > 8; n -= 8, p += 8) h = Mix(h, Load64(p));
  if (n >= 4) {
    // For 4 to 8 bytes the two words overlap: a 6-byte tail reads bytes 0-3 and 2-5. Shorter tails
    // take first, middle and last byte, which covers 1 to 3 bytes.
    h = Mix(h, Load32(p) | (Load32(p + n - 4) << 32));
  } else if (n > 0) {
    uint64_t tail = static_cast<uint8_t>(p[0]) |
                    (static_cast<uint64_t>(static_cast<uint8_t>(p[n / 2])) << 8) |
                    (static_cast<uint64_t>(static_cast<uint8_t>(p[n - 1])) << 16);
    h = Mix(h, tail);
  }
  h ^= h >> 29;
  h *= 0xc4ceb9fe1a85ec53ull;
  return static_cast<size_t>(h ^ (h >> 32));
}

size_t RecordSize(size_t length) { return offsetof(InternedText, data) + length + 1; }

}  // namespace

// One shared record stands for the empty text and never enters a table; AddRef and Release
// recognise it by its zero length and leave its count alone.
InternedText* InternedText::Empty() {
  static InternedText empty{0, 0, 0, {0}};
  return &empty;
}

TextTable::~TextTable() { ::operator delete(slots_); }

// Returns the slot of the match or else the free slot that ends the run, which is where Intern
// inserts. Needs a non-zero capacity and one free slot, or the loop would not end.
size_t TextTable::Probe(std::string_view text, size_t hash) const {
  size_t mask = capacity_ - 1;
  size_t i = hash & mask;
  while (InternedText* slot = slots_[i].text) {
    if (slots_[i].hash == hash && slot->Equals(text)) return i;
    i = (i + 1) & mask;
  }
  return i;
}

size_t TextTable::Hash(std::string_view text) { return HashText(text); }

InternedText* TextTable::Intern(std::string_view text) { return Intern(text, HashText(text)); }

InternedText* TextTable::Intern(std::string_view text, size_t hash) {
  if (text.empty()) return InternedText::Empty();
  // Growing comes before Probe because it moves the slots and would make the index stale. The
  // table stays at most half full: with 64 slots, the call made at 32 entries doubles it.
  if ((size_ + 1) * 2 > capacity_) Grow();
  size_t i = Probe(text, hash);
  if (InternedText* found = slots_[i].text) {
    ++found->refs;
    return found;
  }
  auto* record = static_cast<InternedText*>(pool_->Allocate(RecordSize(text.size())));
  record->refs = 1;
  record->length = static_cast<uint32_t>(text.size());
  record->hash = hash;
  std::memcpy(record->data, text.data(), text.size());
  record->data[text.size()] = '\0';
  slots_[i] = Slot{hash, record};
  ++size_;
  return record;
}

void TextTable::Release(InternedText* text) {
  if (text->length == 0 || --text->refs > 0) return;
  // Linear probing: remove the slot, then move later entries of the run back
  // so that every lookup still finds them.
  size_t mask = capacity_ - 1;
  size_t i = Probe(text->view(), text->hash);
  slots_[i] = Slot{0, nullptr};
  --size_;
  for (size_t j = (i + 1) & mask; slots_[j].text; j = (j + 1) & mask) {
    size_t home = slots_[j].hash & mask;
    // Entry j may fill the hole at i when its home is not within (i, j].
    bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (!between) {
      slots_[i] = slots_[j];
      slots_[j] = Slot{0, nullptr};
      i = j;
    }
  }
  // Freed last, since the probe above reads the record's text.
  FreeRecord(text);
}

size_t TextTable::CountOf(std::string_view text) const {
  // The size test also covers a table without slots, where Probe would have nothing to read.
  if (text.empty() || size_ == 0) return 0;
  InternedText* slot = slots_[Probe(text, HashText(text))].text;
  return slot ? slot->refs : 0;
}

void TextTable::Grow() {
  size_t capacity = capacity_ ? capacity_ * 2 : 64;
  auto* slots = static_cast<Slot*>(::operator new(capacity * sizeof(Slot)));
  std::memset(static_cast<void*>(slots), 0, capacity * sizeof(Slot));
  for (size_t i = 0; i < capacity_; ++i) {
    if (slots_[i].text) {
      // The stored hashes are enough here: entries are already distinct, so no text is compared.
      size_t j = slots_[i].hash & (capacity - 1);
      while (slots[j].text) j = (j + 1) & (capacity - 1);
      slots[j] = slots_[i];
    }
  }
  ::operator delete(slots_);
  slots_ = slots;
  capacity_ = capacity;
}

void TextTable::FreeRecord(InternedText* text) { pool_->Free(text, RecordSize(text->length)); }

}  // namespace arx::binding
