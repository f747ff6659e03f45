// One launcher per installation folder. The first launcher of a folder listens on a local
// socket whose name comes from the folder's canonical path; a later start for the same
// folder connects, hands over its activation token and ends, and the first one raises
// its window. A socket left by a launcher that was killed is found dead and replaced.
#pragma once

#include <QByteArray>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLocalServer;

namespace window {

// The socket for a folder: below $XDG_RUNTIME_DIR (private to the user) when it is set and
// the path stays within what a socket address holds, else in the system's temporary
// folder with the user's id in the name. The folder's canonical path is hashed, so any
// path gives a short name, and two spellings of one folder give the same.
std::string InstanceSocketPath(const std::filesystem::path& folder);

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

class SingleInstance {
 public:
  // Called on the GUI thread for every later start; the token may be empty.
  using ActivationHandler = std::function<void(const QString& token)>;

  struct Claim {
    // A launcher runs for this folder already and has been asked to show itself.
    bool anotherRuns = false;
    // Otherwise, this process's claim (null when no socket could be made: the launcher
    // then works on its own).
    std::unique_ptr<SingleInstance> instance;
  };
  // GUI thread, after the QApplication exists. Hands `token` to a launcher that runs.
  static Claim ClaimFolder(const std::filesystem::path& folder, const QString& token);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Where later starts' requests go; until it is set they are answered and dropped.
  void SetActivationHandler(ActivationHandler handler) { handler_ = std::move(handler); }

 private:
  explicit SingleInstance(std::unique_ptr<QLocalServer> server);
  void Answer();

  std::unique_ptr<QLocalServer> server_;
  ActivationHandler handler_;
};

}  // namespace window
