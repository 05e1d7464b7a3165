// The plugin's allocator for what it hands to the host, and the block pool that
// holds a whole converted value.
//
// Every block carries a header in front of it that says how it goes: a single
// block is freed by itself; the first block of a pool (the top-level array of a
// converted collection or structure) releases the whole pool, so that a value of
// thousands of records costs a handful of allocations and one release. Blocks
// carved out of a pool further in have no header: nothing frees them one by one.
#pragma once

#include <cstddef>
#include <string_view>

namespace arx::binding {

// A single block of `size` bytes; NativeFree accepts null.
void* NativeAllocate(size_t size);
void NativeFree(void* block);
// An owned, zero-terminated copy of `text`.
char* NativeCopyText(std::string_view text);

// Blocks carved out of growing chunks. The first Allocate is the root block, the
// one a value's release finds its way back from; the pool owns itself and goes
// with ReleasePoolOf(root).
class NativeBlockPool {
 public:
  // A new pool whose first chunk holds at least `first_bytes` beside the root.
  static NativeBlockPool* Create(size_t first_bytes);
  NativeBlockPool(const NativeBlockPool&) = delete;
  NativeBlockPool& operator=(const NativeBlockPool&) = delete;

  // 8-byte aligned; the first call gives the root block.
  void* Allocate(size_t size);
  char* CopyText(std::string_view text);

  // The pool whose root `block` is, or null for a single block.
  static NativeBlockPool* PoolOfRoot(void* block);
  // Frees every chunk, the pool itself included.
  void Release();

  size_t chunk_count() const { return chunk_count_; }

 private:
  struct Chunk;
  NativeBlockPool() = default;
  ~NativeBlockPool() = default;
  void* Grow(size_t size);

  Chunk* chunks_ = nullptr;  // newest first; the last one holds this object
  char* cursor_ = nullptr;
  char* end_ = nullptr;
  size_t next_chunk_ = 0;
  size_t chunk_count_ = 0;
  bool has_root_ = false;
};

}  // namespace arx::binding
