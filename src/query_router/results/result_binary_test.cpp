/*
 * Exercises the binary form of query results from both sides. Sample results are encoded and
 * decoded back, and a few payloads are also compared with bytes written by hand, so that an error
 * made alike in encoder and decoder still shows. Payloads that the real types cannot produce are
 * forged by encoding look-alike variants and tuples through the same codec and handing the bytes
 * to `decode_result`. The forged types depend on matching the layout position by position, so
 * inserting or reordering a kind in the real unions means adjusting the indexes used here.
 */
#include "query_router/results/result_binary.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "binary_codec/binary_codec.hpp"
#include "binary_codec/testing.hpp"
#include "relational_engine/value.hpp"

namespace quorvel::query_router {
namespace {

using relational_engine::Value;

// The top of the u64 range, used in the samples both as a plain count and as a community number
// that keys a map.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Must hold at least one result of each top-level kind, since the round trip test fails for a kind
// it has not seen. That check does not look inside the chain, aggregate or binding unions, so a
// new nested kind needs its own sample added by hand.
std::vector<QueryResult> samples() {
  // Leaves modularity and iterations empty but sets passes, so absent and present optionals stand
  // side by side in one record.
  CommunityResult communities{{CommunityItem{1, 9}}, {{9, {1, 2}}, {kMax, {}}}, 2, std::nullopt, 3,
                              std::nullopt};
  // Empty lists, empty strings, a quote, a backslash and a control character are included on
  // purpose, as are both the filled and the empty state of optional fields.
  return {
      QueryResult::empty(),
      QueryResult::value("text \"with\" \\ and \x01"),
      QueryResult::count(kMax),
      QueryResult::ids({}),
      QueryResult::rows({Row{7,
                             {{"n", Value::null()},
                              {"i", Value::of_int(-5)},
                              {"f", Value::of_float(2.5)},
                              {"s", Value::of_string("x")},
                              {"b", Value::of_bool(true)},
                              {"y", Value::of_bytes({0, 255})}}}}),
      QueryResult::nodes({NodeResult{1, "A:B", {{"k", "v"}, {"", ""}}}}),
      QueryResult::edges({EdgeResult{1, 2, 3, "t"}}),
      QueryResult::path({3, 2, 1}),
      QueryResult::similar({SimilarResult{"k", -std::numeric_limits<float>::infinity()}}),
      QueryResult::unified(UnifiedResult{
          "d",
          {UnifiedItem{"graph", "1", {{"label", "P"}}, std::vector<float>{1, 2}, 0.5f},
           UnifiedItem{"relational", "2", {}, std::nullopt, std::nullopt}}}),
      QueryResult::table_list({"a", "b"}),
      QueryResult::blob({0, 1, 2, 255}),
      QueryResult::artifact_info(
          ArtifactInfoResult{"i", "f", "c", 1, "s", 2, 3, 4, "u", {"t"}, {"l"}, {{"k", "v"}}}),
      QueryResult::artifact_list({"x"}),
      QueryResult::blob_stats(BlobStatsResult{1, 2, 3, 4, 0.25, 5}),
      QueryResult::checkpoint_list({CheckpointInfo{"i", "n", 7, false}}),
      QueryResult::chain(ChainResult(ChainTransactionBegun{"12"})),
      QueryResult::chain(ChainResult(ChainCommitted{"pending", 4})),
      QueryResult::chain(ChainResult(ChainRolledBack{9})),
      QueryResult::chain(ChainResult(std::vector<ChainHistoryEntry>{
          {1, "Put", std::nullopt}, {2, "Del", std::vector<std::uint8_t>{1}}})),
      QueryResult::chain(ChainResult(std::vector<ChainSimilarResult>{{"h", 3, 0.5f}})),
      QueryResult::chain(ChainResult(ChainDriftResult{1, 2, 0.5f, 0.25f, 1.0f})),
      QueryResult::chain(ChainResult(std::uint64_t{42})),
      QueryResult::chain(ChainResult(ChainTip{"ab", 1})),
      QueryResult::chain(ChainResult(ChainBlockInfo{1, "h", "p", 2, 3, "n"})),
      QueryResult::chain(ChainResult(ChainCodebookInfo{"local", 1, 2, std::string("d")})),
      QueryResult::chain(ChainResult(ChainVerified{true, {}})),
      QueryResult::chain(ChainResult(ChainTransitionAnalysis{1, 2, 3, 0.5f})),
      QueryResult::page_rank(PageRankResult{{PageRankItem{1, 0.5}}, 3, 1e-9, true}),
      QueryResult::centrality(
          CentralityResult{{CentralityItem{1, 2.0}}, CentralityType::Closeness, {}, true, {}}),
      QueryResult::communities(communities),
      QueryResult::constraints({ConstraintInfo{"n", "t", "p", "c"}}),
      QueryResult::graph_indexes({"p"}),
      QueryResult::aggregate(AggregateResultValue::min(-1.5)),
      QueryResult::batch_result(
          BatchOperationResult{"CREATE_NODES", 2, std::vector<std::uint64_t>{1, 2}}),
      QueryResult::pattern_match(
          PatternMatchResultValue{{PatternMatchBinding{{{"a", BindingValue::Node{1, "P"}},
                                                        {"e", BindingValue::Edge{2, "t", 1, 3}},
                                                        {"p", BindingValue::path({1, 3}, {2})}}}},
                                  {1, 2, 3, true}}),
  };
}

// Checks equality after a round trip, and that the decoder consumes exactly the whole payload.
TEST(ResultBinary, EveryKindRoundTripsThroughTheSerialiser) {
  // One flag per kind, indexed by kind number; the loop at the end names the number of a kind that
  // no sample covered.
  std::vector<bool> seen(QueryResult::kKindCount);
  for (const auto& result : samples()) {
    seen[static_cast<std::size_t>(result.kind())] = true;
    auto bytes = encode_result(result);
    ASSERT_TRUE(bytes) << kind_name(result.kind());
    auto back = decode_result(*bytes);
    ASSERT_TRUE(back) << kind_name(result.kind());
    EXPECT_EQ(*back, result) << kind_name(result.kind());

    // A valid payload with one more byte, or one byte short, fails as a whole.
    auto longer = *bytes;
    // The added byte is zero, which could pass for padding; the decoder must still refuse it as
    // left over.
    longer.push_back(0);
    EXPECT_FALSE(decode_result(longer)) << kind_name(result.kind());
    // `pop_back` on an empty vector is undefined, hence the guard.
    if (!bytes->empty()) {
      auto shorter = *bytes;
      shorter.pop_back();
      EXPECT_FALSE(decode_result(shorter)) << kind_name(result.kind());
    }
  }
  for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_TRUE(seen[k]) << k;
}

// Written from the codec's rules: a kind number is one byte, a small u64 is its width tag and
// one byte, an f64 is a tag and its eight bytes, little-endian.
TEST(ResultBinary, GoldenPayloads) {
  // Adjacent literals join into one string, one line per part. For the aggregate, 16 is kind 22 in
  // hex, 03 is the nested kind, 00 is the float's tag, and 000000000000f8bf is -1.5
  // (0xbff8000000000000) with its lowest byte first.
  struct Case {
    QueryResult result;
    const char* hex;
  } cases[] = {
      {QueryResult::empty(), "00"},
      {QueryResult::count(7),
       "02"
       "0607"},
      {QueryResult::aggregate(AggregateResultValue::min(-1.5)),
       "16"
       "03"
       "00000000000000f8bf"},
  };
  // Each case runs in both directions against the fixed text, so neither side is judged only by
  // the other.
  for (const auto& c : cases) {
    auto bytes = encode_result(c.result);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(binary_codec::test::hex(*bytes), c.hex);
    auto back = decode_result(binary_codec::test::unhex(c.hex));
    ASSERT_TRUE(back) << c.hex;
    EXPECT_EQ(*back, c.result);
  }
}

TEST(ResultBinary, SpecialFloatsKeepTheirBits) {
  // A NaN carrying extra fraction bits. NaN never compares equal to itself, so the round trip
  // test's `==` could not cover it and the bits are compared instead.
  const double nan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
  auto rows = QueryResult::rows({Row{1, {{"f", Value::of_float(nan)}}}});
  auto back = decode_result(*encode_result(rows));
  ASSERT_TRUE(back);
  const auto& cell = (*back->get<QueryResult::Kind::Rows>())[0].values[0].second;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*cell.as_float()), 0x7ff8000000000123u);

