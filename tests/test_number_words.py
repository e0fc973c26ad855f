"""Numbers a value cannot take as written: a point with a digit on one side only, an exponent
after it too, and a word that begins with such a number; an integer past 64 bits; an integer
that a float column cannot hold exactly. Each is refused on both roads with the advice that
works where it stands, and a refusal leaves tables, nodes, edges and embeddings as they were;
written as the refusal says, each is taken. A word that begins like a number and writes none
(1.2.3, 10:30, 12E) is a text, which the short forms keep as written."""

import re

import pytest

from _native import QueryRouter
from test_mistakes import INTEGERS, assert_refused, bare_point, parsed, past_integers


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


BIG = "12345678901234567890"
LONG = "7" * 331
LONG_SHOWN = "7" * 20 + "\u2026 (331 characters)"
BARE = " is not a number as the statements write one: a point needs a digit on each side"
GLUED = f"1.E5x{BARE} "
GLUED_PARSED = "(where a text is taken, quote it, '1.E5x', to keep it as written)"

REFUSED = [
    # A bare point before an exponent, in node properties, columns, conditions and vectors.
    ("NODE CREATE P v=1.e5", text(bare_point("1.e5", "1.0e5"))),
    ("NODE CREATE P {v: 1.e5}", parsed(bare_point("1.e5", "1.0e5", "parsed", "100000"))),
    ("NODE CREATE P v=-2.E3", text(bare_point("-2.E3", "-2.0E3"))),
    ("NODE CREATE P {v: -2.E3}", parsed(bare_point("-2.E3", "-2.0E3", "parsed", "-2000"))),
    ("EDGE CREATE 1 -> 2 : knows {w: +1.E+5}",
     parsed(bare_point("+1.E+5", "+1.0E+5", "parsed", "100000"))),
    ("FIND NODE P WHERE v < 1.e-5", parsed(bare_point("1.e-5", "1.0e-5", "parsed"))),
    ("INSERT f x=1.e5", text(bare_point("1.e5", "1.0e5"))),
    ("INSERT f s=1.E+5", text(bare_point("1.E+5", "", "text"))),
    ("INSERT f n=1.e5", text(bare_point("1.e5", "100000", "int"))),
    # A fraction in an integer column is within the integers' range: no range is advised.
    ("INSERT f n=.5", text(bare_point(".5", "", "int"))),
    ("UPDATE f SET n=-.25", text(bare_point("-.25", "", "int"))),
    ("INSERT f n=1.e30", text(f"1.e30{BARE} ({INTEGERS})")),
    # Quoting keeps the whole word, what follows the number in it too.
    ("INSERT f s=1.e5.com", text(f"1.e5{BARE} (quote it, '1.e5.com', to keep it as written)")),
    ("NODE CREATE P v=1.e5.com", text(f"1.e5{BARE} (quote it, '1.e5.com', to keep it as written)")),
    ("UPDATE f SET x=1.e5", text(bare_point("1.e5", "1.0e5"))),
    ("SELECT f WHERE x < -2.E3", text(bare_point("-2.E3", "-2.0E3"))),
    ("DELETE f WHERE x < 1.e5", text(bare_point("1.e5", "1.0e5"))),
    ("FIND ROWS FROM f WHERE x < 1.E+5",
     parsed(bare_point("1.E+5", "1.0E+5", "parsed", "100000"))),
    # An integer column, which the parsed road does not know, takes the integer form it advises.
    ("FIND ROWS FROM f WHERE n = 1.e5", parsed(bare_point("1.e5", "1.0e5", "parsed", "100000"))),
    ("FIND ROWS FROM f WHERE n = .5", parsed(bare_point(".5", "0.5", "parsed"))),
    ("EMBED k2 [1.e5, 1]", text(bare_point("1.e5", "1.0e5"))),
    ("EMBED k2 [1, -2.E3]", text(bare_point("-2.E3", "-2.0E3"))),
    ("SIMILAR [1.e5, 1] TOP 1", text(bare_point("1.e5", "1.0e5"))),
    ("ENTITY CREATE 'e' EMBEDDING [1.e5, 1]", parsed(bare_point("1.e5", "1.0e5"))),
    # A word that begins with such a number reads alike on both roads: refused, whatever is
    # glued to it, and "1.e" as well as "1.e5".
    ("NODE CREATE P v=1.E5x", text(GLUED + "(quote it, '1.E5x', to keep it as written)")),
    ("NODE CREATE P {v: 1.E5x}", parsed(GLUED + GLUED_PARSED)),
    ("FIND NODE P WHERE v = 1.E5x", parsed(GLUED + GLUED_PARSED)),
    ("INSERT f s=1.E5x", text(bare_point("1.E5x", "", "text"))),
    ("NODE CREATE P v=1.e", text(bare_point("1.e", "1.0"))),
    ("NODE CREATE P {v: 1.e}", parsed(bare_point("1.e", "1.0", "parsed", "1"))),
    ("INSERT f x=1.e", text(bare_point("1.e", "1.0"))),
    ("FIND ROWS FROM f WHERE x = 1.e", parsed(bare_point("1.e", "1.0", "parsed", "1"))),
    ("INSERT f s=1.e", text(bare_point("1.e", "", "text"))),
    ("EMBED k2 [1.e, 1]", text(bare_point("1.e", "1.0"))),
    # An integer past 64 bits: quoted it is kept whole where a text is taken, as a float it
    # keeps about 16 digits where a float is taken (7 in a vector); an integer column gives its
    # range.
    (f"NODE CREATE P id={BIG}", text(past_integers(BIG))),
    (f"NODE CREATE P {{id: {BIG}}}", parsed(past_integers(BIG, "parsed"))),
    (f"INSERT f s={BIG}", text(past_integers(BIG, "text"))),
    (f"INSERT f x={BIG}", text(past_integers(BIG, "float"))),
    (f"INSERT f n={BIG}", text(past_integers(BIG, "int"))),
    ("INSERT f n=-9223372036854775809", text(past_integers("-9223372036854775809", "int"))),
    (f"UPDATE f SET n=1 WHERE n = {BIG}", text(past_integers(BIG, "int"))),
    ("FIND ROWS FROM f WHERE n = -9223372036854775809",
     parsed(past_integers("-9223372036854775809", "parsed"))),
    (f"EMBED k2 [{BIG}, 1]", text(past_integers(BIG, "vector"))),
    (f"SIMILAR [1, {BIG}] TOP 1", text(past_integers(BIG, "vector"))),
    (f"ENTITY CREATE 'e' EMBEDDING [{BIG}, 1]", parsed(past_integers(BIG, "vector"))),
    # A long number is shown by its start and length, its advice whole.
    (f"INSERT f n={LONG}",
     text(f"{LONG_SHOWN} is out of range for a 64-bit integer ({INTEGERS})")),
    (f"INSERT f s={LONG}",
     text(f"{LONG_SHOWN} is out of range for a 64-bit integer (quote it to keep it as written)")),
    (f"INSERT f x={LONG}",
     text(f"{LONG_SHOWN} is out of range for a 64-bit integer (as a float it is out of range "
          f"too: a 64-bit float holds at most about 1.8e308)")),
    (f"FIND ROWS FROM f WHERE n = {LONG}",
     parsed(f"{LONG_SHOWN} is out of range for a 64-bit integer (where a text is taken, quote "
            f"it to keep it as written; where a float is taken, as a float it is out of range "
            f"too: a 64-bit float holds at most about 1.8e308)")),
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


@pytest.mark.parametrize("statement, message", REFUSED, ids=[s[:60] for s, _ in REFUSED])
def test_a_number_not_taken_as_written_is_refused_and_changes_nothing(router, statement,
                                                                      message):
    before = held(router)
    assert_refused(router, statement, message)
    assert held(router) == before


BENGALI_FOUR = "Bengali \u09ea (U+09EA BENGALI DIGIT FOUR)"
QUOTE_MIXED = "(quote it, '{}', to keep it as written)"
PARSED_QUOTE = "(where a text is taken, quote it, '{}', to keep it as written)"
# The query language names the place a lexical refusal stands in.
EXPECTED_VALUE = ", expected expression"


def mixed_digits(word, first, other, advice=""):
    """The refusal of a word whose digits come from two numbering systems, naming a digit of
    each, with the quoting advice where a text is taken."""
    return (f"{word} mixes digits of two numbering systems in one word, {first} and {other}, "
            f"which UTS #39 refuses as look-alikes" + (f" {advice}" if advice else ""))


def ascii_digit(digit):
    names = ["ZERO", "ONE", "TWO", "THREE", "FOUR", "FIVE", "SIX", "SEVEN", "EIGHT", "NINE"]
    return f"ASCII {digit} (U+{ord(digit):04X} DIGIT {names[int(digit)]})"


MIXED = [
    # A Bengali four, which reads as an 8, beside ASCII digits: quoting is advised where a text
    # is taken, and nothing where only numbers are.
    ("INSERT f s=1\u09ea", text(mixed_digits("1\u09ea", ascii_digit("1"), BENGALI_FOUR,
                                             QUOTE_MIXED.format("1\u09ea")))),
    ("INSERT f n=1\u09ea", text(mixed_digits("1\u09ea", ascii_digit("1"), BENGALI_FOUR))),
    ("UPDATE f SET x=2.5\u09ea", text(mixed_digits("2.5\u09ea", ascii_digit("2"), BENGALI_FOUR))),
    ("DELETE f WHERE s != 3\u0663",
     text(mixed_digits("3\u0663", ascii_digit("3"),
                       "Arabic-Indic \u0663 (U+0663 ARABIC-INDIC DIGIT THREE)",
                       QUOTE_MIXED.format("3\u0663")))),
    ("NODE CREATE P v=\u0661\u06f1",
     text(mixed_digits("\u0661\u06f1", "Arabic-Indic \u0661 (U+0661 ARABIC-INDIC DIGIT ONE)",
                       "Extended Arabic-Indic \u06f1 (U+06F1 EXTENDED ARABIC-INDIC DIGIT ONE)",
                       QUOTE_MIXED.format("\u0661\u06f1")))),
    # The whole word, across its marks.
    ("SELECT f WHERE s = 12:\u0663\u0660",
     text(mixed_digits("12:\u0663\u0660", ascii_digit("1"),
                       "Arabic-Indic \u0663 (U+0663 ARABIC-INDIC DIGIT THREE)",
                       QUOTE_MIXED.format("12:\u0663\u0660")))),
    ("EMBED k1\u09ea [1.0, 0.0]",
     text(mixed_digits("k1\u09ea", ascii_digit("1"), BENGALI_FOUR,
                       QUOTE_MIXED.format("k1\u09ea")))),
    ("CREATE TABLE g1\u09ea (a:int)",
     text("CREATE TABLE takes a table that is a name (a letter, then letters, marks, digits or _, "
          "those Unicode recommends for identifiers): g1\u09ea, which mixes digits of two "
          f"numbering systems, {ascii_digit('1')} and {BENGALI_FOUR}")),
    # The query language, which reads the word before it knows its place.
    ("FIND ROWS FROM f WHERE s = \u09672",
     parsed(mixed_digits("\u09672", "Devanagari \u0967 (U+0967 DEVANAGARI DIGIT ONE)",
                         ascii_digit("2"), PARSED_QUOTE.format("\u09672")) + EXPECTED_VALUE)),
    ("NODE CREATE P {v: -1\u09ea}",
     parsed(mixed_digits("1\u09ea", ascii_digit("1"), BENGALI_FOUR,
                         PARSED_QUOTE.format("1\u09ea")) + EXPECTED_VALUE)),
    ("FIND NODE P WHERE v = x1\u09ea",
     parsed(mixed_digits("x1\u09ea", ascii_digit("1"), BENGALI_FOUR,
                         PARSED_QUOTE.format("x1\u09ea")) + EXPECTED_VALUE)),
]


@pytest.mark.parametrize("statement, message", MIXED, ids=[ascii(s)[:60] for s, _ in MIXED])
def test_a_word_of_two_numbering_systems_is_refused_on_both_roads(router, statement, message):
    before = held(router)
    assert_refused(router, statement, message)
    assert held(router) == before


def test_a_word_of_one_numbering_system_is_kept_as_before(router):
    for word in ["\u0967\u0968", "\u0661\u0662", "\u09e7\u09ea", "2024-01-05", "x\u0967\u0968"]:
        router.execute(f"INSERT f s={word}")
        assert router.execute(f"SELECT f WHERE s = {word}")["data"][0]["s"] == word
    router.execute("NODE CREATE P v=x\u0967\u0968")
    found = router.execute("FIND NODE P WHERE v = x\u0967\u0968")["data"]["items"]
    assert [item["data"]["v"] for item in found] == ["x\u0967\u0968"]


def node_value(router, statement):
    """The property v of the node that `statement` creates."""
    [node] = router.execute(statement)["data"]
    return router.execute(f"NODE GET {node}")["data"][0]["properties"]["v"]


@pytest.mark.parametrize("statement, stored", [
    # Written as the refusals say.
    ("NODE CREATE P v=1.0e5", "100000"),
    ("NODE CREATE P {v: -2.0E3}", "-2000"),
    ("NODE CREATE P v=1.0E5", "100000"),
    ("NODE CREATE P v='1.E5x'", "1.E5x"),
    ("NODE CREATE P {v: '1.E5x'}", "1.E5x"),
    ("NODE CREATE P v=1.0", "1"),
    (f"NODE CREATE P v='{BIG}'", BIG),
    (f"NODE CREATE P {{v: '{BIG}'}}", BIG),
    (f"NODE CREATE P v={BIG}.0", "12345678901234567000"),
    # Words that begin like a number and are no number stay texts.
    ("NODE CREATE P v=1.2.3", "1.2.3"),
    ("NODE CREATE P v=10:30", "10:30"),
    ("NODE CREATE P v=12E", "12E"),
    ("NODE CREATE P v=2em", "2em"),
    ("NODE CREATE P v=1.eps", "1.eps"),
    ("NODE CREATE P v=1.x", "1.x"),
    ("NODE CREATE P v=1e5x", "1e5x"),
    ("NODE CREATE P v=5\u20ac", "5\u20ac"),
    ("NODE CREATE P v=50%", "50%"),
    ("NODE CREATE P v=$5", "$5"),
    ("NODE CREATE P v=007", "7"),
    ("NODE CREATE P v=-1", "-1"),
    ("NODE CREATE P v=1.5e3", "1500"),
])
def test_a_number_written_as_the_refusal_says_is_taken(router, statement, stored):
    assert node_value(router, statement) == stored


# The ways to write a number that a refusal advises: quoted, as a float, or written anew, or in
# the parsed statements, which do not know the place, as an integer and as a float.
ADVICE = [re.compile(r"quote it, ('[^']*'),"), re.compile(r"as a float, ([^\s,]+),"),
          re.compile(r"\bwrite ([^\s;)]+)[;)]")]
EITHER = re.compile(r"\bwrite ([^\s;)]+) for an integer, ([^\s;)]+) for a float")
PLACES = ("text", "integer", "float")


def advised(message):
    """Each form the advice of a refusal (its last parentheses) gives, with the place it says
    it works in: a text, an integer or a float, or None for the place the number stood in."""
    advice = message[message.rindex(" (") + 2:-1]
    for piece in advice.split("; "):
        where = next((place for place in PLACES if piece.startswith(f"where a {place} ")), None)
        either = EITHER.search(piece)
        if either:
            yield "integer", either.group(1)
            yield "float", either.group(2)
            continue
        for pattern in ADVICE:
            for form in pattern.findall(piece + ";"):
                yield where, form


ADVISED = [
    # (the statement, with {} where the number stands; the number as first written; what the
    # place takes, for the advice of the parsed statements, which do not know it)
    ("INSERT f n={}", BIG, ()),
    ("INSERT f n={}", "1.e5", ()),
    ("INSERT f n={}", "-2.", ()),
    ("SELECT f WHERE n = {}", BIG, ()),
    ("INSERT f s={}", BIG, ()),
    ("INSERT f s={}", "1.e5", ()),
    ("INSERT f s={}", "1.E5x", ()),
    ("INSERT f s={}", "1.e5.com", ()),
    ("INSERT f x={}", BIG, ()),
    ("INSERT f x={}", "1.e", ()),
    ("INSERT f x={}", LONG, ()),
    ("UPDATE f SET x={} WHERE n = 1", "-.5", ()),
    ("EMBED k2 [{}, 1.0]", BIG, ()),
    ("SIMILAR [{}, 1.0] TOP 1", BIG, ()),
    ("NODE CREATE P v={}", BIG, ()),
    ("NODE CREATE P v={}", "1.E5x", ()),
    ("NODE CREATE P v={}", "1.e5.com", ()),
    ("NODE CREATE P {{v: {}}}", BIG, PLACES),
    ("NODE CREATE P {{v: {}}}", "1.E5x", PLACES),
    ("EDGE CREATE 1 -> 2 : knows {{w: {}}}", "+1.e", PLACES),
    ("FIND ROWS FROM f WHERE x < {}", "1.E+5", ("float",)),
    ("FIND ROWS FROM f WHERE n < {}", "1.E+5", ("integer",)),
    ("FIND ROWS FROM f WHERE n = {}", "-2.", ("integer",)),
    ("FIND ROWS FROM f WHERE s = {}", "1.E5x", ("text",)),
    ("ENTITY CREATE 'e' EMBEDDING [{}, 1.0]", BIG, ()),
]


# The numbers that nothing written otherwise holds where they stand: an integer column is told
# its range, and a float column that no double holds the number either.
NOTHING_ADVISED = {f"INSERT f n={BIG}", f"SELECT f WHERE n = {BIG}", f"INSERT f x={LONG}"}


@pytest.mark.parametrize("template, written, takes", ADVISED,
                         ids=[template.format(written)[:60] for template, written, _ in ADVISED])
def test_every_way_a_refusal_advises_is_taken_where_it_is_given(router, template, written,
                                                               takes):
    """Each form advised for the place the number stands in is taken there, at least one is
    advised where one can be, and quoting keeps the whole word."""
    with pytest.raises(RuntimeError) as raised:
        router.execute(template.format(written))
    taken = 0
    for where, form in advised(str(raised.value).split("\n")[0]):
        if where is None or where in takes:
            router.execute(template.format(form))
            taken += 1
        if form.startswith("'"):
            assert form == f"'{written}'"
    assert taken or template.format(written) in NOTHING_ADVISED


# Words refused where they stand, each by another rule: letters of two scripts, a look-alike of a
# letter, a character that shows nothing, digits of two numbering systems.
REFUSED_WORDS = ["\u041eslo", "\u24c4slo", "a\u200bb", "1\u09ea"]
# Where each stands: whether a quoted text is taken there (None in the parsed statements, which
# do not know it).
QUOTING = [
    ("INSERT f n={}", False),
    ("UPDATE f SET n={} WHERE n = 1", False),
    ("SELECT f WHERE n = {}", False),
    ("INSERT f x={}", False),
    ("DELETE f WHERE x < {}", False),
    ("EMBED k2 [{}, 1.0]", False),
    ("ENTITY CREATE 'e' EMBEDDING [{}, 1.0]", False),
    ("EDGE CREATE 1 {} 2 knows", False),
    ("INSERT f s={}", True),
    ("NODE CREATE P v={}", True),
    ("NODE CREATE P {{v: {}}}", None),
    ("FIND ROWS FROM f WHERE s = {}", None),
]


@pytest.mark.parametrize("word", REFUSED_WORDS, ids=ascii)
@pytest.mark.parametrize("template, takes_text", QUOTING, ids=[t for t, _ in QUOTING])
def test_a_refused_word_is_advised_quotes_only_where_a_quoted_text_is_taken(router, template,
                                                                           takes_text, word):
    """Where quoting is advised, the quoted word is taken; where a number or nothing is taken,
    none is advised; the parsed statements say where it works."""
    before = held(router)
    with pytest.raises(RuntimeError) as raised:
        router.execute(template.format(word))
    message = str(raised.value).split("\n")[0]
    assert held(router) == before
    if takes_text is None:
        assert "where a text is taken, quote it" in message or "quote it" not in message
    elif takes_text:
        assert "quote it" in message
        router.execute(template.format(f"'{word}'"))
    else:
        assert "quote it" not in message


# A number glued to more of a word, or followed by more of it, was perhaps meant as a text: a
# form of the number alone would drop the rest of the word, so none is advised, only the quoted
# word where a text is taken.
@pytest.mark.parametrize("word", ["1.e5.com", "1.E5x", ".5mm", "-2.e3.x"])
@pytest.mark.parametrize("template", ["INSERT f n={}", "INSERT f x={}", "UPDATE f SET n={}",
                                      "NODE CREATE P v={}", "NODE CREATE P {{v: {}}}",
                                      "FIND ROWS FROM f WHERE n = {}",
                                      "ENTITY CREATE 'e' EMBEDDING [{}, 1.0]"])
def test_a_number_within_a_longer_word_is_advised_no_form_of_the_number(router, template, word):
    before = held(router)
    with pytest.raises(RuntimeError) as raised:
        router.execute(template.format(word))
    message = str(raised.value).split("\n")[0]
    assert held(router) == before
    assert "write" not in message.split(" on each side", 1)[-1]
    assert all(quoted == f"'{word}'" for quoted in re.findall(r"quote it, ('[^']*'),", message))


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
