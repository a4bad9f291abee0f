/*
 * Turns an errno value, passed in before the string work here can change it, into an Error.
 */
#include "support/Error.h"

#include <cstring>

namespace cuewright {

Error Error::fromErrno(std::string_view what, int code) {
  std::string message(what);
  message += ": ";
  message += std::strerror(code);
  return Error{std::move(message), code};
}

}  // namespace cuewright
