#pragma once

// The query language's entry point: one statement text in, one `Statement` or one
// `ParseError` out. The first error ends the parse; nothing is recovered.

#include <cstdint>
#include <expected>
#include <string_view>

#include "quorvel_parser/ast.hpp"
#include "quorvel_parser/error.hpp"
#include "quorvel_parser/token.hpp"

namespace quorvel::quorvel_parser {

template <typename T>
using ParseResult = std::expected<T, ParseError>;

// How deep the parse routines may recurse, in levels: every expression opens one level,
// parentheses included, and every nested SELECT opens several. So a condition whose groups
// each sit in the parentheses of the one before, a = 1 OR (a = 2 OR (...)), takes two levels
// a comparison: 65 comparisons, the most a condition on rows may hold, take 130, and 134 in
// a SELECT, which leaves room for a few more parentheses. Deeper input fails with TooDeep
// ("expression nesting too deep") well before the native stack runs out, even on a thread with
// a 256 KiB stack: the costliest form of a level takes about 1.1 KiB of it (g++ 12, -O2). A
// function call, whose frames take half as much again, counts two levels.
inline constexpr std::uint32_t kMaxNestingDepth = 160;

// How tall a tree the parser builds may be, counted in expression and query nodes from the
// top of an expression to its deepest leaf. Chains that the parser builds in a loop, such as
// 1+1+...+1, a OR b OR ... or a.b.c..., count every link. Taller trees fail with TooDeep. A
// statement's own SELECT stands above its expressions and is not counted. The bound keeps
// work and memory in check, not the stack: a walk that recursed once per node of such a tree
// would not fit a small thread's stack, so code that walks a parsed tree, as the router's
// conversions do, walks with a work list of its own.
inline constexpr std::uint32_t kMaxExprDepth = 1000;

// Parses one statement and one optional ";" after it. The text after them is not examined,
// except that a block comment opened right behind them and never closed fails the statement. The
// tree owns all its texts and outlives `source`. Safe to call from any number of threads at once.
ParseResult<Statement> parse(std::string_view source);

// A statement and the token that follows it and its optional ";": Eof when the text holds
// nothing more. A caller that must not run a statement with text after it refuses that token.
struct ParsedStatement {
  Statement statement;
  Token next;
};

// `parse`, keeping the token after the statement. Same errors as `parse`.
ParseResult<ParsedStatement> parse_with_next(std::string_view source);

}  // namespace quorvel::quorvel_parser
