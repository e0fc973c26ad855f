// The graph text commands: NODE, EDGE, PATH and NEIGHBORS read a subcommand and a few words.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "query_router/command_text.hpp"
#include "query_router/destructive_guard.hpp"
#include "query_router/query_router.hpp"
#include "query_router/results/graph_results.hpp"
#include "query_router/statements/graph_ops.hpp"
#include "query_router/text_commands/text_commands.hpp"
#include "query_router/vault_graph_guard.hpp"

namespace quorvel::query_router::text_commands {
namespace {

using command_text::trim;
using graph_engine::Direction;
using graph_engine::GraphError;
using graph_engine::PropertyValue;
using relational_engine::Value;
using tensor_checkpoint::DestructiveOp;

// These six nouns name what a command lacks and are handed to missing().
constexpr std::string_view kSubcommand = "subcommand";
constexpr std::string_view kNodeId = "node id";
constexpr std::string_view kEdgeId = "edge id";
constexpr std::string_view kLabel = "label";
constexpr std::string_view kEdgeDefinition = "edge definition";
constexpr std::string_view kFromAndTo = "from and to node ids";
// Fixed texts that do not repeat the refused word; read_id takes one of the first four, so that
// the caller decides which id the refusal is about.
constexpr std::string_view kInvalidNodeId = "Invalid node ID";
constexpr std::string_view kInvalidEdgeId = "Invalid edge ID";
constexpr std::string_view kInvalidFrom = "Invalid from node ID";
constexpr std::string_view kInvalidTo = "Invalid to node ID";
constexpr std::string_view kInvalidEdgeDefinition = "Invalid edge definition";
// Filled with the upper-cased word, so `sideways` is reported as SIDEWAYS; the two formats after
// it are filled the same way.
constexpr std::string_view kUnknownDirection = "Unknown direction: {}";
constexpr std::string_view kUnknownNode = "NODE {}";
constexpr std::string_view kUnknownEdge = "EDGE {}";
// Stored when EDGE CREATE gives no type: `EDGE CREATE 1 -> 2` makes a directed edge of type
// "edge".
constexpr std::string_view kDefaultEdgeType = "edge";
constexpr std::string_view kOneEdgeType = "EDGE CREATE takes one edge type, found: {}";
// The word the query language writes between an edge's ends and its type.
constexpr std::string_view kTypeSeparator = ":";
constexpr std::string_view kNeedsLabel = "NODE CREATE needs a label before its properties: {}";
// The form and the thing named in the refusals of refuse_unless_name, which read like "NODE CREATE
// takes a label that is a name (...): ...".
constexpr std::string_view kNodeCreate = "NODE CREATE";
constexpr std::string_view kALabel = "a label";
constexpr std::string_view kAProperty = "a property";
constexpr std::string_view kEdgeCreate = "EDGE CREATE";
constexpr std::string_view kAnEdgeType = "an edge type";
// The word the query language writes between an edge's ends.
constexpr std::string_view kArrow = "->";

// For an argument that is absent; one that is present but unreadable goes through invalid(), so
// callers get two kinds of error.
RouterError missing(std::string_view what) {
  return RouterError::missing_argument(std::string(what));
}
RouterError invalid(std::string_view what) {
  return RouterError::invalid_argument(std::string(what));
}

// The parser's own failure is replaced by `invalid_text`, which lets EDGE CREATE and PATH say
// which of the two ends was wrong.
Result<std::uint64_t> read_id(std::string_view text, std::string_view invalid_text) {
  auto id = platform::text::parse_u64(text);
  if (!id) return platform::fail(invalid(invalid_text));
  return *id;
}

// The id that `argument`, a part of the command `text`, starts with; words after it are
// refused.
Result<std::uint64_t> read_only_id(std::string_view text, std::string_view argument,
                                   std::string_view invalid_text) {
  // Two pieces are enough: the id and everything after it. The id is read first, so `NODE GET x y`
  // is refused for the id and not for the extra word.
  std::vector<std::string_view> pieces = command_text::split_pieces(argument, 2);
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id, read_id(pieces[0], invalid_text));
  // pieces[1] must be a view into `text`, because no_words_after finds its place by pointer
  // distance. `NODE GET 7 8` is refused with "Unexpected words after NODE GET 7: 8".
  if (pieces.size() == 2) {
    QUORVEL_RETURN_IF_ERROR(no_words_after(text, pieces[1]));
  }
  return id;
}

// `words` is split from `text`: refuses every word from words[count] on.
Result<void> at_most(std::string_view text, const std::vector<std::string_view>& words,
                     std::size_t count) {
  // Having fewer words than `count` is no error here; callers check the minimum themselves, before
  // they index. For `PATH 1 -> 5 now` and a count of 4, words[4] is `now`, and the text from there
  // to the end is refused.
  if (words.size() <= count) return {};
  return no_words_after(text,
                        text.substr(static_cast<std::size_t>(words[count].data() - text.data())));
}

// The second word of a NODE or EDGE command, upper-cased, and the rest of the text if any.
struct Subcommand {
  // An owned string, since upper-casing makes new text; `argument` stays a view into the command
  // text and must not outlive it.
  std::string name;
  std::optional<std::string_view> argument;
};

// Cuts twice: `node get 7` leaves `get 7` after the first cut, then the name GET and the argument
// `7`. The command word itself is not checked again, as it already picked the road.
Result<Subcommand> read_subcommand(std::string_view text) {
  const std::optional<std::string_view> after_command = cut_name(text).rest;
  if (!after_command) return platform::fail(missing(kSubcommand));
  const NameCut subcommand = cut_name(*after_command);
  return Subcommand{platform::unicode::to_upper(subcommand.name), subcommand.rest};
}

// Refuses the first word of NODE CREATE's `argument` unless it is a label, a name. A word
// holding "=", or one followed by "=", is the first property of a node whose label was
// forgotten, and braces open the properties.
Result<void> refuse_unless_label(std::string_view argument, const NameCut& cut) {
  // Tested before the name rule, so that `NODE CREATE age=3`, `age = 3` and `{age: 3}` are told
  // that the label is missing instead of that a label is malformed.
  if (cut.name.find('=') != std::string_view::npos || cut.name.starts_with('{') ||
      (cut.rest && cut.rest->starts_with('='))) {
    return platform::fail(RouterError::parse_error(fmt::format(kNeedsLabel, argument)));
  }
  return refuse_unless_name(kNodeCreate, kALabel, kNameRule, cut.name);
}

// A property value is read exactly as a relational value is, then carried over kind by kind.
PropertyValue to_property(const Value& value) {
  // read_literal makes only null, bool, int, float and string values, so the default case always
  // meets a string. A new kind made there needs its own case here, or std::get throws
  // std::bad_variant_access.
  switch (value.kind()) {
    case Value::Kind::Null:
      return PropertyValue::of_null();
    case Value::Kind::Bool:
      return PropertyValue::of_bool(std::get<bool>(value.payload()));
    case Value::Kind::Int:
      return PropertyValue::of_int(std::get<std::int64_t>(value.payload()));
    case Value::Kind::Float:
      return PropertyValue::of_float(std::get<double>(value.payload()));
    default:
      return PropertyValue::of_string(std::get<std::string>(value.payload()));
  }
}

}  // namespace

