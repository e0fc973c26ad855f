/*
 * Exercises the tensor-train codec from configuration to rebuilt vector. The early tests settle
 * which mode sizes a dimension splits into and which configurations are refused, since the later
 * tests take most of their settings from TTConfig::for_dim. The middle ones decompose vectors,
 * look at the cores and ranks, and rebuild the vector to measure what was lost. The last ones feed
 * hand-built trains to tt_check and tt_reconstruct, and hold tt_decompose_faithful to the plain
 * decompose, rebuild and compare sequence. Inputs are literals or seeded sequences, so a failing
 * case repeats exactly.
 */
#include "tensor_compress/tensor_train.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "tensor_compress/testing.hpp"

namespace quorvel::tensor_compress {
namespace {

using Shape = std::vector<std::uint64_t>;
using test::outer;
using test::random_vector;
using test::relative_error;
using test::same_bits;

// Shapes are compared whole, so the number and order of modes count as well as the product. For
// 4096, {16, 16, 16} would multiply back just as well, but four modes of 8 are expected. For 1200
// the greedy choice shows in the tail: 2 * 2 * 2 * 2 * 3 = 48, which leaves 25 for the last mode.
TEST(OptimalShape, FixedTableAndFactoredDimensions) {
  struct Case {
    std::uint64_t d;
    Shape shape;
  };
  const Case cases[] = {
      {1, {1}},
      {64, {4, 4, 4}},
      {128, {4, 4, 8}},
      {256, {4, 8, 8}},
      {384, {4, 8, 12}},
      {512, {8, 8, 8}},
      {768, {8, 8, 12}},
      {1024, {8, 8, 16}},
      {1536, {8, 12, 16}},
      {2048, {8, 16, 16}},
      {3072, {8, 16, 24}},
      {4096, {8, 8, 8, 8}},
      {8192, {8, 8, 8, 16}},
      {2, {2}},
      {4, {2, 2}},
      {7, {7}},  // a prime keeps one mode
      {100, {2, 2, 5, 5}},
      {1000, {2, 2, 2, 5, 5, 5}},
      {1200, {2, 2, 2, 2, 3, 25}},  // the last factor takes what k - 1 factors left
      {65536, {4, 4, 4, 4, 4, 64}},
      {1000000, {5, 5, 5, 8, 8, 125}},  // pow(1e6, 1/6) is just below 10
      {1000003, {1000003}},             // a large prime: no walk up to it
  };
  for (const Case& c : cases) EXPECT_EQ(optimal_shape(c.d), c.shape) << c.d;
}

// The product check also rules out an empty shape for every d above 1, because an empty product is
// 1. The ASSERT forms end the sweep at the first dimension that breaks a rule, instead of printing
// thousands of failures.
TEST(OptimalShape, EveryShapeIsAscendingAndMultipliesBack) {
  for (std::uint64_t d = 1; d <= 5000; ++d) {
    const Shape shape = optimal_shape(d);
    ASSERT_TRUE(std::is_sorted(shape.begin(), shape.end())) << d;
    ASSERT_LE(shape.size(), 6u) << d;
    // The initial value sets the accumulator's type, so it is spelled as a 64-bit one; a plain 1
    // would carry the running product in an int.
    ASSERT_EQ(std::accumulate(shape.begin(), shape.end(), std::uint64_t{1}, std::multiplies<>()), d)
        << d;
  }
}

// The rank cap of 8 checked here is the bound that TrainsKeepTheirInvariants later holds every
// train to. Dimension 0 has no shape and gives the same message as decomposing an empty vector.
TEST(TTConfig, ForDimGivesTheSystemSetting) {
  const TTConfig config = TTConfig::for_dim(768).value();
  EXPECT_EQ(config.shape, (Shape{8, 8, 12}));
  EXPECT_EQ(config.max_rank, 8u);
  EXPECT_EQ(config.tolerance, 0.0001f);
  EXPECT_EQ(TTConfig::for_dim(0).error().message(), "empty vector");
}

// Some rows break several rules at once to fix the order of the checks. The first row has a bad
// shape, rank and tolerance and must report the shape; {4} with rank 0 and tolerance 0 must report
// the rank. The tolerance rows are valid in everything else.
TEST(TTConfig, ValidationNamesTheFirstBrokenRule) {
  // NaN compares false with everything, so a check written as "refuse if tol <= 0 or tol > 1"
  // would let it through. Its row makes sure the rule is tested the other way round.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    TTConfig config;
    TTError::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {{{}, 0, 0.0f},
       TTError::Kind::InvalidShape,
       "invalid shape: empty shape"},  // shape checked first
      {{{4, 0}, 8, 0.5f}, TTError::Kind::InvalidShape, "invalid shape: shape contains zero"},
      {{{4}, 0, 0.0f}, TTError::Kind::InvalidRank, "invalid TT-rank: must be >= 1"},
      {{{4}, 8, 0.0f},
       TTError::Kind::InvalidTolerance,
       "invalid tolerance: 0 (must be 0 < tol <= 1)"},
      {{{4}, 8, -0.0f},
       TTError::Kind::InvalidTolerance,
       "invalid tolerance: -0 (must be 0 < tol <= 1)"},
      {{{4}, 8, -0.5f},
       TTError::Kind::InvalidTolerance,
       "invalid tolerance: -0.5 (must be 0 < tol <= 1)"},
      {{{4}, 8, 2.0f},
       TTError::Kind::InvalidTolerance,
       "invalid tolerance: 2 (must be 0 < tol <= 1)"},
      {{{4}, 8, nan},
       TTError::Kind::InvalidTolerance,
       "invalid tolerance: NaN (must be 0 < tol <= 1)"},
      {{{4}, 8, inf},
       TTError::Kind::InvalidTolerance,
       "invalid tolerance: inf (must be 0 < tol <= 1)"},
  };
  // The refusal is asserted first because error() is only meaningful on a failed result.
  for (const Case& c : cases) {
    auto result = c.config.validate();
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().kind(), c.kind) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
  // The accepted edges: rank 1 is the smallest allowed, tolerance 1 is included, and a tiny
  // positive tolerance is still above zero.
  EXPECT_TRUE((TTConfig{{4}, 1, 1.0f}.validate()));
  EXPECT_TRUE((TTConfig{{4}, 1, 1e-30f}.validate()));
}

TEST(TTDecompose, RefusesWhatItCannotSplit) {
  // The modes multiply to 4 * 8 * 12 = 384 and the rank and tolerance are valid, so the
  // 100-element vector can fail on its length alone.
  const TTConfig config{{4, 8, 12}, 8, 0.0001f};
  const std::vector<float> hundred(100, 1.0f);
  auto mismatch = tt_decompose(hundred, config);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), TTError::Kind::ShapeMismatch);
  EXPECT_EQ(mismatch.error().dim(), 100u);
  EXPECT_EQ(mismatch.error().product(), 384u);
  EXPECT_EQ(mismatch.error().message(),
            "dimension 100 cannot be reshaped to [4, 8, 12] (product: 384)");

  // A length of 0 does not match 384 either, so this also fixes that emptiness is reported ahead
  // of the shape mismatch.
  EXPECT_EQ(tt_decompose({}, config).error().message(), "empty vector");
  const std::vector<float> v384(384, 1.0f);
  // The vector fits the shape here, which leaves the zero rank as the only thing to refuse.
  EXPECT_EQ(tt_decompose(v384, TTConfig{{4, 8, 12}, 0, 0.5f}).error().message(),
            "invalid TT-rank: must be >= 1");
  // One element matches the empty product of no modes, which cannot hold it.
  EXPECT_EQ(tt_decompose(std::vector<float>{2.0f}, TTConfig{{}, 8, 0.5f}).error().message(),
            "invalid shape: empty shape");
  // A shape whose product wraps to the length still does not fit it.
  const std::vector<float> one(1, 1.0f);
  EXPECT_EQ(tt_decompose(one, TTConfig{{std::uint64_t{1} << 32, std::uint64_t{1} << 32}, 8, 0.5f})
                .error()
                .kind(),
            TTError::Kind::ShapeMismatch);
}

