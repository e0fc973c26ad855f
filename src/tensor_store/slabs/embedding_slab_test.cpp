/*
 * Exercises the slab from single calls up to eight threads, and the compact forms that its
 * snapshots use. The early tests check which slot an id gets, since slot numbers show whether
 * freed space is reused and when a chunk is added. The middle ones fix which form a vector takes,
 * what it expands to and the bytes it is encoded as. The last ones chain these steps: stored
 * vectors go through a snapshot, its bytes and a restore, damaged forms are skipped with a
 * warning, and concurrent writers are followed by a check that no two ids share a slot.
 */
#include "tensor_store/slabs/embedding_slab.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "binary_codec/binary_codec.hpp"
#include "platform/logging.hpp"
#include "tensor_compress/tensor_train.hpp"
#include "tensor_compress/testing.hpp"

namespace quorvel::tensor_store {
namespace {

using Location = EmbeddingSlab::Location;
namespace log = platform::log;

// A vector whose every entry names the id it was written for, so a reader can tell a vector
// torn between two writers or read from another id's slot.
std::vector<float> filled(std::size_t dimension, float value) {
  return std::vector<float>(dimension, value);
}

// The two lists go in as given, even when their lengths differ, a position repeats or one lies
// past the dimension. Tests rely on this to build damaged forms that only show when they are
// expanded or restored.
CompressedEmbedding sparse(std::uint64_t dimension, std::vector<std::uint32_t> positions,
                           std::vector<float> values) {
  return CompressedEmbedding(
      SparseVector::from_stored_parts(dimension, std::move(positions), std::move(values)));
}
CompressedEmbedding dense(std::vector<float> values) {
  return CompressedEmbedding(std::move(values));
}

TEST(EmbeddingSlab, ChunkSizesFollowTheDimension) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {384, 10'922}, {768, 5'461}, {1, 4'194'304}, {4'194'304, 1}, {4'194'305, 1}, {0, 4'194'304},
  };
  // The chunk size is 4,194,304 divided by the dimension, rounded down: 4,194,304 / 384 =
  // 10,922.67 gives 10,922. A dimension of 4,194,305 would round down to 0 and is raised to one
  // slot per chunk, and dimension 0 gets the full 4,194,304 slots.
  for (const auto& [dimension, chunk_size] : cases) {
    EXPECT_EQ(EmbeddingSlab(dimension, 0).chunk_size(), chunk_size) << dimension;
  }
  EXPECT_EQ(EmbeddingSlab(384, 1'000).TEST_chunk_count(), 1u);
  EXPECT_EQ(EmbeddingSlab(384, 3 * 10'922 + 5).TEST_chunk_count(), 3u);
}

TEST(EmbeddingSlab, SetGetAndRemove) {
  EmbeddingSlab slab(4, 10);
  // The length is checked before a slot is taken, so the refusal leaves the count at 0 and the id
  // unknown.
  const auto refused = slab.set(7, filled(3, 1.0f));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EmbeddingSlabError::dimension_mismatch(4, 3));
  EXPECT_EQ(refused.error().message(), "dimension mismatch: expected 4, got 3");
  EXPECT_EQ(slab.count(), 0u);
  EXPECT_EQ(slab.get(7), std::nullopt);

  ASSERT_TRUE(slab.set(7, std::vector<float>{1, 2, 3, 4}));
  ASSERT_TRUE(slab.set(7, std::vector<float>{5, 6, 7, 8}));  // same slot, replaced
  EXPECT_EQ(slab.count(), 1u);
  EXPECT_EQ(slab.TEST_location(7), (Location{0, 0}));
  EXPECT_EQ(slab.get(7), (std::vector<float>{5, 6, 7, 8}));
  // A refused overwrite must leave the earlier vector whole, which the next line checks.
  EXPECT_FALSE(slab.set(7, filled(5, 1.0f)));
  EXPECT_EQ(slab.get(7), (std::vector<float>{5, 6, 7, 8}));

  EXPECT_TRUE(slab.remove(7));
  // The second removal finds no entry, so it must neither lower the count again nor free the slot
  // twice; a slot freed twice could later be given to two ids.
  EXPECT_FALSE(slab.remove(7));
  EXPECT_EQ(slab.get(7), std::nullopt);
  EXPECT_EQ(slab.count(), 0u);
}

TEST(EmbeddingSlab, FreedSlotsAreReusedLastInFirstOut) {
  EmbeddingSlab slab(2, 10);
  // Ids 0 to 4 take fresh slots 0 to 4 in order, so here each id equals its slot number.
  for (EntityId id = 0; id < 5; ++id) ASSERT_TRUE(slab.set(id, filled(2, static_cast<float>(id))));
  slab.remove(1);
  slab.remove(3);
  ASSERT_TRUE(slab.set(10, filled(2, 10)));
  ASSERT_TRUE(slab.set(11, filled(2, 11)));
  ASSERT_TRUE(slab.set(12, filled(2, 12)));
  // The removals left slots 1 and 3 on the free list in that order. Id 10 takes 3, the last one
  // freed, and id 11 takes 1. With the list empty, id 12 takes the next fresh slot, 5.
  EXPECT_EQ(slab.TEST_location(10), (Location{0, 3}));
  EXPECT_EQ(slab.TEST_location(11), (Location{0, 1}));
  EXPECT_EQ(slab.TEST_location(12), (Location{0, 5}));
  EXPECT_EQ(slab.get(11), filled(2, 11));
  EXPECT_EQ(slab.get(4), filled(2, 4));
  // Five stored, two removed and three added make 6.
  EXPECT_EQ(slab.count(), 6u);
}

TEST(EmbeddingSlab, ASecondChunkArrivesWithTheFirstVectorThatNeedsIt) {
  EmbeddingSlab slab(384, 1'000);
  const std::vector<float> vector = filled(384, 0.5f);
  // Ids 0 to 10,921 fill exactly the 10,922 slots of the first chunk, so the next new id must
  // bring a second one.
  for (EntityId id = 0; id < 10'922; ++id) ASSERT_TRUE(slab.set(id, vector));
  EXPECT_EQ(slab.TEST_chunk_count(), 1u);
  EXPECT_EQ(slab.TEST_location(10'921), (Location{0, 10'921}));
  ASSERT_TRUE(slab.set(10'922, filled(384, 2.0f)));
  EXPECT_EQ(slab.TEST_chunk_count(), 2u);
  EXPECT_EQ(slab.TEST_location(10'922), (Location{1, 0}));
  EXPECT_EQ(slab.get(10'922), filled(384, 2.0f));
  // Adding a chunk must not move or change vectors in the earlier ones.
  EXPECT_EQ(slab.get(10'921), vector);

  slab.clear();
  EXPECT_EQ(slab.count(), 0u);
  EXPECT_EQ(slab.get(5), std::nullopt);
  EXPECT_EQ(slab.TEST_chunk_count(), 2u);  // the memory stays
  ASSERT_TRUE(slab.set(99, filled(384, 3.0f)));
  // After clearing, the slots are counted from the first chunk again, although the second one is
  // still allocated.
  EXPECT_EQ(slab.TEST_location(99), (Location{0, 0}));
  EXPECT_EQ(slab.get(99), filled(384, 3.0f));
}

TEST(CompressedEmbedding, FromDenseTakesTheMostCompactExactForm) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> half(8, 0.0f);
  half[1] = 1.5f, half[4] = -2.0f, half[6] = 3.0f, half[7] = 1e-5f;
  std::vector<float> tiny(384, 0.0f);
  tiny[10] = 1e-6f;  // counts as zero, but the sparse form would lose it
  struct Case {
    const char* name;
    std::vector<float> vector;
    CompressedEmbedding form;
  } cases[] = {
      {"empty", {}, dense({})},
      {"all zeros", filled(384, 0.0f), sparse(384, {}, {})},
      {"exactly half non-zero", half, sparse(8, {1, 4, 6, 7}, {1.5f, -2.0f, 3.0f, 1e-5f})},
      {"more than half non-zero", {1, 2, 0}, dense({1, 2, 0})},
      {"200 non-zero", filled(200, 0.25f), dense(filled(200, 0.25f))},
      {"negative zero is zero", {-0.0f, 2, 0, 0}, sparse(4, {1}, {2})},
      {"an entry of 1e-6 stays", tiny, dense(tiny)},
      {"NaN stays", {1, nan, 0, 0}, dense({1, nan, 0, 0})},
  };
  // The near misses show that counting alone does not decide. In {1, NaN, 0, 0} only one of four
  // entries counts as non-zero, few enough for the sparse form, but NaN is not zero and would be
  // lost, so the vector stays dense. The 200 equal entries stay dense because a train needs at
  // least 256.
  for (const auto& c : cases) {
    const CompressedEmbedding form = CompressedEmbedding::from_dense(c.vector);
    // Compared through their bytes, which tell NaN entries apart from numbers.
    EXPECT_EQ(binary_codec::encode(form).value(), binary_codec::encode(c.form).value()) << c.name;
    const std::vector<float> back = form.to_dense();
    ASSERT_EQ(back.size(), c.vector.size()) << c.name;
    for (std::size_t i = 0; i < back.size(); ++i) {
      // NaN never equals itself, so it needs its own test. A negative zero comes back from the
      // sparse form as plain zero, which == accepts.
      EXPECT_TRUE(back[i] == c.vector[i] || (std::isnan(back[i]) && std::isnan(c.vector[i])))
          << c.name << " " << i;
    }
  }
}

using tensor_compress::test::relative_error;

// A vector of 384 that a rank-one train holds under its 4 x 8 x 12 modes.
std::vector<float> rank_one() {
  // The smallest product is 1 x 0.5 x 1 = 0.5, so no entry counts as zero and the sparse form is
  // ruled out before a train is tried.
  return tensor_compress::test::outer(
      {1, 2, 3, 4}, {0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f, 4},
      {1, 1.1f, 1.2f, 1.3f, 1.4f, 1.5f, 1.6f, 1.7f, 1.8f, 1.9f, 2, 2.1f});
}

TEST(CompressedEmbedding, ATensorTrainOnlyWhenItGivesTheVectorBack) {
  // At 384 entries this is long enough for a train, so only the error limit can keep it dense.
  const std::vector<float> noise = tensor_compress::test::random_vector(384, 11);
  const auto Dense = CompressedEmbedding::Kind::Dense;
  const auto Train = CompressedEmbedding::Kind::TensorTrain;
  struct Case {
    const char* name;
    std::vector<float> vector;
    CompressedEmbedding::Kind kind;
  } cases[] = {
      {"256 equal entries", filled(256, 0.75f), Train},
      {"255 equal entries: too short for a train", filled(255, 0.75f), Dense},
      {"a rank-one tensor of 384", rank_one(), Train},
      {"random entries: a train would lose most of the vector", noise, Dense},
      {"a length no shape fits but its own", filled(257, 1.0f), Train},
  };
  for (const auto& c : cases) {
    const CompressedEmbedding form = CompressedEmbedding::from_dense(c.vector);
    EXPECT_EQ(form.kind(), c.kind) << c.name;
    const std::vector<float> back = form.to_dense();
    ASSERT_EQ(back.size(), c.vector.size()) << c.name;
    EXPECT_LE(relative_error(back, c.vector), 1e-3) << c.name;
    // Only a train may be off by up to 1e-3; the dense form has to return every entry exactly.
    if (c.kind == Dense) {
      EXPECT_EQ(back, c.vector) << c.name;
    }
  }
}

TEST(CompressedEmbedding, SparseFormsExpandPairByPair) {
  // Three positions but one value make one pair: 7 goes to position 1, and positions 3 and 5 stay
  // zero.
  EXPECT_EQ(sparse(6, {1, 3, 5}, {7}).to_dense(), (std::vector<float>{0, 7, 0, 0, 0, 0}));
  // With a repeated position the later value replaces the earlier one, giving 4 and not the sum 5.
  EXPECT_EQ(sparse(3, {2, 2}, {1, 4}).to_dense(), (std::vector<float>{0, 0, 4}));
  EXPECT_EQ(sparse(3, {}, {}).to_dense(), filled(3, 0.0f));
}

TEST(CompressedEmbedding, EncodesAsItsFormNumberThenItsContent) {
  using Sparse = std::tuple<std::uint64_t, std::vector<std::uint32_t>, std::vector<float>>;
  using Core = std::tuple<std::vector<float>, std::array<std::uint64_t, 3>>;
  using Train = std::tuple<std::vector<Core>, std::uint64_t, std::vector<std::uint64_t>,
                           std::vector<std::uint64_t>>;
  using Form = std::variant<std::vector<float>, Sparse, Train>;
  // Two modes of two, rank one: the outer product of (1, 2) and (3, 4).
  const tensor_compress::TTVector train{
      {{{1, 2}, {1, 2, 1}}, {{3, 4}, {1, 2, 1}}}, 4, {2, 2}, {1, 1, 1}};
  // The last mode varies fastest: 1x3, 1x4, 2x3, 2x4.
  EXPECT_EQ(CompressedEmbedding(train).to_dense(), (std::vector<float>{3, 4, 6, 8}));

  const EmbeddingSlabSnapshot snapshot{
      4,
      {{2, dense({1, 2, 3, 4})}, {5, CompressedEmbedding(train)}, {9, sparse(4, {0, 3}, {5, 6})}}};
  // The same content in plain tuples and variants, so the expected bytes do not depend on the
  // shapes declared for the slab's own types. Reordering the payload's alternatives or the
  // snapshot's fields would change the bytes and fail here, as it would make snapshots already
  // written unreadable or misread.
  const auto as_tuple = std::make_tuple(
      std::uint64_t{4},
      std::vector<std::pair<std::uint64_t, Form>>{
          {2, Form(std::vector<float>{1, 2, 3, 4})},
          {5,
           Form(Train{{Core{{1, 2}, {1, 2, 1}}, Core{{3, 4}, {1, 2, 1}}}, 4, {2, 2}, {1, 1, 1}})},
          {9, Form(Sparse{4, {0, 3}, {5, 6}})}});
  const auto bytes = binary_codec::encode(snapshot).value();
  EXPECT_EQ(bytes, binary_codec::encode(as_tuple).value());
  EXPECT_EQ(binary_codec::decode<EmbeddingSlabSnapshot>(bytes).value(), snapshot);

  using Unknown = std::variant<std::vector<float>, Sparse, Train, std::uint8_t>;
  // Form number 3 lies past the three known forms, so decoding must report an error instead of
  // producing a form with no valid kind.
  EXPECT_FALSE(binary_codec::decode<CompressedEmbedding>(
      binary_codec::encode(Unknown(std::in_place_index<3>, 0)).value()));
}

TEST(EmbeddingSlab, SnapshotAndRestoreGiveEveryVectorBack) {
  EmbeddingSlab slab(384, 1'000);
  std::mt19937 random(3);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> stored;
  for (EntityId id = 0; id < 100; ++id) {
    std::vector<float> v(384, 0.0f);
    const std::size_t nonzero = id % 3 == 0 ? 384 : 40;  // dense and sparse forms
    // 7 and 384 share no factor, so the positions never repeat within a vector: 384 steps reach
    // every entry, and 40 steps reach 40 different ones, well below the half that allows the
    // sparse form.
    for (std::size_t i = 0; i < nonzero; ++i) v[(i * 7 + id) % 384] = normal(random);
    stored.push_back(v);
    // Ids go in from 1000 downwards, so the ascending order checked below cannot come from the
    // order of insertion.
    ASSERT_TRUE(slab.set(1000 - id, v));
  }
  slab.remove(1000 - 50);
  const std::vector<float> low_rank = rank_one();
  // Id 5 replaces the removed 950 in the total, which stays at 100.
  ASSERT_TRUE(slab.set(5, low_rank));

  const EmbeddingSlabSnapshot snapshot = slab.snapshot();
  EXPECT_EQ(snapshot.dimension, 384u);
  ASSERT_EQ(snapshot.vectors.size(), 100u);
  EXPECT_TRUE(std::is_sorted(snapshot.vectors.begin(), snapshot.vectors.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
  // Random entries stay dense: no train gives them back.
  EXPECT_EQ(snapshot.vectors[0].second.kind(), CompressedEmbedding::Kind::TensorTrain);  // id 5
  // The lowest id after 5 is 1000 - 99 = 901. As 99 is a multiple of 3, it was filled completely;
  // 98, behind id 902, is not and got 40 entries.
  EXPECT_EQ(snapshot.vectors[1].second.kind(), CompressedEmbedding::Kind::Dense);        // id 901
  EXPECT_EQ(snapshot.vectors[2].second.kind(), CompressedEmbedding::Kind::Sparse);       // id 902

  const auto bytes = binary_codec::encode(snapshot).value();
  EmbeddingSlab restored(binary_codec::decode<EmbeddingSlabSnapshot>(bytes).value());
  EXPECT_EQ(restored.count(), 100u);
  // The train gives id 5 back only within its error limit, while the dense and sparse vectors
  // below must match exactly.
  EXPECT_LE(relative_error(*restored.get(5), low_rank), 1e-3);
  for (EntityId id = 0; id < 100; ++id) {
    if (id == 50) {
      EXPECT_EQ(restored.get(1000 - id), std::nullopt);
    } else {
      EXPECT_EQ(restored.get(1000 - id), stored[id]) << id;
    }
  }
}

TEST(EmbeddingSlab, RestoreSkipsVectorsItCannotStoreAndSaysWhy) {
  auto sink = std::make_shared<log::CaptureSink>();
  // The sink has to be in place before the slab is built, because the warnings are raised in the
  // constructor.
  log::ScopedSink guard(sink);
  const EmbeddingSlabSnapshot snapshot{
      3,
      {
          {1, dense({1, 2, 3})},
          {2, dense({1, 2})},
          {3, sparse(4, {0}, {1})},
          {4, sparse(3, {1, 3}, {1, 2})},
          {5, sparse(3, {2, 99}, {8})},  // a position without a value is not read
          {6, sparse(std::uint64_t{1} << 62, {0}, {1})},
          {7, CompressedEmbedding(
                  tensor_compress::TTVector{{{{1, 2, 3}, {1, 3, 1}}}, 3, {3}, {1, 1}})},
          {8,
           CompressedEmbedding(tensor_compress::TTVector{{{{1, 2}, {1, 3, 1}}}, 3, {3}, {1, 1}})},
          {9,
           CompressedEmbedding(tensor_compress::TTVector{{{{1, 2}, {1, 2, 1}}}, 2, {2}, {1, 1}})},
      }};
  EmbeddingSlab slab(snapshot);
  EXPECT_EQ(slab.dimension(), 3u);
  // Ids 1, 5 and 7 remain, one for each form: dense, sparse and train.
  EXPECT_EQ(slab.count(), 3u);
  EXPECT_EQ(slab.get(1), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(slab.get(5), (std::vector<float>{0, 0, 8}));
  EXPECT_EQ(slab.get(7), (std::vector<float>{1, 2, 3}));

  std::vector<std::pair<std::uint64_t, std::string>> warned;
  for (const auto& entry : sink->entries()) {
    EXPECT_EQ(entry.level, log::Level::Warn);
    EXPECT_EQ(entry.message, "Failed to restore embedding");
    // std::get also fixes the type of each field: the id is logged as a 64-bit number, not as
    // text.
    warned.emplace_back(std::get<std::uint64_t>(*entry.field("entity")),
                        std::get<std::string>(*entry.field("error")));
  }
  // Warnings follow the snapshot's order. Id 4 is refused as a whole for position 3, though
  // expanding it directly would merely skip that position. Id 6 claims 2^62 entries, so its length
  // must be compared before any memory is requested for it. Id 8 names the right length, but its
  // core holds 2 values where 1 x 3 x 1 = 3 are needed. Id 9 is a sound train of the wrong length.
  EXPECT_EQ(warned, (std::vector<std::pair<std::uint64_t, std::string>>{
                        {2, "dimension mismatch: expected 3, got 2"},
                        {3, "dimension mismatch: expected 3, got 4"},
                        {4, "index 3 out of bounds for dimension 3"},
                        {6, "dimension mismatch: expected 3, got 4611686018427387904"},
                        {8, "invalid shape: core 0 holds 2 values, not [1, 3, 1]"},
                        {9, "dimension mismatch: expected 3, got 2"},
                    }));
}

TEST(EmbeddingSlab, ConcurrentWritersAndReadersNeverShareOrTearASlot) {
  constexpr int kThreads = 8;
  constexpr int kOps = 3000;
  constexpr std::size_t kDimension = 64;
  // Even with no vectors expected, one chunk is allocated. At 64 floats it has 65,536 slots, more
  // than the 24,000 operations could use up, so this test is about reusing slots and not about
  // adding chunks.
  EmbeddingSlab slab(kDimension, 0);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the slab is
    // shared by reference and outlives the threads, which are declared after it.
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int i = 0; i < kOps; ++i) {
        // Eight threads share only 300 ids, so they often meet on the same id and freed slots soon
        // pass to other ids.
        const EntityId id = random() % 300;
        switch (random() % 3) {
          case 0:
            EXPECT_TRUE(slab.set(id, filled(kDimension, static_cast<float>(id))));
            break;
          case 1:
            // Finding nothing is a valid outcome, as the id may not be stored yet or another
            // thread may have removed it. A vector that is found must hold its own id throughout.
            if (auto v = slab.get(id)) {
              EXPECT_EQ(*v, filled(kDimension, static_cast<float>(id)));
            }
            break;
          default:
            slab.remove(id);
        }
      }
    });
  }
  // The checks below need all writers finished: the vector and its location are read in separate
  // calls, and a removal between them would leave no location to read.
  for (auto& thread : threads) thread.join();

  std::uint64_t present = 0;
  std::set<std::pair<std::uint32_t, std::uint32_t>> slots;
  for (EntityId id = 0; id < 300; ++id) {
    if (auto v = slab.get(id)) {
      ++present;
      EXPECT_EQ(*v, filled(kDimension, static_cast<float>(id)));
      const Location where = *slab.TEST_location(id);
      // The insertion fails if an earlier id already has this chunk and slot, meaning one slot was
      // handed out twice.
      EXPECT_TRUE(slots.emplace(where.chunk, where.slot).second) << id;
    }
  }
  // The count is kept apart from the map, so it is compared with the ids actually found; a missed
  // or doubled update under contention would show here.
  EXPECT_EQ(slab.count(), present);
  EXPECT_EQ(slab.snapshot().vectors.size(), present);
}

}  // namespace
}  // namespace quorvel::tensor_store
