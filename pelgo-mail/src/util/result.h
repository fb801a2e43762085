// util/result.h: the one result type. The error is a sentence a user can
// read (or, below the layer that owns the sentence, the peer's own words).
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace pelgo {

namespace result_detail {
template <class U>
inline constexpr bool is_unexpected = false;
template <class E>
inline constexpr bool is_unexpected<std::unexpected<E>> = true;
}  // namespace result_detail

// std::expected with a sentence for its error, in a class of its own so
// that a dropped result is a warning (an error in the checked builds):
// g++ 12 takes no [[nodiscard]] on an alias. Everything else is
// std::expected's.
template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
  using Base = std::expected<T, std::string>;

 public:
  using Base::Base;
  constexpr Result() = default;
  constexpr Result(const Base& other) : Base(other) {}
  constexpr Result(Base&& other) : Base(std::move(other)) {}

  // Compared as std::expected is; these only keep the comparisons from
  // being ambiguous between the class and its base.
  friend constexpr bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  template <class E>
  friend constexpr bool operator==(const Result& a, const std::unexpected<E>& e) {
    return static_cast<const Base&>(a) == e;
  }
  template <class U>
    requires(!std::is_void_v<T> && !std::is_base_of_v<Base, U> && !result_detail::is_unexpected<U>)
  friend constexpr bool operator==(const Result& a, const U& value) {
    return static_cast<const Base&>(a) == value;
  }
};

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected(std::move(sentence));
}

}  // namespace pelgo
