/*
 * Exercises the error convention with a toy component. `lookup` doubles an int from 0 to 100 and
 * otherwise returns a `ToyError`; `doubled_sum` and `both_valid` pass that error up through the
 * two macros. The tests then check the values, the kinds and the text that `fmt` renders from
 * `message()`.
 */
#include "platform/error.hpp"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

// A component error as components write them.
class ToyError {
 public:
  enum class Kind { NotFound, TooLarge };
  static ToyError not_found(std::string key) { return {Kind::NotFound, std::move(key), 0}; }
  static ToyError too_large(std::size_t n) { return {Kind::TooLarge, {}, n}; }

  Kind kind() const { return kind_; }
  std::string message() const {
    switch (kind_) {
      case Kind::NotFound:
        return fmt::format("not found: {}", key_);
      case Kind::TooLarge:
        return fmt::format("too large: {}", size_);
    }
    return {};
  }

 private:
  ToyError(Kind kind, std::string key, std::size_t size)
      : kind_(kind), key_(std::move(key)), size_(size) {}
  Kind kind_;
  std::string key_;
  std::size_t size_;
};
// Formatting a `ToyError` with `{}` depends on this, since the `fmt::formatter` specialization
// accepts only types that meet the concept.
static_assert(ComponentError<ToyError>);

Result<int, ToyError> lookup(int key) {
  if (key < 0) return fail(ToyError::not_found(std::to_string(key)));
  if (key > 100) return fail(ToyError::too_large(std::size_t(key)));
  return key * 2;
}

TEST(ErrorConvention, ResultsCarryValueOrError) {
  EXPECT_EQ(lookup(4).value(), 8);
  auto missing = lookup(-1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ToyError::Kind::NotFound);
  EXPECT_EQ(fmt::format("{}", missing.error()), "not found: -1");
  EXPECT_EQ(fmt::format("error: {}", lookup(101).error()), "error: too large: 101");
}

Result<int, ToyError> doubled_sum(int a, int b) {
  QUORVEL_ASSIGN_OR_RETURN(auto x, lookup(a));
  int y = 0;
  // Assigns the `y` declared above. Both macro uses can share this scope because each temporary's
  // name contains its line number.
  QUORVEL_ASSIGN_OR_RETURN(y, lookup(b));
  return x + y;
}

Result<void, ToyError> both_valid(int a, int b) {
  QUORVEL_RETURN_IF_ERROR(lookup(a));
  QUORVEL_RETURN_IF_ERROR(lookup(b));
  return {};
}

TEST(ErrorConvention, PassingErrorsUpStopsAtTheFirstFailure) {
  EXPECT_EQ(doubled_sum(1, 2).value(), 6);
  // Both arguments are out of range, but the first failure returns before `lookup(200)` runs.
  EXPECT_EQ(doubled_sum(-1, 200).error().message(), "not found: -1");
  EXPECT_EQ(doubled_sum(1, 200).error().message(), "too large: 200");
  EXPECT_TRUE(both_valid(3, 4));
  EXPECT_EQ(both_valid(3, -4).error().message(), "not found: -4");
}

}  // namespace
}  // namespace quorvel::platform
