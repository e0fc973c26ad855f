"""Python module definition.

`QueryRouter.execute(query, identity=None)` runs one statement written whole in `query`:
it takes no query parameters, so values are written into the statement text. The caller
identity is passed by keyword, `execute(text, identity='alice')`; it stays set for later
calls. The empty text `identity=''` is passed like any other and replaces the identity
before it, but names nobody, so statements that need an identity ask for one again.

Every answer is a dict whose "type" names its kind; every kind but "empty" carries "data".
An empty answer has no "data" key at all, so test "type" (or use `.get("data")`) before
reading it.
"""

from typing import Literal, NotRequired, TypedDict, final, type_check_only

# A cell of a row: Json cells come back as their compact JSON text.
Cell = int | float | str | bool | bytes | None

@type_check_only
class NodeDict(TypedDict):
    id: int
    label: str
    properties: dict[str, str]

@type_check_only
class EdgeDict(TypedDict):
    id: int
    type: str
    source: int
    target: int

@type_check_only
class SimilarDict(TypedDict):
    key: str
    score: float

@type_check_only
class UnifiedItemDict(TypedDict):
    source: str
    id: str
    data: dict[str, str]
    embedding: NotRequired[list[float]]
    score: NotRequired[float]

@type_check_only
class UnifiedDict(TypedDict):
    description: str
    items: list[UnifiedItemDict]

@type_check_only
class ArtifactDict(TypedDict):
    id: str
    filename: str
    content_type: str
    size: int
    checksum: str
    chunk_count: int
    created: int
    modified: int
    created_by: str
    tags: list[str]
    linked_to: list[str]
    custom: dict[str, str]

@type_check_only
class BlobStatsDict(TypedDict):
    artifact_count: int
    chunk_count: int
    total_bytes: int
    unique_bytes: int
    dedup_ratio: float
    orphaned_chunks: int

@type_check_only
class CheckpointDict(TypedDict):
    id: str
    name: str
    created_at: int
    is_auto: bool

@type_check_only
class NodeScoreDict(TypedDict):
    node_id: int
    score: float

@type_check_only
class CommunityDict(TypedDict):
    node_id: int
    community_id: int

@type_check_only
class ConstraintDict(TypedDict):
    name: str
    target: str
    property: str
    constraint_type: str

@type_check_only
class BatchDict(TypedDict):
    operation: str
    affected_count: int
    created_ids: NotRequired[list[int]]

# The chain's answers: "chain_type" names the kind, the other keys follow it.
@type_check_only
class ChainDict(TypedDict, total=False):
    chain_type: Literal[
        "transaction_begun", "committed", "rolled_back", "history", "similar", "drift",
        "height", "tip", "block", "codebook", "verified", "transition_analysis",
    ]
    tx_id: str
    block_hash: str
    height: int
    to_height: int
    entries: list[dict[str, int | str | bytes]]
    items: list[dict[str, str | int | float]]
    from_height: int
    total_drift: float
    avg_drift_per_block: float
    max_drift: float
    hash: str
    prev_hash: str
    timestamp: int
    transaction_count: int
    proposer: str
    scope: str
    entry_count: int
    dimension: int
    domain: str
    ok: bool
    errors: list[str]
    total_transitions: int
    valid_transitions: int
    invalid_transitions: int
    avg_validity_score: float

# The answer of statements that return nothing (CREATE TABLE, EMBED, ...): it has no "data"
# key, so `result["data"]` raises KeyError; narrow on "type" first.
@type_check_only
class EmptyResult(TypedDict):
    type: Literal["empty"]

@type_check_only
class ValueResult(TypedDict):
    type: Literal["value"]
    data: str

@type_check_only
class CountResult(TypedDict):
    type: Literal["count"]
    data: int

@type_check_only
class IdsResult(TypedDict):
    type: Literal["ids"]
    data: list[int]

@type_check_only
class RowsResult(TypedDict):
    type: Literal["rows"]
    data: list[dict[str, Cell]]

@type_check_only
class NodesResult(TypedDict):
    type: Literal["nodes"]
    data: list[NodeDict]

@type_check_only
class EdgesResult(TypedDict):
    type: Literal["edges"]
    data: list[EdgeDict]

@type_check_only
class PathResult(TypedDict):
    type: Literal["path"]
    data: list[int]

