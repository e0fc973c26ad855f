// Replays testdata/golden_answers.txt: sessions of statements, each run on a new router, with
// the answer every statement gave when the file was recorded. An answer is the result's JSON
// form or the error's kind and whole message, so any change of a byte that a caller can see
// fails here, naming the session, the statement and both answers.
//
// The file:
//   === name                  a new session on a new, empty router
//   !identity alice           set_identity("alice"); "!identity" alone sets the empty name
//   !hnsw a=1,0 b=0,1         attach an HNSW index over these vectors (key=components)
//   > STATEMENT               run through execute, then through execute_parsed
//   >T STATEMENT  >P ...      run through one road only
//     T ok {"Ids":[1]}        the answer of execute (T) or execute_parsed (P)
//     P err 0 Parse error: ...
//   # ...                     a comment; blank lines are ignored
// Statements and answers escape "\" as \\, a line feed as \n, a tab as \t, a carriage return as
// \r and a blank as \s (only needed where a blank would end a line).
//
// To record the answers again after an intended change, run the test with
// QUORVEL_GOLDEN_UPDATE=1; the file is rewritten in place with the new answers.

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query_router/query_router.hpp"
#include "query_router/results/result_json.hpp"
#include "tensor_store/vector_index/hnsw.hpp"

#ifndef QUORVEL_ROUTER_TESTDATA
#error "QUORVEL_ROUTER_TESTDATA must name the folder of the router's test data"
#endif

namespace quorvel::query_router {
namespace {

constexpr std::string_view kGoldenFile = QUORVEL_ROUTER_TESTDATA "/golden_answers.txt";

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  // A blank at the end of a line would not survive editors.
  if (!out.empty() && out.back() == ' ') {
    out.pop_back();
    out += "\\s";
  }
  return out;
}

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 's':
        out += ' ';
        break;
      default:
        out += text[i];
    }
  }
  return out;
}

std::string answer_text(const Result<QueryResult>& result) {
  if (result) return "ok " + to_json(*result);
  return fmt::format("err {} {}", static_cast<int>(result.error().kind()),
                     escape(result.error().message()));
}

enum class Road { Text, Parsed };

struct Line {
  enum class Kind { Verbatim, Session, Identity, Hnsw, Statement };
  Kind kind = Kind::Verbatim;
  std::string text;                   // the line itself (Verbatim), or the unescaped argument
  std::string raw;                    // the line as written
  std::vector<Road> roads;            // Statement only
  std::vector<std::string> expected;  // Statement only: one answer per road, as written
  std::size_t number = 0;             // 1-based line number of the directive
};

std::vector<Line> read_golden(const std::string& content) {
  std::vector<Line> lines;
  std::istringstream in(content);
  std::string raw;
  std::size_t number = 0;
  while (std::getline(in, raw)) {
    ++number;
    std::string_view view = raw;
    Line line;
    line.raw = raw;
    line.number = number;
    if (view.starts_with("  T ") || view.starts_with("  P ")) {
      if (!lines.empty() && lines.back().kind == Line::Kind::Statement) {
        lines.back().expected.emplace_back(view.substr(4));
      }
      continue;
    }
    if (view.starts_with("=== ")) {
      line.kind = Line::Kind::Session;
      line.text = std::string(view.substr(4));
    } else if (view.starts_with("!identity")) {
      line.kind = Line::Kind::Identity;
      std::string_view name = view.substr(9);
      if (name.starts_with(" ")) name.remove_prefix(1);
      line.text = unescape(name);
    } else if (view.starts_with("!hnsw")) {
      line.kind = Line::Kind::Hnsw;
      line.text = std::string(view.substr(5));
    } else if (view.starts_with(">")) {
      line.kind = Line::Kind::Statement;
      std::string_view rest = view.substr(1);
      if (rest.starts_with("T")) {
        line.roads = {Road::Text};
        rest.remove_prefix(1);
      } else if (rest.starts_with("P")) {
        line.roads = {Road::Parsed};
        rest.remove_prefix(1);
      } else {
        line.roads = {Road::Text, Road::Parsed};
      }
      if (rest.starts_with(" ")) rest.remove_prefix(1);
      line.text = unescape(rest);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::shared_ptr<QueryRouter::HnswSlot> hnsw_over(std::string_view spec) {
  auto slot = std::make_shared<QueryRouter::HnswSlot>(
      std::piecewise_construct, std::forward_as_tuple(tensor_store::HNSWConfig{}),
      std::forward_as_tuple());
  std::istringstream words{std::string(spec)};
  std::string word;
  while (words >> word) {
    const std::size_t eq = word.find('=');
    std::vector<float> vector;
    std::istringstream components(word.substr(eq + 1));
    std::string component;
    while (std::getline(components, component, ',')) vector.push_back(std::stof(component));
    EXPECT_TRUE(slot->first.insert(vector).has_value()) << word;
    slot->second.push_back(word.substr(0, eq));
  }
  return slot;
}

std::optional<std::string> read_file(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(GoldenAnswers, EveryStatementAnswersAsRecorded) {
  std::optional<std::string> content = read_file(kGoldenFile);
  ASSERT_TRUE(content.has_value()) << "cannot read " << kGoldenFile;
  const std::vector<Line> lines = read_golden(*content);
  const bool update = std::getenv("QUORVEL_GOLDEN_UPDATE") != nullptr;

  std::string rewritten;
  std::unique_ptr<QueryRouter> router;
  std::string session;
  std::size_t statements = 0;
  for (const Line& line : lines) {
    rewritten += line.raw;
    rewritten += '\n';
    switch (line.kind) {
      case Line::Kind::Verbatim:
        break;
      case Line::Kind::Session:
        session = line.text;
        router = std::make_unique<QueryRouter>();
        break;
      case Line::Kind::Identity:
        ASSERT_NE(router, nullptr) << "line " << line.number << " is outside a session";
        router->set_identity(line.text);
        break;
      case Line::Kind::Hnsw:
        ASSERT_NE(router, nullptr) << "line " << line.number << " is outside a session";
        router->TEST_set_hnsw_index(hnsw_over(line.text));
        break;
      case Line::Kind::Statement: {
        ASSERT_NE(router, nullptr) << "line " << line.number << " is outside a session";
        ++statements;
        for (std::size_t i = 0; i < line.roads.size(); ++i) {
          const Road road = line.roads[i];
          const std::string got = answer_text(
              road == Road::Text ? router->execute(line.text) : router->execute_parsed(line.text));
          const char* name = road == Road::Text ? "T" : "P";
          rewritten += fmt::format("  {} {}\n", name, got);
          if (update) continue;
          ASSERT_LT(i, line.expected.size())
              << "line " << line.number << " has no recorded answer for road " << name;
          EXPECT_EQ(got, line.expected[i]) << "session " << session << ", line " << line.number
                                           << ", road " << name << ": " << line.raw;
        }
        break;
      }
    }
  }
  EXPECT_GE(statements, 300u) << "the golden file should hold a few hundred statements";
  if (update) {
    std::ofstream out{std::string(kGoldenFile), std::ios::binary | std::ios::trunc};
    out << rewritten;
    ASSERT_TRUE(out.good()) << "cannot write " << kGoldenFile;
  }
}

}  // namespace
}  // namespace quorvel::query_router
