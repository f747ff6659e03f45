// Web addresses reach the desktop's handler; other texts reach nothing.
#include <QDesktopServices>
#include <QObject>
#include <QUrl>

#include <gtest/gtest.h>

#include "Support.h"
#include "window/actions/OpenAddress.h"

using namespace window;

namespace {

// QDesktopServices finds the slot by the name "Open" through the meta-object, so the class needs
// Q_OBJECT and the moc include at the end of the file.
class HandlerRecorder : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void Open(const QUrl& url) { opened.push_back(url); }
};

TEST(OpenAddress, OnlyWebAddressesReachTheDesktop) {
  HandlerRecorder recorder;
  const QStringList schemes = {"http", "https", "file", "javascript", "ftp", "smb"};
  // The schemes that must be refused get the recorder too, so a wrongly forwarded address shows up
  // in the list instead of starting a program.
  for (const QString& scheme : schemes) QDesktopServices::setUrlHandler(scheme, &recorder, "Open");

  const std::vector<std::pair<QString, bool>> cases = {
      {"https://brindlemoor.example/panel/login", true},
      {"http://brindlemoor.example/", true},
      {"HTTPS://discord.example/invite/abc?x=1#y", true},
      {"", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://brindlemoor.example/", false},
      {"smb://server/share", false},
      {"https://", false},
      {"/usr/bin/xterm", false},
  };
  for (const auto& [address, opens] : cases) {
    recorder.opened.clear();
    EXPECT_EQ(OpenWithDesktop(address), opens) << address.toStdString();
    ASSERT_EQ(recorder.opened.size(), opens ? 1 : 0) << address.toStdString();
    if (opens) {
      EXPECT_EQ(recorder.opened.front(), QUrl(address));
    }
  }
  // Url handlers are process-wide. The next test opens an https address and must find no handler
  // for it.
  for (const QString& scheme : schemes) QDesktopServices::unsetUrlHandler(scheme);
}

// Without xdg-open or any browser the desktop cannot open an address, and says so.
TEST(OpenAddress, NoBrowserIsReported) {
  // The folder stays empty, so a PATH made of it alone offers no program to start. With both
  // browser variables unset, nothing else names one.
  actions_test::TempFolder empty;
  actions_test::ScopedEnv path("PATH", empty.path().string());
  actions_test::ScopedEnv browser("BROWSER", std::nullopt);
  actions_test::ScopedEnv default_browser("DEFAULT_BROWSER", std::nullopt);
  EXPECT_FALSE(OpenWithDesktop("https://site.example/"));
}

}  // namespace

#include "open_address_test.moc"
