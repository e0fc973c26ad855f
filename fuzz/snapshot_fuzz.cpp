// Loads arbitrary bytes as every snapshot form: as a file on disk (v3 when it begins with the
// magic, legacy v2 otherwise, as the loader decides), as in-memory snapshot bytes restored
// into a live store, and as a compressed snapshot file. Each must load or be refused with an
// error, never crash, leak or allocate beyond what the input can justify; whatever restores
// must snapshot again.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "tensor_store/durability/snapshot.hpp"
#include "tensor_store/tensor_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ts = quorvel::tensor_store;
  const std::span<const std::uint8_t> input(data, size);

  auto router =
      ts::detect_version_of(input) == 3 ? ts::load_v3_bytes(input) : ts::load_v2_bytes(input);
  if (router && !(*router)->to_bytes()) std::abort();

  // One live store for the whole run: each input is restored over what the last one left.
  static ts::TensorStore store;
  if (store.restore_from_bytes(input) && !store.snapshot_bytes()) std::abort();

  (void)ts::TensorStore::load_compressed_bytes(input);
  return 0;
}
