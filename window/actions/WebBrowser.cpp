/*
 * Runs browser events through optional handlers and keeps the address and ready state they read.
 * BrowserDocumentComplete raises the caller's browserReady flag at Complete; the other two
 * handlers let everything through until then and cancel afterwards. Nothing here lowers the flag
 * again.
 */
#include "window/actions/WebBrowser.h"

#include <QPainter>

#include "platform/Desktop.h"

namespace window {

TWebBrowser::TWebBrowser(QWidget* parent) : QWidget(parent) {}

bool TWebBrowser::FireBeforeNavigate2(const QString& url) {
  bool cancel = false;
  if (OnBeforeNavigate2) OnBeforeNavigate2(this, url, cancel);
  if (cancel) return false;
  // A cancelled navigation has already returned, so the previous address and state survive it.
  location_ = url;
  ready_state_ = Loading;
  return true;
}

void TWebBrowser::FireDocumentComplete(const QString& url, int readyState) {
  // Both fields change before the handler runs, because BrowserDocumentComplete reads
  // ReadyState(): 3 makes it return early, 4 shows the area.
  location_ = url;
  ready_state_ = readyState;
  if (OnDocumentComplete) OnDocumentComplete(this, url);
}

bool TWebBrowser::FireNewWindow2() {
  bool cancel = false;
  if (OnNewWindow2) OnNewWindow2(this, cancel);
  return !cancel;
}

void TWebBrowser::paintEvent(QPaintEvent*) {
  // No page is ever rendered: the area is a plain white document.
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
}

void BrowserDocumentComplete(TWebBrowser& browser, bool& browserReady, QWidget* panel1, QWidget* form) {
  if (browser.ReadyState() != TWebBrowser::Complete) return;
  browserReady = true;
  browser.show();
  if (panel1 != nullptr) panel1->lower();
  browser.raise();
  if (form != nullptr) form->update();
}

void BrowserBeforeNavigate2(const QString& url, bool& cancel, bool browserReady,
                            const std::function<void(const QString&)>& open) {
  if (!browserReady) return;
  // Set even when `open` is empty; the address then goes nowhere.
  cancel = true;
  if (open) open(url);
}

void BrowserNewWindow2(const TWebBrowser& browser, bool& cancel, bool browserReady) {
  if (!browserReady) return;
  cancel = true;
  platform::MessageBox(browser.LocationURL().toStdString(), "NewWindow2", platform::MbIcon::Information);
}

}  // namespace window
