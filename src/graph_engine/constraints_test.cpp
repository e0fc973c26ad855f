/*
 * Drives constraints through the engine's public calls, from their JSON text to writers racing for
 * one value, and compares whole error messages. The Constraints fixture gives its tests a fresh
 * store and engine with a small graph whose ids the expected messages quote, so the order of
 * creation there matters. The engine works on the same stored data as the test's own store handle:
 * tests read and plant records directly, then open a second engine over them to see what loads.
 * Table rows share one engine, and later rows may depend on what earlier ones wrote.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "graph_engine/graph_engine.hpp"

namespace quorvel::graph_engine {
namespace {

using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorStore;
using tensor_store::TensorValue;
using V = PropertyValue;
using T = ConstraintTarget;
using C = ConstraintType;

// Turns a result into "ok" or its message, so that one EXPECT_EQ covers success and refusal and a
// failure prints the reason. Result<void> picks this overload over the template below, as a
// non-template wins an equal match.
std::string outcome(const Result<void>& result) { return result ? "ok" : result.error().message(); }
template <typename X>
std::string outcome(const Result<X>& result) {
  return result ? "ok" : result.error().message();
}

// Checks that each written form reads back to an equal value, then the looser spellings that are
// accepted, then texts that must give nothing.
TEST(ConstraintJson, WrittenCompactlyAndReadInEveryTaggedForm) {
  struct Written {
    T target;
    std::string text;
  } targets[] = {
      {T::node_label("Person"), R"({"NodeLabel":"Person"})"},
      {T::edge_type("a\"b\\c\n"), R"({"EdgeType":"a\"b\\c\n"})"},
      {T::all_nodes(), R"("AllNodes")"},
      {T::all_edges(), R"("AllEdges")"},
  };
  for (const auto& w : targets) {
    // The edge type with a quote, a backslash and a newline shows that escaping survives the round
    // trip; an unescaped one would end the string early or break the JSON.
    EXPECT_EQ(to_json(w.target), w.text);
    EXPECT_EQ(constraint_target_from_json(w.text), w.target) << w.text;
  }
  EXPECT_EQ(to_json(C::unique()), R"("Unique")");
  EXPECT_EQ(to_json(C::exists()), R"("Exists")");
  EXPECT_EQ(to_json(C::property_type(PropertyValueType::DateTime)),
            R"({"PropertyType":"DateTime"})");

  // Spaces around tokens and an explicit null for a variant without payload are accepted on
  // reading, though to_json writes neither.
  EXPECT_EQ(constraint_target_from_json(R"( { "AllNodes" : null } )"), T::all_nodes());
  EXPECT_EQ(constraint_target_from_json(R"({ "NodeLabel" : "L" })"), T::node_label("L"));
  EXPECT_EQ(constraint_type_from_json(R"({"Exists":null})"), C::exists());
  EXPECT_EQ(constraint_type_from_json(R"({"PropertyType": "Point"})"),
            C::property_type(PropertyValueType::Point));
  // The refused texts are, in turn: a label variant with a missing, null or numeric payload, an
  // unknown name, text after the value, AllNodes with a payload that is not null, two members in
  // one object, empty text and a bare word without quotes.
  for (const char* bad :
       {R"("NodeLabel")", R"({"NodeLabel":null})", R"({"NodeLabel":5})", R"("Nodes")",
        R"("AllNodes" x)", R"({"AllNodes":1})", R"({"AllNodes":"x"})",
        R"({"AllNodes":null,"AllEdges":null})", "", "AllNodes"}) {
    EXPECT_FALSE(constraint_target_from_json(bad)) << bad;
  }
  // A type constraint without its type, a type name that does not exist, a name in the wrong case
  // and a payload on a kind that takes none.
  for (const char* bad :
       {R"("PropertyType")", R"({"PropertyType":"Text"})", R"("unique")", R"({"Unique":true})"}) {
    EXPECT_FALSE(constraint_type_from_json(bad)) << bad;
  }
}

// A small graph: nodes 1..4 and edges 1..3, with values chosen so each constraint kind on
// each target has something to find.
class Constraints : public ::testing::Test {
 protected:
  // Ids count up from 1 in the order of these calls, as the trailing comments note. "a@x" is on
  // nodes 1 and 3, which share no label, and 2001 is on edges 1 and 3, which differ in type:
  // uniqueness over everything fails, while uniqueness within Person or KNOWS holds.
  void SetUp() override {
    node({"Person"}, {{"email", V::of_string("a@x")}, {"age", V::of_int(30)}});           // 1
    // Node 2 stores a Null age while node 3 has no age at all, which separates a property that is
    // present but Null from one that is absent.
    node({"Person"}, {{"email", V::of_string("b@x")}, {"age", V::of_null()}});            // 2
    node({"Robot"}, {{"email", V::of_string("a@x")}});                                    // 3
    node({"Person", "Admin"}, {{"email", V::of_string("c@x")}, {"age", V::of_int(40)}});  // 4
    edge(1, 2, "KNOWS", {{"since", V::of_int(2001)}});                                    // 1
    edge(2, 4, "KNOWS", {{"since", V::of_int(2002)}});                                    // 2
    edge(3, 1, "OWNS", {{"since", V::of_int(2001)}});                                     // 3
  }
  std::uint64_t node(std::vector<std::string> labels, PropertyMap properties) {
    auto id = g.create_node_with_labels(std::move(labels), std::move(properties));
    // The streamed message is evaluated only if the expectation fails, so error() is not called on
    // a successful result.
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  void edge(std::uint64_t from, std::uint64_t to, std::string type, PropertyMap properties) {
    auto id = g.create_edge(from, to, std::move(type), std::move(properties), true);
    EXPECT_TRUE(id) << id.error().message();
  }

  // Must stay above g: members are initialised in the order of declaration, and g is built from
  // this store.
  TensorStore store;
  GraphEngine g = GraphEngine::with_store(store);
};

// Runs constraint after constraint against the same stored graph. The ones that pass stay in
// force, which does no harm to later rows because the loop writes no nodes or edges.
TEST_F(Constraints, CreationChecksTheStoredEntities) {
  struct Case {
    Constraint constraint;
    std::string expected;
  } cases[] = {
      {{"u1", T::all_nodes(), "email", C::unique()},
       "Constraint 'u1' violated: Duplicate value for property 'email' on nodes 1 and 3"},
      {{"u2", T::node_label("Person"), "email", C::unique()}, "ok"},
      {{"u3", T::all_edges(), "since", C::unique()},
       "Constraint 'u3' violated: Duplicate value for property 'since' on edges 1 and 3"},
      {{"u4", T::edge_type("KNOWS"), "since", C::unique()}, "ok"},
      {{"e1", T::all_nodes(), "age", C::exists()},
       "Constraint 'e1' violated: Node 3 missing required property 'age'"},
      {{"e2", T::node_label("Person"), "age", C::exists()}, "ok"},  // a stored Null is present
      {{"e3", T::edge_type("OWNS"), "weight", C::exists()},
       "Constraint 'e3' violated: Edge 3 missing required property 'weight'"},
      {{"e4", T::all_edges(), "since", C::exists()}, "ok"},
      // Type constraints look only at later writes.
      {{"t1", T::all_nodes(), "email", C::property_type(PropertyValueType::Int)}, "ok"},
      {{"t2", T::all_edges(), "since", C::property_type(PropertyValueType::String)}, "ok"},
      {{"u5", T::node_label("Nobody"), "email", C::unique()}, "ok"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(outcome(g.create_constraint(c.constraint)), c.expected) << c.constraint.name;
    // The expected text doubles as the flag for what must exist afterwards: an accepted constraint
    // is both in the store and in memory, a refused one in neither.
    const bool created = c.expected == "ok";
    EXPECT_EQ(store.exists("_graph_constraint:" + c.constraint.name), created);
    EXPECT_EQ(g.get_constraint(c.constraint.name).has_value(), created);
  }
  // The Unique constraints that passed made the indexes their lookups use.
  EXPECT_TRUE(g.has_index(IndexTarget::Node, "email"));
  // Made by u4; the refused u3 on the same property left none.
  EXPECT_TRUE(g.has_index(IndexTarget::Edge, "since"));

  // Two stored Nulls are duplicates.
  node({"X"}, {{"age", V::of_null()}});
  // Node 2's Null is recorded first and the new node 5 repeats it. Nodes 1 and 4 have ages of
  // their own and node 3 has none, so nothing else collides.
  EXPECT_EQ(outcome(g.create_constraint({"u6", T::all_nodes(), "age", C::unique()})),
            "Constraint 'u6' violated: Duplicate value for property 'age' on nodes 2 and 5");

  // The name alone decides: e2 is taken even though the new constraint has another target and
  // property.
  EXPECT_EQ(outcome(g.create_constraint({"e2", T::all_edges(), "x", C::exists()})),
            "Constraint already exists: e2");
  EXPECT_EQ(outcome(g.drop_constraint("nope")), "Constraint not found: nope");
  ASSERT_TRUE(g.drop_constraint("u2"));
  EXPECT_FALSE(g.get_constraint("u2"));
  EXPECT_FALSE(store.exists("_graph_constraint:u2"));
  // u2 is gone, but the index that it made stays.
  EXPECT_TRUE(g.has_index(IndexTarget::Node, "email"));
}

// A Unique constraint that the stored data breaks is refused before it makes the index its
// lookups would use: nothing of it is left, neither the index nor its marker.
TEST_F(Constraints, ARefusedUniqueConstraintLeavesNoIndex) {
  // A snapshot to compare with later, so that markers present before the refusals make no
  // difference to the test.
  const std::vector<std::string> markers = store.scan("_graph_idx:");
  EXPECT_EQ(outcome(g.create_constraint({"u", T::all_nodes(), "email", C::unique()})),
            "Constraint 'u' violated: Duplicate value for property 'email' on nodes 1 and 3");
  EXPECT_EQ(outcome(g.create_constraint({"v", T::all_edges(), "since", C::unique()})),
            "Constraint 'v' violated: Duplicate value for property 'since' on edges 1 and 3");
  EXPECT_FALSE(g.has_index(IndexTarget::Node, "email"));
  EXPECT_FALSE(g.has_index(IndexTarget::Edge, "since"));
  EXPECT_EQ(store.scan("_graph_idx:"), markers);
  // The same property passes with a narrower target, since the Person nodes hold "a@x", "b@x" and
  // "c@x", and now the index does appear.
  ASSERT_TRUE(g.create_constraint({"w", T::node_label("Person"), "email", C::unique()}));
  EXPECT_TRUE(g.has_index(IndexTarget::Node, "email"));
}

// Puts uniqueness, presence and type constraints on single labels, single edge types and
// everything, then sends creations and updates through them. The rows depend on their order,
// because accepted writes take the ids that later messages name.
TEST_F(Constraints, EveryWriteIsChecked) {
  for (Constraint c : std::vector<Constraint>{
           {"admin_email", T::node_label("Admin"), "email", C::unique()},
           {"person_age", T::node_label("Person"), "age", C::exists()},
           {"node_name", T::all_nodes(), "name", C::property_type(PropertyValueType::String)},
           {"knows_since", T::edge_type("KNOWS"), "since", C::unique()},
           {"edge_w", T::all_edges(), "w", C::property_type(PropertyValueType::Float)},
           {"owns_since", T::edge_type("OWNS"), "since", C::exists()},
           {"edge_tag", T::all_edges(), "tag", C::unique()},
           {"robot_serial", T::node_label("Robot"), "serial",
            C::property_type(PropertyValueType::Int)},
           {"knows_level", T::edge_type("KNOWS"), "level",
            C::property_type(PropertyValueType::Int)},
       }) {
    // Creation has to succeed over the fixture's graph: node 4 is the sole Admin, the Person nodes
    // all have an age, if only a Null one, and the two KNOWS edges differ in "since".
    ASSERT_TRUE(g.create_constraint(c)) << c.name;
  }
  auto labels = [](std::initializer_list<const char*> l) {
    return std::vector<std::string>(l.begin(), l.end());
  };
  using Write = std::function<std::string()>;
  struct Case {
    const char* what;
    // Held as a function so that the write happens inside the loop, after the id counters have
    // been read, and not while the table is being built.
    Write write;
    std::string expected;
  } cases[] = {
      {"admin email taken by an admin",
       [&] {
         // Node 4 is an Admin that holds "c@x", so this creation is refused and takes no id.
         return outcome(
             g.create_node_with_labels(labels({"Admin"}), {{"email", V::of_string("c@x")}}));
       },
       "Constraint 'admin_email' violated: Property 'email' value already exists on node 4"},
      {"admin email held only by a non-admin",
       [&] {
         // "a@x" is held by nodes 1 and 3, neither of them an Admin, so this passes and becomes
         // node 5, which the relabelling rows further down rely on.
         return outcome(
             g.create_node_with_labels(labels({"Admin"}), {{"email", V::of_string("a@x")}}));
       },
       "ok"},
      {"non-admin duplicate",
       [&] { return outcome(g.create_node("Robot", {{"email", V::of_string("c@x")}})); }, "ok"},
      {"person without age", [&] { return outcome(g.create_node("Person", {})); },
       "Constraint 'person_age' violated: Property 'age' is required and cannot be null"},
      {"person with null age",
       [&] { return outcome(g.create_node("Person", {{"age", V::of_null()}})); },
       "Constraint 'person_age' violated: Property 'age' is required and cannot be null"},
      {"name of the wrong type",
       [&] { return outcome(g.create_node("Robot", {{"name", V::of_int(1)}})); },
       "Constraint 'node_name' violated: Property 'name' must be type String, got Int"},
      {"null name is its own type",
       [&] { return outcome(g.create_node("Robot", {{"name", V::of_null()}})); },
       "Constraint 'node_name' violated: Property 'name' must be type String, got Null"},
      {"edge since taken",
       [&] { return outcome(g.create_edge(3, 4, "KNOWS", {{"since", V::of_int(2002)}}, true)); },
       "Constraint 'knows_since' violated: Property 'since' value already exists on edge 2"},
      {"since taken only by another type",
       [&] { return outcome(g.create_edge(3, 4, "KNOWS", {{"since", V::of_int(2001)}}, false)); },
       "Constraint 'knows_since' violated: Property 'since' value already exists on edge 1"},
      {"edge weight type",
       [&] { return outcome(g.create_edge(1, 3, "LIKES", {{"w", V::of_int(1)}}, true)); },
       "Constraint 'edge_w' violated: Property 'w' must be type Float, got Int"},
      {"owns without since", [&] { return outcome(g.create_edge(1, 3, "OWNS", {}, true)); },
       "Constraint 'owns_since' violated: Property 'since' is required and cannot be null"},
      {"first edge tag",
       [&] { return outcome(g.create_edge(1, 4, "LIKES", {{"tag", V::of_string("t")}}, true)); },
       "ok"},
      {"edge tag taken",
       [&] { return outcome(g.create_edge(4, 1, "HATES", {{"tag", V::of_string("t")}}, true)); },
       "Constraint 'edge_tag' violated: Property 'tag' value already exists on edge 4"},
      {"robot serial type",
       [&] { return outcome(g.create_node("Robot", {{"serial", V::of_string("7")}})); },
       "Constraint 'robot_serial' violated: Property 'serial' must be type Int, got String"},
      {"serial of a non-robot",
       [&] { return outcome(g.create_node("Toy", {{"serial", V::of_string("7")}})); }, "ok"},
      {"knows level type",
       [&] { return outcome(g.create_edge(1, 4, "KNOWS", {{"level", V::of_float(1.0)}}, true)); },
       "Constraint 'knows_level' violated: Property 'level' must be type Int, got Float"},
      {"update to own value",
       [&] { return outcome(g.update_node(4, std::nullopt, {{"email", V::of_string("c@x")}})); },
       "ok"},
      {"update leaving the required age in place",
       [&] { return outcome(g.update_node(1, std::nullopt, {{"nick", V::of_string("n")}})); },
       "ok"},
      {"update removing the required age",
       [&] { return outcome(g.update_node(1, std::nullopt, {{"age", V::of_null()}})); },
       "Constraint 'person_age' violated: Property 'age' is required and cannot be null"},
      {"relabel bringing a duplicate along",
       [&] {
         // Node 3 keeps its stored "a@x" and moves under Admin, where node 5 holds that value
         // already. The properties not named in the update are checked too, or this duplicate
         // would slip in. The age is supplied so that person_age is satisfied and does not come
         // into it.
         return outcome(g.update_node(3, labels({"Admin", "Person"}), {{"age", V::of_int(1)}}));
       },
       "Constraint 'admin_email' violated: Property 'email' value already exists on node 5"},
      {"relabel with a value no other holder of the label has",
       [&] { return outcome(g.update_node(2, labels({"Admin"}), {})); }, "ok"},
      {"relabel into a label requiring a missing property",
       [&] { return outcome(g.update_node(5, labels({"Person"}), {})); },
       "Constraint 'person_age' violated: Property 'age' is required and cannot be null"},
  };
  for (const Case& c : cases) {
    // Read before each write, since accepted rows move the counters on.
    const std::uint64_t nodes = g.node_id_counter(), edges = g.edge_id_counter();
    const std::string got = c.write();
    EXPECT_EQ(got, c.expected) << c.what;
    if (got != "ok") {  // a refused creation uses no id
      EXPECT_EQ(g.node_id_counter(), nodes) << c.what;
      EXPECT_EQ(g.edge_id_counter(), edges) << c.what;
    }
  }
  // The refused updates changed nothing.
  EXPECT_EQ(g.get_node(1)->properties.at("age"), V::of_int(30));
  EXPECT_EQ(g.get_node(1)->labels, labels({"Person"}));
}

// Presence required on all nodes and all edges, whatever their label or type, and how dropping one
// constraint affects the other.
TEST(ConstraintsOnEverything, RequiredOnEveryNodeAndEdge) {
  GraphEngine g = GraphEngine::with_store(TensorStore());
  ASSERT_TRUE(g.create_constraint({"n", T::all_nodes(), "id", C::exists()}));
  ASSERT_TRUE(g.create_constraint({"e", T::all_edges(), "w", C::exists()}));
  EXPECT_EQ(outcome(g.create_node("Any", {})),
            "Constraint 'n' violated: Property 'id' is required and cannot be null");
  // Needed as an endpoint for the edges below, so it carries the "id" that constraint n demands.
  auto a = g.create_node("Any", {{"id", V::of_int(1)}});
  ASSERT_TRUE(a);
  // A Null does not count as having the property when it is written.
  EXPECT_EQ(outcome(g.create_edge(*a, *a, "Any", {{"w", V::of_null()}}, true)),
            "Constraint 'e' violated: Property 'w' is required and cannot be null");
  // Zero is a value like others and satisfies the requirement. This becomes edge 1, as the refused
  // attempt before it used no id.
  EXPECT_EQ(outcome(g.create_edge(*a, *a, "Any", {{"w", V::of_int(0)}}, true)), "ok");

  // Dropping one leaves the other in force; dropping both leaves writes unchecked.
  ASSERT_TRUE(g.drop_constraint("n"));
  EXPECT_EQ(outcome(g.create_node("Any", {})), "ok");
  // The flag that skips checking must stay off while constraint e remains, even though n was
  // dropped.
  EXPECT_EQ(outcome(g.create_edge(*a, *a, "Any", {}, true)),
            "Constraint 'e' violated: Property 'w' is required and cannot be null");
  ASSERT_TRUE(g.drop_constraint("e"));
  // This edge has no "w", so it is no duplicate and does not stand in the way of the Unique
  // constraint created next.
  EXPECT_EQ(outcome(g.create_edge(*a, *a, "Any", {}, true)), "ok");
  ASSERT_TRUE(g.create_constraint({"u", T::all_edges(), "w", C::unique()}));
  // Edge 1 was written long before constraint u; the conflict is found because creating u also
  // made an index that covers stored edges.
  EXPECT_EQ(outcome(g.create_edge(*a, *a, "Any", {{"w", V::of_int(0)}}, true)),
            "Constraint 'u' violated: Property 'w' value already exists on edge 1");
}

// A DateTime reads back from the store as an Int, so the type check has to tell a value it read
// back from one the caller supplied.
TEST_F(Constraints, StoredDateTimeKeepsSatisfyingItsType) {
  ASSERT_TRUE(g.create_constraint(
      {"when", T::all_nodes(), "at", C::property_type(PropertyValueType::DateTime)}));
  auto id = g.create_node("E", {{"at", V::of_datetime(5)}});
  ASSERT_TRUE(id);
  // "at" is not part of this update. It is read back as Int 5 and still accepted, or no later
  // update of the node could succeed.
  EXPECT_EQ(outcome(g.update_node(*id, std::nullopt, {{"x", V::of_int(1)}})), "ok");
  // The same number supplied by the caller is an Int in its own right and is refused.
  EXPECT_EQ(outcome(g.update_node(*id, std::nullopt, {{"at", V::of_int(5)}})),
            "Constraint 'when' violated: Property 'at' must be type DateTime, got Int");
}

// Follows constraints into their records and back through a second engine, including records
// edited by hand: one that does not parse and one stored under a key that differs from its name.
TEST_F(Constraints, PersistedAndReloaded) {
  // Listed in name order, the order in which list_constraints returns them, so that the vectors
  // can be compared directly.
  std::vector<Constraint> made = {
      {"a", T::node_label("Person"), "email", C::unique()},
      {"b", T::edge_type("KNOWS"), "since", C::exists()},
      {"c", T::all_nodes(), "n", C::property_type(PropertyValueType::Map)},
      {"d", T::all_edges(), "w", C::property_type(PropertyValueType::Null)},
  };
  for (const auto& c : made) ASSERT_TRUE(g.create_constraint(c)) << c.name;
  // A copy of a valid record, reused below as the template for the altered ones.
  TensorData record = *store.get("_graph_constraint:a");
  auto text = [&](const char* field) { return *record.get(field)->as_scalar()->as_string(); };
  EXPECT_EQ(text("_type"), "constraint");
  EXPECT_EQ(text("name"), "a");
  EXPECT_EQ(text("target"), R"({"NodeLabel":"Person"})");
  EXPECT_EQ(text("property"), "email");
  EXPECT_EQ(text("constraint_type"), R"("Unique")");

  // An unreadable record is skipped but still holds its name; a record is known by its
  // "name" field, not its key.
  TensorData broken = record;
  broken.set("name", TensorValue::of_scalar(ScalarValue::of_string("broken")));
  // The object is cut off after its first token, so the target does not read and loading skips the
  // record.
  broken.set("target", TensorValue::of_scalar(ScalarValue::of_string(R"({"NodeLabel")")));
  ASSERT_TRUE(store.put("_graph_constraint:broken", broken));
  TensorData renamed = record;
  renamed.set("name", TensorValue::of_scalar(ScalarValue::of_string("e")));
  // The key ends in "other" while the name field says "e"; the engine must list it as "e".
  ASSERT_TRUE(store.put("_graph_constraint:other", renamed));

  GraphEngine reopened = GraphEngine::with_store(store);
  std::vector<Constraint> expected = made;
  // Neither "broken" nor "other" is expected. "e" sorts after "d", so appending keeps the name
  // order.
  expected.push_back({"e", T::node_label("Person"), "email", C::unique()});
  EXPECT_EQ(reopened.list_constraints(), expected);
  EXPECT_TRUE(reopened.has_any_unique_node_constraint());
  // The constraints on edges, b and d, require presence and a type, and neither of them is Unique.
  EXPECT_FALSE(reopened.has_any_unique_edge_constraint());
  EXPECT_FALSE(reopened.get_constraint("broken"));
  // The name is refused although get_constraint finds nothing under it, because creation asks the
  // store for the record's key.
  EXPECT_EQ(outcome(reopened.create_constraint({"broken", T::all_nodes(), "x", C::exists()})),
            "Constraint already exists: broken");
  // Dropping works from the record too, which frees the name for the next line.
  ASSERT_TRUE(reopened.drop_constraint("broken"));
  // Passes the check of the stored data because each of the four nodes has an email.
  EXPECT_TRUE(reopened.create_constraint({"broken", T::all_nodes(), "email", C::exists()}));
  // The reloaded constraints are enforced.
  EXPECT_EQ(outcome(reopened.create_node("Person", {{"email", V::of_string("a@x")}})),
            "Constraint 'a' violated: Property 'email' value already exists on node 1");

  // An empty store loads as an engine without constraints.
  EXPECT_TRUE(GraphEngine::with_store(TensorStore()).list_constraints().empty());
}

// A name beginning with "_" is the engine's own field, never a property, wherever it is named:
// an aggregate of it, an index on it and a constraint on it are refused with a condition's
// words, even over records that hold such a field, and nothing is written. An index or a
// constraint on one that a stored file already holds still loads, and drops.
TEST_F(Constraints, TheEnginesOwnFieldsAreNamedByNoIndexConstraintOrAggregate) {
  // Gives node 1's record a real "_x" field, so the refusals below cannot come from the field
  // merely being absent.
  TensorData with_field = *store.get(node_key(1));
  with_field.set("_x", TensorValue::of_scalar(ScalarValue::of_int(7)));
  ASSERT_TRUE(store.put(node_key(1), with_field));
  const auto keys = [&] {
    std::vector<std::string> all = store.scan("");
    // Sorted so that the comparison does not depend on the order in which the store returns its
    // keys.
    std::sort(all.begin(), all.end());
    return all;
  };
  const std::vector<std::string> keys_before = keys();
  const std::string never =
      "Condition on '_x' can never match: names beginning with '_' are the engine's own fields, "
      "never properties";
  // The four aggregates, the two index creations and the constraints must answer in the same
  // words, whichever call is used.
  EXPECT_EQ(outcome(g.aggregate_node_property("_x")), never);
  EXPECT_EQ(outcome(g.aggregate_edge_property("_x")), never);
  EXPECT_EQ(outcome(g.aggregate_node_property_by_label("Person", "_x")), never);
  EXPECT_EQ(outcome(g.aggregate_edge_property_by_type("KNOWS", "_x")), never);
  EXPECT_EQ(outcome(g.create_node_property_index("_x")), never);
  EXPECT_EQ(outcome(g.create_edge_property_index("_x")), never);
  // Each kind is tried on a node target and on an edge target, because the name must be refused
  // before kind or target plays a part.
  for (const C& type : {C::exists(), C::unique(), C::property_type(PropertyValueType::Int)}) {
    EXPECT_EQ(outcome(g.create_constraint({"c", T::all_nodes(), "_x", type})), never);
    EXPECT_EQ(outcome(g.create_constraint({"c", T::edge_type("KNOWS"), "_x", type})), never);
  }
  EXPECT_TRUE(g.list_constraints().empty());
  // The engine's own "_label" index is the one entry; the refused calls added none.
  EXPECT_EQ(g.get_indexed_node_properties(), std::vector<std::string>{"_label"});
  // Compares the whole key set, so that a leftover marker or record of whatever sort would show.
  EXPECT_EQ(keys(), keys_before);
  node({"Person"}, {{"email", V::of_string("d@x")}});

  // What a file written before holds under such a name.
  TensorData marker;
  // A marker with just its type is enough for the engine opened below to report the index.
  marker.set("_type", TensorValue::of_scalar(ScalarValue::of_string("index")));
  ASSERT_TRUE(store.put("_graph_idx:node:_x", marker));
  ASSERT_TRUE(g.create_constraint({"held", T::all_nodes(), "email", C::exists()}));
  TensorData held = *store.get("_graph_constraint:held");
  // Creation refuses "_x", so a valid constraint is made first and its stored record then changed
  // to name that property.
  held.set("property", TensorValue::of_scalar(ScalarValue::of_string("_x")));
  ASSERT_TRUE(store.put("_graph_constraint:held", held));
  // Loading does not check property names, so both the altered constraint and the planted index
  // come up.
  GraphEngine reopened = GraphEngine::with_store(store);
  EXPECT_EQ(reopened.list_constraints(),
            (std::vector<Constraint>{{"held", T::all_nodes(), "_x", C::exists()}}));
  EXPECT_TRUE(reopened.has_index(IndexTarget::Node, "_x"));
  ASSERT_TRUE(reopened.drop_constraint("held"));
  ASSERT_TRUE(reopened.drop_node_index("_x"));
  EXPECT_TRUE(reopened.list_constraints().empty());
  EXPECT_FALSE(store.exists("_graph_idx:node:_x"));
  // With the constraint still in force this node would be refused, as it has no "_x".
  EXPECT_TRUE(reopened.create_node("Person", {{"email", V::of_string("e@x")}}));
}

// Only a name a statement text could write is indexed, constrained or aggregated, whichever road
// built the request: the empty name, ":", and what is not one word as the statements write a name
// outside quotes are refused as "_x" is, with nothing written. An index or a constraint on such a
// name that a stored file holds still loads, and drops.
TEST_F(Constraints, OnlyNamesAStatementCouldWriteAreIndexedConstrainedOrAggregated) {
  // A format template whose placeholder takes the description of the first character that does not
  // fit.
  const std::string kWord =
      "a name is one word, a letter, then letters, marks, digits or _, those Unicode recommends "
      "for identifiers, and {} is none";
  // fmt::runtime is needed because the template is a std::string and cannot be checked when
  // compiling.
  const auto not_a_word = [&](std::string_view character) {
    return fmt::format(fmt::runtime(kWord), character);
  };
  // One name for each ground of refusal, with the exact reason expected for it.
  struct Refused {
    std::string name;
    std::string reason;  // after "Invalid property name '{name}': "
  } refused[] = {
      {"", "the empty name names no property"},
      {"a:b", "contains reserved character ':'"},
      {"a b", not_a_word("U+0020 SPACE")},
      {"a-b", not_a_word("U+002D HYPHEN-MINUS")},
      {"1st", not_a_word("U+0031 DIGIT ONE")},
      {"\u24b6x", not_a_word("U+24B6 CIRCLED LATIN CAPITAL LETTER A")},
      {"a\u200bb", not_a_word("U+200B ZERO WIDTH SPACE")},
      {"a\xff", not_a_word("the byte 0xFF, which starts no UTF-8 character,")},
      {"\u041eslo",
       "it mixes Cyrillic and Latin letters, which UTS #39 refuses in one word as look-alikes"},
      {"a1\u09ea",
       "it mixes digits of two numbering systems, which UTS #39 refuses in one word as "
       "look-alikes"},
  };
  const auto keys = [&] {
    std::vector<std::string> all = store.scan("");
    std::sort(all.begin(), all.end());
    return all;
  };
  // These three snapshots are compared after the loop, to show that the refused calls left no
  // record, marker or index in memory.
  const std::vector<std::string> keys_before = keys();
  const std::vector<std::string> node_indexes = g.get_indexed_node_properties();
  const std::vector<std::string> edge_indexes = g.get_indexed_edge_properties();
  for (const Refused& r : refused) {
    // Built once for each name, because every entry point below must give the identical message.
    const std::string message = fmt::format("Invalid property name '{}': {}", r.name, r.reason);
    EXPECT_EQ(outcome(g.aggregate_node_property(r.name)), message);
    EXPECT_EQ(outcome(g.aggregate_edge_property(r.name)), message);
    EXPECT_EQ(outcome(g.aggregate_node_property_by_label("Person", r.name)), message);
    EXPECT_EQ(outcome(g.aggregate_edge_property_by_type("KNOWS", r.name)), message);
    EXPECT_EQ(outcome(g.create_node_property_index(r.name)), message);
    EXPECT_EQ(outcome(g.create_edge_property_index(r.name)), message);
    // Three kinds on two targets make six refused constraints for each name.
    for (const C& type : {C::exists(), C::unique(), C::property_type(PropertyValueType::Int)}) {
      EXPECT_EQ(outcome(g.create_constraint({"c", T::all_nodes(), r.name, type})), message);
      EXPECT_EQ(outcome(g.create_constraint({"c", T::edge_type("KNOWS"), r.name, type})), message);
    }
  }
  EXPECT_TRUE(g.list_constraints().empty());
  EXPECT_EQ(g.get_indexed_node_properties(), node_indexes);
  EXPECT_EQ(g.get_indexed_edge_properties(), edge_indexes);
  EXPECT_EQ(keys(), keys_before);

  // Words of one script each, and digits of one system, are names.
  for (const char* name : {"email", "x_1", "größe", "\u540d\u524d", "\u0928\u093e\u092e\u0967",
                           "\u0441\u0447\u0451\u04425"}) {
    // No node needs to have the property: the aggregate must merely accept the name.
    EXPECT_TRUE(g.aggregate_node_property(name)) << name;
    EXPECT_TRUE(g.create_edge_property_index(name)) << name;
    // A type constraint does not look at stored data, so it can be made on names that nothing in
    // the graph uses.
    EXPECT_TRUE(
        g.create_constraint({name, T::all_nodes(), name, C::property_type(PropertyValueType::Int)}))
        << name;
  }

  // What a file written before holds under such names.
  TensorData marker;
  marker.set("_type", TensorValue::of_scalar(ScalarValue::of_string("index")));
  // Accepted although the stored emails are Strings, for the same reason. Its record is the
  // template for the planted ones.
  ASSERT_TRUE(g.create_constraint(
      {"held", T::all_nodes(), "email", C::property_type(PropertyValueType::Int)}));
  const TensorData held = *store.get("_graph_constraint:held");
  for (const Refused& r : refused) {
    // The name with a colon gets no marker, as the index key itself separates its parts with
    // colons; its constraint is still planted below.
    if (r.name.find(':') == std::string::npos) {
      ASSERT_TRUE(store.put("_graph_idx:edge:" + r.name, marker)) << r.name;
    }
    TensorData constraint = held;
    // The prefix keeps the names distinct and gives the empty property name a usable one, "held ".
    // It matches the record's key below, so drop_constraint finds the record by name.
    constraint.set("name", TensorValue::of_scalar(ScalarValue::of_string("held " + r.name)));
    constraint.set("property", TensorValue::of_scalar(ScalarValue::of_string(r.name)));
    ASSERT_TRUE(store.put("_graph_constraint:held " + r.name, constraint)) << r.name;
  }
  GraphEngine reopened = GraphEngine::with_store(store);
  // Each planted constraint must load with its odd property name unchanged and then drop; the same
  // goes for the index where one was planted.
  for (const Refused& r : refused) {
    auto loaded = reopened.get_constraint("held " + r.name);
    ASSERT_TRUE(loaded) << r.name;
    EXPECT_EQ(loaded->property, r.name);
    EXPECT_TRUE(reopened.drop_constraint("held " + r.name)) << r.name;
    if (r.name.find(':') != std::string::npos) continue;
    EXPECT_TRUE(reopened.has_index(IndexTarget::Edge, r.name)) << r.name;
    EXPECT_TRUE(reopened.drop_edge_index(r.name)) << r.name;
    EXPECT_FALSE(store.exists("_graph_idx:edge:" + r.name)) << r.name;
  }
  // Once the planted entries are dropped, the reopened engine must agree with g, which made the
  // valid constraints and indexes and took no part in the planting.
  EXPECT_EQ(reopened.list_constraints(), g.list_constraints());
  EXPECT_EQ(reopened.get_indexed_edge_properties(), g.get_indexed_edge_properties());
}

// The predicate returns true for the keys whose writes are to fail. The target label has no nodes,
// so the check of stored data passes and the failure comes from writing the record.
TEST_F(Constraints, FailedRecordWriteAddsNothing) {
  g.TEST_refuse_writes([](std::string_view key) { return key.starts_with("_graph_constraint:"); });
  auto made = g.create_constraint({"x", T::node_label("Nobody"), "p", C::exists()});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), GraphError::Kind::StorageError);
  // The map is changed only after the record is written, so a failed write leaves nothing in
  // memory to enforce.
  EXPECT_TRUE(g.list_constraints().empty());
}

// An update whose record write fails leaves the record and its index entries as they were.
TEST_F(Constraints, FailedUpdateKeepsTheNodeInItsIndexes) {
  // Adds a property index, so that the failed update would have both a label entry and a value
  // entry to move.
  ASSERT_TRUE(g.create_node_property_index("age"));
  // Fails the one write of node 1's record and lets other keys through, so that index changes
  // would not be blocked along with it.
  g.TEST_refuse_writes([](std::string_view key) { return key == "node:1"; });
  auto updated = g.update_node(1, std::vector<std::string>{"Other"}, {{"age", V::of_int(31)}});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind(), GraphError::Kind::StorageError);
  // Lifts the refusal before the lookups.
  g.TEST_refuse_writes(nullptr);
  auto ids = [](const Result<std::vector<Node>>& nodes) {
    std::vector<std::uint64_t> out;
    for (const Node& n : *nodes) out.push_back(n.id);
    return out;
  };
  // The old value still finds the node.
  EXPECT_EQ(ids(g.find_nodes_by_property("age", V::of_int(30))), std::vector<std::uint64_t>{1});
  // Looks into the index directly as well, since a lookup could hide an entry lost or left twice.
  EXPECT_EQ(
      g.TEST_index_entries(IndexTarget::Node, "age").at(OrderedPropertyValue::from(V::of_int(30))),
      std::vector<std::uint64_t>{1});
  // Node 1 must still be listed under its old label, and the check after this one finds nothing
  // under the new label.
  EXPECT_EQ(ids(g.find_nodes_by_label("Person")), (std::vector<std::uint64_t>{1, 2, 4}));
  EXPECT_TRUE(ids(g.find_nodes_by_label("Other")).empty());
}

// The uniqueness check and the write it allows are one step for creations and updates
// alike, and a new constraint's check sees no write in flight.
TEST(ConstraintConcurrency, OneWriterWinsEachValue) {
  GraphEngine g = GraphEngine::with_store(TensorStore());
  ASSERT_TRUE(g.create_constraint({"u", T::all_nodes(), "k", C::unique()}));
  constexpr int kThreads = 4, kRounds = 100;
  std::atomic<int> created{0}, updated{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // In each round the four threads try to create a node with the same k, so one creation
      // succeeds and three are refused.
      for (int r = 0; r < kRounds; ++r) {
        if (g.create_node("N", {{"k", V::of_int(r)}})) ++created;
        // A node of its own, then a race to a value no one else holds yet.
        auto own = g.create_node("N", {{"k", V::of_int(-1 - t - r * kThreads)}});
        // The node's own value is distinct for every thread and round: round 0 gives -1 to -4,
        // round 1 gives -5 to -8. Being negative, it also stays clear of the contested values, 0
        // to 99 and 1000 to 1099, so this creation must succeed.
        ASSERT_TRUE(own);
        if (g.update_node(*own, std::nullopt, {{"k", V::of_int(1000 + r)}})) ++updated;
      }
    });
  }
  // Joined here because the counters are final only once the threads have ended.
  for (auto& thread : threads) thread.join();
  // One winner per round makes 100; more would mean that two writers passed the check together,
  // fewer that a value went to nobody.
  EXPECT_EQ(created.load(), kRounds);
  EXPECT_EQ(updated.load(), kRounds);

  // Creations racing the constraint's own check: either a node is refused, or the
  // constraint is.
  GraphEngine h = GraphEngine::with_store(TensorStore());
  std::atomic<bool> go{false};
  std::jthread writer([&] {
    // Spins until the flag is set, so that the writes start close to the creation of the
    // constraint and overlap with it.
    while (!go) {
    }
    // Alternates between 0 and 1, so from the third node on each creation repeats a value and is
    // either refused or breaks uniqueness.
    for (int i = 0; i < 200; ++i) (void)h.create_node("N", {{"k", V::of_int(i % 2)}});
  });
  go = true;
  auto constraint = h.create_constraint({"u", T::all_nodes(), "k", C::unique()});
  writer.join();
  // A refused constraint is a valid result, as duplicates may have been stored first, and nothing
  // is left to check. If it was made, each value must have at most one holder, however the writes
  // fell around it.
  if (constraint) {
    auto zeros = h.find_nodes_by_property("k", V::of_int(0));
    auto ones = h.find_nodes_by_property("k", V::of_int(1));
    EXPECT_LE(zeros->size(), 1u);
    EXPECT_LE(ones->size(), 1u);
  }
}

}  // namespace
}  // namespace quorvel::graph_engine
