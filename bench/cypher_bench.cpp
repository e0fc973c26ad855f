// A Cypher-style MATCH (a:N)-[:E]->(b) WHERE a.id = k RETURN b beside the NEIGHBORS statement
// on the same node, both handed to the router as parsed trees, over a random graph of 100,000
// nodes (label N, property id = node id) and 1,000,000 directed E edges unless
// QUORVEL_BENCH_GRAPH_NODES and QUORVEL_BENCH_GRAPH_EDGES say otherwise. Each iteration asks
// about the next of 64 fixed random nodes.
//
// The MATCH runs with a property index on id (the start node is looked up through it) and,
// separately, without one (the start node is found among every N node).
//
// Beside them, on routers of their own: a CREATE of 1,000 nodes in one statement, each into a
// new router; and a MATCH whose WHERE nests NOT 10,000 to 1,000,000 levels deep over two nodes,
// whose time should grow with the depth alone.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "query_router/query_router.hpp"
#include "quorvel_parser/parser.hpp"

namespace {

namespace ast = quorvel::quorvel_parser;
using quorvel::graph_engine::PropertyMap;
using quorvel::graph_engine::PropertyValue;
using quorvel::query_router::QueryResult;
using quorvel::query_router::QueryRouter;

using quorvel::bench::env_or;

const std::uint64_t kNodes = env_or("QUORVEL_BENCH_GRAPH_NODES", 100'000);
const std::uint64_t kEdges = env_or("QUORVEL_BENCH_GRAPH_EDGES", 1'000'000);
constexpr std::size_t kAsked = 64;

using quorvel::bench::splitmix64;

// One router per process; `indexed` adds the id index to it for the rest of the run.
QueryRouter& router() {
  static QueryRouter* instance = [] {
    const auto start = std::chrono::steady_clock::now();
    auto* r = new QueryRouter;
    auto& graph = *r->graph();
    for (std::uint64_t i = 1; i <= kNodes; ++i) {
      PropertyMap properties;
      properties.emplace("id", PropertyValue::of_int(static_cast<std::int64_t>(i)));
      if (graph.create_node("N", std::move(properties)) != i) std::abort();
    }
    std::uint64_t state = 42;
    for (std::uint64_t i = 0; i < kEdges; ++i) {
      const std::uint64_t from = splitmix64(state) % kNodes + 1;
      const std::uint64_t to = splitmix64(state) % kNodes + 1;
      if (!graph.create_edge(from, to, "E", {}, true)) std::abort();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "graph of %llu nodes and %llu edges built in %.1f s\n",
                 static_cast<unsigned long long>(kNodes), static_cast<unsigned long long>(kEdges),
                 took.count());
    return r;
  }();
  return *instance;
}

std::array<std::uint64_t, kAsked> asked_nodes() {
  std::array<std::uint64_t, kAsked> ids{};
  std::uint64_t state = 7;
  for (std::uint64_t& id : ids) id = splitmix64(state) % kNodes + 1;
  return ids;
}

ast::Expr where_expr(const std::string& text) {
  auto statement = ast::parse("SELECT * FROM t WHERE " + text);
  if (!statement) std::abort();
  return *statement->kind.get_if<ast::SelectStmt>()->where_clause;
}

ast::Statement match_statement(std::uint64_t k) {
  ast::CypherElement::Node a;
  a.variable = ast::Ident{"a", {}};
  a.labels.push_back(ast::Ident{"N", {}});
  ast::CypherElement::Relationship e;
  e.types.push_back(ast::Ident{"E", {}});
  ast::CypherElement::Node b;
  b.variable = ast::Ident{"b", {}};
  ast::StatementKind::CypherMatch match;
  match.patterns.push_back(
      ast::CypherPattern{{ast::CypherElement{std::move(a)}, ast::CypherElement{std::move(e)},
                          ast::CypherElement{std::move(b)}},
                         std::nullopt});
  match.where_clause = where_expr("a.id = " + std::to_string(k));
  match.return_clause.items.push_back({where_expr("b"), std::nullopt});
  return ast::Statement{ast::StatementKind{std::move(match)}, {}};
}

ast::Statement neighbors_statement(std::uint64_t k) {
  auto statement = ast::parse("NEIGHBORS " + std::to_string(k) + " OUTGOING : E");
  if (!statement) std::abort();
  return std::move(*statement);
}

template <ast::Statement (*Build)(std::uint64_t)>
void run_statements(benchmark::State& state) {
  QueryRouter& r = router();
  std::vector<ast::Statement> statements;
  for (std::uint64_t k : asked_nodes()) statements.push_back(Build(k));
  std::size_t answers = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    auto result = r.execute_statement(statements[next]);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      break;
    }
    answers += result->kind() == QueryResult::Kind::Nodes
                   ? result->get<QueryResult::Kind::Nodes>()->size()
                   : result->get<QueryResult::Kind::Ids>()->size();
    next = (next + 1) % statements.size();
  }
  state.counters["answers"] =
      benchmark::Counter(static_cast<double>(answers), benchmark::Counter::kAvgIterations);
}

