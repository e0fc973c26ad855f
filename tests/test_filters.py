"""Filters written into a statement through `execute`: a statement that `execute` cannot apply
whole (a pattern of the query language, SIMILAR with a WHERE) is refused and changes nothing;
only a C++ host's parsed trees run them, and their tests sit beside the router."""

import pytest

from _native import QueryRouter


@pytest.fixture
def router():
    # Ada (36) -KNOWS-> Bo (no age) -KNOWS-> Di (a stored NULL age); no edge has `since`, and
    # no embedding has metadata.
    router = QueryRouter()
    router.execute("NODE CREATE Person {name: 'Ada', age: 36}")
    router.execute("NODE CREATE Person {name: 'Bo'}")
    router.execute("NODE CREATE Person {name: 'Di', age: NULL}")
    router.execute("EDGE CREATE 1 -> 2 KNOWS")
    router.execute("EDGE CREATE 2 -> 3 KNOWS")
    router.execute("EMBED a [1.0, 0.0]")
    router.execute("EMBED b [0.0, 1.0]")
    return router


def contents(router):
    return (
        router.execute("NODE LIST"),
        [router.execute(f"EDGE GET {edge}") for edge in (1, 2)],
        router.execute("SHOW EMBEDDINGS"),
        router.execute("SIMILAR [1.0, 0.0] TOP 10"),
    )


def unknown(word, statement):
    return (f"Parse error: error: unknown command: {word}\n  --> line 1:1\n   |\n"
            f"  1 | {statement}\n   | {'^' * len(word)}\n")


MATCH_SINCE = "MATCH (a:Person)-[:KNOWS {since: 2020}]->(b) RETURN a"
MATCH_NULL_AGE = "MATCH (a:Person) WHERE a.age = NULL RETURN a.age"

REFUSED = [
    (MATCH_SINCE, unknown("MATCH", MATCH_SINCE)),
    (MATCH_NULL_AGE, unknown("MATCH", MATCH_NULL_AGE)),
    ("MERGE (n:Person {nick: NULL}) ON MATCH SET n.seen=1", "Unknown command: MERGE"),
    ("SIMILAR [1.0, 0.0] WHERE tag != 'x'",
     "Parse error: Unexpected words after SIMILAR [1.0, 0.0]: WHERE tag != 'x'"),
    ("SIMILAR [1.0, 0.0] WHERE tag = NULL",
     "Parse error: Unexpected words after SIMILAR [1.0, 0.0]: WHERE tag = NULL"),
]


@pytest.mark.parametrize("statement, message", REFUSED, ids=[s for s, _ in REFUSED])
def test_a_filter_execute_cannot_apply_is_refused_and_changes_nothing(router, statement, message):
    before = contents(router)
    with pytest.raises(RuntimeError) as raised:
        router.execute(statement)
    assert str(raised.value) == message
    assert contents(router) == before

