#pragma once

// Options and results of the graph algorithms: PageRank, the closeness, betweenness and
// eigenvector centralities, Louvain communities and label propagation. The algorithms are
// operations of `GraphEngine` (graph_engine.hpp); these are the plain values they take and
// hand back, safe to copy and to use from any thread.
//
// Every algorithm reads the graph afresh at the start of a call and scores every stored
// node, however many there are; nothing is written to the store and nothing is kept
// between calls. Result maps are ordered by node id.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "graph_engine/records.hpp"

namespace quorvel::graph_engine {

// Node id -> score.
using ScoreMap = std::map<std::uint64_t, double>;

struct PageRankConfig {
  // Share of a node's score passed along its edges.
  double damping = 0.85;
  // The run has converged once the total change of an iteration is below this.
  double tolerance = 1e-6;
  std::uint64_t max_iterations = 100;
  // When set, only edges of exactly this type pass score.
  std::optional<std::string> edge_type;
  // Which adjacency lists of a node give its links.
  Direction direction = Direction::Outgoing;
};

struct PageRankScores {
  ScoreMap scores;
  std::uint64_t iterations = 0;
  // Total change of the last iteration; the largest finite double when none ran.
  double convergence = 0.0;
  // The last change was below the tolerance, or the graph is empty.
  bool converged = false;

  friend bool operator==(const PageRankScores&, const PageRankScores&) = default;
};

// PageRank's answer as `pagerank_list` gives it: the scores of `PageRankScores` as two
// parallel lists, node ids ascending, for callers that read them in order and need no map.
struct PageRankList {
  std::vector<std::uint64_t> node_ids;
  std::vector<double> scores;
  std::uint64_t iterations = 0;
  double convergence = 0.0;
  bool converged = false;
};

enum class CentralityType : std::uint8_t { Betweenness, Closeness, Eigenvector };

struct CentralityConfig {
  // When set, only edges of exactly this type join neighbours.
  std::optional<std::string> edge_type;
  Direction direction = Direction::Both;
  // Betweenness: share of the nodes searched from. 1 or more, or NaN, searches from all.
  double sampling_ratio = 1.0;
  // Eigenvector only.
  std::uint64_t max_iterations = 100;
  double tolerance = 1e-6;
};

struct CentralityScores {
  ScoreMap scores;
  CentralityType centrality_type = CentralityType::Betweenness;
  // Eigenvector only, absent for an empty graph.
  std::optional<std::uint64_t> iterations;
  std::optional<bool> converged;
  // Betweenness only, absent for an empty graph: the number of sources searched.
  std::optional<std::uint64_t> sample_count;

  friend bool operator==(const CentralityScores&, const CentralityScores&) = default;
};

// A centrality's answer as `centrality_list` gives it: the scores of `CentralityScores` as two
// parallel lists, node ids ascending, for callers that read them in order and need no map.
struct CentralityList {
  std::vector<std::uint64_t> node_ids;
  std::vector<double> scores;
  CentralityType centrality_type = CentralityType::Betweenness;
  std::optional<std::uint64_t> iterations;
  std::optional<bool> converged;
  std::optional<std::uint64_t> sample_count;
};

struct CommunityConfig {
  // Start of the shuffle that fixes the visiting order; 42 when absent.
  std::optional<std::uint64_t> seed;
  // When set, only edges of exactly this type count.
  std::optional<std::string> edge_type;
  // Louvain: factor on every move gain.
  double resolution = 1.0;
  std::uint64_t max_passes = 10;
  // Label propagation: most passes.
  std::uint64_t max_iterations = 100;
  // Label propagation only: which adjacency lists give the neighbours.
  Direction direction = Direction::Both;
};

// A community is named by the id of a node; ids are never renumbered.
struct CommunityResult {
  // Node id -> community id, one entry per node.
  std::map<std::uint64_t, std::uint64_t> communities;
  // Community id -> its nodes, ascending.
  std::map<std::uint64_t, std::vector<std::uint64_t>> members;
  std::uint64_t community_count = 0;
  // Louvain only.
  std::optional<double> modularity;
  std::optional<std::uint64_t> passes;
  // Label propagation only.
  std::optional<std::uint64_t> iterations;

  friend bool operator==(const CommunityResult&, const CommunityResult&) = default;
};

// A split as the `_list` forms give it: the `communities` of `CommunityResult` as two
// parallel lists, node ids ascending, for callers that read them in order and need no map;
// the rest as there.
struct CommunityList {
  std::vector<std::uint64_t> node_ids;
  std::vector<std::uint64_t> community_ids;
  std::map<std::uint64_t, std::vector<std::uint64_t>> members;
  std::uint64_t community_count = 0;
  std::optional<double> modularity;
  std::optional<std::uint64_t> passes;
  std::optional<std::uint64_t> iterations;
};

}  // namespace quorvel::graph_engine
