// Decodes arbitrary bytes as a store record (TensorData), as a list of records and as a list
// of mixed-field items. Whatever decodes must encode and decode again to the same bytes;
// anything else must be refused without a crash, a leak or undefined behaviour.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binary_codec/binary_codec.hpp"
#include "tensor_store/slabs/codec_shapes.hpp"

namespace {

// Columns of kinds the records do not use: 32- and 16-bit integers, optionals, byte lists
// inside optionals.
struct Item {
  std::uint32_t id = 0;
  std::string label;
  float weight = 0;
  bool active = false;
  std::optional<std::uint64_t> parent;
  std::vector<std::int16_t> deltas;
  std::optional<std::vector<std::uint8_t>> blob;
};

}  // namespace

namespace quorvel::binary_codec {
template <>
struct Shape<Item> : Fields<&Item::id, &Item::label, &Item::weight, &Item::active, &Item::parent,
                            &Item::deltas, &Item::blob> {};
}  // namespace quorvel::binary_codec

namespace {

template <typename T>
void check(std::span<const std::uint8_t> input) {
  namespace codec = quorvel::binary_codec;
  auto value = codec::decode<T>(input);
  if (!value) return;
  auto once = codec::encode(*value);
  if (!once) std::abort();  // decoded text is valid UTF-8, so it must encode
  auto again = codec::decode<T>(*once);
  if (!again) std::abort();
  auto twice = codec::encode(*again);
  if (!twice || *twice != *once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvel::tensor_store::TensorData;
  const std::span<const std::uint8_t> input(data, size);
  check<TensorData>(input);
  check<std::vector<TensorData>>(input);
  check<std::vector<Item>>(input);
  return 0;
}
