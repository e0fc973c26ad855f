/*
 * Decides which shards a query text runs on and folds the shards' answers into one result.
 * QueryPlanner matches the upper-cased text against fixed prefixes and turns the class it finds
 * into a local, single-shard or scatter-gather plan, the last with a merge strategy. For
 * aggregates, shard_query swaps averages for sums and counts in the text sent to shards, and
 * ResultMerger::merge combines the cells and divides at the end. The two halves share no state:
 * merge scans the query text again, so it must receive the text as it was before shard_query, or
 * the averages' names and positions are lost.
 */
#include "query_router/distributed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "platform/text/unicode.hpp"

namespace quorvel::query_router {

namespace {

// A fixed ASCII set, so splitting does not depend on the process locale as std::isspace would.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's storage; text of nothing but whitespace comes back empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes its length from a alone and would read
  // past a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which plain char can hold for
           // non-ASCII bytes.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Splits on runs of whitespace, so no empty words appear. The views point into text and must not
// outlive it; lookup_key copies the one it returns.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// The word after the first "get" that is not the last word.
std::optional<std::string> lookup_key(std::string_view text) {
  const auto all = words(text);
  // Written as i + 1 < size rather than i < size - 1, which would wrap around for an empty list.
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    if (iequals_ascii(all[i], "get")) return std::string(all[i + 1]);
  }
  return std::nullopt;
}

// Reads the number right after the first "TOP ": "SIMILAR X TOP 25" gives 25. Without that marker,
// without a digit straight after it, or with a number too large for 64 bits, the default of 10
// applies.
std::uint64_t top_k(std::string_view upper) {
  constexpr std::uint64_t kDefault = 10;
  const std::size_t at = upper.find("TOP ");
  if (at == std::string_view::npos) return kDefault;
  const std::string_view rest = upper.substr(at + 4);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return kDefault;
  std::uint64_t k = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, k);
  return ec == std::errc() ? k : kDefault;
}

// Upper case, because the names are compared with upper-cased text. function_at returns views of
// these literals, so its results stay valid after the text it searched is gone.
constexpr std::string_view kAggregateFunctions[] = {"AVG", "COUNT", "MAX", "MIN", "SUM"};

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The aggregate function whose name and "(" begin at `at` of the upper-cased text, as a word of
// its own; empty when there is none.
std::string_view function_at(std::string_view upper, std::size_t at) {
  // A word character just before the name means it is the tail of a longer identifier: DISCOUNT(
  // is not a call of COUNT.
  if (at > 0 && is_word_char(upper[at - 1])) return {};
  for (std::string_view name : kAggregateFunctions) {
    // The length check comes before the index, since a name may sit at the very end of the text
    // with no character after it.
    if (upper.compare(at, name.size(), name) == 0 && at + name.size() < upper.size() &&
        upper[at + name.size()] == '(')
      return name;
  }
  return {};
}

// Whether the upper-cased text calls `function` anywhere (a word of its own followed by "(").
bool calls_function(std::string_view upper, std::string_view function) {
  // Hits that fail the word test are passed over one position at a time, so "ADMIN(a), MIN(b)" is
  // still recognised by its second MIN.
  for (std::size_t at = upper.find(function); at != std::string_view::npos;
       at = upper.find(function, at + 1)) {
    if (function_at(upper, at) == function) return true;
  }
  return false;
}

}  // namespace

