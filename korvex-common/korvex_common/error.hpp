// The one error type of the project: a message with a chain of context messages around it.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvex_common::error {

// What a caller may need to tell apart without reading the message, which may be reworded.
// Context added around an error keeps its kind.
enum class Kind {
  Other,
  NothingToRun,   // nothing was left to run (a filter or a configuration left no member)
  UnknownName,    // a name given to choose by names nothing there
};

struct Error {
  // Outermost context first, the root cause last. Never empty.
  std::vector<std::string> chain;
  Kind kind = Kind::Other;

  explicit Error(std::string message, Kind kind = Kind::Other) : chain{std::move(message)}, kind(kind) {}

  // Short form: the outermost message.
  const std::string& message() const { return chain.front(); }
  // Alternate form: the whole chain joined with ": ".
  std::string alternate() const;
  // The same error under one more context message.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail(Kind kind, std::string message) {
  return std::unexpected(Error(std::move(message), kind));
}

// "No such file or directory (os error 2)", the operating system's words with its code.
std::string os_message(int errno_value);
// An error for a failed system call, under a context message ("read /x: No such file ...").
Error os_error(std::string context, int errno_value);

// Wraps the error of a result in one more context message; a value passes through.
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (result) return result;
  return std::unexpected(std::move(result.error()).context(std::move(outer)));
}

// `f` applied to the value of `result` (called with no argument for a void result), or the error
// passed on untouched: std::expected::transform, which the standard library of g++ 12 lacks. As
// there, `f` gets the value the way `result` was given (moved from an rvalue).
template <class R, class F>
auto transform(R&& result, F&& f) {
  using Given = std::remove_cvref_t<R>;
  using E = typename Given::error_type;
  if constexpr (std::is_void_v<typename Given::value_type>) {
    using U = std::remove_cv_t<std::invoke_result_t<F>>;
    if (!result) return std::expected<U, E>(std::unexpect, std::forward<R>(result).error());
    if constexpr (std::is_void_v<U>) {
      std::invoke(std::forward<F>(f));
      return std::expected<U, E>();
    } else {
      return std::expected<U, E>(std::invoke(std::forward<F>(f)));
    }
  } else {
    using U = std::remove_cv_t<std::invoke_result_t<F, decltype(*std::forward<R>(result))>>;
    if (!result) return std::expected<U, E>(std::unexpect, std::forward<R>(result).error());
    if constexpr (std::is_void_v<U>) {
      std::invoke(std::forward<F>(f), *std::forward<R>(result));
      return std::expected<U, E>();
    } else {
      return std::expected<U, E>(std::invoke(std::forward<F>(f), *std::forward<R>(result)));
    }
  }
}

}  // namespace korvex_common::error

// Passing an error on untouched, for a result that is only handed back to the caller. Where the
// caller adds context, the explicit form stays (`with_context`, `.context(...)`).
//
// KORVEX_TRY(expr): evaluates `expr` (a Result or Status) and returns its error when it has one.
// KORVEX_TRY_ASSIGN(target, expr): the same, and otherwise moves the value into `target`, which
// may be a declaration (`KORVEX_TRY_ASSIGN(auto text, read(path));`).
#define KORVEX_TRY_CONCAT_INNER(a, b) a##b
#define KORVEX_TRY_CONCAT(a, b) KORVEX_TRY_CONCAT_INNER(a, b)
#define KORVEX_TRY_NAME KORVEX_TRY_CONCAT(korvex_try_result_, __LINE__)

#define KORVEX_TRY(expr)                                                           \
  do {                                                                             \
    auto&& korvex_try_result = (expr);                                             \
    if (!korvex_try_result) return std::unexpected(std::move(korvex_try_result).error()); \
  } while (false)

#define KORVEX_TRY_ASSIGN(target, expr)                                            \
  auto&& KORVEX_TRY_NAME = (expr);                                                 \
  if (!KORVEX_TRY_NAME) return std::unexpected(std::move(KORVEX_TRY_NAME).error()); \
  target = std::move(*KORVEX_TRY_NAME)