// Each subcommand branch returns, so the end is reached only by an unknown one. run_road has
// already cut `text` to one statement without its ";", and it empties the result cache after any
// success, GET and LIST included.
Result<QueryResult> node_command(const QueryRouter& router, std::string_view text) {
  QUORVEL_ASSIGN_OR_RETURN(Subcommand command, read_subcommand(text));
  const std::string& subcommand = command.name;
  const std::optional<std::string_view>& argument = command.argument;

  if (subcommand == "GET") {
    if (!argument) return platform::fail(missing(kNodeId));
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id, read_only_id(text, *argument, kInvalidNodeId));
    QUORVEL_ASSIGN_OR_RETURN(graph_engine::Node node, router.graph()->get_node(id));
    return QueryResult::nodes({node_result(node)});
  }
  if (subcommand == "LIST") {
    // Without a label the engine is asked with nullopt; an empty name also leaves it unset, so it
    // is never searched for as a label of no characters.
    std::optional<std::string_view> label;
    if (argument) {
      // A label is one word: `NODE LIST person city` is refused at `city` rather than listing by
      // the first word.
      QUORVEL_ASSIGN_OR_RETURN(std::string_view name, one_name(text, *argument));
      if (!name.empty()) label = name;
    }
    std::vector<NodeResult> nodes;
    for (const graph_engine::Node& node : router.graph()->list_nodes(label)) {
      nodes.push_back(node_result(node));
    }
    return QueryResult::nodes(std::move(nodes));
  }
  if (subcommand == "CREATE") {
    if (!argument) return platform::fail(missing(kLabel));
    // `person age=3, city=Oslo` is cut into the label `person` and the rest `age=3, city=Oslo`.
    const NameCut cut = cut_name(*argument);
    QUORVEL_RETURN_IF_ERROR(refuse_unless_label(*argument, cut));
    std::string label(cut.name);
    graph_engine::PropertyMap properties;
    if (cut.rest) {
      std::string_view listed = trim(*cut.rest);
      // Properties in braces are the query language's form of the statement: it reads them,
      // and refuses what it does not read.
      if (listed.starts_with('{')) return router.execute_parsed_local(text);
      // Read as assignments are: a piece without "=", a value of two words or none at all is
      // refused rather than dropped or stored as written.
      QUORVEL_ASSIGN_OR_RETURN(
          relational_engine::ValueMap values,
          parse_values(text, listed, &quorvel_parser::ParseError::duplicate_key));
      // parse_values does not apply the name rule to keys, so it is applied here. A refusal at any
      // key leaves the graph untouched, since the node is created only after the loop.
      for (auto& [key, value] : values) {
        QUORVEL_RETURN_IF_ERROR(refuse_unless_name(kNodeCreate, kAProperty, kFieldNameRule, key));
        properties.insert_or_assign(key, to_property(value));
      }
    }
    // Must stay ahead of create_node: a refusal has to come before anything is stored, and the
    // label is moved away by that call.
    QUORVEL_RETURN_IF_ERROR(refuse_vault_label(std::span(&label, 1)));
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id,
                             router.graph()->create_node(std::move(label), std::move(properties)));
    return QueryResult::ids({id});
  }
  if (subcommand == "DELETE") {
    if (!argument) return platform::fail(missing(kNodeId));
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id, read_only_id(text, *argument, kInvalidNodeId));
    // Comes before the guard, so a removal refused here is never put to the guard as a pending
    // operation.
    QUORVEL_RETURN_IF_ERROR(refuse_vault_node_removal(*router.graph(), std::span(&id, 1)));
    // A failure from the guard returns at once and the node stays. The preview is built by a
    // callable from the graph as it is before the removal, since the neighbours could not be
    // collected afterwards.
    QUORVEL_RETURN_IF_ERROR(guard_destructive_op(router, [&] {
      auto [neighbours, samples] = collect_node_info(*router.graph(), id);
      return DestructivePreview{std::string(text),
                                DestructiveOp{DestructiveOp::NodeDelete{id, neighbours}},
                                std::move(samples)};
    }));
    QUORVEL_RETURN_IF_ERROR(router.graph()->delete_node(id));
    return QueryResult::count(1);
  }
  return platform::fail(RouterError::unknown_command(fmt::format(kUnknownNode, subcommand)));
}

