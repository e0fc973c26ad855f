"""Rows of a text SELECT as Python objects: built straight from the engine's block of cells,
they must equal, in keys, key order, values and types, the rows converted from the result
`execute` answers. The test-only `_native_probe.both_ways` gives a command's answer both ways
on a router holding the tables "typed" (Bytes and Json columns, which text commands cannot
create) and "raw" (a text that is not UTF-8) after the given setup commands."""

import random

import pytest

import _native_probe

KINDS = [
    "CREATE TABLE kinds (k:int, name:text?, x:float?, ok:bool?)",
    "CREATE INDEX kinds k",
    "INSERT kinds k=1, name='plain', x=2.5, ok=true",
    "INSERT kinds k=2, name='\u00e9t\u00e9 \u65e5\u672c \U0001f600', x=-0.0, ok=false",
    "INSERT kinds k=3",
    "INSERT kinds k=4, name='a=b, c', x=1e300",
    "INSERT kinds k=3, name='', x=-7.125, ok=true",
    "INSERT kinds k=5, name='gone'",
    "DELETE kinds WHERE k = 5",
    "CREATE TABLE empty (a:int?)",
]


def shape(value):
    """Types, reprs and key order: 1 == 1.0 == True and -0.0 == 0.0 in Python, reprs differ."""
    if isinstance(value, dict):
        return ("dict", [(k, shape(v)) for k, v in value.items()])
    if isinstance(value, list):
        return ("list", [shape(v) for v in value])
    return (type(value).__name__, repr(value))


@pytest.mark.parametrize("command", [
    "SELECT typed",
    "SELECT typed WHERE n > 1",
    "SELECT * FROM typed LIMIT 2",
    "SELECT kinds",
    "SELECT kinds WHERE k = 3",
    "SELECT kinds WHERE k = 3 AND ok = true",
    "SELECT kinds WHERE x < 1",
    "SELECT kinds WHERE k = 1 OR ok = false",
    "SELECT kinds WHERE name = '\u00e9t\u00e9 \u65e5\u672c \U0001f600'",
    "SELECT k, name FROM kinds WHERE k > 1 LIMIT 2",
    "SELECT kinds WHERE k > 100",
    "SELECT * FROM kinds LIMIT 0",
    "SELECT empty",
    "SELECT nope",
    "SELECT kinds WHERE zz = 1",
    "SELECT count(k) FROM kinds",
    "SELECT",
    "SHOW TABLES",
    "SELECT raw",
    "SELECT raw WHERE s = 'ok'",
])
def test_block_rows_equal_result_rows(command):
    plain, fast = _native_probe.both_ways(KINDS, command)
    assert shape(fast) == shape(plain)


def test_text_that_is_not_utf8_raises_the_same_error_both_ways():
    plain, fast = _native_probe.both_ways([], "SELECT raw")
    assert plain[:2] == ("raised", "UnicodeDecodeError")
    assert fast == plain


def test_typed_cells_reach_python_as_bytes_and_compact_json_text():
    _, fast = _native_probe.both_ways([], "SELECT typed")
    assert fast["data"][0] == {"y": b"\x00\xff\x00", "j": '{"a":null,"b":[1,2.5]}', "n": 0}
    assert [row["j"] for row in fast["data"][1:]] == ['"\u00e9"', "null", "-3", None, "[1,2.5]",
                                                     '"{oops"']


def random_case(rng):
    """A table of random columns and rows, and a random SELECT over it."""
    kinds = [("int", lambda: str(rng.randint(-3, 3))),
             ("float", lambda: rng.choice(["0.5", "-0.0", "2", "1e-300", "-4.75"])),
             ("text", lambda: "'" + rng.choice(["", "a", "\u00e9", "x y", "\U0001f600"]) + "'"),
             ("bool", lambda: rng.choice(["true", "false"]))]
    columns = [(f"c{i}", *rng.choice(kinds)) for i in range(rng.randint(1, 5))]
    setup = ["CREATE TABLE r (" + ", ".join(f"{name}:{kind}?" for name, kind, _ in columns) + ")"]
    if rng.random() < 0.5:
        setup.append(f"CREATE INDEX r {rng.choice(columns)[0]}")
    for _ in range(rng.randint(0, 30)):
        given = [f"{name}={value()}" for name, _, value in columns if rng.random() < 0.8]
        setup.append("INSERT r " + (", ".join(given) if given else f"{columns[0][0]}=NULL"))
    if rng.random() < 0.5:
        name, _, value = rng.choice(columns)
        setup.append(f"DELETE r WHERE {name} = {value()}")
    command = rng.choice(["SELECT r", "SELECT * FROM r"])
    if rng.random() < 0.7:
        parts = []
        for _ in range(rng.randint(1, 3)):
            name, _, value = rng.choice(columns)
            parts.append(f"{name} {rng.choice(['=', '!=', '<', '>=', '>', '<='])} {value()}")
        command += " WHERE " + rng.choice([" AND ", " OR "]).join(parts)
    if rng.random() < 0.4 and command.startswith("SELECT *"):
        command += f" LIMIT {rng.randint(0, 10)}"
    return setup, command


@pytest.mark.parametrize("seed", range(60))
def test_random_tables_answer_the_same_rows_both_ways(seed):
    setup, command = random_case(random.Random(seed))
    plain, fast = _native_probe.both_ways(setup, command)
    assert shape(fast) == shape(plain), (setup, command)
