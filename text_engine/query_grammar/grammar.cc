#include "text_engine/query_grammar/grammar.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "text_engine/query_grammar/chars.h"

namespace brennox::query_grammar {

namespace {

// Boosts this close to 1 are no boost at all.
constexpr double kBoostEpsilon = std::numeric_limits<double>::epsilon();

enum class BinaryOperand : uint8_t { kOr = 0, kAnd = 1 };

struct Term {
  std::string text;
  Delimiter delimiter;
};

struct OccurLeaf {
  std::optional<Occur> occur;
  UserInputAst ast;
};

// One element of a boolean expression; the first one has no operator.
struct Element {
  std::optional<BinaryOperand> op;
  std::optional<Occur> occur;
  UserInputAst ast;
};

bool is_keyword(std::string_view word) {
  return word == "AND" || word == "OR" || word == "NOT" || word == "IN";
}

// Resolves the backslashes of an unquoted word: the backslash before a character of the
// escape set is dropped; before any other character it stays with it, so "a\*b" keeps both.
// REQUIRES: every backslash of `word` is followed by a character.
std::string interpret_escape(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  size_t i = 0;
  while (i < word.size()) {
    if (word[i] != '\\') {
      out += word[i++];
      continue;
    }
    const DecodedChar next = decode_utf8(word, i + 1);
    const size_t length = next.length == 0 ? 1 : next.length;
    if (!is_escapable_in_word(next.code_point)) out += '\\';
    out.append(word.substr(i + 1, length));
    i += 1 + length;
  }
  return out;
}

[[gnu::noinline]] UserInputAst must_not_clause(UserInputAst ast) {
  std::vector<UserInputAst::Item> items;
  items.push_back({Occur::kMustNot, std::move(ast)});
  return UserInputAst::clause(std::move(items));
}

// An element written without a mark whose tree is a clause of one exclusion ("NOT x", "!x",
// "(-x)") takes part in its expression as "-x" does, with or without operators and at any
// depth: the exclusion joins the enclosing clause instead of standing as a required or
// optional clause of its own, which excludes nothing from its neighbours and matches nothing
// itself.
void take_exclusion_as_mark(Element& e) {
  if (e.occur.has_value()) return;
  auto* clause = e.ast.get_if<UserInputAst::Clause>();
  if (clause == nullptr || clause->items.size() != 1 ||
      clause->items.front().occur != Occur::kMustNot) {
    return;
  }
  UserInputAst inner = std::move(clause->items.front().ast);
  e.occur = Occur::kMustNot;
  e.ast = std::move(inner);
}

// Folds a boolean expression into a tree in which AND binds tighter than OR: runs of
// AND-joined elements become groups of Must clauses, and the groups are joined as Should.
[[gnu::noinline]] UserInputAst aggregate_infallible_expressions(std::vector<Element> elements) {
  using Group = std::vector<UserInputAst::Item>;
  for (Element& e : elements) take_exclusion_as_mark(e);
  // Without operators every element is a group of its own, kept as written.
  const bool has_operator = std::any_of(elements.begin(), elements.end(),
                                        [](const Element& e) { return e.op.has_value(); });
  if (!has_operator) {
    std::vector<UserInputAst::Item> items;
    items.reserve(elements.size());
    for (Element& e : elements) items.push_back({e.occur, std::move(e.ast)});
    return UserInputAst::clause(std::move(items));
  }
  std::vector<Group> groups;
  const auto start_group = [&](std::optional<Occur> occur, UserInputAst ast) {
    groups.emplace_back();
    groups.back().push_back({occur, std::move(ast)});
  };
  for (size_t i = 0; i < elements.size(); ++i) {
    Element& e = elements[i];
    const bool has_next = i + 1 < elements.size() && elements[i + 1].op.has_value();
    const bool next_and = has_next && *elements[i + 1].op == BinaryOperand::kAnd;
    const bool next_or = has_next && !next_and;
    const bool is_and = e.op.has_value() && *e.op == BinaryOperand::kAnd;
    const bool is_or = e.op.has_value() && !is_and;
    const Occur implied = next_and ? Occur::kMust : Occur::kShould;
    if (is_and) {
      if (groups.empty()) groups.emplace_back();
      groups.back().push_back({e.occur.value_or(Occur::kMust), std::move(e.ast)});
    } else if (is_or || has_next) {
      // An excluded element beside an OR cannot stand alone among optional clauses: it
      // becomes an optional clause that excludes.
      const bool wrap_exclusion = e.occur == Occur::kMustNot && (is_or ? !next_and : next_or);
      if (wrap_exclusion) {
        start_group(Occur::kShould, must_not_clause(std::move(e.ast)));
      } else {
        start_group(e.occur.value_or(implied), std::move(e.ast));
      }
    } else {
      start_group(e.occur, std::move(e.ast));
    }
  }
  if (groups.size() == 1) return UserInputAst::clause(std::move(groups.front()));
  std::vector<UserInputAst::Item> items;
  items.reserve(groups.size());
  for (Group& group : groups) {
    if (group.size() == 1) {
      items.push_back(std::move(group.front()));
    } else {
      items.push_back({Occur::kShould, UserInputAst::clause(std::move(group))});
    }
  }
  return UserInputAst::clause(std::move(items));
}

// A recursive-descent reader of the query language. Every rule either succeeds and leaves
// the position after what it read, or fails and leaves the position where it was.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<UserInputAst> ast();

