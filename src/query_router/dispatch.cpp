/*
 * Sorts statements by kind and sends each one to the runner of its family. A constant table
 * indexed by tag supplies name and family to the small lookups, to the message for unsupported
 * kinds and to the dispatch itself. Whether a statement writes is decided apart from that table,
 * because some kinds mix reads and writes and the answer then depends on the operation inside.
 * Execution opens a log span, finds the family and returns the runner's result as it is. Nothing
 * here changes any state of its own.
 */
#include "query_router/dispatch.hpp"

#include <fmt/format.h>

#include <array>

#include "platform/logging.hpp"
#include "query_router/query_router.hpp"

namespace quorvel::query_router {
namespace {

using quorvel_parser::StatementKind;
using Tag = StatementKind::Tag;

// The dispatch tests compare target and span name literally, so a change to either has to be made
// there too.
constexpr std::string_view kTarget = "query_router";
constexpr std::string_view kExecuteStatementSpan = "execute_statement";
constexpr std::string_view kUnsupportedStatement = "{} statements are not supported yet";

// Relies on Empty being the last tag: it has index 40, which makes 41 rows.
constexpr std::size_t kKindCount = static_cast<std::size_t>(Tag::Empty) + 1;

struct KindInfo {
  std::string_view name;
  StatementFamily family;
};

using F = StatementFamily;

// Indexed by the kind's tag; the static_assert below keeps the two in step.
constexpr std::array<KindInfo, kKindCount> kKinds{{
    {"Select", F::Relational},
    {"Insert", F::Relational},
    {"Update", F::Relational},
    {"Delete", F::Relational},
    {"CreateTable", F::Relational},
    {"DropTable", F::Relational},
    {"CreateIndex", F::Relational},
    {"DropIndex", F::Relational},
    {"ShowTables", F::Relational},
    {"ShowEmbeddings", F::Vector},
    {"ShowVectorIndex", F::Vector},
    {"CountEmbeddings", F::Vector},
    {"Describe", F::Relational},
    {"Node", F::Graph},
    {"Edge", F::Graph},
    {"Neighbors", F::Graph},
    {"Path", F::Graph},
    {"Embed", F::Vector},
    {"Similar", F::Vector},
    {"Find", F::Unified},
    {"Entity", F::Unified},
    {"Vault", F::Service},
    {"Cache", F::Service},
    {"Blob", F::Service},
    {"Blobs", F::Service},
    {"Checkpoint", F::Service},
    {"Rollback", F::Service},
    {"Checkpoints", F::Service},
    {"Chain", F::Service},
    {"Cluster", F::Service},
    {"GraphAlgorithm", F::Graph},
    {"Constraint", F::Graph},
    {"GraphIndex", F::Graph},
    {"GraphAggregate", F::Graph},
    {"GraphPattern", F::Graph},
    {"Batch", F::Graph},
    {"CypherMatch", F::Cypher},
    {"CypherCreate", F::Cypher},
    {"CypherDelete", F::Cypher},
    {"CypherMerge", F::Cypher},
    {"Empty", F::Empty},
}};
// A row left out moves the later ones up and leaves the last slot without a name, so the check on
// Empty stops the build. Rows between these three anchors must follow the order of the tags by
// hand.
static_assert(kKinds[static_cast<std::size_t>(Tag::Describe)].name == "Describe" &&
              kKinds[static_cast<std::size_t>(Tag::GraphAlgorithm)].name == "GraphAlgorithm" &&
              kKinds[static_cast<std::size_t>(Tag::Empty)].name == "Empty");

// The tag is not range-checked, so it must be a real enumerator. The reference points into a
// constant table and stays valid for the whole run.
const KindInfo& info(Tag tag) { return kKinds[static_cast<std::size_t>(tag)]; }

// Whether an operation variant's current alternative is one of `Reads`.
template <typename... Reads, typename Variant>
bool holds_one_of(const Variant& value) {
  return (std::holds_alternative<Reads>(value) || ...);
}

}  // namespace

StatementFamily statement_family(Tag tag) { return info(tag).family; }

std::string_view statement_kind_name(Tag tag) { return info(tag).name; }

// All four are also reads in statement_writes. A kind that writes must stay out, since an answer
// taken from the cache would skip its effect.
bool statement_is_cached(Tag tag) {
  return tag == Tag::Select || tag == Tag::Neighbors || tag == Tag::Path || tag == Tag::Similar;
}

// Every kind is listed, so a new kind must be placed on one side or the other.
bool statement_writes(const StatementKind& kind) {
  namespace qp = quorvel_parser;
  switch (kind.tag()) {
    case Tag::Select:
    case Tag::ShowTables:
    case Tag::ShowEmbeddings:
    case Tag::ShowVectorIndex:
    case Tag::CountEmbeddings:
    case Tag::Describe:
    case Tag::Neighbors:
    case Tag::Path:
    case Tag::Similar:
    case Tag::Find:
    case Tag::Blobs:
    case Tag::Checkpoints:
    case Tag::GraphAlgorithm:
    case Tag::GraphAggregate:
    case Tag::GraphPattern:
    case Tag::CypherMatch:
    case Tag::Empty:
      return false;
    case Tag::Insert:
    case Tag::Update:
    case Tag::Delete:
    case Tag::CreateTable:
    case Tag::DropTable:
    case Tag::CreateIndex:
    case Tag::DropIndex:
    case Tag::Checkpoint:
    case Tag::Rollback:
    case Tag::Batch:
    case Tag::CypherCreate:
    case Tag::CypherDelete:
    case Tag::CypherMerge:
      return true;
    // For kinds with mixed operations, most arms name the reads and negate, so a newly added
    // operation counts as writing until it is listed. The pointer from get_if is used unchecked
    // because the tag has already fixed the alternative.
    case Tag::Node:
      return !holds_one_of<qp::NodeOp::Get, qp::NodeOp::List>(kind.get_if<qp::NodeOp>()->value);
    case Tag::Edge:
      return !holds_one_of<qp::EdgeOp::Get, qp::EdgeOp::List>(kind.get_if<qp::EdgeOp>()->value);
    case Tag::Embed:
      return !holds_one_of<qp::EmbedOp::Get>(kind.get_if<StatementKind::Embed>()->op.value);
    case Tag::Entity:
      return !holds_one_of<qp::EntityOp::Get>(kind.get_if<qp::EntityOp>()->value);
    case Tag::Vault:
      return !holds_one_of<qp::VaultOp::Get, qp::VaultOp::List>(kind.get_if<qp::VaultOp>()->value);
    case Tag::Cache:
      return !holds_one_of<qp::CacheOp::Init, qp::CacheOp::Stats, qp::CacheOp::Get,
                           qp::CacheOp::SemanticGet>(kind.get_if<qp::CacheOp>()->value);
    case Tag::Blob: {
      const auto& op = kind.get_if<qp::BlobOp>()->value;
      // GET ... TO writes the artifact into a file.
      if (const auto* get = std::get_if<qp::BlobOp::Get>(&op)) return get->destination.has_value();
      return !holds_one_of<qp::BlobOp::Init, qp::BlobOp::Info, qp::BlobOp::Links,
                           qp::BlobOp::Verify, qp::BlobOp::Stats, qp::BlobOp::MetaGet>(op);
    }
    // Chain, Cluster and Constraint name their writes instead, so a new operation there counts as
    // a read until it is added to the list.
    case Tag::Chain:
      return holds_one_of<qp::ChainOp::BeginTransaction, qp::ChainOp::Commit,
                          qp::ChainOp::RollbackTo>(kind.get_if<qp::ChainOp>()->value);
    case Tag::Cluster:
      return holds_one_of<qp::ClusterOp::Connect, qp::ClusterOp::Disconnect>(
          kind.get_if<qp::ClusterOp>()->value);
    case Tag::Constraint:
      return holds_one_of<qp::ConstraintOp::Create, qp::ConstraintOp::Drop>(
          kind.get_if<qp::ConstraintOp>()->value);
    case Tag::GraphIndex:
      return !holds_one_of<qp::GraphIndexOp::ShowNodeIndexes, qp::GraphIndexOp::ShowEdgeIndexes>(
          kind.get_if<qp::GraphIndexOp>()->value);
  }
  // Every case returns, so only a tag outside the enumeration gets here, and it is treated as a
  // write, the stricter answer.
  return true;
}

RouterError unsupported_statement(Tag tag) {
  return RouterError::invalid_argument(
      fmt::format(kUnsupportedStatement, statement_kind_name(tag)));
}

Result<QueryResult> QueryRouter::execute_statement(
    const quorvel_parser::Statement& statement) const {
  // The span closes when the function returns, so it also covers the runner's work.
  platform::log::Span span(kExecuteStatementSpan, kTarget);
  const StatementKind& kind = statement.kind;
  switch (statement_family(kind.tag())) {
    case StatementFamily::Relational:
      return exec_relational(kind);
    case StatementFamily::Graph:
      return exec_graph(kind);
    case StatementFamily::Vector:
      return exec_vector(kind);
    case StatementFamily::Unified:
      return exec_unified(kind);
    case StatementFamily::Service:
      return exec_service(kind);
    case StatementFamily::Cypher:
      return exec_cypher(kind);
    case StatementFamily::Empty:
      return QueryResult::empty();
  }
  // Reached only by a family value outside the enumeration.
  return QueryResult::empty();
}

}  // namespace quorvel::query_router
