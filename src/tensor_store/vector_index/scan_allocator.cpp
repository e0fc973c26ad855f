/*
 * Hands out storage for the two instantiated element types: from 4 MiB up it is aligned to huge
 * pages and advised for them, below that it is plain malloc, and std::free takes back either kind.
 */
#include "tensor_store/vector_index/scan_allocator.hpp"

#include <new>

#include <sys/mman.h>

namespace quorvel::tensor_store {
namespace {
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
}  // namespace

template <typename T>
void* ScanAllocator<T>::allocate_bytes(std::size_t bytes) {
  void* p = nullptr;
  if (bytes >= 2 * kHugePage) {
    // Whole huge pages, as the alignment asks: 5 MiB becomes 6.
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    p = std::aligned_alloc(kHugePage, rounded);
    if (p != nullptr) (void)madvise(p, rounded, MADV_HUGEPAGE);  // a refusal only costs speed
  } else {
    p = std::malloc(bytes);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

template struct ScanAllocator<float>;
template struct ScanAllocator<std::uint32_t>;

}  // namespace quorvel::tensor_store
