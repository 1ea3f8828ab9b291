// The replacement global operator new and delete behind HeapCount: malloc and free, with two
// relaxed counters bumped while counting is on.
#include "heap_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(_WIN32)
#include <malloc.h>
#endif

namespace libostrel::bench {

namespace {

// Every operator new form goes through Allocate or AllocateAligned, which call Note before taking
// the memory, and every operator delete form frees by the matching route. A HeapCount opens the
// shared gate and remembers the running totals, and its results are the differences since then.
// Frees are never subtracted, so the figures are what was requested, not what is still live.
std::atomic<bool> g_counting{false};
// Constant-initialised, so allocations made by other files' static initialisers already find valid
// counters.
std::atomic<uint64_t> g_bytes{0};
std::atomic<uint64_t> g_blocks{0};

// Runs inside operator new, so it must not allocate itself, or it would recurse.
void Note(std::size_t size) noexcept {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  g_bytes.fetch_add(size, std::memory_order_relaxed);
  g_blocks.fetch_add(1, std::memory_order_relaxed);
}

void* Allocate(std::size_t size) noexcept {
  Note(size);
  // malloc(0) may return null, which operator new would take for exhaustion. Such a request still
  // counts as one block of 0 bytes.
  return std::malloc(size == 0 ? 1 : size);
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  Note(size);
  const auto align = static_cast<std::size_t>(alignment);
#if defined(_WIN32)
  return _aligned_malloc(size == 0 ? 1 : size, align);
#else
  // For 100 bytes at alignment 64 this gives 163 / 64 * 64 = 128, while Note has counted the 100
  // requested. A size of 0 rounds to 0 and is raised to one alignment unit below.
  const std::size_t rounded = (size + align - 1) / align * align;  // aligned_alloc wants a multiple
  return std::aligned_alloc(align, rounded == 0 ? align : rounded);
#endif
}

void FreeAligned(void* block) noexcept {
#if defined(_WIN32)
  // Memory from _aligned_malloc must not go to free, hence the separate route for the aligned
  // forms.
  _aligned_free(block);
#else
  std::free(block);
#endif
}

}  // namespace

HeapCount::HeapCount() noexcept
    : bytes_at_start_(g_bytes.load(std::memory_order_relaxed)),
      blocks_at_start_(g_blocks.load(std::memory_order_relaxed)) {
  g_counting.store(true, std::memory_order_relaxed);
}

// Closes the gate for everyone, so an inner HeapCount would end the counting of an outer one.
HeapCount::~HeapCount() { g_counting.store(false, std::memory_order_relaxed); }

uint64_t HeapCount::bytes() const noexcept { return g_bytes.load(std::memory_order_relaxed) - bytes_at_start_; }
uint64_t HeapCount::blocks() const noexcept { return g_blocks.load(std::memory_order_relaxed) - blocks_at_start_; }

}  // namespace libostrel::bench

using libostrel::bench::Allocate;
using libostrel::bench::AllocateAligned;
using libostrel::bench::FreeAligned;

void* operator new(std::size_t size) {
  if (void* block = Allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
// The nothrow forms hand the null back instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* block = AllocateAligned(size, alignment)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, alignment);
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
// The nothrow forms of delete run when a constructor throws inside a nothrow new expression.
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
// Chosen for types with more than the default new alignment, whose blocks came from
// AllocateAligned.
void operator delete(void* block, std::align_val_t) noexcept { FreeAligned(block); }
void operator delete[](void* block, std::align_val_t) noexcept { FreeAligned(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { FreeAligned(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { FreeAligned(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { FreeAligned(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { FreeAligned(block); }
