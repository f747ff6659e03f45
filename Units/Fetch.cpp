#include "Units/Fetch.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "Units/DecodeSink.h"
#include "Units/DownloaderThread.h"
#include "platform/Clock.h"
#include "platform/Desktop.h"
#include "platform/MainThread.h"
#include "platform/Paths.h"
#include "platform/Taskbar.h"

namespace units {
namespace {

bool IsEndMarker(const File& entry) { return entry.size == 0 && entry.path.empty(); }

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// Percent-encodes bytes: everything but letters, digits and "-._~" becomes %XX.
std::string Escape(CURL* handle, const std::string& bytes) {
  std::unique_ptr<char, CurlFree> escaped(curl_easy_escape(handle, bytes.data(), static_cast<int>(bytes.size())));
  return escaped ? std::string(escaped.get()) : std::string();
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// The taskbar belongs to the window: the call is made on the window's thread.
void SetTaskbarState(TDownloaderThread& run, platform::TbpFlag state) {
  if (run.taskbar == nullptr) return;
  platform::GetMainThread().Send([&run, state] {
    if (*run.taskbar != nullptr) (*run.taskbar)->SetProgressState(state);
  });
}

void ShowStatus(TDownloaderThread& run, int index) {
  run.SetStatusTag(index);
  run.report.SetStatusText(run.StatusText(index));
  run.Apply();
}

// A reply counts only when it carried the complete streams of every entry it was asked
// for: the cursor stands on the entry after them, with nothing of its stream taken in.
bool DeliveredUpTo(const TDownloaderThread& run, size_t next) {
  return run.currentFile == next && AtEntryStart(run);
}

void BatchFailure(TDownloaderThread& run) {
  AbandonPartialFile(run);
  run.SetStatusTag(3);
  // "Missing", one separator and the requested name: show the path without ".bz2".
  std::string& text = run.serverText;
  if (text.compare(0, 7, "Missing") == 0) {
    text = text.size() < 12 ? std::string() : text.substr(8, text.size() - 12);
  }
  platform::MessageBox(text + "\n" + run.StatusText(17), "Unable to download...", platform::MbIcon::Error);
  run.report.SetStatusText(run.StatusText(3));
  run.Apply();
}

// The phase has delivered every stream. A file that arrived with the wrong content makes
// it a failed fetch, so that the newest timestamp is not recorded and the next run
// fetches the file again.
bool Finish(TDownloaderThread& run) {
  if (DigestMismatchSeen(run)) {
    ShowStatus(run, 3);
    return false;
  }
  ShowStatus(run, 6);
  return true;
}

bool FetchLarge(TDownloaderThread& run, std::vector<File>& files) {
  while (!IsEndMarker(files[run.currentFile]) && files[run.currentFile].size > LargeFileThreshold) {
    size_t index = run.currentFile;
    CurlHandle single(curl_easy_init());
    if (!single) {
      run.ReportTransferFailure();
      return false;
    }
    run.url = PerFileAddress(run.settings.address, files[index].path);
    curl_easy_setopt(single.get(), CURLOPT_WRITEDATA, &run);
    curl_easy_setopt(single.get(), CURLOPT_WRITEFUNCTION, &DecodeSink);
    curl_easy_setopt(single.get(), CURLOPT_URL, run.url.c_str());
    run.lastDecodeResult = 0;
    CURLcode result = Perform(run, single.get());
    single.reset();
    if (result != CURLE_OK || !DeliveredUpTo(run, index + 1)) {
      AbandonPartialFile(run);
      run.ReportTransferFailure();
      return false;
    }
  }
  return true;
}

bool FetchBatches(TDownloaderThread& run, std::vector<File>& files) {
  std::string names;
  uint32_t batchSum = 0;  // the low 32 bits of each size, as the request limit counts
  std::u16string lastRetried;
  CURL* handle = run.handle.get();
  run.url = run.settings.address + "download.php";
  curl_easy_reset(handle);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &run);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &DecodeSink);
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_URL, run.url.c_str());

