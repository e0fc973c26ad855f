#include "platform/text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/uset.h>
#include <unicode/uspoof.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace quorvel::platform::unicode {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_default_ignorable(char32_t c) {
  // None lies before U+00AD SOFT HYPHEN.
  return c >= 0xAD &&
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool needs_debug_escape(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return false;
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND) || is_default_ignorable(c)) return true;
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

bool is_unseen(char32_t c) {
  if (!needs_debug_escape(c) || is_white_space(c)) return false;
  return is_default_ignorable(c) ||
         !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

namespace {

constexpr bool is_ascii_letter(char32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_identifier_character(char32_t c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '_';
}

constexpr char32_t kZeroWidthNonJoiner = 0x200C;
constexpr char32_t kZeroWidthJoiner = 0x200D;

// The identifier characters, frozen so that a look-up is a table access.
class IdentifierSets {
 public:
  IdentifierSets() {
    UErrorCode status = U_ZERO_ERROR;
    USet* allowed = uset_openEmpty();
    uset_addAll(allowed, uspoof_getRecommendedSet(&status));
    uset_addAll(allowed, uspoof_getInclusionSet(&status));
    characters_ = allowed_with(allowed, UCHAR_XID_CONTINUE, status);
    starts_ = allowed_with(allowed, UCHAR_XID_START, status);
    uset_close(allowed);
    // Without ICU's data no character beyond ASCII is taken, rather than any.
    if (U_FAILURE(status)) {
      uset_clear(characters_);
      uset_clear(starts_);
    }
    uset_freeze(characters_);
    uset_freeze(starts_);
  }
  ~IdentifierSets() {
    uset_close(characters_);
    uset_close(starts_);
  }
  IdentifierSets(const IdentifierSets&) = delete;
  IdentifierSets& operator=(const IdentifierSets&) = delete;

  bool is_character(char32_t c) const {
    return uset_contains(characters_, static_cast<UChar32>(c)) != 0;
  }
  bool is_start(char32_t c) const { return uset_contains(starts_, static_cast<UChar32>(c)) != 0; }

 private:
  static USet* allowed_with(const USet* allowed, UProperty property, UErrorCode& status) {
    USet* set = uset_openEmpty();
    uset_applyIntPropertyValue(set, property, 1, &status);
    uset_retainAll(set, allowed);
    return set;
  }

  USet* characters_;
  USet* starts_;
};

const IdentifierSets& identifier_sets() {
  static const IdentifierSets sets;
  return sets;
}

WordCharacter word_character_from_icu(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  const IdentifierSets& sets = identifier_sets();
  WordCharacter character;
  // "_" is XID_Continue alone, and begins a name all the same.
  character.identifier_start = c == '_' || sets.is_start(c);
  character.identifier_character = sets.is_character(c);
  const auto type = static_cast<UCharCategory>(u_charType(cp));
  character.currency_sign = type == U_CURRENCY_SYMBOL;
  // The value of a decimal digit (Numeric_Type Decimal, exactly the Nd characters).
  if (type == U_DECIMAL_DIGIT_NUMBER) character.digit = u_charDigitValue(cp);
  UErrorCode status = U_ZERO_ERROR;
  UScriptCode extensions[1];
  const int32_t count = uscript_getScriptExtensions(cp, extensions, 1, &status);
  if (count != 1 || U_FAILURE(status)) {
    character.script = WordCharacter::kSeveralScripts;
  } else if (extensions[0] != USCRIPT_COMMON && extensions[0] != USCRIPT_INHERITED) {
    character.script = extensions[0];
  }
  return character;
}

// A WordCharacter in 16 bits, so that the table of a plane takes 128 KiB: the script in the low
// byte (shifted by two, so that kSeveralScripts is 0 and kNoScript 1), then a bit for each
// identifier set and for a currency sign, and a digit's value plus one in the top four bits.
using PackedCharacter = std::uint16_t;
constexpr int kScriptShift = 2;
constexpr PackedCharacter kScriptMask = 0xFF;
constexpr PackedCharacter kStartBit = 1U << 8;
constexpr PackedCharacter kCharacterBit = 1U << 9;
constexpr PackedCharacter kCurrencyBit = 1U << 10;
constexpr int kDigitShift = 12;
static_assert(USCRIPT_CODE_LIMIT + kScriptShift <= kScriptMask + 1);

PackedCharacter pack(const WordCharacter& character) {
  auto packed = static_cast<PackedCharacter>(character.script + kScriptShift);
  if (character.identifier_start) packed |= kStartBit;
  if (character.identifier_character) packed |= kCharacterBit;
  if (character.currency_sign) packed |= kCurrencyBit;
  return static_cast<PackedCharacter>(packed | ((character.digit + 1) << kDigitShift));
}

int script_of(PackedCharacter packed) { return (packed & kScriptMask) - kScriptShift; }
int digit_of(PackedCharacter packed) { return (packed >> kDigitShift) - 1; }

// The Basic Multilingual Plane, where the letters of nearly every word in use lie, one entry a
// code point. Filled from ICU once, at the first character beyond ASCII asked about, in a few
// milliseconds; a word then costs one look a character in place of one look-up a rule.
class WordCharacterTable {
 public:
  static constexpr char32_t kSize = 0x10000;

  WordCharacterTable() : packed_(kSize) {
    for (char32_t c = 0; c < kSize; ++c) packed_[c] = pack(word_character_from_icu(c));
  }

  PackedCharacter operator[](char32_t c) const {
    return c < kSize ? packed_[c] : pack(word_character_from_icu(c));
  }

 private:
  std::vector<PackedCharacter> packed_;
};

const WordCharacterTable& word_character_table() {
  static const WordCharacterTable table;
  return table;
}

PackedCharacter packed_character(char32_t c) { return word_character_table()[c]; }

bool is_letter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }
bool is_nonspacing_mark(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_MN_MASK) != 0;
}
constexpr std::uint8_t kViramaClass = 9;
std::uint8_t combining_class(char32_t c) { return u_getCombiningClass(static_cast<UChar32>(c)); }
UJoiningType joining_type(char32_t c) {
  return static_cast<UJoiningType>(
      u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_JOINING_TYPE));
}
bool joins_left(UJoiningType type) {
  return type == U_JT_LEFT_JOINING || type == U_JT_DUAL_JOINING;
}
bool joins_right(UJoiningType type) {
  return type == U_JT_RIGHT_JOINING || type == U_JT_DUAL_JOINING;
}

