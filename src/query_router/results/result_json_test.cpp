/*
 * Checks the writer and the reader of a query result's JSON text against each other and against
 * texts written by hand. One table of results paired with exact texts drives both directions: the
 * first test compares what is written, the second reads the same texts back and compares the
 * results. Forms the writer does not produce are tried on the reader alone, one table of texts it
 * must accept and one it must refuse. Further tests pin the nesting limit from both sides, the
 * position and kind a failure reports, and round trips of extreme numbers and optional fields. The
 * tests share just constants and small builders, so they can run in any order.
 */
#include "query_router/results/result_json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::query_router {
namespace {

using relational_engine::Value;

// This is 18446744073709551615, which a double cannot hold: a path through floating point would
// round it up to 2^64, so its exact return proves that u64 values stay integers.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// NaN compares unequal to everything, itself included, so a result holding it can never equal what
// was read back; the read-back test has to treat that case apart.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// An item with both optional fields present, the counterpart of the item in the same golden case
// that lacks both. Its floats are exact in binary, so their short decimal texts involve no
// rounding.
UnifiedItem sample_item() {
  // The vector type is spelled out so that the embedding is present; a bare {} in that place means
  // absent and is written as null.
  return UnifiedItem{"graph", "7", {{"label", "Person"}}, std::vector<float>{0.5f, 1.0f}, 0.25f};
}

// Ties a result to its one exact text. Since the entry is used for writing and for reading, a
// change to the form must change the text here, and texts already stored would then no longer
// match what is written.
struct Golden {
  // More than a label for failure messages: the read-back test picks out "aggregate max infinite"
  // and "communities" by this name, so renaming either entry sends it down the ordinary branch,
  // where it fails.
  const char* name;
  QueryResult result;
  // Compared character by character, so number notation counts. A float of 1 must come out as 1.0,
  // and 0.1f as 0.1, not as the 0.10000000149011612 that widening it to double would print.
  std::string text;
};

// One text per kind, written out from the form's rules: compact, records in declaration
// order, absent optionals as null, f64 and f32 in their own notations.
std::vector<Golden> golden_cases() {
  // Raw literals keep backslashes as they stand, so \n inside a text is the two characters the
  // writer must emit, while the bytes \xc3\xa9 need an ordinary literal set between raw ones. The
  // delimiter j is used where a text itself contains a closing parenthesis followed by a quote, as
  // in "Found 1 node(s)", which would end a plain raw literal early. Pieces without a comma
  // between them join into one text.
  return {
      {"empty", QueryResult::empty(), R"("Empty")"},
      {"value with escapes", QueryResult::value("a\"b\\c\n\x01/\xc3\xa9"),
       R"({"Value":"a\"b\\c\n\u0001/)"
       "\xc3\xa9"
       R"("})"},
      {"count zero", QueryResult::count(0), R"({"Count":0})"},
      {"ids", QueryResult::ids({1, kMax}), R"({"Ids":[1,18446744073709551615]})"},
      {"no ids", QueryResult::ids({}), R"({"Ids":[]})"},
      {"rows", QueryResult::rows({Row{7, {{"n", Value::of_float(1.0)}, {"s", Value::null()}}}}),
       R"({"Rows":[{"id":7,"values":[["n",{"Float":1.0}],["s","Null"]]}]})"},
      {"nodes", QueryResult::nodes({NodeResult{1, "Person", {{"name", "Ada"}}}}),
       R"({"Nodes":[{"id":1,"label":"Person","properties":{"name":"Ada"}}]})"},
      {"edges", QueryResult::edges({EdgeResult{4, 1, 2, "knows"}}),
       R"({"Edges":[{"id":4,"from":1,"to":2,"label":"knows"}]})"},
      {"path", QueryResult::path({1, 2, 3}), R"({"Path":[1,2,3]})"},
      {"similar", QueryResult::similar({SimilarResult{"k", 1.0f}, SimilarResult{"j", 0.1f}}),
       R"({"Similar":[{"key":"k","score":1.0},{"key":"j","score":0.1}]})"},
      {"unified",
       QueryResult::unified(UnifiedResult{
           "Found 1 node(s)", {sample_item(), UnifiedItem{"relational", "1", {}, {}, {}}}}),
       R"j({"Unified":{"description":"Found 1 node(s)","items":[)j"
       R"({"source":"graph","id":"7","data":{"label":"Person"},"embedding":[0.5,1.0],"score":0.25},)"
       R"({"source":"relational","id":"1","data":{},"embedding":null,"score":null}]}})"},
      {"table list", QueryResult::table_list({"a", "b"}), R"({"TableList":["a","b"]})"},
      {"blob", QueryResult::blob({0, 127, 255}), R"({"Blob":[0,127,255]})"},
      {"artifact info",
       QueryResult::artifact_info(ArtifactInfoResult{"id1",
                                                     "f.txt",
                                                     "text/plain",
                                                     3,
                                                     "abc",
                                                     1,
                                                     10,
                                                     11,
                                                     "me",
                                                     {"t"},
                                                     {"node:1"},
                                                     {{"k", "v"}}}),
       R"({"ArtifactInfo":{"id":"id1","filename":"f.txt","content_type":"text/plain","size":3,)"
       R"("checksum":"abc","chunk_count":1,"created":10,"modified":11,"created_by":"me",)"
       R"("tags":["t"],"linked_to":["node:1"],"custom":{"k":"v"}}})"},
      {"artifact list", QueryResult::artifact_list({}), R"({"ArtifactList":[]})"},
      {"blob stats", QueryResult::blob_stats(BlobStatsResult{2, 3, 100, 60, 0.4, 0}),
       R"({"BlobStats":{"artifact_count":2,"chunk_count":3,"total_bytes":100,"unique_bytes":60,)"
       R"("dedup_ratio":0.4,"orphaned_chunks":0}})"},
      {"checkpoint list", QueryResult::checkpoint_list({CheckpointInfo{"c1", "before", 5, true}}),
       R"({"CheckpointList":[{"id":"c1","name":"before","created_at":5,"is_auto":true}]})"},
      {"chain height", QueryResult::chain(ChainResult(std::uint64_t{42})),
       R"({"Chain":{"Height":42}})"},
      {"chain begun", QueryResult::chain(ChainResult(ChainTransactionBegun{"17"})),
       R"({"Chain":{"TransactionBegun":{"tx_id":"17"}}})"},
      {"chain committed", QueryResult::chain(ChainResult(ChainCommitted{"pending", 3})),
       R"({"Chain":{"Committed":{"block_hash":"pending","height":3}}})"},
      {"chain rolled back", QueryResult::chain(ChainResult(ChainRolledBack{2})),
       R"({"Chain":{"RolledBack":{"to_height":2}}})"},
      {"chain history",
       QueryResult::chain(ChainResult(std::vector<ChainHistoryEntry>{
           {1, "Put", std::nullopt}, {2, "Del", std::vector<std::uint8_t>{9}}})),
       R"({"Chain":{"History":[{"height":1,"transaction_type":"Put","data":null},)"
       R"({"height":2,"transaction_type":"Del","data":[9]}]}})"},
      {"chain similar",
       QueryResult::chain(ChainResult(std::vector<ChainSimilarResult>{{"h", 1, 0.5f}})),
       R"({"Chain":{"Similar":[{"block_hash":"h","height":1,"similarity":0.5}]}})"},
      {"chain drift", QueryResult::chain(ChainResult(ChainDriftResult{1, 5, 0, 0, 0})),
       R"({"Chain":{"Drift":{"from_height":1,"to_height":5,"total_drift":0.0,)"
       R"("avg_drift_per_block":0.0,"max_drift":0.0}}})"},
      {"chain tip", QueryResult::chain(ChainResult(ChainTip{"ab", 9})),
       R"({"Chain":{"Tip":{"hash":"ab","height":9}}})"},
      {"chain block", QueryResult::chain(ChainResult(ChainBlockInfo{1, "h", "p", 2, 3, "n"})),
       R"({"Chain":{"Block":{"height":1,"hash":"h","prev_hash":"p","timestamp":2,)"
       R"("transaction_count":3,"proposer":"n"}}})"},
      {"chain codebook", QueryResult::chain(ChainResult(ChainCodebookInfo{"global", 0, 0, {}})),
       R"({"Chain":{"Codebook":{"scope":"global","entry_count":0,"dimension":0,"domain":null}}})"},
      {"chain verified", QueryResult::chain(ChainResult(ChainVerified{false, {"bad"}})),
       R"({"Chain":{"Verified":{"ok":false,"errors":["bad"]}}})"},
      {"chain transitions", QueryResult::chain(ChainResult(ChainTransitionAnalysis{1, 1, 0, 1.0f})),
       R"({"Chain":{"TransitionAnalysis":{"total_transitions":1,"valid_transitions":1,)"
       R"("invalid_transitions":0,"avg_validity_score":1.0}}})"},
      {"pagerank", QueryResult::page_rank(PageRankResult{{PageRankItem{1, 0.15}}, 20, 1e-7, true}),
       R"({"PageRank":{"items":[{"node_id":1,"score":0.15}],"iterations":20,)"
       R"("convergence":1e-7,"converged":true}})"},
      {"centrality",
       QueryResult::centrality(CentralityResult{
           {CentralityItem{2, 0.5}}, CentralityType::Eigenvector, 7, std::nullopt, std::nullopt}),
       R"({"Centrality":{"items":[{"node_id":2,"score":0.5}],"centrality_type":"Eigenvector",)"
       R"("iterations":7,"converged":null,"sample_count":null}})"},
      {"communities",
       QueryResult::communities(
           CommunityResult{{CommunityItem{1, 9}}, {{9, {1}}}, 1, kNaN, 2, std::nullopt}),
       R"({"Communities":{"items":[{"node_id":1,"community_id":9}],"members":{"9":[1]},)"
       R"("community_count":1,"modularity":null,"passes":2,"iterations":null}})"},
      {"constraints", QueryResult::constraints({ConstraintInfo{"c", "Node(P)", "x", "UNIQUE"}}),
       R"j({"Constraints":[{"name":"c","target":"Node(P)","property":"x",)j"
       R"("constraint_type":"UNIQUE"}]})"},
      {"graph indexes", QueryResult::graph_indexes({"age"}), R"({"GraphIndexes":["age"]})"},
      {"aggregate count", QueryResult::aggregate(AggregateResultValue::count(3)),
       R"({"Aggregate":{"Count":3}})"},
      {"aggregate avg", QueryResult::aggregate(AggregateResultValue::avg(2.5)),
       R"({"Aggregate":{"Avg":2.5}})"},
      {"aggregate max infinite",
       QueryResult::aggregate(AggregateResultValue::max(std::numeric_limits<double>::infinity())),
       R"({"Aggregate":{"Max":null}})"},
      {"batch", QueryResult::batch_result(BatchOperationResult{"DELETE_NODES", 2, std::nullopt}),
       R"({"BatchResult":{"operation":"DELETE_NODES","affected_count":2,"created_ids":null}})"},
      {"pattern match",
       QueryResult::pattern_match(PatternMatchResultValue{
           {PatternMatchBinding{{{"a", BindingValue::Node{1, "P, Q"}},
                                 {"e", BindingValue::Edge{5, "knows", 1, 2}},
                                 {"p", BindingValue::path({1, 2}, {5})}}}},
           {1, 2, 1, false}}),
       R"({"PatternMatch":{"matches":[{"bindings":{"a":{"Node":{"id":1,"label":"P, Q"}},)"
       R"("e":{"Edge":{"id":5,"edge_type":"knows","from":1,"to":2}},)"
       R"("p":{"Path":{"nodes":[1,2],"edges":[5],"length":1}}}}],)"
       R"("stats":{"matches_found":1,"nodes_evaluated":2,"edges_evaluated":1,"truncated":false}}})"},
  };
}

