// A value or an error: std::expected under the project's own names, marked
// [[nodiscard]] (the standard's is not) so that no failure goes unseen.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace vvt {

template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
};

template <class E>
using Unexpected = std::unexpected<E>;

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace vvt