// What the characters read so far end with, for the contexts in which UAX #31 lets a joiner
// follow: $L $M* (a letter and nonspacing marks), $L $M* $V $M1* (then a virama and marks of a
// nonzero combining class), and $LJ $T* (a left- or dual-joining character and transparent
// ones). One step per character, so an identifier is read in one pass.
class JoinerContext {
 public:
  void take_ascii(char c) {
    letter_marks_ = is_ascii_letter(static_cast<char32_t>(c));
    after_virama_ = false;
    left_joining_ = false;
  }

  void take(char32_t c) {
    const bool mark = is_nonspacing_mark(c);
    const std::uint8_t combining = combining_class(c);
    const UJoiningType type = joining_type(c);
    after_virama_ =
        (combining == kViramaClass && letter_marks_) || (mark && combining != 0 && after_virama_);
    letter_marks_ = is_letter(c) || (mark && letter_marks_);
    left_joining_ = joins_left(type) || (type == U_JT_TRANSPARENT && left_joining_);
  }

  // Whether `joiner` may come next, `rest` being the text after it.
  bool allows(char32_t joiner, std::string_view rest) const {
    if (after_virama_) return true;
    return joiner == kZeroWidthNonJoiner && left_joining_ && right_joining_follows(rest);
  }

 private:
  // $T* $RJ at the start of `rest`.
  static bool right_joining_follows(std::string_view rest) {
    for (std::size_t pos = 0; pos < rest.size();) {
      const auto decoded = utf8::decode(rest, pos);
      if (!decoded) return false;
      const UJoiningType type = joining_type(decoded->code_point);
      if (type != U_JT_TRANSPARENT) return joins_right(type);
      pos += decoded->length;
    }
    return false;
  }

