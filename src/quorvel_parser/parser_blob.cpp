// BLOB and BLOBS: store, read, link, tag, inspect and maintain artifacts, and list them.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {
namespace {

using platform::fail;

// INIT is accepted but not listed.
constexpr std::string_view kBlobOperations =
    "BLOB operation (PUT, GET, DELETE, INFO, LINK, UNLINK, LINKS, TAG, UNTAG, VERIFY, GC, "
    "REPAIR, STATS, META)";
// Completes the "expected ..." part of the message refusal() builds when neither SET nor GET
// follows BLOB META.
constexpr std::string_view kMetaOperations = "META operation (SET, GET)";

}  // namespace

// Reads BLOB, then lets the current token choose the operation. Each branch consumes its keyword
// before reading operands, and the default consumes nothing, so refusal() still sees the offending
// word in current_. Tokens after a complete operation are left for the caller: "BLOB STATS x"
// yields Stats with x still current.
ParseResult<StatementKind> Parser::parse_blob() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Blob));
  // Copied before any bump(), because the grouped cases below test it again after current_ has
  // moved on to the operands.
  const TokenKind operation = current_.kind();
  switch (operation) {
    case TokenKind::Init:
      bump();
      return StatementKind{BlobOp{BlobOp::Init{}}};
    case TokenKind::Repair:
      bump();
      return StatementKind{BlobOp{BlobOp::Repair{}}};
    case TokenKind::Stats:
      bump();
      return StatementKind{BlobOp{BlobOp::Stats{}}};
    case TokenKind::Put:
      bump();
      return parse_blob_put();
    case TokenKind::Get: {
      bump();
      BlobOp::Get get;
      QUORVEL_ASSIGN_OR_RETURN(get.id, parse_expr());
      // TO is optional, but once it is eaten a destination must follow: "BLOB GET 'a' TO" is an
      // error, while "BLOB GET 'a'" leaves destination as constructed.
      if (eat(TokenKind::To)) QUORVEL_RETURN_IF_ERROR(parse_expr_into(get.destination));
      return StatementKind{BlobOp{std::move(get)}};
    }
    case TokenKind::Delete:
    case TokenKind::Info:
    case TokenKind::Links:
    case TokenKind::Verify: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(Expr id, parse_expr());
      // Only the four kinds grouped above get here, so default stands for VERIFY. A keyword added
      // to the outer group without its own case here would be returned as Verify.
      switch (operation) {
        case TokenKind::Delete:
          return StatementKind{BlobOp{BlobOp::Delete{std::move(id)}}};
        case TokenKind::Info:
          return StatementKind{BlobOp{BlobOp::Info{std::move(id)}}};
        case TokenKind::Links:
          return StatementKind{BlobOp{BlobOp::Links{std::move(id)}}};
        default:
          return StatementKind{BlobOp{BlobOp::Verify{std::move(id)}}};
      }
    }
    case TokenKind::Link:
    case TokenKind::Unlink: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(Expr id, parse_expr());
      // The linking word depends on the operation: LINK needs TO and UNLINK needs FROM. "BLOB LINK
      // a FROM b" therefore fails at FROM instead of being taken as an unlink.
      QUORVEL_RETURN_IF_ERROR(
          expect(operation == TokenKind::Link ? TokenKind::To : TokenKind::From));
      QUORVEL_ASSIGN_OR_RETURN(Expr target, parse_expr());
      if (operation == TokenKind::Link) {
        return StatementKind{BlobOp{BlobOp::Link{std::move(id), std::move(target)}}};
      }
      return StatementKind{BlobOp{BlobOp::Unlink{std::move(id), std::move(target)}}};
    }
    case TokenKind::Tag:
    case TokenKind::Untag: {
      bump();
      // No keyword or comma separates the two operands, so the id runs as far as the expression
      // grammar carries it and the tag starts at the next token. In "BLOB TAG 'a' || x 'b'" the id
      // is the whole concatenation.
      QUORVEL_ASSIGN_OR_RETURN(Expr id, parse_expr());
      QUORVEL_ASSIGN_OR_RETURN(Expr tag, parse_expr());
      if (operation == TokenKind::Tag) {
        return StatementKind{BlobOp{BlobOp::Tag{std::move(id), std::move(tag)}}};
      }
      return StatementKind{BlobOp{BlobOp::Untag{std::move(id), std::move(tag)}}};
    }
    case TokenKind::Gc:
      bump();
      // eat() reports whether it consumed FULL, and that result becomes the operand: "BLOB GC
      // FULL" gives true, "BLOB GC" gives false.
      return StatementKind{BlobOp{BlobOp::Gc{eat(TokenKind::Full)}}};
    case TokenKind::Meta:
      bump();
      return parse_blob_meta();
    default:
      return fail(refusal(kBlobOperations));
  }
}

