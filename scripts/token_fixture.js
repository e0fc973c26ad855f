// Prints the token-count fixture as JSON; run by make_token_fixture.sh beside an installed
// `tiktoken` package. Each row holds a text as hex bytes (so that ill-formed UTF-8 survives)
// or the recipe of a generated text, and the encoder's count of it as ordinary text.
// Ill-formed UTF-8 is decoded the way TextDecoder does: one U+FFFD per maximal subpart.
"use strict";
const { Tiktoken } = require("tiktoken/lite");
const ranks = require("tiktoken/encoders/cl100k_base.json");

const enc = new Tiktoken(ranks.bpe_ranks, ranks.special_tokens, ranks.pat_str);
const utf8 = new TextEncoder();
const decoder = new TextDecoder("utf-8");
const count = (bytes) => enc.encode_ordinary(decoder.decode(bytes)).length;
const hex = (bytes) => Buffer.from(bytes).toString("hex");

// xorshift32; the unit test reproduces generated texts with the same steps.
function generate(recipe) {
  let state = recipe.seed >>> 0;
  const items = recipe.alphabet.map((s) => utf8.encode(s));
  const parts = [];
  let size = 0;
  for (;;) {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    const item = items[state % items.length];
    if (size + item.length > recipe.bytes) break;
    parts.push(item);
    size += item.length;
  }
  return Buffer.concat(parts);
}

const rows = [];
const text = (why, s) => rows.push({ why, hex: hex(utf8.encode(s)) });
const raw = (why, bytes) => rows.push({ why, hex: hex(bytes) });

// Reference points.
for (const s of ["hello world", "Hello, world!", "", "   ", "12345678",
  "SELECT * FROM users WHERE id = 1", "naïve café 日本語",
  "the quick brown fox jumps over the lazy dog", "query:select * from t"]) text("reference", s);

// Contractions in every case, alone, inside words and after other letters.
for (const c of ["s", "t", "re", "ve", "m", "ll", "d"]) {
  const variants = new Set([c, c.toUpperCase(), c[0].toUpperCase() + c.slice(1),
    c.length > 1 ? c[0] + c[1].toUpperCase() : c]);
  for (const v of variants) {
    text("contraction", `it'${v}`);
    text("contraction", `'${v}`);
    text("contraction", `THEY'${v} here`);
    text("contraction", `don'${v}'${v}`);
  }
}
text("contraction", "ſ's 'ſ");  // long s folds to s
text("contraction", "I'M YOU'RE WE'VE SHE'LL HE'D");
text("contraction", "rock 'n' roll 'tis 'twas");

// Digit runs and digits in other scripts.
for (let n = 1; n <= 13; n++) text("digits", "1234567890123".slice(0, n));
for (const s of ["3.14159", "1,000,000", "v2.0.1", "0x7fffffff", "١٢٣٤٥", "१२३४", "Ⅻ ⅻ ½ ²³",
  "12abc34", "abc123def", "2024-12-14T15:40:00Z", "+44 20 7946 0958"]) text("digits", s);

// White-space runs, trailing white space and Unicode spaces.
for (let n = 1; n <= 6; n++) {
  text("spaces", " ".repeat(n));
  text("spaces", "a" + " ".repeat(n) + "b");
  text("trailing", "word" + " ".repeat(n));
  text("tabs", "x" + "\t".repeat(n) + "y");
}
for (const s of ["\n", "\n\n", "\r\n", "\r\n\r\n", " \n ", "a\n\nb", "a \n b", "  \n\n  x",
  "line one\nline two\n", "\t\tindented\n\t\tcode", "a\u00a0b", "a\u00a0\u00a0b",
  "\u3000全角\u3000", "a\u0085b", "a\u180eb", "a\u2028b\u2029c", "a\u2003\u2003b",
  "x\u200bzero width", "end  ", "end \n", " lead", "  lead two", "\u000b\u000c", "a \u00a0"]) {
  text("whitespace", s);
}

