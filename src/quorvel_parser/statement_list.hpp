#pragma once

// QUORVEL_STATEMENT_KINDS: every kind of statement, once, in the order of its tag.
//
// Each row is X(tag, payload, family, writes, cached, runner):
//   tag      the enumerator of `StatementKind::Tag`; its spelling is also the kind's display
//            name ("Select", "CreateTable", "GraphAlgorithm")
//   payload  the type the statement's variant holds for the kind (its position in the variant
//            is the tag's value)
//   family   the query router's `StatementFamily` whose statement file runs the kind
//   writes   Always, Never or ByOperation: whether running it may change stored data, files or
//            attached services; ByOperation asks `operation_writes(const payload&)`, defined
//            beside the runner
//   cached   whether its answers may be kept in and read from the result cache
//   runner   the query router's function that runs it:
//            Result<QueryResult> runner(const QueryRouter&, const payload&)
//
// The syntax tree builds its tag enum and its variant from this list, and the router builds
// its name table, its family table, its write test, its cache test and its dispatch from it.
//
// Adding a statement means exactly: one payload type (ast_*.hpp), one parse routine
// (parser_*.cpp), one row here, and one runner function in the router's statement file of
// its family (query_router/statements/<family>.cpp). Nothing else lists the kinds. (Only a
// statement whose first word starts no statement yet also needs that word among the words
// `QueryRouter::execute` hands to the parsed road, in query_router/text_commands/entry.cpp.)
//
// The last row must stay `Empty`.

// clang-format off
#define QUORVEL_STATEMENT_KINDS(X)                                                                          \
  X(Select,          SelectStmt,                     Relational, Never,       true,  run_select)            \
  X(Insert,          InsertStmt,                     Relational, Always,      false, run_insert)            \
  X(Update,          UpdateStmt,                     Relational, Always,      false, run_update)            \
  X(Delete,          DeleteStmt,                     Relational, Always,      false, run_delete)            \
  X(CreateTable,     CreateTableStmt,                Relational, Always,      false, run_create_table)      \
  X(DropTable,       DropTableStmt,                  Relational, Always,      false, run_drop_table)        \
  X(CreateIndex,     CreateIndexStmt,                Relational, Always,      false, run_create_index)      \
  X(DropIndex,       DropIndexStmt,                  Relational, Always,      false, run_drop_index)        \
  X(ShowTables,      StatementKind::ShowTables,      Relational, Never,       false, run_show_tables)       \
  X(ShowEmbeddings,  StatementKind::ShowEmbeddings,  Vector,     Never,       false, run_show_embeddings)   \
  X(ShowVectorIndex, StatementKind::ShowVectorIndex, Vector,     Never,       false, run_show_vector_index) \
  X(CountEmbeddings, StatementKind::CountEmbeddings, Vector,     Never,       false, run_count_embeddings)  \
  X(Describe,        StatementKind::Describe,        Relational, Never,       false, run_describe)          \
  X(Node,            NodeOp,                         Graph,      ByOperation, false, run_node)              \
  X(Edge,            EdgeOp,                         Graph,      ByOperation, false, run_edge)              \
  X(Neighbors,       StatementKind::Neighbors,       Graph,      Never,       true,  run_neighbors)         \
  X(Path,            StatementKind::Path,            Graph,      Never,       true,  run_path)              \
  X(Embed,           StatementKind::Embed,           Vector,     ByOperation, false, run_embed)             \
  X(Similar,         SimilarQuery,                   Vector,     Never,       true,  run_similar)           \
  X(Find,            StatementKind::Find,            Unified,    Never,       false, run_find)              \
  X(Entity,          EntityOp,                       Unified,    ByOperation, false, run_entity)            \
  X(Vault,           VaultOp,                        Service,    ByOperation, false, run_vault)             \
  X(Cache,           CacheOp,                        Service,    ByOperation, false, run_cache)             \
  X(Blob,            BlobOp,                         Service,    ByOperation, false, run_blob)              \
  X(Blobs,           BlobsQuery,                     Service,    Never,       false, run_blobs)             \
  X(Checkpoint,      StatementKind::Checkpoint,      Service,    Always,      false, run_checkpoint)        \
  X(Rollback,        StatementKind::Rollback,        Service,    Always,      false, run_rollback)          \
  X(Checkpoints,     StatementKind::Checkpoints,     Service,    Never,       false, run_checkpoints)       \
  X(Chain,           ChainOp,                        Service,    ByOperation, false, run_chain)             \
  X(Cluster,         ClusterOp,                      Service,    ByOperation, false, run_cluster)           \
  X(GraphAlgorithm,  GraphAlgorithm,                 Graph,      Never,       false, run_graph_algorithm)   \
  X(Constraint,      ConstraintOp,                   Graph,      ByOperation, false, run_constraint)        \
  X(GraphIndex,      GraphIndexOp,                   Graph,      ByOperation, false, run_graph_index)       \
  X(GraphAggregate,  GraphAggregateOp,               Graph,      Never,       false, run_graph_aggregate)   \
  X(GraphPattern,    GraphPatternOp,                 Graph,      Never,       false, run_graph_pattern)     \
  X(Batch,           BatchOp,                        Graph,      Always,      false, run_batch)             \
  X(CypherMatch,     StatementKind::CypherMatch,     Cypher,     Never,       false, run_cypher_match)      \
  X(CypherCreate,    StatementKind::CypherCreate,    Cypher,     Always,      false, run_cypher_create)     \
  X(CypherDelete,    StatementKind::CypherDelete,    Cypher,     Always,      false, run_cypher_delete)     \
  X(CypherMerge,     StatementKind::CypherMerge,     Cypher,     Always,      false, run_cypher_merge)      \
  X(Empty,           StatementKind::Empty,           Empty,      Never,       false, run_empty)
// clang-format on
