// Small blocks of a few fixed sizes carved out of pages (the first 1024 bytes, the rest 4096).
// Values keep their containers, enumeration records and byte arrays here so that large trees of
// small values allocate little. Larger blocks come from operator new but are tracked too:
// destroying the pool frees everything it handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace arx::binding {

class PagePool {
 public:
  static constexpr size_t kPageSize = 4096;
  // A pool's first page is small: most trees (a request's parameters, an event's payload)
  // fit it, and a block this size comes from the C library's per-thread cache.
  static constexpr size_t kFirstPageSize = 1024;
  static constexpr size_t kGranule = 16;
  static constexpr size_t kLargestBlock = 512;  // larger blocks use operator new

  PagePool() = default;
  ~PagePool();
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;

  // `size` must be passed again to Free.
  void* Allocate(size_t size);
  void Free(void* block, size_t size);

  size_t page_count() const { return page_count_; }

 private:
  static constexpr size_t kClasses = kLargestBlock / kGranule;
  struct FreeBlock {
    FreeBlock* next;
  };
  struct Page {
    Page* next;
  };
  struct alignas(16) LargeBlock {
    LargeBlock* prev;
    LargeBlock* next;
  };
  // The link, the cursor and the end; a multiple of kGranule keeps blocks 16-byte aligned.
  static constexpr size_t kPageHeader = 2 * kGranule;

  void* Refill(size_t size_class);

  FreeBlock* free_[kClasses] = {};
  Page* pages_ = nullptr;
  LargeBlock* large_ = nullptr;
  size_t page_count_ = 0;
};

// Standard allocator over a PagePool; without a pool it uses operator new.
template <class T>
class PoolAllocator {
 public:
  using value_type = T;

  PoolAllocator() noexcept = default;
  explicit PoolAllocator(PagePool* pool) noexcept : pool_(pool) {}
  template <class U>
  PoolAllocator(const PoolAllocator<U>& other) noexcept : pool_(other.pool()) {}

  T* allocate(size_t n) {
    if (pool_) return static_cast<T*>(pool_->Allocate(n * sizeof(T)));
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (pool_) {
      pool_->Free(p, n * sizeof(T));
    } else {
      ::operator delete(p);
    }
  }

  PagePool* pool() const noexcept { return pool_; }

  template <class U>
  bool operator==(const PoolAllocator<U>& other) const noexcept {
    return pool_ == other.pool();
  }

 private:
  PagePool* pool_ = nullptr;
};

}  // namespace arx::binding
