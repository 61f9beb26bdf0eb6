/*
 * Builds, flattens, prints and compares resolved query trees. The factories move each child into a
 * box inside its parent node, and simplify() consumes one tree to return another. Printing and
 * comparison recurse down to the literals, testing for a clause, then a leaf, and taking what
 * remains as a boost.
 */
#include "text_engine/core/query/logical_ast.h"

#include <fmt/format.h>

#include "text_engine/core/query/term_query.h"

namespace brennox::query {

namespace {

std::string occur_mark(Occur occur) {
  switch (occur) {
    case Occur::kShould:
      return "";
    case Occur::kMust:
      return "+";
    case Occur::kMustNot:
      return "-";
  }
  return "";
}

}  // namespace

std::string LogicalLiteral::debug_string() const {
  struct Visitor {
    std::string operator()(const schema::Term& t) const { return term_debug_text(t); }
    std::string operator()(const Phrase& p) const {
      std::string out = "\"";
      for (size_t i = 0; i < p.terms.size(); ++i) {
        if (i > 0) out += ' ';
        // Positions are left out, so phrases that differ only in them print alike yet compare
        // unequal.
        out += term_debug_text(p.terms[i].second);
      }
      out += '"';
      if (p.slop > 0) out += fmt::format("~{}", p.slop);
      if (p.prefix) out += '*';
      return out;
    }
    std::string operator()(const Range& r) const {
      auto show = [](const schema::Term& t) { return term_debug_text(t); };
      return "[" + r.lower.debug_string(show) + " TO " + r.upper.debug_string(show) + "]";
    }
    std::string operator()(const Set& s) const {
      std::string out = "IN [";
      for (size_t i = 0; i < s.terms.size(); ++i) {
        if (i > 0) out += ' ';
        out += term_debug_text(s.terms[i]);
      }
      return out + "]";
    }
    std::string operator()(const All&) const { return "*"; }
  };
  return std::visit(Visitor{}, node_);
}

LogicalAst LogicalAst::clause(std::vector<std::pair<Occur, LogicalAst>> items) {
  Clause c;
  c.items.reserve(items.size());
  for (auto& [occur, ast] : items) {
    c.items.push_back(Item{occur, query_grammar::Box<LogicalAst>(std::move(ast))});
  }
  return LogicalAst(Node(std::move(c)));
}

LogicalAst LogicalAst::leaf(LogicalLiteral literal) {
  return LogicalAst(Node(Leaf{query_grammar::Box<LogicalLiteral>(std::move(literal))}));
}

LogicalAst LogicalAst::boost(LogicalAst inner, float factor) {
  return LogicalAst(Node(Boost{query_grammar::Box<LogicalAst>(std::move(inner)), factor}));
}

// A boost around an empty clause does not count as empty.
bool LogicalAst::is_empty_clause() const {
  const Clause* c = get_if<Clause>();
  return c != nullptr && c->items.empty();
}

// Works from the bottom up: children are flattened first, so nested clauses collapse in one pass.
// (+(+a +b) c) becomes (+a +b c), while (+(a b)) keeps its inner clause because Should differs
// from Must. The root stays a clause even with one item left.
LogicalAst LogicalAst::simplify() && {
  Clause* c = get_if<Clause>();
  if (c == nullptr) return std::move(*this);
  Clause out;
  out.items.reserve(c->items.size());
  for (Item& item : c->items) {
    LogicalAst sub = std::move(*item.ast).simplify();
    Clause* inner = sub.get_if<Clause>();
    // MustNot is left out because splicing -(-a) would turn a double negative into -a. An empty
    // inner clause has no element to stop the splice, so under Should or Must it vanishes.
    bool splice = inner != nullptr && item.occur != Occur::kMustNot;
    if (splice) {
      for (const Item& e : inner->items) {
        if (e.occur != item.occur) {
          splice = false;
          break;
        }
      }
    }
    if (splice) {
      for (Item& e : inner->items) out.items.push_back(std::move(e));
    } else {
      out.items.push_back(Item{item.occur, query_grammar::Box<LogicalAst>(std::move(sub))});
    }
  }
  return LogicalAst(Node(std::move(out)));
}

std::string LogicalAst::debug_string() const {
  if (const Clause* c = get_if<Clause>()) {
    std::string out = "(";
    for (size_t i = 0; i < c->items.size(); ++i) {
      if (i > 0) out += ' ';
      out += occur_mark(c->items[i].occur) + c->items[i].ast->debug_string();
    }
    return out + ")";
  }
  if (const Leaf* l = get_if<Leaf>()) return l->literal->debug_string();
  const Boost& b = std::get<Boost>(node_);
  return fmt::format("({})^{}", b.inner->debug_string(), b.factor);
}

bool LogicalAst::operator==(const LogicalAst& other) const {
  // Equal indexes mean the same kind of node, so the std::get calls on other below cannot throw.
  // Items compare in order, through their boxes: (a b) differs from (b a).
  if (node_.index() != other.node_.index()) return false;
  if (const Clause* c = get_if<Clause>()) return c->items == std::get<Clause>(other.node_).items;
  if (const Leaf* l = get_if<Leaf>()) return *l->literal == *std::get<Leaf>(other.node_).literal;
  const Boost& a = std::get<Boost>(node_);
  const Boost& b = std::get<Boost>(other.node_);
  return a.factor == b.factor && *a.inner == *b.inner;
}

}  // namespace brennox::query
