#pragma once

// The binary form of a `QueryResult`: the form in which a node answers a shard query, laid out
// in the binary codec's data model by the declarations of result.hpp. Each tagged union is an
// enumeration numbered by declaration order; a record is the tuple of its fields in order (a
// record or named-field kind with a single field is that field alone); lists are sequences,
// bytes sequences of u8, maps sequences of entries, optionals options. Relational cells take
// the relational engine's form, in which a Json cell has none.
//
// Both functions are pure and may run on any thread.

#include <cstdint>
#include <span>
#include <vector>

#include "binary_codec/codec_error.hpp"
#include "platform/error.hpp"
#include "query_router/results/result.hpp"

namespace quorvel::query_router {

// The result that `payload` holds, which must be exactly one encoded result. Fails with the
// codec's error on a kind number out of range at any level, a Json cell, a payload cut short,
// or bytes left over; nothing of a failed payload survives. A map key given twice keeps the
// value read last.
platform::Result<QueryResult, binary_codec::CodecError> decode_result(
    std::span<const std::uint8_t> payload);

// The bytes of `result`, as the answering node writes them. Fails only for a result that could
// not be read back: one holding a Json cell or a text that is not UTF-8.
platform::Result<std::vector<std::uint8_t>, binary_codec::CodecError> encode_result(
    const QueryResult& result);

}  // namespace quorvel::query_router
