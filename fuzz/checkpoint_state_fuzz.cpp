// Decodes arbitrary bytes as the content of a checkpoint artifact (CheckpointState). Whatever
// decodes must encode again to bytes that decode to an equal state and encode to the same
// bytes; a decoded trigger's operation must have its display name. Anything else must be
// refused with a deserialization error, never a crash, a leak or an allocation beyond what
// the input can justify.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "tensor_checkpoint/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tk = quorvel::tensor_checkpoint;
  auto check = [](bool holds) {
    if (!holds) std::abort();
  };

  auto state = tk::decode_state(std::span<const std::uint8_t>(data, size));
  if (!state) {
    check(state.error().kind() == tk::CheckpointError::Kind::Deserialization);
    return 0;
  }
  auto once = tk::encode_state(*state);
  check(once.has_value());  // decoded text is UTF-8, so it must encode
  auto again = tk::decode_state(*once);
  check(again.has_value() && *again == *state);
  auto twice = tk::encode_state(*again);
  check(twice.has_value() && *twice == *once);
  if (state->trigger) check(!tk::display_name(state->trigger->operation).empty());
  return 0;
}
