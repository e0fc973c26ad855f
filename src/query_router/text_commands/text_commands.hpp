#pragma once

// The text commands: SELECT, INSERT, UPDATE, DELETE, CREATE and DROP over tables; NODE, EDGE,
// PATH and NEIGHBORS over the graph; EMBED and SIMILAR over embeddings. Each is cut by hand
// from the command text at fixed words (command_text.hpp), runs on the router's engines and
// answers a `QueryResult` or a `RouterError`. Every other first word of a statement goes to
// the parsed road. `QueryRouter::execute` enters here.
//
// Keywords (FROM, WHERE, LIMIT, OFFSET, SET, AND, OR) are words of their own between runs of
// white space, in any case, and are never looked for inside quoted values.
//
// A value of a condition or an assignment is one token: a quoted value, from its opening quote
// to the quote that closes it (command_text.hpp: '' inside '...' and "" inside "..." stand for
// one quote, and an apostrophe between letters, as in 'Ada's book', is part of the value), or
// one word that holds only what a word holds (only_word_characters: no quote, bracket, comma,
// dash but "-", "*", control character, look-alike of a letter or mix of scripts) and does not
// start with an operator character. After
// it comes
// only white space, then the next delimiter the form reads or the end, so a forgotten comma or
// a clause the form does not read (`name='Di' city='Oslo'`) is refused by name rather than
// taken into the value. An unquoted word is a number only when the statements would read it as
// one (parse_value).
//
// A command is read whole or refused: a quoted value must close, only one statement is read
// (a single ";" may end it), it holds no comment ("--" or "/*" outside quoted values, refused
// with "{the text from the word holding it on} holds a comment (--): the short forms read none;
// quote the value or leave the comment out"), and words a command does not read are refused by name
// rather than ignored or taken into a name or value ("Unexpected words after {}: {}").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query_router/error.hpp"
#include "query_router/results/result.hpp"
#include "query_router/statements/relational_ops.hpp"
#include "quorvel_parser/error.hpp"
#include "quorvel_parser/lexer.hpp"
#include "relational_engine/condition.hpp"
#include "relational_engine/lib.hpp"
#include "relational_engine/value.hpp"

namespace quorvel::query_router {
class QueryRouter;
struct BlockwiseAnswer;
namespace command_text {
struct WordFault;
}  // namespace command_text
}  // namespace quorvel::query_router