// One mode leaves no cut between modes, so nothing is factored or truncated: the single core is
// the input with a rank of 1 on each side. The comparison is by bits because == would treat the -0
// at index 5 as equal to +0.
TEST(TTDecompose, OneModeShapeKeepsTheVector) {
  const std::vector<float> v = {0.5f, -1.0f, 3.0f, 0.0f, 7.25f, -0.0f, 2.0f};
  const TTVector train = tt_decompose(v, TTConfig{{7}, 8, 0.0001f}).value();
  ASSERT_EQ(train.cores.size(), 1u);
  EXPECT_EQ(train.cores[0].shape, (std::array<std::uint64_t, 3>{1, 7, 1}));
  EXPECT_TRUE(same_bits(train.cores[0].data, v));
  EXPECT_EQ(train.ranks, (Shape{1, 1}));
  EXPECT_EQ(train.dimension, 7u);
  // 0 + -0 is +0: the one-mode rebuild is exact up to the sign of zero.
  std::vector<float> want = v;
  want[5] = 0.0f;
  EXPECT_TRUE(same_bits(tt_reconstruct(train), want));
}

TEST(TTDecompose, ConstantVectorsAndTheirRanks) {
  const TTConfig c768 = TTConfig::for_dim(768).value();

  // A constant vector is an outer product of constant vectors, so one component per cut carries
  // all of it and each rank drops to 1.
  const TTVector ones = tt_decompose(std::vector<float>(768, 1.0f), c768).value();
  EXPECT_EQ(ones.ranks, (Shape{1, 1, 1, 1}));
  for (float x : tt_reconstruct(ones)) ASSERT_NEAR(x, 1.0f, 1e-5f);

  // An all-zero matrix keeps every zero component: nothing falls below a zero threshold.
  const TTVector zeros = tt_decompose(std::vector<float>(768, 0.0f), c768).value();
  // Both inner ranks are at the cap of 8. The first cut of {8, 8, 12} is an 8 x 96 matrix with at
  // most 8 components; the second is 64 x 12 with up to 12, cut down to 8.
  EXPECT_EQ(zeros.ranks, (Shape{1, 8, 8, 1}));
  EXPECT_EQ(tt_reconstruct(zeros), std::vector<float>(768, 0.0f));

  // 8192 zeros: the second split (64 x 128) takes the randomised path, whose basis is empty.
  auto big = tt_decompose(std::vector<float>(8192, 0.0f), TTConfig::for_dim(8192).value());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), TTError::Kind::Decompose);
  // The outer error only says that the decomposition failed; inner() keeps the cause, and the
  // message joins the two.
  EXPECT_EQ(big.error().inner()->kind(), DecomposeError::Kind::EmptyMatrix);
  EXPECT_EQ(big.error().message(), "decomposition error: empty matrix");
}

