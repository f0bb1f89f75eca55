#pragma once
// Expected failures are values: a Result holds either the value or an error text.
// Texts that callers match begin with an upper-case code and a colon ("E2EE_REQUIRED: ...").

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tavo {

template <class T>
using Result = std::expected<T, std::string>;

/// The error side of a Result, for `return fail("...")`.
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

/// "CODE: text" as one error value.
inline std::unexpected<std::string> fail(std::string_view code, std::string_view text) {
  std::string s;
  s.reserve(code.size() + 2 + text.size());
  s.append(code).append(": ").append(text);
  return std::unexpected<std::string>(std::move(s));
}

/// The code of an error text: the part before the first ':' when it is a
/// non-empty run of upper-case letters, digits and '_'; otherwise empty.
std::string_view error_code(std::string_view error_text);

}  // namespace tavo

#define TAVO_CAT_INNER(a, b) a##b
#define TAVO_CAT(a, b) TAVO_CAT_INNER(a, b)

/// TRY(auto x, expr): evaluates a Result; returns its error early, else binds the value.
#define TRY(decl, expr)                                                    \
  auto TAVO_CAT(tavo_try_, __LINE__) = (expr);                            \
  if (!TAVO_CAT(tavo_try_, __LINE__))                                     \
    return ::std::unexpected(::std::move(TAVO_CAT(tavo_try_, __LINE__).error())); \
  decl = ::std::move(*TAVO_CAT(tavo_try_, __LINE__))

/// TRY_VOID(expr): for Result<void> (or when the value is not needed).
#define TRY_VOID(expr)                                                     \
  do {                                                                     \
    auto tavo_try_v = (expr);                                              \
    if (!tavo_try_v) return ::std::unexpected(::std::move(tavo_try_v.error())); \
  } while (0)

/// The coroutine forms: co_return the error early.
#define TRY_CO(decl, expr)                                                 \
  auto TAVO_CAT(tavo_try_, __LINE__) = (expr);                            \
  if (!TAVO_CAT(tavo_try_, __LINE__))                                     \
    co_return ::std::unexpected(::std::move(TAVO_CAT(tavo_try_, __LINE__).error())); \
  decl = ::std::move(*TAVO_CAT(tavo_try_, __LINE__))

#define TRY_CO_VOID(expr)                                                  \
  do {                                                                     \
    auto tavo_try_v = (expr);                                              \
    if (!tavo_try_v) co_return ::std::unexpected(::std::move(tavo_try_v.error())); \
  } while (0)
