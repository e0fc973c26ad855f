#pragma once

// The answer of `QueryRouter::execute_blockwise`: a result as `execute` answers it, or the
// rows of a text SELECT as one block of cells (relational_engine/row_block.hpp), which holds
// exactly the rows `execute` would answer as a result of kind Rows.

#include <variant>

#include "query_router/results/result.hpp"
#include "relational_engine/row_block.hpp"

namespace quorvel::query_router {

struct BlockwiseAnswer {
  std::variant<QueryResult, relational_engine::RowBlock> answer;
};

}  // namespace quorvel::query_router