// Uses EXPECT, so one wrong text does not hide the others, and the case name tells which entry
// differs.
TEST(ResultJson, EveryKindWritesItsGoldenText) {
  for (const auto& c : golden_cases()) EXPECT_EQ(to_json(c.result), c.text) << c.name;
  // Appending must leave what the string already holds: with "prefix:" in place, the new text
  // follows it and nothing is cleared.
  std::string out = "prefix:";
  append_json(out, QueryResult::count(1));
  EXPECT_EQ(out, R"(prefix:{"Count":1})");
}

// Equality of results is checked here, not of texts, so a field the reader dropped or swapped
// shows up even when the text was accepted.
TEST(ResultJson, GoldenTextsReadBackToTheirResults) {
  for (const auto& c : golden_cases()) {
    auto back = query_result_from_json(c.text);
    // Copied into a string because the field is a plain character pointer; comparing that with a
    // literal would compare addresses, not characters.
    const std::string name = c.name;
    if (name == "aggregate max infinite") {
      // A required float written as null never reads back.
      EXPECT_FALSE(back) << name;
      // Leaves before the assertion below, which would fail on this refused text and end the whole
      // test with later entries untried.
      continue;
    }
    // Must come before the result is dereferenced. The message after << is evaluated only when the
    // assertion fails, so the error is not asked for on success.
    ASSERT_TRUE(back) << name << ": " << back.error().message();
    if (name == "communities") {
      // A modularity that is not finite is written as null and reads back absent.
      auto expected = *c.result.get<QueryResult::Kind::Communities>();
      // Changes a copy, not the table entry. Without the reset the expected value would still hold
      // NaN, and the comparison would fail however well the reader did.
      expected.modularity.reset();
      EXPECT_EQ(*back, QueryResult::communities(expected));
    } else {
      EXPECT_EQ(*back, c.result) << name;
    }
  }
}

