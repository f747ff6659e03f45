// The launcher's window: one frameless top-level window (TLauncherWindow) holding the two
// layers of class TMainForm, both built from the same stored design and stacked exactly
// on top of each other:
//
// - MainForm, the background layer: the background picture with per-pixel alpha and no
//   controls;
// - MainFormFG, the foreground layer: labels, progress bars, image buttons and the
//   browser area, cut to its region.
//
// The top-level window's mask is the background's pixels with alpha above 0 united with
// the foreground's region, so fully transparent parts neither show nor take the mouse,
// with or without a compositor. A press on the background, or on the foreground where
// the hit mask is white (labels and bars), drags the window; a press elsewhere reaches
// the control under it.
#pragma once

#include <QImage>
#include <QPoint>
#include <QRegion>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Units/DownloaderThread.h"
#include "Units/WindowSide.h"
#include "controls/ALProgressBar.h"
#include "controls/ImgBtn.h"
#include "controls/PngPack.h"
#include "controls/toolkit/Image.h"
#include "platform/Resources.h"
#include "platform/Taskbar.h"
#include "window/actions/WebBrowser.h"
#include "window/Design.h"
#include "window/Label.h"

namespace window {

class TMainForm;
class TLauncherWindow;

// The background layer; set before its FormCreate runs, so that the handler sees itself.
extern TMainForm* MainForm;
// The foreground layer.
extern TMainForm* MainFormFG;
// True when the last press on the foreground fell on a drag area.
extern bool dragFromForeground;

// An image button whose enabled state shows the look's current frame when the look is a
// frame strip, so that an animated button keeps its size whether or not its timer has
// ticked yet (showing a whole strip would make an auto-sized button as tall as the strip).
class TLookButton : public controls::TImgBtn {
 public:
  using TImgBtn::TImgBtn;
  void SetEnabled(bool enabled) override;
  // Shows the current look's picture: its current frame when it has frames.
  void ShowCurrentLook();
  // The design's Tag: a language button's language base.
  int Tag() const { return tag_; }
  void SetTag(int tag) { tag_ = tag; }

 private:
  int tag_ = 0;
};

// A panel of the design: a plain area that marks a place (the browser area's).
class TPanel : public QWidget {
 public:
  using QWidget::QWidget;
};

// What the window reaches outside itself; the program fills it from the running
// executable, tests from their own fixtures.
struct LauncherHost {
  const platform::ResourceArchive* resources = nullptr;  // the executable's resources
  std::string launcherFolder;                             // with its trailing '/'
  std::filesystem::path executablePath;                   // the running launcher
  // The actions' outside effects.
  std::function<void(const QString& url)> openUrl;
  // The desktop shortcut; iconPng is the launcher's icon as a PNG file (may be empty).
  std::function<void(const std::string& target, const std::string& shortcutName,
                     const std::string& workingFolder, const std::string& description,
                     const std::string& iconPng)>
      createDesktopIcon;
  // Starts the game; the window closes afterwards whatever it returns.
  std::function<void(const std::string& launcherFolder, const std::string& gamePath,
                     const std::filesystem::path& launcherExecutable)>
      startGame;
  // The taskbar progress for the shortcut of that name; null where there is none (no
  // session bus).
  std::function<std::unique_ptr<platform::ITaskbarList3>(const std::string& shortcutName)> createTaskbar;
};

class TMainForm : public QWidget {
 public:
  // Builds the design's controls, then runs FormCreate; an exception inside FormCreate is
  // shown through the standard error display and the rest of the handler is skipped.
  TMainForm(TLauncherWindow* owner, const FormDesign& design, const LauncherHost& host);
  ~TMainForm() override;

  // --- Controls of the stored design, in creation order ---
  controls::TImage* background = nullptr;
  controls::TALProgressBar* file_progress = nullptr;
  TLookButton* CloseBtn = nullptr;
  controls::TALProgressBar* total_progress = nullptr;
  TLookButton* MinBtn = nullptr;
  TLookButton* ForumBtn = nullptr;
  TLookButton* FbBtn = nullptr;
  TLabel* downloadStatus = nullptr;
  TLookButton* StartBtn = nullptr;
  TLookButton* FullCheckBtn = nullptr;
  TLabel* lblStatus = nullptr;
  TLookButton* engBtn = nullptr;
  TLookButton* secondlangBtn = nullptr;
  TLabel* speedStatus = nullptr;
  TLabel* fileProgress = nullptr;
  TLabel* totalProgress = nullptr;
  TLookButton* WebsiteBtn = nullptr;
  TLookButton* AccountBtn = nullptr;
  TLookButton* DiscordBtn = nullptr;
  TPanel* Panel1 = nullptr;

