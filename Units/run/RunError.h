// How the stages of a run report what went wrong. A stage returns a RunError: the box it
// owes the user and how the run ends after it. The run itself (TDownloaderThread) is the
// one place that shows them, sets the failure status and ends the run; no stage shows a
// box or ends the process on its own.
//
// Some boxes do not end a stage: a file that arrived with the wrong digest, a file that
// verification cannot read. The stage hands those to the run's Noticeboard, which shows
// each at once on the thread that met it (the thread waits until it is dismissed), and
// goes on.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/Desktop.h"
#include "platform/Status.h"

namespace units {

struct File;

// A message box without owner window.
struct Notice {
  std::string text;
  std::string caption;
  platform::MbIcon icon = platform::MbIcon::Error;
};

// The box for a file the run cannot open, create or read: its path (the error's
// context) and, when the errno is set, the system's reason as text; then `detail`, what
// the run does about it, when given. The system's code (platform::ErrorCodeText) is the
// caption; no icon.
Notice FileErrorNotice(const platform::Error& error, const std::string& detail = {});

// The box for a file or folder the run cannot create, write or put in place: first what
// kind of failure it is in plain words, when the errno tells (a busy file gets
// `fileInUseText`, the language's "FILE IN USE!" text; no permission, a read-only file
// system and a full disk their own), then `path` and the system's reason, then `detail`
// when given. The errno in decimal is the caption.
Notice WriteFailureNotice(const std::string& fileInUseText, const std::string& path, int errnum,
                          platform::MbIcon icon, const std::string& detail = {});
// The same for a system error: its own code, where the system has one (Windows), is the
// caption.
Notice WriteFailureNotice(const std::string& fileInUseText, const std::string& path, const platform::Error& error,
                          platform::MbIcon icon, const std::string& detail = {});

class Noticeboard {
 public:
  // Shows the box and returns once it has been dismissed. Any thread.
  virtual void Notify(const Notice& notice) = 0;

 protected:
  ~Noticeboard() = default;
};

// What follows a failed stage's box.
enum class RunEnd {
  EndSteps,  // the end steps: bars empty, both buttons enabled again
  Close,     // the window's close action ends the process (a failed fetch)
  Abandon,   // an error no stage expects: the standard error display, no end steps
};

struct RunError {
  // Shown first (for Abandon, its text is what the standard error display shows).
  std::optional<Notice> notice;
  // Then the status "Could not update files".
  bool couldNotUpdate = false;
  RunEnd end = RunEnd::EndSteps;

  RunError(std::optional<Notice> notice_, bool couldNotUpdate_, RunEnd end_)
      : notice(std::move(notice_)), couldNotUpdate(couldNotUpdate_), end(end_) {}
  // A system or parse error that no stage expects (a malformed digest in the list, a
  // file of the run's own that cannot be written) ends the run on the standard error
  // display: TRY hands it up as it is.
  RunError(const platform::Error& error) : RunError(Notice{error.Message(), {}, platform::MbIcon::Error}, false, RunEnd::Abandon) {}

  // A box, then the status "Could not update files"; the end steps follow.
  static RunError Box(Notice notice) { return {std::move(notice), true, RunEnd::EndSteps}; }
  // A box alone (a list that cannot be used); the end steps follow.
  static RunError BoxOnly(Notice notice) { return {std::move(notice), false, RunEnd::EndSteps}; }
  // The status alone: the boxes were shown while the stage went on.
  static RunError StatusOnly() { return {std::nullopt, true, RunEnd::EndSteps}; }
  // A failed transfer: "Unable to download..." naming the entry (nothing when there is
  // none) and, on the next line, why the transfer failed when that is known; then the
  // status.
  static RunError TransferFailed(const File* entry, const std::string& reason);
  // The standard error display with `message`; the run ends without its end steps.
  static RunError Unexpected(std::string message) {
    return {Notice{std::move(message), {}, platform::MbIcon::Error}, false, RunEnd::Abandon};
  }

  // The run was asked to stop (its window is going away): nothing is shown, and the run
  // ends at once, without its end steps.
  static RunError Stopped() { return {std::nullopt, false, RunEnd::Abandon}; }

  // The same, ending the process through the window's close action afterwards.
  RunError Closing() && {
    end = RunEnd::Close;
    return std::move(*this);
  }
};

template <class T>
using RunResult = platform::Result<T, RunError>;
using RunStatus = platform::Result<void, RunError>;

}  // namespace units