TEST(TTDecompose, TrainsKeepTheirInvariants) {
  // The dimensions cover different numbers of modes: three for 64, 384 and 768, four for 4096 and
  // six for 1000. Each one doubles as its own seed.
  for (std::uint64_t d : {64u, 384u, 768u, 1000u, 4096u}) {
    const TTConfig config = TTConfig::for_dim(d).value();
    const TTVector train = tt_decompose(random_vector(d, d), config).value();
    ASSERT_EQ(train.cores.size(), config.shape.size()) << d;
    ASSERT_EQ(train.ranks.size(), config.shape.size() + 1) << d;
    EXPECT_EQ(train.ranks.front(), 1u);
    EXPECT_EQ(train.ranks.back(), 1u);
    EXPECT_EQ(train.shape, config.shape);
    EXPECT_EQ(train.dimension, d);
    for (std::size_t j = 0; j < train.cores.size(); ++j) {
      const TTCore& core = train.cores[j];
      // Neighbouring cores share a rank: the right side of core j and the left side of core j + 1
      // are both ranks[j + 1]. That is what lets the slices be multiplied along the chain.
      EXPECT_EQ(core.shape, (std::array<std::uint64_t, 3>{train.ranks[j], config.shape[j],
                                                          train.ranks[j + 1]}));
      EXPECT_EQ(core.data.size(), core.r_left() * core.n() * core.r_right());
      EXPECT_LE(train.ranks[j], 8u);
    }
    EXPECT_TRUE(tt_check(train)) << d;
    EXPECT_EQ(tt_reconstruct(train).size(), d);
  }
}

