#include "binding/native_block_pool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace arx::binding {
namespace {

// Tags of the header in front of every block the host may be handed. They are
// unlikely bit patterns, so that freeing something that is not such a block is
// caught instead of corrupting the heap.
constexpr uint64_t kSingleBlock = 0x5a4b'4f4c'4253'4e31ull;
constexpr uint64_t kPoolRoot = 0x5a4b'4f4c'4253'4e32ull;

struct BlockHeader {
  uint64_t tag;
  NativeBlockPool* pool;  // kPoolRoot only
};
static_assert(sizeof(BlockHeader) == 16);

BlockHeader* HeaderOf(void* block) { return static_cast<BlockHeader*>(block) - 1; }

// A copy of the header in front of `block`, which need not be aligned: the caller
// may hand in any pointer of a value, pool-carved texts included.
BlockHeader ReadHeader(void* block) {
  BlockHeader header;
  std::memcpy(&header, HeaderOf(block), sizeof(header));
  return header;
}

// Small: most values are one record (an event, an answer), and a chunk within the C library's
// per-thread cache of small blocks costs a tenth of a larger one; a guess that is short
// grows the pool.
constexpr size_t kFirstChunk = 512;
constexpr size_t kLargestChunk = size_t{1} << 20;

}  // namespace

void* NativeAllocate(size_t size) {
  auto* header = static_cast<BlockHeader*>(::operator new(sizeof(BlockHeader) + (size ? size : 1)));
  header->tag = kSingleBlock;
  header->pool = nullptr;
  return header + 1;
}

void NativeFree(void* block) {
  if (!block) return;
  BlockHeader header = ReadHeader(block);
  if (header.tag == kSingleBlock) {
    ::operator delete(HeaderOf(block));
  } else if (header.tag == kPoolRoot) {
    header.pool->Release();
  }
  // Anything else is not a block of this allocator: leaking it is the only safe choice.
}

char* NativeCopyText(std::string_view text) {
  auto* copy = static_cast<char*>(NativeAllocate(text.size() + 1));
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

struct alignas(16) NativeBlockPool::Chunk {
  Chunk* next;
};

NativeBlockPool* NativeBlockPool::Create(size_t first_bytes) {
  size_t size = std::max(kFirstChunk, first_bytes + sizeof(Chunk) + sizeof(NativeBlockPool) +
                                          sizeof(BlockHeader) + 64);
  auto* chunk = static_cast<Chunk*>(::operator new(size));
  chunk->next = nullptr;
  char* begin = reinterpret_cast<char*>(chunk + 1);
  auto* pool = new (begin) NativeBlockPool();
  pool->chunks_ = chunk;
  pool->chunk_count_ = 1;
  pool->cursor_ = begin + ((sizeof(NativeBlockPool) + 15) & ~size_t{15});
  pool->end_ = reinterpret_cast<char*>(chunk) + size;
  pool->next_chunk_ = std::min(kLargestChunk, size * 2);
  return pool;
}

void* NativeBlockPool::Allocate(size_t size) {
  if (!has_root_) {
    // The root comes first in the first chunk, with the header that leads back here.
    has_root_ = true;
    auto* header = reinterpret_cast<BlockHeader*>(cursor_);
    header->tag = kPoolRoot;
    header->pool = this;
    cursor_ += sizeof(BlockHeader);
  }
  // Texts leave the cursor anywhere; arrays of values need 8-byte alignment.
  cursor_ = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(cursor_) + 7) & ~uintptr_t{7});
  if (cursor_ > end_ || static_cast<size_t>(end_ - cursor_) < size) return Grow(size);
  void* block = cursor_;
  cursor_ += size;
  return block;
}

char* NativeBlockPool::CopyText(std::string_view text) {
  size_t size = text.size() + 1;
  char* copy;
  if (static_cast<size_t>(end_ - cursor_) >= size && has_root_) {
    copy = cursor_;
    cursor_ += size;
  } else {
    copy = static_cast<char*>(Allocate(size));
  }
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

void* NativeBlockPool::Grow(size_t size) {
  size_t chunk_size = std::max(next_chunk_, size + sizeof(Chunk));
  next_chunk_ = std::min(kLargestChunk, next_chunk_ * 2);
  auto* chunk = static_cast<Chunk*>(::operator new(chunk_size));
  chunk->next = chunks_;
  chunks_ = chunk;
  ++chunk_count_;
  char* begin = reinterpret_cast<char*>(chunk + 1);
  cursor_ = begin + size;
  end_ = reinterpret_cast<char*>(chunk) + chunk_size;
  return begin;
}

NativeBlockPool* NativeBlockPool::PoolOfRoot(void* block) {
  if (!block) return nullptr;
  BlockHeader header = ReadHeader(block);
  return header.tag == kPoolRoot ? header.pool : nullptr;
}

void NativeBlockPool::Release() {
  // This object lives in the oldest chunk, the last of the list.
  Chunk* chunk = chunks_;
  while (chunk->next) {
    Chunk* next = chunk->next;
    ::operator delete(chunk);
    chunk = next;
  }
  this->~NativeBlockPool();
  ::operator delete(chunk);
}

}  // namespace arx::binding
