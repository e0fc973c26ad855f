// BATCH statements: many nodes or edges created, deleted or updated at once.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {
namespace {

using platform::fail;

constexpr std::string_view kBatchOperations = "CREATE, DELETE, or UPDATE";
constexpr std::string_view kBatchTargets = "NODES or EDGES";

// Object keys with a meaning of their own. Node and update keys are identifiers and match
// only as written here; edge keys may be keywords and reach the comparison in lower case.
constexpr std::string_view kLabelsKey = "labels";
constexpr std::string_view kIdKey = "id";
constexpr std::string_view kFromKey = "from";
constexpr std::string_view kToKey = "to";
constexpr std::string_view kTypeKey = "type";

constexpr std::string_view kMissingFrom = "Missing 'from' in edge definition";
constexpr std::string_view kMissingTo = "Missing 'to' in edge definition";
constexpr std::string_view kMissingType = "Missing 'type' in edge definition";
constexpr std::string_view kMissingId = "Missing 'id' in node update";

}  // namespace

// Reads the operation, the target and one bracketed list. The two words choose the list's reader:
// an object routine for CREATE and UPDATE, `parse_expr_list` for the ids of a DELETE. An empty
// list is accepted, and the first bad entry fails the whole statement.
ParseResult<StatementKind> Parser::parse_batch() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Batch));
  const TokenKind operation = current_.kind();
  if (operation != TokenKind::Create && operation != TokenKind::Delete &&
      operation != TokenKind::Update) {
    return fail(refusal(kBatchOperations));
  }
  bump();
  // UPDATE branches off before the target switch because it takes the plural NODES alone: both
  // NODE and EDGES fail at this `expect`.
  if (operation == TokenKind::Update) {
    QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Nodes));
    QUORVEL_ASSIGN_OR_RETURN(auto updates,
                             parse_bracketed([this] { return parse_batch_node_update(); }));
    return StatementKind{BatchOp{BatchOp::UpdateNodes{std::move(updates)}}};
  }
  bool nodes;
  // Singular and plural mean the same and do not limit the list, so BATCH CREATE NODE may hold two
  // objects.
  switch (current_.kind()) {
    case TokenKind::Node:
    case TokenKind::Nodes:
      nodes = true;
      break;
    case TokenKind::Edge:
    case TokenKind::Edges:
      nodes = false;
      break;
    default:
      return fail(refusal(kBatchTargets));
  }
  bump();
  if (operation == TokenKind::Delete) {
    // Ids are full expressions: [1, 2 + 3] yields two, the second an addition left unevaluated.
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Expr> ids, parse_expr_list());
    if (nodes) return StatementKind{BatchOp{BatchOp::DeleteNodes{std::move(ids)}}};
    return StatementKind{BatchOp{BatchOp::DeleteEdges{std::move(ids)}}};
  }
  if (nodes) {
    QUORVEL_ASSIGN_OR_RETURN(auto defs, parse_bracketed([this] { return parse_batch_node_def(); }));
    return StatementKind{BatchOp{BatchOp::CreateNodes{std::move(defs)}}};
  }
  QUORVEL_ASSIGN_OR_RETURN(auto defs, parse_bracketed([this] { return parse_batch_edge_def(); }));
  return StatementKind{BatchOp{BatchOp::CreateEdges{std::move(defs)}}};
}

// `parse_braced_entries` runs the lambda for an entry once its key and colon are read, so the
// lambda must consume exactly the value. It also refuses repeated keys, which is why nothing here
// looks for them. No key is required: {} gives a node without labels or properties.
ParseResult<BatchNodeDef> Parser::parse_batch_node_def() {
  BatchNodeDef def;
  QUORVEL_RETURN_IF_ERROR(
      parse_braced_entries(&Parser::expect_ident_or_keyword, [&](Ident key) -> ParseResult<void> {
        // Labels are names, so they are read before the general `parse_expr` below, which would
        // take [person] as a list value. LABELS is an identifier that keeps its case, misses this
        // comparison and is stored as a property.
        if (key.name == kLabelsKey) {
          QUORVEL_ASSIGN_OR_RETURN(def.labels,
                                   parse_bracketed([this] { return expect_ident_or_keyword(); }));
          return {};
        }
        QUORVEL_ASSIGN_OR_RETURN(Expr value, parse_expr());
        def.properties.push_back(Property{std::move(key), std::move(value)});
        return {};
      }));
  return def;
}

// The required members wait in optionals until the object is closed, so keys may come in any order
// and an absent one can be recognised. The first one missing is reported: {} lacks all three and
// names only 'from'.
ParseResult<BatchEdgeDef> Parser::parse_batch_edge_def() {
  std::optional<Expr> from;
  std::optional<Expr> to;
  std::optional<Ident> edge_type;
  std::vector<Property> properties;
  QUORVEL_RETURN_IF_ERROR(parse_braced_entries(
      &Parser::expect_ident_or_any_keyword, [&](Ident key) -> ParseResult<void> {
        // The type is a name, not an expression: NODE is accepted and stored as node, while the
        // quoted 'knows' is refused.
        if (key.name == kTypeKey) {
          QUORVEL_ASSIGN_OR_RETURN(edge_type, expect_ident_or_any_keyword());
          return {};
        }
        QUORVEL_ASSIGN_OR_RETURN(Expr value, parse_expr());
        if (key.name == kFromKey) {
          from = std::move(value);
        } else if (key.name == kToKey) {
          to = std::move(value);
        } else {
          properties.push_back(Property{std::move(key), std::move(value)});
        }
        return {};
      }));
  // Checked after the closing brace, at the token behind it.
  if (!from) return fail(ParseError::custom(std::string(kMissingFrom), current_.span()));
  if (!to) return fail(ParseError::custom(std::string(kMissingTo), current_.span()));
  if (!edge_type) return fail(ParseError::custom(std::string(kMissingType), current_.span()));
  return BatchEdgeDef{std::move(*from), std::move(*to), std::move(*edge_type),
                      std::move(properties)};
}

// An update must say which node it means, so id is taken out of the properties wherever it stands
// in the object. With id alone the property list is empty and the update is still accepted. A
// labels key has no special meaning here.
ParseResult<BatchNodeUpdate> Parser::parse_batch_node_update() {
  std::optional<Expr> id;
  std::vector<Property> properties;
  QUORVEL_RETURN_IF_ERROR(
      parse_braced_entries(&Parser::expect_ident_or_keyword, [&](Ident key) -> ParseResult<void> {
        QUORVEL_ASSIGN_OR_RETURN(Expr value, parse_expr());
        if (key.name == kIdKey) {
          id = std::move(value);
        } else {
          properties.push_back(Property{std::move(key), std::move(value)});
        }
        return {};
      }));
  // The closing brace is already consumed: for [{ID: 7}] the error lies on the bracket after the
  // object.
  if (!id) return fail(ParseError::custom(std::string(kMissingId), current_.span()));
  return BatchNodeUpdate{std::move(*id), std::move(properties)};
}

}  // namespace quorvel::quorvel_parser