TEST(TTDecompose, LowRankVectorsComeBackAndRunsAgreeBitForBit) {
  // The factor lengths 4, 8 and 12 match the shape for 384, and the last factor varies fastest, as
  // the last mode does. The vector is therefore exactly rank one under this shape; another factor
  // order would not give ranks of 1.
  const std::vector<float> v =
      outer(random_vector(4, 1), random_vector(8, 2), random_vector(12, 3));
  const TTConfig config = TTConfig::for_dim(384).value();
  const TTVector first = tt_decompose(v, config).value();
  EXPECT_EQ(first.ranks, (Shape{1, 1, 1, 1}));
  EXPECT_LT(relative_error(tt_reconstruct(first), v), 1e-5);

  // Noise does not compress well, so many components and roundings take part, which makes it a
  // stricter check of repeatability than the rank-one vector above.
  const std::vector<float> noise = random_vector(768, 99);
  const TTConfig c768 = TTConfig::for_dim(768).value();
  const TTVector a = tt_decompose(noise, c768).value();
  const TTVector b = tt_decompose(noise, c768).value();
  // Equal core counts must be certain before the loop indexes b.cores by a's count.
  ASSERT_EQ(a.cores.size(), b.cores.size());
  for (std::size_t j = 0; j < a.cores.size(); ++j)
    EXPECT_TRUE(same_bits(a.cores[j].data, b.cores[j].data));
  EXPECT_TRUE(same_bits(tt_reconstruct(a), tt_reconstruct(b)));
}

// FNV-1a over the bit patterns of every core and of the rebuilt vector.
std::uint64_t fingerprint(const TTVector& train) {
  // The hash is unsigned, so the multiplication wraps modulo 2^64, which FNV-1a relies on.
  std::uint64_t hash = 14695981039346656037ULL;
  // The lambda updates the captured hash, so successive calls continue one stream and their order
  // is part of the print: the cores from first to last, then the rebuilt vector.
  auto mix = [&](const std::vector<float>& values) {
    for (float x : values) {
      std::uint32_t bits;
      // Copying the bytes reads the pattern without breaking aliasing rules, and it tells -0 from
      // +0 and one NaN from another.
      std::memcpy(&bits, &x, sizeof bits);
      // Bytes are taken from the low end by shifting, so the print does not depend on the byte
      // order of the machine.
      for (int byte = 0; byte < 4; ++byte)
        hash = (hash ^ ((bits >> (8 * byte)) & 0xFF)) * 1099511628211ULL;
    }
  };
  for (const TTCore& core : train.cores) mix(core.data);
  mix(tt_reconstruct(train));
  return hash;
}

// The bits are fixed by the order of every sum; a rewrite of the arithmetic that changes any
// of them changes these prints. 8192 takes the randomised range finder at its second split.
TEST(TTDecompose, BitsArePinned) {
  struct Case {
    std::uint64_t d;
    std::uint64_t print;
  };
  const Case cases[] = {
      {384, 15661645431329091993ULL},
      {768, 14461072498892442029ULL},
      {1000, 9696877465246993949ULL},
      {8192, 16373592167568896663ULL},
  };
  for (const Case& c : cases) {
    const TTVector train =
        tt_decompose(random_vector(c.d, 42), TTConfig::for_dim(c.d).value()).value();
    EXPECT_EQ(fingerprint(train), c.print) << c.d;
  }
}

