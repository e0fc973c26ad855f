// The graph statements that read the whole graph: GRAPH algorithms, AGGREGATE and the pattern
// statements.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/text/unicode.hpp"
#include "query_router/query_router.hpp"
#include "query_router/statements/cypher.hpp"
#include "query_router/statements/expr_convert.hpp"
#include "query_router/statements/graph_ops.hpp"
#include "query_router/statements/statements.hpp"

namespace quorvel::query_router {
namespace {

namespace ast = quorvel_parser;
namespace ge = graph_engine;
using ge::Direction;

constexpr std::string_view kExpectedNumber = "Expected number";
constexpr std::string_view kPatternWithoutNode = "Pattern must have at least one node";
// Edge and node numbers in the pattern messages are zero-based positions in the statement's lists.
// The last slot is the node count, so with 2 nodes the highest valid position is 1.
constexpr std::string_view kPatternNodeOutOfRange =
    "Pattern edge {} refers to node {}, but the pattern has {} node(s)";
constexpr std::string_view kPatternEdgeApart =
    "Pattern edge {} starts at node {}, but the path before it ends at node {}";
constexpr std::string_view kPatternNodeAgain =
    "Pattern node {} is reached twice; a pattern is a path that never returns to a node";
constexpr std::string_view kPatternNodeAside = "Pattern node {} is on no edge of the path";
constexpr std::string_view kPatternVariableAgain = "Pattern variable {} is given twice";
constexpr std::string_view kAggregateWhereUnsupported =
    "AGGREGATE does not support WHERE: the filter would not be applied";
// EXISTS answers with one of these two texts as a plain value, not with a boolean type.
constexpr std::string_view kExistsTrue = "true";
constexpr std::string_view kExistsFalse = "false";

// Defaults where a statement is silent.
constexpr double kDefaultDamping = 0.85;
constexpr double kDefaultTolerance = 1e-6;
// PageRank, the centrality configuration and the community configuration share this limit, so
// changing it moves the default of them all.
constexpr std::uint64_t kDefaultIterations = 100;
// One constant serves two settings: the sampling ratio of the centralities and the resolution of
// the community algorithms. Give them separate constants before changing the default of only one.
constexpr double kDefaultRatio = 1.0;
constexpr std::uint64_t kDefaultPasses = 10;

// Only an absent option takes the fallback. A present one must be a number literal, or the
// statement fails with the error from expr_to_number_option.
Result<double> number_option(const std::optional<ast::Expr>& expr, double fallback) {
  if (!expr) return fallback;
  return expr_to_number_option(*expr);
}

// The counterpart of number_option for whole numbers such as iterations and passes, which go
// through expr_to_u64 instead.
Result<std::uint64_t> count_option(const std::optional<ast::Expr>& expr, std::uint64_t fallback) {
  if (!expr) return fallback;
  return expr_to_u64(*expr);
}

// The fallback applies only when the statement names no direction. An explicit Both leaves the
// switch by break and reaches the last return, whatever the fallback is.
Direction direction_or(const std::optional<ast::EdgeDirection>& direction, Direction fallback) {
  if (!direction) return fallback;
  switch (*direction) {
    case ast::EdgeDirection::Outgoing:
      return Direction::Outgoing;
    case ast::EdgeDirection::Incoming:
      return Direction::Incoming;
    case ast::EdgeDirection::Both:
      break;
  }
  return Direction::Both;
}

// The name is copied into a string of its own, so the configuration that receives it does not
// depend on the syntax tree staying alive.
std::optional<std::string> copy_name(const std::optional<ast::Ident>& ident) {
  if (!ident) return std::nullopt;
  return ident->name;
}

// ---- algorithms ----

QueryResult page_rank_answer(const ge::PageRankList& scores) {
  // The engine returns parallel lists: the score at position i belongs to the node id at position
  // i. The length of node_ids drives the loop, so scores must be at least as long.
  PageRankResult result;
  result.items.resize(scores.node_ids.size());
  for (std::size_t i = 0; i < scores.node_ids.size(); ++i)
    result.items[i] = {scores.node_ids[i], scores.scores[i]};
  result.iterations = scores.iterations;
  result.convergence = scores.convergence;
  result.converged = scores.converged;
  return QueryResult::page_rank(std::move(result));
}

// The caller passes the type that labels the answer, while ge::CentralityType separately picks the
// computation. Each overload in AlgorithmRunner must name the same measure in both places, or the
// scores would be reported under the wrong name.
QueryResult centrality_answer(const ge::CentralityList& scores, CentralityType type) {
  CentralityResult result;
  result.items.resize(scores.node_ids.size());
  for (std::size_t i = 0; i < scores.node_ids.size(); ++i)
    result.items[i] = {scores.node_ids[i], scores.scores[i]};
  result.centrality_type = type;
  result.iterations = scores.iterations;
  result.converged = scores.converged;
  result.sample_count = scores.sample_count;
  return QueryResult::centrality(std::move(result));
}

// The list is taken by value so that its members can be moved into the result. Callers hand it
// over with std::move, which avoids copying them.
QueryResult community_answer(ge::CommunityList found) {
  CommunityResult result;
  result.items.resize(found.node_ids.size());
  for (std::size_t i = 0; i < found.node_ids.size(); ++i)
    result.items[i] = {found.node_ids[i], found.community_ids[i]};
  result.members = std::move(found.members);
  result.community_count = found.community_count;
  result.modularity = found.modularity;
  result.passes = found.passes;
  result.iterations = found.iterations;
  return QueryResult::communities(std::move(result));
}

// This is the common starting point of the three centralities. Every field set here has a usable
// default, and a caller then overwrites just the fields its statement can set. An unnamed
// direction means Both here, unlike PageRank.
ge::CentralityConfig centrality_config(const std::optional<ast::Ident>& edge_type,
                                       const std::optional<ast::EdgeDirection>& direction) {
  ge::CentralityConfig config;
  config.edge_type = copy_name(edge_type);
  config.direction = direction_or(direction, Direction::Both);
  config.sampling_ratio = kDefaultRatio;
  config.max_iterations = kDefaultIterations;
  config.tolerance = kDefaultTolerance;
  return config;
}

// Louvain and label propagation both start from this configuration. Each then replaces the limits
// its own syntax offers and leaves the others at the defaults.
ge::CommunityConfig community_config(const std::optional<ast::Ident>& edge_type,
                                     const std::optional<ast::EdgeDirection>& direction) {
  ge::CommunityConfig config;
  config.seed = std::nullopt;
  config.edge_type = copy_name(edge_type);
  config.resolution = kDefaultRatio;
  config.max_passes = kDefaultPasses;
  config.max_iterations = kDefaultIterations;
  config.direction = direction_or(direction, Direction::Both);
  return config;
}

// The visitor for GRAPH statements. std::visit needs an overload for each alternative, so adding
// an algorithm to the variant without handling it here fails to compile. It only refers to the
// graph and lives for the length of one visit.
struct AlgorithmRunner {
  const ge::GraphEngine& graph;

