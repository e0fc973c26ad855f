"""Words written without quotes, generated: every kind of character glued into the unquoted
words of every short form, at the start, inside and at the end. Each word is stored (or found)
exactly as written, or refused, and a refusal leaves tables, nodes, edges and embeddings as
they were. Which it is follows the rule the statements page gives: letters, marks and digits of
any script, "_", currency signs, the zero-width joiners between two letters or marks and the
marks - . @ : / \\ ? = & # + % ~ stay; every other character is refused, and so is every
character that shows nothing. A name (a table, a column, a label, a property, an edge type) is
a letter or "_", then letters, marks, digits or "_"."""

import unicodedata

import pytest
from hypothesis import given, settings, strategies as st

from _native import QueryRouter

WORD_MARKS = "-.@:/\\?=&#+%~"
JOINERS = "\u200c\u200d"

# Default_Ignorable_Code_Point as DerivedCoreProperties.txt of Unicode 15.0 lists it, the
# version the build's character data follows (Python's unicodedata has no such property).
DEFAULT_IGNORABLE = [
    (0x00AD, 0x00AD), (0x034F, 0x034F), (0x061C, 0x061C), (0x115F, 0x1160), (0x17B4, 0x17B5),
    (0x180B, 0x180F), (0x200B, 0x200F), (0x202A, 0x202E), (0x2060, 0x206F), (0x3164, 0x3164),
    (0xFE00, 0xFE0F), (0xFEFF, 0xFEFF), (0xFFA0, 0xFFA0), (0xFFF0, 0xFFF8), (0x1BCA0, 0x1BCA3),
    (0x1D173, 0x1D17A), (0xE0000, 0xE0FFF),
]
INVISIBLE = [chr(c) for first, last in DEFAULT_IGNORABLE for c in range(first, last + 1)]


def is_invisible(character):
    return any(first <= ord(character) <= last for first, last in DEFAULT_IGNORABLE)

# Characters a word holds, each standing for its kind.
KEPT = {
    "ASCII letter": "Q",
    "digit": "7",
    "underscore": "_",
    "dollar": "$",
    "euro": "\u20ac",
    "letter with diaeresis": "\u00fc",
    "combining diaeresis": "\u0308",
    "CJK ideograph": "\u6771",
    "Devanagari letter": "\u0915",
    "Arabic letter": "\u0628",
    "full-width letter": "\uff21",
    "zero-width non-joiner": "\u200c",
    "zero-width joiner": "\u200d",
    "vulgar fraction": "\u00bd",
    "okina": "\u02bb",
    **{f"mark {c}": c for c in WORD_MARKS},
}

# Characters no word holds, each standing for its kind.
REFUSED = {
    **{f"quote U+{ord(c):04X}": c for c in
       "'\"`\u00b4\u2018\u2019\u201a\u201b\u201c\u201d\u201e\u201f\u00ab\u00bb\u2039\u203a"
       "\uff02\uff07\uff40\u300c\u300d"},
    **{f"bracket {c}": c for c in "()[]{}<>\u27e8\u3010"},
    "comma": ",",
    "semicolon": ";",
    **{f"dash U+{ord(c):04X}": c for c in "\u2010\u2011\u2012\u2013\u2014\u2015\u2212\u2e3a\ufe58\uff0d"},
    "asterisk": "*",
    "block comment end": "*/",
    "line comment": "--",
    "block comment": "/*",
    **{f"symbol {c}": c for c in "!^|\u00a9\u00b0\u00d7\u2603"},
    "emoji": "\U0001F600",
    **{f"control U+{ord(c):04X}": c for c in "\x00\x01\x1b\x7f\x80\x9f"},
    **{f"format U+{ord(c):04X}": c for c in "\u00ad\u200b\u2060\ufeff"},
    "private use": "\ue000",
    # Letters and marks that show nothing.
    **{f"invisible U+{ord(c):04X}": c for c in
       "\u034f\u115f\u1160\u17b4\u180b\u3164\ufe00\ufe0f\uffa0\U000e0101\U000e0041"},
}

POSITIONS = ["{}Oslo", "Os{}lo", "Oslo{}"]


def state(router):
    """Everything a statement could have changed: tables and their rows, nodes, edges and
    embeddings."""
    tables = router.execute("SHOW TABLES")["data"]
    return (tables, [router.execute(f"SELECT {table}")["data"] for table in tables],
            router.execute("NODE LIST")["data"], router.execute("FIND EDGE")["data"],
            router.execute("SHOW EMBEDDINGS")["data"])