  // --- State ---
  platform::ITaskbarList3* taskbar = nullptr;  // foreground only; null without a taskbar
  units::TextList texts;
  int langBase = 0;
  controls::TPngPack pack;
  QImage hitMask;  // 8-bit: white where a press drags the window
  std::unique_ptr<units::TDownloaderThread> thread;
  std::unique_ptr<TWebBrowser> browser;
  bool browserReady = false;

  // Every control still alive, in creation order, with its design.
  struct Control {
    QWidget* widget;
    const ControlDesign* design;
    int tag;
  };
  const std::vector<Control>& Controls() const { return controls_; }
  bool IsBackgroundLayer() const { return this == MainForm; }

  // The background layer's picture, premultiplied (ARGB32 premultiplied); null in the
  // foreground layer.
  const QImage& LayerPicture() const { return layerPicture_; }
  // The foreground layer's region (form coordinates); empty in the background layer.
  const QRegion& Region() const { return region_; }

  // --- Handlers named by the design ---
  void FormCreate(QObject* sender);
  void CloseBtnClick(QObject* sender);
  void MinBtnClick(QObject* sender);
  void StartBtnClick(QObject* sender);
  void FullCheckBtnClick(QObject* sender);
  void ForumBtnClick(QObject* sender);
  void WebsiteBtnClick(QObject* sender);
  void DiscordBtnClick(QObject* sender);
  void FbBtnClick(QObject* sender);
  void AccountBtnClick(QObject* sender);
  void engBtnClick(QObject* sender);
  void secondlangBtnClick(QObject* sender);

  // Browser area events.
  void WebBrowserDocumentComplete(TWebBrowser* sender, const QString& url);
  void WebBrowserBeforeNavigate2(TWebBrowser* sender, const QString& url, bool& cancel);
  void WebBrowserNewWindow2(TWebBrowser* sender, bool& cancel);

  // Languages: loads the block at langBase into texts and applies it to the window.
  void ApplyLanguage(const QString& suffix);

  // Press handling, the counterpart of the system's hit test: true when a press at pos
  // (form coordinates) drags the window.
  bool IsDragArea(const QPoint& pos);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void BuildControls(const FormDesign& design);
  void BindHandler(controls::TImage* button, const QString& handler);
  void BackgroundCreate();
  void ForegroundCreate();
  void StartRun(bool fullCheck);
  void SwitchLanguage(int base);
  void OpenLink(const std::u16string& address);

  TLauncherWindow* owner_;
  const LauncherHost& host_;
  const FormDesign& design_;
  std::vector<Control> controls_;
  QImage layerPicture_;
  QRegion region_;
  std::unique_ptr<platform::ITaskbarList3> ownedTaskbar_;
};

// The one top-level window: frameless, translucent, masked to the visible parts of its
// two layers.
class TLauncherWindow : public QWidget {
 public:
  // Creates MainForm, then MainFormFG, from the design.
  TLauncherWindow(const FormDesign& design, const LauncherHost& host);
  ~TLauncherWindow() override;

  // Recomputes the window's size and mask from the two layers.
  void UpdateShape();
  QRegion ShapeRegion() const;

  // Starts a drag at a press (global position): the window manager's move where it
  // offers one, else the window follows the pointer until the button comes up.
  void BeginDrag(const QPoint& globalPos);
  void DragTo(const QPoint& globalPos);
  void EndDrag();
  bool Dragging() const { return dragging_; }

 private:
  std::unique_ptr<TMainForm> background_;
  std::unique_ptr<TMainForm> foreground_;
  bool dragging_ = false;
  QPoint dragOffset_;
};

// The standard look of a language block: texts base, base + 1, ... up to the first empty
// or missing one.
std::vector<std::string> ReadLanguageBlock(const platform::ResourceArchive& resources, int base);

// Installs the font held in the RCDATA resource of that name for this process. On
// failure shows "Failure" with the caption "FindResource", "LoadResource" or
// "AddFontMemResourceEx" and ends the process with exit code 1.
void LoadFontResource(const platform::ResourceArchive& resources, const std::string& name);

}  // namespace window
