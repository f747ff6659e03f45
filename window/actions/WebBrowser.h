// The web browser area of the foreground window: a child widget at Panel1's place that
// carries the browser's three events and the state their handlers look at (ready state
// and current address). The launcher never loads a page into it, so it embeds no web
// engine; the events fire when something drives it through the Fire functions.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>

namespace window {

class TWebBrowser : public QWidget {
 public:
  // The ready states of a browser document; a document has completed at Complete.
  enum ReadyState { Uninitialized = 0, Loading = 1, Loaded = 2, Interactive = 3, Complete = 4 };

  // The event handlers, each given the browser as sender. A handler sets `cancel` to
  // stop the navigation or the new window.
  std::function<void(TWebBrowser* sender, const QString& url)> OnDocumentComplete;
  std::function<void(TWebBrowser* sender, const QString& url, bool& cancel)> OnBeforeNavigate2;
  std::function<void(TWebBrowser* sender, bool& cancel)> OnNewWindow2;

  explicit TWebBrowser(QWidget* parent);

  int ReadyState() const { return ready_state_; }
  QString LocationURL() const { return location_; }

  // A navigation to `url` is about to begin: OnBeforeNavigate2 decides. Returns true
  // when it proceeds; the address then becomes the current one and the document is
  // loading.
  bool FireBeforeNavigate2(const QString& url);
  // The document at `url` reached `readyState`: the browser takes both, then
  // OnDocumentComplete runs.
  void FireDocumentComplete(const QString& url, int readyState);
  // The page asks for a new window: OnNewWindow2 decides. Returns true when it may open.
  bool FireNewWindow2();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int ready_state_ = Uninitialized;
  QString location_;
};

// What the foreground window does on the browser's events; its handlers forward here
// with its own parts.

// A completed document makes the area ready and shows it in front of Panel1:
// `browserReady` set, browser shown and raised, `panel1` lowered, `form` repainted. A
// document not yet complete changes nothing.
void BrowserDocumentComplete(TWebBrowser& browser, bool& browserReady, QWidget* panel1, QWidget* form);

// Once the area is ready, every navigation is cancelled and its address handed to
// `open` (the desktop's browser); before that, navigations proceed.
void BrowserBeforeNavigate2(const QString& url, bool& cancel, bool browserReady,
                            const std::function<void(const QString&)>& open);

// Once the area is ready, a new window is cancelled and a box (no owner, information
// icon, caption "NewWindow2") shows the browser's current address.
void BrowserNewWindow2(const TWebBrowser& browser, bool& cancel, bool browserReady);

}  // namespace window
