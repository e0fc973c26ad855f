#pragma once

// The binary codec's shapes of unified items and results, as shard responses carry them: an
// item is its five fields in declaration order (source, id, data, embedding and score, the
// last two in the codec's optional form), a result its description and its items.
//
// Include only where items are encoded or decoded: the codec's templates are heavy.

#include "binary_codec/shape.hpp"
#include "tensor_unified/unified_item.hpp"

namespace quorvel::binary_codec {

template <>
struct Shape<tensor_unified::UnifiedItem>
    : Fields<&tensor_unified::UnifiedItem::source, &tensor_unified::UnifiedItem::id,
             &tensor_unified::UnifiedItem::data, &tensor_unified::UnifiedItem::embedding,
             &tensor_unified::UnifiedItem::score> {};

template <>
struct Shape<tensor_unified::UnifiedResult>
    : Fields<&tensor_unified::UnifiedResult::description, &tensor_unified::UnifiedResult::items> {};

}  // namespace quorvel::binary_codec
