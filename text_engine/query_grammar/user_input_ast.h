// The syntax tree of a text-search query as the user wrote it: clauses with occur marks,
// boosts, and leaves (terms and phrases, match-all, ranges, sets, exists). The tree owns all
// its text; copies are deep.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brennox::query_grammar {

// How a clause takes part in a boolean query: no mark, "+" or "-" in the query text.
enum class Occur : uint8_t { kShould = 0, kMust = 1, kMustNot = 2 };

// "Should", "Must" or "MustNot".
std::string_view occur_name(Occur occur);

// How the text of a term or phrase was written.
enum class Delimiter : uint8_t { kSingleQuoted, kDoubleQuoted, kUnquoted };

// One side of a user range.
struct UserInputBound {
  enum class Kind : uint8_t { kInclusive, kExclusive, kUnbounded };
  Kind kind = Kind::kUnbounded;
  std::string value;  // empty when unbounded

  static UserInputBound inclusive(std::string v) { return {Kind::kInclusive, std::move(v)}; }
  static UserInputBound exclusive(std::string v) { return {Kind::kExclusive, std::move(v)}; }
  static UserInputBound unbounded() { return {}; }
  bool operator==(const UserInputBound&) const = default;
};

// A value on the heap with value semantics: copying copies the pointee. Never null.
template <typename T>
class Box {
 public:
  explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  // A moved-from box holds nothing and may only be assigned to or destroyed.
  Box(Box&&) noexcept = default;
  Box& operator=(Box&&) noexcept = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

// One leaf of the user tree.
class UserInputLeaf {
 public:
  struct Literal {
    std::optional<std::string> field_name;
    std::string phrase;  // unescaped text of the term or phrase
    Delimiter delimiter = Delimiter::kUnquoted;
    uint32_t slop = 0;
    bool prefix = false;
  };
  struct All {};
  struct Range {
    std::optional<std::string> field;
    UserInputBound lower;
    UserInputBound upper;
  };
  struct Set {
    std::optional<std::string> field;
    std::vector<std::string> elements;  // in the order written
  };
  struct Exists {
    std::string field;
  };
  using Node = std::variant<Literal, All, Range, Set, Exists>;

  UserInputLeaf(Literal v) : node_(std::move(v)) {}  // NOLINT: implicit by design
  UserInputLeaf(All v) : node_(v) {}                 // NOLINT
  UserInputLeaf(Range v) : node_(std::move(v)) {}    // NOLINT
  UserInputLeaf(Set v) : node_(std::move(v)) {}      // NOLINT
  UserInputLeaf(Exists v) : node_(std::move(v)) {}   // NOLINT

  const Node& node() const { return node_; }
  Node& node() { return node_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&node_);
  }

  // Gives `field` to a literal, range or set without a field, and turns All into Exists of
  // `field`; leaves with a field and Exists stay as they are.
  void set_default_field(const std::string& field);

 private:
  Node node_;
};

// The user tree: a list of clauses, a leaf, or a boosted sub-tree.
class UserInputAst {
 public:
  struct Item;  // one clause: (optional occur, sub-tree)
  struct Clause {
    std::vector<Item> items;  // in the order written
  };
  struct Leaf {
    Box<UserInputLeaf> leaf;
  };
  struct Boost {
    Box<UserInputAst> inner;
    double factor;
  };
  using Node = std::variant<Clause, Leaf, Boost>;

  static UserInputAst clause(std::vector<Item> items);
  static UserInputAst leaf(UserInputLeaf leaf);
  static UserInputAst boost(UserInputAst inner, double factor);
  // An empty clause list, the tree of a blank query.
  UserInputAst();

  UserInputAst(const UserInputAst&);
  UserInputAst& operator=(const UserInputAst&);
  UserInputAst(UserInputAst&&) noexcept;
  UserInputAst& operator=(UserInputAst&&) noexcept;
  ~UserInputAst();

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

  // Applies UserInputLeaf::set_default_field to every leaf of the tree.
  void set_default_field(const std::string& field);

 private:
  explicit UserInputAst(Node node);
  Node node_;
};

struct UserInputAst::Item {
  std::optional<Occur> occur;  // missing: the query parser's default occur
  UserInputAst ast;
};

// A canonical one-line form of a tree, for tests and diagnostics:
//   Clause[(Must, a), (missing, title:'b c'{~2})]   Boost(x, 2)   All   Exists(f)
//   Range(f:[1 TO 5})   Range(* TO 5])   Set(tag:[a, b c])   -5{*} (prefix)
std::string canonical_form(const UserInputAst& ast);
std::string canonical_form(const UserInputLeaf& leaf);

}  // namespace brennox::query_grammar
