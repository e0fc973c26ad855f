// Batch creation, deletion and update of nodes and edges.

#include "graph_engine/batch.hpp"

#include <map>
#include <utility>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "graph_engine/engine_state.hpp"
#include "graph_engine/graph_engine.hpp"
#include "platform/parallel.hpp"

namespace quorvel::graph_engine {
namespace {

// From this many inputs the nodes of a batch are written on the pool.
constexpr std::size_t kParallelCreateThreshold = 100;

// The number filled in is the zero-based position of the earlier input. The later one is reported
// by the error that batch_validation wraps around this message.
constexpr const char* kRepeatedInBatch = "Property '{}' value already given by batch input {}";

// Finds inputs of one batch that give one value to a property a Unique constraint governs:
// the stored data is checked by the usual validation, the inputs among each other here.
class BatchUniqueness {
 public:
  explicit BatchUniqueness(std::vector<Constraint> unique) : unique_(std::move(unique)) {
    // One map per constraint, at the same position as in unique_, so equal values under two
    // different constraints never meet.
    seen_.resize(unique_.size());
  }

  // `labels` for a node input, else `edge_type` for an edge input. Inputs with the same
  // `entity` (the node an update names) do not conflict with each other.
  Result<void> check(std::uint64_t index, const std::vector<std::string>* labels,
                     std::string_view edge_type, const PropertyMap& properties,
                     std::optional<std::uint64_t> entity = std::nullopt) {
    for (std::size_t c = 0; c < unique_.size(); ++c) {
      const Constraint& constraint = unique_[c];
      if (!governs(constraint, labels, edge_type)) continue;
      auto it = properties.find(constraint.property);
      // An input without the property takes no part in this constraint, so many inputs may leave
      // it out.
      if (it == properties.end()) continue;
      // emplace keeps an existing entry, so `first` is the earliest input with this value, whether
      // or not the current one was inserted. If inputs 2 and 5 give the same value, the check of 5
      // fails and its message names 2.
      auto [first, inserted] = seen_[c].emplace(index_key(it->second), Seen{index, entity});
      // Without an entity, as for created nodes and edges, a repeat is a conflict. With one, two
      // updates of node 7 may carry the same value, while updates of nodes 7 and 8 may not.
      if (inserted || (entity && first->second.entity == entity)) continue;
      return platform::fail(GraphError::constraint_violation(
          constraint.name,
          fmt::format(kRepeatedInBatch, constraint.property, first->second.index)));
    }
    return {};
  }

 private:
  struct Seen {
    std::uint64_t index;
    std::optional<std::uint64_t> entity;
  };
  std::vector<Constraint> unique_;
  std::vector<std::map<OrderedPropertyValue, Seen>> seen_;
};

// Adds the position of the input to a failed check, so the caller can tell which element of the
// batch was rejected.
Result<void> batch_validation(std::uint64_t index, const Result<void>& check) {
  if (check) return {};
  return platform::fail(GraphError::batch_validation_failed(index, check.error()));
}

}  // namespace

// Reads only, and stops at the first bad input. The in-batch check comes last for each input, so
// it records values only from inputs that passed the other two.
Result<void> GraphEngine::check_node_inputs(const std::vector<NodeInput>& inputs) const {
  BatchUniqueness uniqueness(unique_constraints(/*nodes=*/true));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const NodeInput& input = inputs[i];
    QUORVEL_RETURN_IF_ERROR(batch_validation(i, check_property_names(input.properties)));
    QUORVEL_RETURN_IF_ERROR(batch_validation(
        i, validate_node_constraints(input.labels, input.properties, std::nullopt)));
    QUORVEL_RETURN_IF_ERROR(
        batch_validation(i, uniqueness.check(i, &input.labels, {}, input.properties)));
  }
  return {};
}

Result<void> GraphEngine::check_edge_inputs(const std::vector<EdgeInput>& inputs,
                                            EdgeEnds ends) const {
  BatchUniqueness uniqueness(unique_constraints(/*nodes=*/false));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const EdgeInput& input = inputs[i];
    for (std::uint64_t end : {input.from, input.to}) {
      // Endpoints are looked up only for EdgeEnds::Stored; with another value the caller answers
      // for their existence. `from` is tested before `to`, so it is the one reported when both are
      // absent.
      if (ends == EdgeEnds::Stored && !node_exists(end)) {
        return platform::fail(
            GraphError::batch_validation_failed(i, GraphError::node_not_found(end)));
      }
    }
    QUORVEL_RETURN_IF_ERROR(batch_validation(i, check_property_names(input.properties)));
    QUORVEL_RETURN_IF_ERROR(batch_validation(
        i, validate_edge_constraints(input.edge_type, input.properties, std::nullopt)));
    QUORVEL_RETURN_IF_ERROR(
        batch_validation(i, uniqueness.check(i, nullptr, input.edge_type, input.properties)));
  }
  return {};
}

