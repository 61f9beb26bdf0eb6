/*
 * Checks the query language by parsing strings and comparing the printed canonical form of the
 * tree, so that one line of text pins both its shape and its values. Most tests are tables of
 * query and expected form that run through shared helpers, with refused queries marked by a
 * sentinel string. Where the printed form is ambiguous, the character-class test reads the
 * literal's field and phrase directly. Other tests cover the UTF-8 helpers, tree copying and the
 * nesting limit. The last test feeds seeded random text to the parser and checks properties that
 * must hold for whatever parses.
 */
#include "text_engine/query_grammar/grammar.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "text_engine/query_grammar/chars.h"
#include "text_engine/query_grammar/user_input_ast.h"

namespace brennox::query_grammar {
namespace {

// Takes the place of a canonical form when the parse is refused, so success and failure rows share
// one expected column and one string comparison.
constexpr const char* kFails = "<syntax failure>";

// Reduces a parse to one comparable string. It goes through parse_user_input, so text left over
// after a good expression counts as a failure here; tests that need the unread rest call ast
// instead.
std::string parsed(std::string_view text) {
  auto result = parse_user_input(text);
  return result ? canonical_form(*result) : kFails;
}

// The members are std::string rather than views because some rows build their query at run time,
// such as the boost with 400 digits, and the row has to own that text.
struct Case {
  std::string query;
  std::string expected;  // canonical form, or kFails
};

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch. A failure is reported at
// the line inside this helper, so the printed query is what identifies the row.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(parsed(c.query), c.expected) << "query: «" << c.query << "»";
  }
}

// AND binds tighter than OR: "a AND b OR c" first gathers a and b into a Must clause, which then
// becomes one Should beside c. An AND run that is the whole query is not wrapped, but next to a
// bare word it is, as "a AND b c" shows. An explicit sign outranks the operator, so "+a OR b"
// keeps Must on a.
TEST(GrammarTest, CombinationShapes) {
  expect_cases({
      {"a AND b", "Clause[(Must, a), (Must, b)]"},
      {"a OR b", "Clause[(Should, a), (Should, b)]"},
      {"a AND b OR c", "Clause[(Should, Clause[(Must, a), (Must, b)]), (Should, c)]"},
      {"a OR b AND c", "Clause[(Should, a), (Should, Clause[(Must, b), (Must, c)])]"},
      {"a b", "Clause[(missing, a), (missing, b)]"},
      {"+a -b c", "Clause[(Must, a), (MustNot, b), (missing, c)]"},
      {"a AND b c", "Clause[(Should, Clause[(Must, a), (Must, b)]), (missing, c)]"},
      {"-a OR b", "Clause[(Should, Clause[(MustNot, a)]), (Should, b)]"},
      // Exclusions beside OR become optional clauses that exclude; beside AND they stay.
      {"a OR -b", "Clause[(Should, a), (Should, Clause[(MustNot, b)])]"},
      {"a OR -b AND c", "Clause[(Should, a), (Should, Clause[(MustNot, b), (Must, c)])]"},
      {"-a AND b", "Clause[(MustNot, a), (Must, b)]"},
      {"a AND -b", "Clause[(Must, a), (MustNot, b)]"},
      {"a b AND c", "Clause[(missing, a), (Should, Clause[(Must, b), (Must, c)])]"},
      {"+a OR b", "Clause[(Must, a), (Should, b)]"},
      {"(a OR b) AND c", "Clause[(Must, Clause[(Should, a), (Should, b)]), (Must, c)]"},
      {"a AND b AND c OR d",
       "Clause[(Should, Clause[(Must, a), (Must, b), (Must, c)]), (Should, d)]"},
  });
}

