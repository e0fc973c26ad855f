"""Results as Python objects: through real statements where `execute` reaches the kind, and
through the test-only `_native_probe` module for fixed results of every kind."""

import struct

import pytest

import _native_probe
from _native import QueryRouter


def ordered(value):
    """A dict's items in insertion order, recursively, so key order is compared too."""
    if isinstance(value, dict):
        return [(k, ordered(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [ordered(v) for v in value]
    return value


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def test_relational_statements_answer_empty_ids_count_and_typed_rows():
    router = QueryRouter()
    assert router.execute("CREATE TABLE t (name:text, n:int?, x:float?, ok:bool?)") == {"type": "empty"}
    assert router.execute("INSERT t name='a', n=1, x=2.5, ok=true") == {"type": "ids", "data": [1]}
    assert router.execute("INSERT t name='b'") == {"type": "ids", "data": [2]}
    rows = router.execute("SELECT t")
    assert ordered(rows) == ordered({
        "type": "rows",
        "data": [
            {"name": "a", "n": 1, "x": 2.5, "ok": True},
            {"name": "b", "n": None, "x": None, "ok": None},
        ],
    })
    assert [type(v) for v in rows["data"][0].values()] == [str, int, float, bool]
    assert router.execute("UPDATE t SET n=5 WHERE name = 'b'") == {"type": "count", "data": 1}
    assert router.execute("DELETE t WHERE n = 7") == {"type": "count", "data": 0}
    assert router.execute("SHOW TABLES") == {"type": "table_list", "data": ["t"]}


def test_graph_statements_answer_nodes_edges_ids_and_paths():
    router = QueryRouter()
    router.execute("NODE CREATE Person name='Ada', age=36")
    router.execute("NODE CREATE Person")
    assert router.execute("EDGE CREATE 1 -> 2 KNOWS") == {"type": "ids", "data": [1]}
    node = router.execute("NODE GET 1")
    assert ordered(node) == ordered({
        "type": "nodes",
        "data": [{"id": 1, "label": "Person", "properties": {"age": "36", "name": "Ada"}}],
    })
    assert ordered(router.execute("EDGE GET 1")) == ordered(
        {"type": "edges", "data": [{"id": 1, "type": "KNOWS", "source": 1, "target": 2}]})
    assert router.execute("NEIGHBORS 1 OUT") == {"type": "ids", "data": [2]}
    assert router.execute("PATH 1 TO 2") == {"type": "path", "data": [1, 2]}
    router.execute("NODE CREATE Island")
    assert router.execute("PATH 1 TO 3") == {"type": "path", "data": []}


def test_vector_commands_answer_empty_and_similar_with_widened_scores():
    router = QueryRouter()
    assert router.execute("EMBED a [1.0, 0.0]") == {"type": "empty"}
    router.execute("EMBED b [1.0, 1.0]")
    hits = router.execute("SIMILAR [1.0, 0.0] TOP 2")
    assert [list(hit) for hit in hits["data"]] == [["key", "score"]] * 2
    assert [hit["key"] for hit in hits["data"]] == ["a", "b"]
    # cos 45 degrees computed in 32 bits reaches Python as that 32-bit value, widened.
    score = hits["data"][1]["score"]
    assert score == f32(score) and abs(score - 0.5**0.5) < 1e-6
    shown = router.execute("SHOW VECTOR INDEX")
    assert shown["type"] == "value" and isinstance(shown["data"], str)


def test_find_answers_unified_items_without_absent_embedding_or_score():
    router = QueryRouter()
    router.execute("NODE CREATE Person name='Ada'")
    found = router.execute("FIND NODE Person")
    assert found["type"] == "unified" and list(found["data"]) == ["description", "items"]
    assert isinstance(found["data"]["description"], str)
    [item] = found["data"]["items"]
    assert list(item) == ["source", "id", "data"]
    assert (item["source"], item["id"], item["data"]["name"]) == ("graph", "1", "Ada")


EXPECTED = {
    "empty": {"type": "empty"},
    "value": {"type": "value", "data": "v\u00e9"},
    "count": {"type": "count", "data": 2**64 - 1},
    "ids": {"type": "ids", "data": [3, 1, 2]},
    # A repeated column keeps its first place and its last value; Json is compact text.
    "rows": {"type": "rows", "data": [
        {"n": None, "i": 6, "f": 2.5, "s": "x", "b": True, "raw": b"\x00\xff",
         "j": '{"a":null,"b":[1,2.5]}'},
        {"other": 1},
    ]},
    "nodes": {"type": "nodes", "data": [{"id": 1, "label": "Person", "properties": {"name": "Ada"}}]},
    "edges": {"type": "edges", "data": [{"id": 4, "type": "knows", "source": 1, "target": 2}]},
    "path": {"type": "path", "data": [1, 5, 2]},
    "similar": {"type": "similar", "data": [{"key": "k", "score": f32(0.1)}, {"key": "j", "score": 1.0}]},
    "unified": {"type": "unified", "data": {"description": "Found 2", "items": [
        {"source": "graph", "id": "7", "data": {"label": "Person"}, "embedding": [f32(0.1), 1.0],
         "score": 0.25},
        {"source": "relational", "id": "1", "data": {}},
    ]}},
    "table_list": {"type": "table_list", "data": ["a", "b"]},
    "blob": {"type": "blob", "data": b"\x00\x01\xff"},
    "artifact_info": {"type": "artifact_info", "data": {
        "id": "id1", "filename": "f.txt", "content_type": "text/plain", "size": 12,
        "checksum": "sha256:00", "chunk_count": 1, "created": 100, "modified": 200,
        "created_by": "me", "tags": ["t1"], "linked_to": ["e1", "e2"], "custom": {"k": "v"}}},
    "artifact_list": {"type": "artifact_list", "data": ["id1"]},
    "blob_stats": {"type": "blob_stats", "data": {
        "artifact_count": 1, "chunk_count": 2, "total_bytes": 30, "unique_bytes": 20,
        "dedup_ratio": 0.5, "orphaned_chunks": 0}},
    "checkpoint_list": {"type": "checkpoint_list", "data": [
        {"id": "c1", "name": "before", "created_at": 10, "is_auto": True}]},
    "pagerank": {"type": "pagerank",
                 "data": [{"node_id": 1, "score": 0.75}, {"node_id": 2, "score": 0.25}],
                 "iterations": 12, "convergence": 1e-7, "converged": True},
    "centrality": {"type": "centrality", "data": [{"node_id": 1, "score": 0.5}]},
    "communities": {"type": "communities", "data": [
        {"node_id": 1, "community_id": 0}, {"node_id": 2, "community_id": 0},
        {"node_id": 3, "community_id": 1}], "community_count": 2},
    "constraints": {"type": "constraints", "data": [
        {"name": "c", "target": "Person", "property": "name", "constraint_type": "unique"}]},
    "graph_indexes": {"type": "graph_indexes", "data": ["name"]},
    "aggregate_count": {"type": "aggregate", "data": 3},
    "aggregate_avg": {"type": "aggregate", "data": 2.0},
    "batch_without_ids": {"type": "batch", "data": {"operation": "insert", "affected_count": 2}},
    "batch_no_ids": {"type": "batch", "data": {"operation": "insert", "affected_count": 0,
                                               "created_ids": []}},
    "batch_ids": {"type": "batch", "data": {"operation": "insert", "affected_count": 2,
                                            "created_ids": [4, 5]}},
    "pattern_match": {"type": "pattern_match", "data": [{
        "a": {"kind": "node", "id": 1, "label": "Person"},
        "p": {"kind": "path", "nodes": [1, 2], "edges": [9], "length": 1},
        "r": {"kind": "edge", "id": 9, "type": "KNOWS", "source": 1, "target": 2},
    }]},
}

CHAIN = {
    "transaction_begun": {"tx_id": "42"},
    "committed": {"block_hash": "ab", "height": 3},
    "rolled_back": {"to_height": 1},
    "history": {"entries": [{"height": 1, "transaction_type": "Put", "data": b"\x01\x02"},
                            {"height": 2, "transaction_type": "Delete"}]},
    "similar": {"items": [{"block_hash": "ab", "height": 2, "similarity": f32(0.1)}]},
    "drift": {"from_height": 1, "to_height": 3, "total_drift": 0.5, "avg_drift_per_block": 0.25,
              "max_drift": f32(0.1)},
    "height": {"height": 7},
    "tip": {"hash": "cd", "height": 7},
    "block": {"height": 2, "hash": "h", "prev_hash": "p", "timestamp": 99,
              "transaction_count": 4, "proposer": "node1"},
    "codebook_global": {"scope": "global", "entry_count": 5, "dimension": 8},
    "codebook_local": {"scope": "local", "entry_count": 1, "dimension": 2, "domain": "d"},
    "verified": {"ok": False, "errors": ["bad block 2"]},
    "transition_analysis": {"total_transitions": 4, "valid_transitions": 3,
                            "invalid_transitions": 1, "avg_validity_score": f32(0.1)},
}
for _name, _fields in CHAIN.items():
    _chain_type = _name.replace("_global", "").replace("_local", "")
    EXPECTED["chain_" + _name] = {"type": "chain", "data": {"chain_type": _chain_type, **_fields}}


def test_every_sample_has_an_expectation():
    assert sorted(_native_probe.samples()) == sorted(EXPECTED)


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_each_kind_converts_to_its_dict_with_keys_in_order_and_exact_types(name):
    got = _native_probe.convert(name)
    assert ordered(got) == ordered(EXPECTED[name])

    def types(value):
        if isinstance(value, dict):
            return {k: types(v) for k, v in value.items()}
        if isinstance(value, list):
            return [types(v) for v in value]
        return type(value)

    # 1 == 1.0 == True in Python, so the kinds of the numbers are compared apart.
    assert types(got) == types(EXPECTED[name])
