// The in-memory adjacency against the records it is derived from: every walk answers as the
// walk over the records does (a filter that lets everything through takes that road), also
// after writes that bypass the engine.

#include "graph_engine/link_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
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

// Holds for every edge, and sends the reads through the edge records.
NeighborFilter record_road() {
  NeighborFilter filter;
  filter.edge_conditions.push_back({"absent", CompareOp::Ne, PropertyValue::of_int(0)});
  return filter;
}

Ids ids_of(const std::vector<Node>& nodes) {
  Ids ids;
  for (const Node& n : nodes) ids.push_back(n.id);
  return ids;
}

Ids sorted(Ids ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Every cached answer of `g` equals the one read from the records.
void expect_same_walks(const GraphEngine& g, const Ids& nodes, std::mt19937_64& rng,
                       const std::string& context) {
  const NeighborFilter through_records = record_road();
  const NeighborFilter no_conditions;
  for (std::uint64_t n : nodes) {
    for (Direction d : kDirections) {
      for (std::optional<std::string_view> type :
           {std::optional<std::string_view>(), std::optional<std::string_view>("a"),
            std::optional<std::string_view>("zz")}) {
        auto cached = g.neighbors(n, type, d);
        auto read = g.neighbors(n, type, d, &through_records);
        ASSERT_EQ(cached.has_value(), read.has_value()) << context;
        if (!cached) continue;
        EXPECT_EQ(ids_of(*cached), ids_of(*read)) << context << " node " << n;
        EXPECT_EQ(*g.neighbor_ids(n, type, d), ids_of(*read)) << context << " node " << n;
        EXPECT_EQ(sorted(g.get_neighbor_ids_filtered(n, type, d, nullptr)),
                  sorted(g.get_neighbor_ids_filtered(n, type, d, &through_records)))
            << context << " node " << n;
      }
    }
  }
  std::uniform_int_distribution<std::size_t> pick(0, nodes.size() - 1);
  for (int i = 0; i < 6; ++i) {
    const std::uint64_t a = nodes[pick(rng)], b = nodes[pick(rng)];
    auto cached = g.find_path(a, b);
    auto read = g.find_path(a, b, &no_conditions);
    ASSERT_EQ(cached.has_value(), read.has_value()) << context << " " << a << "->" << b;
    if (cached) {
      EXPECT_EQ(*cached, *read) << context << " " << a << "->" << b;
    } else {
      EXPECT_EQ(cached.error().kind(), read.error().kind()) << context;
    }
  }
}

// Random small graphs with multi-edges, self-loops, undirected edges and two types, changed
// by the engine and behind its back, compared walk by walk.
TEST(LinkCache, WalksAnswerAsTheRecordsDo) {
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
    // A read now and then, so some of the adds find the cache current and some do not.
    if (rng() % 2) (void)g.neighbor_ids(nodes[0], std::nullopt, Direction::Both);
    for (int i = 0; i < 4; ++i) {
      const std::uint64_t a = nodes[rng() % node_count];
      const std::uint64_t b = rng() % 4 == 0 ? a : nodes[rng() % node_count];
      (void)g.create_edge(a, b, rng() % 2 ? "a" : "b", {}, rng() % 3 != 0);
    }
    expect_same_walks(g, nodes, rng, context + " after adds over lists written behind it");
  }
}

