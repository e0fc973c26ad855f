// Decodes arbitrary bytes as the compression records a snapshot file carries (a compressed
// value, a tensor train, a compression setting) and as raw id-list bytes, then turns whatever
// decodes back into vectors. Nothing may crash, read out of bounds or ask for memory beyond
// what the bytes can justify; what decodes must encode and decode again to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <span>
#include <vector>

#include "binary_codec/binary_codec.hpp"
#include "tensor_compress/codec_shapes.hpp"
#include "tensor_compress/delta.hpp"
#include "tensor_compress/format.hpp"
#include "tensor_compress/rle.hpp"
#include "tensor_compress/tensor_train.hpp"

namespace {

namespace codec = quorvel::binary_codec;
namespace tc = quorvel::tensor_compress;

// Small enough that a decomposition per input stays quick.
constexpr std::uint64_t kMaxFuzzedDimension = 1024;

template <typename T>
void round_trip(const T& value) {
  auto once = codec::encode(value);
  if (!once) std::abort();
  auto again = codec::decode<T>(*once);
  if (!again) std::abort();
  auto twice = codec::encode(*again);
  if (!twice || *twice != *once) std::abort();
}

void check_value(std::span<const std::uint8_t> input) {
  auto value = codec::decode<tc::CompressedValue>(input);
  if (!value) return;
  round_trip(*value);
  auto dense = tc::format::decompress_vector(*value);
  if (dense && dense->size() > tc::kMaxDecodedLength) std::abort();
  if (const auto* runs = std::get_if<tc::RleEncoded>(&value->payload())) {
    auto decoded = tc::rle::rle_decode(*runs);
    if (decoded && decoded->size() > tc::kMaxDecodedLength) std::abort();
  }
}

void check_train(std::span<const std::uint8_t> input) {
  auto train = codec::decode<tc::TTVector>(input);
  if (!train) return;
  round_trip(*train);
  const std::vector<float> dense = tc::tt_reconstruct(*train);
  if (tc::tt_check(*train) && !train->cores.empty()) {
    const std::uint64_t length =
        std::accumulate(train->shape.begin(), train->shape.end(), std::uint64_t{1},
                        [](std::uint64_t a, std::uint64_t b) { return a * b; });
    if (dense.size() != length) std::abort();
  } else if (!dense.empty()) {
    std::abort();
  }
}

void check_config(std::span<const std::uint8_t> input) {
  auto config = codec::decode<tc::CompressionConfig>(input);
  if (!config) return;
  round_trip(*config);
  if (!config->tensor_mode) return;
  const tc::TTConfig& tt = *config->tensor_mode;
  std::uint64_t product = 1;
  for (std::uint64_t n : tt.shape) {
    if (n == 0 || __builtin_mul_overflow(product, n, &product) || product > kMaxFuzzedDimension)
      return;
  }
  std::vector<float> v(product);
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<float>(input[i % input.size()]) - 128.0f;
  auto train = tc::tt_decompose(v, tt);
  if (train && tc::tt_reconstruct(*train).size() != v.size()) std::abort();
  auto value = tc::format::compress_vector(v, "emb:fuzz", "_embedding", *config);
  if (!value || !tc::format::decompress_vector(*value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check_value(input);
  check_train(input);
  check_config(input);
  const std::vector<std::uint64_t> ids = tc::delta::decompress_ids(input);
  if (ids.size() > input.size()) std::abort();
  return 0;
}