QueryClass QueryPlanner::classify_query(std::string_view text) const {
  const std::string upper_all = platform::unicode::to_upper(text);
  // A view into upper_all, which therefore has to stay alive to the end of the function.
  const std::string_view upper = trim(upper_all);
  if (upper.size() < 4) return {QueryClass::Local{}};
  if (upper.starts_with("GET ") || upper.starts_with("NODE GET ") ||
      upper.starts_with("ENTITY GET ")) {
    // The key is taken from the original text, not the upper-cased copy, so its letter case
    // survives for partitioning.
    if (auto key = lookup_key(text)) return {QueryClass::PointLookup{std::move(*key)}};
    return {QueryClass::Local{}};
  }
  if (upper.starts_with("SIMILAR ")) return {QueryClass::SimilarTopK{top_k(upper_all)}};
  if (upper.starts_with("SELECT ") || upper.starts_with("NODE LIST")) {
    // The order of these tests settles statements with several aggregates: one with both COUNT(
    // and MIN( is classed as Count. That class is a fallback for merging, since rule_of first
    // looks at the column's own alias or name.
    if (upper.find("COUNT(") != std::string_view::npos)
      return {QueryClass::Aggregate{MergeAggregate::Count}};
    if (upper.find("SUM(") != std::string_view::npos)
      return {QueryClass::Aggregate{MergeAggregate::Sum}};
    if (upper.find("AVG(") != std::string_view::npos)
      return {QueryClass::Aggregate{MergeAggregate::Avg}};
    // Minima and maxima merge as well when they are the only aggregates: each shard answers
    // its own, and a plain union would answer one row per shard.
    if (calls_function(upper, "MIN")) return {QueryClass::Aggregate{MergeAggregate::Min}};
    if (calls_function(upper, "MAX")) return {QueryClass::Aggregate{MergeAggregate::Max}};
    // A SELECT or NODE LIST with none of these aggregates still has to ask all shards, and its
    // rows are simply joined.
    return {QueryClass::ScatterAll{}};
  }
  // Unrecognised statements run on the local node.
  return {QueryClass::Local{}};
}

// Shard numbers are positions in the partitioner's node list, the same numbering plan uses for a
// single shard. With no partitioner the list is empty.
std::vector<std::uint64_t> QueryPlanner::all_shards() const {
  const std::size_t count = partitioner_ ? partitioner_->nodes().size() : 0;
  std::vector<std::uint64_t> shards(count);
  for (std::size_t i = 0; i < count; ++i) shards[i] = i;
  return shards;
}

QueryPlan QueryPlanner::plan(std::string_view text) const {
  const QueryClass kind = classify_query(text);
  std::string query(text);
  if (const auto* lookup = std::get_if<QueryClass::PointLookup>(&kind.value)) {
    const PartitionResult owner = partitioner_->partition(lookup->key);
    // A key owned by this node needs no routing.
    if (owner.is_local) return {QueryPlan::Local{std::move(query)}};
    // The list is held in a local so that both iterators, and the subtraction that yields the
    // shard number, refer to the same sequence.
    const auto nodes = partitioner_->nodes();
    const auto it = std::find(nodes.begin(), nodes.end(), owner.node_id);
    // The owner's position in the list is its shard number: the third node is shard 2. An owner
    // absent from the list maps to shard 0.
    const std::uint64_t shard = it == nodes.end() ? 0 : std::uint64_t(it - nodes.begin());
    return {QueryPlan::SingleShard{shard, std::move(query)}};
  }
  if (const auto* similar = std::get_if<QueryClass::SimilarTopK>(&kind.value)) {
    return {QueryPlan::ScatterGather{
        all_shards(), std::move(query), {MergeStrategy::TopK{similar->k}}}};
  }
  if (const auto* aggregate = std::get_if<QueryClass::Aggregate>(&kind.value)) {
    return {QueryPlan::ScatterGather{
        all_shards(), std::move(query), {MergeStrategy::Aggregate{aggregate->function}}}};
  }
  if (std::holds_alternative<QueryClass::ScatterAll>(kind.value)) {
    return {QueryPlan::ScatterGather{all_shards(), std::move(query), {MergeStrategy::Union{}}}};
  }
  return {QueryPlan::Local{std::move(query)}};
}

// ---- aggregate calls in a statement's text ------------------------------------------------