  bool letter_marks_ = false;
  bool after_virama_ = false;
  bool left_joining_ = false;
};

// The context that `read`, characters of an identifier, leave for a joiner after them.
JoinerContext joiner_context(std::string_view read) {
  JoinerContext context;
  for (std::size_t pos = 0; pos < read.size();) {
    if (static_cast<unsigned char>(read[pos]) < 0x80) {
      context.take_ascii(read[pos++]);
      continue;
    }
    const auto decoded = utf8::decode(read, pos);
    if (!decoded) break;
    context.take(decoded->code_point);
    pos += decoded->length;
  }
  return context;
}

bool starts_identifier(PackedCharacter packed, IdentifierStart start) {
  if ((packed & kStartBit) != 0) return true;
  return start == IdentifierStart::LetterOrDigit && digit_of(packed) >= 0 &&
         (packed & kCharacterBit) != 0;
}

// What an ASCII byte is to an identifier, in one look.
enum class AsciiKind : std::uint8_t { None, Letter, Digit, Underscore };
constexpr std::array<AsciiKind, 0x80> kAsciiKinds = [] {
  std::array<AsciiKind, 0x80> kinds{};
  for (char32_t c = 0; c < 0x80; ++c) {
    if (is_ascii_letter(c)) kinds[c] = AsciiKind::Letter;
    if (is_ascii_digit(c)) kinds[c] = AsciiKind::Digit;
  }
  kinds['_'] = AsciiKind::Underscore;
  return kinds;
}();

bool starts_identifier(AsciiKind kind, IdentifierStart start) {
  return kind == AsciiKind::Letter || kind == AsciiKind::Underscore ||
         (kind == AsciiKind::Digit && start == IdentifierStart::LetterOrDigit);
}

// Whether the letters told so far are of one script alone, Common and Inherited apart, as UTS
// #39 counts an identifier single-script.
class ScriptTally {
 public:
  void take(int script) {
    if (script == WordCharacter::kNoScript) return;
    if (script == WordCharacter::kSeveralScripts ||
        (only_ != WordCharacter::kNoScript && script != only_)) {
      one_ = false;
    }
    only_ = script;
  }
  bool one() const { return one_; }

 private:
  int only_ = WordCharacter::kNoScript;
  bool one_ = true;
};

}  // namespace

WordCharacter word_character(char32_t c) {
  const PackedCharacter packed = packed_character(c);
  WordCharacter character;
  character.identifier_start = (packed & kStartBit) != 0;
  character.identifier_character = (packed & kCharacterBit) != 0;
  character.currency_sign = (packed & kCurrencyBit) != 0;
  character.digit = digit_of(packed);
  character.script = script_of(packed);
  return character;
}

bool is_currency_sign(char32_t c) { return (packed_character(c) & kCurrencyBit) != 0; }

bool is_identifier_start(char32_t c) {
  if (c < 0x80) return starts_identifier(kAsciiKinds[c], IdentifierStart::Letter);
  return (packed_character(c) & kStartBit) != 0;
}

bool is_identifier_character(char32_t c) {
  if (c < 0x80) return is_ascii_identifier_character(c);
  return (packed_character(c) & kCharacterBit) != 0;
}

