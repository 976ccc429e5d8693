/*
 * Builds immutable error values as shared nodes and answers questions about them. A node is filled
 * while it is still private and then held as const, so copying an Error shares the node, and two
 * errors are the same only when they share one. The header's Wrap uses FindCausePlace and
 * CauseFormat to fit the cause's text into a format, while Is and ErrnoOf search the causes depth
 * first. Exceptions are turned into these same values at the end.
 */
#include "common/error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

namespace holdrim {

namespace {
// The errno behind an ErrnoError / PathError, found with As<ErrnoPayload>.
struct ErrnoPayload {
  int code;
  std::string text;
  std::string Text() const { return text; }
};
}  // namespace

Error::Error(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node_ = std::move(node);
}

Error Error::Typed(std::string text, std::vector<Error> causes, std::shared_ptr<const void> payload,
                   const std::type_info& type) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->causes = std::move(causes);
  node->payload = std::move(payload);
  node->payload_type = &type;
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::WithCause(std::string text, Error cause) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->causes.push_back(std::move(cause));
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

namespace detail {

// Doubled braces are literal text and are skipped. For "manifest {} unlesbar: %w" the result is at
// = 22 and fieldsBefore = 1, so Wrap passes the cause as the second argument.
CausePlace FindCausePlace(std::string_view format) {
  CausePlace place;
  place.at = format.rfind("%w");
  size_t fields = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '}' && i + 1 < format.size() && format[i + 1] == '}') {
      ++i;
      continue;
    }
    if (format[i] != '{') continue;
    if (i + 1 < format.size() && format[i + 1] == '{') {
      ++i;
      continue;
    }
    // A replacement field, possibly with nested fields for a width or precision taken from the arguments.
    const bool beforeCause = place.at == std::string_view::npos || i < place.at;
    // Anything but '}' or ':' after the brace names an argument, as in "{0}".
    if (i + 1 < format.size() && format[i + 1] != '}' && format[i + 1] != ':') place.manual = true;
    // A nested brace takes an argument of its own, so "{:{}}" counts as two fields; the '}' that
    // brings depth back to 0 ends the outer field.
    int depth = 0;
    for (; i < format.size(); ++i) {
      if (format[i] == '{') {
        ++depth;
        ++fields;
        if (beforeCause) ++place.fieldsBefore;
      } else if (format[i] == '}' && --depth == 0) {
        break;
      }
    }
  }
  if (place.at == std::string_view::npos) place.fieldsBefore = fields;
  return place;
}

// fmt does not allow automatic and numbered fields in one format, so the cause's field follows the
// style in use. With two arguments, "{1} {0}: %w" becomes "{1} {0}: {2}".
std::string CauseFormat(std::string_view format, const CausePlace& place, size_t causeIndex) {
  const std::string field = place.manual ? "{" + std::to_string(causeIndex) + "}" : "{}";
  std::string out;
  if (place.at == std::string_view::npos) {
    out.append(format);
    out.append(": ");
    out.append(field);
    return out;
  }
  out.append(format.substr(0, place.at));
  out.append(field);
  out.append(format.substr(place.at + 2));
  return out;
}

}  // namespace detail

Error Join(std::vector<Error> errors) {
  // Returning the error itself keeps its identity; a new node would no longer be SameAs the
  // original.
  if (errors.size() == 1) return errors.front();
  auto node = std::make_shared<Error::Node>();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) node->text.push_back('\n');
    node->text.append(errors[i].Text());
  }
  // Moved only now, because the loop above still reads the texts. An empty list gives an empty
  // text and no causes.
  node->causes = std::move(errors);
  return Error(std::shared_ptr<const Error::Node>(std::move(node)));
}

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

std::string SystemErrorText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text, which need not lie in buf, so the returned pointer is
  // read and not the buffer.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string out(text ? text : "unknown error");
  // Only a lone capital is lowered: "Permission denied" becomes "permission denied", but a text
  // that opens with two capitals, like an abbreviation, stays as it is.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

Error ErrnoError(std::string_view what, int errnum) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += SystemErrorText(errnum);
  return MakeTypedError(ErrnoPayload{errnum, std::move(text)});
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string what(op);
  what += ' ';
  what += path;
  return ErrnoError(what, errnum);
}

// An error's own payload is looked at before its causes, and joined errors in their order, so the
// first errno found is the answer.
int ErrnoOf(const Error& err) {
  const ErrnoPayload* p = As<ErrnoPayload>(err);
  return p ? p->code : 0;
}

bool IsPermissionError(const Error& err) {
  const int code = ErrnoOf(err);
  return code == EACCES || code == EPERM;
}

bool IsNotExistError(const Error& err) {
  return ErrnoOf(err) == ENOENT;
}

const Error ErrOutOfMemory("nicht genug arbeitsspeicher");

namespace {
// What is left when even the text of an unknown exception cannot be had.
const Error ErrUnexpectedFailure("unerwarteter interner fehler");
}  // namespace

Error errorOfCurrentException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    // Copying the ready-made error only shares its node, so it needs no memory when there may be
    // none left.
    return ErrOutOfMemory;
  } catch (const std::exception& e) {
    // Building the text allocates, and an exception that left this noexcept function would end the
    // process.
    try {
      return Error(fmt::format("unerwarteter interner fehler: {}", e.what()));
    } catch (...) {
      return ErrOutOfMemory;  // only an allocation can fail here
    }
  } catch (...) {
    return ErrUnexpectedFailure;
  }
}

}  // namespace holdrim
