"""Runs the README's example as a user would and checks every answer its comments show, and
every call its text says raises."""

import ast
import os
import pathlib
import re

import pytest

from _native import QueryRouter

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
# A shown number cut short ("0.99...") stands for any number that begins so.
CUT_SHORT = re.compile(r"(\d+\.\d+)\.\.\.")


def example():
    """The README's first Python block, as (line, code, shown answer or None) steps."""
    text = README.read_text(encoding="utf-8")
    match = re.search(r"^```python\n(.*?)^```$", text, flags=re.S | re.M)
    assert match, "the README shows a Python example"
    first = text.count("\n", 0, match.start(1)) + 1
    steps = []
    for offset, line in enumerate(match.group(1).splitlines()):
        code, _, comment = line.partition("#")
        comment = comment.strip()
        shown = comment if comment.startswith("{") else None
        steps.append((first + offset, code.rstrip(), shown))
    return steps


def matches(got, shown):
    """Whether `got` is what a comment shows: dicts with their keys in the order shown."""
    if isinstance(shown, str) and shown.startswith("~"):
        return isinstance(got, float) and repr(got).startswith(shown[1:])
    if isinstance(shown, dict):
        return (isinstance(got, dict) and list(got) == list(shown)
                and all(matches(got[k], v) for k, v in shown.items()))
    if isinstance(shown, list):
        return (isinstance(got, list) and len(got) == len(shown)
                and all(matches(g, s) for g, s in zip(got, shown)))
    return got == shown


def test_the_readme_example_answers_as_its_comments_show(tmp_path):
    steps = example()
    assert sum(shown is not None for _, _, shown in steps) >= 5
    namespace = {}
    here = os.getcwd()
    os.chdir(tmp_path)
    try:
        for line, code, shown in steps:
            if shown is None:
                exec(code, namespace)  # noqa: S102 - the README's own example
                continue
            got = eval(code, namespace)  # noqa: S307 - the README's own example
            expected = ast.literal_eval(CUT_SHORT.sub(r"'~\1'", shown))
            assert matches(got, expected), f"README line {line}: {code} answered {got!r}"
    finally:
        os.chdir(here)
    assert (tmp_path / "people.db").is_file()



# "`db.execute(...)` raises `RuntimeError: ...`" in the README's text, on a new router, or
# "after `db.execute(...)` [and `db.execute(...)`], `db.execute(...)` raises ..." on one that
# made the calls before it, in that order.
CALL = r"`(db\.execute\([^`]*\))`"
RAISES = re.compile(r"(?:after (`[^`]*`(?:\s+and\s+`[^`]*`)*),\s+)?"
                    + CALL + r" raises\s+`RuntimeError: ([^`]*)`")


def test_every_call_the_readme_says_raises_does_so_with_its_message():
    calls = [(re.findall(CALL, before), before, code, message)
             for before, code, message in RAISES.findall(README.read_text(encoding="utf-8"))]
    assert calls, "the README names a call that raises"
    assert any(len(earlier) > 1 for earlier, _, _, _ in calls), \
        "the README names a call made after two others"
    for earlier, before, code, message in calls:
        assert len(earlier) == before.count("`") // 2, f"not a call: {before}"
        namespace = {"db": QueryRouter()}
        for call in earlier:
            eval(call, namespace)  # noqa: S307 - the README's own example
        with pytest.raises(RuntimeError) as raised:
            eval(code, namespace)  # noqa: S307 - the README's own example
        assert str(raised.value) == message, code
