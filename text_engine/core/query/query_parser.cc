/*
 * Builds a Query from query text in two passes: the user's syntax tree is first resolved against
 * the schema into a LogicalAst, and that tree is then simplified, trimmed and converted into query
 * objects. Resolution recurses through clauses and boosts down to leaves, where text goes through
 * the field's analyzer or a typed value parser to become index terms. Errors are gathered beside
 * the tree instead of stopping the walk, so their order decides which one the caller gets. The
 * conversion must come last, because it has no way to report an error and treats an empty tree as
 * a query that matches nothing.
 */
#include "text_engine/core/query/query_parser.h"

#include <cfloat>
#include <cmath>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/common/debug.h"
#include "text_engine/core/core/json_utils.h"
#include "text_engine/core/query/all_query.h"
#include "text_engine/core/query/boolean_query.h"
#include "text_engine/core/query/expansion_queries.h"
#include "text_engine/core/query/phrase_prefix_query.h"
#include "text_engine/core/query/phrase_query.h"
#include "text_engine/core/query/query_value_parsers.h"
#include "text_engine/core/query/term_query.h"
#include "text_engine/core/schema/document/value.h"
#include "text_engine/core/schema/facet.h"
#include "text_engine/query_grammar/grammar.h"

namespace brennox::query {

namespace {

using query_grammar::UserInputAst;
using query_grammar::UserInputBound;
using query_grammar::UserInputLeaf;
using schema::Field;
using schema::FieldEntry;
using schema::FieldTypeKind;
using schema::Term;
using schema::Type;

// Returns the error without naming a value type, so one call converts to whichever ParseResult the
// enclosing function returns.
template <typename T>
kovadb::Unexpected<QueryParserError> fail(T&& error) {
  return kovadb::unexpected(QueryParserError(std::forward<T>(error)));
}

// Whether a boost factor leaves scores as they are (it rounds to within f32 epsilon of 1).
bool is_unit_boost(float factor) { return std::fabs(factor - 1.0f) < FLT_EPSILON; }

// Both conditions matter, because generate_literals_for_json_object dereferences the options and
// their indexing part without testing them.
bool is_json_with_text_indexing(const FieldEntry& entry) {
  const auto* json = entry.field_type().json_object_options();
  return json != nullptr && json->indexing.has_value();
}

// Stores the bytes as given. Callers that want a match with indexed tokens must run the analyzer
// first.
Term text_term(Field field, std::string_view text) {
  return Term::with_bytes_and_field_and_payload(Type::kStr, field, text);
}

// A JSON path term followed by the string type code and `text`.
Term json_text_term(const Term& path_term, std::string_view text) {
  // Works on a copy, so one path term can serve as the prefix for all tokens of a phrase.
  Term t = path_term;
  const char code = static_cast<char>(Type::kStr);
  // The code is a single char without a terminator, hence the explicit length of 1. It must come
  // before the text, as it marks the bytes after the path as a string and not another type.
  t.append_bytes(std::string_view(&code, 1));
  t.append_bytes(text);
  return t;
}

// The (position, text) of every token the analyzer makes of `text`.
std::vector<std::pair<uint64_t, std::string>> tokens_of(tokenizer::TextAnalyzer& analyzer,
                                                        std::string_view text) {
  std::vector<std::pair<uint64_t, std::string>> out;
  tokenizer::BoxTokenStream stream = analyzer.token_stream(text);
  while (stream->advance()) {
    const tokenizer::Token& token = stream->token();
    // Copies the text, since the result outlives the stream. The position comes from the analyzer
    // and not from a counter, so a gap is kept: tokens at 0 and 2 stay two apart in a phrase even
    // if nothing was emitted for 1.
    out.emplace_back(token.position, token.text);
  }
  return out;
}

// The typed term of a field that is neither text nor JSON, the date as `for_search` asks.
ParseResult<Term> typed_term(Field field, FieldTypeKind kind, std::string_view text,
                             bool date_for_search) {
  // The field's kind alone picks the parser, and text that does not parse becomes the error of
  // that kind. For example, "abc" on a kU64 field gives integer_expected and not a text term.
  switch (kind) {
    case FieldTypeKind::kU64: {
      auto v = parse_u64(text);
      if (!v) return fail(QueryParserError::integer_expected(v.error()));
      return Term::from_field_u64(field, *v);
    }
    case FieldTypeKind::kI64: {
      auto v = parse_i64(text);
      if (!v) return fail(QueryParserError::integer_expected(v.error()));
      return Term::from_field_i64(field, *v);
    }
    case FieldTypeKind::kF64: {
      auto v = parse_f64(text);
      if (!v) return fail(QueryParserError::float_expected(v.error()));
      return Term::from_field_f64(field, *v);
    }
    case FieldTypeKind::kBool: {
      auto v = parse_bool(text);
      if (!v) return fail(QueryParserError::bool_expected(v.error()));
      return Term::from_field_bool(field, *v);
    }
    case FieldTypeKind::kDate: {
      auto v = schema::document::parse_rfc3339(text);
      if (!v) return fail(QueryParserError::date_format_invalid());
      // Literals ask for the search form through compute_logical_ast_for_leaf, while range bounds
      // and set elements ask for the plain form through compute_boundary_term.
      return date_for_search ? Term::from_field_date_for_search(field, *v)
                             : Term::from_field_date(field, *v);
    }
    case FieldTypeKind::kFacet: {
      auto v = schema::Facet::from_text(text);
      if (!v) return fail(QueryParserError::facet_malformed(v.error().display()));
      return Term::with_bytes_and_field_and_payload(Type::kFacet, field, v->encoded_str());
    }
    case FieldTypeKind::kBytes: {
      auto v = decode_base64(text);
      if (!v) return fail(QueryParserError::base64_expected(v.error()));
      return Term::with_bytes_and_field_and_payload(Type::kBytes, field, *v);
    }
    case FieldTypeKind::kIpAddr: {
      auto v = parse_ip_addr(text);
      if (!v) return fail(QueryParserError::ip_malformed());
      return Term::from_field_ip_addr(field, *v);
    }
    case FieldTypeKind::kStr:
    case FieldTypeKind::kJsonObject:
      break;
  }
  // Both callers handle text and JSON before calling, so arriving here is a programming error and
  // not bad user input.
  KOVA_CHECK(false, "typed_term called on a text or JSON field");
  return Term();
}

// The token count picks the literal: none gives an empty list, one gives a term, and two or more
// give a phrase. An empty list is not an error, so a word the analyzer drops simply adds nothing
// to the query.
ParseResult<std::vector<LogicalLiteral>> generate_literals_for_str(
    const tokenizer::TokenizerManager& tokenizers, Field field, const FieldEntry& entry,
    std::string_view phrase, uint32_t slop, bool prefix) {
  // Dereferences the text options and their indexing unchecked, relying on
  // compute_logical_ast_for_leaf having refused fields that are not indexed.
  const schema::TextFieldIndexing& indexing = *entry.field_type().text_options()->indexing;
  const std::string& tokenizer_name = indexing.tokenizer.name();
  std::optional<tokenizer::TextAnalyzer> analyzer = tokenizers.get(tokenizer_name);
  if (!analyzer) return fail(QueryParserError::tokenizer_unknown(tokenizer_name, entry.name()));
  auto tokens = tokens_of(*analyzer, phrase);
  std::vector<LogicalLiteral> out;
  if (tokens.size() < 2) {
    // A prefix phrase needs at least one complete term before the one to extend, so zero or one
    // token is refused here instead of falling back to a plain term.
    if (prefix) return fail(QueryParserError::phrase_needs_two_terms(phrase, tokenizer_name));
    if (tokens.size() == 1) out.emplace_back(text_term(field, tokens[0].second));
    return out;
  }
  // Tested after the short cases, so a field indexed without positions can still be searched by
  // single words. Two tokens or more need positions to check their order and distance.
  if (indexing.record != schema::IndexRecordOption::kWithFreqsAndPositions) {
    return fail(QueryParserError::no_positions_indexed(entry.name()));
  }
  LogicalLiteral::Phrase p;
  p.terms.reserve(tokens.size());
  for (auto& [position, text] : tokens) p.terms.emplace_back(position, text_term(field, text));
  p.slop = slop;
  p.prefix = prefix;
  out.emplace_back(std::move(p));
  return out;
}

// The slop and prefix of the query are not used for JSON fields.
ParseResult<std::vector<LogicalLiteral>> generate_literals_for_json_object(
    const tokenizer::TokenizerManager& tokenizers, Field field, const FieldEntry& entry,
    std::string_view json_path, std::string_view phrase) {
  // As with text fields, the unchecked dereferences rely on the caller's is_indexed test.
  const schema::JsonObjectOptions& options = *entry.field_type().json_object_options();
  const schema::TextFieldIndexing& indexing = *options.indexing;
  const std::string& tokenizer_name = indexing.tokenizer.name();
  std::optional<tokenizer::TextAnalyzer> analyzer = tokenizers.get(tokenizer_name);
  if (!analyzer) return fail(QueryParserError::tokenizer_unknown(tokenizer_name, entry.name()));
  const Term path_term = Term::from_field_json_path(field, json_path, options.expand_dots_enabled);
  std::vector<LogicalLiteral> out;
  // The phrase is tried as a typed value before it is analyzed, and both readings are kept. If it
  // converts and also gives one token, the result holds two literals under the same path, which
  // literal_tree joins with Should, so a document matches whether it stored the value as a string
  // or as that type.
  if (auto typed = core::json_utils::convert_to_fast_value_and_append_to_json_term(
          path_term, phrase, /*truncate_date_for_search=*/true)) {
    out.emplace_back(*std::move(typed));
  }
  auto tokens = tokens_of(*analyzer, phrase);
  // With no token, the typed literal, if any, stands alone.
  if (tokens.size() == 1) {
    out.emplace_back(json_text_term(path_term, tokens[0].second));
  } else if (tokens.size() >= 2) {
    if (indexing.record != schema::IndexRecordOption::kWithFreqsAndPositions) {
      // This fails the whole target, including a typed literal already placed in the output.
      return fail(QueryParserError::no_positions_indexed(entry.name()));
    }
    LogicalLiteral::Phrase p;
    p.terms.reserve(tokens.size());
    for (auto& [position, text] : tokens) {
      // Each token gets the full path prefix again, because a phrase over JSON compares complete
      // terms and not bare words.
      p.terms.emplace_back(position, json_text_term(path_term, text));
    }
    out.emplace_back(std::move(p));
  }
  return out;
}

// The debug form of a list of terms: [Term(...), Term(...)].
std::string debug_terms(const std::vector<Term>& terms) {
  // An empty list gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += ", ";
    out += term_debug_text(terms[i]);
  }
  return out + "]";
}

// Picks the query class from the literal's alternative. Fuzzy settings are looked up for single
// terms only; phrases, ranges and sets on a fuzzy field match exactly as on other fields.
std::unique_ptr<Query> convert_literal(const FuzzyFields& fuzzy_fields, LogicalLiteral literal) {
  struct Visitor {
    const FuzzyFields& fuzzy_fields;
    // The alternatives are taken by mutable reference so their terms can be moved out. The literal
    // is owned by this call, so nobody sees it emptied.
    std::unique_ptr<Query> operator()(Term& term) const {
      // The field must be read before the term is moved into a query below.
      auto it = fuzzy_fields.find(term.field());
      if (it != fuzzy_fields.end()) {
        const Fuzzy& f = it->second;
        return std::make_unique<FuzzyTermQuery>(std::move(term), f.distance,
                                                f.transposition_cost_one, f.prefix);
      }
      // Asks for frequencies, which scoring uses, but not positions, which a single term has no
      // need of.
      return std::make_unique<TermQuery>(std::move(term), schema::IndexRecordOption::kWithFreqs);
    }
    std::unique_ptr<Query> operator()(LogicalLiteral::Phrase& p) const {
      if (p.prefix) {
        return std::make_unique<PhrasePrefixQuery>(
            PhrasePrefixQuery::new_with_offset(std::move(p.terms)));
      }
      // The slop is used for plain phrases alone; the prefix branch above does not pass it on.
      return std::make_unique<PhraseQuery>(
          PhraseQuery::new_with_offset_and_slop(std::move(p.terms), p.slop));
    }
    std::unique_ptr<Query> operator()(LogicalLiteral::Range& r) const {
      return std::make_unique<RangeQuery>(
          common::BoundsRange<Term>{std::move(r.lower), std::move(r.upper)});
    }
    std::unique_ptr<Query> operator()(LogicalLiteral::Set& s) const {
      return std::make_unique<TermSetQuery>(std::move(s.terms));
    }
    std::unique_ptr<Query> operator()(LogicalLiteral::All&) const {
      return std::make_unique<AllQuery>();
    }
  };
  return std::visit(Visitor{fuzzy_fields}, literal.node());
}

// Tells a query that found nothing to search for from one that only excludes. An empty clause
// counts as all negative, so build_query needs both answers. Leaves under MustNot count as well.
bool has_leaf(const LogicalAst& ast) {
  if (ast.get_if<LogicalAst::Leaf>() != nullptr) return true;
  if (const auto* b = ast.get_if<LogicalAst::Boost>()) return has_leaf(*b->inner);
  // A node is a Leaf, a Boost or a Clause, so after the two tests above the pointer cannot be
  // null.
  for (const LogicalAst::Item& item : ast.get_if<LogicalAst::Clause>()->items) {
    if (has_leaf(*item.ast)) return true;
  }
  return false;
}

// REQUIRES: `ast` is trimmed.
std::unique_ptr<Query> convert_trimmed(const FuzzyFields& fuzzy_fields, LogicalAst ast) {
  if (auto* c = ast.get_if<LogicalAst::Clause>()) {
    // trim_ast drops clauses left without items, and convert_to_query, the one caller, runs it
    // first.
    KOVA_CHECK(!c->items.empty(), "Should not be empty after trimming");
    std::vector<BooleanQuery::Clause> clauses;
    clauses.reserve(c->items.size());
    for (LogicalAst::Item& item : c->items) {
      // Recurses through convert_to_query, not through this function, so each child is trimmed
      // again. For a clause's own children this changes nothing, but it keeps the precondition in
      // one place.
      clauses.emplace_back(item.occur, convert_to_query(fuzzy_fields, std::move(*item.ast)));
    }
    return std::make_unique<BooleanQuery>(std::move(clauses));
  }
  if (auto* b = ast.get_if<LogicalAst::Boost>()) {
    // trim_ast does not look inside a boost, so the trimming done by convert_to_query is essential
    // here. A boost around an empty clause becomes a BoostQuery over an EmptyQuery instead of
    // tripping the check above.
    return std::make_unique<BoostQuery>(convert_to_query(fuzzy_fields, std::move(*b->inner)),
                                        b->factor);
  }
  return convert_literal(fuzzy_fields, std::move(*ast.get_if<LogicalAst::Leaf>()->literal));
}

}  // namespace

