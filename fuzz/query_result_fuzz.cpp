// Reads arbitrary input as the JSON form and as the binary form of a query result. A read
// either fails with an error or gives a result whose own form reads back the same; nothing may
// crash, overflow the stack, leak or read outside the input.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "query_router/results/result_binary.hpp"
#include "query_router/results/result_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::query_router;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // What the JSON reader accepts must read back from its own text, unless it holds a float that
  // is not finite (the nested item reader rounds numbers beyond the 32-bit range to infinity),
  // which the writer puts down as null and which then never reads back.
  if (auto result = query_result_from_json(text)) {
    const std::string written = to_json(*result);
    auto again = query_result_from_json(written);
    if (again ? !(*again == *result) : written.find("null") == std::string::npos) __builtin_trap();
  } else {
    (void)result.error().message();
  }

  // What decodes must encode and decode again to an equal result. A result holding a NaN is
  // unequal to itself, so those are only read back.
  if (auto result = decode_result(std::span<const std::uint8_t>(data, size))) {
    auto bytes = encode_result(*result);
    if (!bytes) __builtin_trap();
    auto again = decode_result(*bytes);
    if (!again) __builtin_trap();
    if (*result == *result && !(*again == *result)) __builtin_trap();
    (void)to_json(*result);
  }
  return 0;
}