// Each list's ends against the edge records the cache holds, after every change of a long
// random run over a few ids: edges rewritten to other endpoints and types, dropped, or
// unreadable, and lists written before and after their edges, unsorted, with repeats,
// naming edges of other nodes or none, extended by one id or dropped. A list extended by one
// id is now and then told to the cache as that id appended; a second cache told every list
// whole must hold the same lists, ends and count of one-sided edges.
TEST(LinkCache, ListEndsFollowEveryChange) {
  constexpr std::uint64_t kNodes = 6, kEdges = 12;
  auto int_value = [](std::uint64_t v) {
    return TensorValue::of_scalar(ScalarValue::of_int(static_cast<std::int64_t>(v)));
  };
  std::mt19937_64 rng(46);
  for (int round = 0; round < 200; ++round) {
    LinkCache cache;
    LinkCache whole;
    std::map<std::string, Ids> lists;  // the adjacency records as written
    for (int step = 0; step < 60; ++step) {
      const std::uint64_t node = 1 + rng() % kNodes, edge = 1 + rng() % kEdges;
      std::string key;
      std::optional<TensorData> record;
      std::optional<LinkChange> appended;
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
            appended->kind = LinkChange::Kind::Appended;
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
          // list of its ends that does not name it yet, told to the cache in one step.
          added = true;
          const std::uint64_t to = rng() % 4 == 0 ? node : 1 + rng() % kNodes;
          const bool directed = rng() % 3 != 0;
          const std::string type = rng() % 2 ? "a" : "b";
          TensorData edge_record;
          edge_record.set(kFieldFrom, int_value(node));
          edge_record.set(kFieldTo, int_value(to));
          edge_record.set(kFieldDirected, TensorValue::of_scalar(ScalarValue::of_bool(directed)));
          edge_record.set(kFieldEdgeType, TensorValue::of_scalar(ScalarValue::of_string(type)));
          whole.apply(LinkCache::change_for(edge_key(edge), &edge_record));
          const LinkCache::ListRef ends_lists[] = {
              {node, true}, {to, false}, {to, true}, {node, false}};
          std::vector<LinkCache::ListRef> appended_to;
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
            whole.apply(LinkCache::change_for(list_key, &list_record));
          }
          cache.add_edge(edge, EdgeLink{node, to, 0, directed}, type, appended_to);
          break;
        }
        default:
          key = rng() % 2 ? node_out_key(node) : node_in_key(node);
          lists.erase(key);
          break;
      }
      if (!added) {
        cache.apply(appended ? *appended : LinkCache::change_for(key, record ? &*record : nullptr));
        whole.apply(LinkCache::change_for(key, record ? &*record : nullptr));
      }
      ASSERT_EQ(cache.one_sided_edges(), whole.one_sided_edges()) << "step " << step;

      for (std::uint64_t v = 1; v <= kNodes + 1; ++v) {
        for (bool out : {true, false}) {
          SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(step) +
                       " node " + std::to_string(v) + (out ? " out" : " in"));
          const ListedEdges listed = cache.listed(v, out);
          ASSERT_EQ(Ids(listed.ids.begin(), listed.ids.end()), cache.list(v, out));
          const ListedEdges told_whole = whole.listed(v, out);
          ASSERT_EQ(Ids(listed.ids.begin(), listed.ids.end()),
                    Ids(told_whole.ids.begin(), told_whole.ids.end()));
          ASSERT_TRUE(std::equal(listed.ends.begin(), listed.ends.end(), told_whole.ends.begin(),
                                 told_whole.ends.end()));
          EXPECT_EQ(listed.ascending, told_whole.ascending);
          for (std::uint64_t e = 0; e <= kEdges + 1; ++e) {
            const Ids& ids = cache.list(v, out);
            EXPECT_EQ(cache.lists(v, out, e), std::find(ids.begin(), ids.end(), e) != ids.end())
                << "edge " << e;
          }
          ASSERT_EQ(listed.ends.size(), listed.ids.size());
          EXPECT_EQ(listed.ascending,
                    std::adjacent_find(listed.ids.begin(), listed.ids.end(),
                                       std::greater_equal<>()) == listed.ids.end());
          for (std::size_t k = 0; k < listed.ids.size(); ++k) {
            EdgeEnd expected;
            if (const EdgeLink* e = cache.edge(listed.ids[k])) {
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

// A second engine over the same store (its id counter started before the first engine's
// last edge, so only one of them creates edges), a restore of older bytes and a cleared store are
// all seen by an engine that has already read the graph.
TEST(LinkCache, SeesOtherWritersRestoresAndClears) {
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