  size_t pos() const { return pos_; }
  void skip_blanks() { blanks(); }
  // Set once nesting went past kMaxNesting; from then on every rule fails.
  bool too_deep() const { return too_deep_; }

 private:
  // Counts one level of nesting for as long as it lives.
  class Nesting {
   public:
    explicit Nesting(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxNesting) p_.too_deep_ = true;
    }
    ~Nesting() { --p_.depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    bool ok() const { return !p_.too_deep_; }

   private:
    Parser& p_;
  };

  bool at_end() const { return pos_ >= text_.size(); }
  // The character at the position. REQUIRES: !at_end(). A byte that does not start a
  // well-formed sequence is taken alone, as an ordinary character.
  DecodedChar peek() const {
    const auto b = static_cast<uint8_t>(text_[pos_]);
    if (b < 0x80) return {b, 1};
    const DecodedChar c = decode_utf8(text_, pos_);
    return c.length == 0 ? DecodedChar{0xFFFD, 1} : c;
  }
  bool next_is(char c) const { return !at_end() && text_[pos_] == c; }
  bool eat(char c) {
    if (!next_is(c)) return false;
    ++pos_;
    return true;
  }
  bool eat(std::string_view s) {
    if (text_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }
  // Zero or more blanks.
  void blanks() {
    while (!at_end() && is_blank(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  // At least one blank.
  bool blanks1() {
    const size_t start = pos_;
    blanks();
    return pos_ > start;
  }
  bool digits() {
    const size_t start = pos_;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  std::string_view since(size_t start) const { return text_.substr(start, pos_ - start); }

  std::optional<OccurLeaf> occur_leaf();
  std::optional<Occur> occur_symbol();
  std::optional<UserInputAst> boosted_leaf();
  [[gnu::noinline]] std::optional<double> boost_factor();
  std::optional<BinaryOperand> binary_operand();
  std::optional<UserInputAst> leaf();
  [[gnu::noinline]] std::optional<UserInputLeaf> literal();
  [[gnu::noinline]] std::optional<std::string> field_name();
  std::optional<UserInputLeaf> range();
  std::optional<std::string> range_value();
  std::optional<std::string_view> relaxed_word();
  std::optional<std::vector<std::string>> set();
  bool exists();
  std::optional<UserInputLeaf::Literal> term_or_phrase();
  std::optional<Term> simple_term();
  std::optional<std::string_view> negative_number();
  std::optional<std::string> quoted(char quote);
  std::optional<std::string> word();

  std::string_view text_;
  // The field of the innermost enclosing "field:(", if any.
  const std::string* default_field_ = nullptr;
  size_t pos_ = 0;
  int depth_ = 0;
  bool too_deep_ = false;
};

// Blanks, a boolean expression of several elements or a single element, blanks.
std::optional<UserInputAst> Parser::ast() {
  const size_t start = pos_;
  blanks();
  std::optional<OccurLeaf> first = occur_leaf();
  if (!first) {
    pos_ = start;
    return std::nullopt;
  }
  const size_t after_first = pos_;
  std::vector<Element> elements;
  if (blanks1()) {
    // Each further element is read whole or not at all, so that a dangling operator stays
    // unread.
    while (true) {
      const size_t element_start = pos_;
      std::optional<BinaryOperand> op = binary_operand();
      blanks();
      std::optional<OccurLeaf> next = occur_leaf();
      if (!next) {
        pos_ = element_start;
        break;
      }
      blanks();
      if (elements.empty()) elements.push_back({std::nullopt, first->occur, std::move(first->ast)});
      elements.push_back({op, next->occur, std::move(next->ast)});
    }
  }
  std::optional<UserInputAst> result;
  if (!elements.empty()) {
    result = aggregate_infallible_expressions(std::move(elements));
  } else {
    pos_ = after_first;
    if (first->occur == Occur::kMustNot) {
      result = must_not_clause(std::move(first->ast));
    } else {
      result = std::move(first->ast);
    }
  }
  blanks();
  return result;
}

// An optional "+" or "-" directly followed by a boosted leaf.
std::optional<OccurLeaf> Parser::occur_leaf() {
  if (too_deep_) return std::nullopt;
  const size_t start = pos_;
  std::optional<Occur> occur = occur_symbol();
  std::optional<UserInputAst> ast = boosted_leaf();
  if (!ast) {
    pos_ = start;
    return std::nullopt;
  }
  return OccurLeaf{occur, std::move(*ast)};
}

std::optional<Occur> Parser::occur_symbol() {
  if (eat('-')) return Occur::kMustNot;
  if (eat('+')) return Occur::kMust;
  return std::nullopt;
}

// A leaf, then optionally "^" and a decimal boost factor.
std::optional<UserInputAst> Parser::boosted_leaf() {
  std::optional<UserInputAst> leaf_ast = leaf();
  if (!leaf_ast) return std::nullopt;
  const std::optional<double> factor = boost_factor();
  if (factor && std::fabs(*factor - 1.0) > kBoostEpsilon) {
    return UserInputAst::boost(std::move(*leaf_ast), *factor);
  }
  return leaf_ast;
}

// "^" and digits, optionally "." and digits, read as a decimal (which cannot fail: too large
// is infinity). Without a number after it the "^" is not read.
std::optional<double> Parser::boost_factor() {
  const size_t caret = pos_;
  if (!eat('^')) return std::nullopt;
  const size_t number_start = pos_;
  if (!digits()) {
    pos_ = caret;
    return std::nullopt;
  }
  const size_t integer_end = pos_;
  if (eat('.') && !digits()) pos_ = integer_end;
  const std::string_view number = since(number_start);
  double factor = 0.0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), factor);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    // Only digits and a point: out of range is an overflow when the integer part is not all
    // zeros, an underflow otherwise.
    const std::string_view integer = text_.substr(number_start, integer_end - number_start);
    factor = integer.find_first_not_of('0') != std::string_view::npos
                 ? std::numeric_limits<double>::infinity()
                 : 0.0;
  }
  return factor;
}

// "AND" (or "&&") or "OR" followed by exactly one space.
std::optional<BinaryOperand> Parser::binary_operand() {
  if (eat("AND ") || eat("&& ")) return BinaryOperand::kAnd;
  if (eat("OR ")) return BinaryOperand::kOr;
  return std::nullopt;
}

std::optional<UserInputAst> Parser::leaf() {
  if (too_deep_) return std::nullopt;
  const size_t start = pos_;

  // "(" expression ")": the inner tree itself.
  if (eat('(')) {
    Nesting nesting(*this);
    if (nesting.ok()) {
      std::optional<UserInputAst> inner = ast();
      if (inner && eat(')')) return inner;
    }
    pos_ = start;
    if (too_deep_) return std::nullopt;
  }

  if (eat('*')) {
    if (default_field_ != nullptr) {
      return UserInputAst::leaf(UserInputLeaf::Exists{*default_field_});
    }
    return UserInputAst::leaf(UserInputLeaf::All{});
  }

  // "NOT", blanks, leaf; or "!" directly followed by a leaf. "NOT" followed by anything else
  // may still start a word ("NOTE"); so may "!" alone, "!" before a blank and a run of "!"
  // ("!!!").
  bool negated = eat("NOT") && blanks1();
  if (!negated) {
    pos_ = start;
    negated = eat('!') && !next_is('!');
  }
  if (negated) {
    Nesting nesting(*this);
    if (nesting.ok()) {
      std::optional<UserInputAst> inner = leaf();
      if (inner) return must_not_clause(std::move(*inner));
    }
  }
  pos_ = start;
  if (too_deep_) return std::nullopt;

  if (std::optional<UserInputLeaf> lit = literal()) return UserInputAst::leaf(std::move(*lit));

  // field ":" "(" expression ")": the field becomes the default of the inner leaves. It is
  // given to each leaf as the leaf is made, which yields the tree of
  // UserInputAst::set_default_field on the inner tree without walking that tree once per
  // enclosing field.
  if (std::optional<std::string> field = field_name()) {
    blanks();
    if (eat('(')) {
      Nesting nesting(*this);
      if (nesting.ok()) {
        const std::string* outer_default = default_field_;
        default_field_ = &*field;
        std::optional<UserInputAst> inner = ast();
        default_field_ = outer_default;
        if (inner && eat(')')) return inner;
      }
    }
  }
  pos_ = start;
  return std::nullopt;
}

// An optional field name, then a range, a set, an exists form (only after a field name) or a
// term or phrase.
std::optional<UserInputLeaf> Parser::literal() {
  const size_t start = pos_;
  const std::optional<std::string> written_field = field_name();
  std::optional<std::string> field = written_field;
  if (!field && default_field_ != nullptr) field = *default_field_;
  if (std::optional<UserInputLeaf> r = range()) {
    auto& node = std::get<UserInputLeaf::Range>(r->node());
    node.field = std::move(field);
    return r;
  }
  if (std::optional<std::vector<std::string>> elements = set()) {
    return UserInputLeaf::Set{std::move(field), std::move(*elements)};
  }
  if (exists()) {
    if (written_field) return UserInputLeaf::Exists{*written_field};
    pos_ = start;
    return std::nullopt;
  }
  if (std::optional<UserInputLeaf::Literal> term = term_or_phrase()) {
    term->field_name = std::move(field);
    return UserInputLeaf(std::move(*term));
  }
  pos_ = start;
  return std::nullopt;
}

// A name, blanks, ":", blanks. Special characters are written with a backslash; a backslash
// before any other character after the first stays a backslash. The name is only copied out
// once the ":" is found, since most words are not field names.
std::optional<std::string> Parser::field_name() {
  const size_t start = pos_;
  bool escaped = false;
  while (!at_end()) {
    const DecodedChar c = peek();
    if (c.code_point == '\\') {
      if (pos_ + 1 < text_.size()) {
        const DecodedChar next = decode_utf8(text_, pos_ + 1);
        if (is_field_name_special(next.code_point)) {
          pos_ += 1 + next.length;
          escaped = true;
          continue;
        }
      }
      if (pos_ == start) break;
      ++pos_;
    } else if (is_field_name_special(c.code_point) || (pos_ == start && c.code_point == '-')) {
      break;
    } else {
      pos_ += c.length;
    }
  }
  const std::string_view raw = since(start);
  blanks();
  if (raw.empty() || !eat(':')) {
    pos_ = start;
    return std::nullopt;
  }
  blanks();
  if (!escaped) return std::string(raw);
  std::string name;
  name.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // A backslash goes only where it escapes a special character.
    if (raw[i] == '\\' && i + 1 < raw.size() && is_field_name_special(raw[i + 1])) ++i;
    name += raw[i];
  }
  return name;
}

// The comparison form (">=v", "<=v", "<v", ">v") or the bracket form ("[v TO w}" and the
// like, with "*" for no bound).
std::optional<UserInputLeaf> Parser::range() {
  const size_t start = pos_;
  blanks();
  int sign = -1;  // index into the four signs below
  static constexpr std::string_view kSigns[] = {">=", "<=", "<", ">"};
  for (int i = 0; i < 4 && sign < 0; ++i) {
    if (eat(kSigns[i])) sign = i;
  }
  if (sign >= 0) {
    blanks();
    if (std::optional<std::string> v = range_value()) {
      UserInputLeaf::Range r;
      switch (sign) {
        case 0:
          r.lower = UserInputBound::inclusive(std::move(*v));
          break;
        case 1:
          r.upper = UserInputBound::inclusive(std::move(*v));
          break;
        case 2:
          r.upper = UserInputBound::exclusive(std::move(*v));
          break;
        default:
          r.lower = UserInputBound::exclusive(std::move(*v));
          break;
      }
      return UserInputLeaf(std::move(r));
    }
  }
  pos_ = start;

  const auto fail = [&]() -> std::optional<UserInputLeaf> {
    pos_ = start;
    return std::nullopt;
  };
  bool lower_inclusive;
  if (eat('[')) {
    lower_inclusive = true;
  } else if (eat('{')) {
    lower_inclusive = false;
  } else {
    return fail();
  }
  blanks();
  std::optional<std::string> lower = range_value();
  if (!lower || !blanks1() || !eat("TO") || !blanks1()) return fail();
  std::optional<std::string> upper = range_value();
  if (!upper) return fail();
  blanks();
  bool upper_inclusive;
  if (eat(']')) {
    upper_inclusive = true;
  } else if (eat('}')) {
    upper_inclusive = false;
  } else {
    return fail();
  }
  const auto bound = [](std::string v, bool inclusive) {
    if (v == "*") return UserInputBound::unbounded();
    return inclusive ? UserInputBound::inclusive(std::move(v))
                     : UserInputBound::exclusive(std::move(v));
  };
  UserInputLeaf::Range r;
  r.lower = bound(std::move(*lower), lower_inclusive);
  r.upper = bound(std::move(*upper), upper_inclusive);
  return UserInputLeaf(std::move(r));
}

// A negative number, else a relaxed word (which also covers a lone "*").
std::optional<std::string> Parser::range_value() {
  if (std::optional<std::string_view> n = negative_number()) return std::string(*n);
  if (std::optional<std::string_view> w = relaxed_word()) return std::string(*w);
  return std::nullopt;
}

// One or more characters that are not range-value stops, the first not a grave accent.
std::optional<std::string_view> Parser::relaxed_word() {
  const size_t start = pos_;
  while (!at_end()) {
    const DecodedChar c = peek();
    if (is_range_value_stop(c.code_point) || (pos_ == start && c.code_point == '`')) break;
    pos_ += c.length;
  }
  if (pos_ == start) return std::nullopt;
  return since(start);
}

// "IN", blanks, "[", then terms separated by blanks and a "]" right after the last one (a
// blank before "]" only in an empty set).
std::optional<std::vector<std::string>> Parser::set() {
  const size_t start = pos_;
  blanks();
  if (!eat("IN") || !blanks1() || !eat('[')) {
    pos_ = start;
    return std::nullopt;
  }
  blanks();
  std::vector<std::string> elements;
  if (std::optional<Term> t = simple_term()) {
    elements.push_back(std::move(t->text));
    while (true) {
      const size_t before = pos_;
      if (!blanks1()) break;
      std::optional<Term> next = simple_term();
      if (!next) {
        pos_ = before;
        break;
      }
      elements.push_back(std::move(next->text));
    }
  }
  if (!eat(']')) {
    pos_ = start;
    return std::nullopt;
  }
  return elements;
}

// Blanks and "*", followed (without reading it) by the end or an exists follower.
bool Parser::exists() {
  const size_t start = pos_;
  blanks();
  if (eat('*') && (at_end() || is_exists_follower(peek().code_point))) return true;
  pos_ = start;
  return false;
}

// A simple term, then directly "*" (a prefix) or "~" and a slop that fits in 32 bits.
std::optional<UserInputLeaf::Literal> Parser::term_or_phrase() {
  std::optional<Term> term = simple_term();
  if (!term) return std::nullopt;
  UserInputLeaf::Literal literal;
  literal.phrase = std::move(term->text);
  literal.delimiter = term->delimiter;
  if (eat('*')) {
    literal.prefix = true;
  } else if (next_is('~')) {
    const size_t tilde = pos_++;
    const size_t digits_start = pos_;
    uint64_t slop = 0;
    bool fits = digits();
    for (char d : since(digits_start)) {
      slop = slop * 10 + static_cast<uint64_t>(d - '0');
      if (slop > std::numeric_limits<uint32_t>::max()) {
        fits = false;
        break;
      }
    }
    if (fits) {
      literal.slop = static_cast<uint32_t>(slop);
    } else {
      pos_ = tilde;
    }
  }
  return literal;
}

// A negative number, a single- or double-quoted text, or an unquoted word.
std::optional<Term> Parser::simple_term() {
  if (std::optional<std::string_view> n = negative_number()) {
    return Term{std::string(*n), Delimiter::kUnquoted};
  }
  if (next_is('\'') || next_is('"')) {
    const char quote = text_[pos_];
    std::optional<std::string> q = quoted(quote);
    if (!q) return std::nullopt;
    return Term{std::move(*q), quote == '"' ? Delimiter::kDoubleQuoted : Delimiter::kSingleQuoted};
  }
  if (std::optional<std::string> w = word()) return Term{std::move(*w), Delimiter::kUnquoted};
  return std::nullopt;
}

// "-", digits, and optionally "." and digits; the text as written.
std::optional<std::string_view> Parser::negative_number() {
  const size_t start = pos_;
  if (!eat('-') || !digits()) {
    pos_ = start;
    return std::nullopt;
  }
  const size_t integer_end = pos_;
  if (eat('.') && !digits()) pos_ = integer_end;
  return since(start);
}

// The text between two `quote`s; a backslash gives the character after it.
std::optional<std::string> Parser::quoted(char quote) {
  const size_t start = pos_;
  ++pos_;  // the opening quote
  std::string out;
  while (!at_end()) {
    const char c = text_[pos_];
    if (c == quote) {
      ++pos_;
      return out;
    }
    if (c == '\\') {
      ++pos_;
      if (at_end()) break;
    }
    const uint32_t length = peek().length;
    out.append(text_.substr(pos_, length));
    pos_ += length;
  }
  pos_ = start;
  return std::nullopt;
}

// Characters up to a word stop (a backslash takes the character after it along); not
// starting with "-", and not one of the words "AND", "OR", "NOT", "IN".
std::optional<std::string> Parser::word() {
  const size_t start = pos_;
  bool escaped = false;
  while (!at_end()) {
    const DecodedChar c = peek();
    if (c.code_point == '\\') {
      if (pos_ + 1 >= text_.size()) break;
      ++pos_;
      pos_ += peek().length;
      escaped = true;
      continue;
    }
    if (is_term_stop(c.code_point) || (pos_ == start && c.code_point == '-')) break;
    pos_ += c.length;
  }
  const std::string_view raw = since(start);
  if (raw.empty() || is_keyword(raw)) {
    pos_ = start;
    return std::nullopt;
  }
  return escaped ? interpret_escape(raw) : std::string(raw);
}

}  // namespace

kovadb::Result<UserInputAst, SyntaxFailure> parse_user_input(std::string_view text) {
  if (!is_valid_utf8(text)) return kovadb::unexpected(SyntaxFailure{});
  Parser parser(text);
  parser.skip_blanks();
  if (parser.pos() == text.size()) return UserInputAst();
  std::optional<UserInputAst> result = parser.ast();
  if (!result || parser.too_deep() || parser.pos() != text.size()) {
    return kovadb::unexpected(SyntaxFailure{});
  }
  return std::move(*result);
}

std::optional<std::pair<UserInputAst, std::string_view>> ast(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  Parser parser(text);
  std::optional<UserInputAst> result = parser.ast();
  if (!result || parser.too_deep()) return std::nullopt;
  return std::make_pair(std::move(*result), text.substr(parser.pos()));
}

}  // namespace brennox::query_grammar
