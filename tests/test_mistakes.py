"""Common mistakes typed into `execute`: each is refused with a message naming what could not
be read, and leaves the data as it was; the well-formed neighbours of each still answer."""

import re
import unicodedata

import pytest

from _native import QueryRouter

PEOPLE = [
    {"name": "Ada", "age": 36, "score": 1.5, "active": True},
    {"name": "Bo", "age": 20, "score": None, "active": None},
]
NODES = [
    {"id": 1, "label": "Person", "properties": {"name": "Ann"}},
    {"id": 2, "label": "Person", "properties": {"name": "Bob"}},
]
EDGES = [{"source": "graph", "id": "1", "data": {"type": "knows", "to": "2", "from": "1"}}]


@pytest.fixture
def router():
    router = QueryRouter()
    router.execute("CREATE TABLE people (name:text, age:int?, score:float?, active:bool?)")
    router.execute("INSERT people name='Ada', age=36, score=1.5, active=true")
    router.execute("INSERT people name='Bo', age=20")
    router.execute("NODE CREATE Person name='Ann'")
    router.execute("NODE CREATE Person name='Bob'")
    router.execute("EDGE CREATE 1 -> 2 knows")
    return router


def unchanged(router):
    assert router.execute("SELECT people")["data"] == PEOPLE
    assert router.execute("NODE LIST")["data"] == NODES
    assert router.execute("NEIGHBORS 1 OUT")["data"] == [2]
    assert router.execute("FIND EDGE")["data"]["items"] == EDGES
    assert router.execute("SHOW TABLES")["data"] == ["people"]
    assert router.execute("SHOW EMBEDDINGS")["data"] == "Embeddings: []"


ONE_AT_A_TIME = "Parse error: You can only execute one statement at a time."
COMMENT = (" holds a comment (--): the short forms read none; quote the value or leave the "
           "comment out")
NEEDS_LABEL = "Parse error: NODE CREATE needs a label before its properties: "
FLOAT_RANGE = " is out of range for a 32-bit float"

WORD_RULE = (", which a word outside quotes cannot hold: such a word holds only the letters and "
             "digits of Unicode identifiers (UTS #39), currency signs, _ and - . @ : / \\ ? = & # "
             "+ % ~")
# The short forms' advice after it, where a quoted text is taken.
QUOTE_AS_WRITTEN = "; quote it, with ' or \", to keep it as written"
# What the query language says after a character a reader could take for part of a word; it does
# not know whether a text is taken where the word stands.
NOT_IN_WORD = (" (a word outside quotes holds only the letters and digits of Unicode identifiers, "
               "UTS #39; where a text is taken, quote it to keep it as written)")
# Look-alikes of letters: circled, Roman numeral, clicks, modifier letters that read as marks,
# the tatweel, full-width, a ligature, a fraction and a superscript.
LOOK_ALIKES = ("\u24c4\u2160\u01c3\u01c0\u02d0\u02c8\u02ca\u02cb\ua78c\ua4f8\u0640\uff21"
               "\ufb01\u00bd\u00b2")
# The refusal of a word whose letters mix Cyrillic and Latin.
MIXED = ("{0} mixes Cyrillic and Latin letters in one word, which UTS #39 refuses as look-alikes "
         "(quote it, '{0}', to keep it as written)")
MIXED_PARSED = ("{0} mixes Cyrillic and Latin letters in one word, which UTS #39 refuses as "
                "look-alikes (where a text is taken, quote it, '{0}', to keep it as written)")
EMBED_FORM = ("Parse error: EMBED {0} runs only as a statement of the query language, on a C++ "
              "host's execute_parsed; execute reads EMBED key [x, ...] and takes no key named {0}")


NAME_RULE = "(a letter or _, then letters, marks, digits or _, those Unicode recommends for identifiers)"
# Tables, columns and properties may not begin with "_": the engines keep such names.
FIELD_NAME_RULE = "(a letter, then letters, marks, digits or _, those Unicode recommends for identifiers)"


def foreign(word, shown, quoting=True):
    """The short forms' refusal of a character no word may hold, advising quotes where a quoted
    text is taken."""
    return f"Parse error: {word} holds {shown}{WORD_RULE}" + (QUOTE_AS_WRITTEN if quoting else "")


def code_point(character):
    return f"U+{ord(character):04X} {unicodedata.name(character)}"


def not_a_name(form, what, word, invisible=None):
    """The short forms' refusal of a word that is no name where `form` stores one."""
    held = f", which holds {invisible}" if invisible else ""
    rule = NAME_RULE if what in ("a label", "an edge type") else FIELD_NAME_RULE
    return f"Parse error: {form} takes {what} that is a name {rule}: {word}{held}"


# Characters that show nothing, which a word outside quotes took in as letters or marks.
INVISIBLE = [("\ufe0f", "U+FE0F VARIATION SELECTOR-16"),
             ("\u034f", "U+034F COMBINING GRAPHEME JOINER"),
             ("\u3164", "U+3164 HANGUL FILLER"),
             ("\u115f", "U+115F HANGUL CHOSEONG FILLER"),
             ("\ufe00", "U+FE00 VARIATION SELECTOR-1"),
             ("\U000e0101", "U+E0101 VARIATION SELECTOR-18"),
             ("\u17b4", "U+17B4 KHMER VOWEL INHERENT AQ"),
             ("\u200d", "U+200D ZERO WIDTH JOINER")]


INTEGERS = "an integer column takes -9223372036854775808 to 9223372036854775807"