// Knows GET and CREATE only; `EDGE DELETE 3` ends as the unknown command "EDGE DELETE".
Result<QueryResult> edge_command(const QueryRouter& router, std::string_view text) {
  QUORVEL_ASSIGN_OR_RETURN(Subcommand command, read_subcommand(text));
  const std::string& subcommand = command.name;
  const std::optional<std::string_view>& argument = command.argument;

  if (subcommand == "GET") {
    if (!argument) return platform::fail(missing(kEdgeId));
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id, read_only_id(text, *argument, kInvalidEdgeId));
    QUORVEL_ASSIGN_OR_RETURN(graph_engine::Edge edge, router.graph()->get_edge(id));
    return QueryResult::edges({edge_result(edge)});
  }
  if (subcommand == "CREATE") {
    if (!argument) return platform::fail(missing(kEdgeDefinition));
    // For `1 -> 2 knows`, words 0 and 2 are the ends, word 1 stands between them, and the options
    // start at index 3.
    std::vector<std::string_view> words = command_text::split_words(*argument);
    if (words.size() < 3) {
      return platform::fail(RouterError::parse_error(std::string(kInvalidEdgeDefinition)));
    }
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t from, read_id(words[0], kInvalidFrom));
    // The word between the ends is not read, but it is a word: `—>` or `<-` is not taken for
    // an arrow.
    if (words[1] != kArrow) QUORVEL_RETURN_IF_ERROR(only_word_characters(words[1]));
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t to, read_id(words[2], kInvalidTo));
    std::string edge_type(kDefaultEdgeType);
    // Kept apart from edge_type, which already holds the default: `1 -> 2 edge knows` is still
    // refused for two types, though the first equals the default. It must remain a view into the
    // argument, as the refusal below measures its offset.
    std::optional<std::string_view> type_word;
    bool directed = true;
    // The options come in any order: `knows UNDIRECTED` and `UNDIRECTED knows` make the same edge.
    for (std::size_t i = 3; i < words.size(); ++i) {
      // Upper-cased only to compare with the direction words; the type is stored as it was typed.
      // A type spelled `directed`, in any case, is therefore read as the direction.
      std::string word = platform::unicode::to_upper(words[i]);
      if (words[i].starts_with('{')) {
        // Properties: the query language's form (from -> to : type {...}) reads them.
        return router.execute_parsed_local(text);
      }
      if (word == "DIRECTED") {
        directed = true;
      } else if (word == "UNDIRECTED") {
        directed = false;
      } else if (words[i] == kTypeSeparator) {
        // Only a colon standing alone is passed over, as in `1 -> 2 : knows`; one glued to a word
        // is part of that word and meets the name rule.
        continue;
      } else if (type_word) {
        // A second type word would be dropped, or taken for the type.
        std::string_view first = *type_word;
        // Quotes everything from the first type word on: in `1 -> 2 knows likes` that word starts
        // at offset 7, so the refusal shows `knows likes`.
        std::string_view found =
            argument->substr(static_cast<std::size_t>(first.data() - argument->data()));
        return platform::fail(RouterError::parse_error(fmt::format(kOneEdgeType, found)));
      } else {
        QUORVEL_RETURN_IF_ERROR(refuse_unless_name(kEdgeCreate, kAnEdgeType, kNameRule, words[i]));
        type_word = words[i];
        edge_type = std::string(words[i]);
      }
    }
    // Both ends are checked in one call before the edge is created, so a refusal leaves no edge
    // behind.
    const std::uint64_t ends[] = {from, to};
    QUORVEL_RETURN_IF_ERROR(refuse_vault_nodes(*router.graph(), ends));
    // The short form stores no properties; an edge with braces has already left the function
    // inside the loop.
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id, router.graph()->create_edge(
                                                   from, to, std::move(edge_type), {}, directed));
    return QueryResult::ids({id});
  }
  return platform::fail(RouterError::unknown_command(fmt::format(kUnknownEdge, subcommand)));
}