// An operator must be followed by a plain space: "a AND  b" is accepted, "a AND\tb" is refused
// although a tab does separate clauses, and "a ANDb" simply holds the word ANDb. A sign must touch
// its operand, so "- a" fails. A lone element loses its "+" and its parentheses, which is why "+a"
// and "( a )" both print as a.
TEST(GrammarTest, BlanksAndOperators) {
  expect_cases({
      {"", "Clause[]"},
      {"   ", "Clause[]"},
      {" \t\r\n", "Clause[]"},
      {"  a  ", "a"},
      {"+a", "a"},
      {"a and b", "Clause[(missing, a), (missing, and), (missing, b)]"},
      {"a\tb\nc\rd", "Clause[(missing, a), (missing, b), (missing, c), (missing, d)]"},
      {"a AND  b", "Clause[(Must, a), (Must, b)]"},
      {"a AND", kFails},
      {"a OR", kFails},
      {"a AND ", kFails},
      {"a AND\tb", kFails},
      {"a OR\nb", kFails},
      {"a ANDb", "Clause[(missing, a), (missing, ANDb)]"},
      // Words stop at any white space, but only blanks separate clauses.
      {"a\u00A0b", kFails},
      {"a\u3000b", kFails},
      {"a\u2009b", kFails},
      {"a\vb", kFails},
      {"a\fb", kFails},
      // Later elements need no blank once the previous one cannot go on.
      {"x a(b)", "Clause[(missing, x), (missing, a), (missing, b)]"},
      {"a(b)", kFails},
      {"-", kFails},
      {"+", kFails},
      {"- a", kFails},
      {"a -", kFails},
      {"()", kFails},
      {"(a", kFails},
      {"a)", kFails},
      {"( a )", "a"},
  });
}

// Keywords are case-sensitive and reserved as whole words, so "and" and "NOTE" are ordinary words.
// NOT covers the boost after its operand: "NOT a^2" boosts the exclusion, while "-a^2" in the
// Boosts test excludes a boosted a. A parenthesised exclusion merges into the surrounding clause
// unless it carries its own sign, as in "+(NOT a) b".
TEST(GrammarTest, KeywordsAndNot) {
  expect_cases({
      {"AND", kFails},
      {"OR", kFails},
      {"NOT", kFails},
      {"IN", kFails},
      {"a IN b", kFails},
      {"and", "and"},
      {"NOTE", "NOTE"},
      {"\\AND", "\\AND"},
      {"NOT a", "Clause[(MustNot, a)]"},
      {"NOT  a", "Clause[(MustNot, a)]"},
      {"NOT NOT a", "Clause[(MustNot, Clause[(MustNot, a)])]"},
      {"NOT a^2", "Boost(Clause[(MustNot, a)], 2)"},
      {"NOT(a)", kFails},
      // An exclusion joins the clause it stands in, at the top and nested.
      {"a NOT b", "Clause[(missing, a), (MustNot, b)]"},
      {"(-a) b", "Clause[(MustNot, a), (missing, b)]"},
      {"+(NOT a) b", "Clause[(Must, Clause[(MustNot, a)]), (missing, b)]"},
      {"(NOT a)", "Clause[(MustNot, a)]"},
  });
}

// The ways of writing an exclusion give one shape: inside a boolean expression "NOT x", "!x"
// and "(NOT x)" are "-x", and "&&" is "AND".
TEST(GrammarTest, ExclusionSpellingsAgree) {
  // Each entry pairs a list of spellings with the one canonical form that they must all produce. A
  // new spelling belongs in the list of its form, so that it is compared with its equivalents.
  const std::vector<std::pair<std::vector<std::string>, std::string>> groups = {
      {{"a AND -b", "a AND NOT b", "a && NOT b", "a AND !b", "a && -b", "a AND (NOT b)",
        "a AND (-b)"},
       "Clause[(Must, a), (MustNot, b)]"},
      {{"-a AND b", "NOT a AND b", "!a AND b", "!a && b"}, "Clause[(MustNot, a), (Must, b)]"},
      {{"a -b", "a NOT b", "a !b"}, "Clause[(missing, a), (MustNot, b)]"},
      {{"a OR -b", "a OR NOT b", "a OR !b"}, "Clause[(Should, a), (Should, Clause[(MustNot, b)])]"},
      {{"a AND b AND -c", "a AND b AND NOT c", "a && b && !c"},
       "Clause[(Must, a), (Must, b), (MustNot, c)]"},
      {{"a AND -b OR c", "a AND NOT b OR c"},
       "Clause[(Should, Clause[(Must, a), (MustNot, b)]), (Should, c)]"},
      {{"c OR a AND -b", "c OR a AND NOT b"},
       "Clause[(Should, c), (Should, Clause[(Must, a), (MustNot, b)])]"},
      {{"a OR -b AND c", "a OR NOT b AND c"},
       "Clause[(Should, a), (Should, Clause[(MustNot, b), (Must, c)])]"},
      {{"a AND b", "a && b"}, "Clause[(Must, a), (Must, b)]"},
      {{"-a", "NOT a", "!a"}, "Clause[(MustNot, a)]"},
      {{"NOT a^2", "!a^2"}, "Boost(Clause[(MustNot, a)], 2)"},
  };
  for (const auto& [spellings, expected] : groups) {
    for (const std::string& query : spellings) {
      EXPECT_EQ(parsed(query), expected) << "query: «" << query << "»";
    }
  }
  // "!" alone, in a run or in a word is a word; "&&" needs its space as "AND" does.
  expect_cases({
      {"!", "!"},
      {"!!!", "!!!"},
      {"a!b", "a!b"},
      {"! a", "Clause[(missing, !), (missing, a)]"},
      {"a &&", "Clause[(missing, a), (missing, &&)]"},
      {"a && ", kFails},
      {"a &&b", "Clause[(missing, a), (missing, &&b)]"},
      {"t:!a", "t:!a"},
      // A nested exclusion joins its own group, with or without operators around it.
      {"x (a NOT b)", "Clause[(missing, x), (missing, Clause[(missing, a), (MustNot, b)])]"},
      {"x (a !b (c NOT d))",
       "Clause[(missing, x), (missing, Clause[(missing, a), (MustNot, b), (missing, "
       "Clause[(missing, c), (MustNot, d)])])]"},
      {"x t:(a NOT b)", "Clause[(missing, x), (missing, Clause[(missing, t:a), (MustNot, t:b)])]"},
      // A group of exclusions only stays one.
      {"x (NOT a NOT b)", "Clause[(missing, x), (missing, Clause[(MustNot, a), (MustNot, b)])]"},
  });
}

