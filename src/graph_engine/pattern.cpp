// Pattern matching: start nodes from the indexes, then a depth-first walk over the steps.

#include "graph_engine/pattern.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "graph_engine/graph_engine.hpp"
#include "platform/logging.hpp"
#include "platform/parallel.hpp"

namespace quorvel::graph_engine {
namespace {

constexpr std::string_view kLogTarget = "graph_engine";

using Bindings = std::map<std::string, Binding>;

bool passes(const NodePattern& step, const Node& node) {
  if (step.label && !node.has_label(*step.label)) return false;
  return all_hold(step.conditions, node.properties);
}

// One list of matches with the counters of the work that found them.
struct Run {
  std::vector<PatternMatch> matches;
  std::uint64_t nodes_evaluated = 0;
  std::uint64_t edges_evaluated = 0;
};

// Lays one pattern onto the graph from given start nodes, depth first. Reads only.
//
// The walk keeps its own stack of frames, one per node step reached, rather than recursing
// once per step: a pattern may be of any length. A frame hands out the ways on from its node
// one at a time, doing and counting exactly the work a recursive walk would do before each
// descent, so the matches and the counters do not depend on how the walk is kept.
class Matcher {
 public:
  Matcher(const GraphEngine& graph, const std::vector<PatternElement>& elements,
          std::uint64_t limit)
      : graph_(graph), elements_(elements), limit_(limit) {}

  bool full(const Run& run) const { return run.matches.size() >= limit_; }

  void match_from(const Node& start, Run& run) const {
    ++run.nodes_evaluated;
    Bindings bindings;
    const auto& step = std::get<NodePattern>(elements_.front());
    if (step.variable) bindings.insert_or_assign(*step.variable, Binding(start));
    std::vector<Frame> frames;
    frames.push_back(Frame(0, start.id, std::move(bindings)));
    while (!frames.empty()) {
      Frame& frame = frames.back();
      if (frame.step + 1 == elements_.size()) {
        run.matches.push_back(PatternMatch{std::move(frame.bindings)});
        frames.pop_back();
        continue;
      }
      std::optional<Frame> next = next_way(frame, run);
      if (next) {
        frames.push_back(std::move(*next));
      } else {
        frames.pop_back();
      }
    }
  }

 private:
  // A node step that `node_id` satisfies, with the bindings up to it, and how far it has got
  // through the ways on to the next node step.
  struct Frame {
    Frame(std::size_t at, std::uint64_t id, Bindings bound)
        : step(at), node_id(id), bindings(std::move(bound)) {}

    // One path of a range search: it stands at `current`, `depth` edges from the start.
    struct Entry {
      Path path;
      std::uint64_t current;
      std::uint64_t depth;
      absl::flat_hash_set<std::uint64_t> visited;
    };

    std::size_t step;
    std::uint64_t node_id;
    Bindings bindings;
    bool started = false;
    // The neighbours being tried, and the next to try.
    std::vector<std::pair<Node, Edge>> neighbours;
    std::size_t next = 0;
    // A range step: the paths still to extend, and the one whose neighbours are tried.
    std::vector<Entry> searching;
    std::optional<Entry> extending;
  };

  // The frame of the next way on from `frame`'s node, or nothing when there is none left or
  // the run is full.
  std::optional<Frame> next_way(Frame& frame, Run& run) const {
    const std::size_t i = frame.step;
    if (i + 2 >= elements_.size()) return std::nullopt;
    const auto* edge_step = std::get_if<EdgePattern>(&elements_[i + 1]);
    const auto* node_step = std::get_if<NodePattern>(&elements_[i + 2]);
    if (edge_step == nullptr || node_step == nullptr) return std::nullopt;
    if (edge_step->variable_length) return next_along_range(frame, *edge_step, *node_step, run);
    if (!frame.started) {
      frame.started = true;
      frame.neighbours = graph_.get_pattern_neighbors(frame.node_id, *edge_step);
    }
    while (frame.next < frame.neighbours.size()) {
      if (full(run)) return std::nullopt;
      auto& [node, edge] = frame.neighbours[frame.next++];
      ++run.edges_evaluated;
      if (!passes(*node_step, node)) continue;
      ++run.nodes_evaluated;
      Bindings next = frame.bindings;
      if (edge_step->variable) next.insert_or_assign(*edge_step->variable, Binding(edge));
      const std::uint64_t id = node.id;
      if (node_step->variable)
        next.insert_or_assign(*node_step->variable, Binding(std::move(node)));
      return Frame(i + 2, id, std::move(next));
    }
    return std::nullopt;
  }