def new_router():
    router = QueryRouter()
    router.execute("CREATE TABLE t (name:text, note:text?)")
    router.execute("NODE CREATE N")
    router.execute("NODE CREATE N")
    return router


def is_letter_or_mark(character):
    return unicodedata.category(character)[0] in "LM" and not is_invisible(character)


def is_name(word):
    """A name as the statements read one: a letter or _, then letters, marks, digits or _, of
    any script, none of them one that shows nothing."""
    return ((word[0] == "_" or word[0].isalpha())
            and all(c == "_" or c.isalnum() or unicodedata.category(c)[0] == "M" for c in word[1:])
            and not any(is_invisible(c) for c in word))


def documented_as_kept(character):
    """Whether a word holds `character` wherever it stands (a joiner only between letters)."""
    return ((unicodedata.category(character)[0] in "LMN"
             or unicodedata.category(character) in ("Pc", "Sc") or character in WORD_MARKS)
            and not is_invisible(character))


def is_word(word):
    """Whether a word outside quotes holds every character of `word`, as the page says."""
    return all(documented_as_kept(c) or (c in JOINERS and 0 < i < len(word) - 1
                                         and is_letter_or_mark(word[i - 1])
                                         and is_letter_or_mark(word[i + 1]))
               for i, c in enumerate(word))


# Each form reads `word` where a value or a name stands: `setup` readies the router (and may
# itself be refused), then `run` answers what was stored or found, read back through other
# statements, for the test to compare with the word. `n` tells the positions apart, so that
# each stores under a name of its own. `last` says the word ends the statement, where a ";"
# after it is the statement's end rather than part of the word.
class Form:
    def __init__(self, run, setup=None, last=False):
        self.run, self.setup, self.last = run, setup, last


def insert_row(router, word, n):
    router.execute(f"INSERT t name={word}")
    return router.execute("SELECT t")["data"][-1]["name"]


def seed(router, word, n):
    router.execute(f"INSERT t name='seed{n}'")


def update_set(router, word, n):
    assert router.execute(f"UPDATE t SET note={word} WHERE name = 'seed{n}'")["data"] == 1
    return router.execute(f"SELECT t WHERE name = 'seed{n}'")["data"][0]["note"]


def quoted_row(router, word, n):
    """The row the conditions look for, written in quotes, which hold any character."""
    if "'" not in word:
        router.execute(f"INSERT t name='{word}'")


def where(statement, answer):
    def run(router, word, n):
        assert router.execute(statement.format(word))["data"] == answer(word)
        return word
    return Form(run, quoted_row, last=True)


def node_property(router, word, n):
    [node] = router.execute(f"NODE CREATE N v={word}")["data"]
    return router.execute(f"NODE GET {node}")["data"][0]["properties"]["v"]


def edge_between(router, word, n):
    [edge] = router.execute(f"EDGE CREATE 1 {word} 2")["data"]
    assert router.execute(f"EDGE GET {edge}")["data"][0]["source"] == 1
    return word


def edge_type(router, word, n):
    [edge] = router.execute(f"EDGE CREATE 1 -> 2 {word}")["data"]
    return router.execute(f"EDGE GET {edge}")["data"][0]["type"]


VECTORS = ["[1, 0, 0]", "[0, 1, 0]", "[0, 0, 1]"]


def embed_key(router, word, n):
    router.execute(f"EMBED {word} {VECTORS[n]}")
    return router.execute(f"SIMILAR {VECTORS[n]} TOP 1")["data"][0]["key"]


def similar_key(router, word, n):
    return router.execute(f"SIMILAR {word} TOP 1")["data"][0]["key"]


def table_name(router, word, n):
    router.execute(f"CREATE TABLE {word} (a:int)")
    assert router.execute(f"INSERT {word} a={n}")["data"] == [1]
    return next(table for table in router.execute("SHOW TABLES")["data"]
                if router.execute(f"SELECT {table}")["data"] == [{"a": n}])


def column_name(router, word, n):
    router.execute(f"CREATE TABLE c{n} ({word}:int)")
    assert router.execute(f"INSERT c{n} {word}={n}")["data"] == [1]
    [row] = router.execute(f"SELECT c{n}")["data"]
    return next(iter(row))


def node_label(router, word, n):
    [node] = router.execute(f"NODE CREATE {word}")["data"]
    return router.execute(f"NODE GET {node}")["data"][0]["label"]