TEST(ResultJson, ReaderAcceptsTheLenientForms) {
  struct Case {
    const char* why;
    const char* text;
    // Where a map key is given twice, this holds the later value; a repeated record member is an
    // error instead and stands in the table of refused texts.
    QueryResult expected;
  } cases[] = {
      {"empty as an object holding null", R"({"Empty":null})", QueryResult::empty()},
      {"whitespace between tokens", " \t\r\n{ \"Count\" :\n 7 } \n", QueryResult::count(7)},
      {"members in another order, unknown members skipped",
       R"({"Edges":[{"label":"x","to":2,"extra":{"deep":[1,[2,{"a":null}]]},"from":1,"id":4}]})",
       QueryResult::edges({EdgeResult{4, 1, 2, "x"}})},
      {"a record as the array of its fields", R"({"Edges":[[4,1,2,"x"]]})",
       QueryResult::edges({EdgeResult{4, 1, 2, "x"}})},
      {"an f32 from an integer", R"({"Similar":[{"key":"k","score":1}]})",
       QueryResult::similar({SimilarResult{"k", 1.0f}})},
      {"an f32 rounded once to the nearest", R"({"Similar":[{"key":"k","score":16777217}]})",
       QueryResult::similar({SimilarResult{"k", 16777216.0f}})},
      {"an absent optional member", R"({"BatchResult":{"operation":"X","affected_count":1}})",
       QueryResult::batch_result(BatchOperationResult{"X", 1, std::nullopt})},
      {"an optional field given in the array form", R"({"BatchResult":["X",1,[4,5]]})",
       QueryResult::batch_result(BatchOperationResult{"X", 1, std::vector<std::uint64_t>{4, 5}})},
      {"a map key given twice keeps the last value",
       R"({"Nodes":[{"id":1,"label":"","properties":{"a":"1","a":"2"}}]})",
       QueryResult::nodes({NodeResult{1, "", {{"a", "2"}}}})},
      {"escapes decoded, surrogate pairs joined", R"({"Value":"\u00e9\ud83d\ude00\/"})",
       QueryResult::value("\xc3\xa9\xf0\x9f\x98\x80/")},
      {"an item without embedding and score",
       R"({"Unified":{"description":"d","items":[{"id":"1","data":{},"source":"s"}]}})",
       QueryResult::unified(UnifiedResult{"d", {UnifiedItem{"s", "1", {}, {}, {}}}})},
      {"a centrality type as an object holding null",
       R"({"Centrality":{"items":[],"centrality_type":{"Closeness":null},"iterations":null,)"
       R"("converged":true,"sample_count":3}})",
       QueryResult::centrality(
           CentralityResult{{}, CentralityType::Closeness, std::nullopt, true, 3})},
      {"u64 map keys with leading zeros",
       R"({"Communities":{"items":[],"members":{"007":[]},)"
       R"("community_count":0,"modularity":null,"passes":null,"iterations":null}})",
       QueryResult::communities(CommunityResult{{}, {{7, {}}}, 0, {}, {}, {}})},
  };
  for (const auto& c : cases) {
    auto result = query_result_from_json(c.text);
    // Stops at the first refused text, because the next line reads the result and needs one to be
    // there.
    ASSERT_TRUE(result) << c.why << ": " << result.error().message();
    EXPECT_EQ(*result, c.expected) << c.why;
  }
}

