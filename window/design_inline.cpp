// designinline: turns the editable design source (pictures named by file) into the
// stored design that the launcher carries (pictures inlined as base64 PNG).
//
//   designinline SOURCE.json IMAGE_FOLDER OUTPUT
#include <QFile>
#include <QSaveFile>

#include <cstdio>

#include "window/Design.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: designinline SOURCE.json IMAGE_FOLDER OUTPUT\n", stderr);
    return 2;
  }
  QFile source(QString::fromLocal8Bit(argv[1]));
  if (!source.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "designinline: cannot read %s\n", argv[1]);
    return 1;
  }
  platform::Result<QByteArray> inlined = window::InlineDesignPictures(source.readAll(), argv[2]);
  if (!inlined) {
    std::fprintf(stderr, "designinline: %s: %s\n", argv[1], inlined.error().Message().c_str());
    return 1;
  }
  const QByteArray& stored = *inlined;
  QSaveFile out(QString::fromLocal8Bit(argv[3]));
  if (!out.open(QIODevice::WriteOnly) || out.write(stored) != stored.size() || !out.commit()) {
    std::fprintf(stderr, "designinline: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
