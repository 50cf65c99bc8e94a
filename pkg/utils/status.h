#pragma once

// Status and Result<T>: errors as values. A Status is ok or carries a message and, optionally,
// the cause it wraps (kept for inspection, as start-up steps do). Value types; thread-compatible.
// Result<T>::value() on an error is a bug: it aborts with the message, it never throws.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace dmzproxy {

class [[nodiscard]] Status final {
 public:
  // The ok status.
  Status() = default;

  // An error with `message`. An empty message still makes an error.
  static Status Error(std::string message) { return Status(std::move(message), nullptr); }

  // An error whose text is `prefix`, a blank and this status's text ("InitLogger " + cause).
  // The cause stays reachable through cause(). Requires: !ok().
  Status Wrap(std::string_view prefix) const {
    return Status(std::string(prefix) + " " + message(), std::make_shared<Status>(*this));
  }

  // An error whose text is `text` and whose cause is this status (for "%w: %s" forms).
  Status WrapAs(std::string text) const {
    return Status(std::move(text), std::make_shared<Status>(*this));
  }

  bool ok() const { return !error; }
  // The error's text; empty for ok.
  const std::string& message() const { return text; }
  // The wrapped cause, or nullptr.
  const Status* cause() const { return causeStatus.get(); }
  // True when this status or any of its causes has exactly the text `message`.
  bool Is(std::string_view message) const {
    for (const Status* s = this; s != nullptr; s = s->cause()) {
      if (!s->ok() && s->text == message) return true;
    }
    return false;
  }

 private:
  Status(std::string message, std::shared_ptr<const Status> cause)
      : error(true), text(std::move(message)), causeStatus(std::move(cause)) {}

  bool error = false;
  std::string text;
  std::shared_ptr<const Status> causeStatus;
};

inline Status OkStatus() { return Status(); }

template <typename T>
class [[nodiscard]] Result final {
 public:
  Result(T value) : state(std::move(value)) {}  // NOLINT: implicit by design, like StatusOr
  Result(Status status) : state(std::move(status)) {  // NOLINT
    if (std::get<Status>(state).ok()) {
      std::fprintf(stderr, "Result built from an ok Status\n");
      std::abort();
    }
  }

  bool ok() const { return std::holds_alternative<T>(state); }
  // The error, or ok when a value is held.
  Status status() const { return ok() ? Status() : std::get<Status>(state); }

  T& value() & { return checked(); }
  const T& value() const& { return const_cast<Result*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &value(); }

 private:
  T& checked() {
    if (!ok()) {
      std::fprintf(stderr, "Result::value() on error: %s\n", std::get<Status>(state).message().c_str());
      std::abort();
    }
    return std::get<T>(state);
  }

  std::variant<T, Status> state;
};

}  // namespace dmzproxy
