/*
 * Pairs a failure's context with its errno: ErrnoError captures both at the failure, and Message
 * joins them only when text is wanted.
 */
#include "platform/Status.h"

#include <cerrno>
#include <cstring>

namespace platform {

std::string Error::Message() const {
  if (errnum == 0) return context;
  return context + ": " + std::strerror(errnum);
}

Error ErrnoError(std::string context) {
  const int saved = errno;
  return Error{std::move(context), saved};
}

#ifndef _WIN32
std::string SocketErrorText(long code) { return std::strerror(static_cast<int>(code)); }
#endif

}  // namespace platform
