"""Relational statements and literals: a mistyped name or literal is refused, never answered wrongly."""

import re

import pytest

from _native import QueryRouter


def test_a_repeated_column_name_is_refused():
    router = QueryRouter()
    with pytest.raises(RuntimeError, match="Column 'a' already exists in table 'u'"):
        router.execute("CREATE TABLE u (a:int, a:text)")
    router.execute("CREATE TABLE u (a:int)")


@pytest.fixture
def people():
    router = QueryRouter()
    router.execute("CREATE TABLE t (name:text, age:int?, score:float?, amount:int?)")
    router.execute("INSERT t name='Ada', age=36, score=1.5, amount=10")
    router.execute("INSERT t name='Bo', age=20, score=-0.5, amount=30")
    return router


def test_an_insert_naming_a_column_the_table_lacks_is_refused_and_stores_nothing(people):
    with pytest.raises(RuntimeError, match=r"^Relational error: Column not found: agee$"):
        people.execute("INSERT t name='Cy', agee=36")
    assert [r["name"] for r in people.execute("SELECT t")["data"]] == ["Ada", "Bo"]


@pytest.mark.parametrize("statement, column", [
    ("SELECT t WHERE agee > 30", "agee"),
    ("SELECT * FROM t WHERE agee > 30 LIMIT 1", "agee"),
    ("SELECT t WHERE (score > 1.0 OR (score < 0.0", "(score"),
    ("SELECT t WHERE name = 'Ada' OR nme = 'Bo'", "nme"),
])
def test_a_select_condition_on_a_column_the_table_lacks_is_refused(people, statement, column):
    with pytest.raises(RuntimeError, match=rf"^Relational error: Column not found: {re.escape(column)}$"):
        people.execute(statement)


@pytest.mark.parametrize("select_list", ["COUNT(*)", "AVG(amount)", "name, SUM(amount)",
                                         "count(name)", "UPPER(name)"])
def test_a_select_list_with_a_call_is_refused_instead_of_answered_with_rows(people, select_list):
    with pytest.raises(RuntimeError, match=r"^Parse error: Unsupported select list: "):
        people.execute(f"SELECT {select_list} FROM t")


def test_a_select_list_of_names_still_answers_whole_rows(people):
    assert len(people.execute("SELECT name, age FROM t")["data"]) == 2
    assert people.execute("SELECT * FROM t WHERE name = 'a(b)'")["data"] == []


def test_integers_meet_float_columns_as_floats(people):
    assert [r["name"] for r in people.execute("SELECT t WHERE score > 1")["data"]] == ["Ada"]
    assert [r["name"] for r in people.execute("SELECT t WHERE score < 0 OR age = 36")["data"]] == [
        "Ada", "Bo"]
    assert people.execute("INSERT t name='Cy', score=2")["data"] == [3]
    assert people.execute("SELECT t WHERE name = 'Cy'")["data"][0]["score"] == 2.0
    assert people.execute("UPDATE t SET score=-3 WHERE score = 2")["data"] == 1
    assert people.execute("DELETE t WHERE score = -3")["data"] == 1
    # An integer that no Float holds exactly could match nothing and is not stored: refused.
    for statement in ["SELECT t WHERE score = 9007199254740993",
                      "INSERT t name='Dee', score=9007199254740993"]:
        with pytest.raises(RuntimeError, match="^Relational error: Float column score cannot hold "
                                               "9007199254740993 exactly"):
            people.execute(statement)
    found = people.execute("FIND ROWS FROM t WHERE score >= 1")["data"]["items"]
    assert [item["data"]["name"] for item in found] == ["Ada"]
    # Int columns are left alone.
    with pytest.raises(RuntimeError, match="Type mismatch for column age"):
        people.execute("INSERT t name='Dee', age=2.5")


def test_negated_number_literals_are_negative_values():
    router = QueryRouter()
    router.execute("ENTITY CREATE 'e' EMBEDDING [0.5, -0.5, -2]")
    assert router.execute("ENTITY GET 'e'")["data"]["items"][0]["embedding"] == [0.5, -0.5, -2.0]
    router.execute("NODE CREATE person age=-3")
    router.execute("NODE CREATE person age=4")
    found = router.execute("FIND NODE WHERE age >= -5 AND age < -1")["data"]
    assert [item["data"]["age"] for item in found["items"]] == ["-3"]
    assert router.execute("FIND NODE WHERE age >= -1")["data"]["description"] == "Found 1 node"


@pytest.mark.parametrize("statement", [
    "GRAPH PAGERANK DAMPING -0.5",
    "GRAPH PAGERANK ITERATIONS -3",
    "GRAPH PAGERANK TOLERANCE -0.1",
    "FIND NODE person LIMIT -1",
    "ENTITY CREATE 'f' EMBEDDING [1, - -1]",
    "ENTITY CREATE 'f' EMBEDDING [1, -x]",
])
def test_options_and_other_unary_forms_still_refuse_a_minus(statement):
    router = QueryRouter()
    with pytest.raises(RuntimeError, match="^Invalid argument: Expected"):
        router.execute(statement)