def bare_point(written, fixed, place="number", integer=None):
    """The refusal of a point with a digit on one side only, advised for its place: one that
    takes a number, a text column, an integer column (`fixed` is then the integer, or empty for
    a fraction, which no integer writes), or a place that the parsed road does not know when it
    reads the number, where a whole number is advised as the `integer` it writes as well."""
    parsed_advice = (f"write {integer} for an integer, {fixed} for a float" if integer else
                     f"where a float is taken, write {fixed}")
    advice = {"number": f"write {fixed}", "text": f"quote it, '{written}', to keep it as written",
              "int": f"write {fixed}" if fixed else None, "parsed": parsed_advice}[place]
    return (f"{written} is not a number as the statements write one: a point needs a digit on "
            f"each side" + (f" ({advice})" if advice else ""))


def past_integers(written, place="any"):
    """The refusal of an integer past 64 bits, advised for its place: a property, which takes
    texts and floats, a text column, an integer column, a float column, a vector's component,
    or a place the parsed road does not know when it reads the number."""
    quote = f"quote it, '{written}', to keep it as written"

    def as_float(digits):
        return f"write it as a float, {written}.0, which keeps about {digits} digits"

    advice = {"any": f"{quote}; {as_float(16)}", "text": quote, "int": INTEGERS,
              "float": as_float(16), "vector": as_float(7),
              "parsed": f"where a text is taken, {quote}; where a float is taken, "
                        f"{as_float(16)}"}[place]
    return f"{written} is out of range for a 64-bit integer ({advice})"


def parsed(message):
    """The parsed road's refusal: the message, then where it stands in the statement."""
    return re.compile("^Parse error: error: " + re.escape(message) + "\n  --> line 1:")


def assert_refused(router, statement, message):
    """The statement is refused with the message: a text, or a pattern its text matches."""
    with pytest.raises(RuntimeError) as raised:
        router.execute(statement)
    if isinstance(message, str):
        assert str(raised.value) == message
    else:
        assert message.search(str(raised.value)), str(raised.value)


