// Positions in a sequence, found by a 64-bit hash of what sits there: a lookup costs a few
// probes however long the sequence is. Several positions may share a hash, or a part of one;
// the owner tells them apart. Open addressing with linear probing, kept at most half full;
// each slot holds a position with 32 bits of its hash, so that probes and moves never read
// the owner's records.
//
// Not locked: its owner's lock covers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace arx::chat {

class PositionIndex {
 public:
  size_t size() const { return count_; }

  // Calls `visit(position)` for the positions filed under `hash` (and maybe a few whose hash
  // shares its filed bits: `visit` checks) until it returns true; true when it did.
  template <class Visit>
  bool Find(uint64_t hash, Visit&& visit) const {
    if (slots_.empty()) return false;
    const uint32_t tag = TagOf(hash);
    for (size_t at = Home(tag);; at = (at + 1) & Mask()) {
      const uint64_t slot = slots_[at];
      if (slot == kEmpty) return false;
      if (Tag(slot) == tag && visit(Position(slot))) return true;
    }
  }

  // `position` below 2^32 - 1.
  void Insert(uint64_t hash, uint32_t position);
  // Removes `position`, filed under `hash`; nothing when it is not there.
  void Erase(uint64_t hash, uint32_t position);
  void Clear();
  // Makes room for `count` positions at once.
  void Reserve(size_t count);

 private:
  static constexpr uint64_t kEmpty = 0;  // a slot holds its tag and its position + 1

  static uint32_t TagOf(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }
  static uint64_t Slot(uint32_t tag, uint32_t position) {
    return uint64_t{tag} << 32 | (uint64_t{position} + 1);
  }
  static uint32_t Tag(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }
  static uint32_t Position(uint64_t slot) { return static_cast<uint32_t>(slot) - 1; }
  size_t Mask() const { return slots_.size() - 1; }
  size_t Home(uint32_t tag) const {
    // Fibonacci hashing spreads tags whose low bits agree.
    return static_cast<size_t>((uint64_t{tag} * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void Rehash(size_t slot_count);
  void Place(uint64_t slot);

  std::vector<uint64_t> slots_;
  size_t count_ = 0;
  int shift_ = 63;
};

}  // namespace arx::chat