def property_key(router, word, n):
    [node] = router.execute(f"NODE CREATE N {word}={n}")["data"]
    [key] = router.execute(f"NODE GET {node}")["data"][0]["properties"]
    return key


def found_label(router, word, n):
    """A label stored by the query language's NODE CREATE, found by FIND NODE."""
    router.execute(f"NODE CREATE {word} {{n: {n}}}")
    [item] = router.execute(f"FIND NODE {word}")["data"]["items"]
    return item["data"]["label"]


FORMS = {
    "INSERT value": Form(insert_row, last=True),
    "UPDATE SET value": Form(update_set, seed),
    "SELECT WHERE value": where("SELECT t WHERE name = {}", lambda word: [
        {"name": word, "note": None}]),
    "UPDATE WHERE value": where("UPDATE t SET note='hit' WHERE name = {}", lambda word: 1),
    "DELETE WHERE value": where("DELETE t WHERE name = {}", lambda word: 1),
    "NODE CREATE property": Form(node_property, last=True),
    "EDGE CREATE between the ids": Form(edge_between),
    "EDGE CREATE type": Form(edge_type, last=True),
    "EMBED key": Form(embed_key),
    # Stored by EMBED first, where EMBED stores it.
    "SIMILAR key": Form(similar_key, lambda router, word, n: router.execute(
        f"EMBED {word} {VECTORS[n]}")),
    "CREATE TABLE name": Form(table_name),
    "CREATE TABLE column": Form(column_name),
    "NODE CREATE label": Form(node_label, last=True),
    "NODE CREATE property key": Form(property_key),
    "FIND NODE label": Form(found_label, last=True),
}

# The forms that take a name rather than a word.
NAME_FORMS = {"EDGE CREATE type", "CREATE TABLE name", "CREATE TABLE column", "NODE CREATE label",
              "NODE CREATE property key", "FIND NODE label"}
# Those of them whose names may not begin with "_".
FIELD_NAME_FORMS = {"CREATE TABLE name", "CREATE TABLE column", "NODE CREATE property key"}


def expected(form, character, word):
    """The word as the page's rule has `form` keep it, or None where it is refused."""
    if form in NAME_FORMS:
        # The tables and the graph keep names that start with "_" for their own fields.
        if form in FIELD_NAME_FORMS and word.startswith("_"):
            return None
        return word if is_name(word) else None
    if character not in KEPT.values() or not is_word(word):
        return None
    # A value that starts with "=" is an operator mistyped (a == 1), not a word.
    if form.endswith("value") or form.endswith("property"):
        return None if word.startswith("=") else word
    return word


def outcome(form, word, n, router):
    """The word as stored, or None when it was refused; a refusal must change nothing."""
    if FORMS[form].setup:
        try:
            FORMS[form].setup(router, word, n)
        except RuntimeError:
            pass
    before = state(router)
    try:
        return FORMS[form].run(router, word, n)
    except RuntimeError as refusal:
        assert "not found" not in str(refusal), (form, word, str(refusal))
        assert state(router) == before, (form, word, str(refusal))
        return None


CASES = [(kind, character, form) for kind, character in {**KEPT, **REFUSED}.items()
         for form in FORMS]


@pytest.mark.parametrize("kind, character, form", CASES,
                         ids=[f"{form}: {kind}" for kind, _, form in CASES])
def test_every_kind_of_character_in_every_unquoted_word(kind, character, form):
    router = new_router()
    for n, position in enumerate(POSITIONS):
        word = position.format(character)
        if word.endswith(";") and FORMS[form].last:
            continue  # a ";" after the last word ends the statement (test_mistakes.py)
        if form == "NODE CREATE property key" and "=" in word:
            continue  # the first "=" ends the key
        assert outcome(form, word, n, router) == expected(form, character, word), word


@settings(max_examples=300, deadline=None)
@given(st.characters(blacklist_categories=("Cs", "Cn")).filter(lambda c: not c.isspace()))
def test_any_character_in_a_value_is_kept_or_refused_by_the_documented_rule(character):
    """Any assigned character, of any plane, glued inside a value and a condition's value."""
    word = f"Os{character}lo"
    rule = word if is_word(word) else None
    for form in ("INSERT value", "SELECT WHERE value"):
        assert outcome(form, word, 0, new_router()) == rule, form


def parsed_value(router, word, n):
    return router.execute(f"FIND ROWS FROM t WHERE name != {word}")


