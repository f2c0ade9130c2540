#include <cstring>

#include "platform/os_error.h"

namespace tarvex::platform {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // The C library capitalises the first word; the program's texts do not.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string SocketErrorText(int err) { return ErrnoText(err); }

std::string ErrorCodeText(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return ErrnoText(ec.value());
  }
  return ec.message();
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(err);
  return Error(std::move(text));
}

Error PathError(std::string_view op, std::string_view path, const std::error_code& ec) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrorCodeText(ec);
  return Error(std::move(text));
}

}  // namespace tarvex::platform
