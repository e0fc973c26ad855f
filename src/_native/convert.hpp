#pragma once

// The Python form of a router's answer: one dict holding "type" and, for every kind but the
// empty answer, "data", plus a few kinds' extra keys. Keys go in in a fixed order, which
// Python dicts keep, so callers may rely on it.
//
// Every function needs the interpreter lock. When the interpreter fails to build an object
// (out of memory) the function throws `nanobind::python_error` holding that exception and
// everything built so far is released: no partial dict escapes.

#include <nanobind/nanobind.h>

#include "query_router/results/result.hpp"
#include "relational_engine/row_block.hpp"

namespace quorvel::native {

nanobind::dict convert_result_to_python(query_router::QueryResult result);
// The dict convert_result_to_python gives for a result of kind Rows holding block.row(0),
// block.row(1) and so on, built straight from the block's cells.
nanobind::dict convert_row_block_to_python(const relational_engine::RowBlock& block);

nanobind::dict convert_unified_to_python(const query_router::UnifiedResult& unified);
nanobind::dict convert_blob_stats_to_python(const query_router::BlobStatsResult& stats);
nanobind::dict convert_chain_result_to_python(const query_router::ChainResult& chain);
nanobind::dict convert_artifact_info_to_python(const query_router::ArtifactInfoResult& info);

}  // namespace quorvel::native
