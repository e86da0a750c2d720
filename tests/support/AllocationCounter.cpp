/*
 * Replaces the global operator new and delete forms so that every allocation passes through
 * allocate. allocate counts the allocation when the calling thread's switch or the process-wide
 * switch is on, then takes memory from malloc or aligned_alloc. Every delete form releases with
 * free, which serves both sources. The shared total uses relaxed atomic increments, and reset and
 * count store and load it.
 */
#include "tests/support/AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Being thread_local, this switch counts only allocations made on the thread that set it.
thread_local bool tCounting = false;
std::atomic<bool> gCounting{false};
std::atomic<size_t> gAllocations{0};

void* allocate(std::size_t size, std::size_t alignment) {
    if (tCounting || gCounting.load(std::memory_order_relaxed)) {
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    // A zero-byte request becomes one byte, so each new still returns its own non-null pointer.
    if (size == 0) size = 1;
    // aligned_alloc needs a size that is a multiple of the alignment, so 100 bytes at 64 becomes
    // 128. Plain new passes 0 and goes to malloc.
    void* p = alignment > alignof(std::max_align_t)
                  ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                  : std::malloc(size);
    // Failure throws bad_alloc as operator new must; the nothrow forms below catch it and return
    // nullptr instead.
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

namespace orva::test::allocations {

void countOnThisThread(bool on) { tCounting = on; }
void countEverywhere(bool on) { gCounting.store(on); }
void reset() { gAllocations.store(0); }
size_t count() { return gAllocations.load(); }

}  // namespace orva::test::allocations

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, 0);
    } catch (...) {
        return nullptr;
    }
}
// Each delete, sized or aligned, ignores the extra arguments because free releases both malloc and
// aligned_alloc memory.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
