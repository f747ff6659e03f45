// One update run: the worker thread that fetches the update list, lets the launcher
// replace itself, verifies the installed files, fetches what is missing and records the
// newest timestamp applied. It changes the window only through its ProgressReport,
// applied on the window's thread while the worker waits.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Units/Transfer.h"
#include "Units/WindowSide.h"
#include "Units/file_utils.h"
#include "platform/FileHandle.h"
#include "platform/Taskbar.h"
#include "platform/Thread.h"

namespace units {

// An entry is large when its compressed size is strictly greater: it gets a request of
// its own and goes first.
constexpr int64_t LargeFileThreshold = 9'437'184;
// A batch request is sent as soon as its entries' sizes add up to more than this.
constexpr int64_t BatchLimit = 18'874'368;

// The window's hand-over to a run; copied by the run. The controls and the list stay
// the window's and outlive every run.
struct DownloadSettings {
  std::string address;   // base address, UTF-8, must end with "/"
  std::string gamePath;  // game executable relative to the launcher's folder
  bool fullCheck = false;
  // The headless updater also serves installations of other launchers: it replaces
  // itself only for a self entry that names its own file in its own folder, and leaves
  // any other self entry alone. The launcher window follows every self entry.
  bool selfUpdateOnlyThisProgram = false;
  ILabel* statusLabel = nullptr;
  ILabel* sizeLabel = nullptr;
  ILabel* speedLabel = nullptr;
  IProgressBar* fileBar = nullptr;
  IProgressBar* totalBar = nullptr;
  IButton* startButton = nullptr;
  IButton* fullCheckButton = nullptr;
  TextList* texts = nullptr;
};

// Display changes that the worker has prepared and the window has not applied yet. The
// worker only writes it; the window only reads it, inside ApplyProgressReport.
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

// The decode path's decompressor and digest state (defined with the decode sink).
struct DecodeState;
struct DecodeStateDeleter {
  void operator()(DecodeState* state) const;
};

class TDownloaderThread : public platform::TThread {
 public:
  // Created suspended; the window calls Start(). An address without a trailing "/"
  // shows the "Error" box and ends the process with exit code 1.
  TDownloaderThread(const DownloadSettings& settings, Timestamp* storedTimestamp,
                    platform::ITaskbarList3** taskbar);
  // Waits for a worker that is still running, then releases libcurl.
  ~TDownloaderThread() override;

  // --- Report operations (worker thread unless noted) ---
  // Applies the report on the window's thread and waits.
  void Apply();
  // Window thread: applies every raised item in order and lowers its flag.
  void ApplyProgressReport();
  // Enables or disables both buttons as `done` says, on the window's thread.
  void ApplyDoneState();
  // Line index of the texts list.
  std::string StatusText(int index) const;
  // The status label's Tag, written directly.
  void SetStatusTag(int tag);
  // Shows or hides sizeLabel and speedLabel on the window's thread.
  void ShowTransferLabels(bool visible);
  // Box "Unable to download..." naming the current entry, status text 3, apply.
  void ReportTransferFailure();
  // The current entry of the decode path, or nullptr.
  const File* CurrentEntry() const;

  // --- Fields shared by the stages ---
  DownloadSettings settings;
  platform::ITaskbarList3** taskbar;  // may designate a null pointer
  Timestamp* storedTimestamp;
  int64_t lastTick = 0;
  int64_t nowTick = 0;
  int64_t frequency = 0;
  bool done = false;
  // Cursor into the file list: the list and the index of the entry being written;
  // fileList null means no current entry.
  std::vector<File>* fileList = nullptr;
  size_t currentFile = 0;
  int lastDecodeResult = 0;
  platform::FileHandle outputFile;
  std::string url;
  std::string listBuffer;
  int64_t receivedBytes = 0;
  int64_t totalBytes = 0;
  int64_t receivedAtLastTick = 0;
  ProgressReport report;
  // The run's transfer handle.
  CurlHandle handle;
  // The text of the last reply that was not bzip2 data (read by the batch failure box).
  std::string serverText;
  // An error raised inside a libcurl callback, kept until libcurl has returned.
  std::exception_ptr callbackError;
  std::unique_ptr<DecodeState, DecodeStateDeleter> decoder;

 protected:
  void Execute() override;

 private:
  void ExecuteStages();
  void EndSteps();
};

// Moves the large entries to the front, keeping their order; the end marker stays last.
void OrderLargeFilesFirst(std::vector<File>& files);

// The largest timestamp of the list read as binary64, end marker included: the first
// entry's stands until a greater one follows, and a NaN pattern is never greater.
// Nothing for an empty list.
std::optional<Timestamp> NewestTimestamp(const std::vector<File>& files);

}  // namespace units