// ---- QueryParser

QueryParser::QueryParser(schema::Schema schema, std::vector<schema::Field> default_fields,
                         tokenizer::TokenizerManager tokenizer_manager)
    : schema_(std::move(schema)),
      default_fields_(std::move(default_fields)),
      tokenizer_manager_(std::move(tokenizer_manager)) {}

QueryParser QueryParser::for_index(const schema::Schema& schema,
                                   std::vector<schema::Field> default_fields,
                                   const tokenizer::TokenizerManager& tokenizer_manager) {
  // The schema and tokenizer manager are copied into the parser, so it does not refer to the
  // caller's objects.
  return QueryParser(schema, std::move(default_fields), tokenizer_manager);
}

ParseResult<std::unique_ptr<Query>> QueryParser::parse_query(std::string_view query) const {
  auto user_ast = query_grammar::parse_user_input(query);
  // The grammar's own error is replaced by one that carries the query text.
  if (!user_ast) return fail(QueryParserError::syntax_error(query));
  return build_query(*std::move(user_ast));
}

ParseResult<std::unique_ptr<Query>> QueryParser::build_query(UserInputAst user_ast) const {
  // Consumes the user tree and returns a tree even when errors were met, so the checks below have
  // something to look at.
  auto [ast, errors] = compute_logical_ast_with_occur_lenient(std::move(user_ast));
  // A tree without any leaf (a blank query, or only words the analyzer drops) searches nothing
  // and excludes nothing: it becomes EmptyQuery below rather than an error.
  if (has_leaf(ast) && all_negative(ast)) {
    // Appended last, so an error from resolving a leaf takes precedence. A clause holding one
    // MustNot leaf has a leaf and is all negative, so it ends here; adding a Should leaf beside it
    // makes all_negative false.
    errors.push_back(QueryParserError::only_excluding_terms());
  }
  if (!errors.empty()) return kovadb::unexpected(std::move(errors.front()));
  // Reached only without errors. Simplifying comes after the all_negative test, which therefore
  // judges the tree as the user wrote it.
  return convert_to_query(fuzzy_fields_, std::move(ast).simplify());
}

