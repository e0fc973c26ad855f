/*
 * Checks the key spellings, the reading of node and edge records and the reserved property names,
 * using records built in memory with no store behind them. Most cases sit in tables whose loops
 * stream the input or a reason, so a failure shows which row broke. Error messages are compared
 * word for word, so rewording one in the engine means changing it here as well.
 */
#include "graph_engine/records.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace quorvel::graph_engine {
namespace {

using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorValue;

TensorValue scalar(ScalarValue s) { return TensorValue::of_scalar(std::move(s)); }

TEST(GraphKeys, LayoutAndIdParsing) {
  EXPECT_EQ(node_key(12), "node:12");
  EXPECT_EQ(node_out_key(12), "node:12:out");
  EXPECT_EQ(node_in_key(12), "node:12:in");
  // The largest id has 20 digits and fills the digit buffer of the key builder completely.
  EXPECT_EQ(edge_key(18446744073709551615u), "edge:18446744073709551615");

  // An id of `nullopt` means the text must be refused. The rows cover lenient spellings that still
  // read ("+7", "007"), the upper limit from both sides, and signs, spaces or suffixes that must
  // not be skipped over.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},  // one past the largest id
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1:out", std::nullopt},
      {"abc", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_id(c.text), c.id) << c.text;
}

// One record mixes usable fields with ones the reader must ignore, then a table covers the choice
// between "_labels" and "_label".
TEST(GraphRecords, NodeReadsLabelsTimesAndProperties) {
  TensorData record;
  record.set("_id", scalar(ScalarValue::of_int(99)));  // the asked-for id wins
  record.set("_type", scalar(ScalarValue::of_string("node")));
  record.set("_labels", TensorValue::of_pointers({"Person", "Admin"}));
  // Present beside a usable "_labels" list, so it must not be added to the labels.
  record.set("_label", scalar(ScalarValue::of_string("Legacy")));
  record.set("_created_at", scalar(ScalarValue::of_int(1000)));
  // A time of the wrong kind has to read as absent without making the node fail.
  record.set("_updated_at", scalar(ScalarValue::of_string("soon")));
  // Not a field the engine defines, yet its leading "_" alone must keep it out of the properties.
  record.set("_secret", scalar(ScalarValue::of_int(1)));
  record.set("name", scalar(ScalarValue::of_string("Ann")));
  // Stored as text but expected back as a datetime of 5, which shows that properties pass through
  // `PropertyValue::from_scalar` and are not copied as raw strings.
  record.set("when", scalar(ScalarValue::of_string(R"({"DateTime":5})")));
  record.set("vec", TensorValue::of_vector({1.0f}));
  Node node = node_from_record(3, record);
  EXPECT_EQ(node.id, 3u);
  EXPECT_EQ(node.labels, (std::vector<std::string>{"Person", "Admin"}));
  EXPECT_EQ(node.created_at, 1000u);
  EXPECT_EQ(node.updated_at, std::nullopt);
  // The whole map is compared, so "vec", which is not a scalar, and every "_" field must be
  // missing from it.
  EXPECT_EQ(node.properties, (PropertyMap{{"name", PropertyValue::of_string("Ann")},
                                          {"when", PropertyValue::of_datetime(5)}}));
  EXPECT_TRUE(node.has_label("Admin"));
  EXPECT_FALSE(node.has_label("admin"));

  struct Case {
    const char* why;
    // `nullopt` leaves the field out of the record, which is a different case from a field present
    // with the wrong kind.
    std::optional<TensorValue> labels;
    std::optional<TensorValue> label;
    std::vector<std::string> expected;
  } cases[] = {
      {"older record", std::nullopt, scalar(ScalarValue::of_string("Old")), {"Old"}},
      {"labels of the wrong kind",
       scalar(ScalarValue::of_string("X")),
       scalar(ScalarValue::of_string("Old")),
       {"Old"}},
      {"neither usable", TensorValue::of_pointer("X"), scalar(ScalarValue::of_int(1)), {}},
      {"empty list wins", TensorValue::of_pointers({}), scalar(ScalarValue::of_string("Old")), {}},
  };
  // A list of the wrong kind falls back to "_label", while an empty list is still a list and
  // yields no labels. A single pointer made by `of_pointer` does not count as a list.
  for (const auto& c : cases) {
    TensorData r;
    if (c.labels) r.set("_labels", *c.labels);
    if (c.label) r.set("_label", *c.label);
    EXPECT_EQ(node_from_record(1, r).labels, c.expected) << c.why;
  }
}

// Starts from a record with little more than endpoints to pin the defaults, adds the optional
// fields to that same record, then breaks the endpoints one way at a time.
TEST(GraphRecords, EdgeDefaultsAndCorruption) {
  TensorData record;
  record.set("_from", scalar(ScalarValue::of_int(1)));
  record.set("_to", scalar(ScalarValue::of_int(2)));
  record.set("weight", scalar(ScalarValue::of_float(0.5)));
  auto edge = edge_from_record(8, record);
  // The streamed message is evaluated only when the assertion fails, so `error()` is not called on
  // a good result.
  ASSERT_TRUE(edge) << edge.error().message();
  // `Edge` has a defaulted equality, so this compares every member, including the two absent
  // times.
  EXPECT_EQ(*edge, (Edge{.id = 8,
                         .from = 1,
                         .to = 2,
                         .edge_type = "",
                         .properties = {{"weight", PropertyValue::of_float(0.5)}},
                         .directed = true,
                         .created_at = std::nullopt,
                         .updated_at = std::nullopt}));

  record.set("_edge_type", scalar(ScalarValue::of_string("KNOWS")));
  record.set("_directed", scalar(ScalarValue::of_bool(false)));
  record.set("_updated_at", scalar(ScalarValue::of_int(77)));
  edge = edge_from_record(8, record);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->edge_type, "KNOWS");
  EXPECT_FALSE(edge->directed);
  EXPECT_EQ(edge->updated_at, 77u);

