#include "query_router/error.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "graph_engine/error.hpp"
#include "relational_engine/error.hpp"
#include "tensor_unified/error.hpp"
#include "vector_engine/error.hpp"

namespace quorvel::query_router {
namespace {

using Kind = RouterError::Kind;

TEST(RouterError, EveryKindRendersItsTemplateWithThePayloadUnchanged) {
  // The payload holds quotes, a line feed and non-ASCII text: nothing is quoted or trimmed.
  const std::string payload = " \"x\"\n\xc3\xa9 ";
  struct Case {
    Kind kind;
    const char* prefix;
  } cases[] = {
      {Kind::ParseError, "Parse error: "},           {Kind::UnknownCommand, "Unknown command: "},
      {Kind::RelationalError, "Relational error: "}, {Kind::GraphError, "Graph error: "},
      {Kind::VectorError, "Vector error: "},         {Kind::VaultError, "Vault error: "},
      {Kind::CacheError, "Cache error: "},           {Kind::BlobError, "Blob error: "},
      {Kind::CheckpointError, "Checkpoint error: "}, {Kind::ChainError, "Chain error: "},
      {Kind::InvalidArgument, "Invalid argument: "}, {Kind::MissingArgument, "Missing argument: "},
      {Kind::TypeMismatch, "Type mismatch: "},       {Kind::NotFound, "Not found: "},
      {Kind::CursorError, "Cursor error: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RouterError(c.kind, payload).message(), c.prefix + payload) << c.prefix;
    // An empty payload keeps the template's trailing blank.
    EXPECT_EQ(RouterError(c.kind, "").message(), c.prefix) << c.prefix;
  }
}

TEST(RouterError, AuthenticationRequiredHasNoPrefixAndNoPayload) {
  const char* text = "Authentication required: call SET IDENTITY before vault operations";
  EXPECT_EQ(RouterError::authentication_required().message(), text);
  EXPECT_EQ(RouterError(Kind::AuthenticationRequired, "ignored").message(), text);
  EXPECT_EQ(RouterError(Kind::AuthenticationRequired, "ignored"),
            RouterError::authentication_required());
}

TEST(RouterError, NamedConstructorsPickTheirKinds) {
  struct Case {
    RouterError error;
    Kind kind;
  } cases[] = {
      {RouterError::parse_error("a"), Kind::ParseError},
      {RouterError::unknown_command("a"), Kind::UnknownCommand},
      {RouterError::relational_error("a"), Kind::RelationalError},
      {RouterError::graph_error("a"), Kind::GraphError},
      {RouterError::vector_error("a"), Kind::VectorError},
      {RouterError::vault_error("a"), Kind::VaultError},
      {RouterError::cache_error("a"), Kind::CacheError},
      {RouterError::blob_error("a"), Kind::BlobError},
      {RouterError::checkpoint_error("a"), Kind::CheckpointError},
      {RouterError::chain_error("a"), Kind::ChainError},
      {RouterError::invalid_argument("a"), Kind::InvalidArgument},
      {RouterError::missing_argument("a"), Kind::MissingArgument},
      {RouterError::type_mismatch("a"), Kind::TypeMismatch},
      {RouterError::not_found("a"), Kind::NotFound},
      {RouterError::cursor_error("a"), Kind::CursorError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), "a");
  }
}

platform::Result<int, relational_engine::RelationalError> missing_table() {
  return platform::fail(relational_engine::RelationalError::table_not_found("users"));
}

Result<int> pass_up() {
  QUORVEL_ASSIGN_OR_RETURN(int n, missing_table());
  return n;
}

TEST(RouterError, EngineErrorsKeepTheirWholeMessageAfterThePrefix) {
  const auto relational = relational_engine::RelationalError::schema_corrupted("t", "bad: \"x\"");
  RouterError from_relational = relational;
  EXPECT_EQ(from_relational.kind(), Kind::RelationalError);
  EXPECT_EQ(from_relational.message(), "Relational error: " + relational.message());

  const auto graph = graph_engine::GraphError::batch_validation_failed(
      3, graph_engine::GraphError::node_not_found(9));
  RouterError from_graph = graph;
  EXPECT_EQ(from_graph.kind(), Kind::GraphError);
  EXPECT_EQ(from_graph.message(), "Graph error: " + graph.message());

  const auto vector = vector_engine::VectorError::dimension_mismatch(3, 4);
  RouterError from_vector = vector;
  EXPECT_EQ(from_vector.kind(), Kind::VectorError);
  EXPECT_EQ(from_vector.message(), "Vector error: " + vector.message());

  // Router code passes an engine failure up with the common idiom.
  auto result = pass_up();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Relational error: Table not found: users");
}

TEST(RouterError, UnifiedErrorsConvertKindByKind) {
  using tensor_unified::UnifiedError;
  struct Case {
    UnifiedError error;
    const char* message;
  } cases[] = {
      // The engine kinds keep the detail once, under the router's own prefix.
      {UnifiedError::relational("Table not found: t"), "Relational error: Table not found: t"},
      {UnifiedError::graph("Node not found: 4"), "Graph error: Node not found: 4"},
      {UnifiedError::vector("Empty vector provided"), "Vector error: Empty vector provided"},
      // Not found reads as a vector failure, never as the router's NotFound.
      {UnifiedError::not_found("user:1"), "Vector error: Not found: user:1"},
      {UnifiedError::invalid_operation("no key"), "Invalid argument: no key"},
      {UnifiedError::batch_operation_failed(2, "k", "empty key"),
       "Vector error: Batch operation failed at index 2 (key: k): empty key"},
  };
  for (const auto& c : cases) EXPECT_EQ(RouterError::from_unified(c.error).message(), c.message);
  EXPECT_EQ(RouterError::from_unified(UnifiedError::not_found("x")).kind(), Kind::VectorError);
}

// A payload shows what a user wrote, so a character no one sees is named after the first line
// by code point and name, each once, unless the message names it already; what shows itself
// (letters, marks on a letter, spaces) is left alone.
TEST(RouterError, CharactersThatShowNothingAreNamedOnce) {
  const std::string bom = "U+FEFF ZERO WIDTH NO-BREAK SPACE";
  const std::pair<RouterError, std::string> cases[] = {
      {RouterError::unknown_command("\ufeffINSERT"),
       "Unknown command: \ufeffINSERT (holds " + bom + ", which shows nothing)"},
      {RouterError::relational_error("Table not found: p\u200b\u200b"),
       "Relational error: Table not found: p\u200b\u200b (holds U+200B ZERO WIDTH SPACE, which "
       "shows nothing)"},
      {RouterError::parse_error("error: at a\u2060b\u00ad\n  1 | a\u2060b\u00ad\n"),
       "Parse error: error: at a\u2060b\u00ad (holds U+2060 WORD JOINER, U+00AD SOFT HYPHEN, "
       "which show nothing)\n  1 | a\u2060b\u00ad\n"},
      {RouterError::parse_error("a\u0001\u0002\u0003\u0004\u0005"),
       "Parse error: a\u0001\u0002\u0003\u0004\u0005 (holds U+0001 <control-0001>, U+0002 "
       "<control-0002>, U+0003 <control-0003>, U+0004 <control-0004> and 1 more, which show "
       "nothing)"},
      // Named already, by the message itself.
      {RouterError::parse_error("error: unexpected character: " + bom + "\n  1 | \ufeffx\n"),
       "Parse error: error: unexpected character: " + bom + "\n  1 | \ufeffx\n"},
      // Seen: a letter, a mark on its letter, a space of another width, a line feed.
      {RouterError::relational_error("Table not found: Zu\u0308rich\u00a0\u6771\n"),
       "Relational error: Table not found: Zu\u0308rich\u00a0\u6771\n"},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(error.message(), message);
  // A payload cut short names only what it still shows.
  const std::string long_line = std::string(kQuoteLimit, 'a') + "\u200b";
  EXPECT_EQ(RouterError::parse_error(long_line).message(),
            "Parse error: " + std::string(kQuoteLimit, 'a') + "\u2026 (1 more characters)");
}

}  // namespace
}  // namespace quorvel::query_router
