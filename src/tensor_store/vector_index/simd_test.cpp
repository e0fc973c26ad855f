/*
 * Checks the dense kernels against a scalar rewrite of the eight-lane order, comparing bit
 * patterns so that a changed order of additions shows even where the values stay close. The
 * comparison forms each rounded term itself, sums the terms with the plain reference, and runs
 * once for each setting of the AVX switch. The other tests pin small worked values and the refusal
 * of a short second operand.
 */
#include "tensor_store/vector_index/simd.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tensor_store/vector_index/testing.hpp"

namespace quorvel::tensor_store {
namespace {

using test::spread;

// The eight-lane order written out plainly, one lane at a time.
float reference_sum(const std::vector<float>& terms) {
  float lo[4] = {0, 0, 0, 0};
  float hi[4] = {0, 0, 0, 0};
  // With 19 terms there are 2 chunks, and terms 16 to 18 are added singly after the reduction.
  const std::size_t chunks = terms.size() / 8;
  for (std::size_t k = 0; k < chunks; ++k) {
    for (std::size_t j = 0; j < 4; ++j) {
      lo[j] = lo[j] + terms[8 * k + j];
      hi[j] = hi[j] + terms[8 * k + 4 + j];
    }
  }
  // Float addition is not associative, so these steps must follow the kernels' reduction order
  // exactly.
  float total = lo[0];
  total = total + lo[1];
  total = total + lo[2];
  total = total + lo[3];
  total = total + hi[0];
  total = total + hi[1];
  total = total + hi[2];
  total = total + hi[3];
  for (std::size_t i = chunks * 8; i < terms.size(); ++i) total = total + terms[i];
  return total;
}

// Comparing bits tells +0.0 from -0.0, which == calls equal.
std::uint32_t bits(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

void check_against_reference(const char* path) {
  // Lengths 0 to 41 take in the empty sum, tails without a whole chunk, and each remainder modulo
  // 8 with up to five chunks.
  for (std::size_t n = 0; n <= 41; ++n) {
    const std::vector<float> x = spread(n, n + 1);
    std::vector<float> y = spread(n + 3, n + 100);  // a longer second operand: its tail is unread
    std::vector<float> products(n);
    std::vector<float> squares(n);
    std::vector<float> differences(n);
    for (std::size_t i = 0; i < n; ++i) {
      products[i] = x[i] * y[i];
      squares[i] = x[i] * x[i];
      const float d = x[i] - y[i];
      differences[i] = d * d;
    }
    EXPECT_EQ(bits(*simd::dot_product(x, y)), bits(reference_sum(products))) << path << n;
    EXPECT_EQ(bits(simd::sum_of_squares(x)), bits(reference_sum(squares))) << path << n;
    EXPECT_EQ(bits(*simd::euclidean_distance(x, y)), bits(std::sqrt(reference_sum(differences))))
        << path << n;
    EXPECT_EQ(bits(simd::eight_lane_sum(n, [&](std::size_t i) { return x[i] * y[i]; })),
              bits(reference_sum(products)))
        << n;

    // Six vectors at once: a group of four side by side, then two alone.
    std::vector<std::vector<float>> many;
    std::vector<const float*> pointers;
    for (std::uint64_t j = 0; j < 6; ++j) many.push_back(spread(n, 1000 * j + n));
    for (const auto& v : many) pointers.push_back(v.data());
    std::vector<float> dots(6);
    std::vector<float> distances(6);
    simd::dot_products(x, pointers, dots.data());
    simd::euclidean_distances(x, pointers, distances.data());
    for (std::size_t j = 0; j < 6; ++j) {
      EXPECT_EQ(bits(dots[j]), bits(*simd::dot_product(x, many[j]))) << path << n << " #" << j;
      EXPECT_EQ(bits(distances[j]), bits(*simd::euclidean_distance(x, many[j])))
          << path << n << " #" << j;
    }
  }
}

// Both vector paths, where the processor has them.
TEST(Simd, KernelsMatchThePlainEightLaneOrderBitForBit) {
  // The switch is global to the process, so the former setting is kept and put back for later
  // tests.
  const bool before = simd::TEST_allow_avx(true);
  check_against_reference("avx where present, n = ");
  simd::TEST_allow_avx(false);
  check_against_reference("128-bit, n = ");
  simd::TEST_allow_avx(before);
}

TEST(Simd, WorkedValues) {
  const std::vector<float> cancelling = {1e8f, 1, 0, 0, 0, 0, 0, 0, -1e8f, 1, 0, 0, 0, 0, 0, 0};
  const std::vector<float> ones(16, 1.0f);
  // Lane 0 cancels 1e8 against -1e8 and lane 1 adds the ones; left to right would lose a one.
  EXPECT_EQ(*simd::dot_product(cancelling, ones), 2.0f);
  // Near 1e8 neighbouring floats lie 8 apart, so 1e8 + 1 rounds back to 1e8; only the one added
  // after the cancellation survives.
  float plain = 0.0f;
  for (float x : cancelling) plain += x;
  EXPECT_EQ(plain, 1.0f);

  EXPECT_EQ(bits(simd::sum_of_squares({})), bits(0.0f));  // +0.0, not -0.0
  EXPECT_EQ(simd::sum_of_squares(std::vector<float>{1, 2, 3}), 14.0f);
  EXPECT_EQ(*simd::euclidean_distance(std::vector<float>{0, 0}, std::vector<float>{3, 4}), 5.0f);
  const std::vector<float> v = spread(19, 5);
  EXPECT_EQ(*simd::euclidean_distance(v, v), 0.0f);
  // 1 * 3 + 2 * 4 = 11; the 100 lies past the first operand's length.
  EXPECT_EQ(*simd::dot_product(std::vector<float>{1, 2}, std::vector<float>{3, 4, 100}), 11.0f);
}

TEST(Simd, AShorterSecondOperandIsRefused) {
  const std::vector<float> x(9, 1.0f);
  const std::vector<float> y(8, 1.0f);
  EXPECT_FALSE(simd::dot_product(x, y));
  EXPECT_FALSE(simd::euclidean_distance(x, y));
  // The reverse order is accepted, since the first operand's 8 floats set the length.
  EXPECT_TRUE(simd::dot_product(y, x));
}

}  // namespace
}  // namespace quorvel::tensor_store