  // A range step: every path of min..max edges that never visits a node twice, deepest most
  // recent first; only its last node is tested against the node step.
  std::optional<Frame> next_along_range(Frame& frame, const EdgePattern& edge_step,
                                        const NodePattern& node_step, Run& run) const {
    const HopRange range = *edge_step.variable_length;
    const auto reach = [&](Node node, Path path) {
      Bindings next = frame.bindings;
      if (edge_step.variable) next.insert_or_assign(*edge_step.variable, Binding(std::move(path)));
      const std::uint64_t id = node.id;
      if (node_step.variable) next.insert_or_assign(*node_step.variable, Binding(std::move(node)));
      return Frame(frame.step + 2, id, std::move(next));
    };
    const std::uint64_t start = frame.node_id;
    if (!frame.started) {
      frame.started = true;
      frame.searching.push_back({Path{{start}, {}}, start, 0, {start}});
      if (range.min_hops == 0) {
        if (auto node = graph_.get_node(start); node && passes(node_step, *node)) {
          return reach(std::move(*node), Path{{start}, {}});
        }
      }
    }
    EdgePattern hop;
    hop.edge_type = edge_step.edge_type;
    hop.direction = edge_step.direction;
    hop.conditions = edge_step.conditions;
    while (true) {
      if (frame.extending) {
        const Frame::Entry& entry = *frame.extending;
        const std::uint64_t depth = entry.depth + 1;
        while (frame.next < frame.neighbours.size()) {
          if (full(run)) return std::nullopt;
          auto& [node, edge] = frame.neighbours[frame.next++];
          ++run.edges_evaluated;
          if (entry.visited.contains(node.id)) continue;
          Path path = entry.path;
          path.nodes.push_back(node.id);
          path.edges.push_back(edge.id);
          const std::uint64_t id = node.id;
          if (depth < range.max_hops) {
            auto visited = entry.visited;
            visited.insert(id);
            frame.searching.push_back(Frame::Entry{path, id, depth, std::move(visited)});
          }
          if (depth >= range.min_hops && passes(node_step, node)) {
            ++run.nodes_evaluated;
            return reach(std::move(node), std::move(path));
          }
        }
        frame.extending.reset();
      }
      if (frame.searching.empty()) return std::nullopt;
      Frame::Entry entry = std::move(frame.searching.back());
      frame.searching.pop_back();
      if (full(run)) return std::nullopt;
      if (entry.depth >= range.max_hops) continue;
      frame.neighbours = graph_.get_pattern_neighbors(entry.current, hop);
      frame.next = 0;
      frame.extending = std::move(entry);
    }
  }

  const GraphEngine& graph_;
  const std::vector<PatternElement>& elements_;
  const std::uint64_t limit_;
};

}  // namespace

Result<PatternMatchResult> GraphEngine::match_pattern(const Pattern& pattern) {
  platform::log::Span span("match_pattern", kLogTarget);
  const std::uint64_t limit = pattern.limit.value_or(limits().default_match_limit);
  PatternMatchResult result;
  const auto& elements = pattern.path.elements;
  if (elements.empty() || !std::holds_alternative<NodePattern>(elements.front())) return result;
  const NodePattern& first = std::get<NodePattern>(elements.front());

  std::vector<Node> starts;
  if (first.label) {
    ensure_label_index();
    QUORVEL_ASSIGN_OR_RETURN(starts, find_nodes_by_label(*first.label));
  } else {
    // A property lookup finds only the nodes that hold the property, while `= NULL` also
    // holds for the nodes without it, so that condition cannot choose the start nodes.
    auto eq = std::find_if(
        first.conditions.begin(), first.conditions.end(),
        [](const PropertyCondition& c) { return c.op == CompareOp::Eq && !c.value.is_null(); });
    if (eq != first.conditions.end()) {
      QUORVEL_ASSIGN_OR_RETURN(starts, find_nodes_by_property(eq->property, eq->value));
    } else {
      starts = all_nodes();
    }
  }
  std::erase_if(starts, [&](const Node& n) { return !all_hold(first.conditions, n.properties); });

  const Matcher matcher(*this, elements, limit);
  Run merged;
  if (starts.size() >= limits().match_parallel_threshold) {
    // Each start node runs to the full limit on its own; the results are merged in start
    // order, so the matches equal a sequential run's.
    std::vector<Run> runs = platform::parallel::map_indexed(starts.size(), [&](std::size_t k) {
      Run run;
      if (!matcher.full(run)) matcher.match_from(starts[k], run);
      return run;
    });
    for (Run& run : runs) {
      if (matcher.full(merged)) {
        result.stats.truncated = true;
        break;
      }
      const std::size_t take =
          std::min<std::uint64_t>(limit - merged.matches.size(), run.matches.size());
      std::move(run.matches.begin(), run.matches.begin() + static_cast<std::ptrdiff_t>(take),
                std::back_inserter(merged.matches));
      merged.nodes_evaluated += run.nodes_evaluated;
      merged.edges_evaluated += run.edges_evaluated;
    }
  } else {
    for (const Node& start : starts) {
      if (matcher.full(merged)) {
        result.stats.truncated = true;
        break;
      }
      matcher.match_from(start, merged);
    }
  }
  result.matches = std::move(merged.matches);
  result.stats.matches_found = result.matches.size();
  result.stats.nodes_evaluated = merged.nodes_evaluated;
  result.stats.edges_evaluated = merged.edges_evaluated;
  return result;
}

Result<bool> GraphEngine::pattern_exists(const Pattern& pattern) {
  QUORVEL_ASSIGN_OR_RETURN(PatternMatchResult found, match_pattern(Pattern{pattern.path, 1}));
  return !found.matches.empty();
}

Result<std::uint64_t> GraphEngine::count_pattern_matches(const Pattern& pattern) {
  QUORVEL_ASSIGN_OR_RETURN(
      PatternMatchResult found,
      match_pattern(Pattern{pattern.path, std::numeric_limits<std::uint64_t>::max()}));
  return found.stats.matches_found;
}

}  // namespace quorvel::graph_engine
