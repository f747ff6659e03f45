// Windows error codes as the errno values that callers test.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/win32/SystemError.h"

namespace platform {
namespace {

// Checks that Win32 error codes turn into errno values, first through a table of codes and then
// through the thread's last error, which WindowsError combines with a context text. Several codes
// may share one errno, and a code without a counterpart becomes EIO.
TEST(WindowsErrorTest, CodesMapToTheirErrnoCounterparts) {
  struct Case {
    DWORD code;
    int errnum;
  } cases[] = {
      {ERROR_SUCCESS, 0},
      {ERROR_FILE_NOT_FOUND, ENOENT},
      {ERROR_PATH_NOT_FOUND, ENOENT},
      {ERROR_FILE_EXISTS, EEXIST},
      {ERROR_ALREADY_EXISTS, EEXIST},
      {ERROR_ACCESS_DENIED, EACCES},
      {ERROR_SHARING_VIOLATION, EBUSY},
      {ERROR_LOCK_VIOLATION, EBUSY},
      {ERROR_DISK_FULL, ENOSPC},
      {ERROR_HANDLE_DISK_FULL, ENOSPC},
      {ERROR_INVALID_HANDLE, EBADF},
      {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
      {ERROR_DIRECTORY, ENOTDIR},
      {ERROR_NOT_SAME_DEVICE, EXDEV},
      {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
      {ERROR_BROKEN_PIPE, EPIPE},
      {ERROR_INVALID_FUNCTION, EIO},  // no counterpart
  };
  for (const Case& c : cases) EXPECT_EQ(ErrnoFromWindowsError(c.code), c.errnum) << "code " << c.code;
}

TEST(WindowsErrorTest, TheLastErrorIsReadWithItsMessage) {
  ::SetLastError(ERROR_FILE_NOT_FOUND);
  // Must directly follow SetLastError, since another Win32 call in between could overwrite the
  // code.
  const Error error = WindowsError("cannot open x");
  EXPECT_EQ(error.errnum, ENOENT);
  // The text is that of ENOENT, not Windows' own wording for the code.
  EXPECT_EQ(error.Message(), "cannot open x: No such file or directory");
}

}  // namespace
}  // namespace platform
