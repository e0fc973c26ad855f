#pragma once

// The binary codec's shapes of the slabs' snapshot records, so that the relational tables,
// the graph tensor and the blob log can be written into snapshots with binary_codec::encode
// and read back with binary_codec::decode.
//
//   TableStorage   a structure (schema, columns, live_rows, null_masks, next_row_id,
//                  live_count, int_indexes)
//   TableSchema    a structure (columns [ColumnDef], note optional string)
//   ColumnDef      a structure (name, column_type, nullable)
//   SlabColumnType an enumeration of six variants without data
//   ColumnStorage  an enumeration of its six cell lists; the Bool cells are a bit vector
//   BitVector      a structure (order text, (word width u8, first bit u8), bits u64, [u64])
//   GraphTensorSnapshot  a structure (edges [GraphEdgeSnapshot], edge_type_names [string],
//                  next_edge_id, max_node_id, properties map string -> TensorData)
//   GraphEdgeSnapshot    a structure (id, from, to, type_id u32, edge_flag)
//   BlobLogSnapshot      a structure (active LogSegment, segments [LogSegment],
//                  chunks map u64 -> ChunkLocation, segment_size)
//   LogSegment     a structure (id, data [u8], capacity)
//   ChunkLocation  a structure (segment_id, offset, length)
//
// Decoding refuses data that the slabs could not hold: a bit vector in another bit order,
// with another word width, a first bit at 64 or past, or more bits than its words hold; and
// a table whose columns, masks or live bits do not all hold one entry per row slot, or whose
// live count is not the number of live bits; a graph or a blob log that its restore could
// not hold without wrapping a counter, losing edges or allocating beyond its input (see
// GraphTensorSnapshot::consistent and BlobLogSnapshot::consistent). The refusal is the
// codec's error, so no part of such a snapshot is installed.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "binary_codec/binary_codec.hpp"
#include "platform/text/bit_vector.hpp"
#include "tensor_store/slabs/blob_log.hpp"
#include "tensor_store/slabs/codec_shapes.hpp"
#include "tensor_store/slabs/graph_tensor.hpp"
#include "tensor_store/slabs/relational_slab.hpp"

namespace quorvel::tensor_store::slab_shapes {

// Names the bit order of a serialised bit vector; a reader refuses any other text, so this
// never changes.
inline constexpr std::string_view kBitOrder = "lsb-first-u64-words";
static_assert(kBitOrder.size() == 19);

inline const ColumnStorage::Cells& column_cells(const ColumnStorage& storage) {
  return storage.cells();
}
inline ColumnStorage column_from_cells(ColumnStorage::Cells&& cells) {
  return ColumnStorage(std::move(cells));
}

// Bits that start at bit `first` of the first word, as a vector that starts at bit 0.
// Precondition: first < 64 and the words hold first + bits bits.
inline platform::BitVector bits_from_offset(std::vector<std::uint64_t> words, std::uint8_t first,
                                            std::uint64_t bits) {
  if (first != 0) {
    for (std::size_t k = 0; k < words.size(); ++k) {
      const std::uint64_t next = k + 1 < words.size() ? words[k + 1] : 0;
      words[k] = (words[k] >> first) | (next << (64 - first));
    }
  }
  return platform::BitVector::from_words(std::move(words), static_cast<std::size_t>(bits));
}

// A shape whose decoded values must also pass `Valid`; the decoding fails otherwise.
template <typename Plain, auto Valid>
struct Checked : Plain {
  static auto decode(binary_codec::DecodeColumn& column) {
    auto value = Plain::decode(column);
    if (!column.failed() && !std::invoke(Valid, value)) column.fail();
    return value;
  }
};

}  // namespace quorvel::tensor_store::slab_shapes

namespace quorvel::binary_codec {

template <>
struct Shape<platform::BitVector> {
  static constexpr bool kWritesBytes = true;
  using Head = std::tuple<std::uint8_t, std::uint8_t>;