  // In the third row "_from" is a float and "_to" is absent; the expected message names "_from"
  // because the reader checks it first.
  struct Case {
    const char* why;
    std::optional<TensorValue> from, to;
    const char* message;
  } cases[] = {
      {"from missing", std::nullopt, scalar(ScalarValue::of_int(2)),
       "Corrupted edge 8: missing or invalid field '_from'"},
      {"from as text", scalar(ScalarValue::of_string("1")), scalar(ScalarValue::of_int(2)),
       "Corrupted edge 8: missing or invalid field '_from'"},
      {"both bad names from first", scalar(ScalarValue::of_float(1)), std::nullopt,
       "Corrupted edge 8: missing or invalid field '_from'"},
      {"to bad", scalar(ScalarValue::of_int(1)), TensorValue::of_pointer("node:2"),
       "Corrupted edge 8: missing or invalid field '_to'"},
  };
  for (const auto& c : cases) {
    TensorData r;
    if (c.from) r.set("_from", *c.from);
    if (c.to) r.set("_to", *c.to);
    auto bad = edge_from_record(8, r);
    // A fatal assertion leaves the test at once, so the `error()` calls below are not reached with
    // an edge that read successfully.
    ASSERT_FALSE(bad) << c.why;
    EXPECT_EQ(bad.error().kind(), GraphError::Kind::CorruptedEdge) << c.why;
    EXPECT_EQ(bad.error().message(), c.message) << c.why;
  }
}

// Every name beginning with "_" is the engine's, not only those it writes today: a property so
// named would be stored and then passed over by every read, or meet no condition.
TEST(GraphRecords, PropertiesAndConditionsMayNotTakeTheEnginesNames) {
  for (const char* name : {"_id", "_labels", "_label", "_created_at", "_edges", "_embedding", "_",
                           "__init__", "_x", "_note"}) {
    // The acceptable "ok" shares the map to show that one bad name refuses the whole set, with the
    // message naming the bad one.
    auto checked =
        check_property_names({{"ok", PropertyValue::of_int(1)}, {name, PropertyValue::of_int(1)}});
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().kind(), GraphError::Kind::ReservedPropertyName) << name;
    EXPECT_EQ(checked.error().message(), std::string("Invalid property name '") + name +
                                             "': names beginning with '_' are the engine's own "
                                             "fields");
    // The same name must also fail as a reference, with different words: writing it is invalid,
    // while a condition on it could never match.
    auto condition = check_property_reference(name);
    ASSERT_FALSE(condition) << name;
    EXPECT_EQ(condition.error().message(),
              std::string("Condition on '") + name +
                  "' can never match: names beginning with '_' are the engine's own fields, "
                  "never properties");
  }
  // An underscore is refused only in first place, so "x_" and "a_b" pass, as do "id" and "label"
  // without it. "a:b" passes these two checks although `check_governed_property` refuses a ":".
  for (const char* name : {"id", "a:b", "x_", "a_b", "label"}) {
    EXPECT_TRUE(check_property_name(name)) << name;
    EXPECT_TRUE(check_property_reference(name)) << name;
  }
}

}  // namespace
}  // namespace quorvel::graph_engine