std::pair<LogicalAst, std::vector<QueryParserError>>
QueryParser::compute_logical_ast_with_occur_lenient(UserInputAst ast) const {
  std::vector<QueryParserError> errors;
  if (auto* clause = ast.get_if<UserInputAst::Clause>()) {
    std::vector<std::pair<Occur, LogicalAst>> items;
    items.reserve(clause->items.size());
    for (UserInputAst::Item& item : clause->items) {
      auto [sub, sub_errors] = compute_logical_ast_with_occur_lenient(std::move(item.ast));
      // An explicit mark wins. The parser-wide default fills in only where the grammar left none,
      // so "a b" under conjunction makes both words Must.
      items.emplace_back(item.occur.value_or(default_occur()), std::move(sub));
      // Appending after each child keeps the errors in left-to-right order, which makes
      // errors.front() the leftmost one in the query.
      for (QueryParserError& e : sub_errors) errors.push_back(std::move(e));
    }
    return {LogicalAst::clause(std::move(items)), std::move(errors)};
  }
  if (auto* boost = ast.get_if<UserInputAst::Boost>()) {
    auto [sub, sub_errors] = compute_logical_ast_with_occur_lenient(std::move(*boost->inner));
    // A factor beyond the f32 range (the grammar reads too many digits as infinity) would
    // make every score of its clause infinite.
    if (!(std::fabs(boost->factor) <= FLT_MAX)) {
      // The test is written as a negated <= so that NaN is caught too; comparing with > would let
      // it through. The clause is kept without its boost, but the error makes build_query fail.
      sub_errors.push_back(
          QueryParserError::float_expected(ParseFloatError{ParseFloatError::Kind::kInvalid}));
      return {std::move(sub), std::move(sub_errors)};
    }
    // The range check above must come before this narrowing. A factor within epsilon of 1, such as
    // 1.00000001, adds no node, while 1.5, 0 and negative factors are kept.
    const float factor = static_cast<float>(boost->factor);
    if (is_unit_boost(factor)) return {std::move(sub), std::move(sub_errors)};
    return {LogicalAst::boost(std::move(sub), factor), std::move(sub_errors)};
  }
  auto& leaf = std::get<UserInputAst::Leaf>(ast.node());
  auto [tree, leaf_errors] = compute_logical_ast_from_leaf_lenient(std::move(*leaf.leaf));
  // A leaf without a tree becomes an empty tree, so the parent clause can hold an item in its
  // place until trim_ast removes it.
  return {tree ? std::move(*tree) : LogicalAst(), std::move(leaf_errors)};
}