  static void encode(const platform::BitVector& bits, EncodeColumn& column) {
    column.child(0).put_string(tensor_store::slab_shapes::kBitOrder);
    detail::encode_as(Head{64, 0}, column.child(1));
    detail::encode_as(static_cast<std::uint64_t>(bits.size()), column.child(2));
    detail::encode_as(bits.words(), column.child(3));
  }

  static platform::BitVector decode(DecodeColumn& column) {
    const bool our_order =
        detail::decode_as<std::string>(column.child(0)) == tensor_store::slab_shapes::kBitOrder;
    const auto [width, first] = detail::decode_as<Head>(column.child(1));
    const auto bits = detail::decode_as<std::uint64_t>(column.child(2));
    auto words = detail::decode_as<std::vector<std::uint64_t>>(column.child(3));
    if (column.failed()) return {};
    const std::uint64_t room = static_cast<std::uint64_t>(words.size()) * 64;
    if (!our_order || width != 64 || first >= 64 || room < first || bits > room - first) {
      column.fail();
      return {};
    }
    return tensor_store::slab_shapes::bits_from_offset(std::move(words), first, bits);
  }
};

template <>
struct Shape<tensor_store::SlabColumnType> : UnitEnum<tensor_store::SlabColumnType, 6> {};

template <>
struct Shape<tensor_store::ColumnDef>
    : Fields<&tensor_store::ColumnDef::name, &tensor_store::ColumnDef::column_type,
             &tensor_store::ColumnDef::nullable> {};

template <>
struct Shape<tensor_store::TableSchema>
    : Fields<&tensor_store::TableSchema::columns, &tensor_store::TableSchema::note> {};

template <>
struct Shape<tensor_store::ColumnStorage>
    : Via<tensor_store::ColumnStorage, tensor_store::ColumnStorage::Cells,
          &tensor_store::slab_shapes::column_cells, &tensor_store::slab_shapes::column_from_cells> {
};

template <>
struct Shape<tensor_store::TableStorage>
    : tensor_store::slab_shapes::Checked<
          Fields<&tensor_store::TableStorage::schema, &tensor_store::TableStorage::columns,
                 &tensor_store::TableStorage::live_rows, &tensor_store::TableStorage::null_masks,
                 &tensor_store::TableStorage::next_row_id, &tensor_store::TableStorage::live_count,
                 &tensor_store::TableStorage::int_indexes>,
          &tensor_store::TableStorage::consistent> {};

template <>
struct Shape<tensor_store::PendingEdge>
    : Fields<&tensor_store::PendingEdge::id, &tensor_store::PendingEdge::from,
             &tensor_store::PendingEdge::to, &tensor_store::PendingEdge::type_id,
             &tensor_store::PendingEdge::edge_flag> {};

template <>
struct Shape<tensor_store::GraphTensorSnapshot>
    : tensor_store::slab_shapes::Checked<Fields<&tensor_store::GraphTensorSnapshot::edges,
                                                &tensor_store::GraphTensorSnapshot::edge_type_names,
                                                &tensor_store::GraphTensorSnapshot::next_edge_id,
                                                &tensor_store::GraphTensorSnapshot::max_node_id,
                                                &tensor_store::GraphTensorSnapshot::properties>,
                                         &tensor_store::GraphTensorSnapshot::consistent> {};

template <>
struct Shape<tensor_store::LogSegment>
    : Fields<&tensor_store::LogSegment::id, &tensor_store::LogSegment::data,
             &tensor_store::LogSegment::capacity> {};

template <>
struct Shape<tensor_store::ChunkLocation>
    : Fields<&tensor_store::ChunkLocation::segment_id, &tensor_store::ChunkLocation::offset,
             &tensor_store::ChunkLocation::length> {};

template <>
struct Shape<tensor_store::BlobLogSnapshot>
    : tensor_store::slab_shapes::Checked<
          Fields<&tensor_store::BlobLogSnapshot::active, &tensor_store::BlobLogSnapshot::segments,
                 &tensor_store::BlobLogSnapshot::chunks,
                 &tensor_store::BlobLogSnapshot::segment_size>,
          &tensor_store::BlobLogSnapshot::consistent> {};

}  // namespace quorvel::binary_codec