REFUSED = [
    # A character no word holds, glued to a value: the short forms name it, FIND refuses it as
    # the query language reads it; neither compares with the text around it.
    ("DELETE people WHERE name != \u2018Ada\u2019",
     foreign("\u2018Ada\u2019", "\u2018 (U+2018 LEFT SINGLE QUOTATION MARK)")),
    ("FIND ROWS FROM people WHERE name != \u2018Ada\u2019",
     parsed("unexpected character: '\u2018', expected expression")),
    ("UPDATE people SET name=Bergen WHERE name != \u2018Ada\u2019",
     foreign("\u2018Ada\u2019", "\u2018 (U+2018 LEFT SINGLE QUOTATION MARK)")),
    ("UPDATE people SET name=\u201cBergen\u201d WHERE name = 'Ada'",
     foreign("\u201cBergen\u201d", "\u201c (U+201C LEFT DOUBLE QUOTATION MARK)")),
    ("DELETE people WHERE name != Ada)", foreign("Ada)", ") (U+0029 RIGHT PARENTHESIS)")),
    ("FIND ROWS FROM people WHERE name != Ada)", parsed("unexpected ), expected end of statement")),
    ("DELETE people WHERE name != Ada,", foreign("Ada,", ", (U+002C COMMA)")),
    ("FIND ROWS FROM people WHERE name != Ada,", parsed("unexpected ,, expected end of statement")),
    ("DELETE people WHERE name != Ada\u2014keep", foreign("Ada\u2014keep", "\u2014 (U+2014 EM DASH)")),
    ("FIND ROWS FROM people WHERE name != Ada\u2014keep",
     parsed("unexpected character: '\u2014', expected end of statement")),
    ("DELETE people WHERE name != Ada\u2013keep", foreign("Ada\u2013keep", "\u2013 (U+2013 EN DASH)")),
    ("DELETE people WHERE name != Ada*/", foreign("Ada*/", "* (U+002A ASTERISK)")),
    ("FIND ROWS FROM people WHERE name != Ada*/", parsed("unexpected /, expected expression")),
    ("DELETE people WHERE name != \u00abAda\u00bb",
     foreign("\u00abAda\u00bb", "\u00ab (U+00AB LEFT-POINTING DOUBLE ANGLE QUOTATION MARK)")),
    ("DELETE people WHERE name != Ada\u0007",
     foreign("Ada\u0007", "U+0007 <control-0007>")),
    ("NODE CREATE Person name=\uff02Eve\uff02",
     foreign("\uff02Eve\uff02", "\uff02 (U+FF02 FULLWIDTH QUOTATION MARK)")),
    # A character that shows nothing, glued to a word, is refused by name on both roads: the
    # word it made was another than the one that shows, and `name != Ada` deleted every row.
    *[(f"DELETE people WHERE name != Ada{c}", foreign(f"Ada{c}", shown)) for c, shown in INVISIBLE],
    *[(f"FIND ROWS FROM people WHERE name != Ada{c}",
       parsed(f"unexpected character: {shown}{NOT_IN_WORD}, expected end of statement"))
      for c, shown in INVISIBLE],
    ("UPDATE people SET name=Ada\u3164 WHERE name = Ada",
     foreign("Ada\u3164", "U+3164 HANGUL FILLER")),
    ("DELETE people WHERE name != \u200dAda", foreign("\u200dAda", "U+200D ZERO WIDTH JOINER")),
    ("DELETE people WHERE name != Ad\u200c\u200ca",
     foreign("Ad\u200c\u200ca", "U+200C ZERO WIDTH NON-JOINER")),
    ("NODE CREATE Person name=Ada\ufe0f", foreign("Ada\ufe0f", "U+FE0F VARIATION SELECTOR-16")),
    ("NODE CREATE Person {name: Ada\u3164}",
     parsed(f"unexpected character: U+3164 HANGUL FILLER{NOT_IN_WORD}, expected }}")),
    ("BATCH UPDATE NODES [{id: 1, name: Ann\ufe0f}]",
     parsed(f"unexpected character: U+FE0F VARIATION SELECTOR-16{NOT_IN_WORD}, expected }}")),
    ("NODE CREATE Person\ufe0f name='Eve'",
     not_a_name("NODE CREATE", "a label", "Person\ufe0f", "U+FE0F VARIATION SELECTOR-16")),
    ("NODE CREATE Person name\u3164='Eve'",
     not_a_name("NODE CREATE", "a property", "name\u3164", "U+3164 HANGUL FILLER")),
    ("EDGE CREATE 1 -> 2 knows\u200d",
     not_a_name("EDGE CREATE", "an edge type", "knows\u200d", "U+200D ZERO WIDTH JOINER")),
    ("FIND NODE Person\u3164", parsed(f"unexpected character: U+3164 HANGUL FILLER{NOT_IN_WORD}, "
                                      "expected end of statement")),
    ("EMBED k\u034f [1, 0]", foreign("k\u034f", "U+034F COMBINING GRAPHEME JOINER")),
    ("CREATE TABLE t\ufe0f (a:int)",
     not_a_name("CREATE TABLE", "a table", "t\ufe0f", "U+FE0F VARIATION SELECTOR-16")),
    ("CREATE TABLE t (a\ufe00:int)",
     not_a_name("CREATE TABLE", "a column", "a\ufe00", "U+FE00 VARIATION SELECTOR-1")),
    # A point with digits on one side only is refused on both roads, saying how to write it.
    ("INSERT people name='x', score=.5", "Parse error: " + bare_point(".5", "0.5")),
    ("FIND ROWS FROM people WHERE score < .5", parsed(bare_point(".5", "0.5", "parsed"))),
    ("NODE CREATE Person v=.5", "Parse error: " + bare_point(".5", "0.5")),
    ("NODE CREATE Person {v: -.5}", parsed(bare_point("-.5", "-0.5", "parsed"))),
    ("FIND NODE Person WHERE v < 1.", parsed(bare_point("1.", "1.0", "parsed", "1"))),
    ("EMBED k [.5, 1.]", "Parse error: " + bare_point(".5", "0.5")),
    ("EMBED k [0.5, 1.]", "Parse error: " + bare_point("1.", "1.0")),
    ("ENTITY CREATE 'e' EMBEDDING [.5, 1.]", parsed(bare_point(".5", "0.5"))),
    # An integer past 64 bits is refused as one, with its sign, on both roads, and with no
    # "unexpected error:" before it.
    ("EMBED big [99999999999999999999, 1.0]",
     "Parse error: " + past_integers("99999999999999999999", "vector")),
    ("ENTITY CREATE 'e' EMBEDDING [99999999999999999999, 1.0]",
     parsed(past_integers("99999999999999999999", "vector"))),
    ("INSERT people name='x', score=99999999999999999999",
     "Parse error: " + past_integers("99999999999999999999", "float")),
    ("SELECT people WHERE age = -9223372036854775809",
     "Parse error: " + past_integers("-9223372036854775809", "int")),
    ("FIND ROWS FROM people WHERE age = -9223372036854775809",
     parsed(past_integers("-9223372036854775809", "parsed"))),
    ("FIND ROWS FROM people WHERE score < -1e400", parsed("-1e400 is out of range")),
    # A message that quotes a character no one sees names it by code point and name.
    ("\ufeffINSERT people name='Di'",
     "Unknown command: \ufeffINSERT (holds U+FEFF ZERO WIDTH NO-BREAK SPACE, which shows "
     "nothing)"),
    ("SELECT people\u200b",
     "Relational error: Table not found: people\u200b (holds U+200B ZERO WIDTH SPACE, which "
     "shows nothing)"),
    ("UPDATE people SET ag\u2060e=1",
     "Relational error: Column not found: ag\u2060e (holds U+2060 WORD JOINER, which shows "
     "nothing)"),
    # The query language's EMBED statements run only on a C++ host, and their words are no keys.
    ("EMBED BUILD INDEX", EMBED_FORM.format("BUILD")),
    ("EMBED BUILD [1, 0]", EMBED_FORM.format("BUILD")),
    ("EMBED build [1, 0]", EMBED_FORM.format("build")),
    ("EMBED GET [1, 0]", EMBED_FORM.format("GET")),
    ("EMBED Store 'k' [1, 0]", EMBED_FORM.format("Store")),
    ("EMBED k\u2019s [1, 0]", foreign("k\u2019s", "\u2019 (U+2019 RIGHT SINGLE QUOTATION MARK)")),
    ("SIMILAR k\u2019s TOP 1", foreign("k\u2019s", "\u2019 (U+2019 RIGHT SINGLE QUOTATION MARK)")),
    # An edge type is a name, as a label is, so FIND EDGE can name it; the word between the ids
    # is a word.
    ("EDGE CREATE 1 -> 2 'KNOWS'", not_a_name("EDGE CREATE", "an edge type", "'KNOWS'")),
    ("EDGE CREATE 1 -> 2 : \"KNOWS\" UNDIRECTED",
     not_a_name("EDGE CREATE", "an edge type", "\"KNOWS\"")),
    ("EDGE CREATE 1 -> 2 works-at", not_a_name("EDGE CREATE", "an edge type", "works-at")),
    # So is every name the short forms store, so that FIND can name each.
    ("CREATE TABLE 'q' (a:int)", not_a_name("CREATE TABLE", "a table", "'q'")),
    ("CREATE TABLE my-table (a:int)", not_a_name("CREATE TABLE", "a table", "my-table")),
    ("CREATE TABLE q (first-name:text)", not_a_name("CREATE TABLE", "a column", "first-name")),
    ("NODE CREATE Person first-name='Eve'",
     not_a_name("NODE CREATE", "a property", "first-name")),
    ("NODE CREATE 1st", not_a_name("NODE CREATE", "a label", "1st")),
    ("EDGE CREATE 1 --> 2 knows", "Parse error: --> 2 knows" + COMMENT),
    # The word between the ends is not read, and takes no quoted text either.
    ("EDGE CREATE 1 \u2014> 2 knows", foreign("\u2014>", "\u2014 (U+2014 EM DASH)", False)),
    ("EDGE CREATE 2 <- 1 knows", foreign("<-", "< (U+003C LESS-THAN SIGN)", False)),
    # FIND reads values as the query language does: a text that is not one name is quoted.
    ("FIND ROWS FROM people WHERE name = a@b.co", parsed("unexpected @, expected end of statement")),
    ("FIND ROWS FROM people WHERE name = 2024-01-05",
     "Parse error: Cannot convert expression to value: 2024-01-05"),
    ("FIND ROWS FROM people WHERE name = 12:30", parsed("unexpected :, expected end of statement")),
    ("FIND NODE Person WHERE url = https://x.org/a?b=c",
     parsed("unexpected :, expected end of statement")),
    # Nothing after an operator or an "=".
    ("DELETE people WHERE name !=", "Parse error: Missing value after name !="),
    ("UPDATE people SET name= WHERE age = 36", "Parse error: Missing value after name="),
    ("SELECT people WHERE age >", "Parse error: Missing value after age >"),
    ("SELECT * FROM people WHERE age >= LIMIT 1", "Parse error: Missing value after age >="),
    ("INSERT people name='Cy', age=", "Parse error: Missing value after age="),
    ("NODE CREATE Person name=", "Parse error: Missing value after name="),
    # A quote opened and never closed.
    ("INSERT people name='Di", "Parse error: Unterminated quoted value: 'Di"),
    ("SELECT people WHERE name = \"Ada", "Parse error: Unterminated quoted value: \"Ada"),
    ("NODE CREATE Person name='Eve", "Parse error: Unterminated quoted value: 'Eve"),
    # One statement per call.
    ("INSERT people name='Di'; INSERT people name='Ed'", ONE_AT_A_TIME),
    ("SHOW TABLES; DROP TABLE people", ONE_AT_A_TIME),
    ("CLUSTER STATUS; DELETE people", ONE_AT_A_TIME),
    ("DELETE people WHERE age = 20; DROP TABLE people", ONE_AT_A_TIME),
    ("NODE DELETE 2; NODE DELETE 1", ONE_AT_A_TIME),
    ("SELECT people;;", ONE_AT_A_TIME),
    # Words a command does not read.
    ("NODE CREATE Person name='Eve' age=30",
     "Parse error: Unexpected words after NODE CREATE Person name='Eve': age=30"),
    ("NODE CREATE Person name='Eve', nickname", "Parse error: Invalid assignment: nickname"),
    ("EDGE CREATE 1 -> 2 knows likes", "Parse error: EDGE CREATE takes one edge type, found: knows likes"),
    ("EDGE CREATE 1 -> 2 : knows 2020", "Parse error: EDGE CREATE takes one edge type, found: knows 2020"),
    # Braces are read by the query language's form, which wants a ":" before the type.
    ("EDGE CREATE 1 -> 2 knows {since: 2020}",
     re.compile(r"^Parse error: error: unexpected knows, expected :\n")),
    ("NODE CREATE Person {name: 'Eve', age: 1 + 1}",
     "Invalid argument: Invalid property value: 1 + 1"),
    ("NODE LIST LIMIT 2 OFFSET 1", "Parse error: Unexpected words after NODE LIST LIMIT: 2 OFFSET 1"),
    ("NODE LIST Person LIMIT 1", "Parse error: Unexpected words after NODE LIST Person: LIMIT 1"),
    ("NODE GET 1 2", "Parse error: Unexpected words after NODE GET 1: 2"),
    ("PATH 1 TO 2 VIA knows", "Parse error: Unexpected words after PATH 1 TO 2: VIA knows"),
    ("NEIGHBORS 1 OUT knows", "Parse error: Unexpected words after NEIGHBORS 1 OUT: knows"),
    ("SELECT * FROM people ORDER BY age",
     "Parse error: Unexpected words after SELECT * FROM people: ORDER BY age"),
    ("SELECT people ORDER BY age", "Parse error: Unexpected words after SELECT people: ORDER BY age"),
    ("DELETE FROM people", "Parse error: Unexpected words after DELETE FROM: people"),
    ("CREATE INDEX people age name", "Parse error: Unexpected words after CREATE INDEX people age: name"),
    ("DROP TABLE people CASCADE", "Parse error: Unexpected words after DROP TABLE people: CASCADE"),
    ("CREATE TABLE t (a:int) WITH x", "Parse error: Unexpected words after CREATE TABLE t (a:int): WITH x"),
    ("FIND PATH FROM 1 TO 2", re.compile(r"^Parse error: error: unexpected .*PATH.*, expected end of statement\n")),
    ("FIND NODE Person LIMIT 1 WHERE name = 'Ann'",
     re.compile(r"^Parse error: error: unexpected .*WHERE.*, expected end of statement\n")),
    # A character the language has no use for, after the statement and inside it.
    ("FIND NODE Person WHERE name = 'Ann' \u00a7",
     re.compile(r"^Parse error: error: unexpected character: '\u00a7', expected end of statement\n")),
    ("FIND NODE Person /* WHERE name = 'Ann'",
     re.compile(r"^Parse error: error: unterminated block comment, expected end of statement\n")),
    ("FIND NODE Person WHERE name = \u00a7",
     re.compile(r"^Parse error: error: unexpected character: '\u00a7', expected expression\n")),
    # LIMIT and OFFSET of the text SELECT.
    ("SELECT * FROM people LIMIT -1", "Invalid argument: Invalid LIMIT value: -1"),
    ("SELECT * FROM people LIMIT x", "Invalid argument: Invalid LIMIT value: x"),
    ("SELECT * FROM people LIMIT 1.5", "Invalid argument: Invalid LIMIT value: 1.5"),
    ("SELECT * FROM people LIMIT 10 OFFSET -1", "Invalid argument: Invalid OFFSET value: -1"),
    ("SELECT * FROM people LIMIT", "Parse error: Unexpected words after SELECT * FROM people: LIMIT"),
    # Unknown names and literals that can never match.
    ("FIND ROWS FROM people WHERE nosuch = 1", "Relational error: Column not found: nosuch"),
    ("SELECT people WHERE active = 1", "Relational error: Type mismatch for column active: expected Bool"),
    ("SELECT people WHERE age = 'x'", "Relational error: Type mismatch for column age: expected Int"),
    ("UPDATE people SET age=1 WHERE active != 'yes'",
     "Relational error: Type mismatch for column active: expected Bool"),
    ("DELETE people WHERE score > 'high'",
     "Relational error: Type mismatch for column score: expected Float"),
    ("FIND ROWS FROM people WHERE age = 'x'",
     "Relational error: Type mismatch for column age: expected Int"),
    # A comment outside quotes, glued to a word or not: the short forms read none.
    ("DELETE people WHERE name != Ada--keep", "Parse error: Ada--keep" + COMMENT),
    ("DELETE people WHERE name != Ada--", "Parse error: Ada--" + COMMENT),
    ("DELETE people WHERE name != Ada/*keep*/",
     "Parse error: Ada/*keep*/" + COMMENT.replace("(--)", "(/*)")),
    ("UPDATE people SET age=1 WHERE name != Ada--all_but_Ada",
     "Parse error: Ada--all_but_Ada" + COMMENT),
    ("DELETE people WHERE name = Bo--x", "Parse error: Bo--x" + COMMENT),
    ("DELETE people WHERE name = 'Bo' -- keep Ada", "Parse error: -- keep Ada" + COMMENT),
    # A number its kind cannot hold, and words that write no number.
    ("INSERT people name='Cy', score=1e400", "Parse error: 1e400 is out of range"),
    ("INSERT people name='Cy', score=-1e400", "Parse error: -1e400 is out of range"),
    ("INSERT people name='Cy', age=99999999999999999999",
     "Parse error: " + past_integers("99999999999999999999", "int")),
    ("NODE CREATE Person age=1e400", "Parse error: 1e400 is out of range"),
    ("INSERT people name='Cy', score=nan",
     "Relational error: Type mismatch for column score: expected Float"),
    ("INSERT people name='Cy', score=-Infinity",
     "Relational error: Type mismatch for column score: expected Float"),
    # A vector component that no finite 32-bit float holds.
    ("EMBED n [nan, 1.0]", "Invalid argument: Invalid float: nan"),
    ("EMBED z [1e39, 1.0]", "Invalid argument: 1e39" + FLOAT_RANGE),
    ("SIMILAR [1.0, -1e39] TOP 3", "Invalid argument: -1e39" + FLOAT_RANGE),
    # A node's label forgotten.
    ("NODE CREATE name='x'", NEEDS_LABEL + "name='x'"),
    ("NODE CREATE name=x", NEEDS_LABEL + "name=x"),
    ("NODE CREATE  name='x', age=3", NEEDS_LABEL + "name='x', age=3"),
    # A closing quote glued to the next word reads as an apostrophe; only SELECT reads LIMIT.
    ("SELECT people WHERE name='Bo'LIMIT 1",
     "Parse error: Unexpected words after the quoted value 'Bo': LIMIT 1 (a quote between two "
     "letters or digits is read as an apostrophe; put white space after the closing quote)"),
    ("DELETE people WHERE name = 'Ada' LIMIT 1",
     "Parse error: Unexpected words after DELETE people WHERE name = 'Ada': LIMIT 1"),
    # Joins are not read by the text SELECT.
    ("SELECT * FROM people JOIN people ON people.age = people.age",
     "Parse error: The text SELECT reads one table, not a join: people JOIN people ON "
     "people.age = people.age (joins run only as parsed statements)"),
    # A look-alike of a letter begins or ends no word, on either road: `name != Ⓞda` deleted
    # every row when the query language took Ⓞ for a letter; a name keeps none either.
    *[row for c in LOOK_ALIKES for row in [
        (f"DELETE people WHERE name != {c}Ada", foreign(f"{c}Ada", f"{c} ({code_point(c)})")),
        (f"FIND ROWS FROM people WHERE name != {c}Ada",
         parsed(f"unexpected character: '{c}' ({code_point(c)}){NOT_IN_WORD}, expected expression")),
    ]],
    ("CREATE TABLE \u24b6 (a:int)", not_a_name("CREATE TABLE", "a table", "\u24b6",
                                               "\u24b6 (U+24B6 CIRCLED LATIN CAPITAL LETTER A)")),
    ("CREATE TABLE x\u00bd (a:int)", not_a_name("CREATE TABLE", "a table", "x\u00bd",
                                                "\u00bd (U+00BD VULGAR FRACTION ONE HALF)")),
    # A joiner between Latin letters, which no Latin word holds, joined `Ada` to another word.
    ("DELETE people WHERE name != A\u200dda", foreign("A\u200dda", "U+200D ZERO WIDTH JOINER")),
    ("EMBED Os\u200clo [1, 0]", foreign("Os\u200clo", "U+200C ZERO WIDTH NON-JOINER")),
    # A Cyrillic А among Latin letters made another word that looks like Ada.
    ("DELETE people WHERE name != \u0410da", "Parse error: " + MIXED.format("\u0410da")),
    ("FIND ROWS FROM people WHERE name != \u0410da",
     parsed(MIXED_PARSED.format("\u0410da") + ", expected expression")),
    ("NODE CREATE \u0410da", not_a_name("NODE CREATE", "a label", "\u0410da") +
     ", which mixes Cyrillic and Latin letters"),
    ("UPDATE people SET name=x WHERE name = a@\u0410da.org",
     "Parse error: a@\u0410da.org mixes Cyrillic and Latin letters in \u0410da, which UTS #39 "
     "refuses as look-alikes (quote it, 'a@\u0410da.org', to keep it as written)"),
]


