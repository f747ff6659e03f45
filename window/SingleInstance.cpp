#include "window/SingleInstance.h"

#include <sys/file.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

#include "platform/FileHandle.h"

namespace window {
namespace {

constexpr char kRequest[] = "activate";
constexpr qint64 kLineLimit = 512;
constexpr int kTokenLimit = 256;
constexpr int kWaitMilliseconds = 2000;

QString Printable(const QString& text) {
  QString kept;
  for (QChar c : text) {
    if (c.unicode() > 0x20 && c.unicode() < 0x7F && kept.size() < kTokenLimit) kept += c;
  }
  return kept;
}

}  // namespace

std::string InstanceSocketPath(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ec);
  if (ec) canonical = folder;
  canonical = canonical.lexically_normal();
  // "/games/moor/" and "/games/moor" are one folder.
  if (!canonical.has_filename() && canonical.has_parent_path()) canonical = canonical.parent_path();
  const std::string text = canonical.string();
  const std::string name =
      "brindlemoor-launcher-" +
      QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex().left(32).toStdString();
  const std::string runtime = qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString();
  constexpr size_t kAddressLimit = sizeof(sockaddr_un::sun_path) - 1;
  if (!runtime.empty() && runtime.front() == '/' && std::filesystem::is_directory(runtime, ec) &&
      runtime.size() + 1 + name.size() + 5 <= kAddressLimit) {
    return runtime + "/" + name;
  }
  return (std::filesystem::temp_directory_path(ec) / (name + "-" + std::to_string(::getuid()))).string();
}

QString ActivationTokenFromEnvironment() {
  for (const char* variable : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const QString token = Printable(qEnvironmentVariable(variable));
    if (!token.isEmpty()) return token;
  }
  return {};
}

QByteArray ActivationRequest(const QString& token) {
  const QByteArray kept = Printable(token).toLatin1();
  return QByteArray(kRequest) + (kept.isEmpty() ? QByteArray() : " " + kept) + "\n";
}

std::optional<QString> ParseActivationRequest(const QByteArray& line) {
  QByteArray text = line;
  if (text.endsWith('\n')) text.chop(1);
  if (text.endsWith('\r')) text.chop(1);
  const QByteArray word(kRequest);
  if (!text.startsWith(word)) return std::nullopt;
  const QByteArray rest = text.mid(word.size());
  // "activate" alone is a start without a token; anything else must be "activate TOKEN".
  if (rest.isEmpty()) return QString();
  if (rest.front() != ' ') return std::nullopt;
  return Printable(QString::fromLatin1(rest.mid(1)));
}

SingleInstance::Claim SingleInstance::ClaimFolder(const std::filesystem::path& folder, const QString& token) {
  const QString path = QString::fromStdString(InstanceSocketPath(folder));
  // Two launchers started at once must not both find no one and both listen: the check
  // and the listen happen under a lock beside the socket.
  auto guard = platform::FileHandle::Open((path + ".lock").toStdString(), O_RDWR | O_CREAT, 0600);
  if (guard) {
    while (::flock(guard->get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

  QLocalSocket probe;
  probe.connectToServer(path);
  if (probe.waitForConnected(kWaitMilliseconds)) {
    probe.write(ActivationRequest(token));
    probe.waitForBytesWritten(kWaitMilliseconds);
    // The answer says the request was read; a launcher too busy to answer in time runs
    // all the same.
    probe.waitForReadyRead(kWaitMilliseconds);
    probe.disconnectFromServer();
    return {true, nullptr};
  }

  // Nobody answers: a socket file left there belongs to a launcher that was killed.
  QLocalServer::removeServer(path);
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(path)) return {false, nullptr};
  return {false, std::unique_ptr<SingleInstance>(new SingleInstance(std::move(server)))};
}

SingleInstance::SingleInstance(std::unique_ptr<QLocalServer> server) : server_(std::move(server)) {
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] { Answer(); });
}

SingleInstance::~SingleInstance() {
  // Closing removes the socket file: the next start finds no one.
  server_->close();
}

void SingleInstance::Answer() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
      if (!socket->canReadLine()) {
        // A peer that sends no line within the bound is no launcher.
        if (socket->bytesAvailable() > kLineLimit) socket->abort();
        return;
      }
      const std::optional<QString> token = ParseActivationRequest(socket->readLine(kLineLimit));
      socket->write("ok\n");
      socket->flush();
      socket->disconnectFromServer();
      if (token && handler_) handler_(*token);
    });
  }
}

}  // namespace window