std::pair<std::optional<LogicalAst>, std::vector<QueryParserError>>
QueryParser::compute_logical_ast_from_leaf_lenient(UserInputLeaf leaf) const {
  std::vector<QueryParserError> errors;
  std::optional<LogicalAst> tree;
  if (auto* literal = std::get_if<UserInputLeaf::Literal>(&leaf.node())) {
    tree = literal_tree(std::move(*literal), errors);
  } else if (std::holds_alternative<UserInputLeaf::All>(leaf.node())) {
    tree = LogicalAst::leaf(LogicalLiteral::All{});
  } else if (auto* range = std::get_if<UserInputLeaf::Range>(&leaf.node())) {
    tree = range_tree(std::move(*range), errors);
  } else if (auto* set = std::get_if<UserInputLeaf::Set>(&leaf.node())) {
    tree = set_tree(std::move(*set), errors);
  } else {
    // Literal, All, Range and Set are handled above, so what remains is the exists form, which is
    // refused with an error and no tree.
    errors.push_back(QueryParserError::unsupported_query("Exists query is not supported."));
  }
  return {std::move(tree), std::move(errors)};
}

// Works in two stages: choose the fields to search, then build literals for each of them. No
// usable target gives nullopt with an error, while targets that yield no literal give an empty
// tree; the caller treats both trees alike.
std::optional<LogicalAst> QueryParser::literal_tree(UserInputLeaf::Literal literal,
                                                    std::vector<QueryParserError>& errors) const {
  struct Target {
    Field field;
    std::string json_path;
  };
  std::vector<Target> targets;
  if (literal.field_name) {
    const std::string& name = *literal.field_name;
    if (auto found = schema_.find_field(name)) {
      // find_field may match a leading part of the name and return the rest as a path inside a
      // JSON field. For a plain field name the rest is empty.
      targets.push_back({found->first, std::string(found->second)});
    } else {
      for (Field f : default_fields_) {
        // An unknown name is retried as a path inside the default JSON fields. With a text-indexed
        // JSON field attrs among the defaults, color:red searches path color in attrs if the
        // schema has no field color.
        if (is_json_with_text_indexing(schema_.get_field_entry(f))) targets.push_back({f, name});
      }
      if (targets.empty()) {
        errors.push_back(QueryParserError::field_does_not_exist(name));
        return std::nullopt;
      }
    }
  } else {
    if (default_fields_.empty()) {
      errors.push_back(QueryParserError::no_default_field());
      return std::nullopt;
    }
    // The path is empty, so a JSON field among the defaults is searched at its root.
    for (Field f : default_fields_) targets.push_back({f, std::string()});
  }

  std::vector<LogicalAst> trees;
  // Held back from the caller's list, because one field failing is normal when several are
  // searched. With a text field title and a kU64 field year as defaults, "shoes" cannot be read as
  // a number for year, yet title yields a term and the error is dropped.
  std::vector<QueryParserError> target_errors;
  for (const Target& target : targets) {
    auto literals = compute_logical_ast_for_leaf(target.field, target.json_path, literal.phrase,
                                                 literal.slop, literal.prefix);
    if (!literals) {
      target_errors.push_back(std::move(literals).error());
      continue;
    }
    auto boost = field_boosts_.find(target.field);
    for (LogicalLiteral& lit : *literals) {
      LogicalAst tree = LogicalAst::leaf(std::move(lit));
      // Boosts wrap the individual literals, since different fields joined below may carry
      // different factors.
      if (boost != field_boosts_.end() && !is_unit_boost(boost->second)) {
        tree = LogicalAst::boost(std::move(tree), boost->second);
      }
      trees.push_back(std::move(tree));
    }
  }
  // Here the held errors count. If there are none, the analyzers dropped all the text, and an
  // empty tree without error is returned.
  if (trees.empty()) {
    for (QueryParserError& e : target_errors) errors.push_back(std::move(e));
    return LogicalAst();
  }
  if (trees.size() == 1) return std::move(trees.front());
  std::vector<std::pair<Occur, LogicalAst>> items;
  items.reserve(trees.size());
  // Should is used whatever the conjunction default says: that setting joins the user's words,
  // while a match in one field is enough for a single word.
  for (LogicalAst& t : trees) items.emplace_back(Occur::kShould, std::move(t));
  return LogicalAst::clause(std::move(items));
}