namespace quorvel::query_router::text_commands {

// The whole of `QueryRouter::execute`: Unicode trim, the upper-cased first word picks the
// command; ParseError "Empty command", UnknownCommand naming the word.
Result<QueryResult> execute(const QueryRouter& router, std::string_view command);
// The whole of `QueryRouter::execute_blockwise`: as execute, with SELECT answered by
// select_block_command.
Result<BlockwiseAnswer> execute_blockwise(const QueryRouter& router, std::string_view command);

// ---- relational (relational.cpp); each takes the whole trimmed command text ----

// SELECT [anything FROM] table [WHERE condition] [LIMIT n] [OFFSET m] -> Rows, OFFSET and LIMIT
// in either order, each a non-negative integer (InvalidArgument "Invalid LIMIT value: {}",
// "Invalid OFFSET value: {}"). The list before FROM is not read, and one holding a call (a
// function or an aggregate) is refused, as is one that DISTINCT, UNIQUE or TOP opens or that
// holds INTO ("SELECT {} is not supported"); so is a join, and a condition the table cannot
// answer (relational_ops.hpp: a column it lacks, a literal that never equals the column's
// kind).
Result<QueryResult> select_command(const QueryRouter& router, std::string_view text);
// The same rows, with the same errors, as one block.
Result<relational_engine::RowBlock> select_block_command(const QueryRouter& router,
                                                         std::string_view text);
// INSERT table column=value, ... -> Ids with the new row id. A column the table lacks is
// refused ("Column not found: {}") and nothing is stored; an integer for a Float column is
// stored as that Float where exact, and refused where not (fit_values).
Result<QueryResult> insert_command(const QueryRouter& router, std::string_view text);
// UPDATE table SET column=value, ... [WHERE condition] -> Count of rows changed. A condition
// naming a column the table lacks is refused.
Result<QueryResult> update_command(const QueryRouter& router, std::string_view text);
// DELETE table [WHERE condition] -> Count of rows deleted, after the destructive-operation
// guard. A condition naming a column the table lacks is refused.
Result<QueryResult> delete_command(const QueryRouter& router, std::string_view text);
// CREATE TABLE name (column:type[?], ...) or CREATE INDEX table column -> Empty. The table and
// its columns are names (refuse_unless_name).
Result<QueryResult> create_command(const QueryRouter& router, std::string_view text);
// DROP TABLE name or DROP INDEX table column -> Empty, after the guard.
Result<QueryResult> drop_command(const QueryRouter& router, std::string_view text);

// A comparison (column, one of = != < <= > >=, value), or comparisons joined by AND or by OR,
// grouped to the right; `text` is a part of the command `command`, and `table` its table.
// AND and OR together are refused ("Condition {text} mixes AND and OR; the short form cannot
// group them: use FIND ROWS FROM {table} WHERE …, which reads parentheses"), so that the words
// never answer other rows here than in the parsed statements. Never recurses, so any number of
// joins is read; the commands then refuse a condition of more than kMaxConditionComparisons
// comparisons as they fit it to the table (relational_ops.hpp). The operator is the first
// operator character outside quoted values, and the value follows it. ParseError
// "Invalid condition: {}" for a comparison without an operator or with an unquoted value that
// starts with an operator character (`a == 1`), "Missing value after {}" for one with nothing
// after its operator ('' is the empty text), only_word_characters' refusal of an unquoted
// value holding a character no word holds, "Unexpected words after {}: {}" for words after the
// value, and parse_value's refusal of the value, advised for its column in `schema` (none when
// the table cannot be read).
Result<relational_engine::Condition> parse_condition(
    std::string_view command, std::string_view table, std::string_view text,
    const relational_engine::Schema* schema = nullptr);
// column=value, ... with commas and "=" inside quoted values kept; `text` is a part of the
// command `command`. ParseError "Invalid assignment: {}" for a piece without "=", with a column
// name that is empty or of more than one word, or with an unquoted value that parse_condition
// refuses; "Missing value after {}", "Unexpected words after {}: {}", only_word_characters'
// refusal and parse_value's as parse_condition, advised for its column in `schema` (a node's
// or an edge's properties have none). A name given a second time is refused with the message
// of `twice` ("duplicate column: {}") by the check every INSERT and UPDATE runs
// (refuse_named_again).
Result<relational_engine::ValueMap> parse_values(std::string_view command, std::string_view text,
                                                 NamedTwice twice,
                                                 const relational_engine::Schema* schema = nullptr);
// NULL, TRUE, FALSE (any case), a quoted text (each doubled quote of its kind read as one), or
// an unquoted word as quorvel_parser::read_number_word reads it, the rule both roads share: a
// number as the statements write one (an integer, or a float with a point or an exponent, after
// an optional sign), else the text itself, so that `nan`, `inf`, `0x10`, `1.2.3` and `12E` are
// texts. A number its kind cannot hold, and one written with a point that has digits on one
// side only (`.5`, `1.`, `1.e5`, `1.e`, `1.E5x`), which was meant as that number, are refused as
// the parsed statements refuse them: ParseError with quorvel_parser::number_refusal's text
// ("{} is out of range", "{} is out of range for a 64-bit integer", "{} is not a number as the
// statements write one: ...") and the advice that works in `place`, the value's column.
Result<relational_engine::Value> parse_value(
    std::string_view text, quorvel_parser::NumberPlace place = quorvel_parser::NumberPlace::Any);

// Refuses `rest`, the part of a command's `text` after what the command read, unless it is
// blank: ParseError "Unexpected words after {text read}: {rest}". `rest` lies within `text`.
Result<void> no_words_after(std::string_view text, std::string_view rest);

// The refusal of `fault`, which command_text::find_word_fault found in `text`: the first
// character of unquoted words that no word may hold, the first run of letters in them that
// mixes scripts, or the first word whose digits mix numbering systems. ParseError "{the word}
// holds {the character}, which a word outside quotes cannot hold: ..."
// (command_text::kForeignCharacter), "{the word} mixes Cyrillic and Latin letters in ..."
// (quorvel_parser::kMixedScripts) or "{the word} mixes digits of two numbering systems in one
// word, ..." (quorvel_parser::kMixedDigits), each advising quotes only where `place` takes a
// text (not in an integer or a float column). Every unquoted value passes here, so that a
// character the writer took for a quote, a comment or a separator (‘Oslo’, Oslo—keep,
// Oslo*/, Oslo)), or a look-alike of a letter (Ⓞslo, Оslo), is never taken into a value.
RouterError word_fault_refusal(std::string_view text, const command_text::WordFault& fault,
                               quorvel_parser::NumberPlace place);
// The same for `words`, the word EDGE CREATE passes over between the ends, which takes no
// quoted text and is advised none.
Result<void> only_word_characters(std::string_view words);
// The same for the words outside quoted values of a key that a command stores, or finds as
// stored: EMBED's key and SIMILAR's. Quoted values in it are kept as written, quotes and all.
Result<void> name_characters(std::string_view name);

// How a name is written: the rule quorvel_parser::name_length reads, as the refusals say it.
inline constexpr std::string_view kNameRule =
    "a letter or _, then letters, marks, digits or _, those Unicode recommends for identifiers";
// The same for the names that may not begin with "_" (a table, a column, a property), which
// the engines keep for their own tables and fields and refuse, each saying why.
inline constexpr std::string_view kFieldNameRule =
    "a letter, then letters, marks, digits or _, those Unicode recommends for identifiers";
// Refuses `word`, which `form` takes as `what` ("a label"), unless the whole of it is a name as
// the statements read one (quorvel_parser::name_length) whose letters mix no scripts
// (platform::unicode::mixed_scripts): ParseError "{form} takes {what} that is a name ({rule}):
// {word}", `rule` being kNameRule or kFieldNameRule, followed by ", which holds Ⓐ (U+24C4
// CIRCLED LATIN CAPITAL LETTER A)" when the character that ends the name is not ASCII (", which
// holds U+FE0F VARIATION SELECTOR-16" for one that shows nothing of itself), by ", which
// mixes Cyrillic and Latin letters", or by ", which mixes digits of two numbering systems, ASCII
// 1 (U+0031 DIGIT ONE) and Bengali ৪ (...)". Every name a text command stores passes here (a table
// and its columns, a label, a node's property, an edge type), so that the parsed statements, FIND
// among them, can name each. A name a command only looks up is not read so: nothing is stored
// under one that is not a name, so it is refused as not found.
Result<void> refuse_unless_name(std::string_view form, std::string_view what, std::string_view rule,
                                std::string_view word);

// How every text command reads a name (a table, a label, an embedding key): the first word,
// exactly as written. Quotes are part of an embedding key, so `'q'`, `"q"` and `q` are three
// keys, and a command that stored one finds it by the same spelling only; the other names
// hold no quotes (refuse_unless_name). `rest` is what follows the
// run of white space after the name, trimmed; absent when the text holds no white space.
struct NameCut {
  std::string_view name;
  std::optional<std::string_view> rest;
};
NameCut cut_name(std::string_view text);
// A name that ends the command: `name`, a part of `text`, trimmed and read by cut_name; a
// second word is refused as no_words_after refuses it. (A name only looked up is not checked
// for what a name may hold: one that could not be stored is simply not found.)
Result<std::string_view> one_name(std::string_view text, std::string_view name);

// ---- graph (graph.cpp) ----

// NODE GET id | LIST [label] | CREATE label [key=value, ...] | DELETE id. The label of CREATE
// is a name (refuse_unless_name), so that a forgotten label is never made of the first
// property: ParseError "NODE CREATE needs a label before its properties: {}" when the first
// word holds "=" or opens braces, or "=" follows it, and "NODE CREATE takes a label that is a
// name (...): {}" for any other word that is not a name. The properties are read as
// parse_values reads assignments (a key given twice refused, "duplicate key: {}"), and each
// key is a name ("NODE CREATE takes a property that is a name (...): {}"), one beginning with
// "_" refused by the graph engine; properties in braces go to the parsed road.
Result<QueryResult> node_command(const QueryRouter& router, std::string_view text);
// EDGE GET id | CREATE from x to [type] [DIRECTED | UNDIRECTED], the words after `to` in any
// order, one type at most and no properties. The word x between the ends is "->" or any word
// (only_word_characters). The type is a name as NODE CREATE's label is: ParseError "EDGE
// CREATE takes an edge type that is a name (...): {}".
Result<QueryResult> edge_command(const QueryRouter& router, std::string_view text);
// PATH from x to -> Path, empty when the nodes are not connected.
Result<QueryResult> path_command(const QueryRouter& router, std::string_view text);
// NEIGHBORS id [OUT | IN | BOTH] -> Ids.
Result<QueryResult> neighbors_command(const QueryRouter& router, std::string_view text);

// ---- vector (vector.cpp) ----

// EMBED key vector -> Empty: stores the embedding under the key, read by cut_name and holding
// only what a word may (name_characters). The words that open the query language's EMBED
// statements (STORE, GET, DELETE, BUILD, BATCH, in any case) are no keys: ParseError "EMBED {}
// runs only as a statement of the query language, on a C++ host's execute_parsed; ...". A
// vector in brackets ends with the "]" that closes its first "["; words after it are refused as
// no_words_after refuses them. One written plainly, "[", numbers between commas, "]", is read
// in one pass; any other is read, or refused, by parse_vector.
Result<QueryResult> embed_command(const QueryRouter& router, std::string_view text);
// SIMILAR key-or-vector [TOP k] -> Similar: the k (10 when not given) nearest embeddings,
// through the HNSW index when one is held, else by the vector engine's own search. The key
// is the text before TOP as written, quotes included, so it finds what EMBED stored under
// that spelling; outside its quoted values it holds only what a word may. A text before TOP
// that begins with "[" is a vector, read as EMBED reads one.
Result<QueryResult> similar_command(const QueryRouter& router, std::string_view text);

// A vector literal: comma-separated numbers, brackets at either end optional. Its brackets must
// pair, each "]" closing an earlier "[", or it fails first with ParseError "Unbalanced brackets
// in vector: {}" naming the literal. Each piece is a number as the statements write one
// (quorvel_parser::read_number) or fails with InvalidArgument "Invalid float: {}" naming it, so
// an empty text, a trailing comma, two commas in a row, nan and inf fail so; a number written
// with a bare point (.5) or an integer past 64 bits fails with ParseError as parse_value refuses
// it; a number that no finite 32-bit float holds (1e39, 1e400) fails as f32_out_of_range
// (expr_convert.hpp) names it.
Result<std::vector<float>> parse_vector(std::string_view text);

}  // namespace quorvel::query_router::text_commands