Result<BatchCreateResult> GraphEngine::batch_create_nodes(std::vector<NodeInput> inputs) {
  const std::size_t n = inputs.size();
  if (n == 0) return BatchCreateResult{};
  // Taken before the checks and kept until return, so that no other holder of this lock can store
  // a conflicting value between validation and the writes.
  UniqueWriteGuard guard(state_->unique_write_lock,
                         [this] { return has_any_unique_node_constraint(); });
  QUORVEL_RETURN_IF_ERROR(check_node_inputs(inputs));
  ensure_label_index();
  // Ids are reserved as one block after validation, so a rejected batch uses none. Input i gets
  // first + i: with first = 40 and three inputs the nodes are 40, 41 and 42, whichever thread
  // writes them.
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t first, allocate_node_ids(n));

  // Sized up front so that each task writes only its own slot and the workers need no lock for the
  // results.
  std::vector<Result<void>> outcomes(n);
  auto create = [&](std::size_t i) {
    outcomes[i] = create_node_internal(first + i, inputs[i].labels, inputs[i].properties);
  };
  if (n < kParallelCreateThreshold) {
    for (std::size_t i = 0; i < n; ++i) create(i);
  } else {
    // The unique-write lock is held: a worker waiting here must not pick up another task
    // that could ask for it.
    platform::parallel::arena().execute([&] {
      oneapi::tbb::this_task_arena::isolate(
          [&] { oneapi::tbb::parallel_for(std::size_t{0}, n, create); });
    });
  }
  // Scanned in input order once all creations have been tried, so the error names the lowest
  // failing position and doesn't depend on thread timing.
  for (std::size_t i = 0; i < n; ++i) {
    if (!outcomes[i]) {
      return platform::fail(GraphError::batch_creation_failed(i, outcomes[i].error()));
    }
  }
  BatchCreateResult result;
  result.count = n;
  for (std::size_t i = 0; i < n; ++i) result.created_ids.push_back(first + i);
  return result;
}

Result<BatchCreateResult> GraphEngine::batch_create_edges(std::vector<EdgeInput> inputs) {
  const std::size_t n = inputs.size();
  if (n == 0) return BatchCreateResult{};
  UniqueWriteGuard guard(state_->unique_write_lock,
                         [this] { return has_any_unique_edge_constraint(); });
  QUORVEL_RETURN_IF_ERROR(check_edge_inputs(inputs, EdgeEnds::Stored));
  ensure_edge_type_index();
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t first, allocate_edge_ids(n));
  BatchCreateResult result;
  result.count = n;
  // Edges are written in input order on the calling thread, and the first failed write ends the
  // call without trying the later ones.
  for (std::size_t i = 0; i < n; ++i) {
    const EdgeInput& input = inputs[i];
    QUORVEL_RETURN_IF_ERROR(write_edge(first + i, input.from, input.to, input.edge_type,
                                       input.properties, input.directed));
    result.created_ids.push_back(first + i);
  }
  return result;
}

namespace {

// Tries every id, whatever happened to the ones before. For ids 5, 9 and 12 where 9 fails,
// deleted_ids is 5 and 12, count is 2, and failed holds position 1 with id 9 and the message.
template <typename Delete>
BatchDeleteResult delete_each(const std::vector<std::uint64_t>& ids, Delete&& remove) {
  BatchDeleteResult result;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (auto removed = remove(ids[i]); removed) {
      result.deleted_ids.push_back(ids[i]);
    } else {
      result.failed.push_back(GraphBatchItemError{i, ids[i], removed.error().message()});
    }
  }
  result.count = result.deleted_ids.size();
  return result;
}

}  // namespace

// The returned Result is a success even if no node could be deleted; callers have to look at
// `failed`.
Result<BatchDeleteResult> GraphEngine::batch_delete_nodes(std::vector<std::uint64_t> ids) {
  return delete_each(ids, [this](std::uint64_t id) { return delete_node(id); });
}

Result<BatchDeleteResult> GraphEngine::batch_delete_edges(std::vector<std::uint64_t> ids) {
  return delete_each(ids, [this](std::uint64_t id) { return delete_edge(id); });
}

// Works in two passes: the first validates every item and rejects the whole batch before anything
// is written, the second applies the updates and collects failures per item.
Result<BatchUpdateResult> GraphEngine::batch_update_nodes(std::vector<NodeUpdate> items) {
  BatchUpdateResult result;
  BatchUniqueness uniqueness(unique_constraints(/*nodes=*/true));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const NodeUpdate& item = items[i];
    auto current = get_node(item.id);
    if (!current) {
      return platform::fail(GraphError::batch_validation_failed(i, current.error()));
    }
    QUORVEL_RETURN_IF_ERROR(batch_validation(i, check_property_names(item.properties)));
    // Constraints are checked on the merged properties, not just the given ones, because a change
    // of labels alone can bring a stored property under a constraint.
    const PropertyMap merged = merge_update(current->properties, item.properties);
    // An update without labels is judged by the labels the node has now.
    const std::vector<std::string>& labels = item.labels ? *item.labels : current->labels;
    QUORVEL_RETURN_IF_ERROR(
        batch_validation(i, validate(&labels, {}, merged, item.id, &item.properties)));
    QUORVEL_RETURN_IF_ERROR(batch_validation(i, uniqueness.check(i, &labels, {}, merged, item.id)));
  }
  // Labels and properties are moved out of the items here, which is possible only because
  // validation has finished reading them. The id is a plain integer and stays usable after the
  // moves.
  for (std::size_t i = 0; i < items.size(); ++i) {
    NodeUpdate& item = items[i];
    if (auto updated = update_node(item.id, std::move(item.labels), std::move(item.properties))) {
      result.updated_ids.push_back(item.id);
    } else {
      result.failed.push_back(GraphBatchItemError{i, item.id, updated.error().message()});
    }
  }
  result.count = result.updated_ids.size();
  return result;
}

}  // namespace quorvel::graph_engine