void BM_NeighborsStatement(benchmark::State& state) { run_statements<neighbors_statement>(state); }
BENCHMARK(BM_NeighborsStatement)->Unit(benchmark::kMicrosecond);

void BM_CypherMatchNoIndex(benchmark::State& state) { run_statements<match_statement>(state); }
BENCHMARK(BM_CypherMatchNoIndex)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_CypherMatchIndexed(benchmark::State& state) {
  auto& graph = *router().graph();
  if (!graph.has_index(quorvel::graph_engine::IndexTarget::Node, "id")) {
    if (!graph.create_node_property_index("id")) std::abort();
  }
  run_statements<match_statement>(state);
}
BENCHMARK(BM_CypherMatchIndexed)->Unit(benchmark::kMicrosecond);

void BM_NeighborsStatementIndexed(benchmark::State& state) {
  run_statements<neighbors_statement>(state);
}
BENCHMARK(BM_NeighborsStatementIndexed)->Unit(benchmark::kMicrosecond);

// CREATE (n0:Person {id: 0, name: 'p'}), (n1:Person {id: 1, name: 'p'}), ...
ast::Statement create_statement(std::int64_t nodes) {
  ast::StatementKind::CypherCreate create;
  for (std::int64_t i = 0; i < nodes; ++i) {
    ast::CypherElement::Node node;
    node.variable = ast::Ident{"n" + std::to_string(i), {}};
    node.labels.push_back(ast::Ident{"Person", {}});
    node.properties.push_back({ast::Ident{"id", {}}, where_expr(std::to_string(i))});
    node.properties.push_back({ast::Ident{"name", {}}, where_expr("'p'")});
    create.patterns.push_back({{ast::CypherElement{std::move(node)}}, std::nullopt});
  }
  return ast::Statement{ast::StatementKind{std::move(create)}, {}};
}

void BM_CypherCreate1000Nodes(benchmark::State& state) {
  const ast::Statement statement = create_statement(1000);
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::make_unique<QueryRouter>();
    state.ResumeTiming();
    auto result = fresh->execute_statement(statement);
    if (!result || result->get<QueryResult::Kind::Ids>()->size() != 1000) {
      state.SkipWithError(result ? "not 1000 ids" : result.error().message().c_str());
      break;
    }
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CypherCreate1000Nodes)->Unit(benchmark::kMillisecond);

// MATCH (a:P) WHERE NOT NOT ... NOT (a.id = 1) RETURN a, over two P nodes.
void BM_CypherMatchDeepWhere(benchmark::State& state) {
  static QueryRouter* small = [] {
    auto* r = new QueryRouter;
    for (std::int64_t id : {1, 2}) {
      PropertyMap properties;
      properties.emplace("id", PropertyValue::of_int(id));
      if (!r->graph()->create_node("P", std::move(properties))) std::abort();
    }
    return r;
  }();
  ast::Expr where = where_expr("a.id = 1");
  for (std::int64_t level = 0; level < state.range(0); ++level) {
    where = ast::Expr(ast::ExprKind{ast::ExprKind::Unary{ast::UnaryOp::Not,
                                                         ast::Box<ast::Expr>(std::move(where))}},
                      {});
  }
  ast::StatementKind::CypherMatch match;
  ast::CypherElement::Node a;
  a.variable = ast::Ident{"a", {}};
  a.labels.push_back(ast::Ident{"P", {}});
  match.patterns.push_back({{ast::CypherElement{std::move(a)}}, std::nullopt});
  match.where_clause = std::move(where);
  match.return_clause.items.push_back({where_expr("a"), std::nullopt});
  const ast::Statement statement{ast::StatementKind{std::move(match)}, {}};
  for (auto _ : state) {
    auto result = small->execute_statement(statement);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      break;
    }
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CypherMatchDeepWhere)
    ->RangeMultiplier(10)
    ->Range(10'000, 1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
