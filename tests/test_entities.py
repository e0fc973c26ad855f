"""Entity statements: a refused step leaves the entity as it was, and the entity node stays its own."""

import pytest

from _native import QueryRouter


def test_an_update_refused_by_the_graph_writes_nothing_and_says_graph_error():
    router = QueryRouter()
    router.execute("ENTITY CREATE 'a' {name: 'Ann'}")
    router.execute("ENTITY CREATE 'b' {name: 'Bo'} EMBEDDING [1.0, 0.0]")
    router.execute("ENTITY CONNECT 'a' -> 'b' : knows")
    router.execute("ENTITY UPDATE 'a' {name: 'Ann'}")
    router.execute("CONSTRAINT CREATE u ON NODE UnifiedEntity PROPERTY name UNIQUE")
    before = router.execute("ENTITY GET 'b'")
    with pytest.raises(RuntimeError, match=r"^Graph error: "):
        router.execute("ENTITY UPDATE 'b' {name: 'Ann'} EMBEDDING [0.0, 1.0]")
    assert router.execute("ENTITY GET 'b'") == before


def test_the_entity_nodes_key_property_cannot_be_rewritten():
    router = QueryRouter()
    router.execute("ENTITY CREATE 'a' {name: 'Ann'}")
    router.execute("ENTITY CONNECT 'a' -> 'b' : knows")
    for statement in ("ENTITY UPDATE 'a' {entity_key: 'zzz'}",
                      "ENTITY CREATE 'c' {entity_key: 'zzz'}"):
        with pytest.raises(RuntimeError, match="field name 'entity_key' is reserved"):
            router.execute(statement)
    router.execute("ENTITY CONNECT 'a' -> 'c' : knows")
    assert len(router.execute("NODE LIST UnifiedEntity")["data"]) == 3
