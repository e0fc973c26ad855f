// The parsed road: statements of the query language.

#include <string>
#include <string_view>

#include "query_router/query_router.hpp"
#include "quorvel_parser/parser.hpp"

namespace quorvel::query_router {
namespace {

constexpr std::string_view kNotExecutable = "Statement cannot be executed yet";

}  // namespace

Result<QueryResult> QueryRouter::execute_parsed(std::string_view text) const {
  auto statement = quorvel_parser::parse(text);
  if (!statement) {
    return platform::fail(RouterError::parse_error(statement.error().format_with_source(text)));
  }
  return platform::fail(RouterError::invalid_argument(std::string(kNotExecutable)));
}

}  // namespace quorvel::query_router
