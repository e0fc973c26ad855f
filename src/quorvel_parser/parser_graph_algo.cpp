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

// Each of these lists is the "expected" text for one choice point and has to name just the words
// that its switch or chain of eat calls accepts.
constexpr std::string_view kGraphHeads =
    "PAGERANK, BETWEENNESS, CLOSENESS, EIGENVECTOR, LOUVAIN, LABEL, or INDEX";
constexpr std::string_view kIndexOperations = "CREATE, DROP, or SHOW";
// CREATE has its own list because only it accepts LABEL as a target; DROP and SHOW share the
// shorter one below.
constexpr std::string_view kCreateIndexTargets = "NODE, EDGE, or LABEL";
constexpr std::string_view kIndexTargets = "NODE or EDGE";

}  // namespace

ParseResult<StatementKind> Parser::parse_graph() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Graph));
  // INDEX is looked at but not consumed, since parse_graph_index expects it as its own first
  // token.
  if (current_.kind() == TokenKind::Index) {
    QUORVEL_ASSIGN_OR_RETURN(GraphIndexOp op, parse_graph_index());
    return StatementKind{std::move(op)};
  }
  // Every word other than INDEX arrives here, which is why the refusal in parse_graph_algorithm
  // names INDEX along with the algorithms.
  QUORVEL_ASSIGN_OR_RETURN(GraphAlgorithm algorithm, parse_graph_algorithm());
  return StatementKind{std::move(algorithm)};
}

ParseResult<GraphAlgorithm> Parser::parse_graph_algorithm() {
  using A = GraphAlgorithm;
  switch (current_.kind()) {
    case TokenKind::Pagerank:
      bump();
      // Only the options particular to the algorithm are listed. Direction and EDGE TYPE are read
      // by parse_algorithm_options for every algorithm, so each type passed to it needs the
      // members direction and edge_type.
      return parse_algorithm_options<A::PageRank>(
          {{TokenKind::Damping, &A::PageRank::damping},
           {TokenKind::Tolerance, &A::PageRank::tolerance},
           {TokenKind::Iterations, &A::PageRank::iterations}});
    case TokenKind::Betweenness:
      bump();
      // The second head word is mandatory and is checked before any option: "GRAPH EIGENVECTOR
      // SAMPLING" fails at SAMPLING, wanting CENTRALITY.
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Centrality));
      return parse_algorithm_options<A::Betweenness>(
          {{TokenKind::Sampling, &A::Betweenness::sampling}});
    case TokenKind::Closeness:
      bump();
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Centrality));
      // No options of its own. The template argument has to be spelled out, as an empty braced
      // list gives nothing to deduce it from.
      return parse_algorithm_options<A::Closeness>({});
    case TokenKind::Eigenvector:
      bump();
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Centrality));
      return parse_algorithm_options<A::Eigenvector>(
          {{TokenKind::Iterations, &A::Eigenvector::iterations},
           {TokenKind::Tolerance, &A::Eigenvector::tolerance}});
    case TokenKind::Louvain:
      bump();
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Communities));
      return parse_algorithm_options<A::Louvain>({{TokenKind::Resolution, &A::Louvain::resolution},
                                                  {TokenKind::Passes, &A::Louvain::passes}});
    case TokenKind::Label:
      bump();
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Propagation));
      return parse_algorithm_options<A::LabelPropagation>(
          {{TokenKind::Iterations, &A::LabelPropagation::iterations}});
    default:
      return fail(refusal(kGraphHeads));
  }
}

template <typename Algorithm>
ParseResult<GraphAlgorithm> Parser::parse_algorithm_options(
    std::initializer_list<std::pair<TokenKind, std::optional<Expr> Algorithm::*>> accepted) {
  // Options fill this object in place, and it is moved out only when the loop ends, so the member
  // pointers taken in the loop stay valid.
  Algorithm algorithm;
  // The first word that is no option of this algorithm, an option of another one included,
  // ends the statement.
  for (;;) {
    const TokenKind kind = current_.kind();
    std::optional<Expr>* option = nullptr;
    for (const auto& [keyword, member] : accepted) {
      // There is no break because the keywords within one list differ, so at most one entry
      // matches.
      if (keyword == kind) option = &(algorithm.*member);
    }
    if (option != nullptr) {
      bump();
      // A repeated option overwrites the earlier value: "ITERATIONS 10 ITERATIONS 30" keeps 30.
      // The expression ends by itself at the next option word, as in "DAMPING 1 - 0.15 ITERATIONS
      // 2 * 10".
      QUORVEL_ASSIGN_OR_RETURN(*option, parse_expr());
    } else if (kind == TokenKind::Outgoing || kind == TokenKind::Incoming ||
               kind == TokenKind::Both) {
      // No bump here, unlike the other branches: parse_direction reads the direction from the
      // current token and consumes it.
      QUORVEL_ASSIGN_OR_RETURN(algorithm.direction, parse_direction());
    } else if (kind == TokenKind::Edge) {
      bump();
      // Once EDGE is consumed the statement can no longer simply end, so "EDGE follows" is an
      // error and not a leftover word.
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Type));
      QUORVEL_ASSIGN_OR_RETURN(algorithm.edge_type, expect_ident_or_keyword());
    } else {
      // The token that ended the loop is not consumed. "GRAPH CLOSENESS CENTRALITY DAMPING 0.5"
      // returns Closeness with DAMPING still current.
      return GraphAlgorithm{std::move(algorithm)};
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
        // PROPERTY is only looked at, because parse_index_property consumes it. With anything else
        // TYPE is required, so "CREATE ON EDGE LABEL" is told that TYPE was expected, with no
        // mention of PROPERTY.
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
        // DROP has no form for the edge type index, so here PROPERTY must follow EDGE.
        QUORVEL_ASSIGN_OR_RETURN(Ident property, parse_index_property());
        return GraphIndexOp{GraphIndexOp::DropEdgeIndex{std::move(property)}};
      }
      return fail(refusal(kIndexTargets));
    }
    case TokenKind::Show:
      bump();
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::On));
      // SHOW takes no property: in "SHOW ON NODE PROPERTY x" parsing stops at PROPERTY.
      if (eat(TokenKind::Node)) return GraphIndexOp{GraphIndexOp::ShowNodeIndexes{}};
      if (eat(TokenKind::Edge)) return GraphIndexOp{GraphIndexOp::ShowEdgeIndexes{}};
      // At the end of input refusal reports an unexpected token EOF, where a failing expect
      // reports an unexpected end of input.
      return fail(refusal(kIndexTargets));
    default:
      return fail(refusal(kIndexOperations));
  }
}

ParseResult<Ident> Parser::parse_index_property() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Property));
  // Soft keywords are accepted and stored in lower case, so "PROPERTY Type" names the property
  // type. LABEL is not among them and is refused.
  return expect_ident_or_keyword();
}

}  // namespace quorvel::quorvel_parser
