"""Relational statements and literals: a mistyped name or literal is refused, never answered wrongly."""

import pytest

from _native import QueryRouter


def test_a_repeated_column_name_is_refused():
    router = QueryRouter()
    with pytest.raises(RuntimeError, match="Column 'a' already exists in table 'u'"):
        router.execute("CREATE TABLE u (a:int, a:text)")
    router.execute("CREATE TABLE u (a:int)")
