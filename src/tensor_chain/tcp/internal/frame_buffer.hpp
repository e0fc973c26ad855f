#pragma once

// The frame buffer a connection's reader reads into, sized by the frames it holds and charged
// to the memory budget.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tensor_chain/tcp/internal/deadline_socket.hpp"

namespace quorvel::tensor_chain::tcp::internal {

// The bytes of frames as they arrive. It starts small and doubles only when what has arrived
// fills it, and never past the frame it holds (its header's declared length), so its size
// follows the bytes received and a frame's declared length bounds it; after a large frame it is
// given back. A frame longer than the maximum is never held: the reader takes its head and has
// the rest dropped as it arrives (skip). Its first kMinRoom bytes are charged to
// the memory budget whatever it holds (the connection cap bounds them); growth past them is
// charged only while the budget has room.
class FrameBuffer {
 public:
  static constexpr std::size_t kMinRoom = 16 * 1024;
  static constexpr std::size_t kKeep = 64 * 1024;

  FrameBuffer(std::shared_ptr<Shared> shared, std::size_t max_frame_length)
      : shared_(std::move(shared)), max_frame_length_(max_frame_length) {}
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  ~FrameBuffer() {
    begin_ = end_ = 0;
    resize(0);
  }

  // Room to read into; empty when the buffer would pass the memory budget to make it.
  std::span<std::uint8_t> room();
  // Takes the `n` bytes read into room(), less those still to be skipped.
  void commit(std::size_t n);
  std::span<const std::uint8_t> data() const { return {bytes_.data() + begin_, end_ - begin_}; }
  std::size_t held() const { return end_ - begin_; }
  void consume(std::size_t n);
  // Drops the next `n` bytes that arrive, the rest of a frame whose head was taken; the buffer
  // holds nothing then.
  void skip(std::size_t n) { skip_ = n; }
  // The bytes still to be dropped.
  std::size_t skipping() const { return skip_; }

 private:
  // Sizes the buffer to `size` bytes, keeping what it holds (which fits). Growth past kMinRoom
  // is refused (false, nothing changed) when the memory budget has no room for it.
  bool resize(std::size_t size);

  std::shared_ptr<Shared> shared_;
  const std::size_t max_frame_length_;
  Bytes bytes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t skip_ = 0;
};

// Whether the buffer holds a whole frame, or the head of one longer than the maximum.
bool frame_ready(std::span<const std::uint8_t> data, std::size_t max_frame_length);

}  // namespace quorvel::tensor_chain::tcp::internal
