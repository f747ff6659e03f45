// The browser area until the actions' stand-in is wired in: the same interface.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>

// Keeps an address and a ready state for a widget that itself loads and draws nothing, and passes
// browser events to handlers that may be left unset. A navigation is offered to its handler first
// and changes the state only if not cancelled. A completed document stores its state before its
// handler runs, so the handler already reads the new values from the sender.
class TWebBrowser : public QWidget {
 public:
  enum ReadyState { Uninitialized = 0, Loading = 1, Loaded = 2, Interactive = 3, Complete = 4 };
  std::function<void(TWebBrowser* sender, const QString& url)> OnDocumentComplete;
  std::function<void(TWebBrowser* sender, const QString& url, bool& cancel)> OnBeforeNavigate2;
  std::function<void(TWebBrowser* sender, bool& cancel)> OnNewWindow2;

  explicit TWebBrowser(QWidget* parent) : QWidget(parent) {}
  int ReadyState() const { return ready_state_; }
  QString LocationURL() const { return location_; }
  bool FireBeforeNavigate2(const QString& url) {
    bool cancel = false;
    if (OnBeforeNavigate2) OnBeforeNavigate2(this, url, cancel);
    if (!cancel) location_ = url, ready_state_ = Loading;
    return !cancel;
  }
  void FireDocumentComplete(const QString& url, int readyState) {
    location_ = url;
    ready_state_ = readyState;
    if (OnDocumentComplete) OnDocumentComplete(this, url);
  }
  bool FireNewWindow2() {
    bool cancel = false;
    if (OnNewWindow2) OnNewWindow2(this, cancel);
    return !cancel;
  }

 private:
  int ready_state_ = Uninitialized;
  QString location_;
};
