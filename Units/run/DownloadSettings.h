// The window's hand-over to a run: the address, the game path, the controls the run
// reports to, the installation folder and the bounds. The run copies it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "Units/run/TransferLimits.h"
#include "Units/trust/Signature.h"
#include "platform/WindowSide.h"

namespace units {

// The window side the run reports to (platform/WindowSide.h).
using platform::IButton;
using platform::ILabel;
using platform::IProgressBar;
using platform::TextList;

// The exit status of a program whose update run failed, the window's and the updater's.
inline constexpr int kFailedRunExitCode = 1;

// The window's hand-over to a run; copied by the run. The controls and the list stay
// the window's and outlive every run.
struct DownloadSettings {
  std::string address;   // base address, UTF-8, must end with "/"
  std::string gamePath;  // game executable relative to the installation folder
  bool fullCheck = false;
  ILabel* statusLabel = nullptr;
  ILabel* sizeLabel = nullptr;
  ILabel* speedLabel = nullptr;
  IProgressBar* fileBar = nullptr;
  IProgressBar* totalBar = nullptr;
  IButton* startButton = nullptr;
  IButton* fullCheckButton = nullptr;
  TextList* texts = nullptr;

  // The installation folder every list path resolves against; empty: the launcher's
  // folder (platform::LauncherFolder()).
  std::string installDir;
  // The running program's file, which a self entry must name to apply; empty: the
  // executable of this process.
  std::string programPath;
  // The headless updater renames its new build over its own file and starts it in its
  // own place; the launcher window leaves it beside itself for update.sh.
  bool replaceSelfInPlace = false;
  // Bounds of every transfer, and of the update list.
  TransferLimits limits;
  int64_t listLimit = int64_t{64} << 20;
  // The publisher's key: with one, the list must come with its signature by that key
  // (Units/trust/ListSignature.h); without one, lists are taken as they come.
  std::optional<PublicKey> publicKey;
  // With a key: the channel stamped into the launcher (empty: the last folder name of
  // `address`, Units/trust/Channel.h), and the earliest signing time it takes, in Unix
  // seconds (0: any).
  std::string channel;
  uint64_t signedAfter = 0;
  // A list that does not match its signature is fetched again, with its signature, after
  // this pause: a publish may have replaced one of the two between their transfers.
  std::chrono::milliseconds listRetryPause{std::chrono::seconds(1)};
};

}  // namespace units
