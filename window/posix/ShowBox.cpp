#include <QMessageBox>

#include "window/QtHost.h"

namespace window {

void ShowBox(const std::string& text, const std::string& caption, platform::MbIcon icon) {
  QMessageBox::Icon qtIcon = QMessageBox::NoIcon;
  switch (icon) {
    case platform::MbIcon::Error: qtIcon = QMessageBox::Critical; break;
    case platform::MbIcon::Warning: qtIcon = QMessageBox::Warning; break;
    case platform::MbIcon::Information: qtIcon = QMessageBox::Information; break;
    case platform::MbIcon::None: break;
  }
  QMessageBox box(qtIcon, QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok);
  box.exec();
}

}  // namespace window
