// Error values shared by every package: an immutable error with a text, optional causes and an optional
// typed payload. Fixed errors are compared by identity, wrapped errors keep their cause so that callers can
// ask the whole chain (`Is`, `As`), and operations return `Result<T>` / `Status` instead of throwing.
#pragma once

#include <fmt/args.h>
#include <fmt/core.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace holdrim {

class Error {
 public:
  // An error with the text; every call makes a new identity. Fixed errors are namespace-scope
  // `inline const Error ErrX = Error("...")` values, created once.
  explicit Error(std::string text);

  // The error's full text (for a wrapped error: the context text with the cause's text inserted).
  const std::string& Text() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }

  // The direct causes: one for a wrapped error, several for a joined error, none for a leaf.
  const std::vector<Error>& Causes() const { return node_->causes; }

  // True when both values are the very same error (not merely the same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // Typed payload access used by As<T>.
  const void* Payload(const std::type_info& type) const {
    return (node_->payload && node_->payload_type && *node_->payload_type == type) ? node_->payload.get()
                                                                                   : nullptr;
  }

  // Builds a typed error (see MakeTypedError): the payload is found again with As<T>.
  static Error Typed(std::string text, std::vector<Error> causes, std::shared_ptr<const void> payload,
                     const std::type_info& type);

  // An error with exactly `text` whose cause is kept for Is/As (the building block of Wrap).
  static Error WithCause(std::string text, Error cause);
  friend Error Join(std::vector<Error> errors);

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value or an error. Both types are [[nodiscard]]: dropping a result unread is a compile error in every
// build (-Werror=unused-result), so a failure can never vanish unnoticed; a call whose failure is really
// of no interest says so with an explicit `(void)`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // The monadic operations of std::expected return the plain type; it converts back.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

// Shorthand for returning a failure: `return Fail(ErrX);`.
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
// A new leaf error with the text: `return Fail("die adresse fehlt");`.
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(const char* text) {
  return std::unexpected<Error>(Error(std::string(text)));
}

namespace detail {
// Where the cause goes in a wrap format: the position of its last "%w" (npos when it has none) and the
// number of argument fields in front of it ("{}" and the argument-taking parts of "{:{}}"). `manual` is
// set when the format numbers its fields itself ("{0}").
struct CausePlace {
  size_t at = std::string_view::npos;
  size_t fieldsBefore = 0;
  bool manual = false;
};
CausePlace FindCausePlace(std::string_view format);
// The format with its "%w" replaced by the field that takes the cause (or ": " and that field appended
// when it has none); a manually numbered format names the cause by `causeIndex`.
std::string CauseFormat(std::string_view format, const CausePlace& place, size_t causeIndex);
}  // namespace detail

// Wraps the cause: the result's text is `format` with its "%w" replaced by the cause's text (when the format
// has no "%w", ": " and the cause's text are appended) and its "{}" fields by `args` as fmt formats them,
// e.g. Wrap(err, "manifest {} unlesbar: %w", id). The cause's place is taken from the format itself before
// any argument is put in, so a path or name that contains "%w" never moves the cause; the format is
// checked against the arguments at compile time.
template <class... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  const fmt::string_view view = format;
  const std::string_view raw(view.data(), view.size());
  const detail::CausePlace place = detail::FindCausePlace(raw);
  fmt::dynamic_format_arg_store<fmt::format_context> store;
  // Automatic numbering takes the cause in its place among the arguments; a format that numbers its
  // fields itself gets the cause as the last argument, named by its number.
  const size_t causeIndex = place.manual ? sizeof...(Args) : place.fieldsBefore;
  size_t index = 0;
  [[maybe_unused]] auto push = [&](const auto& value) {
    using T = std::remove_cvref_t<decltype(value)>;
    if (index++ == causeIndex) store.push_back(std::cref(cause.Text()));
    // The store copies numbers and text views itself; everything else is only referred to, as the
    // arguments outlive the formatting below.
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      store.push_back(std::string_view(value));
    } else if constexpr (std::is_arithmetic_v<T> || std::is_pointer_v<T>) {
      store.push_back(value);
    } else {
      store.push_back(std::cref(value));
    }
  };
  (push(args), ...);
  if (index <= causeIndex) store.push_back(std::cref(cause.Text()));
  return Error::WithCause(fmt::vformat(detail::CauseFormat(raw, place, causeIndex), store), cause);
}

// Joins several errors into one; its text is their texts one per line, and Is/As search all of them.
// Joining one error returns it unchanged.
Error Join(std::vector<Error> errors);

// True when `err` or any error in its cause chain is `target` (identity, not text).
bool Is(const Error& err, const Error& target);

// A typed error: T carries the data and a `std::string Text() const` member for the message.
template <class T>
Error MakeTypedError(T value, std::vector<Error> causes = {}) {
  std::string text = value.Text();
  return Error::Typed(std::move(text), std::move(causes), std::make_shared<const T>(std::move(value)),
                      typeid(T));
}

// Finds the first typed error of kind T in the chain (depth first), or nullptr.
template <class T>
const T* As(const Error& err) {
  if (const void* p = err.Payload(typeid(T))) return static_cast<const T*>(p);
  for (const Error& cause : err.Causes()) {
    if (const T* found = As<T>(cause)) return found;
  }
  return nullptr;
}

// The system's text for an errno value, lower-cased at the start as system error texts are shown here
// ("permission denied", "no such file or directory", "inappropriate ioctl for device").
std::string SystemErrorText(int errnum);

// An error from the C library's errno: "<what>: <system text>".
Error ErrnoError(std::string_view what, int errnum);
// A file operation's error in the usual form "<op> <path>: <system text>", e.g. "open /x: permission denied".
Error PathError(std::string_view op, std::string_view path, int errnum);
// The errno carried by an error made with ErrnoError anywhere in the chain, or 0.
int ErrnoOf(const Error& err);

// True when the chain holds an errno of EACCES or EPERM.
bool IsPermissionError(const Error& err);
// True when the chain holds an errno of ENOENT.
bool IsNotExistError(const Error& err);

// "nicht genug arbeitsspeicher": an allocation failed (for example under a process memory limit).
extern const Error ErrOutOfMemory;

// Turns the exception being handled into an error value, for the edge of code that may throw: ErrOutOfMemory
// for a failed allocation, otherwise "unerwarteter interner fehler: <what>". Call only inside a catch block;
// never throws.
Error errorOfCurrentException() noexcept;

}  // namespace holdrim