@pytest.mark.parametrize("statement, message", REFUSED, ids=[s for s, _ in REFUSED])
def test_a_mistake_is_refused_and_changes_nothing(router, statement, message):
    assert_refused(router, statement, message)
    unchanged(router)


ANSWERED = [
    # A single trailing ";" is read as the end of the statement.
    ("SELECT people;", {"type": "rows", "data": PEOPLE}),
    ("SELECT * FROM people WHERE age > 30 ;  ", {"type": "rows", "data": PEOPLE[:1]}),
    ("SHOW TABLES;", {"type": "table_list", "data": ["people"]}),
    ("NODE GET 1 ;", {"type": "nodes", "data": NODES[:1]}),
    ("SELECT people WHERE name = 'a;b'", {"type": "rows", "data": []}),
    # LIMIT and OFFSET are honoured, OFFSET before or after LIMIT.
    ("SELECT * FROM people LIMIT 1 OFFSET 1", {"type": "rows", "data": PEOPLE[1:]}),
    ("SELECT * FROM people OFFSET 1 LIMIT 5", {"type": "rows", "data": PEOPLE[1:]}),
    ("SELECT * FROM people OFFSET 2", {"type": "rows", "data": []}),
    ("SELECT * FROM people LIMIT 0", {"type": "rows", "data": []}),
    ("SELECT * FROM people WHERE age >= 18 LIMIT +1", {"type": "rows", "data": PEOPLE[:1]}),
    ("SELECT people WHERE age >= 18 LIMIT 1 OFFSET 1", {"type": "rows", "data": PEOPLE[1:]}),
    # Literals of the column's kind, Null, and integers for a float column still read.
    ("SELECT people WHERE active = true", {"type": "rows", "data": PEOPLE[:1]}),
    ("SELECT people WHERE active = null", {"type": "rows", "data": PEOPLE[1:]}),
    ("SELECT people WHERE score > 1", {"type": "rows", "data": PEOPLE[:1]}),
    ("SELECT people WHERE name = ''", {"type": "rows", "data": []}),
    ("NODE LIST Person", {"type": "nodes", "data": NODES}),
    ("PATH 1 TO 2", {"type": "path", "data": [1, 2]}),
    # Everyday values written without quotes still read, as the texts they are.
    ("SELECT people WHERE name = a@b.co OR name = 2024-01-05 OR name = 12:30 OR name = C# OR "
     "name = https://x.org/a?b=c&d=e OR name = C:\\x OR name = ~/x OR name = Z\u00fcrich OR "
     "name = \u6771\u4eac OR name = \u20ac5 OR name = Ada",
     {"type": "rows", "data": PEOPLE[:1]}),
    # A sign right before a number is read with it on both roads.
    ("SELECT people WHERE age = +36", {"type": "rows", "data": PEOPLE[:1]}),
    ("FIND ROWS FROM people WHERE age = +36 AND score = +1.5",
     {"type": "unified", "data": {"description": "Found 1 row", "items": [
         {"source": "relational", "id": "1",
          "data": {"name": "Ada", "age": "36", "score": "1.5", "active": "true"}}]}}),
    ("FIND ROWS FROM people WHERE name = 'a@b.co' OR name = '2024-01-05'",
     {"type": "unified", "data": {"description": "Found 0 rows", "items": []}}),
]


