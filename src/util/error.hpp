// Errors are values: a Turkish text, optionally wrapping an inner error.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace dovrel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A sentinel error: copies of it are recognised by identity through is(),
  // also when another error wraps it.
  static Error sentinel(std::string text);

  // Wraps inner: the text is `format` with its "%w" replaced by inner's text
  // (or, when there is no "%w", format followed by ": " and inner's text).
  static Error wrap(std::string_view format, Error inner);

  const std::string& text() const { return text_; }
  const Error* inner() const { return inner_.get(); }

  // True when this error or any error it wraps is (a copy of) the sentinel.
  bool is(const Error& sentinel) const;

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> inner_;
  std::shared_ptr<const char> id_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace dovrel