// Checks refusal alone, not the kind or the position. Many texts sit just past a limit:
// 18446744073709551616 is one above the largest u64, 256 one above a byte, and 1e39 fits a double
// but exceeds the largest float, about 3.4e38. A minus sign is refused for a u64 even in -0, whose
// value would fit.
TEST(ResultJson, ReaderRefusesMalformedTexts) {
  // A comma left out between two entries joins them into one text without a compile error, and the
  // joined text would probably still be refused, hiding the loss of a case. As plain pointers the
  // texts end at their first zero byte, so a case containing one cannot be put here.
  const char* cases[] = {
      "",
      "   ",
      R"("Count")",                                 // a kind with a payload needs it
      R"("Nothing")",                               // no such kind
      R"("empty")",                                 // names compare case-sensitively
      R"({"Empty":0})",                             // a kind without payload holds null only
      R"({"Count":1,"Ids":[]})",                    // two members
      R"({"Count":1)",                              // cut short
      R"({})",                                      // no kind
      R"({"Count":1} x)",                           // trailing characters
      R"({"Count":1}})",                            //
      R"({"Count":1.0})",                           // u64 with a fraction
      R"({"Count":1e2})",                           // u64 with an exponent
      R"({"Count":-1})",                            // negative u64
      R"({"Count":-0})",                            //
      R"({"Count":18446744073709551616})",          // beyond u64
      R"({"Count":01})",                            // not JSON
      R"({"Count":"1"})",                           // wrong type
      R"({"Count":null})",                          //
      R"({"Blob":[256]})",                          // byte out of range
      R"({"Blob":[-1]})",                           //
      R"({"Blob":"AAE="})",                         // bytes are never a string
      R"({"Ids":[1,]})",                            // trailing comma
      R"({"Ids":[1 2]})",                           //
      R"({"Ids":{"0":1}})",                         // a list is an array only
      R"({"Value":"a\qb"})",                        // bad escape
      "{\"Value\":\"a\x01\"}",                      // raw control character
      "{\"Value\":\"\xff\"}",                       // not UTF-8
      R"({"Value":"\ud800"})",                      // lone surrogate
      R"({"Similar":[{"key":"k","score":null}]})",  // f32 is not optional
      R"({"Similar":[{"key":"k","score":1e39}]})",  // beyond f32
      R"({"Edges":[{"id":4,"from":1,"to":2}]})",    // missing field
      R"({"Edges":[{"id":4,"id":4,"from":1,"to":2,"label":""}]})",  // repeated member
      R"({"Edges":[{"id":4,"from":1,"to":2,"label":"",}]})",        // comma before brace
      R"({"Edges":[[4,1,2]]})",                                     // too few elements
      R"({"Edges":[[4,1,2,"x",5]]})",                               // too many
      R"({"Edges":["x"]})",                                         // neither object nor array
      R"({"BatchResult":["X",1]})",               // optional still needed in arrays
      R"({"BatchResult":{"affected_count":1}})",  // missing required field
      R"({"Edges":[{"id":1,"from":1,"to":2,"label":"","x":[1,}]})",  // skipped value malformed
      R"({"Chain":{"Height":1,"Tip":{}}})",                          // nested union, two members
      R"({"Chain":"Height"})",                                       //
      R"({"Centrality":{"items":[],"centrality_type":"Other","iterations":null,)"
      R"("converged":null,"sample_count":null}})",
      R"({"Communities":{"items":[],"members":{"x":[]},"community_count":0,)"
      R"("modularity":null,"passes":null,"iterations":null}})",  // u64 key
      R"({"Rows":[{"id":1,"values":[["a"]]}]})",                 // cell of one element
      R"({"Rows":[{"id":1,"values":[["a",{"Float":null}]]}]})",  // a cell's float is required
      R"({"Unified":{"description":"d","items":[{"source":"s","id":"1","data":{},)"
      R"("embedding":[null],"score":null}]}})",  // a NaN element never reads back
      R"({"Similar":[{"key":"k","score":NaN}]})",
  };
  for (const char* text : cases) {
    auto result = query_result_from_json(text);
    // The accepted text is the message, since the entries carry no names.
    EXPECT_FALSE(result) << text;
  }
}

