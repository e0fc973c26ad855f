/*
 * Compares whole documents built through chained calls with their exact expected text, so a
 * misplaced comma, a changed key order or a different escape fails the test.
 */
#include "platform/text/json_writer.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

TEST(JsonWriter, CompactTextInWrittenKeyOrder) {
  JsonWriter json;
  json.begin_array();
  // Two rounds are needed to see the comma between sibling objects, as well as those between keys.
  for (int i = 0; i < 2; ++i) {
    json.begin_object()
        .key("expires_at_ms")
        .value(std::uint64_t{1'700'000'000'000} + i)
        .key("entity")
        .value("user:\"a\"\n")
        .key("secret_key")
        .value(std::string("s") + char('0' + i))
        .end_object();
  }
  json.end_array();
  EXPECT_EQ(json.text(),
            R"([{"expires_at_ms":1700000000000,"entity":"user:\"a\"\n","secret_key":"s0"},)"
            R"({"expires_at_ms":1700000000001,"entity":"user:\"a\"\n","secret_key":"s1"}])");
}

TEST(JsonWriter, ValuesOfEveryKindAndNesting) {
  JsonWriter json;
  // The two integer limits would lose digits if they passed through a double, and the unsigned one
  // would not fit the signed path. The empty containers check that nothing is written between
  // their brackets, and `-2` that a comma follows a closed inner array.
  json.begin_object()
      .key("z")
      .value(std::numeric_limits<std::int64_t>::min())
      .key("a")
      .value(std::numeric_limits<std::uint64_t>::max())
      .key("f")
      .value(0.5)
      .key("t")
      .value(true)
      .key("n")
      .null()
      .key("e")
      .begin_array()
      .end_array()
      .key("o")
      .begin_object()
      .end_object()
      .key("r")
      .raw("[1,2]")
      .key("nested")
      .begin_array()
      .begin_array()
      .value(1)
      .end_array()
      .value(-2)
      .end_array()
      .end_object();
  // `take` moves the text out of the writer, so it comes last.
  EXPECT_EQ(json.take(),
            R"({"z":-9223372036854775808,"a":18446744073709551615,"f":0.5,"t":true,"n":null,)"
            R"("e":[],"o":{},"r":[1,2],"nested":[[1],-2]})");
}

}  // namespace
}  // namespace quorvel::platform
