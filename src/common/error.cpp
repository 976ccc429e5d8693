#include "common/error.h"

#include <cerrno>
#include <cstring>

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

Error Wrap(const Error& cause, std::string_view format) {
  auto node = std::make_shared<Error::Node>();
  const size_t at = format.rfind("%w");
  if (at == std::string_view::npos) {
    node->text = std::string(format) + ": " + cause.Text();
  } else {
    node->text.reserve(format.size() + cause.Text().size());
    node->text.append(format.substr(0, at));
    node->text.append(cause.Text());
    node->text.append(format.substr(at + 2));
  }
  node->causes.push_back(cause);
  return Error(std::shared_ptr<const Error::Node>(std::move(node)));
}

Error Join(std::vector<Error> errors) {
  if (errors.size() == 1) return errors.front();
  auto node = std::make_shared<Error::Node>();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) node->text.push_back('\n');
    node->text.append(errors[i].Text());
  }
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
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string out(text ? text : "unknown error");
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

int ErrnoOf(const Error& err) {
  const ErrnoPayload* p = As<ErrnoPayload>(err);
  return p ? p->code : 0;
}

bool IsPermissionError(const Error& err) {
  const int code = ErrnoOf(err);
  return code == EACCES || code == EPERM;
}

bool IsNotExistError(const Error& err) { return ErrnoOf(err) == ENOENT; }

}  // namespace holdrim
