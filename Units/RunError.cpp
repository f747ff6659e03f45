#include "Units/RunError.h"

#include "Units/ListPath.h"
#include "Units/Messages.h"
#include "Units/File.h"

namespace units {

Notice FileErrorNotice(const platform::Error& error) {
  return Notice{error.context, std::to_string(error.errnum), platform::MbIcon::None};
}

RunError RunError::TransferFailed(const File* entry) {
  return Box(Notice{entry != nullptr ? ShownPath(entry->path) : std::string(), messages::kUnableToDownload,
                    platform::MbIcon::Error});
}

}  // namespace units