@type_check_only
class SimilarResult(TypedDict):
    type: Literal["similar"]
    data: list[SimilarDict]

@type_check_only
class UnifiedResult(TypedDict):
    type: Literal["unified"]
    data: UnifiedDict

@type_check_only
class TableListResult(TypedDict):
    type: Literal["table_list"]
    data: list[str]

@type_check_only
class BlobResult(TypedDict):
    type: Literal["blob"]
    data: bytes

@type_check_only
class ArtifactInfoResult(TypedDict):
    type: Literal["artifact_info"]
    data: ArtifactDict

@type_check_only
class ArtifactListResult(TypedDict):
    type: Literal["artifact_list"]
    data: list[str]

@type_check_only
class BlobStatsResult(TypedDict):
    type: Literal["blob_stats"]
    data: BlobStatsDict

@type_check_only
class CheckpointListResult(TypedDict):
    type: Literal["checkpoint_list"]
    data: list[CheckpointDict]

@type_check_only
class ChainResult(TypedDict):
    type: Literal["chain"]
    data: ChainDict

@type_check_only
class PageRankResult(TypedDict):
    type: Literal["pagerank"]
    data: list[NodeScoreDict]
    iterations: int
    convergence: float
    converged: bool

@type_check_only
class CentralityResult(TypedDict):
    type: Literal["centrality"]
    data: list[NodeScoreDict]

@type_check_only
class CommunitiesResult(TypedDict):
    type: Literal["communities"]
    data: list[CommunityDict]
    community_count: int

@type_check_only
class ConstraintsResult(TypedDict):
    type: Literal["constraints"]
    data: list[ConstraintDict]

@type_check_only
class GraphIndexesResult(TypedDict):
    type: Literal["graph_indexes"]
    data: list[str]

@type_check_only
class AggregateResult(TypedDict):
    type: Literal["aggregate"]
    data: int | float

@type_check_only
class BatchResult(TypedDict):
    type: Literal["batch"]
    data: BatchDict

@type_check_only
class PatternMatchResult(TypedDict):
    type: Literal["pattern_match"]
    data: list[dict[str, object]]

Result = (
    EmptyResult | ValueResult | CountResult | IdsResult | RowsResult | NodesResult | EdgesResult
    | PathResult | SimilarResult | UnifiedResult | TableListResult | BlobResult
    | ArtifactInfoResult | ArtifactListResult | BlobStatsResult | CheckpointListResult
    | ChainResult | PageRankResult | CentralityResult | CommunitiesResult | ConstraintsResult
    | GraphIndexesResult | AggregateResult | BatchResult | PatternMatchResult
)

@final
class QueryRouter:
    """Python-accessible `QueryRouter` wrapper."""

    def __new__(cls) -> QueryRouter: ...
    @staticmethod
    def with_path(path: str) -> QueryRouter:
        """Create a `QueryRouter` over the store saved in the snapshot file at `path`.

        The file is read in the form its first bytes name: the compressed form `save()` may
        write, or the whole form of `save_uncompressed()` (or an older whole file without a
        header). When nothing is at `path` (it or a parent directory is missing, a parent is a
        regular file, or `path` is ''), answers a fresh, empty router and creates no file;
        anything else that does not load (a damaged or cut file, a directory) raises
        RuntimeError "Failed to load: ...". The path is not remembered: later saves name it
        again.
        """
    def execute(self, query: str, identity: str | None = None) -> Result:
        """Execute a query and return the result as a Python dict.

        The dict's "type" names the kind of answer; every kind but "empty" also has "data".
        Raises RuntimeError with the router's message when the statement fails. There are no
        query parameters: pass the caller identity by keyword, `identity='alice'`.
        """
    def save(self, path: str) -> None:
        """Save state to a snapshot file.

        The compressed form when it can hold the whole store (keyed records, graph nodes and
        embeddings only: no tables, graph edges or blobs) and comes out no larger; otherwise the
        uncompressed form, as `save_uncompressed()` writes it.
        """
    def save_uncompressed(self, path: str) -> None:
        """Save state to a snapshot file in the whole form.

        Every part of the store, its vectors as they are, without the vector compression of
        `save()` (tensor trains, id lists): a 20-byte header, then all the records compressed
        together with zstd. `save()` writes this same form too unless the compressed form can
        hold the whole store and comes out no larger, so only then do the two differ.
        """