// A leading "-" excludes, but after "+" or a field it is the sign of a number: "-5" excludes 5,
// while "+-5" and "price:-5" hold the value -5. The suffixes "~n" and "*" act on quoted phrases
// and signed numbers; in a plain word such as "a~2" they are just characters. The number after "~"
// must fit in 32 unsigned bits, so 4294967295 passes and 4294967296 fails, but leading zeros do
// not count against it.
TEST(GrammarTest, TermsAndSigns) {
  expect_cases({
      {"-5", "Clause[(MustNot, 5)]"},
      {"price:-5", "price:-5"},
      {"+-5", "-5"},
      {"+-5.5", "-5.5"},
      {"+-5.", kFails},
      {"price:-abc", kFails},
      {"a-b", "a-b"},
      {"foo*", "foo*"},
      {"a~2", "a~2"},
      {"'foo bar'*", "'foo bar'{*}"},
      {"'big data'~2", "'big data'{~2}"},
      {"\"big da\"*", "\"big da\"{*}"},
      {"\"big data\"~2", "\"big data\"{~2}"},
      {"+-5*", "-5{*}"},
      {"+-5~2", "-5{~2}"},
      {"'a b'~3^2", "Boost('a b'{~3}, 2)"},
      {"'a b'~", kFails},
      {"'a b'~x", kFails},
      {"'a b'~4294967295", "'a b'{~4294967295}"},
      {"'a b'~4294967296", kFails},
      {"'a b'~99999999999", kFails},
      {"'a b'~00000000000000000007", "'a b'{~7}"},
      {"''", "''"},
      {"'abc", kFails},
      {"\"abc", kFails},
      {"'it\\'s'", "'it's'"},
      {"\"a\\\"b\\\\\"", "\"a\"b\\\""},
      {"'a\\*b'", "'a*b'"},
      // Unquoted words drop the backslash only before the characters that need it.
      {"a\\*b", "a\\*b"},
      {"a\\:b", "a:b"},
      {"a\\ b", "a b"},
      {"a\\\\b", "a\\b"},
      {"\\-a", "-a"},
      {"a\\é", "a\\é"},
      {"a\\\u00A0b", "a\u00A0b"},
      {"a\\", kFails},
      {"café", "café"},
  });
}

// A boost is an unsigned decimal with digits on both sides of any point, and one equal to 1 leaves
// no node in the tree. The difference for 1.0000000000000002 is exactly the epsilon, 2^-52, so the
// comparison has to include the bound. Values beyond the range of a double are not errors: 400
// nines become infinity, and a 1 after 400 zeros becomes 0.
TEST(GrammarTest, Boosts) {
  expect_cases({
      {"a^2", "Boost(a, 2)"},
      {"a^2.5", "Boost(a, 2.5)"},
      {"a^0", "Boost(a, 0)"},
      {"a^0.5", "Boost(a, 0.5)"},
      {"a^1", "a"},
      {"a^1.0", "a"},
      {"a^01.000", "a"},
      // Within the f64 epsilon of 1 the boost is dropped; one step further it stays.
      {"a^1.0000000000000002", "a"},
      {"a^0.9999999999999999", "a"},
      {"a^1.0000000000000004", "Boost(a, 1.0000000000000004)"},
      {"a^" + std::string(400, '9'), "Boost(a, inf)"},
      {"a^0." + std::string(400, '0') + "1", "Boost(a, 0)"},
      {"a^", kFails},
      {"a^x", kFails},
      {"a^2.", kFails},
      {"a^.5", kFails},
      {"a^-1", kFails},
      {"a^2^3", kFails},
      {"(a b)^3", "Boost(Clause[(missing, a), (missing, b)], 3)"},
      {"-a^2", "Clause[(MustNot, Boost(a, 2))]"},
  });
}

