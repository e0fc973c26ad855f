"""Entity statements: a refused step leaves the entity as it was, and the entity node stays its own."""

import re

import pytest

from _native import QueryRouter
from holdings import holdings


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


# Each refused statement runs every check before it makes anything: no index, node, edge,
# record or embedding is new after it.
REFUSED_WHOLE = [
    # The entity's own checks come after the vault's look-up of its node, which makes no index.
    (["ENTITY CREATE 'e2' {a: 'v'}"], "ENTITY UPDATE 'e2' {_x: 'w'}",
     "field name '_x' is reserved for system fields"),
    ([], "ENTITY UPDATE 'ghost' {a: 'b'}", "Entity not found: ghost"),
    ([], "ENTITY DELETE 'ghost'", "Entity not found: ghost"),
    # The graph's constraints on the edge and on each node to be made are asked first.
    (["CONSTRAINT CREATE weighted ON EDGE follows PROPERTY weight EXISTS"],
     "ENTITY CONNECT 'u1' -> 'u2' : follows",
     "Constraint 'weighted' violated: Property 'weight' is required and cannot be null"),
    (["CONSTRAINT CREATE named ON NODE UnifiedEntity PROPERTY name EXISTS"],
     "ENTITY CONNECT 'u1' -> 'u2' : follows",
     "Constraint 'named' violated: Property 'name' is required and cannot be null"),
    (["ENTITY CONNECT 'u1' -> 'u2' : follows",
      "CONSTRAINT CREATE weighted ON EDGE likes PROPERTY weight EXISTS"],
     "ENTITY CONNECT 'u1' -> 'u3' : likes",
     "Constraint 'weighted' violated: Property 'weight' is required and cannot be null"),
    # A uniqueness the stored nodes break makes no index for its look-ups.
    (["NODE CREATE person email='a@x'", "NODE CREATE person email='a@x'"],
     "CONSTRAINT CREATE u ON NODE PROPERTY email UNIQUE",
     "Duplicate value for property 'email' on nodes 1 and 2"),
]


@pytest.mark.parametrize("setup, statement, message", REFUSED_WHOLE,
                         ids=[s for _, s, _ in REFUSED_WHOLE])
def test_a_refused_statement_makes_nothing_on_the_way(setup, statement, message):
    router = QueryRouter()
    for step in setup:
        router.execute(step)
    entities = ["e2", "ghost", "u1", "u2", "u3"]
    before = holdings(router, entities)
    with pytest.raises(RuntimeError, match=re.escape(message)):
        router.execute(statement)
    assert holdings(router, entities) == before
