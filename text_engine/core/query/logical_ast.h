// LogicalAst: a query tree resolved against a schema, between the user tree of the grammar and
// the query kinds. Leaves hold terms; clauses and boosts keep the shape the user wrote.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "text_engine/common/bounds.h"
#include "text_engine/core/schema/term.h"
#include "text_engine/query_grammar/user_input_ast.h"

namespace brennox::query {

using Occur = query_grammar::Occur;

class LogicalLiteral {
 public:
  struct Phrase {
    std::vector<std::pair<uint64_t, schema::Term>> terms;  // (position, term), token order
    uint32_t slop = 0;
    bool prefix = false;
    bool operator==(const Phrase&) const = default;
  };
  struct Range {
    common::Bound<schema::Term> lower;
    common::Bound<schema::Term> upper;
    bool operator==(const Range&) const = default;
  };
  struct Set {
    std::vector<schema::Term> terms;  // in the order written
    bool operator==(const Set&) const = default;
  };
  struct All {
    bool operator==(const All&) const = default;
  };
  using Node = std::variant<schema::Term, Phrase, Range, Set, All>;

  LogicalLiteral(schema::Term v) : node_(std::move(v)) {}  // NOLINT: implicit by design
  LogicalLiteral(Phrase v) : node_(std::move(v)) {}        // NOLINT
  LogicalLiteral(Range v) : node_(std::move(v)) {}         // NOLINT
  LogicalLiteral(Set v) : node_(std::move(v)) {}           // NOLINT
  LogicalLiteral(All v) : node_(v) {}                      // NOLINT

  const Node& node() const { return node_; }
  Node& node() { return node_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&node_);
  }

  // Term(...), "Term(...) Term(...)"~2, "..."*, [Included(Term(...)) TO Unbounded], IN [..], *
  std::string debug_string() const;
  bool operator==(const LogicalLiteral&) const = default;

 private:
  Node node_;
};

class LogicalAst {
 public:
  struct Item {
    Occur occur;
    query_grammar::Box<LogicalAst> ast;
    bool operator==(const Item& o) const { return occur == o.occur && *ast == *o.ast; }
  };
  struct Clause {
    std::vector<Item> items;  // in query order
  };
  struct Leaf {
    query_grammar::Box<LogicalLiteral> literal;
  };
  struct Boost {
    query_grammar::Box<LogicalAst> inner;
    float factor;
  };
  using Node = std::variant<Clause, Leaf, Boost>;

  // An empty clause, the tree of nothing to search.
  LogicalAst() : node_(Clause{}) {}
  static LogicalAst clause(std::vector<std::pair<Occur, LogicalAst>> items);
  static LogicalAst leaf(LogicalLiteral literal);
  static LogicalAst boost(LogicalAst inner, float factor);

  const Node& node() const { return node_; }
  Node& node() { return node_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&node_);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&node_);
  }
  bool is_empty_clause() const;

  // Splices a Should or Must sub-clause whose elements all share its occur into the parent, in
  // place; the inside of a boost and clauses under MustNot stay as they are.
  LogicalAst simplify() &&;

  // (+Term(...) -Term(...))  (Term(...))^2  Term(...)
  std::string debug_string() const;
  bool operator==(const LogicalAst& other) const;

 private:
  explicit LogicalAst(Node node) : node_(std::move(node)) {}
  Node node_;
};

}  // namespace brennox::query