// Runs after PUT has been consumed and reads a name, optional content, then the option clauses.
// The content switch takes a single branch, so from_path and data are never both filled; both stay
// unset when no content is given.
ParseResult<StatementKind> Parser::parse_blob_put() {
  BlobOp::Put put;
  QUORVEL_ASSIGN_OR_RETURN(put.name, parse_expr());
  // The token after the name decides the content. LINK and TAG have to be listed beside the
  // statement ends; otherwise they would fall to the default and be parsed as inline data. "BLOB
  // PUT 'a' TAG 'x'" thus has no content and one tag.
  switch (current_.kind()) {
    case TokenKind::From:
      bump();
      QUORVEL_RETURN_IF_ERROR(parse_expr_into(put.from_path));
      break;
    case TokenKind::Eof:
    case TokenKind::Link:
    case TokenKind::Tag:
    case TokenKind::Semicolon:
      break;  // no content given
    default:
      QUORVEL_RETURN_IF_ERROR(parse_expr_into(put.data));
      break;
  }
  // LINK and TAG clauses in any order and number; any other word ends the statement.
  for (;;) {
    // Points into put.options, which stays in place until put is moved out after the loop. Values
    // keep their written order within a list, but not across the two: "LINK a TAG b LINK c" gives
    // linked_to [a, c] and tags [b].
    std::vector<Expr>* list = nullptr;
    if (current_.kind() == TokenKind::Link) {
      list = &put.options.linked_to;
    } else if (current_.kind() == TokenKind::Tag) {
      list = &put.options.tags;
    } else {
      break;
    }
    bump();
    // Each keyword takes exactly one value, so two tags need two TAG words. A bad value returns at
    // once and the partly filled put is dropped.
    QUORVEL_ASSIGN_OR_RETURN(Expr value, parse_expr());
    list->push_back(std::move(value));
  }
  return StatementKind{BlobOp{std::move(put)}};
}

// Runs after BLOB META has been consumed. SET and GET share the id and key, read in that order;
// SET alone goes on to read a value.
ParseResult<StatementKind> Parser::parse_blob_meta() {
  const TokenKind operation = current_.kind();
  // Tested before bump() so that a refusal reports the wrong word itself and not the token after
  // it.
  if (operation != TokenKind::Set && operation != TokenKind::Get) {
    return fail(refusal(kMetaOperations));
  }
  bump();
  QUORVEL_ASSIGN_OR_RETURN(Expr id, parse_expr());
  QUORVEL_ASSIGN_OR_RETURN(Expr key, parse_expr());
  if (operation == TokenKind::Get) {
    return StatementKind{BlobOp{BlobOp::MetaGet{std::move(id), std::move(key)}}};
  }
  QUORVEL_ASSIGN_OR_RETURN(Expr value, parse_expr());
  return StatementKind{BlobOp{BlobOp::MetaSet{std::move(id), std::move(key), std::move(value)}}};
}

// Unlike BLOB, this has no refusal of its own for an unknown word: whatever is not FOR, BY, WHERE
// or SIMILAR is read as the prefix expression of a listing, so "BLOBS foo" lists with prefix foo.
ParseResult<StatementKind> Parser::parse_blobs() {
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Blobs));
  switch (current_.kind()) {
    case TokenKind::For: {
      bump();
      QUORVEL_ASSIGN_OR_RETURN(Expr entity, parse_expr());
      return StatementKind{BlobsQuery{BlobsQuery::For{std::move(entity)}}};
    }
    case TokenKind::By: {
      bump();
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Tag));
      QUORVEL_ASSIGN_OR_RETURN(Expr tag, parse_expr());
      return StatementKind{BlobsQuery{BlobsQuery::ByTag{std::move(tag)}}};
    }
    case TokenKind::Where: {
      bump();
      // TYPE may be left out, so the result of eat() is ignored; the = after it is required either
      // way.
      eat(TokenKind::Type);
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Eq));
      QUORVEL_ASSIGN_OR_RETURN(Expr content_type, parse_expr());
      return StatementKind{BlobsQuery{BlobsQuery::ByContentType{std::move(content_type)}}};
    }
    case TokenKind::Similar: {
      bump();
      QUORVEL_RETURN_IF_ERROR(expect(TokenKind::To));
      BlobsQuery::Similar similar;
      QUORVEL_ASSIGN_OR_RETURN(similar.id, parse_expr());
      // Without LIMIT the limit stays unset and the statement ends after the id; with it, an
      // expression is mandatory.
      if (eat(TokenKind::Limit)) QUORVEL_RETURN_IF_ERROR(parse_expr_into(similar.limit));
      return StatementKind{BlobsQuery{std::move(similar)}};
    }
    default: {
      // Every artifact, or those whose id begins with the expression given.
      QUORVEL_ASSIGN_OR_RETURN(std::optional<Expr> prefix, parse_expr_unless_statement_end());
      return StatementKind{BlobsQuery{BlobsQuery::List{std::move(prefix)}}};
    }
  }
}

}  // namespace quorvel::quorvel_parser