@pytest.mark.parametrize("statement, answer", ANSWERED, ids=[s for s, _ in ANSWERED])
def test_the_well_formed_neighbours_still_answer(router, statement, answer):
    assert router.execute(statement) == answer
    unchanged(router)


def test_an_explicit_empty_text_stays_a_value(router):
    assert router.execute("UPDATE people SET name='' WHERE age = 20")["data"] == 1
    assert router.execute("SELECT people WHERE name = ''")["data"] == [dict(PEOPLE[1], name="")]
    assert router.execute("NODE CREATE Person name=\"\"")["data"] == [3]
    assert router.execute("NODE GET 3")["data"][0]["properties"] == {"name": ""}


def test_a_word_is_a_number_only_as_the_statements_write_one(router):
    for statement in ["NODE CREATE Person name=Nan", "NODE CREATE Person name=inf",
                      "NODE CREATE  Person name=Cy, zip=007, a=-1, x=1.5e3, lang=C#, email=a@b.co, "
                      "date=2024-01-05"]:
        router.execute(statement)
    assert [node["properties"] for node in router.execute("NODE LIST Person")["data"][2:]] == [
        {"name": "Nan"}, {"name": "inf"},
        {"name": "Cy", "zip": "7", "a": "-1", "x": "1500", "lang": "C#", "email": "a@b.co",
         "date": "2024-01-05"}]
    found = router.execute("FIND NODE Person WHERE name = 'Nan'")["data"]["items"]
    assert [item["id"] for item in found] == ["3"]
    assert router.execute("INSERT people name=Di, age=-1, score=1.5e3")["data"] == [3]
    assert router.execute("SELECT people WHERE score = 1500 AND age < 0")["data"] == [
        {"name": "Di", "age": -1, "score": 1500.0, "active": None}]
    assert router.execute("ENTITY CREATE 'e' EMBEDDING [3.4028235e38, -0.5]")["type"] == "value"


