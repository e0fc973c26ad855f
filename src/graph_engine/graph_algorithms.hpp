#pragma once

// The graph algorithms as free functions over read snapshots of the adjacency (snapshot.hpp):
// each takes what it reads of the graph as a snapshot taken once, and computes on it alone.
// `GraphEngine`'s algorithm operations take the snapshots and call these. Results do not depend
// on thread scheduling: with `parallel` the parallel parts run on the shared pool and give the
// sequential results bit for bit. Internal to the graph engine's sources.

#include <cstdint>
#include <vector>

#include "graph_engine/algorithms.hpp"
#include "graph_engine/snapshot.hpp"

namespace quorvel::graph_engine::algorithms {

// PageRank by power iteration over `links`, the ranking snapshot of the node list `nodes`.
PageRankList pagerank(std::vector<std::uint64_t> nodes, const internal::RankingSnapshot& links,
                      const PageRankConfig& config, bool parallel);

// Per listed node: the sum of 1 / hops over the nodes it reaches, divided by (list length - 1).
// `graph` follows neighbours outside the list.
CentralityList closeness(const internal::NeighborSnapshot& graph, bool parallel);
// Brandes' dependencies summed over every listed node, or over a seeded sample of them scaled
// up, then halved; `graph` keeps to the list.
CentralityList betweenness(const internal::NeighborSnapshot& graph, double sampling_ratio,
                           bool parallel);
// Power iteration of neighbour score sums, normalised to unit Euclidean length; `graph` keeps to
// the list.
CentralityList eigenvector(const internal::NeighborSnapshot& graph, const CentralityConfig& config,
                           bool parallel);
// Every node's dependency on the node at `source` by Brandes' accumulation, by position; the
// nodes the search did not reach depend on it by 0.
std::vector<double> dependencies_on(const internal::NeighborSnapshot& graph, std::uint32_t source);

// Local moving of the listed nodes between neighbour communities by edge weight, passes in
// seeded orders; communities are never merged into aggregate nodes.
CommunityList louvain(const internal::WeightedSnapshot& graph, const CommunityConfig& config);
// Each listed node, in one seeded order per pass, takes its neighbours' most common label;
// `graph` keeps to the list.
CommunityList label_propagation(const internal::NeighborSnapshot& graph,
                                const CommunityConfig& config);

}  // namespace quorvel::graph_engine::algorithms
