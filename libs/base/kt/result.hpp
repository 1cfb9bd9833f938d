// Result and Error: the one way a fallible call reports failure. An Error carries the exact
// user-visible text; it becomes a reply only at the command boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace kt {

struct Error {
  std::string message;
  // Optional machine code ("HTTP_STATUS_ERROR", an errno, ...); empty when the text is all.
  std::string code;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string c, std::string msg) : message(std::move(msg)), code(std::move(c)) {}

  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

template <typename... A>
std::unexpected<Error> failf(fmt::format_string<A...> f, A&&... a) {
  return std::unexpected(Error(fmt::format(f, std::forward<A>(a)...)));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

inline Status ok() { return {}; }

}  // namespace kt

// TRY(expr): evaluates a Result; on failure returns its error from the enclosing function,
// otherwise yields the value (GCC statement expression, as SerenityOS's TRY).
#define KT_TRY(expr)                                                      \
  __extension__({                                                         \
    auto&& kt_try_r_ = (expr);                                            \
    if (!kt_try_r_) return std::unexpected(std::move(kt_try_r_).error()); \
    std::move(kt_try_r_).value();                                         \
  })
#define TRY(expr) KT_TRY(expr)