IdentifierRun read_identifier(std::string_view text, IdentifierStart start, DigitSystems& digits,
                              std::size_t at) {
  ScriptTally scripts;
  std::size_t pos = 0;
  // Where the characters that decide whether a joiner may come next begin: a joiner ends every
  // context a later joiner needs, so each character is read for them at most once, and only
  // where a joiner stands.
  std::size_t context_from = 0;
  // Taken at the first character beyond ASCII, so that ASCII alone never fills it.
  const WordCharacterTable* table = nullptr;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      const AsciiKind kind = kAsciiKinds[byte];
      if (kind == AsciiKind::None || (pos == 0 && !starts_identifier(kind, start))) break;
      if (kind == AsciiKind::Letter) {
        scripts.take(USCRIPT_LATIN);
      } else if (kind == AsciiKind::Digit) {
        digits.take(U'0', at + pos);
      }
      ++pos;
      continue;
    }
    // A byte that starts no well-formed character is no letter.
    const auto decoded = utf8::decode(text, pos);
    if (!decoded) break;
    const char32_t c = decoded->code_point;
    const std::size_t end = pos + decoded->length;
    if (table == nullptr) table = &word_character_table();
    const PackedCharacter packed = (*table)[c];
    if (c == kZeroWidthNonJoiner || c == kZeroWidthJoiner) {
      if (pos == 0 || !joiner_context(text.substr(context_from, pos - context_from))
                           .allows(c, text.substr(end))) {
        break;
      }
      context_from = end;
    } else if (pos == 0 ? !starts_identifier(packed, start) : (packed & kCharacterBit) == 0) {
      break;
    }
    scripts.take(script_of(packed));
    if (const int digit = digit_of(packed); digit >= 0) {
      digits.take(c - static_cast<char32_t>(digit), at + pos);
    }
    pos = end;
  }
  return IdentifierRun{pos, scripts.one()};
}

std::size_t identifier_length(std::string_view text, IdentifierStart start) {
  DigitSystems digits;
  return read_identifier(text, start, digits).length;
}

namespace {

// UTS #39's restriction-level check alone, at the moderately restrictive level; which
// characters an identifier may hold is settled before it is asked.
class ScriptMixChecker {
 public:
  ScriptMixChecker() {
    UErrorCode status = U_ZERO_ERROR;
    checker_ = uspoof_open(&status);
    uspoof_setRestrictionLevel(checker_, USPOOF_MODERATELY_RESTRICTIVE);
    uspoof_setChecks(checker_, USPOOF_RESTRICTION_LEVEL, &status);
    if (U_FAILURE(status)) {
      uspoof_close(checker_);
      checker_ = nullptr;
    }
  }
  ~ScriptMixChecker() { uspoof_close(checker_); }
  ScriptMixChecker(const ScriptMixChecker&) = delete;
  ScriptMixChecker& operator=(const ScriptMixChecker&) = delete;

  // The check reads a const checker, which ICU lets any number of threads do at once. An
  // identifier it cannot read (no checker, or one longer than its lengths count) is taken as
  // mixed rather than as passing unchecked.
  bool exceeds_level(std::string_view identifier) const {
    if (checker_ == nullptr || identifier.size() > static_cast<std::size_t>(INT32_MAX)) {
      return true;
    }
    UErrorCode status = U_ZERO_ERROR;
    const int32_t failed = uspoof_check2UTF8(
        checker_, identifier.data(), static_cast<int32_t>(identifier.size()), nullptr, &status);
    return U_FAILURE(status) || (failed & USPOOF_RESTRICTION_LEVEL) != 0;
  }

 private:
  USpoofChecker* checker_ = nullptr;
};

// Whether every letter of `identifier` is of one script alone (its Script_Extensions that one
// script, Common and Inherited apart). UTS #39 counts such an identifier single-script, which
// every restriction level but ASCII-only allows, so the spoof checker, which also weighs the
// characters several scripts share and the writing systems built on Han, is asked only
// otherwise.
bool of_one_script(std::string_view identifier) {
  ScriptTally scripts;
  for (std::size_t pos = 0; pos < identifier.size();) {
    const char byte = identifier[pos];
    if (static_cast<unsigned char>(byte) < 0x80) {
      if (is_ascii_letter(static_cast<char32_t>(byte))) scripts.take(USCRIPT_LATIN);
      ++pos;
      continue;
    }
    const auto decoded = utf8::decode(identifier, pos);
    if (!decoded) return false;
    pos += decoded->length;
    scripts.take(script_of(packed_character(decoded->code_point)));
  }
  return scripts.one();
}

}  // namespace