// Each element is the chain of slices multiplied out: element (i, j) is
// [core0 slice i] x [core1 slice j].
TEST(TTReconstruct, MultipliesTheSlicesOut) {
  // The train is built by hand so the result can be worked out on paper. Slice 0 of the first core
  // is [1, 2] and slice 0 of the second is [5, 7], so element (0, 0) is 1 * 5 + 2 * 7 = 19.
  TTVector train;
  train.shape = {2, 2};
  train.dimension = 4;
  train.ranks = {1, 2, 1};
  train.cores = {TTCore{{1, 2, 3, 4}, {1, 2, 2}}, TTCore{{5, 6, 7, 8}, {2, 2, 1}}};
  EXPECT_EQ(tt_reconstruct(train), (std::vector<float>{19, 22, 43, 50}));

  // Ranks that do not chain: only the rows the incoming vector covers are summed.
  train.cores[1] = TTCore{{5, 6, 7, 8, 9, 10}, {3, 2, 1}};
  // The first core hands on two values while the second has three rows, so the third row, {9, 10},
  // takes no part and the result equals the one above.
  EXPECT_EQ(tt_reconstruct(train),
            (std::vector<float>{1 * 5 + 2 * 7, 1 * 6 + 2 * 8, 3 * 5 + 4 * 7, 3 * 6 + 4 * 8}));

  // Two modes without any core give an empty vector, not one of four zeros.
  EXPECT_TRUE(tt_reconstruct(TTVector{{}, 4, {2, 2}, {1, 1}}).empty());
}

TEST(TTReconstruct, TrainsThatDoNotFitTheirShapeAreRefused) {
  // This core is consistent in itself, with 1 * 2 * 1 = 2 values, so the first row fails only on
  // the number of cores.
  const TTCore good{{1, 2}, {1, 2, 1}};
  // Two such modes describe 2^40 elements, while a core of rank 0 holds 1 * 2^20 * 0 = 0 values.
  // The data sizes therefore agree with the core shapes, and the size limit is what must stop the
  // rebuild.
  const std::uint64_t huge = std::uint64_t{1} << 20;
  struct Case {
    TTVector train;
    const char* message;
  };
  const Case cases[] = {
      {{{good}, 4, {2, 2}, {1, 1}}, "invalid shape: 1 cores for 2 modes"},
      {{{TTCore{{1, 2, 3}, {1, 3, 1}}}, 2, {2}, {1, 1}},
       "invalid shape: core 0 has mode size 3, not 2"},
      {{{TTCore{{1}, {1, 2, 1}}}, 2, {2}, {1, 1}},
       "invalid shape: core 0 holds 1 values, not [1, 2, 1]"},
      // Rank-zero cores hold nothing, so only the shape speaks for the length.
      {{{TTCore{{}, {1, huge, 0}}, TTCore{{}, {0, huge, 1}}}, 0, {huge, huge}, {1, 0, 1}},
       "invalid shape: [1048576, 1048576] holds more than 16777216 elements"},
  };
  // Each bad train goes through both entry points: tt_check names the reason, while tt_reconstruct
  // has no error to return and answers with an empty vector.
  for (const Case& c : cases) {
    auto checked = tt_check(c.train);
    ASSERT_FALSE(checked) << c.message;
    EXPECT_EQ(checked.error().message(), c.message);
    EXPECT_TRUE(tt_reconstruct(c.train).empty()) << c.message;
  }
}

