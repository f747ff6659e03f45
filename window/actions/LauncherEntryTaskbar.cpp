#include "window/actions/LauncherEntryTaskbar.h"

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QUuid>
#include <QVariantMap>

#include <algorithm>

namespace window {

namespace {

// The session bus's address, without starting one: the environment's, else the socket
// that a user session manager keeps in the runtime folder.
QString SessionBusAddress() {
  const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
  if (!address.isEmpty()) return address;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtime.isEmpty()) return {};
  const QString socket = runtime + QLatin1String("/bus");
  // This shows only that the path exists; whether a bus answers there is settled by the connection
  // attempt in Create.
  if (!QFileInfo::exists(socket)) return {};
  return QLatin1String("unix:path=") + socket;
}

}  // namespace

std::unique_ptr<TLauncherEntryTaskbar> TLauncherEntryTaskbar::Create(const QString& desktopFileId) {
  if (desktopFileId.isEmpty()) return nullptr;
  const QString address = SessionBusAddress();
  if (address.isEmpty()) return nullptr;
  // Each instance has a private connection of its own name, so tests and a later
  // instance never share a connection that another bus address opened.
  const QString name = QLatin1String("brindlemoor-taskbar-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
  QDBusConnection connection = QDBusConnection::connectToBus(address, name);
  if (!connection.isConnected()) {
    // No object exists yet whose destructor would release the name, so it is released here.
    QDBusConnection::disconnectFromBus(name);
    return nullptr;
  }
  return std::unique_ptr<TLauncherEntryTaskbar>(new TLauncherEntryTaskbar(name, desktopFileId));
}

// The id is hashed because a D-Bus object path element allows only letters, digits and
// underscores, while a desktop file id usually has dots or hyphens.
TLauncherEntryTaskbar::TLauncherEntryTaskbar(QString connectionName, QString desktopFileId)
    : connection_name_(std::move(connectionName)),
      application_uri_(QLatin1String("application://") + desktopFileId),
      object_path_(QLatin1String("/com/canonical/unity/launcherentry/") +
                   QString::fromLatin1(QCryptographicHash::hash(desktopFileId.toUtf8(), QCryptographicHash::Md5).toHex())) {}

TLauncherEntryTaskbar::~TLauncherEntryTaskbar() { QDBusConnection::disconnectFromBus(connection_name_); }

void TLauncherEntryTaskbar::SetProgressValue(uint64_t completed, uint64_t total) {
  std::lock_guard lock(mutex_);
  const double fraction = total == 0 ? 0.0 : static_cast<double>(std::min(completed, total)) / static_cast<double>(total);
  const int value = static_cast<int>(fraction * 1000.0);
  // Each phase of a run starts its bar at 0 again: while the progress shows, it never goes
  // back, so the dock's bar does not drop to zero and climb again at every phase. Once
  // hidden (the run's end), the next run starts afresh.
  if (!visible_ || value > thousandths_) thousandths_ = value;
  visible_ = true;
  SendLocked();
}

void TLauncherEntryTaskbar::SetProgressState(platform::TbpFlag state) {
  std::lock_guard lock(mutex_);
  visible_ = state != platform::TBPF_NOPROGRESS;
  SendLocked();
}

// The caller must hold mutex_, since both the wanted and the announced state are used here.
void TLauncherEntryTaskbar::SendLocked() {
  if (sent_ && thousandths_ == shown_thousandths_ && visible_ == shown_visible_) return;
  QDBusMessage signal =
      QDBusMessage::createSignal(object_path_, QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
  QVariantMap properties;
  properties.insert(QStringLiteral("progress"), thousandths_ / 1000.0);
  properties.insert(QStringLiteral("progress-visible"), visible_);
  signal << application_uri_ << properties;
  QDBusConnection(connection_name_).send(signal);
  sent_ = true;
  shown_thousandths_ = thousandths_;
  shown_visible_ = visible_;
}

}  // namespace window