  auto similar =
      QueryResult::similar({SimilarResult{"k", -std::numeric_limits<float>::infinity()}});
  // Negative infinity as a 32-bit float has the sign and all exponent bits set and a zero
  // fraction, which is 0xff800000.
  auto similar_back = decode_result(*encode_result(similar));
  ASSERT_TRUE(similar_back);
  EXPECT_EQ(
      std::bit_cast<std::uint32_t>((*similar_back->get<QueryResult::Kind::Similar>())[0].score),
      0xff800000u);
}

// Payloads the answering side could send that are no result. They are built through the codec
// with look-alike shapes: same layout, a kind number one past the last.
template <std::size_t N>
struct Units {
  // Declared only for its return type and never called. The comma expression drops the index and
  // yields a `std::monostate`, so N = 3 gives a variant of three monostates.
  template <std::size_t... I>
  static auto make(std::index_sequence<I...>)
      -> std::variant<decltype((void)I, std::monostate{})...>;
  using Type = decltype(make(std::make_index_sequence<N>{}));
};

// A variant of N empty alternatives holding number `index`, which must be below N; for a larger
// index nothing is emplaced and alternative 0 stays.
template <std::size_t N>
typename Units<N>::Type unit_kind(std::size_t index) {
  typename Units<N>::Type value;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I ? (value.template emplace<I>(), 0) : 0), ...);
  }(std::make_index_sequence<N>{});
  return value;
}