  size_t i = run.currentFile;
  while (!IsEndMarker(files[i])) {
    batchSum += static_cast<uint32_t>(static_cast<uint64_t>(files[i].size));
    names += ToUtf8(files[i].path) + ".bz2*";
    if (batchSum <= BatchLimit && !IsEndMarker(files[i + 1])) {
      ++i;
      continue;
    }

    names.pop_back();
    std::string body = "files=" + Escape(handle, CompressText(names));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    run.lastDecodeResult = 0;
    CURLcode result = Perform(run, handle);
    names.clear();
    batchSum = 0;

    if (result == CURLE_OK) {
      if (!DeliveredUpTo(run, i + 1)) {
        BatchFailure(run);
        return false;
      }
      ++i;
      continue;
    }
    // The server could not deliver the entry whose stream should have started: ask once
    // more, starting with it.
    if (run.lastDecodeResult == -5 && run.currentFile < files.size() &&
        files[run.currentFile].path != lastRetried) {
      lastRetried = files[run.currentFile].path;
      i = run.currentFile;
      continue;
    }
    BatchFailure(run);
    return false;
  }
  return Finish(run);
}

}  // namespace

std::string PerFileAddress(const std::string& address, const std::u16string& path) {
  std::u16string slashed = path;
  for (char16_t& c : slashed) {
    if (c == u'\\') c = u'/';
  }
  std::string url = address + Escape(nullptr, ToUtf8(slashed)) + ".bz2";
  ReplaceAll(url, "%2F", "/");
  return url;
}

void CreateFolders(const std::vector<File>& files) {
  std::set<std::string> folders;  // plain byte order: every folder before its subfolders
  for (const File& entry : files) {
    if (IsEndMarker(entry)) continue;
    std::string path = ToUtf8(entry.path);
    // Never outside the installation folder, whatever the list says.
    if (!platform::IsSafeListPath(path)) continue;
    std::string folder = platform::ExtractFilePath(path);
    for (size_t pos = folder.find_first_of("\\/"); pos != std::string::npos;
         pos = folder.find_first_of("\\/", pos + 1)) {
      folders.insert(folder.substr(0, pos));
    }
  }
  for (const std::string& name : folders) {
    if (name.empty() || !platform::IsSafeListPath(name)) continue;
    std::filesystem::path disk = platform::DiskPath(name);
    std::error_code ec;
    if (std::filesystem::is_directory(disk, ec)) continue;
    if (::mkdir(disk.c_str(), 0755) != 0) {
      int error = errno;
      platform::MessageBox(name, std::to_string(error), platform::MbIcon::None);
      platform::ExitProcess(1);
    }
  }
}

bool FetchFiles(TDownloaderThread& run, std::vector<File>& files) {
  CreateFolders(files);
  if (files.empty()) {
    ShowStatus(run, 7);
    return true;
  }
  if (files.back().size != 0 || !files.back().path.empty()) files.emplace_back();

  std::string gameFolder = platform::ExtractFilePath(run.settings.gamePath);
  if (!gameFolder.empty()) {
    std::error_code ec;
    // Folders that exist under another letter case are reused, as for the list's paths.
    std::filesystem::create_directories(platform::DiskPath(platform::LauncherFolder() + gameFolder), ec);
    if (ec) platform::MessageBox("Nie utworzono dla run_custom", "", platform::MbIcon::Error);
  }

  SetTaskbarState(run, platform::TBPF_NORMAL);

  run.fileList = &files;
  run.currentFile = 0;
  BeginDecodePhase(run);
  run.report.SetTotalPosition(0).SetTotalMax(run.totalBytes);
  run.Apply();
  run.lastTick = platform::QueryPerformanceCounter();

  return FetchLarge(run, files) && FetchBatches(run, files);
}

}  // namespace units