INVISIBLE_FORMS = {**{form: FORMS[form].run for form in FORMS}, "FIND WHERE value": parsed_value}
# The forms that read a word of the short forms, which holds a joiner between letters.
WORD_FORMS = set(FORMS) - NAME_FORMS


@pytest.mark.parametrize("form", INVISIBLE_FORMS)
def test_every_invisible_character_is_refused_by_name_before_inside_and_after_a_word(form):
    """Every default-ignorable character, of every plane, in every form and position, on a
    router holding rows its condition would match: refused naming its code point, changing
    nothing. A joiner inside a word is the exception, kept between letters where the short
    forms read a word (test_every_kind_of_character_in_every_unquoted_word), and refused in a
    name and in FIND, which reads a name there."""
    router = new_router()
    router.execute("INSERT t name='Oslo'")
    router.execute("INSERT t name='Os'")
    router.execute("EMBED Oslo [1, 0, 0]")
    for character in INVISIBLE:
        for n, position in enumerate(POSITIONS):
            word = position.format(character)
            if character in JOINERS and position == "Os{}lo" and form in WORD_FORMS:
                continue
            before = state(router)
            with pytest.raises(RuntimeError) as refusal:
                INVISIBLE_FORMS[form](router, word, n)
            assert f"U+{ord(character):04X} " in str(refusal.value), (word, str(refusal.value))
            assert state(router) == before, word


JOINED = {
    # Persian: ی, a non-joiner, خ.
    "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645": True,
    # Devanagari: क, a virama, a joiner, ष.
    "\u0915\u094d\u200d\u0937": True,
    # A letter and a combining mark.
    "e\u200d\u0301": True,
    "Os\u200d1": False,
    "1\u200dOs": False,
    "Os\u200d-lo": False,
    "Os\u200c\u200dlo": False,
    "Os\u200d\u3164lo": False,
    "Os\u200d\ufe0flo": False,
}


@pytest.mark.parametrize("word", JOINED, ids=[ascii(word) for word in JOINED])
def test_a_joiner_stays_between_letters_or_marks_only(word):
    for form in ("INSERT value", "SELECT WHERE value", "EMBED key", "EDGE CREATE type"):
        kept = JOINED[word] and form not in NAME_FORMS
        assert outcome(form, word, 0, new_router()) == (word if kept else None), form


def test_names_of_any_script_are_stored_found_and_saved_on_both_roads(tmp_path):
    """A name that begins with a letter beyond ASCII, stored by the short forms and by the
    query language, is found by FIND and the short forms alike, before a save and after."""
    field = "\u0915\u094d\u0937\u0947\u0924\u094d\u0930"  # Devanagari: a virama inside
    router = QueryRouter()
    assert router.execute("NODE CREATE \u00dcBER stra\u00dfe=x")["data"] == [1]
    assert router.execute("NODE CREATE \u00dcBER {stra\u00dfe: 'y'}")["data"] == [2]
    assert router.execute("EDGE CREATE 1 -> 2 \u00dcBER")["data"] == [1]
    assert router.execute(f"EDGE CREATE 2 -> 1 : {field} {{w: 1}}")["data"] == [2]
    # A column whose accent is a mark of its own, after the e.
    assert router.execute("CREATE TABLE \u6771\u4eac (\u00e9t\u00e9:int, nom\u0301:text?)") == {
        "type": "empty"}
    assert router.execute("INSERT \u6771\u4eac \u00e9t\u00e9=1, nom\u0301=a")["data"] == [1]

    def found(statement):
        return [item["id"] for item in router.execute(statement)["data"]["items"]]

    def check():
        assert found("FIND NODE \u00dcBER WHERE stra\u00dfe = 'x' OR stra\u00dfe = y") == [
            "1", "2"]
        assert found("FIND EDGE \u00dcBER") == ["1"]
        assert found(f"FIND EDGE {field} WHERE w = 1") == ["2"]
        assert found("FIND ROWS FROM \u6771\u4eac WHERE \u00e9t\u00e9 = 1 AND nom\u0301 = a") == [
            "1"]
        assert router.execute("SELECT \u6771\u4eac WHERE nom\u0301 = a")["data"] == [
            {"\u00e9t\u00e9": 1, "nom\u0301": "a"}]
        assert [node["label"] for node in router.execute("NODE LIST \u00dcBER")["data"]] == [
            "\u00dcBER", "\u00dcBER"]

    check()
    for save in ("save", "save_uncompressed"):
        path = str(tmp_path / save)
        getattr(router, save)(path)
        router = QueryRouter.with_path(path)
        check()