def test_properties_in_braces_are_read_as_the_query_language_reads_them(router):
    assert router.execute("NODE CREATE Person {name: 'Eve', age: 30}")["data"] == [3]
    assert router.execute("NODE GET 3")["data"][0]["properties"] == {"name": "Eve", "age": "30"}
    assert router.execute("EDGE CREATE 1 -> 3 : knows {since: 2020}")["data"] == [2]
    assert router.execute("EDGE GET 2")["data"] == [
        {"id": 2, "type": "knows", "source": 1, "target": 3}]
    assert router.execute("AGGREGATE EDGE PROPERTY since SUM")["data"] == 2020.0


def test_an_edge_type_and_direction_words_still_read(router):
    assert router.execute("EDGE CREATE 2 TO 1 UNDIRECTED likes DIRECTED")["data"] == [2]
    assert router.execute("EDGE GET 2")["data"] == [
        {"id": 2, "type": "likes", "source": 2, "target": 1}]
    assert router.execute("EDGE CREATE 2 -> 1 : hates")["data"] == [3]
    assert router.execute("EDGE GET 3")["data"][0]["type"] == "hates"


@pytest.mark.parametrize("arguments", [(("Ada",),), (["Ada"],), ({"name": "Ada"},), (7,)])
def test_a_second_positional_argument_is_not_a_query_parameter(router, arguments):
    with pytest.raises(TypeError) as raised:
        router.execute("SELECT people WHERE name = ?", *arguments)
    text = str(raised.value)
    assert text.startswith("argument 'identity': ")
    assert "execute takes no query parameters" in text
    assert "identity=" in text
    # The identity was not touched: service statements still ask for one.
    with pytest.raises(RuntimeError, match="^Authentication required"):
        router.execute("CACHE STATS")