// A field group supplies its name to leaves that have none, so "title:(other:a)" keeps other and
// in "a:(b:(c))" the inner group wins. A bare "*" inside a group turns from All into Exists of
// that field. The printed form does not separate a field from an escaped colon: "a\:b" is one word
// without a field, yet it prints like field a with word b.
TEST(GrammarTest, FieldNames) {
  expect_cases({
      {"title:foo bar", "Clause[(missing, title:foo), (missing, bar)]"},
      {"title:(foo bar)", "Clause[(missing, title:foo), (missing, title:bar)]"},
      {"title : foo", "title:foo"},
      {"title: (a)", "title:a"},
      {"title:( a OR b )", "Clause[(Should, title:a), (Should, title:b)]"},
      {"title:(other:a)", "other:a"},
      {"title:(*)", "Exists(title)"},
      {"title:(a^2)", "Boost(title:a, 2)"},
      {"title:(a [1 TO 2] IN [x] * other:b f:*)",
       "Clause[(missing, title:a), (missing, Range(title:[1 TO 2])), (missing, Set(title:[x])), "
       "(missing, Exists(title)), (missing, other:b), (missing, Exists(f))]"},
      {"a:(b:(c))", "b:c"},
      {"f:(a g:(b *) (c NOT d))",
       "Clause[(missing, f:a), (missing, Clause[(missing, g:b), (missing, Exists(g))]), "
       "(missing, Clause[(missing, f:c), (MustNot, f:d)])]"},
      {"f:(+ *)", kFails},
      {"f:( *)", "Exists(f)"},
      {"a:b:c", kFails},
      {"a:b\\:c", "a:b:c"},
      {"my\\ field:x", "my field:x"},
      {"\\(a\\):x", "(a):x"},
      {"a\\-b:x", "a\\-b:x"},
      {"a-b:x", "a-b:x"},
      {"a\\", kFails},
      {"-a:x", "Clause[(MustNot, a:x)]"},
      {"título:x", "título:x"},
      {"a\tb:x", "a\tb:x"},
      {"a:", kFails},
      {":a", kFails},
      {"a:(", kFails},
      {"a:()", kFails},
      {"http://x", "http://x"},
  });
}

// An unbounded end prints as a bare "*", whichever bracket the query used: "[1 TO *}" gives "[1 TO
// *)". After a comparison sign "*" is printed with its bracket kept, hence "{* TO *)" for ">*". A
// comparison sign with no value is an ordinary word. In a set, blanks may precede the first value
// or fill an empty set, but "[a ]" is refused.
TEST(GrammarTest, RangesSetsExistsAndAll) {
  expect_cases({
      {"[1 TO 5}", "Range([1 TO 5})"},
      {"{1 TO 5}", "Range({1 TO 5})"},
      {"{* TO 5]", "Range(* TO 5])"},
      {"[1 TO *}", "Range([1 TO *)"},
      {"[ a  TO  b ]", "Range([a TO b])"},
      {"field:[a TO *]", "Range(field:[a TO *)"},
      {"[2020-01-01T00:00:00Z TO *]", "Range([2020-01-01T00:00:00Z TO *)"},
      {"[-5 TO -1.5]", "Range([-5 TO -1.5])"},
      {"[1 TO5]", kFails},
      {"[1TO 5]", kFails},
      {"[1 TO 5", kFails},
      {"[`a TO b]", kFails},
      {">=3", "Range([3 TO *)"},
      {"> 3", "Range({3 TO *)"},
      {"<3", "Range(* TO 3})"},
      {"<= 2020-01-01", "Range(* TO 2020-01-01])"},
      {"price:>=-5", "Range(price:[-5 TO *)"},
      {">*", "Range({* TO *)"},
      {">=", ">="},
      {"+ >3", "Range({3 TO *)"},
      {">3)", kFails},
      {"IN [a b c]", "Set([a, b, c])"},
      {"tag:IN [a 'b c']", "Set(tag:[a, b c])"},
      {"tag:IN [a ]", kFails},
      {"tag:IN []", "Set(tag:[])"},
      {"IN [ ]", "Set([])"},
      {"IN [ a]", "Set([a])"},
      {"IN [a  \"x y\" -1]", "Set([a, x y, -1])"},
      {"IN[a]", kFails},
      {"IN [AND]", kFails},
      {"f:*", "Exists(f)"},
      {"f:* g", "Clause[(missing, Exists(f)), (missing, g)]"},
      {"f:*^2", "Boost(Exists(f), 2)"},
      {"f:*x", "f:*x"},
      {"*", "All"},
      {"+*", "All"},
      {"-*", "Clause[(MustNot, All)]"},
      {"+ *", kFails},
      {"*foo", kFails},
      {"* foo", "Clause[(missing, All), (missing, foo)]"},
  });
}

