#include "chat/domain/position_index.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace arx::chat {

namespace {

constexpr size_t kMinSlots = 8;

}  // namespace

void PositionIndex::Place(uint64_t slot) {
  size_t at = Home(Tag(slot));
  while (slots_[at] != kEmpty) at = (at + 1) & Mask();
  slots_[at] = slot;
}

void PositionIndex::Rehash(size_t slot_count) {
  std::vector<uint64_t> old = std::exchange(slots_, std::vector<uint64_t>(slot_count, kEmpty));
  shift_ = 64 - std::countr_zero(slot_count);
  for (uint64_t slot : old) {
    if (slot != kEmpty) Place(slot);
  }
}

void PositionIndex::Reserve(size_t count) {
  size_t wanted = std::bit_ceil(std::max(kMinSlots, count * 2));
  if (wanted > slots_.size()) Rehash(wanted);
}

void PositionIndex::Insert(uint64_t hash, uint32_t position) {
  if ((count_ + 1) * 2 > slots_.size()) Rehash(std::max(kMinSlots, slots_.size() * 2));
  Place(Slot(TagOf(hash), position));
  ++count_;
}

void PositionIndex::Erase(uint64_t hash, uint32_t position) {
  if (slots_.empty()) return;
  const uint64_t wanted = Slot(TagOf(hash), position);
  size_t hole = Home(TagOf(hash));
  while (slots_[hole] != wanted) {
    if (slots_[hole] == kEmpty) return;
    hole = (hole + 1) & Mask();
  }
  // Backward shift: every later slot of the run whose home does not lie after the hole
  // (cyclically, up to its own place) moves into the hole, so that no lookup stops early.
  for (size_t next = (hole + 1) & Mask();; next = (next + 1) & Mask()) {
    const uint64_t slot = slots_[next];
    if (slot == kEmpty) break;
    const size_t home = Home(Tag(slot));
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    slots_[hole] = slot;
    hole = next;
  }
  slots_[hole] = kEmpty;
  --count_;
}

void PositionIndex::Clear() {
  slots_.clear();
  slots_.shrink_to_fit();
  count_ = 0;
  shift_ = 63;
}

}  // namespace arx::chat
