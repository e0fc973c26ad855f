"""Numbers a value cannot take as written: a point with a digit on one side only, an exponent
after it too; an integer past 64 bits; an integer that a float column cannot hold exactly. Each
is refused on both roads, saying how to write it, and a refusal leaves tables, nodes, edges and
embeddings as they were; written as the refusal says, each is taken."""

import pytest

from _native import QueryRouter
from test_mistakes import assert_refused, bare_point, parsed, past_integers


@pytest.fixture
def router():
    router = QueryRouter()
    router.execute("CREATE TABLE f (x:float?, n:int?, s:text?)")
    router.execute("INSERT f x=0.5, n=1, s='a'")
    router.execute("NODE CREATE P v=1")
    router.execute("NODE CREATE P v=2")
    router.execute("EDGE CREATE 1 -> 2 knows")
    router.execute("EMBED k [1.0, 0.0]")
    return router


def held(router):
    """What the router holds: rows, tables, nodes, edges and embeddings."""
    return [router.execute(statement)["data"] for statement in
            ["SELECT f", "SHOW TABLES", "NODE LIST", "NEIGHBORS 1 BOTH", "EDGE GET 1",
             "SHOW EMBEDDINGS", "SIMILAR [1.0, 0.0] TOP 5"]]


def inexact(column, written):
    return (f"Relational error: Float column {column} cannot hold {written} exactly (write "
            f"{written}.0 to take it rounded)")


def text(message):
    """The short forms' refusal."""
    return "Parse error: " + message


REFUSED = [
    # A bare point before an exponent, in node properties, columns, conditions and vectors.
    ("NODE CREATE P v=1.e5", text(bare_point("1.e5", "1.0e5"))),
    ("NODE CREATE P {v: 1.e5}", parsed(bare_point("1.e5", "1.0e5"))),
    ("NODE CREATE P v=-2.E3", text(bare_point("-2.E3", "-2.0E3"))),
    ("NODE CREATE P {v: -2.E3}", parsed(bare_point("-2.E3", "-2.0E3"))),
    ("EDGE CREATE 1 -> 2 : knows {w: +1.E+5}", parsed(bare_point("+1.E+5", "+1.0E+5"))),
    ("FIND NODE P WHERE v < 1.e-5", parsed(bare_point("1.e-5", "1.0e-5"))),
    ("INSERT f x=1.e5", text(bare_point("1.e5", "1.0e5"))),
    ("INSERT f s=1.E+5", text(bare_point("1.E+5", "1.0E+5"))),
    ("UPDATE f SET x=1.e5", text(bare_point("1.e5", "1.0e5"))),
    ("SELECT f WHERE x < -2.E3", text(bare_point("-2.E3", "-2.0E3"))),
    ("DELETE f WHERE x < 1.e5", text(bare_point("1.e5", "1.0e5"))),
    ("FIND ROWS FROM f WHERE x < 1.E+5", parsed(bare_point("1.E+5", "1.0E+5"))),
    ("EMBED k2 [1.e5, 1]", text(bare_point("1.e5", "1.0e5"))),
    ("EMBED k2 [1, -2.E3]", text(bare_point("-2.E3", "-2.0E3"))),
    ("SIMILAR [1.e5, 1] TOP 1", text(bare_point("1.e5", "1.0e5"))),
    ("ENTITY CREATE 'e' EMBEDDING [1.e5, 1]", parsed(bare_point("1.e5", "1.0e5"))),
    # An integer past 64 bits: quoted it is kept whole, as a float it keeps about 16 digits.
    ("NODE CREATE P id=12345678901234567890", text(past_integers("12345678901234567890"))),
    ("NODE CREATE P {id: 12345678901234567890}", parsed(past_integers("12345678901234567890"))),
    ("INSERT f s=12345678901234567890", text(past_integers("12345678901234567890"))),
    ("INSERT f n=-9223372036854775809", text(past_integers("-9223372036854775809"))),
    ("FIND ROWS FROM f WHERE n = -9223372036854775809",
     parsed(past_integers("-9223372036854775809"))),
    ("EMBED k2 [12345678901234567890, 1]", text(past_integers("12345678901234567890"))),
    ("ENTITY CREATE 'e' EMBEDDING [12345678901234567890, 1]",
     parsed(past_integers("12345678901234567890"))),
    # An integer that no float holds exactly, met by a float column, written or compared.
    ("INSERT f x=9007199254740993", inexact("x", "9007199254740993")),
    ("INSERT f x=-9007199254740993", inexact("x", "-9007199254740993")),
    ("INSERT f x=9223372036854775807", inexact("x", "9223372036854775807")),
    ("UPDATE f SET x=9007199254740993", inexact("x", "9007199254740993")),
    ("SELECT f WHERE x = 9007199254740993", inexact("x", "9007199254740993")),
    ("DELETE f WHERE x < 9223372036854775807", inexact("x", "9223372036854775807")),
    ("FIND ROWS FROM f WHERE x = 9007199254740993", inexact("x", "9007199254740993")),
    ("FIND ROWS FROM f WHERE n = 1 OR x >= 9223372036854775807",
     inexact("x", "9223372036854775807")),
]


@pytest.mark.parametrize("statement, message", REFUSED, ids=[s for s, _ in REFUSED])
def test_a_number_not_taken_as_written_is_refused_and_changes_nothing(router, statement,
                                                                      message):
    before = held(router)
    assert_refused(router, statement, message)
    assert held(router) == before


def node_value(router, statement):
    """The property v of the node that `statement` creates."""
    [node] = router.execute(statement)["data"]
    return router.execute(f"NODE GET {node}")["data"][0]["properties"]["v"]


@pytest.mark.parametrize("statement, stored", [
    # Written as the refusals say.
    ("NODE CREATE P v=1.0e5", "100000"),
    ("NODE CREATE P {v: -2.0E3}", "-2000"),
    ("NODE CREATE P v='12345678901234567890'", "12345678901234567890"),
    ("NODE CREATE P {v: '12345678901234567890'}", "12345678901234567890"),
    ("NODE CREATE P v=12345678901234567890.0", "12345678901234567000"),
    # Words that are no number stay texts.
    ("NODE CREATE P v=1.e5x", "1.e5x"),
    ("NODE CREATE P v=1.e", "1.e"),
])
def test_a_number_written_as_the_refusal_says_is_taken(router, statement, stored):
    assert node_value(router, statement) == stored


def test_a_float_column_takes_the_integers_it_holds_exactly(router):
    for statement in ["INSERT f x=9007199254740992", "INSERT f x=-9007199254740994",
                      "INSERT f x=-9223372036854775808", "INSERT f x=9007199254740993.0",
                      "INSERT f x=1.0e5, s='12345678901234567890'"]:
        router.execute(statement)
    assert [(row["x"], row["s"]) for row in router.execute("SELECT f")["data"][1:]] == [
        (9007199254740992.0, None), (-9007199254740994.0, None), (-9223372036854775808.0, None),
        (9007199254740992.0, None), (100000.0, "12345678901234567890")]
    assert len(router.execute("SELECT f WHERE x = 9007199254740992")["data"]) == 2
    found = router.execute("FIND ROWS FROM f WHERE x = -9007199254740994")["data"]["items"]
    assert [item["id"] for item in found] == ["3"]
    assert router.execute("UPDATE f SET x=9007199254740993.0 WHERE x = 9007199254740992")[
        "data"] == 2