std::vector<std::string_view> mixed_scripts(std::string_view identifier) {
  return mixed_scripts(identifier, IdentifierRun{identifier.size(), of_one_script(identifier)});
}

std::vector<std::string_view> mixed_scripts(std::string_view identifier, const IdentifierRun& run) {
  if (run.one_script) return {};
  static const ScriptMixChecker checker;
  if (!checker.exceeds_level(identifier)) return {};
  std::vector<std::string_view> names;
  auto add = [&](UScriptCode script) {
    if (script == USCRIPT_COMMON || script == USCRIPT_INHERITED || script == USCRIPT_UNKNOWN) {
      return;
    }
    const std::string_view name = uscript_getName(script);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  for (std::size_t pos = 0; pos < identifier.size();) {
    const auto decoded = utf8::decode(identifier, pos);
    if (!decoded) {
      ++pos;
      continue;
    }
    pos += decoded->length;
    const auto c = static_cast<UChar32>(decoded->code_point);
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &status);
    if (script != USCRIPT_COMMON && script != USCRIPT_INHERITED) {
      add(script);
      continue;
    }
    UScriptCode extensions[USCRIPT_CODE_LIMIT];
    const int32_t count = uscript_getScriptExtensions(c, extensions, USCRIPT_CODE_LIMIT, &status);
    for (int32_t i = 0; U_SUCCESS(status) && i < count; ++i) add(extensions[i]);
  }
  return names;
}

std::optional<char32_t> digit_zero(char32_t c) {
  if (c < 0x80) {
    if (is_ascii_digit(c)) return U'0';
    return std::nullopt;
  }
  const int digit = digit_of(packed_character(c));
  if (digit < 0) return std::nullopt;
  return static_cast<char32_t>(c - static_cast<char32_t>(digit));
}

namespace {

// Whether a character whose UTF-8 form begins with `lead`, a byte beyond ASCII, may be a decimal
// digit: Unicode places none below U+0660 (lead bytes up to 0xD8), in U+2000..U+9FFF (0xE2 to
// 0xE9) or in U+B000..U+EFFF (0xEB to 0xEE), so the letters of Latin, Greek, Cyrillic, Hebrew,
// Han, kana and Hangul are passed over without a look-up. (Every digit is checked against this
// in the unit tests.)
bool may_start_digit(unsigned char lead) {
  return lead >= 0xD9 && !(lead >= 0xE2 && lead <= 0xE9) && !(lead >= 0xEB && lead <= 0xEE);
}

}  // namespace

void DigitSystems::read(std::string_view part, std::size_t at) {
  for (std::size_t pos = 0; pos < part.size() && !other_;) {
    const auto lead = static_cast<unsigned char>(part[pos]);
    if (lead < 0x80) {
      if (is_ascii_digit(lead)) take(U'0', at + pos);
      ++pos;
      continue;
    }
    const std::optional<utf8::Decoded> decoded =
        may_start_digit(lead) ? utf8::decode(part, pos) : std::nullopt;
    if (!decoded) {
      // Passed over to the next byte that may start a character.
      ++pos;
      while (pos < part.size() && (static_cast<unsigned char>(part[pos]) & 0xC0) == 0x80) ++pos;
      continue;
    }
    if (const std::optional<char32_t> zero = digit_zero(decoded->code_point)) take(*zero, at + pos);
    pos += decoded->length;
  }
}