TEST(TTDecomposeFaithful, KeepsOnlyTrainsThatGiveTheVectorBack) {
  const TTConfig c384 = TTConfig::for_dim(384).value();
  const TTConfig c768 = TTConfig::for_dim(768).value();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> with_nan(768, 1.0f);
  // One bad element among 768 is enough, since a NaN turns every sum it enters into NaN.
  with_nan[10] = nan;
  std::vector<float> with_inf(768, 1.0f);
  with_inf[10] = std::numeric_limits<float>::infinity();

  struct Case {
    const char* name;
    std::vector<float> v;
    TTConfig config;
    bool kept;
  };
  const Case cases[] = {
      {"rank one", outer(random_vector(4, 1), random_vector(8, 2), random_vector(12, 3)), c384,
       true},
      {"ones", std::vector<float>(768, 1.0f), c768, true},
      {"zeros come back as zeros", std::vector<float>(768, 0.0f), c768, true},
      {"random 384 loses about a third", random_vector(384, 7), c384, false},
      {"random 768", random_vector(768, 8), c768, false},
      {"length off the shape", std::vector<float>(100, 1.0f), c768, false},
      {"empty", {}, c768, false},
      {"decomposition fails", std::vector<float>(8192, 0.0f), TTConfig::for_dim(8192).value(),
       false},
      {"NaN", with_nan, c768, false},
      {"infinity", with_inf, c768, false},
  };
  for (const Case& c : cases) {
    // Bad lengths, failed decompositions and poor fits all come back as an empty optional, so a
    // caller learns that the train was not kept but not why.
    const std::optional<TTVector> train = tt_decompose_faithful(c.v, c.config);
    EXPECT_EQ(train.has_value(), c.kept) << c.name;
    if (train) {
      // A kept train must equal the plain decomposition: the faithful variant filters results and
      // does not change them.
      EXPECT_EQ(*train, tt_decompose(c.v, c.config).value()) << c.name;
    }
  }
}

// The quick refusal must never turn away a train the full check keeps: around the fidelity
// limit (low-rank vectors with noise from far below to far above it), at every shape, the
// answer is the full check's.
TEST(TTDecomposeFaithful, QuickRefusalAgreesWithTheFullCheck) {
  // The reference answer, spelled out with no shortcut: decompose, rebuild, and compare the error
  // with the larger of the fixed limit and the configured tolerance. A failed decomposition counts
  // as a refusal.
  const auto full_check = [](const std::vector<float>& v, const TTConfig& config) {
    auto train = tt_decompose(v, config);
    if (!train) return false;
    const double limit = std::fmax(kFaithfulRelativeError, config.tolerance);
    return relative_error(tt_reconstruct(*train), v) <= limit;
  };
  int kept = 0;
  int refused = 0;
  // The seed is raised before every draw, so each factor and each noise vector has its own
  // sequence and the whole table repeats on every run.
  std::uint64_t seed = 100;
  for (const std::uint64_t d : {384u, 768u, 1024u, 4096u}) {
    const TTConfig config = TTConfig::for_dim(d).value();
    for (const double noise : {0.0, 1e-5, 1e-4, 3e-4, 6e-4, 1e-3, 2e-3, 5e-3, 1e-2, 1.0}) {
      for (int rank = 1; rank <= 12; rank += 3) {
        // A sum of `rank` rank-one terms of the three-way reading, plus noise.
        std::vector<float> v(d, 0.0f);
        // The vector is filled as a matrix of the first mode against all the others, for example 8
        // x 96 for 768.
        const std::uint64_t a = config.shape[0];
        for (int t = 0; t < rank; ++t) {
          const std::vector<float> u = random_vector(a, ++seed);
          const std::vector<float> w = random_vector(d / a, ++seed);
          for (std::uint64_t i = 0; i < a; ++i)
            for (std::uint64_t j = 0; j < d / a; ++j) v[i * (d / a) + j] += u[i] * w[j];
        }
        const std::vector<float> e = random_vector(d, ++seed);
        // The scale is the root mean square of the vector before noise, so it has to be taken
        // before the noise loop changes v. It makes the noise level relative: uniform values in
        // [-1, 1) have a root mean square near 0.58, so a level of 1e-3 moves the vector by about
        // 6e-4 of its norm.
        double scale = 0.0;
        for (float x : v) scale += double(x) * x;
        scale = std::sqrt(scale / double(d));
        for (std::size_t i = 0; i < d; ++i) v[i] += static_cast<float>(noise * scale * e[i]);
        const bool expected = full_check(v, config);
        EXPECT_EQ(tt_decompose_faithful(v, config).has_value(), expected)
            << d << " noise " << noise << " rank " << rank;
        (expected ? kept : refused) += 1;
      }
    }
  }
  // Both answers occur, so the table reaches the limit from both sides.
  EXPECT_GT(kept, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace quorvel::tensor_compress
