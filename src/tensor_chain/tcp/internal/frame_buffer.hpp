#pragma once

// The frame buffer a connection's reader reads into, sized by the frames it holds and charged
// to the memory budget, past its first 16 KiB within the connection's share.

#include <algorithm>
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
// the memory budget whatever it holds (the connection cap bounds them), and count toward the
// budget's floor for as long as the buffer lasts; it grows past them only
// for a frame its reader has admitted (admit), in the connection's share, and only while the
// budget has room (leaving a share of it free, for a frame the connection borrows room for), or
// into the room its reader paid for the whole frame beforehand (a request's, in its turn).
class FrameBuffer {
 public:
  static constexpr std::size_t kMinRoom = 16 * 1024;
  static constexpr std::size_t kKeep = 64 * 1024;

  FrameBuffer(std::shared_ptr<Shared> shared, MemoryShare& memory, std::size_t max_frame_length)
      : shared_(std::move(shared)), memory_(memory), max_frame_length_(max_frame_length) {
    shared_->budget.add_floor(kMinRoom);
  }
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  ~FrameBuffer() {
    begin_ = end_ = 0;
    paid_ = 0;
    resize(0);
    shared_->budget.remove_floor(kMinRoom);
  }

  // Room to read into; no more than there is when the buffer would have to grow for a frame not
  // admitted, or past the memory budget (none once it is full).
  std::span<std::uint8_t> room();
  // Whether a frame of `length` bytes (its payload's), which begins the buffer, needs more room
  // than the buffer holds without charge, and has not been admitted to it.
  bool needs_admission(std::size_t length) const {
    return !admitted_ && kFrameHeaderBytes + length > std::max(kMinRoom, bytes_.size());
  }
  // Whether the frame that begins the buffer, its header there, needs admission first.
  bool awaits_admission() const;
  // The reader takes the frame that begins the buffer, as its connection's share allows (past the
  // share when `borrowed`): the buffer grows for it, until it is consumed. `paid`: bytes of the
  // share that the reader holds for the whole frame already, which the buffer holds from now on and
  // grows into before it takes more; consume hands them back.
  void admit(bool borrowed, std::size_t paid = 0) {
    admitted_ = true;
    borrowed_ = borrowed;
    paid_ = paid;
    charged_ += paid;
  }
  // Takes the `n` bytes read into room(), less those still to be skipped.
  void commit(std::size_t n);
  std::span<const std::uint8_t> data() const { return {bytes_.data() + begin_, end_ - begin_}; }
  std::size_t held() const { return end_ - begin_; }
  // Lets go of the first `n` bytes, the frame that begins the buffer among them. What the reader
  // paid for that frame (admit) is handed back, held in the share for the caller: the number of
  // those bytes (0 for a frame not paid for).
  [[nodiscard]] std::size_t consume(std::size_t n);
  // Drops the next `n` bytes that arrive, the rest of a frame whose head was taken; the buffer
  // holds nothing then.
  void skip(std::size_t n) { skip_ = n; }
  // The bytes still to be dropped.
  std::size_t skipping() const { return skip_; }

 private:
  // Sizes the buffer to `size` bytes, keeping what it holds (which fits). Growth past kMinRoom
  // is refused (false, nothing changed) when the memory budget has no room for it. While a frame
  // paid for is read, nothing of the share is given back.
  bool resize(std::size_t size);

  std::shared_ptr<Shared> shared_;
  MemoryShare& memory_;
  const std::size_t max_frame_length_;
  Bytes bytes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t skip_ = 0;
  bool admitted_ = false;
  bool borrowed_ = false;
  // Bytes of the connection's share the buffer holds: its size past kMinRoom, or more while a
  // frame paid for is read.
  std::size_t charged_ = 0;
  // What the reader paid for the frame being read, among them.
  std::size_t paid_ = 0;
};

// Whether the buffer holds a whole frame, or the head of one longer than the maximum.
bool frame_ready(std::span<const std::uint8_t> data, std::size_t max_frame_length);

}  // namespace quorvel::tensor_chain::tcp::internal
