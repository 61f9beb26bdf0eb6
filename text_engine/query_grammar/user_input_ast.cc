/*
 * Builds, rewrites and prints the query tree. Each operation looks at which alternative a node
 * holds and recurses through clauses and boosts until it reaches leaves, so the call depth follows
 * the depth of the tree. Setting a default field changes leaves in place and leaves occur marks
 * and boost factors alone. Printing passes one output string down the tree, and every step appends
 * to it.
 */
#include "text_engine/query_grammar/user_input_ast.h"

#include <fmt/format.h>

namespace brennox::query_grammar {

std::string_view occur_name(Occur occur) {
  switch (occur) {
    case Occur::kShould:
      return "Should";
    case Occur::kMust:
      return "Must";
    case Occur::kMustNot:
      return "MustNot";
  }
  // Reached only for a value outside the enumeration, such as one cast from an integer.
  return "?";
}

// An absent field is what counts, so a field that is present but empty is kept. After one call no
// leaf lacks a field, and a second call with another name changes nothing.
void UserInputLeaf::set_default_field(const std::string& field) {
  if (auto* literal = std::get_if<Literal>(&node_)) {
    if (!literal->field_name) literal->field_name = field;
  } else if (auto* range = std::get_if<Range>(&node_)) {
    if (!range->field) range->field = field;
  } else if (auto* set = std::get_if<Set>(&node_)) {
    if (!set->field) set->field = field;
  } else if (std::holds_alternative<All>(node_)) {
    node_ = Exists{field};
  }
}

UserInputAst::UserInputAst() : node_(Clause{}) {}
UserInputAst::UserInputAst(Node node) : node_(std::move(node)) {}
// Copying clones the whole tree, since each Box copies its pointee. This needs every Box in the
// tree to be filled, which the move operations below preserve.
UserInputAst::UserInputAst(const UserInputAst&) = default;
UserInputAst& UserInputAst::operator=(const UserInputAst&) = default;
// The source is left an empty clause list, so that it stays a valid tree.
UserInputAst::UserInputAst(UserInputAst&& other) noexcept : node_(std::move(other.node_)) {
  // Without this a moved-from leaf or boost would keep its alternative with an empty Box, and
  // copying or printing it would dereference null.
  other.node_ = Clause{};
}
UserInputAst& UserInputAst::operator=(UserInputAst&& other) noexcept {
  // A self-move must stop here, or the reset below would wipe the tree.
  if (this != &other) {
    node_ = std::move(other.node_);
    other.node_ = Clause{};
  }
  return *this;
}
UserInputAst::~UserInputAst() = default;

UserInputAst UserInputAst::clause(std::vector<Item> items) {
  return UserInputAst(Node(Clause{std::move(items)}));
}
UserInputAst UserInputAst::leaf(UserInputLeaf leaf) {
  return UserInputAst(Node(Leaf{Box<UserInputLeaf>(std::move(leaf))}));
}
// Boosts are neither merged nor checked: boosting x by 2 and then by 3 gives two nested nodes,
// printed as Boost(Boost(x, 2), 3).
UserInputAst UserInputAst::boost(UserInputAst inner, double factor) {
  return UserInputAst(Node(Boost{Box<UserInputAst>(std::move(inner)), factor}));
}

void UserInputAst::set_default_field(const std::string& field) {
  if (auto* clause = std::get_if<Clause>(&node_)) {
    for (Item& item : clause->items) item.ast.set_default_field(field);
  } else if (auto* leaf = std::get_if<Leaf>(&node_)) {
    leaf->leaf->set_default_field(field);
  } else if (auto* boost = std::get_if<Boost>(&node_)) {
    boost->inner->set_default_field(field);
  }
}

namespace {

void append_field(std::string& out, const std::optional<std::string>& field) {
  if (field) {
    out += *field;
    out += ':';
  }
}

void append_leaf(std::string& out, const UserInputLeaf& leaf) {
  const UserInputLeaf::Node& node = leaf.node();
  if (const auto* literal = std::get_if<UserInputLeaf::Literal>(&node)) {
    append_field(out, literal->field_name);
    // The same mark goes on both sides of the phrase. The phrase is copied as it is, with no
    // escaping, so the output is meant for reading and comparing, not for parsing back.
    const char* quote = literal->delimiter == Delimiter::kSingleQuoted   ? "'"
                        : literal->delimiter == Delimiter::kDoubleQuoted ? "\""
                                                                         : "";
    out += quote;
    out += literal->phrase;
    out += quote;
    // Doubled braces are literal braces to fmt, so a slop of 2 prints {~2}; a slop of 0 prints
    // nothing.
    if (literal->slop != 0) out += fmt::format("{{~{}}}", literal->slop);
    if (literal->prefix) out += "{*}";
  } else if (std::holds_alternative<UserInputLeaf::All>(node)) {
    out += "All";
  } else if (const auto* range = std::get_if<UserInputLeaf::Range>(&node)) {
    out += "Range(";
    append_field(out, range->field);
    // Square brackets mark included ends and braces excluded ones, while an open side is a bare
    // star with no bracket. An excluded lower bound a with no upper bound gives Range({a TO *).
    switch (range->lower.kind) {
      case UserInputBound::Kind::kInclusive:
        out += '[' + range->lower.value;
        break;
      case UserInputBound::Kind::kExclusive:
        out += '{' + range->lower.value;
        break;
      case UserInputBound::Kind::kUnbounded:
        out += '*';
        break;
    }
    out += " TO ";
    switch (range->upper.kind) {
      case UserInputBound::Kind::kInclusive:
        out += range->upper.value + ']';
        break;
      case UserInputBound::Kind::kExclusive:
        out += range->upper.value + '}';
        break;
      case UserInputBound::Kind::kUnbounded:
        out += '*';
        break;
    }
    out += ')';
  } else if (const auto* set = std::get_if<UserInputLeaf::Set>(&node)) {
    out += "Set(";
    append_field(out, set->field);
    out += '[';
    // Elements are printed unquoted and in stored order, so two sets with the same members in
    // another order print differently. An empty set gives Set([]).
    for (size_t i = 0; i < set->elements.size(); ++i) {
      if (i > 0) out += ", ";
      out += set->elements[i];
    }
    out += "])";
  } else if (const auto* exists = std::get_if<UserInputLeaf::Exists>(&node)) {
    out += "Exists(" + exists->field + ')';
  }
}

// An empty clause list prints Clause[], and a list with one unmarked item a prints
// Clause[(missing, a)].
void append_ast(std::string& out, const UserInputAst& ast) {
  if (const auto* clause = ast.get_if<UserInputAst::Clause>()) {
    out += "Clause[";
    for (size_t i = 0; i < clause->items.size(); ++i) {
      if (i > 0) out += ", ";
      out += '(';
      out += clause->items[i].occur ? occur_name(*clause->items[i].occur) : "missing";
      out += ", ";
      append_ast(out, clause->items[i].ast);
      out += ')';
    }
    out += ']';
  } else if (const auto* leaf = ast.get_if<UserInputAst::Leaf>()) {
    append_leaf(out, *leaf->leaf);
  } else if (const auto* boost = ast.get_if<UserInputAst::Boost>()) {
    out += "Boost(";
    append_ast(out, *boost->inner);
    out += fmt::format(", {})", boost->factor);
  }
}

}  // namespace

std::string canonical_form(const UserInputAst& ast) {
  std::string out;
  append_ast(out, ast);
  return out;
}

// Gives the same text the leaf has inside a tree, as both forms end in append_leaf.
std::string canonical_form(const UserInputLeaf& leaf) {
  std::string out;
  append_leaf(out, leaf);
  return out;
}

}  // namespace brennox::query_grammar
