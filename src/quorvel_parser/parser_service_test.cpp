/*
 * Checks how the parser reads the service statements, from VAULT to CLUSTER, by comparing text
 * instead of syntax trees. Each test hands expect_outcomes a table of statements with their
 * expected outcomes, together with render_service, which flattens a parsed StatementKind into one
 * line. An outcome is either that line, followed by a bar and the next token where input is left
 * over, or an error given as its kind, a start..end span and a message. The tables share no state,
 * but a change to the rendering affects the rows of a whole family.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorvel_parser/parser.hpp"
#include "quorvel_parser/parser_impl.hpp"
#include "quorvel_parser/testing.hpp"

namespace quorvel::quorvel_parser {
namespace {

using test::compact;
using test::expect_outcomes;
using test::Overloaded;

// The dash keeps an absent optional visible: VAULT LIST gives List - rather than a bare List that
// could hide a pattern the parser lost.
std::string opt(const std::optional<Expr>& e) { return e ? compact(*e) : "-"; }

// Each service payload as its family, its variant name and its fields in order, "-" for an
// absent one: "VAULT Grant 'e' 'k'", "BLOB Put 'a' data='x' from=- links=[] tags=[]".
std::string render_service(const StatementKind& kind) {
  // At most one of these checks matches, as a statement holds a single payload. The family word
  // goes in front because variant names repeat: Get exists in VaultOp, CacheOp and BlobOp, and
  // only the prefix tells them apart in the expected text.
  if (const auto* op = kind.get_if<VaultOp>()) {
    // std::visit needs a handler for each alternative and there is no catch-all here, so an
    // operation added to the variant stops this from compiling until it is given a text. The
    // handlers must also share one return type, which is why variants without fields wrap their
    // name in std::string further down instead of returning a literal.
    return "VAULT " +
           std::visit(Overloaded{
                          [](const VaultOp::Set& v) {
                            return "Set " + compact(v.key) + " " + compact(v.value);
                          },
                          [](const VaultOp::Get& v) { return "Get " + compact(v.key); },
                          [](const VaultOp::Delete& v) { return "Delete " + compact(v.key); },
                          [](const VaultOp::List& v) { return "List " + opt(v.pattern); },
                          [](const VaultOp::Rotate& v) {
                            return "Rotate " + compact(v.key) + " " + compact(v.new_value);
                          },
                          [](const VaultOp::Grant& v) {
                            // The entity comes before the key, following GRANT 'alice' ON 'k'. ON
                            // leaves no trace in this text, so only an error row can show that it
                            // is required.
                            return "Grant " + compact(v.entity) + " " + compact(v.key);
                          },
                          [](const VaultOp::Revoke& v) {
                            return "Revoke " + compact(v.entity) + " " + compact(v.key);
                          },
                      },
                      op->value);
  }
  if (const auto* op = kind.get_if<CacheOp>()) {
    return "CACHE " +
           std::visit(Overloaded{
                          [](const CacheOp::Init&) { return std::string("Init"); },
                          [](const CacheOp::Stats&) { return std::string("Stats"); },
                          [](const CacheOp::Clear&) { return std::string("Clear"); },
                          [](const CacheOp::Evict& v) { return "Evict " + opt(v.count); },
                          [](const CacheOp::Get& v) { return "Get " + compact(v.key); },
                          [](const CacheOp::Put& v) {
                            return "Put " + compact(v.key) + " " + compact(v.value);
                          },
                          [](const CacheOp::SemanticGet& v) {
                            return "SemanticGet " + compact(v.query) + " " + opt(v.threshold);
                          },
                          [](const CacheOp::SemanticPut& v) {
                            // The embedding prints as a bracketed list, so an empty one shows as
                            // [] and stays distinct from the dash of an absent field.
                            return "SemanticPut " + compact(v.query) + " " + compact(v.response) +
                                   " " + compact(v.embedding);
                          },
                      },
                      op->value);
  }
  if (const auto* op = kind.get_if<BlobOp>()) {
    // Shared by the five operations that hold an id and one more expression. Their handlers
    // capture it by reference, and std::visit runs them while it is still in scope.
    const auto id_and = [](const char* name, const Expr& id, const Expr& other) {
      return std::string(name) + " " + compact(id) + " " + compact(other);
    };
    return "BLOB " +
           std::visit(
               Overloaded{
                   [](const BlobOp::Init&) { return std::string("Init"); },
                   [](const BlobOp::Put& v) {
                     // The labels data= and from= are needed because either may be absent, and a
                     // bare dash would not tell which. Links and tags are separate lists, so the
                     // order inside each is kept but not how they were mixed: LINK 'user:1' TAG
                     // 'doc' LINK 'user:2' prints links=['user:1', 'user:2'] tags=['doc']. The
                     // ending " and more" appears when content_type or created_by is set; no row
                     // expects it, so filling either by mistake breaks the row.
                     return "Put " + compact(v.name) + " data=" + opt(v.data) +
                            " from=" + opt(v.from_path) + " links=" + compact(v.options.linked_to) +
                            " tags=" + compact(v.options.tags) +
                            (v.options.content_type || v.options.created_by ? " and more" : "");
                   },
                   [](const BlobOp::Get& v) {
                     return "Get " + compact(v.id) + " " + opt(v.destination);
                   },
                   [](const BlobOp::Delete& v) { return "Delete " + compact(v.id); },
                   [](const BlobOp::Info& v) { return "Info " + compact(v.id); },
                   [&](const BlobOp::Link& v) { return id_and("Link", v.id, v.target); },
                   [&](const BlobOp::Unlink& v) { return id_and("Unlink", v.id, v.target); },
                   [](const BlobOp::Links& v) { return "Links " + compact(v.id); },
                   [&](const BlobOp::Tag& v) { return id_and("Tag", v.id, v.tag); },
                   [&](const BlobOp::Untag& v) { return id_and("Untag", v.id, v.tag); },
                   [](const BlobOp::Verify& v) { return "Verify " + compact(v.id); },
                   [](const BlobOp::Gc& v) { return std::string(v.full ? "Gc full" : "Gc"); },
                   [](const BlobOp::Repair&) { return std::string("Repair"); },
                   [](const BlobOp::Stats&) { return std::string("Stats"); },
                   [](const BlobOp::MetaSet& v) {
                     return "MetaSet " + compact(v.id) + " " + compact(v.key) + " " +
                            compact(v.value);
                   },
                   [&](const BlobOp::MetaGet& v) { return id_and("MetaGet", v.id, v.key); },
               },
               op->value);
  }
  if (const auto* query = kind.get_if<BlobsQuery>()) {
    // Plain BLOBS and BLOBS 'img-' are the same List variant and differ only in the prefix, a dash
    // against 'img-'.
    return "BLOBS " +
           std::visit(Overloaded{
                          [](const BlobsQuery::List& v) { return "List " + opt(v.prefix); },
                          [](const BlobsQuery::For& v) { return "For " + compact(v.entity); },
                          [](const BlobsQuery::ByTag& v) { return "ByTag " + compact(v.tag); },
                          [](const BlobsQuery::ByContentType& v) {
                            return "ByContentType " + compact(v.content_type);
                          },
                          [](const BlobsQuery::Similar& v) {
                            return "Similar " + compact(v.id) + " " + opt(v.limit);
                          },
                      },
                      query->value);
  }
  if (const auto* op = kind.get_if<ChainOp>()) {
    // Not all of these start with the word CHAIN in the input: BEGIN CHAIN, COMMIT CHAIN, ROLLBACK
    // CHAIN TO and ANALYZE CODEBOOK TRANSITIONS become a ChainOp too and print the same prefix, so
    // BEGIN CHAIN gives CHAIN BeginTransaction.
    return "CHAIN " +
           std::visit(
               Overloaded{
                   [](const ChainOp::BeginTransaction&) { return std::string("BeginTransaction"); },
                   [](const ChainOp::Commit&) { return std::string("Commit"); },
                   [](const ChainOp::RollbackTo& v) { return "RollbackTo " + compact(v.height); },
                   [](const ChainOp::History& v) { return "History " + compact(v.key); },
                   [](const ChainOp::Similar& v) {
                     return "Similar " + compact(v.embedding) + " " + opt(v.limit);
                   },
                   [](const ChainOp::Drift& v) {
                     // The order is from, then to: CHAIN DRIFT FROM 1 TO 10 gives Drift 1 10, and
                     // swapped bounds would show.
                     return "Drift " + compact(v.from) + " " + compact(v.to);
                   },
                   [](const ChainOp::ShowCodebookGlobal&) {
                     return std::string("ShowCodebookGlobal");
                   },
                   [](const ChainOp::ShowCodebookLocal& v) {
                     return "ShowCodebookLocal " + compact(v.key);
                   },
                   [](const ChainOp::AnalyzeTransitions&) {
                     return std::string("AnalyzeTransitions");
                   },
                   [](const ChainOp::Height&) { return std::string("Height"); },
                   [](const ChainOp::Tip&) { return std::string("Tip"); },
                   [](const ChainOp::Block& v) { return "Block " + compact(v.height); },
                   [](const ChainOp::Verify&) { return std::string("Verify"); },
               },
               op->value);
  }
  if (const auto* op = kind.get_if<ClusterOp>()) {
    return "CLUSTER " +
           std::visit(
               Overloaded{
                   [](const ClusterOp::Connect& v) { return "Connect " + compact(v.address); },
                   [](const ClusterOp::Disconnect&) { return std::string("Disconnect"); },
                   [](const ClusterOp::Status&) { return std::string("Status"); },
                   [](const ClusterOp::Nodes&) { return std::string("Nodes"); },
                   [](const ClusterOp::Leader&) { return std::string("Leader"); },
               },
               op->value);
  }
  // The last three payloads are plain structs with no inner variant to visit. Name and limit are
  // optional and go through opt, while the rollback target is required and goes straight to
  // compact. ROLLBACK CHAIN does not arrive here, as it is a ChainOp.
  if (const auto* v = kind.get_if<StatementKind::Checkpoint>()) return "CHECKPOINT " + opt(v->name);
  if (const auto* v = kind.get_if<StatementKind::Checkpoints>())
    return "CHECKPOINTS " + opt(v->limit);
  if (const auto* v = kind.get_if<StatementKind::Rollback>())
    return "ROLLBACK " + compact(v->target);
  // Reached by a statement of another family, such as a SELECT. Returning text lets the mismatch
  // show up as an ordinary comparison in the row concerned.
  return "not a service statement";
}

// ---------------------------------------------------------------------------------------
// VAULT, CACHE

TEST(ParseVault, Outcomes) {
  // Spans count from zero and exclude their end: in VAULT PUT 'k' 'v' the word PUT is 6..9, and
  // the end of input after VAULT is the empty span 5..5. A missing operation word is a token error
  // naming EOF, whereas a missing expression or fixed keyword is an eof error. Arguments are whole
  // expressions, so 'db/' || name is one key. LIST is the one operation here whose argument may be
  // left out.
  expect_outcomes(
      {
          // Two expressions in a row need no separator.
          {"VAULT SET 'db/password' 'hunter2'", "VAULT Set 'db/password' 'hunter2'"},
          {"vault set k v;", "VAULT Set k v"},
          {"VAULT GET 'db/' || name", "VAULT Get (Concat 'db/' name)"},
          {"VAULT DELETE 'k'", "VAULT Delete 'k'"},
          {"VAULT LIST", "VAULT List -"},
          {"VAULT LIST;", "VAULT List -"},
          {"VAULT LIST 'db*'", "VAULT List 'db*'"},
          {"VAULT ROTATE 'k' 'new'", "VAULT Rotate 'k' 'new'"},
          {"VAULT GRANT 'alice' ON 'k'", "VAULT Grant 'alice' 'k'"},
          {"VAULT REVOKE 'alice' ON 'k'", "VAULT Revoke 'alice' 'k'"},

          {"VAULT",
           "token 5..5: unexpected EOF, expected VAULT operation (SET, GET, DELETE, LIST, ROTATE, "
           "GRANT, REVOKE)"},
          {"VAULT PUT 'k' 'v'",
           "token 6..9: unexpected PUT, expected VAULT operation (SET, GET, DELETE, LIST, ROTATE, "
           "GRANT, REVOKE)"},
          // The minus joins the key: ('k' - 5), and the value is missing.
          {"VAULT SET 'k' -5", "eof 16..16: unexpected end of input, expected expression"},
          {"VAULT GRANT 'alice' 'k'", "token 20..23: unexpected 'k', expected ON"},
          {"VAULT REVOKE 'alice'", "eof 20..20: unexpected end of input, expected ON"},
          {"VAULT ROTATE 'k'", "eof 16..16: unexpected end of input, expected expression"},
      },
      render_service);
}

// Optional tails are tried both ways: EVICT may lack its count and SEMANTIC GET its threshold, and
// a semicolon right after EVICT must end the statement, not be read as a count. EMBEDDING, by
// contrast, is required in SEMANTIC PUT.
TEST(ParseCache, Outcomes) {
  // Inside the brackets a comma parts the values, so the minus in [0.1, -2] is a sign and gives
  // (Neg 2), unlike the one in VAULT SET 'k' -5, which joins two operands. An empty list is
  // accepted but a trailing comma is not: in [0.1,] the bracket at 42..43 stands where an
  // expression must. A wrong or missing word after SEMANTIC is a syntax error, whose message does
  // not quote the word found.
  expect_outcomes(
      {
          {"CACHE INIT", "CACHE Init"},
          {"CACHE STATS", "CACHE Stats"},
          {"cache clear;", "CACHE Clear"},
          {"CACHE EVICT", "CACHE Evict -"},
          {"CACHE EVICT;", "CACHE Evict -"},
          {"CACHE EVICT 5", "CACHE Evict 5"},
          {"CACHE GET 'prompt'", "CACHE Get 'prompt'"},
          {"CACHE PUT 'prompt' 'answer'", "CACHE Put 'prompt' 'answer'"},
          {"CACHE SEMANTIC GET 'hello'", "CACHE SemanticGet 'hello' -"},
          {"CACHE SEMANTIC GET 'hello' THRESHOLD 0.9", "CACHE SemanticGet 'hello' 0.9"},
          {"CACHE SEMANTIC PUT 'q' 'a' EMBEDDING []", "CACHE SemanticPut 'q' 'a' []"},
          {"CACHE SEMANTIC PUT 'q' 'a' EMBEDDING [0.1, -2]",
           "CACHE SemanticPut 'q' 'a' [0.1, (Neg 2)]"},

          {"CACHE",
           "token 5..5: unexpected EOF, expected CACHE operation (INIT, STATS, CLEAR, EVICT, GET, "
           "PUT, SEMANTIC)"},
          {"CACHE DROP",
           "token 6..10: unexpected DROP, expected CACHE operation (INIT, STATS, CLEAR, EVICT, "
           "GET, PUT, SEMANTIC)"},
          {"CACHE SEMANTIC STATS", "syntax 15..20: expected GET or PUT after CACHE SEMANTIC"},
          {"CACHE SEMANTIC", "syntax 14..14: expected GET or PUT after CACHE SEMANTIC"},
          {"CACHE SEMANTIC GET 'q' THRESHOLD",
           "eof 32..32: unexpected end of input, expected expression"},
          {"CACHE SEMANTIC PUT 'q' 'a'", "eof 26..26: unexpected end of input, expected EMBEDDING"},
          {"CACHE SEMANTIC PUT 'q' 'a' EMBEDDING 1", "token 37..38: unexpected 1, expected ["},
          {"CACHE SEMANTIC PUT 'q' 'a' EMBEDDING [0.1,]",
           "token 42..43: unexpected ], expected expression"},
          {"CACHE SEMANTIC PUT 'q' 'a' EMBEDDING [0.1",
           "eof 41..41: unexpected end of input, expected ]"},
          {"CACHE PUT 'k'", "eof 13..13: unexpected end of input, expected expression"},
      },
      render_service);
}

// ---------------------------------------------------------------------------------------
// BLOB, BLOBS

TEST(ParseBlob, Outcomes) {
  // PUT has the most forms. The word after the name decides its content: 'x' becomes data, FROM
  // fills from, and LINK or TAG goes straight to the options, which may repeat and mix. LINK and
  // UNLINK take different words, TO and FROM, and the error rows pin each one. The outer META and
  // the operation after it fail with separate messages, so BLOB META LIST is reported at LIST,
  // 10..14, with only SET and GET offered.
  expect_outcomes(
      {
          {"BLOB INIT", "BLOB Init"},
          {"BLOB REPAIR", "BLOB Repair"},
          {"BLOB STATS", "BLOB Stats"},
          {"BLOB PUT 'a.txt' 'hello'", "BLOB Put 'a.txt' data='hello' from=- links=[] tags=[]"},
          {"BLOB PUT 'a.txt' FROM '/tmp/a.txt'",
           "BLOB Put 'a.txt' data=- from='/tmp/a.txt' links=[] tags=[]"},
          {"BLOB PUT 'a.txt'", "BLOB Put 'a.txt' data=- from=- links=[] tags=[]"},
          {"BLOB PUT 'a.txt';", "BLOB Put 'a.txt' data=- from=- links=[] tags=[]"},
          {"BLOB PUT 'a.txt' 'x' LINK 'user:1' TAG 'doc' LINK 'user:2'",
           "BLOB Put 'a.txt' data='x' from=- links=['user:1', 'user:2'] tags=['doc']"},
          // LINK or TAG right after the name means no content.
          {"BLOB PUT 'a.txt' LINK 'e'", "BLOB Put 'a.txt' data=- from=- links=['e'] tags=[]"},
          {"BLOB PUT 'a.txt' TAG 't' TAG 'u'",
           "BLOB Put 'a.txt' data=- from=- links=[] tags=['t', 'u']"},
          {"BLOB PUT 'a.txt' FROM 'p' TAG 't'",
           "BLOB Put 'a.txt' data=- from='p' links=[] tags=['t']"},
          // After the content only LINK and TAG follow; FROM there ends the statement.
          {"BLOB PUT 'a.txt' 'x' FROM 'p'",
           "BLOB Put 'a.txt' data='x' from=- links=[] tags=[] | FROM"},
          {"BLOB GET 'id'", "BLOB Get 'id' -"},
          {"BLOB GET 'id' TO '/tmp/out'", "BLOB Get 'id' '/tmp/out'"},
          {"BLOB DELETE 'id'", "BLOB Delete 'id'"},
          {"BLOB INFO 'id'", "BLOB Info 'id'"},
          {"BLOB LINK 'id' TO 'user:1'", "BLOB Link 'id' 'user:1'"},
          {"BLOB UNLINK 'id' FROM 'user:1'", "BLOB Unlink 'id' 'user:1'"},
          {"BLOB LINKS 'id'", "BLOB Links 'id'"},
          {"BLOB TAG 'id' 'doc'", "BLOB Tag 'id' 'doc'"},
          {"BLOB UNTAG 'id' 'doc'", "BLOB Untag 'id' 'doc'"},
          {"BLOB VERIFY 'id'", "BLOB Verify 'id'"},
          {"BLOB GC", "BLOB Gc"},
          {"blob gc full", "BLOB Gc full"},
          {"BLOB META SET 'id' 'owner' 'ann'", "BLOB MetaSet 'id' 'owner' 'ann'"},
          {"BLOB META GET 'id' 'owner'", "BLOB MetaGet 'id' 'owner'"},

          // INIT is accepted but not listed.
          {"BLOB",
           "token 4..4: unexpected EOF, expected BLOB operation (PUT, GET, DELETE, INFO, LINK, "
           "UNLINK, LINKS, "
           "TAG, UNTAG, VERIFY, GC, REPAIR, STATS, META)"},
          {"BLOB LIST",
           "token 5..9: unexpected LIST, expected BLOB operation (PUT, GET, DELETE, INFO, LINK, "
           "UNLINK, "
           "LINKS, TAG, UNTAG, VERIFY, GC, REPAIR, STATS, META)"},
          {"BLOB META LIST", "token 10..14: unexpected LIST, expected META operation (SET, GET)"},
          {"BLOB META", "token 9..9: unexpected EOF, expected META operation (SET, GET)"},
          {"BLOB META SET 'id' 'k'", "eof 22..22: unexpected end of input, expected expression"},
          {"BLOB LINK 'id' 'user:1'", "token 15..23: unexpected 'user:1', expected TO"},
          {"BLOB UNLINK 'id' TO 'user:1'", "token 17..19: unexpected TO, expected FROM"},
          {"BLOB PUT", "eof 8..8: unexpected end of input, expected expression"},
          {"BLOB PUT 'a' 'x' LINK", "eof 21..21: unexpected end of input, expected expression"},
          {"BLOB PUT 'a' FROM", "eof 17..17: unexpected end of input, expected expression"},
          {"BLOB GET 'id' TO", "eof 16..16: unexpected end of input, expected expression"},
          {"BLOB TAG 'id'", "eof 13..13: unexpected end of input, expected expression"},
      },
      render_service);
}

// Unlike BLOB, the word BLOBS is complete with nothing behind it, and the result is then a List
// without a prefix.
TEST(ParseBlobs, Outcomes) {
  // FOR, BY, WHERE and SIMILAR each pick a query; other input before the end or a semicolon is
  // read as the prefix expression. That is why BLOBS LIMIT 5 fails at 6..11 with expected
  // expression: LIMIT belongs to SIMILAR TO. TYPE may be left out before the equals sign, so WHERE
  // kind = reports a missing = at 12..16, not a wrong column name.
  expect_outcomes(
      {
          {"BLOBS", "BLOBS List -"},
          {"BLOBS;", "BLOBS List -"},
          {"BLOBS 'img-'", "BLOBS List 'img-'"},
          {"BLOBS FOR 'user:1'", "BLOBS For 'user:1'"},
          {"BLOBS BY TAG 'doc'", "BLOBS ByTag 'doc'"},
          {"BLOBS WHERE TYPE = 'image/png'", "BLOBS ByContentType 'image/png'"},
          {"BLOBS WHERE = 'image/png'", "BLOBS ByContentType 'image/png'"},
          {"BLOBS SIMILAR TO 'id'", "BLOBS Similar 'id' -"},
          {"BLOBS SIMILAR TO 'id' LIMIT 5", "BLOBS Similar 'id' 5"},

          {"BLOBS WHERE kind = 'image/png'", "token 12..16: unexpected kind, expected ="},
          {"BLOBS WHERE TYPE", "eof 16..16: unexpected end of input, expected ="},
          {"BLOBS BY TYPE 'x'", "token 9..13: unexpected TYPE, expected TAG"},
          {"BLOBS SIMILAR 'id'", "token 14..18: unexpected 'id', expected TO"},
          {"BLOBS SIMILAR TO 'id' LIMIT",
           "eof 27..27: unexpected end of input, expected expression"},
          {"BLOBS FOR", "eof 9..9: unexpected end of input, expected expression"},
          {"BLOBS LIMIT 5", "token 6..11: unexpected LIMIT, expected expression"},
      },
      render_service);
}

// ---------------------------------------------------------------------------------------
// Chain, checkpoints, cluster

TEST(ParseChain, Outcomes) {
  // BEGIN and COMMIT need CHAIN as their second word, so BEGIN TRANSACTION is refused at 6..17,
  // while TRANSACTION after BEGIN CHAIN is optional and does not change the result. Heights are
  // kept as expressions and not evaluated: CHAIN BLOCK 3 + 1 gives (Add 3 1), not 4. Fixed words
  // are checked in order, so CHAIN DRIFT 1 TO 10 fails on the 1, where FROM should stand.
  expect_outcomes(
      {
          {"BEGIN CHAIN", "CHAIN BeginTransaction"},
          {"begin chain transaction;", "CHAIN BeginTransaction"},
          {"COMMIT CHAIN", "CHAIN Commit"},
          {"ROLLBACK CHAIN TO 5", "CHAIN RollbackTo 5"},
          {"ANALYZE CODEBOOK TRANSITIONS", "CHAIN AnalyzeTransitions"},
          {"CHAIN HISTORY 'user:1'", "CHAIN History 'user:1'"},
          {"CHAIN SIMILAR [0.1, 0.2] LIMIT 3", "CHAIN Similar [0.1, 0.2] 3"},
          {"CHAIN SIMILAR []", "CHAIN Similar [] -"},
          {"CHAIN DRIFT FROM 1 TO 10", "CHAIN Drift 1 10"},
          {"CHAIN HEIGHT", "CHAIN Height"},
          {"CHAIN TIP", "CHAIN Tip"},
          {"CHAIN BLOCK 3 + 1", "CHAIN Block (Add 3 1)"},
          {"CHAIN VERIFY", "CHAIN Verify"},

          {"BEGIN TRANSACTION", "token 6..17: unexpected TRANSACTION, expected CHAIN"},
          {"BEGIN", "eof 5..5: unexpected end of input, expected CHAIN"},
          {"COMMIT", "eof 6..6: unexpected end of input, expected CHAIN"},
          {"ROLLBACK CHAIN 5", "token 15..16: unexpected 5, expected TO"},
          {"ROLLBACK CHAIN", "eof 14..14: unexpected end of input, expected TO"},
          {"ANALYZE CODEBOOK", "eof 16..16: unexpected end of input, expected TRANSITIONS"},
          {"ANALYZE TRANSITIONS", "token 8..19: unexpected TRANSITIONS, expected CODEBOOK"},
          {"CHAIN",
           "token 5..5: unexpected EOF, expected HISTORY, SIMILAR, DRIFT, HEIGHT, TIP, BLOCK, or "
           "VERIFY"},
          {"CHAIN LENGTH",
           "token 6..12: unexpected LENGTH, expected HISTORY, SIMILAR, DRIFT, HEIGHT, TIP, BLOCK, "
           "or "
           "VERIFY"},
          {"CHAIN DRIFT 1 TO 10", "token 12..13: unexpected 1, expected FROM"},
          {"CHAIN DRIFT FROM 1", "eof 18..18: unexpected end of input, expected TO"},
          {"CHAIN DRIFT", "eof 11..11: unexpected end of input, expected FROM"},
          {"CHAIN SIMILAR 0.1", "token 14..17: unexpected 0.1, expected ["},
          {"CHAIN SIMILAR [0.1,]", "token 19..20: unexpected ], expected expression"},
          {"CHAIN BLOCK", "eof 11..11: unexpected end of input, expected expression"},
      },
      render_service);
}

// ROLLBACK has two forms, told apart by its second word: TO names a checkpoint, CHAIN gives a
// ChainOp and is covered above. When the word is neither, as in ROLLBACK 'x', the error asks for
// TO.
TEST(ParseCheckpoint, Outcomes) {
  // The string literal only opens the name; the rest is a full expression, so 'nightly-' || 7
  // stays (Concat 'nightly-' 7). Another token after CHECKPOINT is left over instead of raising an
  // error: CHECKPOINT nightly gives a nameless checkpoint with nightly behind the bar. The limit
  // of CHECKPOINTS needs the word LIMIT, so a bare 5 is left over too. ROLLBACK TO is stricter, as
  // its target is mandatory.
  expect_outcomes(
      {
          {"CHECKPOINT", "CHECKPOINT -"},
          {"CHECKPOINT 'nightly'", "CHECKPOINT 'nightly'"},
          {"CHECKPOINT 'nightly-' || 7;", "CHECKPOINT (Concat 'nightly-' 7)"},
          // Only a string literal starts a name.
          {"CHECKPOINT nightly", "CHECKPOINT - | nightly"},
          {"CHECKPOINT 7", "CHECKPOINT - | 7"},
          {"CHECKPOINTS", "CHECKPOINTS -"},
          {"CHECKPOINTS LIMIT 5", "CHECKPOINTS 5"},
          {"CHECKPOINTS 5", "CHECKPOINTS - | 5"},
          {"ROLLBACK TO 'before-import'", "ROLLBACK 'before-import'"},
          {"ROLLBACK TO 'cp-' || n", "ROLLBACK (Concat 'cp-' n)"},

          {"CHECKPOINT 'a' ||", "eof 17..17: unexpected end of input, expected expression"},
          {"CHECKPOINTS LIMIT", "eof 17..17: unexpected end of input, expected expression"},
          {"ROLLBACK", "eof 8..8: unexpected end of input, expected TO"},
          {"ROLLBACK 'x'", "token 9..12: unexpected 'x', expected TO"},
          {"ROLLBACK TO", "eof 11..11: unexpected end of input, expected expression"},
      },
      render_service);
}

TEST(ParseCluster, Outcomes) {
  // CONNECT alone takes an argument, an expression that prints with its quotes. JOIN is refused
  // although SELECT knows it as a keyword: the error quotes it at 8..12 and lists the five
  // accepted words, the same list given at 7..7 when nothing follows CLUSTER.
  expect_outcomes(
      {
          {"CLUSTER CONNECT '10.0.0.1:7000'", "CLUSTER Connect '10.0.0.1:7000'"},
          {"CLUSTER DISCONNECT", "CLUSTER Disconnect"},
          {"cluster status;", "CLUSTER Status"},
          {"CLUSTER NODES", "CLUSTER Nodes"},
          {"CLUSTER LEADER", "CLUSTER Leader"},

          {"CLUSTER JOIN",
           "token 8..12: unexpected JOIN, expected CONNECT, DISCONNECT, STATUS, NODES, or LEADER"},
          {"CLUSTER",
           "token 7..7: unexpected EOF, expected CONNECT, DISCONNECT, STATUS, NODES, or LEADER"},
          {"CLUSTER CONNECT", "eof 15..15: unexpected end of input, expected expression"},
      },
      render_service);
}

}  // namespace
}  // namespace quorvel::quorvel_parser
