/*
 * Turns Windows failures into errno numbers and readable text. ErrnoFromWindowsError is a plain
 * lookup, which WindowsError applies to the calling thread's last error, so WindowsError has to
 * run before another API call replaces that value. SocketErrorText instead works from the code it
 * is given, trying fixed English phrases before the system's own message. winsock2.h comes before
 * windows.h, which could otherwise pull in the older winsock.h and its clashing declarations.
 */
#include <winsock2.h>
#include <windows.h>

#include <cerrno>

#include "platform/win32/SystemError.h"
#include "platform/win32/WideText.h"

namespace platform {

int ErrnoFromWindowsError(unsigned long code) {
  switch (code) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_MOD_NOT_FOUND:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    // Another program holds the file open without sharing it, or has locked a range of
    // it: the file is in use, as EBUSY and ETXTBSY say on POSIX.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
      return ENOMEM;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_BUSY:
    case ERROR_BUSY_DRIVE:
      return EBUSY;
    case ERROR_OPERATION_ABORTED:
      return ECANCELED;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return ENOEXEC;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOSYS;
    // Winsock codes have no case above, so WSAECONNREFUSED, for one, also ends up as EIO.
    default:
      return EIO;
  }
}

// The caller's context string is built before the last error is read, so building it must not
// disturb that error. After ERROR_DISK_FULL (112) the result holds ENOSPC and 112.
Error WindowsError(std::string context) {
  const DWORD saved = ::GetLastError();
  return Error{std::move(context), ErrnoFromWindowsError(saved), saved};
}

std::string SocketErrorText(long code) {
  switch (code) {
    case WSAECONNREFUSED:
      return "Connection refused";
    case WSAETIMEDOUT:
      return "Connection timed out";
    case WSAECONNRESET:
      return "Connection reset by peer";
    case WSAECONNABORTED:
      return "Software caused connection abort";
    case WSAEHOSTUNREACH:
      return "No route to host";
    case WSAENETUNREACH:
      return "Network is unreachable";
    case WSAENETDOWN:
      return "Network is down";
    case WSAEADDRNOTAVAIL:
      return "Cannot assign requested address";
    default:
      break;
  }
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the message and stores its address in text, hence
  // the cast of a pointer to a pointer. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are passed for them.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // A length of 0 means the lookup failed; code 12345 would then read "error 12345".
  std::string words = length > 0 ? Narrow(std::wstring_view(text, length)) : "error " + std::to_string(code);
  // The buffer may be released only now that Narrow has read it.
  if (text != nullptr) ::LocalFree(text);
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.')) words.pop_back();
  // A system message ending in ".\r\n" has lost all three characters here, so it can sit inside a
  // longer sentence.
  return words;
}

}  // namespace platform
