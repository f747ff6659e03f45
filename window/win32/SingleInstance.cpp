// One launcher per installation folder on Windows: a named mutex claims the folder, a
// named pipe carries a later start's request to the first launcher.
#include "window/SingleInstance.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

#include <thread>

#include "platform/Paths.h"
#include "platform/Text.h"

namespace window {
namespace {

namespace fs = std::filesystem;

constexpr int kWaitMilliseconds = 2000;
constexpr char kNamePrefix[] = "brindlemoor-launcher-";

// The hashed name of a folder: the same for every spelling of it, letter case included,
// as Windows' file names ignore it.
std::string FolderHash(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) canonical = folder;
  canonical = canonical.lexically_normal().make_preferred();
  // "C:\games\moor\" and "C:\games\moor" are one folder.
  if (!canonical.has_filename() && canonical.has_parent_path() && canonical.parent_path() != canonical.root_path()) {
    canonical = canonical.parent_path();
  }
  const QByteArray text = QByteArray::fromStdString(platform::FoldCase(platform::PathToUtf8(canonical)));
  return QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex().left(32).toStdString();
}

// Asks the launcher that listens on the pipe `name` to show itself, trying until
// `wait` has passed (it may be between taking the mutex and listening); false when none
// answers.
bool HandOver(const QString& name, const QString& token, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  QLocalSocket probe;
  for (;;) {
    probe.connectToServer(name);
    if (probe.waitForConnected(kWaitMilliseconds)) break;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Windows gives the foreground only to the program the user works in: this start
  // passes that right to the first launcher, which raises its window.
  ULONG server = 0;
  if (::GetNamedPipeServerProcessId(reinterpret_cast<HANDLE>(probe.socketDescriptor()), &server)) {
    ::AllowSetForegroundWindow(server);
  }
  probe.write(ActivationRequest(token));
  probe.waitForBytesWritten(kWaitMilliseconds);
  // The answer says the request was read; a launcher too busy to answer in time runs
  // all the same.
  probe.waitForReadyRead(kWaitMilliseconds);
  probe.disconnectFromServer();
  return true;
}

}  // namespace

std::string InstanceSocketPath(const fs::path& folder) { return kNamePrefix + FolderHash(folder); }

SingleInstance::Claim SingleInstance::ClaimFolder(const fs::path& folder, const QString& token,
                                                  std::chrono::milliseconds lockWait) {
  const std::string name = InstanceSocketPath(folder);
  // "Local\": the mutex is this session's, the one the player's desktop runs in.
  const std::wstring mutex_name = L"Local\\" + platform::PathFromUtf8(name).native();
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, mutex_name.c_str());
  if (mutex == nullptr) return {false, nullptr};
  const bool taken = ::GetLastError() == ERROR_ALREADY_EXISTS;
  std::shared_ptr<void> claim(mutex, ::CloseHandle);

  const QString pipe = QString::fromStdString(name);
  if (taken) {
    if (HandOver(pipe, token, lockWait)) return {true, nullptr};
    // Its holder neither answers nor lets go: this launcher works on its own.
    return {false, nullptr};
  }
  auto server = std::make_unique<QLocalServer>();
  // Only this user may open the pipe: no one else's program can raise the window or
  // hand it a token.
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(pipe)) return {false, nullptr};
  return {false, std::unique_ptr<SingleInstance>(new SingleInstance(std::move(server), std::move(claim)))};
}

SingleInstance::SingleInstance(std::unique_ptr<QLocalServer> server, std::shared_ptr<void> claim)
    : server_(std::move(server)), claim_(std::move(claim)) {
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] { Answer(); });
}

SingleInstance::~SingleInstance() { server_->close(); }

void SingleInstance::Answer() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    AnswerActivationRequest(socket, [this](const QString& token) {
      if (handler_) handler_(token);
    });
  }
}

}  // namespace window