// Takes one explicit field; unlike literal_tree, it does not fall back to the default fields.
std::optional<LogicalAst> QueryParser::range_tree(UserInputLeaf::Range range,
                                                  std::vector<QueryParserError>& errors) const {
  if (!range.field) {
    errors.push_back(
        QueryParserError::unsupported_query("Range query need to target a specific field."));
    return std::nullopt;
  }
  auto found = schema_.find_field(*range.field);
  if (!found) {
    errors.push_back(QueryParserError::field_does_not_exist(*range.field));
    return std::nullopt;
  }
  const auto [field, json_path] = *found;
  auto bound = [&](const UserInputBound& b) -> common::Bound<Term> {
    // An open end may come from the grammar's kind or as the value "*", and both skip term
    // building, so "*" is not parsed as a number or date.
    if (b.kind == UserInputBound::Kind::kUnbounded || b.value == "*") {
      return common::Bound<Term>::unbounded();
    }
    auto term = compute_boundary_term(field, json_path, b.value);
    if (!term) {
      errors.push_back(std::move(term).error());
      // Stands in for the failed bound so that the other one is still examined. The recorded error
      // keeps the resulting range from reaching a query.
      return common::Bound<Term>::unbounded();
    }
    return b.kind == UserInputBound::Kind::kInclusive
               ? common::Bound<Term>::included(*std::move(term))
               : common::Bound<Term>::excluded(*std::move(term));
  };
  // The lower bound goes first so that its error is the one reported when both are bad. For 5 to
  // abc on a kU64 field, the lower bound becomes a term and the upper one records
  // integer_expected.
  common::Bound<Term> lower = bound(range.lower);
  common::Bound<Term> upper = bound(range.upper);
  // With both ends open there is no term to compare with, so no leaf is made.
  if (lower.is_unbounded() && upper.is_unbounded()) return std::nullopt;
  return LogicalAst::leaf(LogicalLiteral::Range{std::move(lower), std::move(upper)});
}