TEST(GrammarTest, InvalidUtf8IsASyntaxFailure) {
  for (std::string bad : {"a\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ab\xE2\x82"}) {
    EXPECT_EQ(parsed(bad), kFails) << bad;
  }
  // The table above reaches only parse_user_input. The second entry point has to refuse malformed
  // bytes as well, and it reports that with an empty optional.
  EXPECT_FALSE(ast("\xFF").has_value());
}

// Each row of the character-class table, character by character.
TEST(GrammarTest, CharacterClasses) {
  // U+2000 and U+200A stand for the run between them; the full set is compared with Unicode in
  // WhiteSpaceMatchesUnicode. The neighbour U+200B is not white space and appears further down
  // among the word characters.
  const std::vector<std::string> white_space = {
      "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0",
      "\u1680", "\u2000", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  // The query's literal when the whole query is a single one.
  const auto single_literal = [](std::string_view query) -> std::optional<UserInputLeaf::Literal> {
    auto result = parse_user_input(query);
    const auto* leaf = result ? result->get_if<UserInputAst::Leaf>() : nullptr;
    const auto* literal = leaf ? leaf->leaf->get_if<UserInputLeaf::Literal>() : nullptr;
    if (literal == nullptr) return std::nullopt;
    // The literal is returned by value because the pointer leads into the local parse result,
    // which is destroyed on return.
    return *literal;
  };

  // Word stops end a word; with a backslash they stay in it, and the backslash goes.
  std::vector<std::string> term_stops = white_space;
  for (char c : std::string_view("\"'():[\\]^{}`")) term_stops.emplace_back(1, c);
  // The "t:" prefix settles the field first, so the character under test can act only on the word.
  // Without it, "a:b" would succeed as field a and hide that ":" ends a word.
  for (const std::string& c : term_stops) {
    auto lit = single_literal("t:a" + c + "b");
    // (A backslash escapes what follows it instead of ending the word.)
    if (c != "\\") {
      // The stop may either make the parse fail, as in "t:a:b", or split the query into several
      // clauses, as in "t:a b", which is no single literal. Both leave lit empty, and both are
      // accepted.
      EXPECT_TRUE(!lit || lit->phrase != "a" + c + "b") << c;
    }
    lit = single_literal("t:a\\" + c + "b");
    ASSERT_TRUE(lit) << c;
    EXPECT_EQ(lit->phrase, "a" + c + "b");
  }
  // Other characters belong to words; a backslash before them stays, except before "-".
  for (std::string c : {"*", "~", "+", "!", "-", "<", "=", ".", ",", "é", "\u200B"}) {
    auto lit = single_literal("t:a" + c + "b");
    ASSERT_TRUE(lit) << c;
    EXPECT_EQ(lit->phrase, "a" + c + "b");
    lit = single_literal("t:a\\" + c + "b");
    ASSERT_TRUE(lit) << c;
    // For example "t:a\-b" holds the phrase a-b, while "t:a\*b" keeps its backslash and holds
    // a\*b.
    EXPECT_EQ(lit->phrase, (c == "-" ? "a" : "a\\") + c + "b");
  }

  // Field-name specials need a backslash in a name; everything else (white space other than
  // the space included) is a name character.
  for (char special : std::string_view(" !\"'()*+:[\\]^{}`")) {
    const std::string c(1, special);
    auto lit = single_literal("a\\" + c + "b:x");
    ASSERT_TRUE(lit) << c;
    EXPECT_EQ(lit->field_name, "a" + c + "b");
    lit = single_literal("a" + c + "b:x");
    // A backslash before an ordinary character stays in the name, as "a\-b:x" does in FieldNames,
    // so the negative check cannot be applied to the backslash itself.
    if (special != '\\') {
      EXPECT_TRUE(!lit || lit->field_name != "a" + c + "b") << c;
    }
  }
  for (std::string c : {"-", "\t", "\u00A0", "~", "<", "é", "."}) {
    auto lit = single_literal("a" + c + "b:x");
    ASSERT_TRUE(lit) << c;
    EXPECT_EQ(lit->field_name, "a" + c + "b");
  }

  // Range values stop at white space and at " ( ) [ ] { }. (The field keeps ">a" from being
  // read as a field name itself.)
  std::vector<std::string> range_stops = white_space;
  for (char c : std::string_view("\"()[]{}")) range_stops.emplace_back(1, c);
  // Gives the lower bound when the whole text is one range, and nothing otherwise. It uses ast,
  // which may stop early, so the unread rest has to be checked for emptiness here.
  const auto range_lower = [](std::string_view query) -> std::optional<std::string> {
    auto result = ast(query);
    if (!result || !result->second.empty()) return std::nullopt;
    const auto* leaf = result->first.get_if<UserInputAst::Leaf>();
    const auto* range = leaf ? leaf->leaf->get_if<UserInputLeaf::Range>() : nullptr;
    if (range == nullptr) return std::nullopt;
    return range->lower.value;
  };
  for (const std::string& c : range_stops) {
    // An empty optional is unequal to any string, so a refused query, or one that goes on after
    // the range, passes this check too.
    EXPECT_NE(range_lower("f:>a" + c + "b"), "a" + c + "b") << c;
  }
  for (std::string c : {":", "-", "+", ".", "'", "\\", "^", "`", "*", "é"}) {
    EXPECT_EQ(range_lower("f:>a" + c + "b"), "a" + c + "b") << c;
  }

  // "*" after a field is an exists form only when a follower (or the end) comes next; the
  // follower is left unread.
  for (const std::string& c : term_stops) {
    const std::string query = "f:*" + c;
    auto result = ast(query);
    ASSERT_TRUE(result.has_value()) << c;
    EXPECT_EQ(canonical_form(result->first), "Exists(f)") << c;
    // ast also consumes the blanks after an expression, so a space leaves nothing unread. Other
    // white space is not a blank: U+00A0, two bytes long in UTF-8, ends the exists form but stays
    // in the rest.
    const bool blank = c.size() == 1 && is_blank(static_cast<unsigned char>(c[0]));
    EXPECT_EQ(result->second, blank ? "" : c) << c;
  }
  for (std::string c : {"*", "a", "-", "~", "+", "!", "é"}) {
    const std::string query = "f:*" + c;
    auto result = ast(query);
    ASSERT_TRUE(result.has_value()) << c;
    // Without a follower the "*" is the start of a word, so "f:*a" is a literal with field f and
    // phrase *a, and prints exactly as it was written.
    EXPECT_EQ(canonical_form(result->first), query);
  }
}

TEST(CharsTest, WhiteSpaceMatchesUnicode) {
  // ICU serves as the reference over the whole code space, surrogates included. ASSERT stops at
  // the first difference, as a wrong range could otherwise report a very large number of failures.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(is_white_space(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))))
        << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(CharsTest, Utf8DecodingRoundTripsAndRefusesIllFormedBytes) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates have no well-formed UTF-8 encoding, so there is nothing to round-trip; the list
    // of bad sequences below covers one of them.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    // The encoder is written out here so that the decoder is checked against independent
    // arithmetic. U+00E9 takes the two-byte branch: 0xE9 >> 6 is 3, giving 0xC3, and the low six
    // bits are 0x29, giving 0xA9. U+20AC takes three bytes and becomes E2 82 AC.
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
    const DecodedChar d = decode_utf8(s, 0);
    ASSERT_EQ(d.code_point, c);
    ASSERT_EQ(d.length, s.size());
  }
  // Lone continuation, overlong forms, surrogate, above U+10FFFF, cut and broken sequences.
  for (std::string bad :
       {"\x80", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xF0\x80\x80\x80", "\xED\xA0\x80",
        "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\xE2\x82", "\xE2\x28\xA1", "\xFF"}) {
    // Length 0 is how the decoder signals a refusal, so a loop that advances by the length has to
    // test for it or it would stand still.
    EXPECT_EQ(decode_utf8(bad, 0).length, 0u) << bad;
    EXPECT_FALSE(is_valid_utf8(bad));
  }
  EXPECT_TRUE(is_valid_utf8("a\u00A0\U0001F600z"));
}

