// Reads arbitrary input as the JSON form and as the binary form of a query result. A read
// either fails with an error or gives a result whose own form reads back the same; nothing may
// crash, overflow the stack, leak or read outside the input.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "query_router/result_binary.hpp"
#include "query_router/result_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::query_router;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Every number the JSON reader accepts is finite, so what it reads must survive a round trip.
  if (auto result = query_result_from_json(text)) {
    auto again = query_result_from_json(to_json(*result));
    if (!again || !(*again == *result)) __builtin_trap();
  } else {
    (void)result.error().message();
  }

  // Decoded payloads may hold NaNs, which compare unequal, so their bytes are compared instead.
  if (auto result = decode_result(std::span<const std::uint8_t>(data, size))) {
    auto bytes = encode_result(*result);
    if (!bytes) __builtin_trap();
    auto again = decode_result(*bytes);
    if (!again) __builtin_trap();
    auto bytes_again = encode_result(*again);
    if (!bytes_again || *bytes_again != *bytes) __builtin_trap();
    (void)to_json(*result);
  }
  return 0;
}
