/*
 * Turns the chain's records into codec bytes and back. Each Shape specialization hands the codec a
 * record's members, while encode_record and decode_record call the codec and convert its failures
 * into ChainError. The field lists are the byte format, so reordering or dropping a field changes
 * the bytes; for a transaction kind that also changes the transaction's hash and, through it, the
 * tx_root of its block. A specialization has to be declared before the first encode or decode that
 * instantiates it.
 */
#pragma once

// The binary codec's shapes of the chain's records: every record by its fields in declaration
// order, a transaction as the enumeration of its ten kinds. Include only where records are
// encoded or decoded; everyone else uses the functions of block.hpp.

#include <span>

#include "binary_codec/binary_codec.hpp"
#include "tensor_chain/block.hpp"
#include "tensor_store/slabs/codec_shapes.hpp"

namespace quorvel::tensor_chain::detail {
inline block::Transaction transaction_from_payload(block::Transaction::Payload&& payload) {
  return block::Transaction(std::move(payload));
}

// The codec's bytes of a record, a failure being SerializationError with the codec's message.
template <typename T>
Result<Bytes> encode_record(const T& value) {
  auto bytes = binary_codec::encode(value);
  if (!bytes) {
    return platform::fail(
        ChainError::text(ChainError::Kind::SerializationError, bytes.error().message()));
  }
  // Moves the buffer out of the local result; returning the dereferenced value without the move
  // would copy it.
  return std::move(*bytes);
}

// T appears only in the return type, so callers have to name it, as in
// decode_record<Block>(bytes).
template <typename T>
Result<T> decode_record(std::span<const std::uint8_t> bytes) {
  auto value = binary_codec::decode<T>(bytes);
  if (!value) {
    return platform::fail(
        ChainError::text(ChainError::Kind::SerializationError, value.error().message()));
  }
  return std::move(*value);
}
}  // namespace quorvel::tensor_chain::detail

namespace quorvel::binary_codec {

namespace tc = tensor_chain;

// clang-format off
template <> struct Shape<tc::block::Put> : Fields<&tc::block::Put::key, &tc::block::Put::data> {};
template <> struct Shape<tc::block::Delete> : Fields<&tc::block::Delete::key> {};
template <> struct Shape<tc::block::Embed>
    : Fields<&tc::block::Embed::key, &tc::block::Embed::vector> {};
template <> struct Shape<tc::block::NodeCreate>
    : Fields<&tc::block::NodeCreate::key, &tc::block::NodeCreate::label> {};
// Has the same single field as Delete; only the kind's position in the Payload variant tells their
// encodings apart.
template <> struct Shape<tc::block::NodeDelete> : Fields<&tc::block::NodeDelete::key> {};
template <> struct Shape<tc::block::EdgeCreate>
    : Fields<&tc::block::EdgeCreate::from, &tc::block::EdgeCreate::to,
             &tc::block::EdgeCreate::edge_type> {};
template <> struct Shape<tc::block::TableInsert>
    : Fields<&tc::block::TableInsert::table, &tc::block::TableInsert::values> {};
template <> struct Shape<tc::block::TableUpdate>
    : Fields<&tc::block::TableUpdate::table, &tc::block::TableUpdate::row_id,
             &tc::block::TableUpdate::values> {};
template <> struct Shape<tc::block::TableDelete>
    : Fields<&tc::block::TableDelete::table, &tc::block::TableDelete::row_id> {};
template <> struct Shape<tc::block::CompareAndSwap>
    : Fields<&tc::block::CompareAndSwap::key, &tc::block::CompareAndSwap::expected_data,
             &tc::block::CompareAndSwap::new_data> {};
// The variant is a private member, so no member pointer can name it here. Encoding reads it
// through payload(), and decoding rebuilds the transaction through transaction_from_payload.
template <> struct Shape<tc::block::Transaction>
    : Via<tc::block::Transaction, tc::block::Transaction::Payload,
          &tc::block::Transaction::payload, &tc::detail::transaction_from_payload> {};

// The signature is encoded here although signing_bytes() leaves it out, so a decoded header can
// still be checked with verify_signature.
template <> struct Shape<tc::BlockHeader>
    : Fields<&tc::BlockHeader::height, &tc::BlockHeader::prev_hash, &tc::BlockHeader::tx_root,
             &tc::BlockHeader::state_hash, &tc::BlockHeader::delta_embedding,
             &tc::BlockHeader::quantized_codes, &tc::BlockHeader::timestamp,
             &tc::BlockHeader::proposer, &tc::BlockHeader::signature> {};
template <> struct Shape<tc::ValidatorSignature>
    : Fields<&tc::ValidatorSignature::validator_id, &tc::ValidatorSignature::signature,
             &tc::ValidatorSignature::block_hash> {};
template <> struct Shape<tc::Block>
    : Fields<&tc::Block::header, &tc::Block::transactions, &tc::Block::signatures> {};

template <> struct Shape<tc::CodebookEntry>
    : Fields<&tc::CodebookEntry::id, &tc::CodebookEntry::centroid, &tc::CodebookEntry::magnitude,
             &tc::CodebookEntry::access_count, &tc::CodebookEntry::created_at,
             &tc::CodebookEntry::last_access, &tc::CodebookEntry::label> {};
template <> struct Shape<tc::GlobalCodebookSnapshot>
    : Fields<&tc::GlobalCodebookSnapshot::version, &tc::GlobalCodebookSnapshot::entries,
             &tc::GlobalCodebookSnapshot::dimension> {};
// clang-format on

}  // namespace quorvel::binary_codec