// Punctuation and symbols.
for (const s of ["!", "!!!", "?!", "...", "—", "--", "->", "=>", "===", "!==", "()", "{}", "[]",
  "a.b.c", "(a)", "\"quoted\"", "'single'", "«guillemets»", "#include <stdio.h>",
  "x += 1;", "if (a && b || !c) { return; }", "@user #tag $var %p ^ & *", "~`|\\/",
  "foo_bar-baz", "e-mail: a@b.co", "http://example.com/path?q=1&r=2", "::",
  "£€¥₹", "©®™", "→←↑↓", "∑∏∫√∞", "!\n\n", "; \r\n"]) text("punctuation", s);

// Scripts, CJK, emoji and combining marks.
for (const s of ["日本語のテキスト", "中文文本测试", "한국어 텍스트", "Ελληνικά κείμενα",
  "Русский текст", "עברית", "العربية", "हिन्दी पाठ", "ภาษาไทย", "Tiếng Việt",
  "😀", "😀😀😀", "👍🏽", "👨‍👩‍👧‍👦", "🇫🇷🇯🇵", "❤️", "✨ sparkle ✨", "emoji😀inside",
  "e\u0301", "cafe\u0301", "a\u0300\u0301\u0302", "\u0301alone", "Z\u0351\u0352\u0357a\u0358l",
  "ﬁﬂ ligatures", "İstanbul ıi", "ǅemal", "ŉ", "straße STRASSE", "Ⓐⓑ", "𝐀𝐁𝐂 math",
  "漢字とかなカナ", "mixed English 和 日本語 text", "ＡＢＣ１２３", "ｶﾀｶﾅ"]) text("script", s);

// Special-token markers count as ordinary text.
for (const s of Object.keys(ranks.special_tokens)) text("special marker", s);
text("special marker", "before <|endoftext|> after");
text("special marker", "<|endoftext|><|endoftext|>");
text("special marker", "<|unknown|>");

// Ill-formed UTF-8.
for (const b of [[0xff], [0xc0, 0x80], [0xe0, 0x80, 0x80], [0xed, 0xa0, 0x80], [0xf4, 0x90, 0x80, 0x80],
  [0x61, 0xe2, 0x82], [0xe2, 0x82, 0x61], [0xf0, 0x9f, 0x98], [0xf0, 0x9f, 0x98, 0x61], [0x80, 0x80],
  [0xc3], [0x61, 0xc3, 0x28, 0x62], [0xfe, 0xfe, 0xff, 0xff], [0x68, 0x69, 0x20, 0xf8, 0x88, 0x80, 0x80, 0x80],
  [0xe4, 0xb8, 0xad, 0xe6, 0x96]]) raw("ill-formed", b);

// Long pieces: words and letter runs beyond the short-piece path.
text("long piece", "a".repeat(100));
text("long piece", "ab".repeat(80));
text("long piece", "Pneumonoultramicroscopicsilicovolcanoconiosis".repeat(3));
text("long piece", "=".repeat(200));
text("long piece", " ".repeat(300) + "x");
text("long piece", "9".repeat(100));
text("long piece", "日本".repeat(60));

// Short random texts over a mixed alphabet.
const alphabet = ["a", "b", "e", "t", "z", "Q", "the", " ", "  ", "\n", "\t", "'s", "'LL", "0", "42",
  "999", ".", ",", "!", "?", "(", ")", "{", "_", "-", "é", "ñ", "日", "本", "語", "한", "😀", "👍🏽",
  "\u0301", "\u00a0", "<|endoftext|>", "http", "://", "x", "\r\n"];
for (let seed = 1; seed <= 120; seed++) {
  rows.push({ why: "random short", hex: hex(generate({ seed, bytes: 8 + (seed * 7) % 90, alphabet })) });
}

// Generated texts, reproduced by the test from their recipe.
const recipes = [
  { why: "1 MB random mixed text", recipe: { seed: 2024, bytes: 1 << 20, alphabet } },
  { why: "20 kB of letters without a space", recipe: { seed: 7, bytes: 20000,
    alphabet: ["a", "b", "c", "d", "e", "r", "s", "t", "in", "on", "é", "ß"] } },
];

for (const row of rows) row.count = count(Buffer.from(row.hex, "hex"));
for (const r of recipes) rows.push({ why: r.why, generate: r.recipe, count: count(generate(r.recipe)) });

process.stdout.write("[\n" + rows.map((r) => JSON.stringify(r)).join(",\n") + "\n]\n");
enc.free();
