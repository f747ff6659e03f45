/*
 * Carries progress from a working thread to the window's controls. Setters on the public report
 * store a value and raise its flag; Apply then hands the report to the relay on the calling
 * thread, or has the window's thread run ApplyPending, which moves raised items into the controls.
 * The status methods fill the report and, except for PrepareStatus, apply it at once. Buttons,
 * transfer labels and taskbar state bypass the report and go to the window's thread directly.
 */
#include "Units/run/RunDisplay.h"

#include <cstdio>
#include <limits>
#include <utility>

#include "Units/run/DownloadSettings.h"
#include "Units/list/ListPath.h"
#include "Units/list/File.h"
#include "platform/MainThread.h"
#include "platform/Text.h"

namespace units {

RunDisplay::RunDisplay(const DownloadSettings& settings, std::shared_ptr<platform::ITaskbarList3> taskbar,
                       Noticeboard& notices)
    : settings_(settings), taskbar_(std::move(taskbar)), notices_(notices) {}

// The taskbar pointer stays null here, so SetTaskbarState returns at once for such a display.
RunDisplay::RunDisplay(const DownloadSettings& settings, Noticeboard& notices, Relay relay)
    : settings_(settings), notices_(notices), relay_(std::move(relay)) {}

void RunDisplay::Apply() {
  if (relay_) {
    relay_(report);
    return;
  }
  // The report has no lock of its own: the worker must stay blocked in this call while the window
  // reads it.
  platform::GetMainThread().Send([this] { ApplyPending(); });
}

void RunDisplay::ApplyPending() {
  ProgressReport& r = report;
  // Testing a flag also lowers it, so an item reaches its control once per setter call, and an
  // Apply with nothing raised changes no control.
  if (std::exchange(r.filePositionChanged, false)) settings_.fileBar->SetPosition(r.filePosition);
  if (std::exchange(r.fileMaxChanged, false)) settings_.fileBar->SetMax(r.fileMax);
  if (std::exchange(r.totalPositionChanged, false)) {
    settings_.totalBar->SetPosition(r.totalPosition);
    // The taskbar gets the new position against the maximum in force before this report.
    if (taskbar_ != nullptr) {
      taskbar_->SetProgressValue(static_cast<uint64_t>(settings_.totalBar->Position()),
                                    static_cast<uint64_t>(settings_.totalBar->Max()));
    }
  }
  if (std::exchange(r.totalMaxChanged, false)) settings_.totalBar->SetMax(r.totalMax);
  if (std::exchange(r.statusTextChanged, false)) settings_.statusLabel->SetCaption(r.statusText);
  if (std::exchange(r.sizeTextChanged, false)) settings_.sizeLabel->SetCaption(r.sizeText);
  if (std::exchange(r.speedTextChanged, false)) settings_.speedLabel->SetCaption(r.speedText);
}

std::string RunDisplay::Text(StatusTextId id) const { return settings_.texts->Line(static_cast<size_t>(id)); }

void RunDisplay::ShowStatus(StatusTextId id, const std::string& path) {
  PrepareStatus(id, path);
  Apply();
}

void RunDisplay::PrepareStatus(StatusTextId id, const std::string& path) {
  const int number = static_cast<int>(id);
  // The Tag changes right here, while the text waits in the report for the next Apply. Text 5
  // alone gives Tag 5, with a path -5.
  settings_.statusLabel->SetTag(path.empty() ? number : -number);
  report.SetStatusText(Text(id) + ShownPath(path));
}

void RunDisplay::ShowPlainStatus(const std::string& text) {
  settings_.statusLabel->SetTag(0);
  report.SetStatusText(text);
  Apply();
}

void RunDisplay::ClearStatusText() {
  report.SetStatusText("");
  Apply();
}

void RunDisplay::SetButtonsEnabled(bool enabled) {
  if (relay_) return;
  platform::GetMainThread().Send([this, enabled] {
    settings_.startButton->SetEnabled(enabled);
    settings_.fullCheckButton->SetEnabled(enabled);
  });
}

void RunDisplay::ShowTransferLabels(bool visible) {
  if (relay_) return;
  platform::GetMainThread().Send([this, visible] {
    settings_.sizeLabel->SetVisible(visible);
    settings_.speedLabel->SetVisible(visible);
  });
}

void RunDisplay::SetTaskbarState(platform::TbpFlag state) {
  if (taskbar_ == nullptr) return;
  platform::GetMainThread().Send([this, state] { taskbar_->SetProgressState(state); });
}

int64_t RunDisplay::TotalMax() const { return settings_.totalBar->Max(); }

std::string SizeText(int64_t received, int64_t total) {
  auto amount = [](int64_t bytes) -> std::string {
    // The limit itself still counts as megabytes: 1,000,000,000 bytes show as 1000 MB,
    // 1,500,000,000 as 1.5 GB.
    if (bytes > 1'000'000'000) {
      char text[64];
      std::snprintf(text, sizeof text, "%.1lf GB", static_cast<double>(bytes) * 0.000000001);
      return text;
    }
    return platform::Megabytes(static_cast<double>(bytes), 0) + " MB";
  };
  // Nothing to fetch has no meaningful share; show 0% rather than divide by zero. The
  // product is taken in 128 bits, so no size from a list can overflow it.
  unsigned percent = 0;
  if (total > 0) {
    // Multiplying before dividing keeps the share from truncating to 0: 3 of 8 bytes is 300 / 8,
    // shown as 37%.
    __int128 share = static_cast<__int128>(received) * 100 / total;
    if (share < 0) share = 0;
    // More received than expected may show above 100%, as 250 of 100 gives 250%; this bound only
    // keeps the cast below from wrapping.
    if (share > std::numeric_limits<unsigned>::max()) share = std::numeric_limits<unsigned>::max();
    percent = static_cast<unsigned>(share);
  }
  char share[32];
  std::snprintf(share, sizeof share, " (%u%%)", percent);
  return amount(received) + " of " + amount(total) + share;
}

}  // namespace units
