// What a run shows: the progress report the worker prepares and the window applies, the
// status texts by name, the buttons, the transfer labels and the taskbar. Every change
// reaches the controls on the window's thread; the worker waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Units/run/RunError.h"
#include "Units/run/StatusText.h"
#include "platform/WindowSide.h"
#include "platform/Taskbar.h"

namespace units {

struct DownloadSettings;
struct File;

// Display changes that the worker has prepared and the window has not applied yet. The
// worker only writes it; the window only reads it, inside RunDisplay::ApplyPending.
class ProgressReport {
 public:
  ProgressReport& SetFilePosition(int64_t v) { filePosition = v; filePositionChanged = true; return *this; }
  ProgressReport& SetFileMax(int64_t v) { fileMax = v; fileMaxChanged = true; return *this; }
  ProgressReport& SetTotalPosition(int64_t v) { totalPosition = v; totalPositionChanged = true; return *this; }
  ProgressReport& SetTotalMax(int64_t v) { totalMax = v; totalMaxChanged = true; return *this; }
  ProgressReport& SetStatusText(std::string v) { statusText = std::move(v); statusTextChanged = true; return *this; }
  ProgressReport& SetSizeText(std::string v) { sizeText = std::move(v); sizeTextChanged = true; return *this; }
  ProgressReport& SetSpeedText(std::string v) { speedText = std::move(v); speedTextChanged = true; return *this; }

  int64_t filePosition = 0, fileMax = 0, totalPosition = 0, totalMax = 0;
  std::string statusText, sizeText, speedText;
  bool filePositionChanged = false, fileMaxChanged = false, totalPositionChanged = false,
       totalMaxChanged = false, statusTextChanged = false, sizeTextChanged = false,
       speedTextChanged = false;
};

class RunDisplay {
 public:
  // The settings' controls and the run's noticeboard outlive the display; the taskbar
  // (null where there is none) is shared with its owner and called on the window's
  // thread only.
  RunDisplay(const DownloadSettings& settings, std::shared_ptr<platform::ITaskbarList3> taskbar,
             Noticeboard& notices);
  // The display of one of several decodings at once: each Apply hands the report to
  // `relay` on the calling thread (which takes what it wants and lowers the flags)
  // instead of the window, and the labels, buttons and taskbar are left to the owner
  // that shows what the decodings do together. Texts and the status label's Tag are
  // the settings' as ever.
  using Relay = std::function<void(ProgressReport&)>;
  RunDisplay(const DownloadSettings& settings, Noticeboard& notices, Relay relay);

  ProgressReport report;

  // Applies the report on the window's thread and waits.
  void Apply();
  // Window thread: applies every raised item in order and lowers its flag.
  void ApplyPending();

  // The text of the current language.
  std::string Text(StatusTextId id) const;
  // Shows a status: the label's Tag (negated when a path follows), its text (followed by
  // the list path, shown with "/"), applied at once.
  void ShowStatus(StatusTextId id, const std::string& path = {});
  // The same status, left in the report for the next Apply: a batch moves from file to
  // file many times a second, and each file's first decoded bytes apply it anyway.
  void PrepareStatus(StatusTextId id, const std::string& path = {});
  // A status that is no text of the language blocks: Tag 0, the text as given, applied
  // at once.
  void ShowPlainStatus(const std::string& text);
  // The status text goes, its Tag stays.
  void ClearStatusText();

  // A box that does not end the stage that met it: the run shows it at once, on the
  // calling thread, and returns once it is dismissed. Any thread.
  void Notify(const Notice& notice) { notices_.Notify(notice); }

  // Both buttons enabled (the run has ended) or disabled, on the window's thread.
  void SetButtonsEnabled(bool enabled);
  // Shows or hides the size and speed labels on the window's thread.
  void ShowTransferLabels(bool visible);
  void SetTaskbarState(platform::TbpFlag state);

  // The list transfer reads the total bar's maximum for its size text.
  int64_t TotalMax() const;

 private:
  const DownloadSettings& settings_;
  const std::shared_ptr<platform::ITaskbarList3> taskbar_;
  Noticeboard& notices_;
  const Relay relay_;  // empty: reports go to the window
};

// "R of T (P%)": each amount as "%.1lf GB" above 1,000,000,000 bytes, else "%.0lf MB"
// (decimal units); P is 100 * received / total truncated (never overflowing), 0 when
// total is not positive.
std::string SizeText(int64_t received, int64_t total);

}  // namespace units
