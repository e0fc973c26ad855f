// The adjacency against the records it is derived from: every walk of the engine answers as
// the same walk made over the records does, also after writes that bypass the engine.

#include "graph_engine/adjacency.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "graph_engine/graph_engine.hpp"

namespace quorvel::graph_engine {
namespace {

using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorStore;
using tensor_store::TensorValue;
using Ids = std::vector<std::uint64_t>;

constexpr Direction kDirections[] = {Direction::Outgoing, Direction::Incoming, Direction::Both};

// The walks made over the records themselves, record by record, as the engine's neighbour,
// edge, pattern and path operations define them.
class RecordWalks {
 public:
  explicit RecordWalks(const GraphEngine& g) : g_(g) {}

  bool exists(std::uint64_t n) const { return g_.store().exists(node_key(n)); }

  // The edge ids of the lists `d` names, out list first, each once.
  Ids edge_ids(std::uint64_t n, Direction d) const {
    Ids ids;
    for (bool out : {true, false}) {
      if (out ? d == Direction::Incoming : d == Direction::Outgoing) continue;
      auto record = g_.store().get(out ? node_out_key(n) : node_in_key(n));
      if (!record) continue;
      for (std::uint64_t id : GraphEngine::extract_edge_ids(*record)) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      }
    }
    return ids;
  }

  // `neighbors`: the other end of every readable edge of the type that joins n to another node.
  Ids neighbors(std::uint64_t n, std::optional<std::string_view> type, Direction d) const {
    std::set<std::uint64_t> found;
    for (std::uint64_t id : edge_ids(n, d)) {
      auto e = g_.get_edge(id);
      if (!e || (type && e->edge_type != *type)) continue;
      if (e->from == n && e->to != n && g_.get_node(e->to)) found.insert(e->to);
      if (e->from != n && e->to == n && g_.get_node(e->from)) found.insert(e->from);
    }
    return Ids(found.begin(), found.end());
  }

  // `get_neighbor_ids_filtered`: directed edges only along their direction.
  Ids along(std::uint64_t n, std::optional<std::string_view> type, Direction d) const {
    std::set<std::uint64_t> found;
    each_listed_edge(n, type, d, [&](bool out, const Edge& e) {
      const std::uint64_t near = out ? e.from : e.to, far = out ? e.to : e.from;
      if (near == n) found.insert(far);
      if (far == n && !e.directed) found.insert(near);
    });
    found.erase(n);
    return Ids(found.begin(), found.end());
  }

  // `edges_of`: the readable edges, ascending.
  Ids edges(std::uint64_t n, Direction d) const {
    Ids ids;
    for (std::uint64_t id : edge_ids(n, d)) {
      if (g_.get_edge(id)) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // `get_pattern_neighbors`: (node, edge) pairs, the in list's nodes once.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pattern_step(
      std::uint64_t n, std::optional<std::string_view> type, Direction d) const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    each_listed_edge(n, type, d, [&](bool out, const Edge& e) {
      const std::uint64_t other = out ? (e.from == n ? e.to : e.from) : (e.to == n ? e.from : e.to);
      if (!g_.get_node(other)) return;
      if (!out && std::any_of(pairs.begin(), pairs.end(),
                              [&](const auto& p) { return p.first == other; })) {
        return;
      }
      pairs.emplace_back(other, e.id);
    });
    return pairs;
  }

  // `find_path`: breadth first, both lists, every edge both ways.
  std::optional<Path> path(std::uint64_t from, std::uint64_t to) const {
    if (from == to) return Path{{from}, {}};
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> parent;
    std::set<std::uint64_t> visited = {from};
    std::deque<std::uint64_t> queue = {from};
    while (!queue.empty()) {
      const std::uint64_t c = queue.front();
      queue.pop_front();
      for (std::uint64_t id : edge_ids(c, Direction::Both)) {
        auto e = g_.get_edge(id);
        if (!e || (e->from != c && e->to != c)) continue;
        const std::uint64_t o = e->from == c ? e->to : e->from;
        if (!visited.insert(o).second) continue;
        parent[o] = {c, id};
        if (o != to) {
          queue.push_back(o);
          continue;
        }
        Path p;
        for (std::uint64_t at = to; at != from; at = parent[at].first) {
          p.nodes.insert(p.nodes.begin(), at);
          p.edges.insert(p.edges.begin(), parent[at].second);
        }
        p.nodes.insert(p.nodes.begin(), from);
        return p;
      }
    }
    return std::nullopt;
  }

