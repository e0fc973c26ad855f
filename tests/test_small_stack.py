"""Long and deep statements are answered on a thread with a 256 KiB stack, as Python makes one."""

import threading

from _native import QueryRouter

TOO_DEEP = "Parse error: error: expression nesting too deep"
TOO_MANY = "Relational error: Condition holds more than 65 comparisons"


def chain(n, join="OR"):
    return f" {join} ".join(f"a = {i}" for i in range(n))


def nested(n):
    return "".join(f"a = {100 + i} OR (" for i in range(n - 1)) + f"a = {99 + n}" + ")" * (n - 1)


CASES = [
    ("FIND NODE WHERE " + chain(999), "Found 2 nodes"),
    ("FIND NODE WHERE " + chain(100000), TOO_DEEP),
    ("FIND EDGE WHERE " + chain(999, "AND"), "Found 0 edges"),
    ("FIND ROWS FROM t WHERE " + chain(999), TOO_MANY),
    ("SELECT t WHERE " + chain(100000), TOO_MANY),
    ("UPDATE t SET a=1 WHERE " + chain(999, "AND"), TOO_MANY),
    ("FIND NODE WHERE " + nested(80), "Found 0 nodes"),
    ("FIND NODE WHERE " + nested(81), TOO_DEEP),
    ("FIND NODE WHERE " + "(" * 158 + "a = 1" + ")" * 158, "Found 1 node"),
    ("FIND NODE WHERE a = " + "- " * 158 + "1",
     "Parse error: Cannot convert expression to value: - - -"),
]


def answer(router, statement):
    try:
        result = router.execute(statement)
    except RuntimeError as error:
        return str(error)
    return result["data"]["description"] if result["type"] == "unified" else result["type"]


def test_statements_are_answered_on_a_small_thread_stack():
    router = QueryRouter()
    for setup in ("CREATE TABLE t (a:int)", "INSERT t a=1", "NODE CREATE person a=1",
                  "NODE CREATE person a=2", "EDGE CREATE 1 -> 2 knows"):
        router.execute(setup)
    answers = []
    previous = threading.stack_size(256 * 1024)
    try:
        worker = threading.Thread(
            target=lambda: answers.extend(answer(router, s) for s, _ in CASES))
        worker.start()
        worker.join()
    finally:
        threading.stack_size(previous)
    assert len(answers) == len(CASES)
    for (statement, expected), got in zip(CASES, answers):
        assert got.startswith(expected), statement[:80]