namespace {

// These two prefixes tie the rewrite to the merge: rewrite_averages appends the average's index to
// them, rule_of recognises them, and finish_averages parses the index back. Changing one affects
// all three.
constexpr std::string_view kAvgSum = "__avg_sum_";
constexpr std::string_view kAvgCount = "__avg_count_";
// One call of an aggregate function in a statement's text, with the alias naming its column.
struct AggregateCall {
  std::string_view function;  // upper case, one of kAggregateFunctions
  std::string argument;       // as written
  std::optional<std::string> alias;
  std::size_t begin = 0;  // where the function's name starts
  std::size_t end = 0;    // just past its ")", or past the alias when it has one
};

// The aggregate calls of `query` in order. A call whose parentheses do not close ends the list:
// the rest is left for the parser to refuse.
std::vector<AggregateCall> aggregate_calls(std::string_view query) {
  const std::string upper = platform::unicode::to_upper(query);
  std::vector<AggregateCall> calls;
  // Upper-casing can change the byte length of non-ASCII text, and positions found in upper are
  // used to cut query. In that case no calls are listed, so rewrite_averages returns the text
  // unchanged.
  if (upper.size() != query.size()) return calls;  // offsets would not match
  std::size_t at = 0;
  while (at < query.size()) {
    const std::string_view function = function_at(upper, at);
    if (function.empty()) {
      ++at;
      continue;
    }
    // For "AVG(x)" at position 0, open is 4, the first byte of the argument. The loop leaves close
    // at 6, one past the matching parenthesis, so the argument is the single byte from 4 and the
    // call ends at 6.
    const std::size_t open = at + function.size() + 1;
    // Counting depth lets an argument hold parentheses of its own, as in SUM(ABS(x)).
    std::size_t depth = 1;
    std::size_t close = open;
    for (; close < query.size() && depth > 0; ++close) {
      if (query[close] == '(') ++depth;
      if (query[close] == ')') --depth;
    }
    if (depth != 0) break;
    AggregateCall call{function, std::string(query.substr(open, close - 1 - open)), std::nullopt,
                       at, close};
    std::size_t look = close;
    while (look < query.size() && is_space(query[look])) ++look;
    // At the end of the text look equals the size, which compare accepts as an empty match that
    // differs from "AS ".
    if (upper.compare(look, 3, "AS ") == 0) {
      std::size_t alias = look + 3;
      while (alias < query.size() && is_space(query[alias])) ++alias;
      std::size_t end = alias;
      while (end < query.size() && is_word_char(query[end])) ++end;
      // An AS with no word characters after it is not taken as an alias, and the call then ends at
      // its parenthesis.
      if (end > alias) {
        call.alias = std::string(query.substr(alias, end - alias));
        call.end = end;
      }
    }
    // Scanning resumes past the whole call, so an aggregate nested in the argument is not listed
    // separately.
    at = call.end;
    calls.push_back(std::move(call));
  }
  return calls;
}

struct Average {
  std::string argument;  // as written
  std::string name;      // the column the caller sees: its alias, else AVG(argument)
};

// Rewrites every AVG(x) [AS name] of `query` into SUM(x) AS __avg_sum_i, COUNT(x) AS
// __avg_count_i, and lists the averages in order. An alias names the average, not the count it
// would otherwise fall on.
std::string rewrite_averages(std::string_view query, std::vector<Average>* averages) {
  std::string out;
  std::size_t i = 0;
  for (const AggregateCall& call : aggregate_calls(query)) {
    // Other calls are left in place: i does not move, so their text is copied with the next piece.
    if (call.function != "AVG") continue;
    const std::size_t index = averages->size();
    averages->push_back({call.argument, call.alias.value_or("AVG(" + call.argument + ")")});
    out.append(query.substr(i, call.begin - i));
    out.append(fmt::format("SUM({0}) AS {1}{2}, COUNT({0}) AS {3}{2}", call.argument, kAvgSum,
                           index, kAvgCount));
    i = call.end;
  }
  out.append(query.substr(std::min(i, query.size())));
  return out;
}

}  // namespace

// Averages of shards cannot be averaged again: 10 over one row and 20 over three rows make 17.5,
// not 15. Shards therefore report sums and counts, here 10 and 60 over 1 and 3, which add up to 70
// over 4. Strategies other than Aggregate send the text unchanged.
std::string shard_query(std::string_view query, const MergeStrategy& strategy) {
  const auto* aggregate = std::get_if<MergeStrategy::Aggregate>(&strategy.value);
  if (aggregate == nullptr) return std::string(query);
  std::vector<Average> averages;
  return rewrite_averages(query, &averages);
}

// ---- merging ------------------------------------------------------------------------------

