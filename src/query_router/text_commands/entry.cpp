// The entry for command texts: the first word picks the road.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/logging.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"
#include "query_router/command_text.hpp"
#include "query_router/query_router.hpp"
#include "query_router/results/row_block_answer.hpp"
#include "query_router/text_commands/text_commands.hpp"
#include "quorvel_parser/lexer.hpp"

namespace quorvel::query_router {
namespace text_commands {
namespace {

constexpr std::string_view kLogTarget = "query_router";
constexpr std::string_view kExecuteSpan = "execute";
constexpr std::string_view kEmptyCommand = "Empty command";
constexpr std::string_view kUnexpectedWords = "Unexpected words after {}: {}";
constexpr std::string_view kHoldsComment =
    "{} holds a comment ({}): the short forms read none; quote the value or leave the comment out";
constexpr std::string_view kNotAName = "{} takes {} that is a name ({}): {}";
constexpr std::string_view kHoldsCharacter = ", which holds {}";
constexpr std::string_view kMixesScripts = ", which mixes {} letters";
constexpr std::string_view kMixesDigits = ", which mixes digits of two numbering systems, {}";

using Handler = Result<QueryResult> (*)(const QueryRouter&, std::string_view);
using BlockHandler = Result<relational_engine::RowBlock> (*)(const QueryRouter&, std::string_view);

Result<QueryResult> parsed(const QueryRouter& router, std::string_view text) {
  return router.execute_parsed(text);
}

// `writes`: the command may change stored data, so a successful run empties the result cache
// (a reading NODE or EMBED form empties it too, which only costs later lookups).
// `block`: the road's answer as a block of rows, for execute_blockwise.
struct Road {
  std::string_view word;
  Handler handler;
  bool writes = false;
  BlockHandler block = nullptr;
};

// clang-format off
constexpr std::array kRoads = {
    Road{"SELECT", &select_command, false, &select_block_command},
    Road{"INSERT", &insert_command, true},
    Road{"UPDATE", &update_command, true},     Road{"DELETE", &delete_command, true},
    Road{"CREATE", &create_command, true},     Road{"DROP", &drop_command, true},
    Road{"NODE", &node_command, true},         Road{"EDGE", &edge_command, true},
    Road{"PATH", &path_command},               Road{"NEIGHBORS", &neighbors_command},
    Road{"EMBED", &embed_command, true},       Road{"SIMILAR", &similar_command},
    // The parsed road looks after the result cache itself.
    Road{"ENTITY", &parsed},                   Road{"COMMIT", &parsed},
    Road{"FIND", &parsed},                     Road{"SHOW", &parsed},
    Road{"BLOB", &parsed},                     Road{"GRAPH", &parsed},
    Road{"BATCH", &parsed},                    Road{"VAULT", &parsed},
    Road{"CACHE", &parsed},                    Road{"CHAIN", &parsed},
    Road{"MATCH", &parsed},                    Road{"BEGIN", &parsed},
    Road{"CLUSTER", &parsed},                  Road{"ROLLBACK", &parsed},
    Road{"AGGREGATE", &parsed},                Road{"CONSTRAINT", &parsed},
    Road{"CHECKPOINT", &parsed},
};
// clang-format on

const Road* find_road(std::string_view word) {
  for (const Road& road : kRoads) {
    if (road.word == word) return &road;
  }
  return nullptr;
}

// Finds the road of `command` and answers what `run(road, trimmed command)` answers.
template <typename Answer, typename Run>
Result<Answer> enter(std::string_view command, Run&& run) {
  std::string_view trimmed = command_text::trim(command);
  std::string word;
  const Road* road = nullptr;
  if (!trimmed.empty()) {
    word = platform::unicode::to_upper(command_text::split_pieces(trimmed, 2).front());
    road = find_road(word);
  }
  // Statements may carry secrets, so the span names only a known command word and the length.
  platform::log::Span span(
      kExecuteSpan, kLogTarget,
      {{"command", road != nullptr ? road->word : std::string_view()}, {"length", command.size()}});
  if (trimmed.empty()) return platform::fail(RouterError::parse_error(std::string(kEmptyCommand)));
  if (road == nullptr) return platform::fail(RouterError::unknown_command(std::move(word)));
  return run(*road, trimmed);
}

// The one statement of a text command: a quoted value it opens must close, it holds no comment
// outside quoted values, and nothing but white space may follow a ";" outside quotes. Answers
// the text without that ";". The handlers cut at keywords and ignore the rest, so any of these
// would otherwise run part of the text, or store the rest of it as a value: a comment glued to
// a word would join the value it follows (`city != Oslo--keep` comparing with "Oslo--keep").
Result<std::string_view> one_statement(std::string_view text) {
  const command_text::StatementEnds ends = command_text::statement_ends(text);
  // A comment marker inside a value that never closes is text of that value, and a comment
  // before it is found first.
  if (const std::optional<command_text::Comment> comment = command_text::find_comment(text)) {
    return platform::fail(
        RouterError::parse_error(fmt::format(kHoldsComment, comment->from_word, comment->marker)));
  }
  if (ends.open_quote) {
    return platform::fail(
        RouterError::parse_error(command_text::unclosed_quote_refusal(text, *ends.open_quote)));
  }
  if (ends.semicolon) {
    if (!command_text::trim(text.substr(*ends.semicolon + 1)).empty()) {
      return platform::fail(RouterError::parse_error(std::string(command_text::kOneStatement)));
    }
    text = command_text::trim(text.substr(0, *ends.semicolon));
  }
  return text;
}

Result<QueryResult> run_road(const QueryRouter& router, const Road& road, std::string_view text) {
  if (road.handler != &parsed) {
    QUORVEL_ASSIGN_OR_RETURN(text, one_statement(text));
  }
  auto result = road.handler(router, text);
  if (result && road.writes) router.invalidate_result_cache();
  return result;
}

}  // namespace

Result<void> no_words_after(std::string_view text, std::string_view rest) {
  rest = command_text::trim(rest);
  if (rest.empty()) return {};
  const auto read = static_cast<std::size_t>(rest.data() - text.data());
  return platform::fail(RouterError::parse_error(
      fmt::format(kUnexpectedWords, command_text::trim(text.substr(0, read)), rest)));
}

RouterError word_fault_refusal(std::string_view text, const command_text::WordFault& fault,
                               quorvel_parser::NumberPlace place) {
  const std::string_view found = text.substr(fault.at, fault.end - fault.at);
  if (fault.digits) {
    return RouterError::parse_error(
        quorvel_parser::mixed_digits_refusal(found, *fault.digits, place));
  }
  if (fault.scripts.empty()) {
    return RouterError::parse_error(command_text::foreign_character_refusal(
        text, fault.at, quorvel_parser::quote_advice({}, place).has_value()));
  }
  return RouterError::parse_error(quorvel_parser::mixed_scripts_refusal(
      command_text::word_at(text, fault.at), found, fault.scripts, place));
}

namespace {

Result<void> refuse_foreign_character(std::string_view text, command_text::Quotes quotes,
                                      quorvel_parser::NumberPlace place) {
  const std::optional<command_text::WordFault> fault = command_text::find_word_fault(text, quotes);
  if (!fault) return {};
  return platform::fail(word_fault_refusal(text, *fault, place));
}

}  // namespace

Result<void> only_word_characters(std::string_view words) {
  // The word is not read, and a quoted one is refused like any other quote: no quoting advised.
  return refuse_foreign_character(words, command_text::Quotes::AreCharacters,
                                  quorvel_parser::NumberPlace::Other);
}

Result<void> name_characters(std::string_view name) {
  return refuse_foreign_character(name, command_text::Quotes::OpenValues,
                                  quorvel_parser::NumberPlace::Any);
}

Result<void> refuse_unless_name(std::string_view form, std::string_view what, std::string_view rule,
                                std::string_view word) {
  platform::unicode::DigitSystems name_digits;
  const platform::unicode::IdentifierRun run = platform::unicode::read_identifier(
      word, platform::unicode::IdentifierStart::Letter, name_digits);
  const std::size_t length = run.length;
  std::vector<std::string_view> scripts;
  std::optional<platform::unicode::DigitMix> digits;
  if (length == word.size()) {
    digits = name_digits.mix();
    if (!digits) scripts = platform::unicode::mixed_scripts(word, run);
    if (scripts.empty() && !digits) return {};
  }
  std::string refusal = fmt::format(kNotAName, form, what, rule, word);
  if (digits) {
    refusal += fmt::format(kMixesDigits, quorvel_parser::mixed_digit_systems(word, *digits));
  } else if (!scripts.empty()) {
    refusal += fmt::format(kMixesScripts, quorvel_parser::script_list(scripts));
  } else if (static_cast<unsigned char>(word[length]) >= 0x80) {
    // A character beyond ASCII may show nothing, or look like a letter it is not, so it is
    // named.
    refusal += fmt::format(kHoldsCharacter, command_text::describe_character(word, length));
  }
  return platform::fail(RouterError::parse_error(std::move(refusal)));
}

NameCut cut_name(std::string_view text) {
  std::vector<std::string_view> pieces = command_text::split_pieces(text, 2);
  if (pieces.size() < 2) return NameCut{pieces.front(), std::nullopt};
  // A run of white space is one delimiter, however many characters it holds.
  return NameCut{pieces[0], command_text::trim(pieces[1])};
}

Result<std::string_view> one_name(std::string_view text, std::string_view name) {
  const NameCut cut = cut_name(command_text::trim(name));
  if (cut.rest) QUORVEL_RETURN_IF_ERROR(no_words_after(text, *cut.rest));
  return cut.name;
}

Result<QueryResult> execute(const QueryRouter& router, std::string_view command) {
  return enter<QueryResult>(command, [&](const Road& road, std::string_view text) {
    return run_road(router, road, text);
  });
}

Result<BlockwiseAnswer> execute_blockwise(const QueryRouter& router, std::string_view command) {
  return enter<BlockwiseAnswer>(
      command, [&](const Road& road, std::string_view text) -> Result<BlockwiseAnswer> {
        if (road.block != nullptr) {
          QUORVEL_ASSIGN_OR_RETURN(text, one_statement(text));
          QUORVEL_ASSIGN_OR_RETURN(relational_engine::RowBlock block, road.block(router, text));
          return BlockwiseAnswer{std::move(block)};
        }
        QUORVEL_ASSIGN_OR_RETURN(QueryResult result, run_road(router, road, text));
        return BlockwiseAnswer{std::move(result)};
      });
}

}  // namespace text_commands

Result<QueryResult> QueryRouter::execute(std::string_view command) const {
  const auto turn = hold_turn();
  return text_commands::execute(*this, command);
}

Result<BlockwiseAnswer> QueryRouter::execute_blockwise(std::string_view command) const {
  const auto turn = hold_turn();
  return text_commands::execute_blockwise(*this, command);
}

}  // namespace quorvel::query_router
