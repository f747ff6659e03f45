// Taskbar progress on a private session bus that the test starts, watched by a second
// connection the way a dock watches it.
#include <signal.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QTest>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "Support.h"
#include "window/actions/LauncherEntryTaskbar.h"

using namespace window;

namespace {

struct Update {
  QString path, interface, member, uri;
  double progress;
  bool visible;
  int property_count;
};

class UpdateListener : public QObject {
  Q_OBJECT
 public:
  std::vector<Update> updates;
 public slots:
  void OnSignal(const QDBusMessage& message) {
    const QList<QVariant> args = message.arguments();
    if (args.size() != 2) {
      ADD_FAILURE() << "Update carries " << args.size() << " arguments";
      return;
    }
    const QVariantMap properties = qdbus_cast<QVariantMap>(args.at(1));
    updates.push_back({message.path(), message.interface(), message.member(), args.at(0).toString(),
                       properties.value("progress", -1.0).toDouble(), properties.value("progress-visible").toBool(),
                       static_cast<int>(properties.size())});
  }
};

// A session bus of our own: dbus-daemon forks into the background and prints its
// address and process id.
class SessionBus : public testing::Test {
 protected:
  void SetUp() override {
    FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    ASSERT_NE(out, nullptr);
    char line[1024];
    if (std::fgets(line, sizeof line, out)) address_ = QString::fromUtf8(line).trimmed();
    if (std::fgets(line, sizeof line, out)) pid_ = std::atoi(line);
    ::pclose(out);
    ASSERT_FALSE(address_.isEmpty());
    ASSERT_GT(pid_, 0);
    env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_.toStdString());
  }
  void TearDown() override {
    QDBusConnection::disconnectFromBus("listener");
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }

  QString address_;
  pid_t pid_ = 0;
  std::optional<actions_test::ScopedEnv> env_;
};

TEST_F(SessionBus, SendsTheLauncherEntryProgressOnlyWhenItChanges) {
  QDBusConnection listen = QDBusConnection::connectToBus(address_, "listener");
  ASSERT_TRUE(listen.isConnected());
  UpdateListener listener;
  ASSERT_TRUE(listen.connect(QString(), QString(), "com.canonical.Unity.LauncherEntry", "Update", &listener,
                             SLOT(OnSignal(QDBusMessage))));
  // A round trip to the bus makes sure the listener's match rule is in place.
  listen.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                             "GetId"));

  std::unique_ptr<TLauncherEntryTaskbar> taskbar = TLauncherEntryTaskbar::Create("Brindle moor.desktop");
  ASSERT_NE(taskbar, nullptr);
  EXPECT_EQ(taskbar->ApplicationUri(), "application://Brindle moor.desktop");

  taskbar->SetProgressState(platform::TBPF_NORMAL);
  taskbar->SetProgressValue(1, 4);
  taskbar->SetProgressValue(250, 1000);    // the same on the dock: no signal
  std::thread worker([&] { taskbar->SetProgressValue(3, 4); });  // the update run's thread
  worker.join();
  // The next phase starts its bar at 0, with nothing to do yet and then a little done:
  // the dock keeps showing three quarters, no signal.
  taskbar->SetProgressValue(5, 0);
  taskbar->SetProgressValue(1, 10);
  taskbar->SetProgressValue(9, 10);        // past it: shown
  taskbar->SetProgressState(platform::TBPF_NOPROGRESS);
  taskbar->SetProgressValue(1, 10);        // the next run starts afresh

  ASSERT_TRUE(QTest::qWaitFor([&] { return listener.updates.size() >= 6; }, 10000))
      << listener.updates.size() << " updates";
  QTest::qWait(100);  // a duplicate would arrive right behind the others
  ASSERT_EQ(listener.updates.size(), 6u);
  const std::vector<std::pair<double, bool>> expected = {{0.0, true}, {0.25, true}, {0.75, true},
                                                         {0.9, true}, {0.9, false}, {0.1, true}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const Update& u = listener.updates[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(u.interface, "com.canonical.Unity.LauncherEntry");
    EXPECT_EQ(u.member, "Update");
    EXPECT_TRUE(u.path.startsWith("/com/canonical/unity/launcherentry/")) << u.path.toStdString();
    EXPECT_EQ(u.uri, "application://Brindle moor.desktop");
    EXPECT_DOUBLE_EQ(u.progress, expected[i].first);
    EXPECT_EQ(u.visible, expected[i].second);
    EXPECT_EQ(u.property_count, 2);
  }
}

TEST_F(SessionBus, NoDesktopEntryMeansNoTaskbar) { EXPECT_EQ(TLauncherEntryTaskbar::Create(QString()), nullptr); }

TEST(NoSessionBus, FactoryGivesNull) {
  actions_test::TempFolder runtime;
  {
    actions_test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime.path() / "no-bus").string());
    EXPECT_EQ(TLauncherEntryTaskbar::Create("Brindlemoor.desktop"), nullptr);
  }
  {
    // Neither an address nor the user's bus socket: no bus is started for us.
    actions_test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    actions_test::ScopedEnv folder("XDG_RUNTIME_DIR", runtime.path().string());
    EXPECT_EQ(TLauncherEntryTaskbar::Create("Brindlemoor.desktop"), nullptr);
  }
}

}  // namespace

#include "taskbar_test.moc"
