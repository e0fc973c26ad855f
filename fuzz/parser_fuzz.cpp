// Parses arbitrary text as a statement and as an expression. A parse either succeeds (and
// the tree can be copied and printed) or fails with an error that renders against the text;
// nothing may crash, overflow the stack, leak or read outside the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel_parser/parser.hpp"
#include "quorvel_parser/parser_impl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::quorvel_parser;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto statement = parse(text)) {
    Statement copy = *statement;
    statement->kind = StatementKind{StatementKind::Empty{}};
    (void)copy;
  } else {
    (void)statement.error().format_with_source(text);
  }

  if (auto parser = Parser::create(text)) {
    if (auto expr = parser->TEST_parse_expr()) {
      Expr copy = *expr;
      (void)copy.debug();
    } else {
      (void)expr.error().format_with_source(text);
    }
  }
  return 0;
}
