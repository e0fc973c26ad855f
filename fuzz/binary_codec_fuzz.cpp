// Decodes arbitrary bytes as a record map of the store's shape, as a list of such records and
// as a list of mixed-field items. Whatever decodes must encode and decode again to the same
// bytes; anything else must be refused without a crash, a leak or undefined behaviour.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "binary_codec/binary_codec.hpp"

namespace {

struct Sparse {
  std::uint64_t dimension = 0;
  std::vector<std::uint32_t> positions;
  std::vector<float> values;
};

using Scalar = std::variant<std::monostate, bool, std::int64_t, double, std::string, std::vector<std::uint8_t>>;
using Value = std::variant<Scalar, std::vector<float>, Sparse, std::string, std::vector<std::string>>;
// An ordered map, so that equal records encode to equal bytes.
using Record = std::map<std::string, Value>;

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
struct Shape<Sparse> : Fields<&Sparse::dimension, &Sparse::positions, &Sparse::values> {};
template <>
struct Shape<Item> : Fields<&Item::id, &Item::label, &Item::weight, &Item::active, &Item::parent, &Item::deltas,
                            &Item::blob> {};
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
  const std::span<const std::uint8_t> input(data, size);
  check<Record>(input);
  check<std::vector<Record>>(input);
  check<std::vector<Item>>(input);
  return 0;
}
