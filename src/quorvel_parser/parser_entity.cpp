// ENTITY: create, read, update, delete and connect unified entities, and create many at once.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {
namespace {

using platform::fail;

// Lists the words handled by the switch in parse_entity, so the two must change together.
constexpr std::string_view kEntityOperations =
    "expected CREATE, GET, UPDATE, DELETE, CONNECT, or BATCH after ENTITY";
constexpr std::string_view kBatchEntityNeedsKey = "batch entity definition requires 'key' field";
// Both field names are written in lower case but compared without regard to ASCII case, so KEY and
// Key match too.
constexpr std::string_view kKeyField = "key";
constexpr std::string_view kEmbeddingField = "embedding";

// Folds only A to Z, independent of locale, and leaves other bytes as they are. Texts of different
// length are unequal.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

// Looks at the word after ENTITY and consumes it inside the chosen case, so the refusal at the end
// can still point at it.
ParseResult<StatementKind> Parser::parse_entity() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Entity));
  switch (current_.kind()) {
    case TokenKind::Batch: {
      bump();
      // BATCH has a single operation, so CREATE must follow before the bracketed list.
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Create));
      QUORVEL_ASSIGN_OR_RETURN(std::vector<BatchEntityDef> entities,
                               parse_bracketed([this] { return parse_batch_entity_def(); }));
      return StatementKind{EntityOp{EntityOp::Batch{std::move(entities)}}};
    }
    case TokenKind::Create: {
      bump();
      EntityOp::Create create;
      // CREATE and UPDATE share one layout, so both hand their fields to parse_entity_fields to be
      // filled.
      QUORVEL_RETURN_IF_ERROR(parse_entity_fields(create.key, create.properties, create.embedding));
      return StatementKind{EntityOp{std::move(create)}};
    }
    case TokenKind::Update: {
      bump();
      EntityOp::Update update;
      QUORVEL_RETURN_IF_ERROR(parse_entity_fields(update.key, update.properties, update.embedding));
      return StatementKind{EntityOp{std::move(update)}};
    }
    case TokenKind::Get: {
      // The key is a full expression, here and in DELETE, so it need not be a literal.
      bump();
      QUORVEL_ASSIGN_OR_RETURN(Expr key, parse_expr());
      return StatementKind{EntityOp{EntityOp::Get{std::move(key)}}};
    }
    case TokenKind::Delete: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(Expr key, parse_expr());
      return StatementKind{EntityOp{EntityOp::Delete{std::move(key)}}};
    }
    case TokenKind::Connect: {
      bump();
      // Neither the arrow nor the colon is a binary or postfix operator, so each expression stops
      // in front of it. In CONNECT 'a' -> 'b' : knows, the two keys are 'a' and 'b' and the edge
      // type is knows.
      QUORVEL_ASSIGN_OR_RETURN(Expr from, parse_expr());
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Arrow));
      QUORVEL_ASSIGN_OR_RETURN(Expr to, parse_expr());
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Colon));
      QUORVEL_ASSIGN_OR_RETURN(Ident edge_type, expect_ident_or_keyword());
      return StatementKind{
          EntityOp{EntityOp::Connect{std::move(from), std::move(to), std::move(edge_type)}}};
    }
    default:
      return fail(ParseError::invalid_syntax(std::string(kEntityOperations), current_.span()));
  }
}

// Writes straight into the caller's statement. On failure some fields may already be set, which
// does no harm because the callers return the error and drop the statement.
ParseResult<void> Parser::parse_entity_fields(Expr& key, std::vector<Property>& properties,
                                              std::optional<std::vector<Expr>>& embedding) {
  QUORVEL_ASSIGN_OR_RETURN(key, parse_expr());
  QUORVEL_ASSIGN_OR_RETURN(properties, parse_properties());
  // Without EMBEDDING the optional is not touched, so absence stays distinct from an empty list.
  if (eat(TokenKind::Embedding)) {
    QUORVEL_ASSIGN_OR_RETURN(embedding, parse_vector_list());
  }
  return {};
}

ParseResult<BatchEntityDef> Parser::parse_batch_entity_def() {
  // Optional, because fields come in any order and a missing key is known only once the braces are
  // closed.
  std::optional<Expr> key;
  std::vector<Property> properties;
  std::optional<std::vector<Expr>> embedding;
  QUORVEL_RETURN_IF_ERROR(parse_braced_entries(
      &Parser::expect_ident_or_any_keyword, [&](Ident field) -> ParseResult<void> {
        if (equals_ignoring_ascii_case(field.name, kKeyField)) {
          QUORVEL_ASSIGN_OR_RETURN(key, parse_expr());
        } else if (equals_ignoring_ascii_case(field.name, kEmbeddingField)) {
          // The vector reader, unlike parse_expr, marks its numbers as vector components for the
          // wording of refusals.
          QUORVEL_ASSIGN_OR_RETURN(embedding, parse_vector_list());
        } else {
          QUORVEL_ASSIGN_OR_RETURN(Expr value, parse_expr());
          // A field other than key and embedding becomes a property, its name kept as the token
          // reader returned it.
          properties.push_back(Property{std::move(field), std::move(value)});
        }
        return {};
      }));
  // Reported after the closing brace, at the token behind it.
  if (!key)
    return fail(ParseError::invalid_syntax(std::string(kBatchEntityNeedsKey), current_.span()));
  // The key may be dereferenced here only because of the check just above.
  return BatchEntityDef{std::move(*key), std::move(properties), std::move(embedding)};
}

}  // namespace quorvel::quorvel_parser
