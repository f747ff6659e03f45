// A frameless window with a per-pixel alpha background that shows one picture: the
// smallest program that exercises what the launcher's window needs from a static Windows
// Qt (the windows platform plugin linked in, a resource compiled by rcc, a class run
// through moc, PNG decoding, a translucent top-level window).
//
//   qt_probe.exe [X Y [QUIT_AFTER_MS]]
//
// The window's top-left corner is placed at X, Y (default 32, 32) and the program quits
// by itself after QUIT_AFTER_MS milliseconds (default: never). It prints "shown" on
// standard error after the first paint; at start, "platform <name>" with the platform
// plugin in use and "static plugins <class names>" with every plugin linked in.
//
// picture.png (240x160): a left band (x 0..79) of opaque #1F7A4D, a middle band (x 80..159)
// of the same colour at alpha 127, a transparent right band (x 160..239), and an opaque
// #F0C828 disc of radius 30 at (80, 80). scripts/windows/qt-probe-test reads these spots
// off a screenshot.
#include <QApplication>
#include <QImage>
#include <QJsonObject>
#include <QPainter>
#include <QPluginLoader>
#include <QTimer>
#include <QWidget>
#include <QtPlugin>

#include <cstdio>
#include <cstdlib>
#include <utility>

Q_IMPORT_PLUGIN(QWindowsIntegrationPlugin)

namespace {

class PictureWindow : public QWidget {
  Q_OBJECT

 public:
  explicit PictureWindow(QImage picture) : picture_(std::move(picture)) {
    setWindowFlags(Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(picture_.size());
  }

 signals:
  void firstPainted();

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // The backing store starts transparent; Source keeps the picture's own alpha rather
    // than blending it over whatever the store held before.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(0, 0, picture_);
    if (!painted_) {
      painted_ = true;
      QTimer::singleShot(0, this, &PictureWindow::firstPainted);
    }
  }

 private:
  QImage picture_;
  bool painted_ = false;
};

int argumentOr(int argc, char** argv, int index, int fallback) {
  return index < argc ? std::atoi(argv[index]) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::fprintf(stderr, "platform %s\n", qPrintable(QGuiApplication::platformName()));
  QStringList plugins;
  for (const QStaticPlugin& plugin : QPluginLoader::staticPlugins())
    plugins << plugin.metaData().value(QLatin1String("className")).toString();
  std::fprintf(stderr, "static plugins %s\n", qPrintable(plugins.join(QLatin1Char(' '))));

  QImage picture(QStringLiteral(":/probe/picture.png"));
  if (picture.isNull() || !picture.hasAlphaChannel()) {
    std::fprintf(stderr, "qt_probe: the picture resource did not decode with alpha\n");
    return 2;
  }

  PictureWindow window(picture);
  QObject::connect(&window, &PictureWindow::firstPainted, [] {
    std::fprintf(stderr, "shown\n");
    std::fflush(stderr);
  });
  window.move(argumentOr(argc, argv, 1, 32), argumentOr(argc, argv, 2, 32));
  window.show();

  const int quitAfter = argumentOr(argc, argv, 3, 0);
  if (quitAfter > 0) QTimer::singleShot(quitAfter, &app, &QApplication::quit);
  return app.exec();
}

#include "main.moc"