std::optional<LogicalAst> QueryParser::set_tree(UserInputLeaf::Set set,
                                                std::vector<QueryParserError>& errors) const {
  if (!set.field) {
    errors.push_back(
        QueryParserError::unsupported_query("Set query need to target a specific field."));
    return std::nullopt;
  }
  auto found = schema_.find_field(*set.field);
  if (!found) {
    errors.push_back(QueryParserError::field_does_not_exist(*set.field));
    return std::nullopt;
  }
  LogicalLiteral::Set literal;
  literal.terms.reserve(set.elements.size());
  for (const std::string& element : set.elements) {
    auto term = compute_boundary_term(found->first, found->second, element);
    if (term) {
      literal.terms.push_back(*std::move(term));
    } else {
      // A bad element is recorded and skipped, and the loop goes on, so all bad elements end up in
      // the error list.
      errors.push_back(std::move(term).error());
    }
  }
  // A set with no elements still makes a leaf, so has_leaf sees it as something to search.
  return LogicalAst::leaf(std::move(literal));
}

ParseResult<std::vector<LogicalLiteral>> QueryParser::compute_logical_ast_for_leaf(
    Field field, std::string_view json_path, std::string_view phrase, uint32_t slop,
    bool prefix) const {
  const FieldEntry& entry = schema_.get_field_entry(field);
  const FieldTypeKind kind = entry.field_type().kind();
  // Must precede the switch, because both literal generators rely on the field having indexing
  // options.
  if (!entry.is_indexed()) return fail(QueryParserError::field_not_indexed(entry.name()));
  // A path makes sense only inside JSON. Elsewhere the joined name, such as title.sub, is reported
  // as a field that does not exist.
  if (!json_path.empty() && kind != FieldTypeKind::kJsonObject) {
    return fail(
        QueryParserError::field_does_not_exist(entry.name() + "." + std::string(json_path)));
  }
  switch (kind) {
    case FieldTypeKind::kStr:
      return generate_literals_for_str(tokenizer_manager_, field, entry, phrase, slop, prefix);
    case FieldTypeKind::kJsonObject:
      return generate_literals_for_json_object(tokenizer_manager_, field, entry, json_path, phrase);
    default:
      break;
  }
  // The remaining kinds give exactly one literal from the whole phrase; slop and prefix have no
  // effect on them.
  auto term = typed_term(field, kind, phrase, /*date_for_search=*/true);
  if (!term) return kovadb::unexpected(std::move(term).error());
  std::vector<LogicalLiteral> out;
  out.emplace_back(*std::move(term));
  return out;
}

