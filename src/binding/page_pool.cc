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
  // Every size carves from the newest page, whose header keeps the cursor and the page's end
  // in the words after its link: a small tree takes one page instead of one per size it uses,
  // and a page costs nothing until its blocks are handed out.
  static_assert(kPageHeader >= sizeof(Page) + 2 * sizeof(char*));
  static_assert(kFirstPageSize >= kPageHeader + kLargestBlock);
  const size_t block_size = (size_class + 1) * kGranule;
  auto cursor_of = [](Page* page) -> char*& {
    return *reinterpret_cast<char**>(reinterpret_cast<char*>(page) + sizeof(Page));
  };
  auto end_of = [](Page* page) -> char*& {
    return *reinterpret_cast<char**>(reinterpret_cast<char*>(page) + sizeof(Page) + sizeof(char*));
  };
  if (!pages_ || cursor_of(pages_) + block_size > end_of(pages_)) {
    const size_t size = pages_ ? kPageSize : kFirstPageSize;
    auto* page = static_cast<Page*>(::operator new(size));
    page->next = pages_;
    pages_ = page;
    ++page_count_;
    cursor_of(page) = reinterpret_cast<char*>(page) + kPageHeader;
    end_of(page) = reinterpret_cast<char*>(page) + size;
  }
  char* block = cursor_of(pages_);
  cursor_of(pages_) = block + block_size;
  return block;
}

}  // namespace arx::binding