 private:
  // Calls `visit(out, edge)` for each readable edge of the type in the lists `d` names, list
  // by list (out first), in list order, repeats included.
  template <typename Visit>
  void each_listed_edge(std::uint64_t n, std::optional<std::string_view> type, Direction d,
                        Visit&& visit) const {
    for (bool out : {true, false}) {
      if (out ? d == Direction::Incoming : d == Direction::Outgoing) continue;
      auto record = g_.store().get(out ? node_out_key(n) : node_in_key(n));
      if (!record) continue;
      for (std::uint64_t id : GraphEngine::extract_edge_ids(*record)) {
        auto e = g_.get_edge(id);
        if (e && (!type || e->edge_type == *type)) visit(out, *e);
      }
    }
  }

  const GraphEngine& g_;
};

Ids ids_of(const std::vector<Node>& nodes) {
  Ids ids;
  for (const Node& n : nodes) ids.push_back(n.id);
  return ids;
}

Ids ids_of(const std::vector<Edge>& edges) {
  Ids ids;
  for (const Edge& e : edges) ids.push_back(e.id);
  return ids;
}

// Every walk of `g` equals the one made over the records, with and without a filter whose
// conditions hold for everything.
void expect_same_walks(const GraphEngine& g, const Ids& nodes, std::mt19937_64& rng,
                       const std::string& context) {
  const RecordWalks records(g);
  NeighborFilter all_pass;
  all_pass.edge_conditions.push_back({"absent", CompareOp::Ne, PropertyValue::of_int(0)});
  all_pass.node_conditions.push_back({"absent", CompareOp::Ne, PropertyValue::of_int(0)});
  for (std::uint64_t n : nodes) {
    for (Direction d : kDirections) {
      SCOPED_TRACE(context + " node " + std::to_string(n) + " " + std::string(direction_name(d)));
      for (std::optional<std::string_view> type :
           {std::optional<std::string_view>(), std::optional<std::string_view>("a"),
            std::optional<std::string_view>("zz")}) {
        auto found = g.neighbors(n, type, d);
        ASSERT_EQ(found.has_value(), records.exists(n));
        if (found) {
          const Ids expected = records.neighbors(n, type, d);
          EXPECT_EQ(ids_of(*found), expected);
          EXPECT_EQ(ids_of(*g.neighbors(n, type, d, &all_pass)), expected);
          EXPECT_EQ(*g.neighbor_ids(n, type, d), expected);
        }
        const Ids along = records.along(n, type, d);
        EXPECT_EQ(g.get_neighbor_ids_filtered(n, type, d, nullptr), along);
        EXPECT_EQ(g.get_neighbor_ids_filtered(n, type, d, &all_pass), along);
        EdgePattern step;
        step.edge_type = type ? std::optional<std::string>(*type) : std::nullopt;
        step.direction = d;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
        for (const auto& [node, edge] : g.get_pattern_neighbors(n, step))
          pairs.emplace_back(node.id, edge.id);
        EXPECT_EQ(pairs, records.pattern_step(n, type, d));
      }
      auto edges = g.edges_of(n, d);
      ASSERT_EQ(edges.has_value(), records.exists(n));
      if (edges) {
        EXPECT_EQ(ids_of(*edges), records.edges(n, d));
      }
    }
  }
  const NeighborFilter no_conditions;
  std::uniform_int_distribution<std::size_t> pick(0, nodes.size() - 1);
  for (int i = 0; i < 6; ++i) {
    const std::uint64_t a = nodes[pick(rng)], b = nodes[pick(rng)];
    SCOPED_TRACE(context + " " + std::to_string(a) + "->" + std::to_string(b));
    if (!records.exists(a) || !records.exists(b)) {
      EXPECT_EQ(g.find_path(a, b).error().kind(), GraphError::Kind::NodeNotFound);
      continue;
    }
    const auto expected = records.path(a, b);
    for (const NeighborFilter* filter :
         {static_cast<const NeighborFilter*>(nullptr), &no_conditions,
          static_cast<const NeighborFilter*>(&all_pass)}) {
      auto found = g.find_path(a, b, filter);
      ASSERT_EQ(found.has_value(), expected.has_value());
      if (found) {
        EXPECT_EQ(*found, *expected);
      } else {
        EXPECT_EQ(found.error().kind(), GraphError::Kind::PathNotFound);
      }
    }
  }
}

// Random small graphs with multi-edges, self-loops, undirected edges and two types, changed
// by the engine and behind its back, compared walk by walk.
TEST(Adjacency, WalksAnswerAsTheRecordsDo) {
  std::mt19937_64 rng(45);
  for (int round = 0; round < 1500; ++round) {
    TensorStore store;
    GraphEngine g = GraphEngine::with_store(store);
    const std::size_t node_count = 2 + rng() % 10;
    Ids nodes, edges;
    for (std::size_t i = 0; i < node_count; ++i) nodes.push_back(*g.create_node("N", {}));
    const std::size_t edge_count = rng() % 30;
    for (std::size_t i = 0; i < edge_count; ++i) {
      const std::uint64_t a = nodes[rng() % node_count], b = nodes[rng() % node_count];
      edges.push_back(*g.create_edge(a, b, rng() % 2 ? "a" : "b", {}, rng() % 3 != 0));
    }
    const std::string context = "round " + std::to_string(round);
    expect_same_walks(g, nodes, rng, context);
    if (edges.empty()) continue;

    // Through the engine: a deleted edge and a deleted node.
    ASSERT_TRUE(g.delete_edge(edges[rng() % edges.size()]));
    if (rng() % 2) {
      ASSERT_TRUE(g.delete_node(nodes.back()));
    }
    expect_same_walks(g, nodes, rng, context + " after deletions");

    // Behind the engine: an edge record gone, another rewritten to new endpoints, and an
    // adjacency record in the older one-field-per-edge form.
    const std::uint64_t gone = edges[rng() % edges.size()];
    (void)store.remove(edge_key(gone));
    const std::uint64_t moved = edges[rng() % edges.size()];
    if (auto record = store.get(edge_key(moved))) {
      record->set(kFieldTo, TensorValue::of_scalar(ScalarValue::of_int(
                                static_cast<std::int64_t>(nodes[rng() % node_count]))));
      ASSERT_TRUE(store.put(edge_key(moved), std::move(*record)));
    }
    TensorData older;
    older.set("e" + std::to_string(moved),
              TensorValue::of_scalar(ScalarValue::of_int(static_cast<std::int64_t>(moved))));
    ASSERT_TRUE(store.put(node_out_key(nodes[0]), std::move(older)));
    // A neighbour's record gone, and one under an odd spelling of a new id.
    (void)store.remove(node_key(nodes[rng() % node_count]));
    if (rng() % 4 == 0) {
      ASSERT_TRUE(store.put("node:+" + std::to_string(nodes.back() + 1), TensorData()));
    }
    expect_same_walks(g, nodes, rng, context + " after writes behind the engine");

    // Edges the engine adds next, under an id a list written behind its back names already
    // (at one end, at a node it does not touch, or nowhere) and whose record may be there.
    const std::uint64_t next = g.edge_id_counter() + 1;
    const std::uint64_t lister = nodes[rng() % node_count];
    const bool lists_out = rng() % 2;
    Ids listed = g.get_edge_list(lists_out ? node_out_key(lister) : node_in_key(lister));
    listed.push_back(next);
    std::vector<std::string> texts;
    for (std::uint64_t id : listed) texts.push_back(std::to_string(id));
    TensorData list_record;
    list_record.set(kFieldEdges, TensorValue::of_pointers(std::move(texts)));
    if (rng() % 3 != 0) {
      ASSERT_TRUE(store.put(lists_out ? node_out_key(lister) : node_in_key(lister),
                            std::move(list_record)));
    }
    if (rng() % 3 == 0) {
      TensorData edge_record;
      edge_record.set(kFieldFrom, TensorValue::of_scalar(ScalarValue::of_int(
                                      static_cast<std::int64_t>(nodes[rng() % node_count]))));
      edge_record.set(kFieldTo, TensorValue::of_scalar(ScalarValue::of_int(
                                    static_cast<std::int64_t>(nodes[rng() % node_count]))));
      ASSERT_TRUE(store.put(edge_key(next), std::move(edge_record)));
    }
    // A read now and then, so some of the adds find the graph current and some do not.
    if (rng() % 2) (void)g.neighbor_ids(nodes[0], std::nullopt, Direction::Both);
    for (int i = 0; i < 4; ++i) {
      const std::uint64_t a = nodes[rng() % node_count];
      const std::uint64_t b = rng() % 4 == 0 ? a : nodes[rng() % node_count];
      (void)g.create_edge(a, b, rng() % 2 ? "a" : "b", {}, rng() % 3 != 0);
    }
    expect_same_walks(g, nodes, rng, context + " after adds over lists written behind it");
  }
}

// Each list's ends against the edge records the graph holds, after every change of a long
// random run over a few ids: edges rewritten to other endpoints and types, dropped, or
// unreadable, and lists written before and after their edges, unsorted, with repeats,
// naming edges of other nodes or none, extended by one id or dropped. A list extended by one
// id is now and then told to the graph as that id appended; a second graph told every list
// whole must hold the same lists, ends and count of one-sided edges.
TEST(AdjacencyGraph, ListEndsFollowEveryChange) {
  constexpr std::uint64_t kNodes = 6, kEdges = 12;
  auto int_value = [](std::uint64_t v) {
    return TensorValue::of_scalar(ScalarValue::of_int(static_cast<std::int64_t>(v)));
  };
  std::mt19937_64 rng(46);
  for (int round = 0; round < 200; ++round) {
    AdjacencyGraph kept;
    AdjacencyGraph whole;
    std::map<std::string, Ids> lists;  // the adjacency records as written
    for (int step = 0; step < 60; ++step) {
      const std::uint64_t node = 1 + rng() % kNodes, edge = 1 + rng() % kEdges;
      std::string key;
      std::optional<TensorData> record;
      std::optional<AdjacencyChange> appended;
      bool added = false;
      switch (rng() % 7) {
        case 0:
        case 1: {  // an edge record, now and then without its target
          key = edge_key(edge);
          record.emplace();
          record->set(kFieldFrom, int_value(1 + rng() % kNodes));
          if (rng() % 8 != 0) record->set(kFieldTo, int_value(1 + rng() % kNodes));
          record->set(kFieldDirected, TensorValue::of_scalar(ScalarValue::of_bool(rng() % 3 != 0)));
          record->set(kFieldEdgeType,
                      TensorValue::of_scalar(ScalarValue::of_string(rng() % 2 ? "a" : "b")));
          break;
        }
        case 2:
          key = edge_key(edge);
          break;
        case 3:
        case 4: {  // a list extended by one id, or written afresh
          const bool out = rng() % 2;
          key = out ? node_out_key(node) : node_in_key(node);
          Ids ids = lists[key];
          if (rng() % 2 == 0) ids.clear();
          const bool extended = !ids.empty();
          for (std::uint64_t k = ids.empty() ? rng() % 6 : 1; k > 0; --k)
            ids.push_back(1 + rng() % kEdges);
          if (extended && rng() % 2) {
            appended.emplace();
            appended->kind = AdjacencyChange::Kind::Appended;
            appended->id = node;
            appended->out = out;
            appended->edges = {ids.back()};
          }
          std::vector<std::string> texts;
          for (std::uint64_t id : ids) texts.push_back(std::to_string(id));
          record.emplace();
          record->set(kFieldEdges, TensorValue::of_pointers(std::move(texts)));
          lists[key] = ids;
          break;
        }
        case 5: {
          // An edge added as the engine adds one: its record, then its id appended to each
          // list of its ends that does not name it yet, told to the graph in one step.
          added = true;
          const std::uint64_t to = rng() % 4 == 0 ? node : 1 + rng() % kNodes;
          const bool directed = rng() % 3 != 0;
          const std::string type = rng() % 2 ? "a" : "b";
          TensorData edge_record;
          edge_record.set(kFieldFrom, int_value(node));
          edge_record.set(kFieldTo, int_value(to));
          edge_record.set(kFieldDirected, TensorValue::of_scalar(ScalarValue::of_bool(directed)));
          edge_record.set(kFieldEdgeType, TensorValue::of_scalar(ScalarValue::of_string(type)));
          whole.apply(AdjacencyGraph::change_for(edge_key(edge), &edge_record));
          const AdjacencyGraph::ListRef ends_lists[] = {
              {node, true}, {to, false}, {to, true}, {node, false}};
          std::vector<AdjacencyGraph::ListRef> appended_to;
          for (std::size_t i = 0; i < (directed ? 2u : 4u); ++i) {
            const auto& [end, out] = ends_lists[i];
            const std::string list_key = out ? node_out_key(end) : node_in_key(end);
            Ids& ids = lists[list_key];
            if (std::find(ids.begin(), ids.end(), edge) != ids.end()) continue;
            ids.push_back(edge);
            appended_to.push_back({end, out});
            std::vector<std::string> texts;
            for (std::uint64_t id : ids) texts.push_back(std::to_string(id));
            TensorData list_record;
            list_record.set(kFieldEdges, TensorValue::of_pointers(std::move(texts)));
            whole.apply(AdjacencyGraph::change_for(list_key, &list_record));
          }
          kept.add_edge(edge, EdgeLink{node, to, 0, directed}, type, appended_to);
          break;
        }
        default:
          key = rng() % 2 ? node_out_key(node) : node_in_key(node);
          lists.erase(key);
          break;
      }
      if (!added) {
        kept.apply(appended ? *appended
                            : AdjacencyGraph::change_for(key, record ? &*record : nullptr));
        whole.apply(AdjacencyGraph::change_for(key, record ? &*record : nullptr));
      }
      ASSERT_EQ(kept.one_sided_edges(), whole.one_sided_edges()) << "step " << step;

      for (std::uint64_t v = 1; v <= kNodes + 1; ++v) {
        for (bool out : {true, false}) {
          SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(step) +
                       " node " + std::to_string(v) + (out ? " out" : " in"));
          const ListedEdges listed = kept.listed(v, out);
          ASSERT_EQ(Ids(listed.ids.begin(), listed.ids.end()), kept.list(v, out));
          const ListedEdges told_whole = whole.listed(v, out);
          ASSERT_EQ(Ids(listed.ids.begin(), listed.ids.end()),
                    Ids(told_whole.ids.begin(), told_whole.ids.end()));
          ASSERT_TRUE(std::equal(listed.ends.begin(), listed.ends.end(), told_whole.ends.begin(),
                                 told_whole.ends.end()));
          EXPECT_EQ(listed.ascending, told_whole.ascending);
          EXPECT_EQ(kept.in_engine_form(v, out), whole.in_engine_form(v, out));
          for (std::uint64_t e = 0; e <= kEdges + 1; ++e) {
            const Ids& ids = kept.list(v, out);
            EXPECT_EQ(kept.lists(v, out, e), std::find(ids.begin(), ids.end(), e) != ids.end())
                << "edge " << e;
          }
          ASSERT_EQ(listed.ends.size(), listed.ids.size());
          EXPECT_EQ(listed.ascending,
                    std::adjacent_find(listed.ids.begin(), listed.ids.end(),
                                       std::greater_equal<>()) == listed.ids.end());
          for (std::size_t k = 0; k < listed.ids.size(); ++k) {
            EdgeEnd expected;
            if (const EdgeLink* e = kept.edge(listed.ids[k])) {
              expected = {e->from == v ? e->to : e->from, e->type,      true,
                          e->from != v && e->to != v,     e->from == v, e->directed};
            }
            ASSERT_EQ(listed.ends[k], expected) << "entry " << k << " edge " << listed.ids[k];
          }
        }
      }
    }
  }
}

