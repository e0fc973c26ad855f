// GRAPH statements: the whole-graph algorithms with their options, and GRAPH INDEX.

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "platform/error.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {
namespace {

using platform::fail;

constexpr std::string_view kGraphHeads =
    "PAGERANK, BETWEENNESS, CLOSENESS, EIGENVECTOR, LOUVAIN, LABEL, or INDEX";
constexpr std::string_view kIndexOperations = "CREATE, DROP, or SHOW";
constexpr std::string_view kCreateIndexTargets = "NODE, EDGE, or LABEL";
constexpr std::string_view kIndexTargets = "NODE or EDGE";

}  // namespace

ParseResult<StatementKind> Parser::parse_graph() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Graph));
  switch (current_.kind()) {
    case TokenKind::Pagerank:
    case TokenKind::Betweenness:
    case TokenKind::Closeness:
    case TokenKind::Eigenvector:
    case TokenKind::Louvain:
    case TokenKind::Label: {
      QUORVEL_ASSIGN_OR_RETURN(GraphAlgorithm algorithm, parse_graph_algorithm());
      return StatementKind{std::move(algorithm)};
    }
    case TokenKind::Index: {
      QUORVEL_ASSIGN_OR_RETURN(GraphIndexOp op, parse_graph_index());
      return StatementKind{std::move(op)};
    }
    default:
      return fail(refusal(kGraphHeads));
  }
}

ParseResult<GraphAlgorithm> Parser::parse_graph_algorithm() {
  const TokenKind head = current_.kind();
  bump();
  switch (head) {
    case TokenKind::Pagerank: {
      QUORVEL_ASSIGN_OR_RETURN(
          AlgorithmOptions o,
          parse_algorithm_options({{TokenKind::Damping, &AlgorithmOptions::damping},
                                   {TokenKind::Tolerance, &AlgorithmOptions::tolerance},
                                   {TokenKind::Iterations, &AlgorithmOptions::iterations}}));
      return GraphAlgorithm{GraphAlgorithm::PageRank{std::move(o.damping), std::move(o.tolerance),
                                                     std::move(o.iterations),
                                                     std::move(o.edge_type), o.direction}};
    }
    case TokenKind::Betweenness: {
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Centrality));
      QUORVEL_ASSIGN_OR_RETURN(
          AlgorithmOptions o,
          parse_algorithm_options({{TokenKind::Sampling, &AlgorithmOptions::sampling}}));
      return GraphAlgorithm{
          GraphAlgorithm::Betweenness{std::move(o.sampling), std::move(o.edge_type), o.direction}};
    }
    case TokenKind::Closeness: {
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Centrality));
      QUORVEL_ASSIGN_OR_RETURN(AlgorithmOptions o, parse_algorithm_options({}));
      return GraphAlgorithm{GraphAlgorithm::Closeness{std::move(o.edge_type), o.direction}};
    }
    case TokenKind::Eigenvector: {
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Centrality));
      QUORVEL_ASSIGN_OR_RETURN(
          AlgorithmOptions o,
          parse_algorithm_options({{TokenKind::Iterations, &AlgorithmOptions::iterations},
                                   {TokenKind::Tolerance, &AlgorithmOptions::tolerance}}));
      return GraphAlgorithm{GraphAlgorithm::Eigenvector{
          std::move(o.iterations), std::move(o.tolerance), std::move(o.edge_type), o.direction}};
    }
    case TokenKind::Louvain: {
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Communities));
      QUORVEL_ASSIGN_OR_RETURN(
          AlgorithmOptions o,
          parse_algorithm_options({{TokenKind::Resolution, &AlgorithmOptions::resolution},
                                   {TokenKind::Passes, &AlgorithmOptions::passes}}));
      return GraphAlgorithm{GraphAlgorithm::Louvain{std::move(o.resolution), std::move(o.passes),
                                                    std::move(o.edge_type), o.direction}};
    }
    default: {  // LABEL
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Propagation));
      QUORVEL_ASSIGN_OR_RETURN(
          AlgorithmOptions o,
          parse_algorithm_options({{TokenKind::Iterations, &AlgorithmOptions::iterations}}));
      return GraphAlgorithm{GraphAlgorithm::LabelPropagation{std::move(o.iterations),
                                                             std::move(o.edge_type), o.direction}};
    }
  }
}

ParseResult<Parser::AlgorithmOptions> Parser::parse_algorithm_options(
    std::initializer_list<AlgorithmOption> accepted) {
  AlgorithmOptions options;
  // Options come in any order and any number of times, the last of a kind winning; the
  // first word that is no option of this algorithm ends the statement.
  for (;;) {
    const TokenKind kind = current_.kind();
    std::optional<Expr>* slot = nullptr;
    for (const AlgorithmOption& option : accepted) {
      if (option.keyword == kind) slot = &(options.*option.member);
    }
    if (slot != nullptr) {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(*slot, parse_expr());
    } else if (kind == TokenKind::Outgoing || kind == TokenKind::Incoming ||
               kind == TokenKind::Both) {
      QUORVEL_ASSIGN_OR_RETURN(options.direction, parse_direction());
    } else if (kind == TokenKind::Edge) {
      bump();
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Type));
      QUORVEL_ASSIGN_OR_RETURN(options.edge_type, expect_ident_or_keyword());
    } else {
      return options;
    }
  }
}

ParseResult<GraphIndexOp> Parser::parse_graph_index() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Index));
  switch (current_.kind()) {
    case TokenKind::Create: {
      bump();
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::On));
      if (eat(TokenKind::Node)) {
        QUORVEL_ASSIGN_OR_RETURN(Ident property, parse_index_property());
        return GraphIndexOp{GraphIndexOp::CreateNodeIndex{std::move(property)}};
      }
      if (eat(TokenKind::Edge)) {
        if (current_.kind() == TokenKind::Property) {
          QUORVEL_ASSIGN_OR_RETURN(Ident property, parse_index_property());
          return GraphIndexOp{GraphIndexOp::CreateEdgeIndex{std::move(property)}};
        }
        QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Type));
        return GraphIndexOp{GraphIndexOp::CreateEdgeTypeIndex{}};
      }
      if (eat(TokenKind::Label)) return GraphIndexOp{GraphIndexOp::CreateLabelIndex{}};
      return fail(refusal(kCreateIndexTargets));
    }
    case TokenKind::Drop: {
      bump();
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::On));
      if (eat(TokenKind::Node)) {
        QUORVEL_ASSIGN_OR_RETURN(Ident property, parse_index_property());
        return GraphIndexOp{GraphIndexOp::DropNodeIndex{std::move(property)}};
      }
      if (eat(TokenKind::Edge)) {
        QUORVEL_ASSIGN_OR_RETURN(Ident property, parse_index_property());
        return GraphIndexOp{GraphIndexOp::DropEdgeIndex{std::move(property)}};
      }
      return fail(refusal(kIndexTargets));
    }
    case TokenKind::Show:
      bump();
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::On));
      if (eat(TokenKind::Node)) return GraphIndexOp{GraphIndexOp::ShowNodeIndexes{}};
      if (eat(TokenKind::Edge)) return GraphIndexOp{GraphIndexOp::ShowEdgeIndexes{}};
      return fail(refusal(kIndexTargets));
    default:
      return fail(refusal(kIndexOperations));
  }
}

ParseResult<Ident> Parser::parse_index_property() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Property));
  return expect_ident_or_keyword();
}

}  // namespace quorvel::quorvel_parser
