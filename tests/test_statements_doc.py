"""Runs every example of docs/statements.md on a new router and checks that each answer reads
exactly as the module prints it."""

import pathlib
import re

import pytest

from _native import QueryRouter

PAGE = pathlib.Path(__file__).resolve().parent.parent / "docs" / "statements.md"
ERROR = "RuntimeError: "


def examples():
    """Each quorvel block as (first line number, [(statement, answer text, line number)])."""
    text = PAGE.read_text(encoding="utf-8")
    blocks = []
    for match in re.finditer(r"^```quorvel\n(.*?)^```$", text, flags=re.S | re.M):
        first = text.count("\n", 0, match.start(1)) + 1
        steps = []
        for offset, line in enumerate(match.group(1).splitlines()):
            if line.startswith(">>> "):
                steps.append([line[4:], [], first + offset])
            else:
                assert steps, f"line {first + offset}: an answer before any statement"
                steps[-1][1].append(line)
        blocks.append((first, [(s, "\n".join(a), n) for s, a, n in steps]))
    return blocks


BLOCKS = examples()


def test_the_page_has_examples_with_answers():
    assert len(BLOCKS) >= 10
    for first, steps in BLOCKS:
        assert steps, f"block at line {first} holds no statement"
        for statement, answer, line in steps:
            assert answer.strip(), f"line {line}: {statement!r} shows no answer"


def as_printed(shown):
    """The answer the page shows, as `repr` prints it on one line.

    A long answer is broken after a comma, the next line indented; the page breaks it nowhere
    else, so its lines stripped of their indentation and joined by one blank are the printed
    text, keys in the order the module gives them."""
    lines = shown.split("\n")
    assert all(line.endswith(",") for line in lines[:-1]), f"broken after no comma: {shown}"
    return " ".join(line.strip() for line in lines)


@pytest.mark.parametrize("steps", [steps for _, steps in BLOCKS],
                         ids=[f"line{first}" for first, _ in BLOCKS])
def test_every_example_answers_as_shown(steps):
    router = QueryRouter()
    for statement, shown, line in steps:
        try:
            got = router.execute(statement)
        except RuntimeError as error:
            assert shown == ERROR + str(error), f"line {line}: {statement}"
            continue
        assert not shown.startswith(ERROR), f"line {line}: {statement} answered {got!r}"
        assert repr(got) == as_printed(shown), f"line {line}: {statement}"
