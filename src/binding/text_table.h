// Interning table of a value context: each distinct text has one counted record.
#pragma once

#include <cstddef>
#include <string_view>

#include "binding/interned_text.h"
#include "binding/page_pool.h"

namespace arx::binding {

class TextTable {
 public:
  explicit TextTable(PagePool* pool) : pool_(pool) {}
  // Records live in the pool, which frees them with itself.
  ~TextTable();
  TextTable(const TextTable&) = delete;
  TextTable& operator=(const TextTable&) = delete;

  // Finds or inserts `text` and counts one more user of it.
  InternedText* Intern(std::string_view text);
  // The same with `hash` = Hash(text), for names hashed once ahead of many uses.
  InternedText* Intern(std::string_view text, size_t hash);
  static size_t Hash(std::string_view text);
  // Counts one more user of a record of this table.
  static void AddRef(InternedText* text) {
    if (text->length) ++text->refs;
  }
  // Counts one user less; the record goes when nobody uses it any more.
  void Release(InternedText* text);

  // Users of `text`, 0 when it is not interned.
  size_t CountOf(std::string_view text) const;
  size_t size() const { return size_; }

 private:
  size_t Probe(std::string_view text, size_t hash) const;
  void Grow();
  void FreeRecord(InternedText* text);

  // The hash beside the record spares a visit to the record on most misses.
  struct Slot {
    size_t hash;
    InternedText* text;
  };

  PagePool* pool_;
  Slot* slots_ = nullptr;
  size_t capacity_ = 0;  // power of two
  size_t size_ = 0;
};

}  // namespace arx::binding