def test_an_error_quotes_a_bounded_excerpt_of_a_huge_statement(router):
    huge = "x" * (1 << 20)
    for statement in [huge, "SELECT " + huge, "SELECT people WHERE age = 1 AND " + huge,
                      "SHOW " + "y " * (1 << 19), "FIND NODE WHERE\n" + "a = 1 AND " * 100_000 + ")"]:
        with pytest.raises(RuntimeError) as raised:
            router.execute(statement)
        text = str(raised.value)
        assert len(text) < 2000, text[:200]
        assert "\u2026" in text
    unchanged(router)


def test_numbers_read_alike_on_both_roads(router):
    """What the short forms store, FIND finds by the same number, sign and all."""
    assert router.execute("INSERT people name='Min', age=-9223372036854775808")["data"] == [3]
    assert router.execute("SELECT people WHERE age = -9223372036854775808")["data"] == [
        {"name": "Min", "age": -9223372036854775808, "score": None, "active": None}]
    found = router.execute("FIND ROWS FROM people WHERE age = -9223372036854775808")
    assert [item["id"] for item in found["data"]["items"]] == ["3"]
    assert router.execute("NODE CREATE Person n=-9223372036854775808, v=0.5, w=+2")["data"] == [3]
    for condition in ["n = -9223372036854775808", "v < 1", "w = +2 AND w = 2"]:
        found = router.execute(f"FIND NODE Person WHERE {condition}")["data"]["items"]
        assert [item["id"] for item in found] == ["3"], condition


def engines_own(key):
    """The graph's refusal of a property named as its own fields are."""
    return f"Invalid property name '{key}': names beginning with '_' are the engine's own fields"


BATCH_REFUSED = "Graph error: Batch validation failed at index 0: "


def never_matches(key):
    """The refusal of a condition on such a name, which no node or edge holds."""
    return (f"Graph error: Condition on '{key}' can never match: names beginning with '_' are "
            f"the engine's own fields, never properties")