namespace {

using relational_engine::Row;
using relational_engine::Value;

// AvgSum and AvgCount are added like Add; First leaves the value of the first shard in place.
enum class CellRule { Add, Min, Max, AvgSum, AvgCount, First };

// How a column merges: by the aggregate its name calls, or that its alias names, else by the
// plan's function.
CellRule rule_of(std::string_view column, MergeAggregate fallback,
                 const std::vector<AggregateCall>& calls) {
  for (const AggregateCall& call : calls) {
    // A call without an alias holds an empty optional, which is unequal to any column name, so it
    // is skipped here too.
    if (call.alias != column) continue;
    if (call.function == "MIN") return CellRule::Min;
    if (call.function == "MAX") return CellRule::Max;
    if (call.function == "COUNT" || call.function == "SUM") return CellRule::Add;
  }
  const std::string upper = platform::unicode::to_upper(column);
  // Tested on the column as given, because the prefixes are lower case and would not match the
  // upper-cased copy.
  if (column.starts_with(kAvgSum)) return CellRule::AvgSum;
  if (column.starts_with(kAvgCount)) return CellRule::AvgCount;
  if (upper.starts_with("COUNT(") || upper.starts_with("SUM(")) return CellRule::Add;
  if (upper.starts_with("MIN(")) return CellRule::Min;
  if (upper.starts_with("MAX(")) return CellRule::Max;
  switch (fallback) {
    case MergeAggregate::Count:
    case MergeAggregate::Sum:
      return CellRule::Add;
    case MergeAggregate::Min:
      return CellRule::Min;
    case MergeAggregate::Max:
      return CellRule::Max;
    // A finished average cannot be combined without its count, so the first shard's value stands.
    case MergeAggregate::Avg:
      return CellRule::First;
  }
  return CellRule::First;
}

// Integers stay integers (wrapping like the engine's own sums would not: they saturate to a
// float only when one side is a float); a Null side takes the other.
Value add(const Value& a, const Value& b) {
  // Null is the neutral value for a sum; two Nulls give Null.
  if (a.is_null()) return b;
  if (b.is_null()) return a;
  if (auto x = a.as_int(), y = b.as_int(); x && y) {
    std::int64_t sum = 0;
    // An integer sum that does not fit in 64 bits is redone in floating point, which keeps its
    // magnitude but may lose low digits.
    if (!__builtin_add_overflow(*x, *y, &sum)) return Value::of_int(sum);
    return Value::of_float(double(*x) + double(*y));
  }
  const auto number = [](const Value& v) -> std::optional<double> {
    if (auto i = v.as_int()) return double(*i);
    return v.as_float();
  };
  // Reached when at least one side is not an integer; an integer paired with a float yields a
  // float.
  if (auto x = number(a), y = number(b); x && y) return Value::of_float(*x + *y);
  // Cells that are not both numbers cannot be added, so the earlier shard's cell is kept.
  return a;
}

// -1, 0, 1 for comparable cells (numbers with numbers, texts with texts); nothing otherwise.
std::optional<int> compare(const Value& a, const Value& b) {
  const auto number = [](const Value& v) -> std::optional<double> {
    if (auto i = v.as_int()) return double(*i);
    return v.as_float();
  };
  if (auto p = number(a), q = number(b); p && q) return *p < *q ? -1 : (*p > *q ? 1 : 0);
  const std::string* x = a.as_string();
  const std::string* y = b.as_string();
  if (x && y) return *x < *y ? -1 : (*x > *y ? 1 : 0);
  return std::nullopt;
}

// Picks the larger or smaller cell. Null loses to the other side, and both a tie and an
// incomparable pair, such as a text and a number, keep a, the value accumulated so far.
Value keep(const Value& a, const Value& b, bool want_max) {
  if (a.is_null()) return b;
  if (b.is_null()) return a;
  const auto order = compare(a, b);
  if (!order) return a;
  return (want_max ? *order < 0 : *order > 0) ? b : a;
}

// One row of aggregate cells per shard, combined cell by cell; the averages divided once.
std::optional<QueryResult> merge_aggregate_rows(const std::vector<QueryResult>& results,
                                                MergeAggregate function, std::string_view query) {
  const std::vector<AggregateCall> calls = aggregate_calls(query);
  std::optional<Row> merged;
  for (const auto& result : results) {
    const auto* rows = result.get<QueryResult::Kind::Rows>();
    // Anything but exactly one row, such as a grouped answer, cannot be matched up cell by cell.
    // The inputs are only read here, so the caller can still join or merge them another way after
    // this gives up.
    if (rows == nullptr || rows->size() != 1) return std::nullopt;
    const Row& row = rows->front();
    if (!merged) {
      // The first shard's row supplies the column names and order for the result.
      merged = row;
      continue;
    }
    // Later rows are matched to it by position, not by name, so the widths must agree.
    if (row.values.size() != merged->values.size()) return std::nullopt;
    for (std::size_t c = 0; c < row.values.size(); ++c) {
      auto& [name, cell] = merged->values[c];
      const Value& other = row.values[c].second;
      switch (rule_of(name, function, calls)) {
        case CellRule::Add:
        case CellRule::AvgSum:
        case CellRule::AvgCount:
          cell = add(cell, other);
          break;
        case CellRule::Min:
          cell = keep(cell, other, false);
          break;
        case CellRule::Max:
          cell = keep(cell, other, true);
          break;
        case CellRule::First:
          break;
      }
    }
  }
  if (!merged) return std::nullopt;
  return QueryResult::rows({std::move(*merged)});
}

// Puts each average back from its carried sum and count, under the caller's column name.
void finish_averages(QueryResult& result, std::string_view query) {
  std::vector<Average> averages;
  rewrite_averages(query, &averages);
  // With no averages in the query the rows are left exactly as they are.
  if (averages.empty()) return;
  auto* rows = const_cast<std::vector<Row>*>(result.get<QueryResult::Kind::Rows>());
  if (rows == nullptr) return;
  for (Row& row : *rows) {
    std::vector<std::pair<std::string, Value>> values;
    for (std::size_t c = 0; c < row.values.size(); ++c) {
      const std::string& name = row.values[c].first;
      // Dropped from the output; its value is looked up by name when the matching sum column is
      // handled.
      if (name.starts_with(kAvgCount)) continue;
      if (!name.starts_with(kAvgSum)) {
        values.push_back(row.values[c]);
        continue;
      }
      std::size_t index = 0;
      // The digits after the prefix are the average's index: __avg_sum_2 gives 2, which pairs with
      // __avg_count_2.
      std::from_chars(name.data() + kAvgSum.size(), name.data() + name.size(), index);
      const std::string count_name = fmt::format("{}{}", kAvgCount, index);
      const Value* count = row.get(count_name);
      const Value& sum = row.values[c].second;
      Value average = Value::null();
      const auto n = count ? count->as_int() : std::nullopt;
      // A missing, non-integer or zero count leaves the average Null, which also avoids dividing
      // by zero.
      if (n && *n > 0) {
        if (auto s = sum.as_int()) average = Value::of_float(double(*s) / double(*n));
        if (auto s = sum.as_float()) average = Value::of_float(*s / double(*n));
      }
      // An index beyond the list keeps the carried column name instead of reading out of range.
      const std::string column = index < averages.size() ? averages[index].name : name;
      values.emplace_back(column, std::move(average));
    }
    // Replaced after the loop because name, sum and count all refer into the old vector.
    row.values = std::move(values);
  }
}

// The plain values of Count and integer Value answers, merged as numbers.
QueryResult merge_plain(const std::vector<QueryResult>& results, MergeAggregate function) {
  std::vector<std::int64_t> values;
  bool from_text = false;
  for (const auto& result : results) {
    if (const auto* count = result.get<QueryResult::Kind::Count>()) {
      values.push_back(static_cast<std::int64_t>(*count));
    } else if (const auto* text = result.get<QueryResult::Kind::Value>()) {
      std::string_view digits = *text;
      // std::from_chars accepts a minus sign but not a plus sign.
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // The whole text has to be consumed, so "12" counts while "12abc" and "1.5" do not.
      if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
        values.push_back(value);
        from_text = true;
      }
    }
  }
  if (values.empty()) return QueryResult::count(0);
  std::int64_t merged = 0;
  switch (function) {
    case MergeAggregate::Sum:
    case MergeAggregate::Count:
    case MergeAggregate::Avg:
      // Added as unsigned so that an overflow wraps, where signed overflow would be undefined
      // behaviour.
      for (std::int64_t v : values) merged = std::int64_t(std::uint64_t(merged) + std::uint64_t(v));
      if (function == MergeAggregate::Avg) merged /= std::int64_t(values.size());
      break;
    case MergeAggregate::Max:
      merged = *std::max_element(values.begin(), values.end());
      break;
    case MergeAggregate::Min:
      merged = *std::min_element(values.begin(), values.end());
      break;
  }
  // A signed answer read from text stays signed text; counts stay counts.
  if (from_text || merged < 0) return QueryResult::value(fmt::to_string(merged));
  return QueryResult::count(static_cast<std::uint64_t>(merged));
}

}  // namespace