// An edge added through the engine leaves each list of its ends as reading it, adding the id
// and writing it whole in the engine's form would: lists already in that form are appended to
// in place, any other form is rewritten.
TEST(Adjacency, ListsOfEveryFormTakeANewEdgeAsARewriteWould) {
  auto texts = [](std::vector<std::string> list) {
    TensorData record;
    record.set(kFieldEdges, TensorValue::of_pointers(std::move(list)));
    return record;
  };
  auto older = [](std::vector<std::int64_t> ids) {
    TensorData record;
    for (std::int64_t id : ids)
      record.set("e" + std::to_string(id), TensorValue::of_scalar(ScalarValue::of_int(id)));
    return record;
  };
  struct Case {
    const char* why;
    std::optional<TensorData> list;  // the source's out list, or none for no record
    std::vector<std::string> after;  // its ids once edge 1 is added
  };
  TensorData with_extra = texts({"7"});
  with_extra.set("note", TensorValue::of_scalar(ScalarValue::of_string("kept")));
  const Case cases[] = {
      {"no record", std::nullopt, {"1"}},
      {"an empty record", TensorData(), {"1"}},
      {"the engine's form", texts({"7", "3"}), {"7", "3", "1"}},
      {"a signed id", texts({"+7"}), {"7", "1"}},
      {"a padded id", texts({"07", "3"}), {"7", "3", "1"}},
      {"a text that is no id", texts({"x", "3"}), {"3", "1"}},
      {"the older form", older({7, 3}), {"3", "7", "1"}},
      {"another field beside the list", with_extra, {"7", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TensorStore store;
    GraphEngine g = GraphEngine::with_store(store);
    const std::uint64_t a = *g.create_node("N", {}), b = *g.create_node("N", {});
    ASSERT_EQ(a, 1u);
    if (c.list) {
      ASSERT_TRUE(store.put(node_out_key(a), *c.list));
    } else {
      ASSERT_TRUE(store.remove(node_out_key(a)));
    }
    // The engine reads the list behind it before the edge comes.
    EXPECT_EQ(*g.neighbor_ids(a, std::nullopt, Direction::Outgoing), Ids{});
    ASSERT_EQ(*g.create_edge(a, b, "E", {}, true), 1u);
    auto record = store.get(node_out_key(a));
    ASSERT_TRUE(record);
    // The older form's fields give way to the list; any other field stays.
    TensorData expected = c.list.value_or(TensorData());
    std::vector<std::string> older_fields;
    for (const auto& [name, value] : expected) {
      if (name.starts_with('e')) older_fields.push_back(name);
    }
    for (const std::string& name : older_fields) expected.remove(name);
    expected.set(kFieldEdges, TensorValue::of_pointers(c.after));
    EXPECT_EQ(*record, expected);
    EXPECT_EQ(g.get_edge_list(node_out_key(a)).size(), c.after.size());
  }
}

// A second engine over the same store (its id counter started before the first engine's
// last edge, so only one of them creates edges), a restore of older bytes and a cleared store are
// all seen by an engine that has already read the graph.
TEST(Adjacency, SeesOtherWritersRestoresAndClears) {
  TensorStore store;
  GraphEngine g = GraphEngine::with_store(store);
  const std::uint64_t a = *g.create_node("N", {}), b = *g.create_node("N", {});
  const std::uint64_t c = *g.create_node("N", {});
  ASSERT_TRUE(g.create_edge(a, b, "a", {}, true));
  EXPECT_EQ(*g.neighbor_ids(a, std::nullopt, Direction::Outgoing), Ids{b});
  auto bytes = store.snapshot_bytes();
  ASSERT_TRUE(bytes);

  GraphEngine other = GraphEngine::with_store(store);
  const std::uint64_t ac = *other.create_edge(a, c, "a", {}, true);
  EXPECT_EQ(*g.neighbor_ids(a, std::nullopt, Direction::Outgoing), (Ids{b, c}));
  EXPECT_EQ(g.find_path(c, a)->edges, Ids{ac});
  // Its own write after a foreign one, seen by the other engine too.
  ASSERT_TRUE(g.delete_edge(ac));
  EXPECT_EQ(*other.neighbor_ids(c, std::nullopt, Direction::Both), Ids{});
  EXPECT_EQ(*g.neighbor_ids(a, std::nullopt, Direction::Both), Ids{b});

  ASSERT_TRUE(store.restore_from_bytes(*bytes));
  EXPECT_EQ(*g.neighbor_ids(a, std::nullopt, Direction::Outgoing), Ids{b});
  EXPECT_EQ(g.find_path(a, c).error().kind(), GraphError::Kind::PathNotFound);
  EXPECT_EQ(g.pagerank()->scores.size(), 3u);
  // A node listed under an odd spelling of its id is ranked, though no lookup reaches it.
  ASSERT_TRUE(store.put("node:+9", TensorData()));
  EXPECT_FALSE(g.node_exists(9));
  EXPECT_TRUE(g.pagerank()->scores.contains(9));

  store.clear();
  EXPECT_EQ(g.neighbor_ids(a, std::nullopt, Direction::Both).error().kind(),
            GraphError::Kind::NodeNotFound);
  EXPECT_TRUE(g.pagerank()->scores.empty());
}

}  // namespace
}  // namespace quorvel::graph_engine