// Wraps the inner text in balanced brackets: depth 2 around "1" gives [[1]]. An empty inner text
// still gives valid JSON, because the innermost pair is then an empty array. The depth must not be
// negative, as it becomes an unsigned length.
std::string nested(int depth, std::string_view inner) {
  // The parentheses choose the constructor for a repeated character; braces would ask for a list
  // of characters.
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(ResultJson, NestingBudgetCountsDecodedLevelsOnly) {
  // Rows object and array take two levels, the row, its value list, the cell and the Json cell
  // four more: a document nested 121 deep keeps 127 open at once, one more is refused.
  auto rows_with_depth = [](int depth) {
    // The cell is an array of column name and value, and the value is itself a one-member object
    // around the document, which is why each of them uses up a level before the first generated
    // bracket.
    return R"({"Rows":[{"id":1,"values":[["j",{"Json":)" + nested(depth, "1") + "}]]}]}";
  };
  auto deepest = query_result_from_json(rows_with_depth(121));
  EXPECT_TRUE(deepest) << deepest.error().message();
  // Differs from the accepted text by a single pair of brackets, so depth is the sole reason for
  // the refusal.
  EXPECT_FALSE(query_result_from_json(rows_with_depth(122)));

  // A skipped member costs nothing, however deep; it is passed over without recursion.
  const std::string skipped =
      R"({"Edges":[{"x":)" + nested(100000, "") + R"(,"id":4,"from":1,"to":2,"label":""}]})";
  // The unknown member stands first, so the reader has to find the exact end of its value before
  // it can reach the required fields; stopping early or late would make the record fail.
  EXPECT_TRUE(query_result_from_json(skipped));
  // Deep text where a value is decoded fails cleanly.
  EXPECT_FALSE(query_result_from_json(R"({"Ids":)" + nested(100000, "1") + "}"));
}

TEST(ResultJson, FailuresCarryWhereReadingStopped) {
  // An ordinary literal, so that \n is a real line feed. The third line holds two spaces and then
  // -3, which puts the minus sign at column 3: the position is where the bad number starts, not
  // where it ends.
  auto result = query_result_from_json("{\"Ids\":[1,\n  2,\n  -3]}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().line(), 3u);
  EXPECT_EQ(result.error().column(), 3u);
  // A negative number is good JSON but no u64, hence Shape and not Syntax.
  EXPECT_EQ(result.error().kind(), ResultJsonError::Kind::Shape);
  // Looks for the position alone, leaving the wording of the detail free to change.
  EXPECT_NE(result.error().message().find("at line 3 column 3"), std::string::npos);
}

// No text is fixed here; what counts is that a value survives writing and reading, whichever
// digits are chosen for it.
TEST(ResultJson, RoundTripsKeepExtremeValuesAndOptionalCombinations) {
  // The values sit at the edges of their types: the smallest positive float and double, the lowest
  // float, and the lowest int64, whose magnitude 2^63 does not fit a positive int64. The string is
  // built with an explicit length of 5 because its first byte is zero and would otherwise end it
  // at once.
  std::vector<QueryResult> results = {
      QueryResult::ids({kMax}),
      QueryResult::value(std::string("\0\x1f\"\\\x7f", 5)),
      QueryResult::similar({SimilarResult{"k", std::numeric_limits<float>::denorm_min()},
                            SimilarResult{"j", -3.4028235e38f}}),
      QueryResult::page_rank(PageRankResult{{PageRankItem{kMax, 5e-324}}, kMax, -0.0, false}),
      QueryResult::rows({Row{kMax,
                             {{"i", Value::of_int(std::numeric_limits<std::int64_t>::min())},
                              {"f", Value::of_float(1e300)},
                              {"b", Value::of_bytes({0, 255})},
                              {"t", Value::of_bool(true)}}}}),
  };
  // The three bits run through all eight ways to set three optional fields. Mask 5, for example,
  // sets iterations and sample_count in the centrality, and modularity and iterations in the
  // community.
  for (int mask = 0; mask < 8; ++mask) {
    // Built afresh on every pass, so a field set for one mask does not leak into the next.
    CentralityResult centrality{{}, CentralityType::Betweenness, {}, {}, {}};
    CommunityResult community{{}, {}, 0, {}, {}, {}};
    // The comma keeps both assignments under the one condition; with a semicolon the second would
    // run for every mask. The modularity is finite, so it comes back as a number and needs no
    // special case as NaN does.
    if (mask & 1) centrality.iterations = 3, community.modularity = 0.5;
    // A present false must stay apart from an absent value, which is written as null; the zero
    // sample count below checks the same for a number.
    if (mask & 2) centrality.converged = false, community.passes = 4;
    if (mask & 4) centrality.sample_count = 0, community.iterations = 5;
    results.push_back(QueryResult::centrality(centrality));
    results.push_back(QueryResult::communities(community));
  }
  // Covers the five results listed above and two for each of the eight masks, 21 in all.
  for (const auto& result : results) {
    // Kept in a variable so that a failure can show the text that was read.
    const std::string text = to_json(result);
    auto back = query_result_from_json(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    // Compares whole results, so an optional field that came back absent instead of zero or false
    // is noticed.
    EXPECT_EQ(*back, result) << text;
  }
}

}  // namespace
}  // namespace quorvel::query_router