// Unlike a literal, a bound or set element must come out as exactly one term, so text that could
// be read in several ways is settled or refused here.
ParseResult<Term> QueryParser::compute_boundary_term(Field field, std::string_view json_path,
                                                     std::string_view text) const {
  const FieldEntry& entry = schema_.get_field_entry(field);
  const schema::FieldType& type = entry.field_type();
  const FieldTypeKind kind = type.kind();
  // Wider than the test for literals: most kinds may be indexed or fast. Bytes must be indexed,
  // and facets pass in either case.
  const bool available = kind == FieldTypeKind::kBytes   ? entry.is_indexed()
                         : kind == FieldTypeKind::kFacet ? true
                                                         : entry.is_indexed() || entry.is_fast();
  if (!available) return fail(QueryParserError::field_not_indexed(entry.name()));
  if (!json_path.empty() && kind != FieldTypeKind::kJsonObject) {
    return fail(QueryParserError::unsupported_query(
        fmt::format("Json path is not supported for field {}", common::debug_str(entry.name()))));
  }
  if (kind == FieldTypeKind::kStr) {
    const std::string tokenizer_name(type.indexing_tokenizer());
    std::optional<tokenizer::TextAnalyzer> analyzer = tokenizer_manager_.get(tokenizer_name);
    if (!analyzer) return fail(QueryParserError::tokenizer_unknown(tokenizer_name, entry.name()));
    // The bound goes through the analyzer so that it compares with terms in their indexed form.
    auto tokens = tokens_of(*analyzer, text);
    std::vector<Term> terms;
    terms.reserve(tokens.size());
    for (auto& [position, token_text] : tokens) terms.push_back(text_term(field, token_text));
    if (terms.size() == 1) return std::move(terms.front());
    // Text that yields no token is refused here as well, since there is no term to compare with.
    return fail(QueryParserError::unsupported_query(
        fmt::format("Range query boundary cannot have multiple tokens: {} [{}].",
                    common::debug_str(text), debug_terms(terms))));
  }
  if (kind == FieldTypeKind::kJsonObject) {
    const schema::JsonObjectOptions& options = *type.json_object_options();
    Term path_term = Term::from_field_json_path(field, json_path, options.expand_dots_enabled);
    // The typed reading wins outright here, where a literal would keep both. The date is not
    // truncated, so the bound keeps its full precision.
    if (auto typed = core::json_utils::convert_to_fast_value_and_append_to_json_term(
            path_term, text, /*truncate_date_for_search=*/false)) {
      return *std::move(typed);
    }
    // The text is used whole, without the analyzer, so several words are accepted here, unlike in
    // a text field.
    return json_text_term(path_term, text);
  }
  return typed_term(field, kind, text, /*date_for_search=*/false);
}

