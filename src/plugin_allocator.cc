// The library's own allocator functions. Every operator new and delete of the
// library's code lands here (the version script keeps them local), is counted,
// and is passed on to the process's global functions, so that blocks can move
// freely between the library and the C++ runtime.
#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "runtime/memory_counters.h"

namespace {

using arx::runtime::MemoryCounters;

template <class Fn>
Fn Global(const char* symbol) {
  // Our own definitions are local to the library, so the default lookup finds
  // the process's (the C++ runtime's, or a sanitizer's).
  return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, symbol));
}

using NewFn = void* (*)(size_t);
using NewAlignedFn = void* (*)(size_t, std::align_val_t);
using DeleteFn = void (*)(void*);
using DeleteAlignedFn = void (*)(void*, std::align_val_t);

struct GlobalFunctions {
  NewFn new_single = Global<NewFn>("_Znwm");
  NewFn new_array = Global<NewFn>("_Znam");
  NewAlignedFn new_single_aligned = Global<NewAlignedFn>("_ZnwmSt11align_val_t");
  NewAlignedFn new_array_aligned = Global<NewAlignedFn>("_ZnamSt11align_val_t");
  DeleteFn delete_single = Global<DeleteFn>("_ZdlPv");
  DeleteFn delete_array = Global<DeleteFn>("_ZdaPv");
  DeleteAlignedFn delete_single_aligned = Global<DeleteAlignedFn>("_ZdlPvSt11align_val_t");
  DeleteAlignedFn delete_array_aligned = Global<DeleteAlignedFn>("_ZdaPvSt11align_val_t");
};

const GlobalFunctions& Functions() {
  static const GlobalFunctions functions;
  return functions;
}

void* Counted(void* block) {
  MemoryCounters::RecordAllocation(block ? malloc_usable_size(block) : 0);
  return block;
}

void Uncount(void* block) {
  if (block) MemoryCounters::RecordFree(malloc_usable_size(block));
}

}  // namespace

void* operator new(size_t size) { return Counted(Functions().new_single(size)); }
void* operator new[](size_t size) { return Counted(Functions().new_array(size)); }
void* operator new(size_t size, std::align_val_t align) {
  return Counted(Functions().new_single_aligned(size, align));
}
void* operator new[](size_t size, std::align_val_t align) {
  return Counted(Functions().new_array_aligned(size, align));
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    MemoryCounters::RecordAllocation(0);
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new[](size);
  } catch (...) {
    MemoryCounters::RecordAllocation(0);
    return nullptr;
  }
}

void operator delete(void* block) noexcept {
  Uncount(block);
  Functions().delete_single(block);
}
void operator delete[](void* block) noexcept {
  Uncount(block);
  Functions().delete_array(block);
}
void operator delete(void* block, size_t) noexcept { operator delete(block); }
void operator delete[](void* block, size_t) noexcept { operator delete[](block); }
void operator delete(void* block, std::align_val_t align) noexcept {
  Uncount(block);
  Functions().delete_single_aligned(block, align);
}
void operator delete[](void* block, std::align_val_t align) noexcept {
  Uncount(block);
  Functions().delete_array_aligned(block, align);
}
void operator delete(void* block, size_t, std::align_val_t align) noexcept {
  operator delete(block, align);
}
void operator delete[](void* block, size_t, std::align_val_t align) noexcept {
  operator delete[](block, align);
}
void operator delete(void* block, const std::nothrow_t&) noexcept { operator delete(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { operator delete[](block); }