TEST(UserInputAstTest, CopiesAreDeepAndMovedFromTreesStayValid) {
  // The query puts a nested clause, a boost and a range with its own field into one tree, so a
  // copy that shared any of these levels would show up below.
  auto original = parse_user_input("a (b OR c^2) x:[1 TO 2]");
  ASSERT_TRUE(original);
  const std::string before = canonical_form(*original);
  UserInputAst copy = *original;
  // Changing the copy is what exposes sharing: the original must still print without f. The range
  // keeps x, because a default field fills in only where none is set.
  copy.set_default_field("f");
  EXPECT_EQ(canonical_form(*original), before);
  EXPECT_EQ(canonical_form(copy),
            "Clause[(missing, f:a), (missing, Clause[(Should, f:b), (Should, Boost(f:c, 2))]), "
            "(missing, Range(x:[1 TO 2]))]");
  UserInputAst moved = std::move(copy);
  EXPECT_EQ(canonical_form(copy), "Clause[]");  // NOLINT: checking the moved-from state
  // A moved-from tree must also accept assignment and then behave like any other tree.
  copy = moved;
  EXPECT_EQ(canonical_form(copy), canonical_form(moved));
}

std::string repeated(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The limit itself is accepted and one level more is refused, tried separately for parentheses,
// field groups and NOT. Raising kMaxNesting makes these trees deeper, and with them the stack used
// for parsing, copying and printing.
TEST(GrammarTest, NestingIsLimited) {
  const int limit = kMaxNesting;
  EXPECT_EQ(parsed(repeated("(", limit) + "a" + repeated(")", limit)), "a");
  EXPECT_EQ(parsed(repeated("(", limit + 1) + "a" + repeated(")", limit + 1)), kFails);
  EXPECT_EQ(parsed(repeated("f:(", limit) + "a" + repeated(")", limit)), "f:a");
  EXPECT_EQ(parsed(repeated("f:(", limit + 1) + "a" + repeated(")", limit + 1)), kFails);

  auto deep_not = parse_user_input(repeated("NOT ", limit) + "a");
  ASSERT_TRUE(deep_not);
  // Copying and printing must also cope with a tree of the greatest allowed depth, not just
  // parsing.
  UserInputAst copy = *deep_not;
  EXPECT_EQ(canonical_form(copy), canonical_form(*deep_not));
  EXPECT_EQ(parsed(repeated("NOT ", limit + 1) + "a"), kFails);

  // The three kinds share one count.
  const int third = limit / 3 + 1;
  // Each repetition adds three levels: a parenthesis, a NOT and a field group. With a limit of
  // 1000, third is 334, so this makes 1002 levels and is refused, while the 333 repetitions below
  // make 999 and fit.
  const std::string mixed = repeated("(NOT f:(", third) + "a" + repeated("))", third);
  EXPECT_EQ(parsed(mixed), kFails);
  const std::string fits = repeated("(NOT f:(", third - 1) + "a" + repeated("))", third - 1);
  EXPECT_NE(parsed(fits), kFails);

  // Depths far beyond the limit must end in a plain failure and not exhaust the stack. The last
  // row opens its parentheses after a word, so the nesting is reached through a later element of a
  // clause instead of the first.
  EXPECT_EQ(parsed(std::string(100'000, '(')), kFails);
  EXPECT_EQ(parsed(repeated("NOT ", 30'000) + "a"), kFails);
  EXPECT_EQ(parsed(repeated("a:(", 30'000)), kFails);
  EXPECT_EQ(parsed(repeated("x (", 30'000) + "a" + repeated(")", 30'000)), kFails);
}

// A random query of the language, nested up to `depth`.
std::string random_query(std::mt19937_64& rng, int depth) {
  static const std::vector<std::string> leaves = {
      "a",        "b2",    "-7",    "'x y'",    "\"p q\"~3", "'r s'*", "[1 TO 5}",
      "{* TO z]", ">=3",   "< 2",   "IN [a b]", "IN []",     "*",      "f:*",
      "é",        "a\\:b", "x\\*y", "NOTE",     "and",       "t:c"};
  static const std::vector<std::string> joins = {" ", "  ", "\t", " AND ", " OR ", " AND  "};
  std::string out;
  const int count = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += joins[rng() % joins.size()];
    switch (rng() % 8) {
      case 0:
        out += "+";
        break;
      case 1:
        out += "-";
        break;
      case 2:
        out += "NOT ";
        break;
      default:
        break;
    }
    // At depth 0 the kind is fixed at 0, which always picks a leaf and so ends the recursion.
    // Above that, two draws in six open a group one level shallower.
    const uint64_t kind = depth > 0 ? rng() % 6 : 0;
    if (kind == 1) {
      out += "(" + random_query(rng, depth - 1) + ")";
    } else if (kind == 2) {
      out += "g:(" + random_query(rng, depth - 1) + ")";
    } else {
      out += leaves[rng() % leaves.size()];
    }
    // About one element in six gets a boost. "^1.0" is among the choices because it must vanish
    // from the tree, while "^2" must stay.
    if (rng() % 6 == 0) out += rng() % 2 ? "^2" : "^1.0";
  }
  return out;
}

// Random text, half of it queries of the language with the odd piece spliced in, half
// biased noise: nothing may crash or throw, a success must leave a tree that copies
// faithfully, and parsing is deterministic.
TEST(GrammarTest, RandomTextNeverBreaksTheGrammar) {
  const std::vector<std::string> pieces = {
      "a", "b", "x1",     "-",      "+",          "*",    "~",        "^",   "2",    "0.5",
      ":", "(", ")",      "[",      "]",          "{",    "}",        "'",   "\"",   "\\",
      "`", " ", "\t",     "\n",     "AND ",       "OR ",  "NOT ",     "IN ", " TO ", ">=",
      "<", "é", "\u00A0", "\u3000", "\U0001F600", "\x80", "\xE2\x82", "f:",  "7",    "."};
  // The fixed seed lets a failing iteration be repeated. Adding a leaf, a join or a piece changes
  // the texts drawn, and with them the two counts checked at the end.
  std::mt19937_64 rng(20240521);
  int parsed_count = 0;
  int grouped_count = 0;
  for (int iteration = 0; iteration < 20'000; ++iteration) {
    std::string text;
    if (iteration % 2 == 0) {
      text = random_query(rng, 3);
      // The offset counts bytes and may equal the size, so a piece can land at the very end or
      // inside a multi-byte character, which then makes the text malformed.
      if (rng() % 3 == 0) text.insert(rng() % (text.size() + 1), pieces[rng() % pieces.size()]);
    } else {
      const int length = static_cast<int>(rng() % 24);
      for (int i = 0; i < length; ++i) {
        if (rng() % 8 == 0) {
          text += static_cast<char>(rng() % 256);
        } else {
          text += pieces[rng() % pieces.size()];
        }
      }
    }
    auto result = parse_user_input(text);
    auto again = parse_user_input(text);
    ASSERT_EQ(result.has_value(), again.has_value()) << text;
    if (!result) continue;
    ++parsed_count;
    const std::string form = canonical_form(*result);
    ASSERT_EQ(canonical_form(*again), form) << text;
    UserInputAst copy = *result;
    ASSERT_EQ(canonical_form(copy), form) << text;

    // A field group gives its field to the leaves of the expression inside it exactly as
    // set_default_field does on the expression's tree.
    auto bare = ast(text);
    // Blank text parses to an empty clause list, but ast finds no expression in it, and "f:()" is
    // refused as well. Such texts are skipped because they have no grouped counterpart to compare
    // with.
    if (!bare || !bare->second.empty()) continue;
    ++grouped_count;
    bare->first.set_default_field("f");
    const std::string grouped = "f:(" + text + ")";
    auto in_group = ast(grouped);
    ASSERT_TRUE(in_group && in_group->second.empty()) << text;
    // For the text "a g:b" both routes give f:a and g:b: one sets the field on the finished tree,
    // the other lets the parser do it inside the group.
    ASSERT_EQ(canonical_form(in_group->first), canonical_form(bare->first)) << text;
  }
  // The generator must keep reaching the successful paths.
  EXPECT_GT(parsed_count, 5'000) << grouped_count;
  // Without these floors, a generator whose texts were nearly all refused would skip the checks
  // above and the test would still pass. Half of the 20,000 texts start as queries of the
  // language, which leaves room above 5,000.
  EXPECT_GT(grouped_count, 5'000);
}

}  // namespace
}  // namespace brennox::query_grammar