// Each forged variant has one alternative more than the real union, so the codec will write a
// number that the real type does not have.
TEST(ResultBinary, KindNumbersPastTheLastAreRefusedAtEveryLevel) {
  // The result's own kind.
  EXPECT_FALSE(decode_result(*binary_codec::encode(unit_kind<26>(25))));
  // The control case: the same look-alike with a valid number decodes, so the refusal above is due
  // to the number and not to the forged layout.
  EXPECT_TRUE(decode_result(*binary_codec::encode(unit_kind<26>(0))));  // Empty

  // A chain answer of kind 12, inside kind 16.
  using Chain =
      std::variant<std::monostate, std::monostate, std::monostate, std::monostate, std::monostate,
                   std::monostate, std::monostate, std::monostate, std::monostate, std::monostate,
                   std::monostate, std::monostate, std::monostate, std::monostate, std::monostate,
                   std::monostate, Units<13>::Type>;
  // The alternative is chosen by position because the monostates repeat, and a repeated type
  // cannot select an alternative by itself.
  EXPECT_FALSE(
      decode_result(*binary_codec::encode(Chain(std::in_place_index<16>, unit_kind<13>(12)))));

  // An aggregate of kind 5, inside kind 22.
  using Aggregate = decltype([]<std::size_t... I>(std::index_sequence<I...>) {
    // Expands to 22 monostates, numbers 0 to 21, followed by the nested union at number 22.
    return std::variant<decltype((void)I, std::monostate{})..., Units<6>::Type>{};
  }(std::make_index_sequence<22>{}));
  EXPECT_FALSE(
      decode_result(*binary_codec::encode(Aggregate(std::in_place_index<22>, unit_kind<6>(5)))));

  // A relational cell of kind 6 (Json, which has no binary form) and of kind 7.
  using Cell = Units<8>::Type;
  using RowsLike = std::tuple<std::uint64_t, std::vector<std::pair<std::string, Cell>>>;
  using Rows = std::variant<std::monostate, std::monostate, std::monostate, std::monostate,
                            std::vector<RowsLike>>;
  for (std::size_t kind : {6u, 7u}) {
    // A single row with id 1 and two cells. The first has kind 0 and the second the kind under
    // test, so the refusal must come from inside a list of cells.
    Rows rows(std::in_place_index<4>,
              std::vector<RowsLike>{{1, {{"a", unit_kind<8>(0)}, {"j", unit_kind<8>(kind)}}}});
    EXPECT_FALSE(decode_result(*binary_codec::encode(rows))) << kind;
  }
  // A Json cell cannot be written either.
  EXPECT_FALSE(encode_result(
      QueryResult::rows({Row{1, {{"j", Value::of_json(relational_engine::JsonDocument())}}}})));
}

// A `std::map` cannot hold a key twice, so the payload is forged from a vector of pairs, which the
// codec lays out as a map's entries.
TEST(ResultBinary, MapKeysGivenTwiceKeepTheLastValue) {
  using NodeLike =
      std::tuple<std::uint64_t, std::string, std::vector<std::pair<std::string, std::string>>>;
  using Nodes = std::variant<std::monostate, std::monostate, std::monostate, std::monostate,
                             std::monostate, std::vector<NodeLike>>;
  Nodes nodes(std::in_place_index<5>,
              std::vector<NodeLike>{{1, "P", {{"k", "first"}, {"k", "last"}}}});
  auto back = decode_result(*binary_codec::encode(nodes));
  ASSERT_TRUE(back);
  // Comparing the whole result also shows that one entry is left, not two.
  EXPECT_EQ(*back, QueryResult::nodes({NodeResult{1, "P", {{"k", "last"}}}}));
}

}  // namespace
}  // namespace quorvel::query_router
