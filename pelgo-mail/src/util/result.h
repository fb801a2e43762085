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

// std::expected in a class of its own so that a dropped result is a
// warning (an error in every build, -Werror=unused-result): g++ 12 takes no
// [[nodiscard]] on an alias, but an alias of a [[nodiscard]] class keeps it.
// Every result type of the code is this template, the protocols' typed
// failures too; everything else is std::expected's.
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  constexpr Expected() = default;
  constexpr Expected(const Base& other) : Base(other) {}
  constexpr Expected(Base&& other) : Base(std::move(other)) {}

  // Compared as std::expected is; these only keep the comparisons from
  // being ambiguous between the class and its base.
  friend constexpr bool operator==(const Expected& a, const Expected& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  template <class F>
  friend constexpr bool operator==(const Expected& a, const std::unexpected<F>& e) {
    return static_cast<const Base&>(a) == e;
  }
  template <class U>
    requires(!std::is_void_v<T> && !std::is_base_of_v<Base, U> && !result_detail::is_unexpected<U>)
  friend constexpr bool operator==(const Expected& a, const U& value) {
    return static_cast<const Base&>(a) == value;
  }
};

// The error is a sentence.
template <class T>
using Result = Expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected(std::move(sentence));
}

}  // namespace pelgo