// Joins lists of the same kind in the order the shards are given and adds up counts. Only one kind
// can be returned, so for a mixture the checks at the end decide: similar hits, then nodes, edges,
// rows and finally the count.
QueryResult ResultMerger::merge_union(std::vector<QueryResult> results) {
  std::vector<Row> rows;
  std::vector<NodeResult> nodes;
  std::vector<EdgeResult> edges;
  std::vector<SimilarResult> similar;
  // Optional so that shards reporting a count of 0 yield a count of 0, while no counts at all lead
  // to an empty result.
  std::optional<std::uint64_t> counted;
  for (auto& result : results) {
    if (const auto* n = result.get<QueryResult::Kind::Count>()) {
      counted = counted.value_or(0) + *n;
    } else if (const auto* r = result.get<QueryResult::Kind::Rows>()) {
      rows.insert(rows.end(), r->begin(), r->end());
    } else if (const auto* n = result.get<QueryResult::Kind::Nodes>()) {
      nodes.insert(nodes.end(), n->begin(), n->end());
    } else if (const auto* e = result.get<QueryResult::Kind::Edges>()) {
      edges.insert(edges.end(), e->begin(), e->end());
    } else if (const auto* s = result.get<QueryResult::Kind::Similar>()) {
      similar.insert(similar.end(), s->begin(), s->end());
    }
  }
  if (!similar.empty()) return QueryResult::similar(std::move(similar));
  if (!nodes.empty()) return QueryResult::nodes(std::move(nodes));
  if (!edges.empty()) return QueryResult::edges(std::move(edges));
  if (!rows.empty()) return QueryResult::rows(std::move(rows));
  if (counted) return QueryResult::count(*counted);
  return QueryResult::empty();
}