Result<QueryResult> path_command(const QueryRouter& router, std::string_view text) {
  std::vector<std::string_view> words = command_text::split_words(text);
  // The ends sit at indexes 1 and 3 with a word between them, so `PATH 1 5` has only three words
  // and is refused as missing its ids.
  if (words.size() < 4) return platform::fail(missing(kFromAndTo));
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t from, read_id(words[1], kInvalidFrom));
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t to, read_id(words[3], kInvalidTo));
  // Checked after both ids, so an unreadable id is reported before surplus words.
  QUORVEL_RETURN_IF_ERROR(at_most(text, words, 4));
  auto path = router.graph()->find_path(from, to);
  // Not left to the macro, because one failure is an answer: when no path joins the two nodes, the
  // command succeeds with an empty path. Other engine failures stay errors.
  if (!path) {
    if (path.error().kind() == GraphError::Kind::PathNotFound) return QueryResult::path({});
    return platform::fail(RouterError(path.error()));
  }
  return QueryResult::path(std::move(path->nodes));
}

Result<QueryResult> neighbors_command(const QueryRouter& router, std::string_view text) {
  std::vector<std::string_view> words = command_text::split_words(text);
  if (words.size() < 2) return platform::fail(missing(kNodeId));
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id, read_id(words[1], kInvalidNodeId));
  // The direction is optional: `NEIGHBORS 7` asks for both, and `NEIGHBORS 7 in` is read in any
  // case.
  std::string word = words.size() > 2 ? platform::unicode::to_upper(words[2]) : "BOTH";
  // Left unset on purpose of the chain below: each branch either assigns it or returns, and a new
  // branch must do the same before neighbor_ids reads it.
  Direction direction;
  if (word == "OUT") {
    direction = Direction::Outgoing;
  } else if (word == "IN") {
    direction = Direction::Incoming;
  } else if (word == "BOTH") {
    direction = Direction::Both;
  } else {
    return platform::fail(RouterError::invalid_argument(fmt::format(kUnknownDirection, word)));
  }
  // Comes after the direction, so `NEIGHBORS 7 friend OUT` is refused for the direction FRIEND,
  // while `NEIGHBORS 7 OUT friend` is refused for the extra word.
  QUORVEL_RETURN_IF_ERROR(at_most(text, words, 3));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<std::uint64_t> ids,
                           router.graph()->neighbor_ids(id, std::nullopt, direction));
  return QueryResult::ids(std::move(ids));
}

}  // namespace quorvel::query_router::text_commands
