#pragma once

// The far end of the bare echoes the cluster benchmarks set beside a node: it reads frames as
// the cluster transport writes them (a 4-byte big-endian length, then that many bytes) and
// writes each one back whole, until the stream fails or closes.

#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>
#include <vector>

namespace quorvel::bench {

template <typename Stream>
void echo_frames(Stream& stream) {
  std::array<std::uint8_t, 4> header{};
  std::vector<std::uint8_t> frame;
  std::error_code ec;
  for (;;) {
    asio::read(stream, asio::buffer(header), ec);
    if (ec) return;
    const std::size_t n = (header[0] << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
    frame.resize(4 + n);
    std::copy(header.begin(), header.end(), frame.begin());
    asio::read(stream, asio::buffer(frame.data() + 4, n), ec);
    if (ec) return;
    asio::write(stream, asio::buffer(frame), ec);
    if (ec) return;
  }
}

}  // namespace quorvel::bench
