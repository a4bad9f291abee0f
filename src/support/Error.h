#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "support/Expected.h"

namespace cuewright {

// Why an operation failed, for a person reading stderr or a status line.
// The one failure value of the system's own operations; types that the
// protocol defines (TimecodeError, MidiError) keep their own form.
//
// Message style: starts in lower case, names what failed and then why, no
// full stop at the end: "cannot bind /run/user/1000/x/events: Address
// already in use". Texts shown to the page are fixed elsewhere and never
// built from these.
struct Error {
  std::string message;
  int code = 0;  // errno, or the platform's status, when there is one

  // "<what>: <strerror(code)>".
  static Error fromErrno(std::string_view what, int code = errno);

  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = Expected<T, Error>;

// Success with no value, or an Error.
using Status = Expected<void, Error>;

}  // namespace cuewright
