// One launcher per installation folder. The first launcher of a folder listens on a local
// socket whose name comes from the folder's canonical path; a later start for the same
// folder connects, hands over its activation token and ends, and the first one raises
// its window. A socket left by a launcher that was killed is found dead and replaced.
//
// The socket and its lock live in a folder only this user may enter, so that no other
// user can take the name first, and each side checks that the other runs as this user
// (SO_PEERCRED) before a word is exchanged.
//
// On Windows (win32/SingleInstance.cpp) the claim is a named mutex in the session's
// namespace, which the system drops with its last holder, so a killed launcher leaves
// nothing behind; the request goes over a named pipe that only this user may open, and
// the later start first lets the first launcher take the foreground
// (AllowSetForegroundWindow), which Windows otherwise refuses to a program in the
// background.
#pragma once

#include <QByteArray>
#include <QString>

class QLocalSocket;

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLocalServer;

namespace window {

// The socket for a folder (on Windows the name of the pipe and the mutex, from the
// folder's path with its letter case folded, "brindlemoor-launcher-HASH"): below $XDG_RUNTIME_DIR when it is set, absolute, private
// (IsPrivateFolder) and short enough for a socket address; else in this user's own folder
// in the system's temporary folder, "brindlemoor-launcher-UID", which ClaimFolder makes.
// The folder's canonical path is hashed, so any path gives a short name, and two
// spellings of one folder give the same.
std::string InstanceSocketPath(const std::filesystem::path& folder);

#ifndef _WIN32
// True when `dir` itself (a link is not followed) is a folder owned by this process's
// user that no one else may read, enter or change (no group or other permission bits).
bool IsPrivateFolder(const std::filesystem::path& dir);
#endif

// The token that lets a window take the focus when another program started this one:
// XDG_ACTIVATION_TOKEN (Wayland), else DESKTOP_STARTUP_ID (X11); printable ASCII only,
// at most 256 bytes; empty when there is none. Read it before the QApplication is made:
// Qt's X11 platform takes DESKTOP_STARTUP_ID out of the environment as it starts.
QString ActivationTokenFromEnvironment();

// The one line a later start sends: "activate", then a space and the token when it has
// one, then a line feed.
QByteArray ActivationRequest(const QString& token);
// The token of a request line (its line feed may be there or not): empty for a start
// without one; nothing when the line is no activation request.
std::optional<QString> ParseActivationRequest(const QByteArray& line);

// Answers one later start on an accepted connection, on every system: reads its request
// line (a peer that sends none within the bound is dropped), says "ok", closes, and
// hands a request's token to `handler`.
void AnswerActivationRequest(QLocalSocket* socket, const std::function<void(const QString&)>& handler);

class SingleInstance {
 public:
  // Called on the GUI thread for every later start; the token may be empty.
  using ActivationHandler = std::function<void(const QString& token)>;

  // How long a start waits for another start of the same folder to finish its claim.
  static constexpr std::chrono::milliseconds kLockWait{5000};

  struct Claim {
    // A launcher of this user runs for this folder already and has been asked to show
    // itself.
    bool anotherRuns = false;
    // Otherwise, this process's claim. Null when no socket could be made, or when the
    // socket's folder is not private (a name in the temporary folder that someone else
    // took, a link, a folder others may enter): the launcher then works on its own.
    std::unique_ptr<SingleInstance> instance;
  };
  // GUI thread, after the QApplication exists. Hands `token` to a launcher that runs.
  // Waits at most `lockWait` for a start that is claiming the folder at the same moment,
  // then goes on without waiting for it.
  static Claim ClaimFolder(const std::filesystem::path& folder, const QString& token,
                           std::chrono::milliseconds lockWait = kLockWait);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Where later starts' requests go; until it is set they are answered and dropped.
  void SetActivationHandler(ActivationHandler handler) { handler_ = std::move(handler); }

 private:
  explicit SingleInstance(std::unique_ptr<QLocalServer> server, std::shared_ptr<void> claim = {});
  void Answer();

  std::unique_ptr<QLocalServer> server_;
  std::shared_ptr<void> claim_;  // Windows: the named mutex that marks the folder taken
  ActivationHandler handler_;
};

}  // namespace window
