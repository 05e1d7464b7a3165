/*
 * Keeps running totals in atomics with no mutex and derives the live peak from them: an allocation
 * subtracts the bytes freed from the bytes allocated, while a free only adds to its own totals.
 */
#include "runtime/memory_counters.h"

#include <atomic>
#include <cstdint>

namespace arx::runtime {
namespace {

// Constant-initialised, so counting works from the very first allocation.
struct Counters {
  std::atomic<uint64_t> peak_bytes{0};
  std::atomic<uint64_t> peak_allocations{0};
  std::atomic<uint64_t> bytes_allocated{0};
  std::atomic<uint64_t> allocations{0};
  std::atomic<uint64_t> bytes_freed{0};
  std::atomic<uint64_t> frees{0};
};
constinit Counters g_counters;

}  // namespace

void MemoryCounters::RecordAllocation(size_t bytes) {
  uint64_t allocated = g_counters.bytes_allocated.fetch_add(bytes) + bytes;
  uint64_t count = g_counters.allocations.fetch_add(1) + 1;
  // Other threads may allocate and free after the fetch_add above, so the freed total can pass
  // this snapshot: 100 allocated against 500 freed wraps to -400, which the signed comparison
  // below keeps from counting as a peak.
  uint64_t live = allocated - g_counters.bytes_freed.load();
  uint64_t peak = g_counters.peak_bytes.load();
  // Racing updates may each raise the peak; it never goes down.
  while (static_cast<int64_t>(live) > static_cast<int64_t>(peak)) {
    // A failed exchange reloads peak, so the loop tests live against the newest value.
    if (g_counters.peak_bytes.compare_exchange_weak(peak, live)) {
      g_counters.peak_allocations.store(count - g_counters.frees.load());
      break;
    }
  }
}

void MemoryCounters::RecordFree(size_t bytes) {
  g_counters.bytes_freed.fetch_add(bytes);
  g_counters.frees.fetch_add(1);
}

void MemoryCounters::Fill(MemoryStats* out) {
  if (!out) return;
  out->peakLiveBytes = g_counters.peak_bytes.load();
  out->peakLiveAllocations = g_counters.peak_allocations.load();
  out->bytesAllocated = g_counters.bytes_allocated.load();
  out->allocations = g_counters.allocations.load();
  out->bytesFreed = g_counters.bytes_freed.load();
  out->frees = g_counters.frees.load();
  out->zero = 0;
}

}  // namespace arx::runtime
