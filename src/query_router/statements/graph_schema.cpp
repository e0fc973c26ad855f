// The graph statements on the graph's schema: CONSTRAINT and GRAPH INDEX.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/text/unicode.hpp"
#include "query_router/query_router.hpp"
#include "query_router/statements/statements.hpp"

namespace quorvel::query_router {
namespace {

namespace ast = quorvel_parser;
namespace ge = graph_engine;

// Display forms of a constraint, filled in by constraint_info. A constraint on the label person
// shows as Node(person), one on edges of every type as the bare AllEdges, and a type constraint as
// TYPE(Int).
constexpr std::string_view kTargetNode = "Node({})";
constexpr std::string_view kTargetEdge = "Edge({})";
constexpr std::string_view kTargetAllNodes = "AllNodes";
constexpr std::string_view kTargetAllEdges = "AllEdges";
constexpr std::string_view kTypeUnique = "UNIQUE";
constexpr std::string_view kTypeExists = "EXISTS";
constexpr std::string_view kTypeProperty = "TYPE({})";

// ---- constraints ----

ge::PropertyValueType property_value_type(std::string_view name) {
  // Upper-casing first makes the match ignore case, so Int, int and INT agree. A name outside the
  // three groups is not refused but falls through to String: datetime and text both end there.
  const std::string upper = platform::unicode::to_upper(name);
  if (upper == "INT" || upper == "INTEGER") return ge::PropertyValueType::Int;
  if (upper == "FLOAT" || upper == "DOUBLE") return ge::PropertyValueType::Float;
  if (upper == "BOOL" || upper == "BOOLEAN") return ge::PropertyValueType::Bool;
  return ge::PropertyValueType::String;
}

// Flattens an engine constraint into display strings. The type is printed with the engine's own
// name for it, not with the word the statement used: a constraint written TYPE float is shown as
// TYPE(Float).
ConstraintInfo constraint_info(const ge::Constraint& constraint) {
  ConstraintInfo info;
  info.name = constraint.name;
  switch (constraint.target.kind) {
    case ge::ConstraintTarget::Kind::NodeLabel:
      info.target = fmt::format(kTargetNode, constraint.target.name);
      break;
    case ge::ConstraintTarget::Kind::EdgeType:
      info.target = fmt::format(kTargetEdge, constraint.target.name);
      break;
    case ge::ConstraintTarget::Kind::AllNodes:
      info.target = kTargetAllNodes;
      break;
    case ge::ConstraintTarget::Kind::AllEdges:
      info.target = kTargetAllEdges;
      break;
  }
  info.property = constraint.property;
  switch (constraint.constraint_type.kind) {
    case ge::ConstraintType::Kind::Unique:
      info.constraint_type = kTypeUnique;
      break;
    case ge::ConstraintType::Kind::Exists:
      info.constraint_type = kTypeExists;
      break;
    case ge::ConstraintType::Kind::PropertyType:
      info.constraint_type =
          fmt::format(kTypeProperty, ge::type_name(constraint.constraint_type.type));
      break;
  }
  return info;
}

// Builds the engine's constraint from the parsed one. A missing label widens the target to all
// nodes or all edges, whichever side ON names. The last branch takes whatever is neither Unique
// nor Exists for a Type, so a further kind would make std::get throw until it gets a branch of its
// own.
ge::Constraint to_constraint(const ast::ConstraintOp::Create& create) {
  ge::Constraint constraint;
  constraint.name = create.name.name;
  const bool on_edges = create.on == ast::ConstraintOn::Edge;
  if (create.label) {
    constraint.target = on_edges ? ge::ConstraintTarget::edge_type(create.label->name)
                                 : ge::ConstraintTarget::node_label(create.label->name);
  } else {
    constraint.target =
        on_edges ? ge::ConstraintTarget::all_edges() : ge::ConstraintTarget::all_nodes();
  }
  constraint.property = create.property.name;
  if (std::holds_alternative<ast::ConstraintKind::Unique>(create.kind.value)) {
    constraint.constraint_type = ge::ConstraintType::unique();
  } else if (std::holds_alternative<ast::ConstraintKind::Exists>(create.kind.value)) {
    constraint.constraint_type = ge::ConstraintType::exists();
  } else {
    constraint.constraint_type = ge::ConstraintType::property_type(
        property_value_type(std::get<ast::ConstraintKind::Type>(create.kind.value).name.name));
  }
  return constraint;
}

}  // namespace

// Create and Drop pass the engine's error on and answer with an empty result; the two reading
// forms share infos. LIST has no test of its own: it is what remains once Create, Drop and Get are
// ruled out. The router must already have a graph, since the pointer is dereferenced unchecked.
Result<QueryResult> run_constraint(const QueryRouter& router, const ast::ConstraintOp& op) {
  ge::GraphEngine& graph = *router.graph();
  if (const auto* create = std::get_if<ast::ConstraintOp::Create>(&op.value)) {
    QUORVEL_RETURN_IF_ERROR(graph.create_constraint(to_constraint(*create)));
    return QueryResult::empty();
  }
  if (const auto* drop = std::get_if<ast::ConstraintOp::Drop>(&op.value)) {
    QUORVEL_RETURN_IF_ERROR(graph.drop_constraint(drop->name.name));
    return QueryResult::empty();
  }
  std::vector<ConstraintInfo> infos;
  if (const auto* get = std::get_if<ast::ConstraintOp::Get>(&op.value)) {
    // An unknown name is no error here: the list stays empty. DROP of an unknown name, by
    // contrast, fails with the engine's message.
    if (auto constraint = graph.get_constraint(get->name.name)) {
      infos.push_back(constraint_info(*constraint));
    }
    return QueryResult::constraints(std::move(infos));
  }
  for (const ge::Constraint& constraint : graph.list_constraints()) {
    infos.push_back(constraint_info(constraint));
  }
  return QueryResult::constraints(std::move(infos));
}

// Each create or drop either returns the engine's error at once or falls out of the chain to the
// shared empty result at the end. The two SHOW forms return their property lists directly, the
// edge listing being the final else.
Result<QueryResult> run_graph_index(const QueryRouter& router, const ast::GraphIndexOp& op) {
  ge::GraphEngine& graph = *router.graph();
  using Op = ast::GraphIndexOp;
  if (const auto* create = std::get_if<Op::CreateNodeIndex>(&op.value)) {
    QUORVEL_RETURN_IF_ERROR(graph.create_node_property_index(create->property.name));
  } else if (const auto* create = std::get_if<Op::CreateEdgeIndex>(&op.value)) {
    QUORVEL_RETURN_IF_ERROR(graph.create_edge_property_index(create->property.name));
  } else if (std::holds_alternative<Op::CreateLabelIndex>(op.value)) {
    QUORVEL_RETURN_IF_ERROR(graph.create_label_index());
  } else if (std::holds_alternative<Op::CreateEdgeTypeIndex>(op.value)) {
    QUORVEL_RETURN_IF_ERROR(graph.create_edge_type_index());
  } else if (const auto* drop = std::get_if<Op::DropNodeIndex>(&op.value)) {
    QUORVEL_RETURN_IF_ERROR(graph.drop_node_index(drop->property.name));
  } else if (const auto* drop = std::get_if<Op::DropEdgeIndex>(&op.value)) {
    QUORVEL_RETURN_IF_ERROR(graph.drop_edge_index(drop->property.name));
  } else if (std::holds_alternative<Op::ShowNodeIndexes>(op.value)) {
    return QueryResult::graph_indexes(graph.get_indexed_node_properties());
  } else {
    return QueryResult::graph_indexes(graph.get_indexed_edge_properties());
  }
  return QueryResult::empty();
}

// Names the writing forms, so an alternative added to ConstraintOp counts as a read until it is
// listed here.
bool operation_writes(const ast::ConstraintOp& op) {
  return holds_one_of<ast::ConstraintOp::Create, ast::ConstraintOp::Drop>(op.value);
}

// Names the reading forms instead, so an alternative added to GraphIndexOp counts as a write by
// default.
bool operation_writes(const ast::GraphIndexOp& op) {
  return !holds_one_of<ast::GraphIndexOp::ShowNodeIndexes, ast::GraphIndexOp::ShowEdgeIndexes>(
      op.value);
}

}  // namespace quorvel::query_router