// ---- Tree steps

bool all_negative(const LogicalAst& ast) {
  if (ast.get_if<LogicalAst::Leaf>() != nullptr) return false;
  if (const auto* b = ast.get_if<LogicalAst::Boost>()) return all_negative(*b->inner);
  for (const LogicalAst::Item& item : ast.get_if<LogicalAst::Clause>()->items) {
    // An element spoils the result only if it is not MustNot and holds something positive. Must a
    // with MustNot b gives false; a Should clause that holds just MustNot a, next to MustNot b,
    // gives true.
    if (item.occur != Occur::kMustNot && !all_negative(*item.ast)) return false;
  }
  return true;
}

std::optional<LogicalAst> trim_ast(LogicalAst ast) {
  auto* c = ast.get_if<LogicalAst::Clause>();
  // Leaves and boosts are returned as they are.
  if (c == nullptr) return ast;
  std::vector<std::pair<Occur, LogicalAst>> kept;
  kept.reserve(c->items.size());
  for (LogicalAst::Item& item : c->items) {
    // Children are trimmed before their parent is judged, so emptiness travels upward: a clause
    // holding only empty clauses disappears too. Kept items retain their order and occur.
    if (auto sub = trim_ast(std::move(*item.ast))) kept.emplace_back(item.occur, *std::move(sub));
  }
  if (kept.empty()) return std::nullopt;
  return LogicalAst::clause(std::move(kept));
}

std::unique_ptr<Query> convert_to_query(const FuzzyFields& fuzzy_fields, LogicalAst ast) {
  std::optional<LogicalAst> trimmed = trim_ast(std::move(ast));
  // Covers blank queries and text the analyzers drop entirely: the caller gets a query object
  // without matches, not a null pointer.
  if (!trimmed) return std::make_unique<EmptyQuery>();
  return convert_trimmed(fuzzy_fields, *std::move(trimmed));
}

}  // namespace brennox::query
