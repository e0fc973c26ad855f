#pragma once

// Lists of unsigned 64-bit integers kept as differences between neighbours, each written as
// an unsigned LEB128 varint (7 bits a byte, lowest group first, high bit set on every byte of
// a number but its last). An ascending list of ids costs about one byte per id.
//
// Encoding keeps ascending lists exactly; a decreasing step is stored as 0, so such a list
// comes back non-decreasing. Decoding never fails: malformed bytes lose their unfinished last
// number and sums saturate. All functions are pure and thread-safe.

#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::tensor_compress::delta {

// The first element, then each element minus the one before it (0 where it is smaller).
std::vector<std::uint64_t> delta_encode(std::span<const std::uint64_t> values);
// Running sums of the differences, saturating at 2^64 - 1.
std::vector<std::uint64_t> delta_decode(std::span<const std::uint64_t> deltas);

std::vector<std::uint8_t> varint_encode(std::span<const std::uint64_t> values);
// Every complete number in `bytes`. Groups past 64 bits are lost; once a number has run past
// 63 bits of shift, its further continued bytes are skipped and the next final byte ends it
// without adding its own bits. Bytes after the last complete number are dropped.
std::vector<std::uint64_t> varint_decode(std::span<const std::uint8_t> bytes);

// varint_encode(delta_encode(ids)); the empty list gives no bytes.
std::vector<std::uint8_t> compress_ids(std::span<const std::uint64_t> ids);
// delta_decode(varint_decode(bytes)).
std::vector<std::uint64_t> decompress_ids(std::span<const std::uint8_t> bytes);
// The same ids appended to `out`, in one pass and without a list of its own: for readers that
// decode many short lists into one reused buffer.
void decompress_ids_into(std::span<const std::uint8_t> bytes, std::vector<std::uint64_t>& out);

}  // namespace quorvel::tensor_compress::delta
