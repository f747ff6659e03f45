#include "Units/DownloaderThread.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "Units/Fetch.h"
#include "Units/SelfUpdate.h"
#include "Units/StateCache.h"
#include "Units/UpdateList.h"
#include "Units/Verify.h"
#include "platform/Clock.h"
#include "platform/Desktop.h"
#include "platform/Paths.h"

namespace units {
namespace {

// Text indices of the status texts that the run itself shows.
constexpr int kTextCouldNotUpdate = 3;
constexpr int kTextDownloadingList = 8;

// A library that cannot be initialised leaves nothing sensible to do: stop the process
// naming the condition, whatever the build type.
void Require(bool ok, const char* condition) {
  if (ok) return;
  std::fprintf(stderr, "Assertion failed: %s\n", condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

TDownloaderThread::TDownloaderThread(const DownloadSettings& settings_, Timestamp* storedTimestamp_,
                                     platform::ITaskbarList3** taskbar_)
    : settings(settings_), taskbar(taskbar_), storedTimestamp(storedTimestamp_) {
  if (settings.address.empty() || settings.address.back() != '/') {
    platform::MessageBox("Address is not ending with \"/\"! (Did you use Stampwright?)", "Error",
                         platform::MbIcon::Error);
    platform::ExitProcess(1);
  }
  Require(curl_global_init(CURL_GLOBAL_DEFAULT) == 0, "curl_global_init(CURL_GLOBAL_DEFAULT) == 0");
  frequency = platform::QueryPerformanceFrequency();
}

TDownloaderThread::~TDownloaderThread() {
  // A run destroyed while it still works is asked to stop, then waited for.
  Terminate();
  WaitFor();
  handle.reset();
  curl_global_cleanup();
}

void TDownloaderThread::Apply() {
  Synchronize([this] { ApplyProgressReport(); });
}

void TDownloaderThread::ApplyProgressReport() {
  ProgressReport& r = report;
  if (std::exchange(r.filePositionChanged, false)) settings.fileBar->SetPosition(r.filePosition);
  if (std::exchange(r.fileMaxChanged, false)) settings.fileBar->SetMax(r.fileMax);
  if (std::exchange(r.totalPositionChanged, false)) {
    settings.totalBar->SetPosition(r.totalPosition);
    // The taskbar gets the new position against the maximum in force before this report.
    if (taskbar != nullptr && *taskbar != nullptr) {
      (*taskbar)->SetProgressValue(static_cast<uint64_t>(settings.totalBar->Position()),
                                   static_cast<uint64_t>(settings.totalBar->Max()));
    }
  }
  if (std::exchange(r.totalMaxChanged, false)) settings.totalBar->SetMax(r.totalMax);
  if (std::exchange(r.statusTextChanged, false)) settings.statusLabel->SetCaption(r.statusText);
  if (std::exchange(r.sizeTextChanged, false)) settings.sizeLabel->SetCaption(r.sizeText);
  if (std::exchange(r.speedTextChanged, false)) settings.speedLabel->SetCaption(r.speedText);
}

void TDownloaderThread::ApplyDoneState() {
  bool enabled = done;
  Synchronize([this, enabled] {
    settings.startButton->SetEnabled(enabled);
    settings.fullCheckButton->SetEnabled(enabled);
  });
}

std::string TDownloaderThread::StatusText(int index) const {
  return index < 0 ? std::string() : settings.texts->Line(static_cast<size_t>(index));
}

void TDownloaderThread::SetStatusTag(int tag) { settings.statusLabel->SetTag(tag); }

void TDownloaderThread::ShowTransferLabels(bool visible) {
  Synchronize([this, visible] {
    settings.sizeLabel->SetVisible(visible);
    settings.speedLabel->SetVisible(visible);
  });
}

void TDownloaderThread::ReportTransferFailure() {
  SetStatusTag(kTextCouldNotUpdate);
  const File* entry = CurrentEntry();
  platform::MessageBox(entry != nullptr ? ToUtf8(entry->path) : std::string(), "Unable to download...",
                       platform::MbIcon::Error);
  report.SetStatusText(StatusText(kTextCouldNotUpdate));
  Apply();
}

const File* TDownloaderThread::CurrentEntry() const {
  if (fileList == nullptr || currentFile >= fileList->size()) return nullptr;
  return &(*fileList)[currentFile];
}

void TDownloaderThread::Execute() {
  try {
    ExecuteStages();
  } catch (const std::exception& error) {
    // The run ends here, without its end steps: both buttons stay disabled.
    platform::GetDesktop().ShowException(error.what());
  } catch (...) {
    platform::GetDesktop().ShowException("Unknown error");
  }
}

void TDownloaderThread::ExecuteStages() {
  handle.reset(curl_easy_init());
  if (!handle) {
    ReportTransferFailure();
    EndSteps();
    return;
  }

  ShowTransferLabels(true);
  done = false;
  ApplyDoneState();

  SetStatusTag(kTextDownloadingList);
  report.SetStatusText(StatusText(kTextDownloadingList));
  Apply();

  url = settings.address + "files.xml";
  listBuffer = std::string();

  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &MemorySink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HeaderHandler);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
  report.SetSpeedText("");
  Apply();

  lastTick = platform::QueryPerformanceCounter();
  CURLcode code = Perform(*this, curl);
  curl_easy_reset(curl);
  if (code != CURLE_OK) {
    ReportTransferFailure();
    EndSteps();
    return;
  }

  report.SetStatusText("").SetSpeedText("");
  ShowTransferLabels(false);
  Apply();

  FileSet set;
  File selfEntry;
  if (!ParseUpdateList(listBuffer, set, selfEntry)) {
    EndSteps();
    return;
  }

  if (!selfEntry.path.empty() && (!settings.selfUpdateOnlyThisProgram || SelfEntryIsThisProgram(selfEntry))) {
    int result = UpdateLauncher(*this, selfEntry);
    fileList = nullptr;  // the self-update's list is gone
    if (result == 1) return;  // the application is ending; the new launcher takes over
    if (result == -1) {
      EndSteps();
      return;
    }
  }

  std::vector<File> files(set.begin(), set.end());
  set.clear();

  Timestamp stored = *storedTimestamp;
  bool quick = !settings.fullCheck && stored.AsDouble() != 0.0;
  VerifyFiles(*this, files, quick, stored);
  // A run asked to stop (its window is going away) ends here: the list has not been
  // reduced and closed with an end marker, so nothing later may use it.
  if (Terminated()) return;

  OrderLargeFilesFirst(files);
  std::optional<Timestamp> newest = NewestTimestamp(files);

  if (!FetchFiles(*this, files)) {
    fileList = nullptr;
    platform::GetDesktop().CloseAction();
    return;
  }
  fileList = nullptr;

  if (newest && newest->AsDouble() > storedTimestamp->AsDouble()) {
    WriteStoredTimestamp(StateCachePath(platform::LauncherFolder(), settings.gamePath), *newest);
    *storedTimestamp = *newest;
  }

  EndSteps();
}

void TDownloaderThread::EndSteps() {
  handle.reset();
  ShowTransferLabels(false);
  report.SetFilePosition(1).SetFileMax(1).SetTotalPosition(1).SetTotalMax(1).SetSizeText("").SetSpeedText("");
  Apply();
  if (taskbar != nullptr) {
    Synchronize([this] {
      if (*taskbar != nullptr) (*taskbar)->SetProgressState(platform::TBPF_NOPROGRESS);
    });
  }
  done = true;
  ApplyDoneState();
}

void OrderLargeFilesFirst(std::vector<File>& files) {
  auto large = [](const File& f) { return f.size > LargeFileThreshold; };
  size_t i = 0;
  while (i < files.size() && large(files[i])) ++i;
  for (size_t j = i + 1; j < files.size(); ++j) {
    if (large(files[j])) std::swap(files[i++], files[j]);
  }
}

std::optional<Timestamp> NewestTimestamp(const std::vector<File>& files) {
  if (files.empty()) return std::nullopt;
  Timestamp newest = files.front().timestamp;
  for (const File& f : files) {
    if (f.timestamp.AsDouble() > newest.AsDouble()) newest = f.timestamp;
  }
  return newest;
}

}  // namespace units