QueryResult ResultMerger::merge(std::vector<ShardResult> shard_results,
                                const MergeStrategy& strategy, std::string_view query) {
  std::vector<QueryResult> results;
  for (auto& shard : shard_results) {
    // Failed shards are left out, so the answer covers those that replied; if all failed, it is
    // empty.
    if (!shard.error) results.push_back(std::move(shard.result));
  }
  if (results.empty()) return QueryResult::empty();
  if (std::holds_alternative<MergeStrategy::Union>(strategy.value)) {
    return merge_union(std::move(results));
  }
  if (const auto* top = std::get_if<MergeStrategy::TopK>(&strategy.value)) {
    std::vector<SimilarResult> hits;
    for (const auto& result : results) {
      if (const auto* s = result.get<QueryResult::Kind::Similar>())
        hits.insert(hits.end(), s->begin(), s->end());
    }
    // Highest score first. The sort is stable, so hits with equal scores keep their shard order
    // and the cut below is repeatable for the same input.
    std::stable_sort(hits.begin(), hits.end(), [](const SimilarResult& a, const SimilarResult& b) {
      return a.score > b.score;
    });
    // Each shard may return up to k hits, so the joined list is cut again: 0.9 and 0.4 from one
    // shard and 0.7 from another give 0.9 and 0.7 for k of 2. The check matters because resize
    // would otherwise pad a short list with default hits.
    if (hits.size() > top->k) hits.resize(top->k);
    return QueryResult::similar(std::move(hits));
  }
  if (const auto* aggregate = std::get_if<MergeStrategy::Aggregate>(&strategy.value)) {
    // Tried first, since it is the case that gives one combined row; a nullopt falls through to
    // the two below.
    if (auto rows = merge_aggregate_rows(results, aggregate->function, query)) {
      finish_averages(*rows, query);
      return std::move(*rows);
    }
    // Grouped answers cannot be combined cell by cell: their rows are kept side by side.
    const bool all_rows = std::all_of(results.begin(), results.end(), [](const QueryResult& r) {
      return r.kind() == QueryResult::Kind::Rows;
    });
    if (all_rows) {
      QueryResult united = merge_union(std::move(results));
      // The joined rows still carry sum and count columns, so the division happens here for each
      // row on its own.
      finish_averages(united, query);
      return united;
    }
    return merge_plain(results, aggregate->function);
  }
  // For a strategy other than the three above, the first non-empty answer is returned.
  for (auto& result : results) {
    if (result.kind() != QueryResult::Kind::Empty) return std::move(result);
  }
  return QueryResult::empty();
}

}  // namespace quorvel::query_router