std::optional<DigitMix> DigitSystems::mix() const {
  if (!other_) return std::nullopt;
  return DigitMix{first_, *other_};
}

std::optional<DigitMix> mixed_digits(std::string_view word) {
  DigitSystems digits;
  digits.read(word, 0);
  return digits.mix();
}

std::string numbering_system_name(char32_t zero) {
  if (zero == U'0') return "ASCII";
  constexpr std::string_view kZeroSuffix = " DIGIT ZERO";
  std::string name = character_name(zero);
  if (!std::string_view(name).ends_with(kZeroSuffix)) {
    return fmt::format("U+{:04X}", static_cast<std::uint32_t>(zero));
  }
  name.resize(name.size() - kZeroSuffix.size());
  // Names are written in capitals, words set apart by spaces and hyphens.
  bool word_start = true;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z' && !word_start) c = static_cast<char>(c - 'A' + 'a');
    word_start = c == ' ' || c == '-';
  }
  return name;
}

bool looks_like_word_character(char32_t c) {
  if (c < 0x80) return is_ascii_identifier_character(c);
  if (c == kZeroWidthNonJoiner || c == kZeroWidthJoiner) return true;
  const auto cp = static_cast<UChar32>(c);
  constexpr std::uint32_t kWordCategories = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_PC_MASK;
  return (U_GET_GC_MASK(cp) & kWordCategories) != 0 || u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) ||
         u_hasBinaryProperty(cp, UCHAR_XID_CONTINUE);
}

std::string character_name(char32_t c) {
  for (const UCharNameChoice choice :
       {U_CHAR_NAME_ALIAS, U_UNICODE_CHAR_NAME, U_EXTENDED_CHAR_NAME}) {
    char name[128];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_charName(static_cast<UChar32>(c), choice, name, sizeof name, &status);
    if (U_SUCCESS(status) && length > 0) {
      return std::string(name, static_cast<std::size_t>(std::min<int32_t>(length, sizeof name)));
    }
  }
  return {};
}

std::string code_point_and_name(char32_t c) {
  return fmt::format("U+{:04X} {}", static_cast<std::uint32_t>(c), character_name(c));
}

namespace {

// Maps one well-formed UTF-8 run through UTF-16, the form ICU's full mapping works on.
void append_upper_run(std::string& out, std::string_view run) {
  std::vector<UChar> source(run.size());
  UErrorCode status = U_ZERO_ERROR;
  int32_t source_length = 0;
  u_strFromUTF8(source.data(), static_cast<int32_t>(source.size()), &source_length, run.data(),
                static_cast<int32_t>(run.size()), &status);
  if (U_FAILURE(status)) {
    out.append(run);
    return;
  }
  // A character maps to at most three, so three times the length always suffices.
  std::vector<UChar> upper(static_cast<std::size_t>(source_length) * 3 + 1);
  int32_t upper_length = u_strToUpper(upper.data(), static_cast<int32_t>(upper.size()),
                                      source.data(), source_length, "", &status);
  std::string encoded(static_cast<std::size_t>(upper_length) * 3 + 1, '\0');
  int32_t encoded_length = 0;
  if (U_SUCCESS(status)) {
    u_strToUTF8(encoded.data(), static_cast<int32_t>(encoded.size()), &encoded_length, upper.data(),
                upper_length, &status);
  }
  if (U_FAILURE(status)) {
    out.append(run);
    return;
  }
  out.append(encoded.data(), static_cast<std::size_t>(encoded_length));
}

}  // namespace

std::string to_upper(std::string_view utf8) {
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    std::size_t valid = utf8::valid_prefix_length(utf8);
    if (valid > 0) append_upper_run(out, utf8.substr(0, valid));
    if (valid == utf8.size()) break;
    out.push_back(utf8[valid]);
    utf8.remove_prefix(valid + 1);
  }
  return out;
}

}  // namespace quorvel::platform::unicode
