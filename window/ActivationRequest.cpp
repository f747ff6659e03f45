// The request a later start sends, shared by every system's single-instance claim.
#include "window/SingleInstance.h"

#include <QLocalSocket>

namespace window {
namespace {

constexpr char kRequest[] = "activate";
constexpr int kTokenLimit = 256;
constexpr qint64 kLineLimit = 512;

QString Printable(const QString& text) {
  QString kept;
  for (QChar c : text) {
    if (c.unicode() > 0x20 && c.unicode() < 0x7F && kept.size() < kTokenLimit) kept += c;
  }
  return kept;
}

}  // namespace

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

void AnswerActivationRequest(QLocalSocket* socket, const std::function<void(const QString&)>& handler) {
  QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, handler] {
    if (!socket->canReadLine()) {
      // A peer that sends no line within the bound is no launcher.
      if (socket->bytesAvailable() > kLineLimit) socket->abort();
      return;
    }
    const std::optional<QString> token = ParseActivationRequest(socket->readLine(kLineLimit));
    socket->write("ok\n");
    socket->flush();
    socket->disconnectFromServer();
    if (token && handler) handler(*token);
  });
}

}  // namespace window
