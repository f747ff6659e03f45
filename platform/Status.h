// Errors that cross a layer are values: what was being done (with the path) and the
// errno that stopped it. A Result<T> holds either a T or an Error; Status is a Result
// without a value. A layer whose callers need more than a message (the update run's
// boxes) names its own error type: Result<T, RunError>.
//
// TRY(expression) evaluates a Result; on failure the enclosing function returns its
// error at once, otherwise the expression's value (nothing for a Status) is the result:
//
//   Result<Config> Load(const std::string& path) {
//     std::string text = TRY(ReadFile(path));
//     TRY(CheckHeader(text));
//     return Parse(text);
//   }
//
// It uses a GCC statement expression (GCC and Clang both build the project).
#pragma once

#include <cassert>
#include <cerrno>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

struct Error {
  std::string context;  // e.g. "cannot open /srv/game/files.xml"
  int errnum = 0;       // errno, 0 when the failure is not a system error
  // The system's own code where it has one besides errno: on Windows GetLastError()'s
  // (32 for a file that another program holds open), which boxes show as their caption;
  // 0 otherwise.
  unsigned long systemCode = 0;

  // The context, followed by ": " and strerror(errnum) when errnum is set.
  std::string Message() const;
};

// An Error carrying the current errno (read before anything else can change it).
Error ErrnoError(std::string context);

// The code a box shows for the error: the system's own code where there is one, else the
// errno, in decimal.
inline std::string ErrorCodeText(const Error& error) {
  return std::to_string(error.systemCode != 0 ? error.systemCode : static_cast<unsigned long>(error.errnum));
}

// The system's words for a socket's error code (libcurl's CURLINFO_OS_ERRNO): strerror;
// on Windows, where the code is a Winsock one that strerror does not know, the same
// words as on Linux for the errors a connection meets, the system's message otherwise.
std::string SocketErrorText(long code);

// The errno of a write that found no room: ENOSPC, and EDQUOT (a user's quota) where the
// system has it (MinGW's errno.h does not).
inline bool IsDiskFull(int errnum) {
#ifdef EDQUOT
  if (errnum == EDQUOT) return true;
#endif
  return errnum == ENOSPC;
}

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using ValueType = T;
  using ErrorType = E;

  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}
  // A layer's own error type that can stand for a plain Error takes one (TRY in a
  // function of that layer hands up the Errors of the layer below).
  Result(Error error)
    requires(!std::is_same_v<E, Error> && std::is_constructible_v<E, Error>)
      : state_(std::in_place_index<1>, E(std::move(error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const {
    assert(ok());
    return std::get<0>(state_);
  }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }
  // The value, moved out (what TRY yields).
  T release_value() {
    assert(ok());
    return std::get<0>(std::move(state_));
  }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using ValueType = void;
  using ErrorType = E;

  Result() = default;
  Result(E error) : error_(std::move(error)) {}
  Result(Error error)
    requires(!std::is_same_v<E, Error> && std::is_constructible_v<E, Error>)
      : error_(E(std::move(error))) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& {
    assert(!ok());
    return *error_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*error_);
  }
  void release_value() {}

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

// The error of a failed Result, moved out; TRY's return path.
template <class T, class E>
E TakeError(Result<T, E>&& result) {
  return std::move(result).error();
}

}  // namespace platform

// The enclosing function's return type must be constructible from the Result's error.
#define TRY(expression)                                        \
  ({                                                           \
    auto _try_result = (expression);                           \
    if (!_try_result.ok()) [[unlikely]]                        \
      return ::platform::TakeError(std::move(_try_result));    \
    _try_result.release_value();                               \
  })
