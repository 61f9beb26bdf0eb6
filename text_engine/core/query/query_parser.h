// QueryParser: turns the query string of a text search into a Query over one schema. The
// grammar reads the string, the parser resolves each leaf against the schema (field names,
// typed values, analyzers), refuses a query of excluded clauses only, simplifies the tree and
// builds the query kinds. Any error fails the whole parse with the first error met.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/common/result.h"
#include "text_engine/core/query/logical_ast.h"
#include "text_engine/core/query/query.h"
#include "text_engine/core/query/query_parser_error.h"
#include "text_engine/core/schema/schema.h"
#include "text_engine/core/schema/term.h"
#include "text_engine/core/tokenizer/tokenizer.h"
#include "text_engine/query_grammar/user_input_ast.h"

namespace brennox::query {

// How the terms of a fuzzy field match: within `distance` edits, counting a swap of two
// adjacent characters as one edit when `transposition_cost_one`, and followed by any suffix
// when `prefix`.
struct Fuzzy {
  bool prefix = false;
  uint8_t distance = 1;
  bool transposition_cost_one = true;
};

using FuzzyFields = std::unordered_map<schema::Field, Fuzzy>;

template <typename T>
using ParseResult = kovadb::Result<T, QueryParserError>;

// Read-only once configured: any number of threads may parse with one parser at once.
class QueryParser {
 public:
  QueryParser(schema::Schema schema, std::vector<schema::Field> default_fields,
              tokenizer::TokenizerManager tokenizer_manager);

  // A parser with conjunction off, no field boosts and no fuzzy fields.
  static QueryParser for_index(const schema::Schema& schema,
                               std::vector<schema::Field> default_fields,
                               const tokenizer::TokenizerManager& tokenizer_manager);

  // Configuration, before the parser is shared: a clause without mark or operator becomes Must
  // instead of Should; the terms of `field` score times `boost`; the terms of `field` match
  // fuzzily.
  void set_conjunction_by_default() { conjunction_by_default_ = true; }
  void set_field_boost(schema::Field field, float boost) { field_boosts_[field] = boost; }
  void set_field_fuzzy(schema::Field field, bool prefix, uint8_t distance,
                       bool transposition_cost_one) {
    fuzzy_fields_[field] = Fuzzy{prefix, distance, transposition_cost_one};
  }

  // The query of `query`, or the first error met.
  ParseResult<std::unique_ptr<Query>> parse_query(std::string_view query) const;
  // parse_query after the grammar: the query of a tree parse_user_input made, or the first error
  // met. For callers that look at the tree before the parser resolves it.
  ParseResult<std::unique_ptr<Query>> build_query(query_grammar::UserInputAst ast) const;

  // ---- The steps of parse_query, in the order it runs them.

  // The resolved tree and every error met, in order (clauses left to right, depth first).
  std::pair<LogicalAst, std::vector<QueryParserError>> compute_logical_ast_with_occur_lenient(
      query_grammar::UserInputAst ast) const;
  // One leaf: its tree, if any, and its errors in the order met.
  std::pair<std::optional<LogicalAst>, std::vector<QueryParserError>>
  compute_logical_ast_from_leaf_lenient(query_grammar::UserInputLeaf leaf) const;
  // The literals of a term or phrase on one field (and path inside a JSON field).
  ParseResult<std::vector<LogicalLiteral>> compute_logical_ast_for_leaf(schema::Field field,
                                                                        std::string_view json_path,
                                                                        std::string_view phrase,
                                                                        uint32_t slop,
                                                                        bool prefix) const;
  // The one term of a range bound or set element.
  ParseResult<schema::Term> compute_boundary_term(schema::Field field, std::string_view json_path,
                                                  std::string_view text) const;

  const schema::Schema& schema() const { return schema_; }
  const std::vector<schema::Field>& default_fields() const { return default_fields_; }
  bool conjunction_by_default() const { return conjunction_by_default_; }

 private:
  Occur default_occur() const { return conjunction_by_default_ ? Occur::kMust : Occur::kShould; }
  std::optional<LogicalAst> literal_tree(query_grammar::UserInputLeaf::Literal literal,
                                         std::vector<QueryParserError>& errors) const;
  std::optional<LogicalAst> range_tree(query_grammar::UserInputLeaf::Range range,
                                       std::vector<QueryParserError>& errors) const;
  std::optional<LogicalAst> set_tree(query_grammar::UserInputLeaf::Set set,
                                     std::vector<QueryParserError>& errors) const;

  schema::Schema schema_;
  std::vector<schema::Field> default_fields_;
  tokenizer::TokenizerManager tokenizer_manager_;
  std::unordered_map<schema::Field, float> field_boosts_;
  FuzzyFields fuzzy_fields_;
  bool conjunction_by_default_ = false;
};

// Whether the tree only excludes: a Leaf never; a Boost when its inside does; a Clause when
// every element is MustNot or only excludes (so an empty clause does).
bool all_negative(const LogicalAst& ast);

// The tree without empty clauses, or nothing when nothing remains. The inside of a Boost is
// left alone.
std::optional<LogicalAst> trim_ast(LogicalAst ast);

// The query of a resolved tree; an empty tree gives EmptyQuery.
std::unique_ptr<Query> convert_to_query(const FuzzyFields& fuzzy_fields, LogicalAst ast);

}  // namespace brennox::query
