/*
 * Turns failures into the text, caption and icon of a message box. The file notices join a context
 * or path with the system's reason for the error number and take their caption from the error
 * code. A failed transfer gets a fixed caption instead and becomes a RunError through Box.
 */
#include "Units/run/RunError.h"

#include <cerrno>
#include <cstring>

#include "Units/list/ListPath.h"
#include "Units/run/Messages.h"
#include "Units/list/File.h"

namespace units {

Notice FileErrorNotice(const platform::Error& error, const std::string& detail) {
  std::string text = error.context;
  // Number 0 means the system gave no reason, and strerror would then add a misleading one.
  if (error.errnum != 0) text += std::string(": ") + std::strerror(error.errnum);
  if (!detail.empty()) text += "\n\n" + detail;
  return Notice{std::move(text), platform::ErrorCodeText(error), platform::MbIcon::None};
}

Notice WriteFailureNotice(const std::string& fileInUseText, const std::string& path, int errnum,
                          platform::MbIcon icon, const std::string& detail) {
  // The context can stay empty, since the overload called here builds its text from the path and
  // the number.
  return WriteFailureNotice(fileInUseText, path, platform::Error{"", errnum}, icon, detail);
}

Notice WriteFailureNotice(const std::string& fileInUseText, const std::string& path, const platform::Error& error,
                          platform::MbIcon icon, const std::string& detail) {
  const int errnum = error.errnum;
  // Stays null for an unrecognised number; the text then starts directly with the path.
  const char* kind = nullptr;
  switch (errnum) {
    case ETXTBSY:
    case EBUSY:
    case EAGAIN:  // a lease or a mandatory lock held by another program
      kind = fileInUseText.c_str();
      break;
    case EACCES:
    case EPERM:
      kind = messages::kPermissionDenied;
      break;
    case EROFS:
      kind = messages::kReadOnlyFileSystem;
      break;
    default:
      if (platform::IsDiskFull(errnum)) kind = messages::kDiskFull;
      break;
  }
  std::string text = kind != nullptr ? std::string(kind) + "\n\n" : std::string();
  text += path + ": " + std::strerror(errnum);
  if (!detail.empty()) text += "\n" + detail;
  return Notice{std::move(text), platform::ErrorCodeText(error), icon};
}

RunError RunError::TransferFailed(const File* entry, const std::string& reason) {
  std::string text = entry != nullptr ? ShownPath(entry->path) : std::string();
  // The line break only separates two parts: without an entry, the reason stands alone on the
  // first line.
  if (!reason.empty()) text += (text.empty() ? "" : "\n") + reason;
  return Box(Notice{std::move(text), messages::kUnableToDownload, platform::MbIcon::Error});
}

}  // namespace units
