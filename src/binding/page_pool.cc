#include "binding/page_pool.h"

namespace arx::binding {

PagePool::~PagePool() {
  while (pages_) {
    Page* next = pages_->next;
    ::operator delete(pages_);
    pages_ = next;
  }
  while (large_) {
    LargeBlock* next = large_->next;
    ::operator delete(large_);
    large_ = next;
  }
}

void* PagePool::Allocate(size_t size) {
  if (size == 0) size = 1;
  if (size > kLargestBlock) {
    auto* large = static_cast<LargeBlock*>(::operator new(sizeof(LargeBlock) + size));
    large->prev = nullptr;
    large->next = large_;
    if (large_) large_->prev = large;
    large_ = large;
    return large + 1;
  }
  size_t size_class = (size + kGranule - 1) / kGranule - 1;
  if (FreeBlock* block = free_[size_class]) {
    free_[size_class] = block->next;
    return block;
  }
  return Refill(size_class);
}

void PagePool::Free(void* block, size_t size) {
  if (!block) return;
  if (size == 0) size = 1;
  if (size > kLargestBlock) {
    LargeBlock* large = static_cast<LargeBlock*>(block) - 1;
    if (large->prev) {
      large->prev->next = large->next;
    } else {
      large_ = large->next;
    }
    if (large->next) large->next->prev = large->prev;
    ::operator delete(large);
    return;
  }
  size_t size_class = (size + kGranule - 1) / kGranule - 1;
  auto* free_block = static_cast<FreeBlock*>(block);
  free_block->next = free_[size_class];
  free_[size_class] = free_block;
}

void* PagePool::Refill(size_t size_class) {
  auto* page = static_cast<Page*>(::operator new(kPageSize));
  page->next = pages_;
  pages_ = page;
  ++page_count_;
  const size_t block_size = (size_class + 1) * kGranule;
  char* begin = reinterpret_cast<char*>(page) + kPageHeader;
  char* end = reinterpret_cast<char*>(page) + kPageSize;
  // Hand out the first block; chain the rest onto the free list.
  FreeBlock* head = free_[size_class];
  for (char* p = begin + block_size; p + block_size <= end; p += block_size) {
    auto* block = reinterpret_cast<FreeBlock*>(p);
    block->next = head;
    head = block;
  }
  free_[size_class] = head;
  return begin;
}

}  // namespace arx::binding
