"""Graph algorithms, constraints, aggregates and batches reach the parsed road from Python."""

import pytest

from _native import QueryRouter


@pytest.fixture
def router():
    """A chain 1 -> 2 -> 3 of people with ages, and a city 4 that 3 lives in."""
    router = QueryRouter()
    created = router.execute(
        "BATCH CREATE NODES [{labels: [person], age: 30}, {labels: [person], age: 40},"
        " {labels: [person], age: 'unknown'}, {labels: [city]}]")
    assert created == {"type": "batch", "data": {
        "operation": "CREATE_NODES", "affected_count": 4, "created_ids": [1, 2, 3, 4]}}
    router.execute("BATCH CREATE EDGES [{from: 1, to: 2, type: knows}, {from: 2, to: 3, type: knows},"
                   " {from: 3, to: 4, type: lives_in, since: 2020}]")
    return router


def test_algorithms_score_every_node(router):
    ranks = router.execute("GRAPH PAGERANK DAMPING 0.85 ITERATIONS 50")
    assert ranks["type"] == "pagerank"
    assert sorted(item["node_id"] for item in ranks["data"]) == [1, 2, 3, 4]
    assert abs(sum(item["score"] for item in ranks["data"]) - 1.0) < 1e-6
    # Rank flows along the chain to the city.
    scores = {item["node_id"]: item["score"] for item in ranks["data"]}
    assert scores[4] == max(scores.values())

    central = router.execute("GRAPH BETWEENNESS CENTRALITY")
    assert central["type"] == "centrality"
    scores = {item["node_id"]: item["score"] for item in central["data"]}
    assert scores[1] == scores[4] == 0 and scores[2] > 0 and scores[3] > 0

    communities = router.execute("GRAPH LOUVAIN COMMUNITIES")
    assert communities["type"] == "communities"
    assert len(communities["data"]) == 4

    with pytest.raises(RuntimeError, match="^Invalid argument: Expected number$"):
        router.execute("GRAPH PAGERANK DAMPING 'high'")


def test_constraints_guard_later_writes(router):
    assert router.execute("CONSTRAINT CREATE one_age ON NODE person PROPERTY age UNIQUE") == {
        "type": "empty"}
    assert router.execute("CONSTRAINT LIST") == {"type": "constraints", "data": [
        {"name": "one_age", "target": "Node(person)", "property": "age",
         "constraint_type": "UNIQUE"}]}
    with pytest.raises(RuntimeError, match="Batch validation failed at index 0"):
        router.execute("BATCH CREATE NODES [{labels: [person], age: 30}]")
    assert router.execute("CONSTRAINT GET nothing") == {"type": "constraints", "data": []}


def test_aggregates_and_graph_indexes(router):
    assert router.execute("AGGREGATE NODE PROPERTY age AVG BY LABEL person") == {
        "type": "aggregate", "data": 35.0}
    assert router.execute("AGGREGATE NODE PROPERTY age COUNT") == {"type": "aggregate", "data": 3}
    assert router.execute("AGGREGATE EDGE PROPERTY since MAX BY TYPE lives_in") == {
        "type": "aggregate", "data": 2020.0}
    with pytest.raises(RuntimeError, match="AGGREGATE does not support WHERE"):
        router.execute("AGGREGATE NODE PROPERTY age SUM WHERE age > 30")

    assert router.execute("GRAPH INDEX CREATE ON NODE PROPERTY age") == {"type": "empty"}
    assert "age" in router.execute("GRAPH INDEX SHOW ON NODE")["data"]


def test_batch_updates_and_deletes(router):
    assert router.execute("BATCH UPDATE NODES [{id: 3, age: 50}]") == {"type": "batch", "data": {
        "operation": "UPDATE_NODES", "affected_count": 1}}
    assert router.execute("AGGREGATE NODE PROPERTY age MAX") == {"type": "aggregate", "data": 50.0}

    with pytest.raises(RuntimeError, match=r"not done: 9 \(Node not found: 9\)"):
        router.execute("BATCH DELETE NODES [4, 9]")
    assert router.execute("BATCH DELETE EDGES [1]") == {"type": "batch", "data": {
        "operation": "DELETE_EDGES", "affected_count": 1}}
    assert router.execute("BATCH DELETE NODES [1]") == {"type": "batch", "data": {
        "operation": "DELETE_NODES", "affected_count": 1}}
    assert router.execute("AGGREGATE NODE PROPERTY age COUNT") == {"type": "aggregate", "data": 2}
