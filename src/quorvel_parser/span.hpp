#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace quorvel::quorvel_parser {

// A byte offset into the statement text.
struct BytePos {
  std::uint32_t offset = 0;

  friend bool operator==(BytePos, BytePos) = default;
  friend auto operator<=>(BytePos, BytePos) = default;

  // "BytePos(5)"
  std::string debug() const { return "BytePos(" + std::to_string(offset) + ")"; }
};

// The half-open byte range [start, end) of the statement text that a token or a syntax-tree
// node came from. Empty when start == end (the end-of-input token has such a span).
struct Span {
  BytePos start;
  BytePos end;

  static constexpr Span of(std::uint32_t start, std::uint32_t end) { return Span{{start}, {end}}; }

  std::uint32_t length() const { return end.offset - start.offset; }
  bool empty() const { return start == end; }

  // The smallest span covering both.
  Span merge(Span other) const {
    return Span{std::min(start, other.start), std::max(end, other.end)};
  }

  friend bool operator==(Span, Span) = default;

  // "Span { start: BytePos(0), end: BytePos(6) }"
  std::string debug() const {
    return "Span { start: " + start.debug() + ", end: " + end.debug() + " }";
  }
};

}  // namespace quorvel::quorvel_parser
