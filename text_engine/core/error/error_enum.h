// ErrorEnum: the storage shared by the error enumerations of the engine. Each kind is a small
// struct; the error holds exactly one of them and converts implicitly from each.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace brennox::error {

template <typename... Kinds>
class ErrorEnum {
 public:
  template <typename K>
    requires(std::is_same_v<std::decay_t<K>, Kinds> || ...)
  ErrorEnum(K&& kind) : v_(std::forward<K>(kind)) {}  // NOLINT: implicit by design

  // The kind when the error is a K, else nullptr.
  template <typename K>
  const K* get_if() const {
    return std::get_if<K>(&v_);
  }
  template <typename K>
  bool is() const {
    return std::holds_alternative<K>(v_);
  }

 protected:
  // Calls the matching overload of visitor with the kind held.
  template <typename Visitor>
  decltype(auto) visit(Visitor&& visitor) const {
    return std::visit(std::forward<Visitor>(visitor), v_);
  }

 private:
  std::variant<Kinds...> v_;
};

}  // namespace brennox::error
