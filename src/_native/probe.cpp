// `_native_probe`: a test-only module that hands Python the conversion of fixed results of
// every kind, including kinds no statement reachable from `execute` answers yet (the
// services that produce them are attached by no code of this system), and a command's rows
// converted both from the result `execute` answers and from the block `execute` converts.
// Built only with the tests; never installed.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "_native/convert.hpp"
#include "query_router/query_router.hpp"
#include "query_router/results/result.hpp"
#include "query_router/results/row_block_answer.hpp"
#include "relational_engine/value.hpp"

namespace nb = nanobind;

namespace quorvel::native {
namespace {

namespace qr = query_router;
template <typename T>
using Result = query_router::Result<T>;
using relational_engine::JsonDocument;
using relational_engine::Value;

// Builds a fresh map on each call, so a caller may move a result out of it without harm to later
// calls. The keys are the names Python asks for; as this is a std::map, they come out sorted and
// not in the order written here.
std::map<std::string, qr::QueryResult> samples() {
  std::map<std::string, qr::QueryResult> s;
  s["empty"] = qr::QueryResult::empty();
  // Three bytes but two characters, because c3 a9 is one character in UTF-8. A conversion that
  // went byte by byte would give a longer str.
  s["value"] = qr::QueryResult::value("v\xc3\xa9");
  // Beyond the largest signed 64-bit integer, so a conversion by way of a signed type would show
  // up as -1.
  s["count"] = qr::QueryResult::count(UINT64_MAX);
  s["ids"] = qr::QueryResult::ids({3, 1, 2});
  // The first row uses the name "i" twice, with -5 and then 6, and the second row has a column the
  // first lacks, so no shared list of columns fits both. Dereferencing the parse result relies on
  // the literal being valid JSON.
  s["rows"] = qr::QueryResult::rows(
      {qr::Row{7,
               {{"n", Value::null()},
                {"i", Value::of_int(-5)},
                {"f", Value::of_float(2.5)},
                {"s", Value::of_string("x")},
                {"b", Value::of_bool(true)},
                {"raw", Value::of_bytes({0, 255})},
                {"j", Value::of_json(*JsonDocument::parse(R"( {"b": [1, 2.5], "a": null} )"))},
                {"i", Value::of_int(6)}}},
       qr::Row{8, {{"other", Value::of_int(1)}}}});
  s["nodes"] = qr::QueryResult::nodes({qr::NodeResult{1, "Person", {{"name", "Ada"}}}});
  s["edges"] = qr::QueryResult::edges({qr::EdgeResult{4, 1, 2, "knows"}});
  s["path"] = qr::QueryResult::path({1, 5, 2});
  // 0.1f is not exactly a tenth: widened to a double it is about 0.10000000149, while 1.0f stays
  // exact.
  s["similar"] = qr::QueryResult::similar({{"k", 0.1f}, {"j", 1.0f}});
  // The first item fills both optional fields; the second leaves them unset and its map empty, so
  // absence is converted beside presence.
  s["unified"] = qr::QueryResult::unified(
      {"Found 2",
       {qr::UnifiedItem{"graph", "7", {{"label", "Person"}}, std::vector<float>{0.1f, 1.0f}, 0.25f},
        qr::UnifiedItem{"relational", "1", {}, std::nullopt, std::nullopt}}});
  s["table_list"] = qr::QueryResult::table_list({"a", "b"});
  // Starts with a zero byte, so treating the data as a C string would lose all of it.
  s["blob"] = qr::QueryResult::blob({0, 1, 255});
  // Filled by position, so the order must follow the fields of the struct. The numbers 12, 1, 100
  // and 200 differ, which makes two swapped fields visible.
  s["artifact_info"] = qr::QueryResult::artifact_info({"id1",
                                                       "f.txt",
                                                       "text/plain",
                                                       12,
                                                       "sha256:00",
                                                       1,
                                                       100,
                                                       200,
                                                       "me",
                                                       {"t1"},
                                                       {"e1", "e2"},
                                                       {{"k", "v"}}});
  s["artifact_list"] = qr::QueryResult::artifact_list({"id1"});
  s["blob_stats"] = qr::QueryResult::blob_stats({1, 2, 30, 20, 0.5, 0});
  s["checkpoint_list"] = qr::QueryResult::checkpoint_list({{"c1", "before", 10, true}});
  s["pagerank"] = qr::QueryResult::page_rank({{{1, 0.75}, {2, 0.25}}, 12, 1e-7, true});
  s["centrality"] =
      qr::QueryResult::centrality({{{1, 0.5}}, qr::CentralityType::Closeness, 3, true, 10});
  // Both maps describe one grouping: nodes 1 and 2 belong to 0 and node 3 to 1, and the second map
  // lists the same members per group. A change to one needs the matching change in the other.
  s["communities"] = qr::QueryResult::communities(
      {{{1, 0}, {2, 0}, {3, 1}}, {{0, {1, 2}}, {1, {3}}}, 2, 0.4, 1, 2});
  s["constraints"] = qr::QueryResult::constraints({{"c", "Person", "name", "unique"}});
  s["graph_indexes"] = qr::QueryResult::graph_indexes({"name"});
  s["aggregate_count"] = qr::QueryResult::aggregate(qr::AggregateResultValue::count(3));
  // A whole number held as a double, so only its type tells 2.0 from 2 after conversion.
  s["aggregate_avg"] = qr::QueryResult::aggregate(qr::AggregateResultValue::avg(2.0));
  // This sample and the next two cover the states of the id list: not given, given but empty, and
  // filled. An optional holding an empty vector is not nullopt, so a test for emptiness alone
  // would merge the first two.
  s["batch_without_ids"] = qr::QueryResult::batch_result({"insert", 2, std::nullopt});
  s["batch_no_ids"] = qr::QueryResult::batch_result({"insert", 0, std::vector<std::uint64_t>{}});
  s["batch_ids"] = qr::QueryResult::batch_result({"insert", 2, std::vector<std::uint64_t>{4, 5}});
  // One match binds three names, to a node, an edge and a path. The last empty braces
  // value-initialize the member after the matches.
  s["pattern_match"] = qr::QueryResult::pattern_match(
      {{qr::PatternMatchBinding{{{"a", qr::BindingNode{1, "Person"}},
                                 {"r", qr::BindingEdge{9, "KNOWS", 1, 2}},
                                 {"p", qr::BindingValue::path({1, 2}, {9})}}}},
       {}});

  using CR = qr::ChainResult;
  // The type handed to CR picks the kind of chain result, which is why the payloads here name
  // their types instead of passing bare braces.
  s["chain_transaction_begun"] = qr::QueryResult::chain(CR(CR::TransactionBegun{"42"}));
  s["chain_committed"] = qr::QueryResult::chain(CR(CR::Committed{"ab", 3}));
  s["chain_rolled_back"] = qr::QueryResult::chain(CR(CR::RolledBack{1}));
  // The second entry carries nullopt, which is a different state from an empty byte vector.
  s["chain_history"] = qr::QueryResult::chain(CR(std::vector<qr::ChainHistoryEntry>{
      {1, "Put", std::vector<std::uint8_t>{1, 2}}, {2, "Delete", std::nullopt}}));
  s["chain_similar"] =
      qr::QueryResult::chain(CR(std::vector<qr::ChainSimilarResult>{{"ab", 2, 0.1f}}));
  s["chain_drift"] = qr::QueryResult::chain(CR(qr::ChainDriftResult{1, 3, 0.5f, 0.25f, 0.1f}));
  s["chain_height"] = qr::QueryResult::chain(CR(std::uint64_t{7}));
  s["chain_tip"] = qr::QueryResult::chain(CR(CR::Tip{"cd", 7}));
  s["chain_block"] = qr::QueryResult::chain(CR(qr::ChainBlockInfo{2, "h", "p", 99, 4, "node1"}));
  s["chain_codebook_global"] =
      qr::QueryResult::chain(CR(qr::ChainCodebookInfo{"global", 5, 8, std::nullopt}));
  s["chain_codebook_local"] =
      qr::QueryResult::chain(CR(qr::ChainCodebookInfo{"local", 1, 2, std::string("d")}));
  s["chain_verified"] = qr::QueryResult::chain(CR(CR::Verified{false, {"bad block 2"}}));
  s["chain_transition_analysis"] =
      qr::QueryResult::chain(CR(qr::ChainTransitionAnalysis{4, 3, 1, 0.1f}));
  return s;
}

// A router holding table "typed" with the column types text commands cannot create: Bytes
// and Json cells, Nulls, and Json texts as a store written elsewhere may hold them; and table
// "raw" with a text that is not UTF-8.
qr::QueryRouter typed_router() {
  namespace re = relational_engine;
  qr::QueryRouter router;
  // Used only while the local router is being filled; nothing keeps this reference once the router
  // is returned.
  const re::RelationalEngine& engine = *router.relational();
  re::Schema schema{
      {re::Column{"y", re::ColumnType::Bytes, true}, re::Column{"j", re::ColumnType::Json, true},
       re::Column{"n", re::ColumnType::Int, true}},
      {}};
  if (!engine.create_table("typed", schema)) throw std::runtime_error("create typed");
  std::int64_t n = 0;
  // An object, a string, a null and a number. The document null is a JSON value in its own right,
  // not a missing cell.
  for (const char* document : {"{\"b\": [1, 2.5], \"a\": null}", "\"\u00e9\"", "null", "-3"}) {
    // Braced initializers run from left to right, so the bytes read n before n++ raises it: the
    // third row gets the bytes 0, 255, 2 and the number 2.
    re::ValueMap row{{"y", Value::of_bytes({0, 255, static_cast<std::uint8_t>(n)})},
                     {"j", Value::of_json(*JsonDocument::parse(document))},
                     {"n", Value::of_int(n++)}};
    if (!engine.insert("typed", row)) throw std::runtime_error("insert typed");
  }
  if (!engine.insert("typed", {})) throw std::runtime_error("insert typed");
  // These texts skip JsonDocument::parse and go straight to the store. The first has outer spaces
  // and a trailing zero; the second is not JSON, so parsing could not have produced it.
  for (const char* stored : {" [1, 2.50] ", "{oops"}) {
    // One cell per column in schema order: index 1 is "j", while "y" and "n" keep
    // default-constructed cells.
    std::vector<tensor_store::ColumnValue> cells(3);
    cells[1] = tensor_store::ColumnValue::of_json(stored);
    if (!engine.store().router().relational().insert("typed", std::move(cells)))
      throw std::runtime_error("insert typed");
  }
  // Text that is not UTF-8, as a store written elsewhere may hold: no str can hold it.
  if (!engine.create_table("raw", re::Schema{{re::Column{"s", re::ColumnType::String, true}}, {}}))
    throw std::runtime_error("create raw");
  // The byte ff cannot occur in UTF-8. With "ok" in the same table, one query can meet a readable
  // and an unreadable cell.
  for (const char* text : {"ok", "\xff"}) {
    std::vector<tensor_store::ColumnValue> cells{tensor_store::ColumnValue::of_string(text)};
    if (!engine.store().router().relational().insert("raw", std::move(cells)))
      throw std::runtime_error("insert raw");
  }
  return router;
}

// The exception a conversion raised, as ("raised", type name, message).
nb::object raised(nb::python_error& error) {
  // Borrowing takes a reference of its own to the type. The message is what Python's str gives for
  // the exception.
  nb::object type = nb::borrow(error.type());
  return nb::make_tuple("raised", type.attr("__name__"), nb::str(error.value()));
}

// A command's answer as `execute` gives it and as its block converts, each the dict or the
// error text.
nb::object converted(Result<qr::QueryResult> result) {
  // The answer has one of three shapes: a str for a failed command, the converted result, or the
  // tuple from `raised`. Only Python errors are caught; other exceptions pass through to the
  // caller.
  if (!result) return nb::str(result.error().message().c_str());
  try {
    return convert_result_to_python(*std::move(result));
  } catch (nb::python_error& error) {
    return raised(error);
  }
}

// Each call works on its own router, so calls do not affect one another. Within a call the command
// runs twice on the same router, so a command that changes data would begin its second run from
// what the first left. A failing setup statement throws instead of becoming part of the answer.
nb::tuple both_ways(const std::vector<std::string>& setup, const std::string& command) {
  qr::QueryRouter router = typed_router();
  for (const std::string& statement : setup) {
    if (auto done = router.execute(statement); !done)
      throw std::runtime_error(done.error().message());
  }
  nb::object plain = converted(router.execute(command));
  auto blockwise = router.execute_blockwise(command);
  nb::object fast;
  if (!blockwise) {
    fast = nb::str(blockwise.error().message().c_str());
  } else if (auto* block = std::get_if<relational_engine::RowBlock>(&blockwise->answer)) {
    try {
      // Handled as in `converted`, so a failed conversion gives the same kind of tuple on both
      // sides and the two can be compared.
      fast = convert_row_block_to_python(*block);
    } catch (nb::python_error& error) {
      fast = raised(error);
    }
  } else {
    // The answer was not a row block, so the result is moved out of the variant and takes the same
    // conversion as the plain side.
    fast = convert_result_to_python(std::get<qr::QueryResult>(std::move(blockwise->answer)));
  }
  return nb::make_tuple(plain, fast);
}

}  // namespace
}  // namespace quorvel::native

// The name given here must match the file name of the built extension, since Python looks up the
// init function by it.
NB_MODULE(_native_probe, m) {
  m.def("samples", [] {
    nb::list names;
    for (const auto& [name, result] : quorvel::native::samples()) names.append(name);
    return names;
  });
  // (answer through the result, answer through the block) of `command`, run on a router
  // holding the table "typed" after the `setup` commands.
  m.def("both_ways", &quorvel::native::both_ways);
  // Builds the whole set again for one name, which is what allows moving the found result out. An
  // unknown name becomes a KeyError in Python.
  m.def("convert", [](const std::string& name) -> nb::object {
    auto all = quorvel::native::samples();
    auto found = all.find(name);
    if (found == all.end()) throw nb::key_error(name.c_str());
    return quorvel::native::convert_result_to_python(std::move(found->second));
  });
}
