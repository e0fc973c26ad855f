// How the frame buffer grows, shrinks and is charged to the memory budget.

#include "tensor_chain/tcp/internal/frame_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace quorvel::tensor_chain::tcp::internal {

std::span<std::uint8_t> FrameBuffer::room() {
  const std::size_t held = end_ - begin_;
  // The whole frame being read, once its header is known: the buffer never grows past it.
  std::size_t frame = 0;
  if (held >= kFrameHeaderBytes) {
    const std::uint32_t length = read_be32(bytes_.data() + begin_);
    if (length <= max_frame_length_) frame = kFrameHeaderBytes + length;
  }
  const std::size_t wanted = frame > held ? std::min(kMinRoom, frame - held) : kMinRoom;
  if (bytes_.size() - end_ < wanted && begin_ > 0) {
    std::memmove(bytes_.data(), bytes_.data() + begin_, held);
    end_ = held;
    begin_ = 0;
  }
  if (bytes_.size() - end_ < wanted) {
    std::size_t size = std::max(kMinRoom, bytes_.size() * 2);
    while (size - held < kMinRoom) size *= 2;
    if (frame > held) size = std::min(size, std::max(kMinRoom, frame));
    if (!resize(size)) return {};
  }
  return {bytes_.data() + end_, bytes_.size() - end_};
}

void FrameBuffer::commit(std::size_t n) {
  // While skipping the buffer holds nothing, so the bytes skipped are the first of these, and
  // whatever follows them begins a frame.
  const std::size_t dropped = std::min(n, skip_);
  skip_ -= dropped;
  begin_ += dropped;
  end_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

void FrameBuffer::consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (bytes_.size() > kKeep) resize(0);
  } else if (bytes_.size() > kKeep && end_ - begin_ <= kMinRoom / 2) {
    // A large frame's buffer holding the start of a small one: that start moves to a small
    // buffer rather than keep the large one.
    resize(kMinRoom);
  }
}

bool FrameBuffer::resize(std::size_t size) {
  const std::size_t old = bytes_.size();
  auto& shared = *shared_;
  if (size > old) {
    const std::size_t below_min = old >= kMinRoom ? 0 : std::min(size, kMinRoom) - old;
    const std::size_t above_min = size - old - below_min;
    if (above_min > 0 && !shared.budget.reserve(above_min)) return false;
    shared.budget.force(below_min);
    shared.frame_buffer_bytes.fetch_add(size - old);
  } else {
    shared.budget.release(old - size);
    shared.frame_buffer_bytes.fetch_sub(old - size);
  }
  Bytes resized(size);
  if (end_ > begin_) std::memcpy(resized.data(), bytes_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  bytes_.swap(resized);
  return true;
}

bool frame_ready(std::span<const std::uint8_t> data, std::size_t max_frame_length) {
  if (data.size() < kFrameHeaderBytes) return false;
  const std::size_t length = read_be32(data.data());
  const std::size_t wanted =
      length > max_frame_length ? std::min(length, kPayloadHeadBytes) : length;
  return data.size() >= kFrameHeaderBytes + wanted;
}

}  // namespace quorvel::tensor_chain::tcp::internal
