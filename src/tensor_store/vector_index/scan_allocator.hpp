#pragma once

// An allocator for large arrays that are read whole or at random places (vector blocks, graph
// rows and neighbour slots): it asks for huge pages, which spares the readers most of their
// address translations.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace quorvel::tensor_store {

template <typename T>
struct ScanAllocator {
  using value_type = T;
  ScanAllocator() = default;
  template <typename U>
  ScanAllocator(const ScanAllocator<U>&) {}  // NOLINT: allocators convert implicitly
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_bytes(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { std::free(p); }
  friend bool operator==(const ScanAllocator&, const ScanAllocator&) = default;

 private:
  static void* allocate_bytes(std::size_t bytes);
};

extern template struct ScanAllocator<float>;
extern template struct ScanAllocator<std::uint32_t>;

}  // namespace quorvel::tensor_store
