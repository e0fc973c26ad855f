// CLUSTER: join a cluster, leave it, and ask after its state, nodes and leader.

#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {
namespace {

using platform::fail;

// Follows "expected" in the refusal below and has to list the same words as the switch.
constexpr std::string_view kClusterOperations = "CONNECT, DISCONNECT, STATUS, NODES, or LEADER";

}  // namespace

// CONNECT consumes its keyword and returns from inside the switch because an address follows. The
// other four only record their choice in op and share the bump() after the switch.
ParseResult<StatementKind> Parser::parse_cluster() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Cluster));
  ClusterOp op;
  switch (current_.kind()) {
    case TokenKind::Connect: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(Expr address, parse_expr());
      return StatementKind{ClusterOp{ClusterOp::Connect{std::move(address)}}};
    }
    // No bump() in this case or the three after it: a second one would swallow the token behind
    // the statement.
    case TokenKind::Disconnect:
      op.value = ClusterOp::Disconnect{};
      break;
    case TokenKind::Status:
      op.value = ClusterOp::Status{};
      break;
    case TokenKind::Nodes:
      op.value = ClusterOp::Nodes{};
      break;
    case TokenKind::Leader:
      op.value = ClusterOp::Leader{};
      break;
    default:
      return fail(refusal(kClusterOperations));
  }
  // Reached only for an accepted word; the default has returned with current_ untouched, which
  // refusal() relies on.
  bump();
  return StatementKind{std::move(op)};
}

}  // namespace quorvel::quorvel_parser
