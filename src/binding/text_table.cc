#include "binding/text_table.h"

#include <cstring>
#include <functional>
#include <new>

namespace arx::binding {
namespace {

size_t HashText(std::string_view text) { return std::hash<std::string_view>{}(text); }

size_t RecordSize(size_t length) { return offsetof(InternedText, data) + length + 1; }

}  // namespace

InternedText* InternedText::Empty() {
  static InternedText empty{0, 0, 0, {0}};
  return &empty;
}

TextTable::~TextTable() {
  for (size_t i = 0; i < capacity_; ++i) {
    if (slots_[i]) FreeRecord(slots_[i]);
  }
  ::operator delete(slots_);
}

size_t TextTable::Probe(std::string_view text, size_t hash) const {
  size_t mask = capacity_ - 1;
  size_t i = hash & mask;
  while (InternedText* slot = slots_[i]) {
    if (slot->hash == hash && slot->view() == text) return i;
    i = (i + 1) & mask;
  }
  return i;
}

InternedText* TextTable::Intern(std::string_view text) {
  if (text.empty()) return InternedText::Empty();
  if ((size_ + 1) * 2 > capacity_) Grow();
  size_t hash = HashText(text);
  size_t i = Probe(text, hash);
  if (InternedText* found = slots_[i]) {
    ++found->refs;
    return found;
  }
  auto* record = static_cast<InternedText*>(pool_->Allocate(RecordSize(text.size())));
  record->refs = 1;
  record->length = static_cast<uint32_t>(text.size());
  record->hash = hash;
  std::memcpy(record->data, text.data(), text.size());
  record->data[text.size()] = '\0';
  slots_[i] = record;
  ++size_;
  return record;
}

void TextTable::Release(InternedText* text) {
  if (text->length == 0 || --text->refs > 0) return;
  // Linear probing: remove the slot, then move later entries of the run back
  // so that every lookup still finds them.
  size_t mask = capacity_ - 1;
  size_t i = Probe(text->view(), text->hash);
  slots_[i] = nullptr;
  --size_;
  for (size_t j = (i + 1) & mask; slots_[j]; j = (j + 1) & mask) {
    size_t home = slots_[j]->hash & mask;
    // Entry j may fill the hole at i when its home is not within (i, j].
    bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (!between) {
      slots_[i] = slots_[j];
      slots_[j] = nullptr;
      i = j;
    }
  }
  FreeRecord(text);
}

size_t TextTable::CountOf(std::string_view text) const {
  if (text.empty() || size_ == 0) return 0;
  InternedText* slot = slots_[Probe(text, HashText(text))];
  return slot ? slot->refs : 0;
}

void TextTable::Grow() {
  size_t capacity = capacity_ ? capacity_ * 2 : 64;
  auto** slots = static_cast<InternedText**>(::operator new(capacity * sizeof(InternedText*)));
  std::memset(slots, 0, capacity * sizeof(InternedText*));
  for (size_t i = 0; i < capacity_; ++i) {
    if (InternedText* record = slots_[i]) {
      size_t j = record->hash & (capacity - 1);
      while (slots[j]) j = (j + 1) & (capacity - 1);
      slots[j] = record;
    }
  }
  ::operator delete(slots_);
  slots_ = slots;
  capacity_ = capacity;
}

void TextTable::FreeRecord(InternedText* text) { pool_->Free(text, RecordSize(text->length)); }

}  // namespace arx::binding