KEYS_REFUSED = [
    # A key beginning with "_" is the graph's own: it was stored and then never read back.
    ("NODE CREATE Person _x=1", "Graph error: " + engines_own("_x")),
    ("NODE CREATE Person name='Cy', _=1", "Graph error: " + engines_own("_")),
    ("NODE CREATE Person __init__=1", "Graph error: " + engines_own("__init__")),
    ("NODE CREATE Person {_x: 1}", "Graph error: " + engines_own("_x")),
    ("EDGE CREATE 1 -> 2 : knows {_w: 1}", "Graph error: " + engines_own("_w")),
    ("BATCH CREATE NODES [{labels: [Person], _x: 1}]", BATCH_REFUSED + engines_own("_x")),
    ("BATCH CREATE EDGES [{from: 1, to: 2, type: knows, _w: 1}]", BATCH_REFUSED + engines_own("_w")),
    ("BATCH UPDATE NODES [{id: 1, _x: 1}]", BATCH_REFUSED + engines_own("_x")),
    # A condition on such a key matched nothing, or with != every node.
    ("FIND NODE Person WHERE _x = 1", never_matches("_x")),
    ("FIND NODE WHERE _x != 1", never_matches("_x")),
    ("FIND NODE WHERE name = 'Ann' OR _id = 1", never_matches("_id")),
    ("FIND EDGE WHERE _w = 1", never_matches("_w")),
    # So are the other places that name a property: an aggregate found nothing, an index stayed
    # empty, and an existence constraint refused every node created after it.
    ("AGGREGATE NODE PROPERTY _x COUNT", never_matches("_x")),
    ("AGGREGATE NODE PROPERTY _x SUM BY LABEL Person", never_matches("_x")),
    ("AGGREGATE EDGE PROPERTY _w SUM", never_matches("_w")),
    ("AGGREGATE EDGE PROPERTY _w MAX BY TYPE knows", never_matches("_w")),
    ("GRAPH INDEX CREATE ON NODE PROPERTY _x", never_matches("_x")),
    ("GRAPH INDEX CREATE ON EDGE PROPERTY _w", never_matches("_w")),
    ("CONSTRAINT CREATE c ON NODE Person PROPERTY _x EXISTS", never_matches("_x")),
    ("CONSTRAINT CREATE c ON NODE PROPERTY _x TYPE Int", never_matches("_x")),
    ("CONSTRAINT CREATE c ON EDGE knows PROPERTY _w UNIQUE", never_matches("_w")),
    # A key or column given twice kept one of its values without a word.
    ("INSERT people name=Dup, name=Dup2", "Parse error: duplicate column: name"),
    ("UPDATE people SET name=X, age=1, name=Y WHERE age = 20", "Parse error: duplicate column: name"),
    ("NODE CREATE Person k=1, k=2", "Parse error: duplicate key: k"),
    ("NODE CREATE Person {k: 1, k: 2}", parsed("duplicate key: k")),
    ("EDGE CREATE 1 -> 2 : knows {w: 1, w: 2}", parsed("duplicate key: w")),
    ("BATCH CREATE NODES [{labels: [Person], k: 1, k: 2}]", parsed("duplicate key: k")),
    ("BATCH CREATE NODES [{labels: [Person], labels: [Admin]}]", parsed("duplicate key: labels")),
    ("BATCH CREATE EDGES [{from: 1, to: 2, type: knows, FROM: 2}]", parsed("duplicate key: from")),
    ("BATCH UPDATE NODES [{id: 1, name: 'A', name: 'B'}]", parsed("duplicate key: name")),
    ("ENTITY CREATE 'e' {a: 'x', a: 'y'} EMBEDDING [1.0, 0.0]", parsed("duplicate key: a")),
]


@pytest.mark.parametrize("statement, message", KEYS_REFUSED, ids=[s for s, _ in KEYS_REFUSED])
def test_a_key_of_the_engines_or_given_twice_is_refused_and_changes_nothing(
        router, statement, message):
    schema = ["CONSTRAINT LIST", "GRAPH INDEX SHOW ON NODE", "GRAPH INDEX SHOW ON EDGE"]
    before = [router.execute(text)["data"] for text in schema]
    assert_refused(router, statement, message)
    unchanged(router)
    assert [router.execute(text)["data"] for text in schema] == before
    # Nothing left behind refuses the nodes and edges written after.
    [node] = router.execute("NODE CREATE Person name='Cy'")["data"]
    router.execute(f"EDGE CREATE {node} -> 1 knows")


def test_a_name_given_twice_is_the_same_as_stored_and_any_other_is_kept(router):
    """Names compare as the tables and the graph store them, so a key in another letter case is
    another key; labels and edge types may begin with "_", and keys hold it anywhere else."""
    assert_refused(router, "NODE CREATE _Draft k=1, a_b=1, k=2", "Parse error: duplicate key: k")
    unchanged(router)
    assert router.execute("NODE CREATE _Draft a_b=1, b_=2, k=1, K=2")["data"] == [3]
    assert router.execute("NODE GET 3")["data"][0]["properties"] == {
        "a_b": "1", "b_": "2", "k": "1", "K": "2"}
    assert router.execute("EDGE CREATE 3 -> 1 _link")["data"] == [2]
    assert router.execute("FIND EDGE _link")["data"]["description"] == (
        "Found 1 edge(s) of type '_link'")
    found = router.execute("FIND NODE _Draft WHERE k = 1 AND K = 2")["data"]["items"]
    assert [item["id"] for item in found] == ["3"]


def test_a_nodes_underscore_key_is_no_condition_while_a_tables_id_stays_its_row_id(router):
    assert_refused(router, "FIND NODE WHERE _id = 1", never_matches("_id"))
    assert router.execute("SELECT people WHERE _id = 2")["data"] == PEOPLE[1:]
    found = router.execute("FIND ROWS FROM people WHERE _id = 1")["data"]["items"]
    assert [item["id"] for item in found] == ["1"]
    unchanged(router)
