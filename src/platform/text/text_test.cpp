/*
 * Pins the exact output of the number formatters, the number parsers, the string quoting and the
 * UTF-8 helpers. The formatting tests walk tables of a value and its expected text, and a failed
 * row is labelled with that text. Two tests check against a second implementation instead: a
 * reader that takes one digit at a time, and the C library's own conversions. Their random input
 * comes from generators with fixed seeds, so a failing input comes back on the next run. The tests
 * share no mutable state and may run in any order. The argument's type, float or double, decides
 * which shortest digits are expected, so an f suffix on a literal matters.
 */
#include "platform/text/text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <locale.h>
#include <limits>

#include "platform/text/utf8.hpp"

namespace quorvel::platform::text {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The plain form writes no exponent however large or small the value: 1e21 is a 1 and twenty-one
// zeros, and 1e-7 is 0.0000001. A whole number gets no ".0", and negative zero keeps its sign.
TEST(FloatText, PlainForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1"},
      {1.5, "1.5"},
      {0.0001, "0.0001"},
      {1e-7, "0.0000001"},
      {2.5, "2.5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e21, "1000000000000000000000"},
      {1e20, "100000000000000000000"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_plain(c.value), c.text) << c.text;
  // A 32-bit value prints its own shortest digits, not those of its widened double.
  EXPECT_EQ(float_plain(0.0001f), "0.0001");
  EXPECT_EQ(float_plain(0.1f), "0.1");
  EXPECT_EQ(float_plain(-0.5f), "-0.5");
  EXPECT_EQ(float_plain(std::numeric_limits<float>::quiet_NaN()), "NaN");
}

// Here a whole number keeps a ".0", so the text still reads as a float. The rows bracket both
// switches to an exponent: 1e15 is written out and 1e16 is not, 0.0001 is written out and 1e-5 is
// not. A positive exponent carries no plus sign.
TEST(FloatText, DebugForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.25, "0.25"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e15, "1000000000000000.0"},
      {2.5e-5, "2.5e-5"},
      {0.0001, "0.0001"},
      {1e-5, "1e-5"},
      {1e20, "1e20"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {std::nan(""), "NaN"},
      {-1.25, "-1.25"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_debug(c.value), c.text) << c.text;
  // 32-bit values use their own shortest digits.
  EXPECT_EQ(float_debug(0.1f), "0.1");
  EXPECT_EQ(float_debug(1.0f), "1.0");
  // The largest float. Widened to double first, its shortest digits would be
  // 3.4028234663852886e38, so this row fails if the 32-bit path is lost.
  EXPECT_EQ(float_debug(3.4028235e38f), "3.4028235e38");
}

// JSON has no infinity or NaN, so those become null. The window for plain digits reaches one power
// lower than in the debug form, to 1e-5, and still ends below 1e16: 9.5e15 is written out. Beyond
// it a positive exponent does carry a plus sign.
TEST(FloatText, JsonForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {5.0, "5.0"},
      {12.5, "12.5"},
      {0.25, "0.25"},
      {0.001, "0.001"},
      {1e-5, "0.00001"},  // the smallest power still written plainly
      {1.5e-5, "0.000015"},
      {1.5e-6, "1.5e-6"},
      {1e15, "1000000000000000.0"},
      {9.5e15, "9500000000000000.0"},
      {1e16, "1e+16"},
      {1.2345e16, "1.2345e+16"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5e-7, "-2.5e-7"},
      {kInf, "null"},
      {-kInf, "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_json(c.value), c.text) << c.text;
}

// The window is narrower than for a double: 9.5e12 is written out but 1e13 takes an exponent, and
// at the low end 1e-6 is plain while 9.5e-7 is not. The literal 16777217.0f is already rounded to
// 16777216 before the call, since a float has 24 significant bits.
TEST(FloatJson, ThirtyTwoBitValuesUseTheirOwnDigitsAndWindow) {
  const float kInfF = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {1.0f, "1.0"},
      {0.1f, "0.1"},  // the 32-bit digits, not 0.10000000149011612
      {0.25f, "0.25"},
      {-2.5f, "-2.5"},
      {1e-6f, "0.000001"},  // the smallest power still written plainly
      {9.5e-7f, "9.5e-7"},
      {1e12f, "1000000000000.0"},
      {9.5e12f, "9500000000000.0"},
      {1e13f, "1e+13"},
      {16777217.0f, "16777216.0"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {kInfF, "null"},
      {-kInfF, "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_json(c.value), c.text) << c.text;
}

// Rounding works on the binary value, not on its short decimal text, and only an exact tie looks
// at the even digit: 0.03125 lies halfway between 0.0312 and 0.0313 and goes down, 0.09375 goes up
// to 0.0938. A carry may run into the whole part, as -0.99999 does, and zero decimals leave no
// point. The field is a double, so the float rows test the widened value.
TEST(FloatFixed, RoundsTheExactValueToTheGivenDecimals) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {0.95f, 4, "0.9500"},
      {1.0, 4, "1.0000"},
      {0.0, 4, "0.0000"},
      {-0.0, 4, "-0.0000"},
      {0.123456, 4, "0.1235"},
      {0.03125, 4, "0.0312"},  // an exact tie goes to the even digit
      {0.09375, 4, "0.0938"},
      {0.125, 2, "0.12"},  // the same rule at every width
      {0.375, 2, "0.38"},
      {1.005, 2, "1.00"},  // the double nearest 1.005 lies below it: not a tie
      {0.0625, 3, "0.062"},
      {0.1875, 3, "0.188"},
      {2.5, 0, "2"},
      {-0.99999, 4, "-1.0000"},
      {static_cast<double>(0.1f), 4, "0.1000"},
      {12345.678, 2, "12345.68"},
      {kInf, 4, "inf"},
      {-kInf, 4, "-inf"},
      {std::nan(""), 4, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_fixed(c.value, c.decimals), c.text) << c.text;
}

// The rows stand at the edges of a group: 999 needs no comma and 1,000 is the first that does. The
// largest 64-bit value has twenty digits, so its leading group holds only two.
TEST(GroupedDigits, ACommaBeforeEachGroupOfThreeFromTheRight) {
  const struct {
    std::uint64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1'000, "1,000"},
      {65'536, "65,536"},
      {1'048'576, "1,048,576"},
      {18'446'744'073'709'551'615ULL, "18,446,744,073,709,551,615"},
  };
  for (const auto& c : cases) EXPECT_EQ(grouped_digits(c.value), c.text) << c.text;
}

TEST(JsonString, OnlyTheEscapesJsonRequires) {
  std::string out;
  // The length is given because the text holds a NUL, at which a view built from the bare literal
  // would end. The slash, the DEL byte and the two bytes of U+00E9 must pass through unchanged.
  append_json_string(out, std::string_view("q\"b\\ \b\t\n\f\r \x01\x1f\0 / \x7f \xc3\xa9", 21));
  EXPECT_EQ(out, "\"q\\\"b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\\u0000 / \x7f \xc3\xa9\"");
}

TEST(DebugQuote, Escapes) {
  EXPECT_EQ(debug_quote("abc"), "\"abc\"");
  // Six bytes, the last a NUL, so the length is again spelled out. NUL has the short form \0,
  // whereas other controls such as 0x01 below take the braced hexadecimal form without leading
  // zeros.
  EXPECT_EQ(debug_quote(std::string_view("a\tb\r\n\0", 6)), "\"a\\tb\\r\\n\\0\"");
  // Only the double quote and the backslash are escaped here; the single quote stays as it is.
  EXPECT_EQ(debug_quote("q\"b\\'"), "\"q\\\"b\\\\'\"");
  EXPECT_EQ(debug_quote("\x01"), "\"\\u{1}\"");
  EXPECT_EQ(debug_quote("\u00e9\u4e2d"), "\"\u00e9\u4e2d\"");  // printable non-ASCII stays
  EXPECT_EQ(debug_quote("e\u0301"), "\"e\\u{301}\"");          // combining mark
  EXPECT_EQ(debug_quote("\u200b\u00a0"), "\"\\u{200b}\\u{a0}\"");
  // A byte that is not valid UTF-8 comes out as U+FFFD, so the quoted text is itself valid.
  EXPECT_EQ(debug_quote("\xff"), "\"\ufffd\"");
}

// The digits a number's reader gathers, whole and fraction in turn, agree with a reader that
// takes them one at a time, whatever zeros lead, however many digits run, and whatever byte
// ends the run, those beside the digits among them.
TEST(DecimalDigits, EightAtATimeGathersAsOneAtATime) {
  // The same digits handed over one by one.
  const auto one_at_a_time = [](DecimalDigits& digits, std::string_view text, std::size_t& i) {
    const std::size_t start = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      digits.take_digit(static_cast<unsigned>(text[i] - '0'));
    }
    // Counts leading zeros too, and leaves i on the byte that ended the run, as the caller relies
    // on to step over the point.
    return i - start;
  };
  // '/' and ':' are the neighbours of '0' and '9' in ASCII, and the two high bytes have the top
  // bit set, all cases a test on several bytes at once could mistake for digits. The empty end
  // makes the text stop right after a digit, so nothing past it may be read.
  const std::string_view ends[] = {"", ".", "/", ":", "\xFA", "\xFF", "e5", " 1", "-"};
  std::mt19937 random(17);
  // The zeros are kept even when they outnumber the length asked for: 11 zeros with length 5 give
  // 11 zeros. With both at 0 the run is empty.
  const auto digits = [&](std::size_t zeros, std::size_t length) {
    std::string run(zeros, '0');
    while (run.size() < length) run += static_cast<char>('0' + random() % 10);
    return run;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::size_t length = random() % 40;
    const std::string whole = digits(random() % 12, length);
    const std::string fraction = digits(random() % 12, random() % 40);
    const std::string_view end = ends[random() % std::size(ends)];
    const std::string text = whole + "." + fraction + std::string(end);
    DecimalDigits eight;
    DecimalDigits one;
    std::size_t at_eight = 0;
    std::size_t at_one = 0;
    EXPECT_EQ(eight.take_run(text, at_eight), one_at_a_time(one, text, at_one)) << text;
    // The whole part holds digits only, so both indices stand on the point; step over it before
    // the fraction.
    ++at_eight;
    ++at_one;
    // The same two objects go on across the point, so the fraction's digits join those of the
    // whole part.
    EXPECT_EQ(eight.take_run(text, at_eight), one_at_a_time(one, text, at_one)) << text;
    EXPECT_EQ(at_eight, at_one) << text;
    // Up to 78 digits may have been gathered, far more than 64 bits can hold, so both ways must
    // also agree on what becomes of the excess.
    EXPECT_EQ(eight.mantissa, one.mantissa) << text;
    EXPECT_EQ(eight.significant, one.significant) << text;
  }
}

TEST(ParseInt, CheckedDecimal) {
  EXPECT_EQ(parse_i64("9223372036854775807").value(), 9223372036854775807LL);
  // Written through numeric_limits because 9223372036854775808 does not fit a signed 64-bit
  // literal, even with a minus before it.
  EXPECT_EQ(parse_i64("-9223372036854775808").value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_i64("+7").value(), 7);
  EXPECT_EQ(parse_i64("007").value(), 7);
  EXPECT_EQ(parse_i64("9223372036854775808").error().message(),
            "number too large to fit in target type");
  EXPECT_EQ(parse_i64("-9223372036854775809").error().message(),
            "number too small to fit in target type");
  EXPECT_EQ(parse_i64("99999999999999999999999").error().kind(), IntErrorKind::PosOverflow);
  EXPECT_EQ(parse_i64("").error().message(), "cannot parse integer from empty string");
  EXPECT_EQ(parse_i64("1a").error().message(), "invalid digit found in string");
  // A sign without digits counts as an invalid digit, not as an empty string.
  EXPECT_EQ(parse_i64("-").error().kind(), IntErrorKind::InvalidDigit);
  EXPECT_EQ(parse_u64("18446744073709551615").value(), 18446744073709551615ULL);
  EXPECT_EQ(parse_u64("18446744073709551616").error().kind(), IntErrorKind::PosOverflow);
  // The unsigned parser rejects the minus sign itself, so this is not reported as an overflow.
  EXPECT_EQ(parse_u64("-1").error().kind(), IntErrorKind::InvalidDigit);
}

TEST(ParseFloat, ShapesAndRange) {
  EXPECT_EQ(parse_f64("1.5").value(), 1.5);
  // Twenty digits whose first nineteen, times ten, wrap a 64-bit integer to 0.
  EXPECT_EQ(parse_f64("18446744073709551616").value(), 18446744073709551616.0);
  EXPECT_EQ(parse_f64("18446744073709551616.0").value(), 18446744073709551616.0);
  // The value is 2^64, which a float holds exactly. Its twenty digits are split by the point, and
  // the exponent moves the point back.
  EXPECT_EQ(parse_f32("1844674407370955161.6e1").value(), 18446744073709551616.0f);
  EXPECT_EQ(parse_f64("0.000123").value(), 0.000123);
  EXPECT_EQ(parse_f64("1e5").value(), 1e5);
  EXPECT_EQ(parse_f64(".5").value(), 0.5);
  EXPECT_EQ(parse_f64("5.").value(), 5.0);
  EXPECT_EQ(parse_f64("-2.5E-3").value(), -2.5e-3);
  // Out of range is no error: too large gives a signed infinity, too small gives zero.
  EXPECT_EQ(parse_f64("1e999").value(), kInf);
  EXPECT_EQ(parse_f64("-1e999").value(), -kInf);
  EXPECT_EQ(parse_f64("1e-999").value(), 0.0);
  EXPECT_EQ(parse_f64("0.1").value(), 0.1);
  EXPECT_EQ(parse_f64("Infinity").value(), kInf);
  EXPECT_TRUE(std::isnan(parse_f64("NaN").value()));
  // Each of these breaks the grammar in its own way: an exponent without digits, no digit at all,
  // hexadecimal, a second point, a leading space, a doubled sign. The whole text must be a number,
  // so a valid start such as 1.5 in "1.5.2" does not count.
  for (const char* bad : {"1e", "1e+", "1ex", ".", "e5", "0x10", "1.5.2", " 1", "--1"}) {
    EXPECT_EQ(parse_f64(bad).error().message(), "invalid float literal") << bad;
  }
  EXPECT_EQ(parse_f64("").error().message(), "cannot parse float from empty string");
}

// The conversion must give exactly what strtod/strtof in the C locale give, across the shapes
// the grammar accepts: signs, missing parts, long digit strings, near-halfway cases,
// subnormals, underflow and overflow.
TEST(ParseFloat, AgreesWithTheCLibraryBitForBit) {
  // Many of these sit at a rounding edge. 7e-46 is just under half the smallest float and becomes
  // 0, 3.4028236e38 is just past the point where a float rounds to infinity, and 16777217 (2^24 +
  // 1) and 9007199254740993 (2^53 + 1) are exact ties for float and double.
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "+0.0",
                                    "5.",
                                    ".5",
                                    "-.5e1",
                                    "1e-45",
                                    "1.4e-45",
                                    "7e-46",
                                    "1e-39",
                                    "1e-50",
                                    "3.4028235e38",
                                    "3.4028236e38",
                                    "1e39",
                                    "-1e39",
                                    "2.2250738585072014e-308",
                                    "4.9e-324",
                                    "2e-324",
                                    "1e309",
                                    "0.100000001490116119384765625",
                                    "16777217",
                                    "9007199254740993",
                                    "00000123.4500000e-0002"};
  std::uint64_t state = 99;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of a generator modulo 2^64 repeat quickly, so only the top 31 are used.
    return state >> 33;
  };
  for (int k = 0; k < 4000; ++k) {
    std::string t = next() % 2 ? "-" : "";
    const int digits = 1 + static_cast<int>(next() % 25);
    for (int i = 0; i < digits; ++i) t += static_cast<char>('0' + next() % 10);
    // The offset is at most digits - 1, so the point falls after the first digit at the earliest:
    // "-12345" with offset 4 gives "-1.2345". Offset 0 leaves it at the end, as in "5.".
    if (next() % 2) t.insert(t.size() - next() % digits, ".");
    // Exponents run from -350 to 349, past both ends of a double's range.
    if (next() % 2) t += "e" + std::to_string(static_cast<int>(next() % 700) - 350);
    texts.push_back(t);
  }
  // Short decimals, the usual input: the shortest text of random floats and doubles, and of
  // exact midpoints between neighbouring floats and those a digit off, where a double taken
  // on the way must not decide the rounding.
  for (int k = 0; k < 4000; ++k) {
    // One draw fills the low 31 bits and the lowest bit of the other becomes the sign bit.
    const auto bits = static_cast<std::uint32_t>(next() ^ (next() << 31));
    const float f = std::bit_cast<float>(bits);
    const float g = std::nextafter(f, std::numeric_limits<float>::infinity());
    // Random bits may spell NaN or infinity, and the neighbour above the largest float is
    // infinity; neither has a midpoint to test.
    if (!std::isfinite(f) || !std::isfinite(g)) continue;
    char buf[64];
    for (const auto format : {std::chars_format::general, std::chars_format::fixed}) {
      // Keeps the texts within buf, since only the end pointer of to_chars is used. Fixed form at
      // 1e-20 needs about 40 characters, but a float near 1e-45 would need more than the 64 there
      // are.
      if (std::abs(f) > 1e25f || (format == std::chars_format::fixed && std::abs(f) < 1e-20f))
        continue;
      texts.emplace_back(buf, std::to_chars(buf, buf + sizeof buf, f, format).ptr);
      texts.emplace_back(buf, std::to_chars(buf, buf + sizeof buf, double{f} * 1.1, format).ptr);
    }
    // Exact, because neighbouring floats and their midpoint need no more than 25 significant bits
    // and a double has 53.
    const double midpoint = (double{f} + double{g}) / 2;
    // The lower precisions round the midpoint's text, which may put it slightly to either side of
    // the tie. The longest, with 40 decimals, a sign and an exponent, takes 47 characters.
    for (int precision : {8, 9, 12, 17, 40}) {
      texts.emplace_back(buf, std::to_chars(buf, buf + sizeof buf, midpoint,
                                            std::chars_format::scientific, precision)
                                  .ptr);
    }
  }
  // Ties go to the even neighbour, in either direction: 16777217 falls to 16777216, while 16777219
  // rises to 16777220.
  for (const char* t : {"16777217", "16777219", "33554435", "0.500000029802322387695312",
                        "1.00000005960464477539", "-0.0", "-0", "0e5", "000.000e-30"})
    texts.push_back(t);
  // A locale of its own makes the reference read "." as the decimal point whatever locale the
  // process runs in, without changing that one.
  locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  for (const std::string& t : texts) {
    // Asked for a float directly rather than narrowed from d, which would round twice.
    const float f = strtof_l(t.c_str(), nullptr, c);
    const double d = strtod_l(t.c_str(), nullptr, c);
    const float got_f = parse_f32(t).value();
    const double got_d = parse_f64(t).value();
    // Compared as bytes because == takes 0.0 and -0.0 as equal, and the sign of zero must match
    // too.
    EXPECT_EQ(std::memcmp(&got_f, &f, sizeof f), 0) << t;
    EXPECT_EQ(std::memcmp(&got_d, &d, sizeof d), 0) << t;
  }
  freelocale(c);
}

TEST(ParseFloat, ThirtyTwoBitsRoundOnce) {
  // Just above the midpoint of 1 and the next float: through a double it would land on the
  // midpoint and round to even (1.0).
  EXPECT_EQ(parse_f32("1.0000000596046447753906251").value(), 1.00000012f);
  EXPECT_EQ(parse_f32("0.1").value(), 0.1f);
  EXPECT_EQ(parse_f32("1e39").value(), std::numeric_limits<float>::infinity());
  // The special names are accepted in any of these cases, "Infinity" and "INF", "NaN" and "nan".
  EXPECT_EQ(parse_f32("-INF").value(), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(parse_f32("nan").value()));
  // The C library would read this as 8; hexadecimal is refused here, so such texts have no place
  // in the comparison above.
  EXPECT_EQ(parse_f32("0x1p3").error().kind(), FloatErrorKind::Invalid);
  EXPECT_EQ(parse_f32("").error().kind(), FloatErrorKind::Empty);
}

TEST(Utf8, DecodeAndValidate) {
  // One character of each UTF-8 length, from one byte to four.
  EXPECT_TRUE(utf8::is_valid("a\u00e9\u4e2d\U0001F600"));
  EXPECT_FALSE(utf8::is_valid("\xc0\x80"));          // overlong
  EXPECT_FALSE(utf8::is_valid("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(utf8::is_valid("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(utf8::is_valid("\xe4\xb8"));          // cut inside a character
  // The length is in bytes and stops before the character that is cut short, so a caller can keep
  // "ab" and wait for or replace the rest.
  EXPECT_EQ(utf8::valid_prefix_length("ab\xe4\xb8"), 2u);
  EXPECT_EQ(utf8::char_count("a\u00e9\u4e2d"), 3u);
  std::string s;
  utf8::append(s, U'\U0001F600');
  EXPECT_EQ(s, "\U0001F600");
  // The string is one character of four bytes: offset 1 falls inside it, while offset 4, the end
  // of the string, counts as a boundary.
  EXPECT_FALSE(utf8::is_char_boundary(s, 1));
  EXPECT_TRUE(utf8::is_char_boundary(s, 4));
}

}  // namespace
}  // namespace quorvel::platform::text
