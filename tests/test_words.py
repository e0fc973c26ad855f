"""Words written without quotes, generated: every kind of character glued into the unquoted
words of every short form, at the start, inside and at the end. Each word is stored (or found)
exactly as written, or refused, and a refusal leaves tables, nodes, edges and embeddings as
they were. Which it is follows the rule the statements page gives, with Unicode's identifier
standards as ICU answers them (unicode_standard.py): a word's letters are UAX #31's identifier
characters (XID_Start to begin a name, XID_Continue after) that UTS #39 allows, digits and "_";
the zero-width joiners stand only where UAX #31 allows them; the letters of one run mix no
scripts beyond UTS #39's moderately restrictive level, and the digits of one word come from one
numbering system (UTS #39's mixed-number detection). A value adds currency signs and the marks
- . @ : / \\ ? = & # + % ~ between its runs, each run beginning with a letter, a digit or "_".
Every other character is refused, and so is every character that shows nothing."""

import itertools
import unicodedata

import pytest
from hypothesis import given, settings, strategies as st

from _native import QueryRouter
from unicode_standard import (digit_zero, is_currency_sign, is_letter, mixes_digits,
                              mixes_scripts, numbering_systems, refused_letters, starts_name,
                              starts_run)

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

# Characters a word may hold, each standing for its kind; where it stands decides (a mark
# begins no run, a Cyrillic letter among Latin ones mixes scripts).
WORD_CHARACTERS = {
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
    "Cyrillic letter": "\u043e",
    "okina": "\u02bb",
    "prolonged sound mark": "\u30fc",
    "middle dot": "\u00b7",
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
    # Letters and marks that show nothing, and the joiners between Latin letters.
    **{f"invisible U+{ord(c):04X}": c for c in
       "\u034f\u115f\u1160\u17b4\u180b\u3164\ufe00\ufe0f\uffa0\U000e0101\U000e0041"
       "\u200c\u200d"},
    # Look-alikes of letters: circled, Roman numeral, click, modifier letters read as marks,
    # tatweel, full-width, ligature, fraction, superscript; a letter of a script in limited use.
    **{f"look-alike U+{ord(c):04X}": c for c in
       "\u24c4\u2160\u01c3\u01c0\u02d0\u02c8\u02ca\u02cb\ua78c\ua4f8\u0640\uff21\ufb01"
       "\u00bd\u00b2\u13a0\u203f"},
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


def is_name(word):
    """A name as the statements read one: a letter or _, then letters, marks, digits or _ of
    the standards' alphabet, mixing no scripts. (No joiner here stands where a script needs
    one: test_a_joiner_stands_only_where_the_standard_allows_it has those.)"""
    return (starts_name(word[0]) and all(map(is_letter, word[1:])) and not mixes_scripts(word)
            and not mixes_digits(word))


def runs(word):
    """The runs of letters of a value, between its marks and currency signs."""
    run = ""
    for character in word:
        if character in WORD_MARKS or is_currency_sign(character):
            yield run
            run = ""
        else:
            run += character
    yield run


def is_word(word):
    """Whether a value outside quotes holds `word`, as the page says."""
    return all(not run or (starts_run(run[0]) and all(map(is_letter, run[1:]))
                           and not mixes_scripts(run))
               for run in runs(word)) and not mixes_digits(word)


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
    if character in REFUSED.values():
        return None
    if form in NAME_FORMS:
        # The tables and the graph keep names that start with "_" for their own fields.
        if form in FIELD_NAME_FORMS and word.startswith("_"):
            return None
        return word if is_name(word) else None
    if character in REFUSED.values() or not is_word(word):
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


CASES = [(kind, character, form) for kind, character in {**WORD_CHARACTERS, **REFUSED}.items()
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


@pytest.mark.parametrize("form", INVISIBLE_FORMS)
def test_every_invisible_character_is_refused_by_name_before_inside_and_after_a_word(form):
    """Every default-ignorable character, of every plane, in every form and position, on a
    router holding rows its condition would match: refused naming its code point, changing
    nothing. The joiners too, since no Latin word needs one."""
    router = new_router()
    router.execute("INSERT t name='Oslo'")
    router.execute("INSERT t name='Os'")
    router.execute("EMBED Oslo [1, 0, 0]")
    for character in INVISIBLE:
        for n, position in enumerate(POSITIONS):
            word = position.format(character)
            before = state(router)
            with pytest.raises(RuntimeError) as refusal:
                INVISIBLE_FORMS[form](router, word, n)
            assert f"U+{ord(character):04X} " in str(refusal.value), (word, str(refusal.value))
            assert state(router) == before, word


def test_every_letter_is_kept_or_refused_as_the_standards_have_it():
    """Every code point that is Alphabetic or XID_Continue but no identifier character the
    standards allow (a look-alike, a compatibility form, a letter of a script in limited use),
    at the start of a value, inside a name and in the query language's condition: each refused
    naming it, and the refusals together change nothing. And a sample of every allowed one, of
    every script, kept as written as a value and as a name (a mark or a digit after a letter)."""
    router = new_router()
    router.execute("INSERT t name='Oslo'")
    router.execute("EMBED Oslo [1, 0, 0]")
    before = state(router)
    statements = ["INSERT t name={}slo", "NODE CREATE N{}", "FIND ROWS FROM t WHERE name != {}slo"]
    letters = refused_letters()
    assert len(letters) > 20000
    for character in letters:
        for statement in statements:
            with pytest.raises(RuntimeError) as refusal:
                router.execute(statement.format(character))
            assert f"U+{ord(character):04X} " in str(refusal.value), (statement, character)
    assert state(router) == before

    allowed = [chr(c) for c in range(0x80, 0x110000, 7)
               if not 0xD800 <= c <= 0xDFFF and is_letter(chr(c))]
    assert len(allowed) > 10000
    router = QueryRouter()
    router.execute("CREATE TABLE t (name:text)")
    words = [word for word in (c if starts_name(c) else base_letter(c) + c for c in allowed)
             if not mixes_scripts(word)]
    for word in words:
        router.execute(f"INSERT t name={word}")
        router.execute(f"NODE CREATE {word}")
    assert router.execute("SELECT t")["data"] == [{"name": word} for word in words]
    assert sorted(node["label"] for node in router.execute("NODE LIST")["data"]) == sorted(words)


def base_letter(mark):
    """A letter of the mark's own script for it to follow, or a Latin one."""
    name = unicodedata.name(mark, "")
    for script, letter in (("DEVANAGARI", "\u0915"), ("ARABIC", "\u0628"), ("HEBREW", "\u05d0"),
                           ("THAI", "\u0e01"), ("HANGUL", "\uac00"), ("HIRAGANA", "\u3042"),
                           ("KATAKANA", "\u30a2"), ("GREEK", "\u03b1"), ("CYRILLIC", "\u0430")):
        if name.startswith(script):
            return letter
    return "a"


JOINED = {
    # Persian: ی, a non-joiner, خ (both join on either side).
    "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645": True,
    # ... with transparent marks on both sides: beh, fatha, non-joiner, fatha, alef.
    "\u0628\u064e\u200c\u064e\u0627": True,
    # Devanagari: क, a virama, a joiner or a non-joiner, ष; a joiner after a virama that ends it.
    "\u0915\u094d\u200d\u0937": True,
    "\u0915\u094d\u200c\u0937": True,
    "\u0915\u094d\u200d": True,
    # Nowhere else: after alef, which joins nothing on its left; before hamza, which joins
    # nothing on its right; between Arabic letters a joiner; after a mark that is no virama;
    # between Latin letters; two in a row.
    "\u0627\u200c\u0628": False,
    "\u0628\u200c\u0621": False,
    "\u0628\u200d\u0628": False,
    "e\u0301\u200dx": False,
    "Os\u200d1": False,
    "1\u200dOs": False,
    "Os\u200d-lo": False,
    "\u0915\u094d\u200c\u200d\u0937": False,
    "Os\u200d\u3164lo": False,
    "Os\u200d\ufe0flo": False,
}


@pytest.mark.parametrize("word", JOINED, ids=[ascii(word) for word in JOINED])
def test_a_joiner_stands_only_where_the_standard_allows_it(word):
    """The same rule in a value, a key, a name and the query language's condition."""
    kept = word if JOINED[word] else None
    for form in ("INSERT value", "SELECT WHERE value", "EMBED key", "EDGE CREATE type",
                 "NODE CREATE label"):
        assert outcome(form, word, 0, new_router()) == kept, form
    router = new_router()
    router.execute(f"INSERT t name='{word}'")
    before = state(router)
    try:
        found = router.execute(f"FIND ROWS FROM t WHERE name = {word}")["data"]["items"]
    except RuntimeError as refusal:
        assert state(router) == before
        assert kept is None, str(refusal)
    else:
        assert kept is not None and [item["data"]["name"] for item in found] == [word]


# One word of each script, as a run of letters, and the name ICU gives the script.
SCRIPT_WORDS = {
    "Latin": "Oslo", "Cyrillic": "\u041c\u043e\u0441\u043a\u0432\u0430",
    "Greek": "\u0391\u03b8\u03ae\u03bd\u03b1", "Han": "\u6771\u4eac",
    "Hiragana": "\u3072\u3089\u304c\u306a", "Katakana": "\u30ab\u30bf\u30ab\u30ca",
    "Hangul": "\uc11c\uc6b8", "Arabic": "\u0645\u0635\u0631",
    "Devanagari": "\u0926\u093f\u0932\u094d\u0932\u0940",
    "Armenian": "\u0540\u0561\u0575\u0561\u057d\u057f\u0561\u0576", "Hebrew": "\u05d7\u05d9\u05e4\u05d4",
    "Thai": "\u0e44\u0e17\u0e22",
}
PAIRS = list(itertools.permutations(SCRIPT_WORDS, 2))


@pytest.mark.parametrize("first, second", PAIRS, ids=[f"{a}+{b}" for a, b in PAIRS])
def test_letters_of_two_scripts_in_one_run_are_judged_by_the_moderately_restrictive_level(
        first, second):
    """Two scripts glued into one run: kept where UTS #39's moderately restrictive level
    allows them (Latin with one other script but Cyrillic and Greek, Latin with Han and kana or
    Hangul), else refused naming both scripts, as a value, a name and the query language's
    condition; set apart by "@" or "/", each run stands on its own."""
    glued = SCRIPT_WORDS[first] + SCRIPT_WORDS[second]
    mixed = mixes_scripts(glued)
    for form in ("INSERT value", "SELECT WHERE value", "NODE CREATE label"):
        assert outcome(form, glued, 0, new_router()) == (None if mixed else glued), form
    for statement in (f"INSERT t name={glued}", f"FIND ROWS FROM t WHERE name = {glued}"):
        try:
            new_router().execute(statement)
        except RuntimeError as refusal:
            assert mixed and f"{first} and {second} letters" in str(refusal), str(refusal)
        else:
            assert not mixed, statement
    for mark in "@/":
        apart = SCRIPT_WORDS[first] + mark + SCRIPT_WORDS[second]
        assert outcome("INSERT value", apart, 0, new_router()) == apart


def digit_words():
    """Every decimal digit of the standard beside the digit of the same value of the next
    numbering system, and beyond ASCII, whose digits write numbers, beside a digit of its own
    system and beside an ASCII digit on either side, the mix met most often."""
    systems = numbering_systems()
    for n, system in enumerate(systems):
        following = systems[(n + 1) % len(systems)]
        for value, digit in enumerate(system):
            yield digit + following[value]
            if digit_zero(digit) != "0":
                yield digit + system[(value + 1) % 10]
                yield digit + "7"
                yield "7" + digit


DIGIT_WORDS = list(digit_words())
MIXED_DIGITS = "mixes digits of two numbering systems in one word"


def system_name(digit):
    """A numbering system as a refusal names it: ASCII, or the name of its zero before DIGIT
    ZERO, in title case."""
    zero = digit_zero(digit)
    return "ASCII" if zero == "0" else unicodedata.name(zero)[:-len(" DIGIT ZERO")].title()


def test_digits_of_two_numbering_systems_in_one_word_are_refused_on_both_roads():
    """Every decimal digit of the standard, glued to a digit of another system or of its own, in
    a value, a condition, a name and the query language's condition: a word of one system is
    judged as before, one of two systems is refused, naming a digit of each system where no
    character of it is refused first, and the refusals change nothing."""
    assert len(DIGIT_WORDS) > 2000
    router = new_router()
    before = state(router)
    forms = {"INSERT t name={}": is_word, "SELECT t WHERE name = {}": is_word,
             "NODE CREATE N{}": lambda word: is_name(f"N{word}"),
             # Judged for the mix alone: the query language reads only ASCII digits as a number,
             # which a text column then refuses.
             "FIND ROWS FROM t WHERE name = {}": lambda word: None}
    for word in DIGIT_WORDS:
        mixed = mixes_digits(word)
        assert mixed != (digit_zero(word[0]) == digit_zero(word[1])), word
        # A mix of digits a word may hold is named as such, whatever scripts they belong to.
        named = mixed and all(map(is_letter, word))
        for form, rule in forms.items():
            statement = form.format(word)
            kept = rule(word)
            assert not (mixed and kept), statement
            try:
                router.execute(statement)
            except RuntimeError as refusal:
                message = str(refusal)
                assert kept is not True, (statement, message)
                if named and form.startswith("NODE"):
                    assert ", which mixes digits of two numbering systems, " in message, message
                elif named:
                    assert MIXED_DIGITS in message.split("\n")[0], (statement, message)
                if named:
                    for digit in word:
                        shown = f"{system_name(digit)} {digit} (U+{ord(digit):04X} "
                        assert shown in message, (statement, message)
            else:
                assert kept is not False and not mixed, statement
    after = state(router)
    added = [{"name": word, "note": None} for word in DIGIT_WORDS if is_word(word)]
    assert after[1][0] == before[1][0] + added
    assert sorted(after[2], key=lambda node: node["id"]) == before[2] + [
        {"id": 3 + n, "label": f"N{word}", "properties": {}}
        for n, word in enumerate(word for word in DIGIT_WORDS if is_name(f"N{word}"))]
    assert (after[0], after[3], after[4]) == (before[0], before[3], before[4])


# Words people write every day, as values the short forms keep as written; the first ones are
# also names, which the query language reads too.
EVERYDAY_NAMES = ["Hawai\u02bbi", "\u02bbOahu", "\u30e9\u30fc\u30e1\u30f3", "Z\u00fcrich",
                  "\u6771\u4eac", "\u041c\u043e\u0441\u043a\u0432\u0430", "snake_case",
                  "camelCase", "col\u00b7lecci\u00f3", "\u0915\u094d\u200d\u0937",
                  "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645", "Tokyo\u6771\u4eac"]
EVERYDAY_VALUES = EVERYDAY_NAMES + [
    "C#", "a@b.co", "\u0438\u0432\u0430\u043d@example.com", "https://x.org/a?b=c&d=e",
    "~/notes/2024", "C:\\x", "10:30", "2024-01-05", "$5", "5\u20ac", "50%", "#tag", "@user", "1.2.3"]
# Numbers, read as numbers as before.
EVERYDAY_NUMBERS = [("007", 7), ("-1", -1), ("1.5e3", 1500.0)]


def test_everyday_words_are_stored_and_read_back_as_written():
    router = QueryRouter()
    router.execute("CREATE TABLE t (name:text)")
    router.execute("CREATE TABLE n (i:int?, x:float?)")
    for n, word in enumerate(EVERYDAY_VALUES):
        router.execute(f"INSERT t name={word}")
        assert router.execute(f"SELECT t WHERE name = {word}")["data"] == [{"name": word}], word
        [node] = router.execute(f"NODE CREATE Place name={word}")["data"]
        assert router.execute(f"NODE GET {node}")["data"][0]["properties"] == {"name": word}
        router.execute(f"EMBED {word} [1, {n}]")
        assert router.execute(f"SIMILAR {word} TOP 1")["data"][0]["key"] == word
    for word in EVERYDAY_NAMES:
        # Also a name: a label, a property key and a table, found by the query language, where
        # a bare name on the right of a comparison is the text it spells.
        [node] = router.execute(f"NODE CREATE {word} {word}=x")["data"]
        assert router.execute(f"NODE GET {node}")["data"][0]["label"] == word
        items = router.execute(f"FIND NODE {word} WHERE {word} = x")["data"]["items"]
        assert [item["id"] for item in items] == [str(node)], word
        rows = router.execute(f"FIND ROWS FROM t WHERE name = {word}")["data"]["items"]
        assert [row["data"]["name"] for row in rows] == [word]
    for written, number in EVERYDAY_NUMBERS:
        column = "x" if isinstance(number, float) else "i"
        router.execute(f"INSERT n {column}={written}")
        assert router.execute(f"SELECT n WHERE {column} = {written}")["data"][0][column] == number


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
