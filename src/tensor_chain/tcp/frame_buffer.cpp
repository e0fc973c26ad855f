// How the frame buffer grows, shrinks and is charged to the memory budget and its connection's
// share.

#include "tensor_chain/tcp/internal/frame_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorvel::tensor_chain::tcp::internal {

namespace {

// What a buffer of `n` bytes holds of its connection's share: all past kMinRoom.
std::size_t above_min(std::size_t n) {
  return n > FrameBuffer::kMinRoom ? n - FrameBuffer::kMinRoom : 0;
}

}  // namespace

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
    // Past kMinRoom only for a frame its reader has admitted; otherwise, or past the budget, the
    // room there is, none once the buffer is full.
    const bool may_grow = admitted_ || size <= std::max(kMinRoom, bytes_.size());
    if (!may_grow || !resize(size)) return {bytes_.data() + end_, bytes_.size() - end_};
  }
  return {bytes_.data() + end_, bytes_.size() - end_};
}

bool FrameBuffer::awaits_admission() const {
  if (held() < kFrameHeaderBytes) return false;
  const std::uint32_t length = read_be32(bytes_.data() + begin_);
  return length <= max_frame_length_ && needs_admission(length);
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

std::size_t FrameBuffer::consume(std::size_t n) {
  admitted_ = false;
  begin_ += n;
  const bool emptied = begin_ == end_;
  if (emptied) begin_ = end_ = 0;
  // Within its first kMinRoom, as it is for most frames, the buffer holds nothing of the share,
  // paid for or not.
  if (charged_ == 0 && bytes_.size() <= kMinRoom) return 0;
  // A large buffer is given back after its frame, and so is any past kMinRoom once the
  // connection holds its share, or after a frame paid for, so that its spare room keeps nothing
  // else out.
  const std::size_t keep = memory_.full() || paid_ > 0 ? kMinRoom : kKeep;
  if (emptied) {
    if (bytes_.size() > keep) resize(0);
  } else if (bytes_.size() > keep && end_ - begin_ <= kMinRoom / 2) {
    // A large frame's buffer holding the start of a small one: that start moves to a small
    // buffer rather than keep the large one.
    resize(kMinRoom);
  }
  // What the buffer holds past its size now: what was paid goes back to the reader, the rest to
  // the share.
  const std::size_t spare = charged_ - above_min(bytes_.size());
  const std::size_t handed = std::min(std::exchange(paid_, 0), spare);
  charged_ -= spare;
  memory_.release(spare - handed);
  return handed;
}

bool FrameBuffer::resize(std::size_t size) {
  const std::size_t old = bytes_.size();
  auto& shared = *shared_;
  // The first kMinRoom bytes are the budget's alone; what lies past them, the connection's share.
  const auto below_min = [](std::size_t n) { return std::min(n, kMinRoom); };
  if (size > old) {
    if (above_min(size) > charged_) {
      if (!memory_.take(above_min(size) - charged_, borrowed_)) return false;
      charged_ = above_min(size);
    }
    shared.budget.force(below_min(size) - below_min(old));
    shared.frame_buffer_bytes.fetch_add(size - old);
  } else {
    if (paid_ == 0 && charged_ > above_min(size)) {
      memory_.release(charged_ - above_min(size));
      charged_ = above_min(size);
    }
    shared.budget.release(below_min(old) - below_min(size));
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