  Result<QueryResult> operator()(const ast::GraphAlgorithm::PageRank& a) const {
    ge::PageRankConfig config;
    // The options are read one after the other, and the first that does not convert ends the
    // statement before the engine runs.
    QUORVEL_ASSIGN_OR_RETURN(config.damping, number_option(a.damping, kDefaultDamping));
    QUORVEL_ASSIGN_OR_RETURN(config.tolerance, number_option(a.tolerance, kDefaultTolerance));
    QUORVEL_ASSIGN_OR_RETURN(config.max_iterations, count_option(a.iterations, kDefaultIterations));
    config.edge_type = copy_name(a.edge_type);
    // PageRank follows outgoing edges by default, where the other algorithms here default to Both.
    config.direction = direction_or(a.direction, Direction::Outgoing);
    QUORVEL_ASSIGN_OR_RETURN(ge::PageRankList scores, graph.pagerank_list(config));
    return page_rank_answer(scores);
  }
  Result<QueryResult> operator()(const ast::GraphAlgorithm::Betweenness& a) const {
    ge::CentralityConfig config = centrality_config(a.edge_type, a.direction);
    // Only the sampling ratio is open to the statement; the iteration limit of 100 and the
    // tolerance of 1e-6 stay as centrality_config set them.
    QUORVEL_ASSIGN_OR_RETURN(config.sampling_ratio, number_option(a.sampling, kDefaultRatio));
    QUORVEL_ASSIGN_OR_RETURN(ge::CentralityList scores,
                             graph.centrality_list(ge::CentralityType::Betweenness, config));
    return centrality_answer(scores, CentralityType::Betweenness);
  }
  Result<QueryResult> operator()(const ast::GraphAlgorithm::Closeness& a) const {
    // Closeness has no numeric options here, so the shared configuration goes to the engine
    // unchanged.
    QUORVEL_ASSIGN_OR_RETURN(ge::CentralityList scores,
                             graph.centrality_list(ge::CentralityType::Closeness,
                                                   centrality_config(a.edge_type, a.direction)));
    return centrality_answer(scores, CentralityType::Closeness);
  }
  Result<QueryResult> operator()(const ast::GraphAlgorithm::Eigenvector& a) const {
    ge::CentralityConfig config = centrality_config(a.edge_type, a.direction);
    // Both values overwrite what centrality_config set, with the same defaults, so a statement
    // that gives neither runs with 100 iterations and a tolerance of 1e-6.
    QUORVEL_ASSIGN_OR_RETURN(config.max_iterations, count_option(a.iterations, kDefaultIterations));
    QUORVEL_ASSIGN_OR_RETURN(config.tolerance, number_option(a.tolerance, kDefaultTolerance));
    QUORVEL_ASSIGN_OR_RETURN(ge::CentralityList scores,
                             graph.centrality_list(ge::CentralityType::Eigenvector, config));
    return centrality_answer(scores, CentralityType::Eigenvector);
  }
  Result<QueryResult> operator()(const ast::GraphAlgorithm::Louvain& a) const {
    ge::CommunityConfig config = community_config(a.edge_type, a.direction);
    QUORVEL_ASSIGN_OR_RETURN(config.resolution, number_option(a.resolution, kDefaultRatio));
    // The passes are configurable here, 10 by default, while max_iterations keeps the 100 from
    // community_config.
    QUORVEL_ASSIGN_OR_RETURN(config.max_passes, count_option(a.passes, kDefaultPasses));
    QUORVEL_ASSIGN_OR_RETURN(ge::CommunityList found, graph.louvain_list(config));
    return community_answer(std::move(found));
  }
  Result<QueryResult> operator()(const ast::GraphAlgorithm::LabelPropagation& a) const {
    ge::CommunityConfig config = community_config(a.edge_type, a.direction);
    // Here it is the other way round from Louvain: the statement sets the iterations, and the
    // resolution and passes keep their defaults.
    QUORVEL_ASSIGN_OR_RETURN(config.max_iterations, count_option(a.iterations, kDefaultIterations));
    QUORVEL_ASSIGN_OR_RETURN(ge::CommunityList found, graph.label_propagation_list(config));
    return community_answer(std::move(found));
  }
};

// ---- aggregates ----

// Minimum and maximum answer as numbers; a value that is no number answers 0.
double numeric_or_zero(const std::optional<ge::PropertyValue>& value) {
  if (!value) return 0.0;
  if (value->kind() == ge::PropertyValueType::Int) {
    // The payload is read by position: index 1 holds the integer and index 2 the float. The kind
    // test comes first so that std::get does not throw, and reordering the variant would break
    // both reads. An integer beyond 2^53 in magnitude may be rounded as a double.
    return static_cast<double>(std::get<1>(value->payload()));
  }
  if (value->kind() == ge::PropertyValueType::Float) return std::get<2>(value->payload());
  return 0.0;
}

// The engine computes one summary, and this selects the figure the statement asked for. A sum or
// average with no value answers 0, so only Count can tell an empty set from one that adds up to 0.
// Count leaves the switch by break and uses the last return.
AggregateResultValue pick(const ge::PropertyAggregation& summary, ast::GraphAggregateFunction f) {
  switch (f) {
    case ast::GraphAggregateFunction::Sum:
      return AggregateResultValue::sum(summary.sum.value_or(0.0));
    case ast::GraphAggregateFunction::Avg:
      return AggregateResultValue::avg(summary.avg.value_or(0.0));
    case ast::GraphAggregateFunction::Min:
      return AggregateResultValue::min(numeric_or_zero(summary.min));
    case ast::GraphAggregateFunction::Max:
      return AggregateResultValue::max(numeric_or_zero(summary.max));
    case ast::GraphAggregateFunction::Count:
      break;
  }
  return AggregateResultValue::count(summary.count);
}

// ---- patterns ----

ge::Direction pattern_direction(ast::EdgeDirection direction) {
  // The argument is always present once it is wrapped in the optional, so the Outgoing fallback is
  // never used; it is there only because direction_or takes one.
  return direction_or(direction, Direction::Outgoing);
}

// Each property a pattern gives is an equality the node or edge must meet, a property it lacks
// reading as NULL; each key once, none beginning with "_".
Result<std::vector<ge::PropertyCondition>> property_conditions(
    const std::vector<ast::Property>& properties) {
  // The whole list is checked before the first value is converted, so a refused key is reported
  // ahead of a bad value that stands earlier in the list.
  QUORVEL_RETURN_IF_ERROR(cypher::check_pattern_properties(properties, cypher::PropertyUse::Match));
  std::vector<ge::PropertyCondition> conditions;
  for (const ast::Property& property : properties) {
    QUORVEL_ASSIGN_OR_RETURN(ge::PropertyValue value, cypher::pattern_property_value(property));
    conditions.push_back({property.key.name, ge::CompareOp::Eq, std::move(value)});
  }
  return conditions;
}

// A variable or label the statement leaves out is not set, so the pattern keeps its default there.
// The with_ methods are called on a moved pattern and their result is assigned back, which must be
// kept or the setting is lost.
Result<ge::NodePattern> node_pattern(const ast::NodePatternSpec& spec) {
  ge::NodePattern pattern;
  if (spec.variable) pattern = std::move(pattern).with_variable(spec.variable->name);
  if (spec.label) pattern = std::move(pattern).with_label(spec.label->name);
  QUORVEL_ASSIGN_OR_RETURN(pattern.conditions, property_conditions(spec.properties));
  return pattern;
}

Result<ge::EdgePattern> edge_pattern(const ast::EdgePatternSpec& spec) {
  ge::EdgePattern pattern;
  if (spec.variable) pattern = std::move(pattern).with_variable(spec.variable->name);
  if (spec.edge_type) pattern = std::move(pattern).with_edge_type(spec.edge_type->name);
  // The direction in which an edge is matched is separate from the from and to positions, which
  // only give the order of the nodes along the path.
  pattern.direction = pattern_direction(spec.direction);
  QUORVEL_ASSIGN_OR_RETURN(pattern.conditions, property_conditions(spec.properties));
  return pattern;
}

// The engine matches a path that binds each variable once, so every edge goes on from where
// the one before it ends, every node is on the path once, and no name is given twice: any
// other shape would leave part of what the pattern gives unmatched. Edge positions are in range.
Result<void> check_path_shape(const ast::PatternSpec& spec) {
  auto refuse = [](std::string message) {
    return platform::fail(RouterError::invalid_argument(std::move(message)));
  };
  // The path begins at the first edge's start, or at node 0 when there are no edges. Edges 0 to 1
  // and 1 to 2 give the path 0, 1, 2. Two nodes without an edge give the path 0, and node 1 is
  // then refused below as standing aside.
  std::vector<std::size_t> path{spec.edges.empty() ? 0 : spec.edges.front().from};
  for (std::size_t i = 0; i < spec.edges.size(); ++i) {
    // Edges must be listed in path order. After an edge from 0 to 1, an edge from 2 to 3 is
    // refused: edge 1 starts at node 2, but the path ends at node 1.
    if (spec.edges[i].from != path.back()) {
      return refuse(fmt::format(kPatternEdgeApart, i, spec.edges[i].from, path.back()));
    }
    path.push_back(spec.edges[i].to);
  }
  std::vector<bool> on_path(spec.nodes.size(), false);
  for (std::size_t node : path) {
    // Indexing relies on the range check the caller has already made. Edges 0 to 1 and 1 to 0 give
    // the path 0, 1, 0 and are refused at the second 0; an edge from a node to itself is refused
    // the same way.
    if (on_path[node]) return refuse(fmt::format(kPatternNodeAgain, node));
    on_path[node] = true;
  }
  if (auto aside = std::ranges::find(on_path, false); aside != on_path.end()) {
    // The distance from the beginning is the position of the first node left unvisited, which is
    // the number the message shows.
    return refuse(fmt::format(kPatternNodeAside, aside - on_path.begin()));
  }
  std::set<std::string_view> names;
  // The test also records the name: insert reports false in second when the name is already there.
  // Unnamed parts are skipped, so any number of them may occur. The set holds views into the
  // statement's names, which outlive this function.
  auto given_twice = [&](const std::optional<ast::Ident>& variable) {
    return variable && !names.insert(variable->name).second;
  };
  for (const ast::NodePatternSpec& node : spec.nodes) {
    if (given_twice(node.variable)) {
      return refuse(fmt::format(kPatternVariableAgain, node.variable->name));
    }
  }
  // The same set is used for nodes and edges, so an edge may not reuse the name of a node either.
  for (const ast::EdgePatternSpec& edge : spec.edges) {
    if (given_twice(edge.variable)) {
      return refuse(fmt::format(kPatternVariableAgain, edge.variable->name));
    }
  }
  return {};
}

BindingValue binding_value(const ge::Binding& binding) {
  if (const auto* node = std::get_if<ge::Node>(&binding)) {
    // Several labels become one text, so a node labelled A and B is shown as "A, B".
    return BindingNode{node->id, fmt::format("{}", fmt::join(node->labels, ", "))};
  }
  if (const auto* edge = std::get_if<ge::Edge>(&binding)) {
    return BindingEdge{edge->id, edge->edge_type, edge->from, edge->to};
  }
  // A path is the only kind left. If Binding gains another alternative, std::get throws here until
  // a branch is added for it.
  const auto& path = std::get<ge::Path>(binding);
  return BindingValue::path(path.nodes, path.edges);
}

QueryResult pattern_answer(const ge::PatternMatchResult& found) {
  PatternMatchResultValue result;
  result.matches.reserve(found.matches.size());
  for (const ge::PatternMatch& match : found.matches) {
    PatternMatchBinding binding;
    for (const auto& [variable, bound] : match.bindings) {
      binding.bindings.emplace(variable, binding_value(bound));
    }
    result.matches.push_back(std::move(binding));
  }
  // The four figures are assigned by position, so their order must follow the fields of the
  // result's stats.
  result.stats = {found.stats.matches_found, found.stats.nodes_evaluated,
                  found.stats.edges_evaluated, found.stats.truncated};
  return QueryResult::pattern_match(std::move(result));
}

}  // namespace

// Only integer and float literals are accepted, so 1 and 1.0 give the same double. Another
// literal, or an expression that is not a literal, fails with "Expected number"; nothing is
// evaluated here.
Result<double> expr_to_number_option(const ast::Expr& expr) {
  if (const auto* literal = expr.kind.get_if<ast::Literal>()) {
    if (const auto* integer = std::get_if<ast::Literal::Integer>(&literal->value)) {
      return static_cast<double>(integer->value);
    }
    if (const auto* number = std::get_if<ast::Literal::Float>(&literal->value)) {
      return number->value;
    }
  }
  return platform::fail(RouterError::invalid_argument(std::string(kExpectedNumber)));
}

Result<QueryResult> run_graph_algorithm(const QueryRouter& router,
                                        const ast::GraphAlgorithm& algorithm) {
  return std::visit(AlgorithmRunner{*router.graph()}, algorithm.value);
}

Result<QueryResult> run_graph_aggregate(const QueryRouter& router,
                                        const ast::GraphAggregateOp& op) {
  const ge::GraphEngine& graph = *router.graph();
  using Op = ast::GraphAggregateOp;
  if (const auto* count = std::get_if<Op::CountNodes>(&op.value)) {
    // The total is taken first and stands when no label is given; with a label the macro
    // overwrites n with the count for that label, or returns the engine's error.
    std::uint64_t n = graph.count_nodes();
    if (count->label) {
      QUORVEL_ASSIGN_OR_RETURN(n, graph.count_nodes_by_label(count->label->name));
    }
    return QueryResult::aggregate(AggregateResultValue::count(n));
  }
  if (const auto* count = std::get_if<Op::CountEdges>(&op.value)) {
    std::uint64_t n = graph.count_edges();
    if (count->edge_type) {
      QUORVEL_ASSIGN_OR_RETURN(n, graph.count_edges_by_type(count->edge_type->name));
    }
    return QueryResult::aggregate(AggregateResultValue::count(n));
  }
  // Both property branches call this before they ask the engine for a summary, so a statement with
  // a filter fails without any aggregation being run.
  auto refuse_filter = [](const std::optional<ast::Expr>& filter) -> Result<void> {
    if (filter) {
      return platform::fail(RouterError::invalid_argument(std::string(kAggregateWhereUnsupported)));
    }
    return {};
  };
  if (const auto* nodes = std::get_if<Op::NodeProperty>(&op.value)) {
    QUORVEL_RETURN_IF_ERROR(refuse_filter(nodes->filter));
    // The label decides which engine call fills the summary. Either way it holds the figures for
    // all functions, and pick takes one of them.
    ge::PropertyAggregation summary;
    if (nodes->label) {
      QUORVEL_ASSIGN_OR_RETURN(summary, graph.aggregate_node_property_by_label(
                                            nodes->label->name, nodes->property.name));
    } else {
      QUORVEL_ASSIGN_OR_RETURN(summary, graph.aggregate_node_property(nodes->property.name));
    }
    return QueryResult::aggregate(pick(summary, nodes->function));
  }
  // Only the edge property form is left at this point; a new alternative needs its own branch
  // above, because std::get throws on a mismatch.
  const auto& edges = std::get<Op::EdgeProperty>(op.value);
  QUORVEL_RETURN_IF_ERROR(refuse_filter(edges.filter));
  ge::PropertyAggregation summary;
  if (edges.edge_type) {
    QUORVEL_ASSIGN_OR_RETURN(
        summary, graph.aggregate_edge_property_by_type(edges.edge_type->name, edges.property.name));
  } else {
    QUORVEL_ASSIGN_OR_RETURN(summary, graph.aggregate_edge_property(edges.property.name));
  }
  return QueryResult::aggregate(pick(summary, edges.function));
}

// The checks run in a fixed order: at least one node, positions in range, path shape, and only
// then the conversion. Each step relies on the one before it. A null limit leaves pattern.limit as
// the engine's type initialises it.
Result<ge::Pattern> pattern_spec_to_graph_pattern(const ast::PatternSpec& spec,
                                                  const ast::Expr* limit) {
  if (spec.nodes.empty()) {
    return platform::fail(RouterError::invalid_argument(std::string(kPatternWithoutNode)));
  }
  // This must precede check_path_shape, which uses the positions as indexes without testing them.
  // With 2 nodes, an edge that refers to node 2 is refused here.
  for (std::size_t i = 0; i < spec.edges.size(); ++i) {
    for (std::size_t node : {spec.edges[i].from, spec.edges[i].to}) {
      if (node >= spec.nodes.size()) {
        return platform::fail(RouterError::invalid_argument(
            fmt::format(kPatternNodeOutOfRange, i, node, spec.nodes.size())));
      }
    }
  }
  QUORVEL_RETURN_IF_ERROR(check_path_shape(spec));
  ge::Pattern pattern;
  if (spec.edges.empty()) {
    QUORVEL_ASSIGN_OR_RETURN(ge::NodePattern start, node_pattern(spec.nodes.front()));
    pattern.path = ge::PathPattern::make(std::move(start), ge::EdgePattern{}, ge::NodePattern{});
  } else {
    // The start is the node the first edge leaves from, which need not be first in the list: for a
    // single edge from 1 to 0 the path starts at node 1.
    QUORVEL_ASSIGN_OR_RETURN(ge::NodePattern start, node_pattern(spec.nodes[spec.edges[0].from]));
    pattern.path.elements.emplace_back(std::move(start));
    // Each edge adds itself and its end node only. Its start is already the last element, which
    // check_path_shape has ensured. Edges 0 to 1 and 1 to 2 therefore convert nodes 0, 1 and 2
    // once each.
    for (const ast::EdgePatternSpec& edge : spec.edges) {
      QUORVEL_ASSIGN_OR_RETURN(ge::EdgePattern step, edge_pattern(edge));
      QUORVEL_ASSIGN_OR_RETURN(ge::NodePattern end, node_pattern(spec.nodes[edge.to]));
      pattern.path = std::move(pattern.path).extend(std::move(step), std::move(end));
    }
  }
  if (limit != nullptr) {
    QUORVEL_ASSIGN_OR_RETURN(pattern.limit, expr_to_u64(*limit));
  }
  return pattern;
}

Result<QueryResult> run_graph_pattern(const QueryRouter& router, const ast::GraphPatternOp& op) {
  ge::GraphEngine& graph = *router.graph();
  if (const auto* match = std::get_if<ast::GraphPatternOp::Match>(&op.value)) {
    // The optional limit becomes a pointer into the statement, or null when it is absent. Only
    // MATCH passes one on; COUNT and EXISTS give null.
    QUORVEL_ASSIGN_OR_RETURN(
        ge::Pattern pattern,
        pattern_spec_to_graph_pattern(match->pattern, match->limit ? &*match->limit : nullptr));
    QUORVEL_ASSIGN_OR_RETURN(ge::PatternMatchResult found, graph.match_pattern(pattern));
    return pattern_answer(found);
  }
  if (const auto* count = std::get_if<ast::GraphPatternOp::Count>(&op.value)) {
    QUORVEL_ASSIGN_OR_RETURN(ge::Pattern pattern,
                             pattern_spec_to_graph_pattern(count->pattern, nullptr));
    // The engine counts the matches itself, so no bindings are built here, and the number is
    // returned as an aggregate like the other counts.
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t n, graph.count_pattern_matches(pattern));
    return QueryResult::aggregate(AggregateResultValue::count(n));
  }
  const auto& exists = std::get<ast::GraphPatternOp::Exists>(op.value);
  QUORVEL_ASSIGN_OR_RETURN(ge::Pattern pattern,
                           pattern_spec_to_graph_pattern(exists.pattern, nullptr));
  // An engine error still fails the statement; only a completed search is turned into the text
  // "true" or "false".
  QUORVEL_ASSIGN_OR_RETURN(bool found, graph.pattern_exists(pattern));
  return QueryResult::value(std::string(found ? kExistsTrue : kExistsFalse));
}

}  // namespace quorvel::query_router
