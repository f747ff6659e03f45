/*
 * Cuts each message to its limit, writes it to standard error as one line, and only then hands the
 * same bounded text to the host's own display, which may block. The host is reached through one
 * plain pointer without a lock, so it has to be installed before other threads use it.
 */
#include "platform/Desktop.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {
Desktop* installed_desktop = nullptr;
}

void Desktop::MessageBox(const std::string& text, const std::string& caption, MbIcon icon) {
  const std::string shownText = BoundedText(text, kBoxTextLimit);
  const std::string shownCaption = BoundedText(caption, kBoxCaptionLimit);
  WriteErrorLine(OneLine(shownCaption) + ": " + OneLine(shownText));
  ShowMessageBox(shownText, shownCaption, icon);
}

void Desktop::ShowException(const std::string& message) {
  const std::string shown = BoundedText(message, kBoxTextLimit);
  WriteErrorLine(OneLine(ErrorDisplayCaption()) + ": " + OneLine(shown));
  ShowErrorDisplay(shown);
}

void Desktop::WriteErrorLine(const std::string& line) {
  // One write of the whole line: lines from several threads never mix.
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

void InstallDesktop(Desktop* desktop) { installed_desktop = desktop; }

Desktop& GetDesktop() {
  assert(installed_desktop != nullptr && "no desktop installed");
  return *installed_desktop;
}

void ExitProcess(int code) {
  // _Exit does not promise to flush, so the buffers of all open output streams are written here.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace platform
