#include "window/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <optional>
#include <thread>

#include "platform/FileHandle.h"

namespace window {
namespace {

namespace fs = std::filesystem;

constexpr int kWaitMilliseconds = 2000;
constexpr char kNamePrefix[] = "brindlemoor-launcher-";

// The hashed name of a folder: the same for every spelling of it.
std::string FolderHash(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) canonical = folder;
  canonical = canonical.lexically_normal();
  // "/games/moor/" and "/games/moor" are one folder.
  if (!canonical.has_filename() && canonical.has_parent_path()) canonical = canonical.parent_path();
  const QByteArray text = QByteArray::fromStdString(canonical.string());
  return QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex().left(32).toStdString();
}

// The user a connected local socket's other end runs as; none when the system does not
// say.
std::optional<uid_t> PeerUser(qintptr descriptor) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (descriptor < 0 ||
      ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::nullopt;
  }
  return credentials.uid;
}

bool PeerIsThisUser(const QLocalSocket& socket) { return PeerUser(socket.socketDescriptor()) == ::geteuid(); }

// The folder for the socket, made private to this user when it does not exist; false
// when something else holds its name.
bool MakePrivateFolder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return IsPrivateFolder(dir);
}

// Takes the lock beside the socket, waiting at most `wait` for another start that holds
// it; an empty handle when it cannot be had.
platform::FileHandle LockBeside(const std::string& socketPath, std::chrono::milliseconds wait) {
  platform::Result<platform::FileHandle> lock =
      platform::FileHandle::Open(socketPath + ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!lock) return {};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(lock->get(), LOCK_EX | LOCK_NB) == 0) return std::move(*lock);
    if (errno != EWOULDBLOCK && errno != EINTR) return {};
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Asks a launcher that listens on `path` to show itself; false when none of this user
// answers there.
bool HandOver(const QString& path, const QString& token) {
  QLocalSocket probe;
  probe.connectToServer(path);
  if (!probe.waitForConnected(kWaitMilliseconds)) return false;
  // Whatever listens there as another user is no launcher of this player's: it gets
  // nothing, and its socket is replaced.
  if (!PeerIsThisUser(probe)) {
    probe.abort();
    return false;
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

bool IsPrivateFolder(const fs::path& dir) {
  struct stat status {};
  if (::lstat(dir.c_str(), &status) != 0) return false;
  return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

std::string InstanceSocketPath(const fs::path& folder) {
  const std::string hash = FolderHash(folder);
  const std::string runtime = qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString();
  constexpr size_t kAddressLimit = sizeof(sockaddr_un::sun_path) - 1;
  const std::string inRuntime = runtime + "/" + kNamePrefix + hash;
  if (!runtime.empty() && runtime.front() == '/' && IsPrivateFolder(runtime) &&
      inRuntime.size() + 5 <= kAddressLimit) {
    return inRuntime;
  }
  // The temporary folder is everyone's: the socket goes into a folder of this user's
  // own there, where its name needs no prefix.
  std::error_code ec;
  const fs::path own = fs::temp_directory_path(ec) / (kNamePrefix + std::to_string(::geteuid()));
  return (own / hash).string();
}

SingleInstance::Claim SingleInstance::ClaimFolder(const fs::path& folder, const QString& token,
                                                  std::chrono::milliseconds lockWait) {
  const std::string socketPath = InstanceSocketPath(folder);
  if (!MakePrivateFolder(fs::path(socketPath).parent_path())) return {false, nullptr};
  const QString path = QString::fromStdString(socketPath);
  // Two launchers started at once must not both find no one and both listen: the check
  // and the listen happen under a lock beside the socket. A start that keeps it longer
  // than `lockWait` is not waited for: at worst two windows open.
  const platform::FileHandle lock = LockBeside(socketPath, lockWait);

  if (HandOver(path, token)) return {true, nullptr};

  // Nobody of this user answers: a socket file left there belongs to a launcher that was
  // killed.
  QLocalServer::removeServer(path);
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(path)) return {false, nullptr};
  return {false, std::unique_ptr<SingleInstance>(new SingleInstance(std::move(server)))};
}

SingleInstance::SingleInstance(std::unique_ptr<QLocalServer> server, std::shared_ptr<void> claim)
    : server_(std::move(server)), claim_(std::move(claim)) {
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] { Answer(); });
}

SingleInstance::~SingleInstance() {
  // Closing removes the socket file: the next start finds no one.
  server_->close();
}

void SingleInstance::Answer() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // Only this user's own starts may raise the window or hand it a token.
    if (!PeerIsThisUser(*socket)) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    AnswerActivationRequest(socket, [this](const QString& token) {
      if (handler_) handler_(token);
    });
  }
}

}  // namespace window
