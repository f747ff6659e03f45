// The launcher's window: one frameless top-level window (TLauncherWindow) holding the two
// layers of class TMainForm, both built from the same stored design and stacked exactly
// on top of each other:
//
// - MainForm, the background layer: the background picture with per-pixel alpha. It
//   builds no controls;
// - MainFormFG, the foreground layer: it builds and owns the design's controls (labels,
//   progress bars, image buttons) and the browser area, and is cut to its region.
//
// Each layer knows which one it is from its construction; FormCreate runs that layer's
// branch. The top-level window's mask is the background's pixels that show united with
// the foreground's region (LayerShape.h), so what is not drawn neither shows nor takes
// the mouse, with or without a compositor. A press on the background, or
// on the foreground where the hit mask is white (labels and bars), drags the window; a
// press elsewhere reaches the control under it.
#pragma once

#include <QImage>
#include <QPoint>
#include <QRegion>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Units/DownloaderThread.h"
#include "platform/WindowSide.h"
#include "controls/ALProgressBar.h"
#include "controls/ImgBtn.h"
#include "controls/PngPack.h"
#include "controls/toolkit/Image.h"
#include "platform/format/Resources.h"
#include "platform/Taskbar.h"
#include "window/Design.h"
#include "window/FormControls.h"
#include "window/Label.h"
#include "window/Language.h"
#include "window/actions/GameStart.h"
#include "window/actions/WebBrowser.h"

namespace window {

class TLauncherWindow;

// The boxes of an image pack that is missing or damaged: the launcher's path and a full
// stop follow the first part, then PackFixText.
inline constexpr char PackMissingText[] = "The launcher carries no image pack (its pictures): ";
inline constexpr char PackDamagedText[] = "The launcher's image pack (its pictures) is damaged: ";
inline constexpr char PackFixText[] =
    "\nPlease stamp the launcher again with a complete image pack (stampwright --image-pack).";

// Which of the two layers a TMainForm is.
enum class Layer { Background, Foreground };

// A start-up step failed: the launcher ends with exit code 1, after this box (no owner
// window, error icon), which says what is missing or damaged and where.
struct StartupFailure {
  std::string boxText;
  std::string boxCaption;
};

// An image button whose enabled state shows the look's current frame when the look is a
// frame strip, so that an animated button keeps its size whether or not its timer has
// ticked yet (showing a whole strip would make an auto-sized button as tall as the strip).
//
// It also works from the keyboard: Tab reaches it while it is visible and enabled, Return,
// Enter or Space press it, and a frame marks it while it has the focus from the keyboard.
class TLookButton : public controls::TImgBtn {
 public:
  explicit TLookButton(QWidget* owner);
  void SetEnabled(bool enabled) override;
  // Presses the button as a click does; nothing while it is disabled.
  void Press();
  // The button takes the keyboard focus whenever it becomes enabled (Start).
  void SetTakesFocusWhenEnabled(bool takes) { takesFocusWhenEnabled_ = takes; }
  // Shows the current look's picture: its current frame when it has frames.
  void ShowCurrentLook();
  // The design's Tag: a language button's language base.
  int Tag() const { return tag_; }
  void SetTag(int tag) { tag_ = tag; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  int tag_ = 0;
  bool takesFocusWhenEnabled_ = false;
  bool keyboardFocus_ = false;  // the focus came from the keyboard: show the frame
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
  // The actions' outside effects. openUrl returns false when nothing could open the
  // address (no browser).
  std::function<bool(const QString& url)> openUrl;
  // The desktop shortcut; iconPng is the launcher's icon as a PNG file (may be empty).
  std::function<void(const std::string& target, const std::string& shortcutName,
                     const std::string& workingFolder, const std::string& description,
                     const std::string& iconPng)>
      createDesktopIcon;
  // Starts the game; the window closes afterwards unless the start failed.
  std::function<GameStartResult(const std::string& launcherFolder, const std::string& gamePath,
                                const std::filesystem::path& launcherExecutable)>
      startGame;
  // The taskbar progress for the shortcut of that name; null where there is none (no
  // session bus).
  std::function<std::unique_ptr<platform::ITaskbarList3>(const std::string& shortcutName)> createTaskbar;
  // Whether the desktop blends translucent pixels (Compositor.h); where it does not, the
  // window's pictures are cut at an alpha threshold (LayerShape.h).
  bool desktopBlends = true;
  // The player's languages, most wanted first (PreferredLanguages, LanguageChoice.h): the
  // window starts in the first one it carries unless the player chose another before.
  std::vector<std::string> preferredLanguages;
};

class TMainForm : public QWidget {
 public:
  // Builds the layer: the foreground first builds the design's controls, then FormCreate
  // runs the layer's branch. An exception inside FormCreate is shown through the standard
  // error display and the rest of the handler is skipped; a failure that ends the
  // launcher is kept in Failure().
  TMainForm(TLauncherWindow* owner, Layer layer, const FormDesign& design, const LauncherHost& host);
  ~TMainForm() override;

  Layer GetLayer() const { return layer_; }

  // --- Controls of the stored design (FormControls.h), in creation order; built by the
  // foreground layer, null in the background layer ---
#define WINDOW_DECLARE_CONTROL(member, type, kind) type* member = nullptr;
  TMAINFORM_CONTROLS(WINDOW_DECLARE_CONTROL)
#undef WINDOW_DECLARE_CONTROL

  // --- State, read-only from outside: the form alone changes it ---
  // The texts of the current language, which each run reads too.
  const platform::TextList& Texts() const { return texts; }
  // The string-table base of the current language.
  int LangBase() const { return langBase; }
  const controls::TPngPack& Pack() const { return pack; }
  // 8-bit: white where a press drags the window; null until the foreground is shaped.
  const QImage& HitMask() const { return hitMask; }
  // The current update run, null before the first. Others may wait for it or ask it to
  // stop; only the form starts and replaces runs.
  units::TDownloaderThread* Run() const { return thread.get(); }
  // The browser area, null before it is made; ready once it has shown a page.
  TWebBrowser* Browser() const { return browser.get(); }
  bool BrowserReady() const { return browserReady; }

  // A button that switches to the language block at `base`.
  struct LanguageButton {
    TLookButton* button;
    int base;
  };
  // One for each language block, in the order of the blocks, when the launcher carries
  // more than one; none otherwise. The design's language buttons serve the blocks their
  // Tags name; the form makes a button for each other block.
  const std::vector<LanguageButton>& LanguageButtons() const { return languageButtons_; }

  // The controls built from the design, in creation order; empty in the background layer.
  struct Control {
    QWidget* widget;
    const ControlDesign* design;
    int tag;
  };
  const std::vector<Control>& Controls() const { return controls_; }

  // The failure of FormCreate that ends the launcher, if any.
  const std::optional<StartupFailure>& Failure() const { return failure_; }

  // The background layer's picture, premultiplied (ARGB32 premultiplied); null in the
  // foreground layer.
  const QImage& LayerPicture() const { return layerPicture_; }
  // The layer's region (form coordinates): the background picture's visible pixels, or
  // the foreground's cut (LayerShape.h).
  const QRegion& Region() const { return region_; }

  // --- Handlers named by the design ---
  // FormCreate runs the layer's branch; the click handlers (CloseBtnClick, StartBtnClick,
  // ...) are those of FormControls.h.
  void FormCreate(QObject* sender);
#define WINDOW_DECLARE_HANDLER(handler) void handler(QObject* sender);
  TMAINFORM_CLICK_HANDLERS(WINDOW_DECLARE_HANDLER)
#undef WINDOW_DECLARE_HANDLER

  // Browser area events.
  void WebBrowserDocumentComplete(TWebBrowser* sender, const QString& url);
  void WebBrowserBeforeNavigate2(TWebBrowser* sender, const QString& url, bool& cancel);
  void WebBrowserNewWindow2(TWebBrowser* sender, bool& cancel);

  // Languages: loads the block at langBase into texts and applies it to the window.
  void ApplyLanguage(const QString& suffix);

  // Press handling, the counterpart of the system's hit test: true when a press at pos
  // (form coordinates) drags the window: anywhere on the background, where the hit mask
  // is white on the foreground, nowhere on a disabled layer. Records in the window
  // whether the press fell on the foreground's drag area.
  bool IsDragArea(const QPoint& pos);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void BuildControls(const FormDesign& design);
  void BindControl(const ControlDesign& design, QWidget* widget);
  void BindHandler(controls::TImage* button, const QString& handler);
  void PrepareButtons();
  std::optional<StartupFailure> BackgroundCreate();
  std::optional<StartupFailure> ForegroundCreate();
  void CreateBrowserArea();
  void StartRun(bool fullCheck);
  void SwitchLanguage(int base);
  void PrepareLanguageButtons(const std::vector<CarriedLanguage>& languages);
  TLookButton* MakeLanguageButton(int base, const std::string& code, int slot);
  // Calls `handler` on a click; an exception escaping it goes to the standard error display.
  void OnClickShowingErrors(controls::TImage* button, std::function<void(QObject*)> handler);
  void OpenLink(const QString& address);

  // The state keeps the names the form's code has always given it.
  platform::ITaskbarList3* taskbar = nullptr;  // foreground only; null without a taskbar
  platform::TextList texts;
  int langBase = 0;
  controls::TPngPack pack;
  QImage hitMask;
  std::unique_ptr<units::TDownloaderThread> thread;
  std::unique_ptr<TWebBrowser> browser;
  bool browserReady = false;

  TLauncherWindow* owner_;
  const Layer layer_;
  const LauncherHost& host_;
  const FormDesign& design_;
  std::vector<Control> controls_;
  QImage layerPicture_;
  QRegion region_;
  std::shared_ptr<platform::ITaskbarList3> ownedTaskbar_;  // shared with the run
  std::optional<StartupFailure> failure_;
  std::vector<LanguageButton> languageButtons_;
  std::string languageChoicePath_;  // where the player's choice is remembered
};

// The one top-level window: frameless, translucent, masked to the visible parts of its
// two layers.
class TLauncherWindow : public QWidget {
 public:
  // Creates the background layer, then, unless its creation failed, the foreground layer.
  TLauncherWindow(const FormDesign& design, const LauncherHost& host);
  ~TLauncherWindow() override;

  // The background layer, created first: the application's main window.
  TMainForm* MainForm() const { return background_.get(); }
  // The foreground layer; null when the background's creation failed.
  TMainForm* MainFormFG() const { return foreground_.get(); }
  // The failure that ends the launcher, from the first layer that met one.
  const std::optional<StartupFailure>& StartupFailed() const { return startupFailure_; }

  // The process's exit code as things stand: 1 (units::kFailedRunExitCode) when the
  // latest update run has ended in failure, so that a failed update is never reported as
  // success, whichever way the window then closes; else 0.
  int ExitCode() const;

  // Ends the launcher, promptly and cleanly, whatever the run is doing: the window goes
  // at once, the run is asked to stop (its transfers abort, its staged files go, the
  // lock is released), open boxes are dismissed and no new box appears, and the event
  // loop ends with `exitCode`. The run is waited for when the window is destroyed.
  // Later calls do nothing.
  void Stop(int exitCode);
  bool Stopping() const { return stopping_; }
  // The exit code the first Stop chose.
  int StopExitCode() const { return stopExitCode_; }

  // Another start of the launcher for this folder asked for the window: it is shown,
  // restored, raised and activated. `token` is that start's activation token (Wayland),
  // handed to the window system with the request.
  void Activate(const QString& token);

  // Recomputes the window's size and mask from the two layers.
  void UpdateShape();
  QRegion ShapeRegion() const;

  // Whether the last press on a layer fell on the foreground's drag area; both layers
  // share it.
  bool DragFromForeground() const { return dragFromForeground_; }
  void SetDragFromForeground(bool drag) { dragFromForeground_ = drag; }

  // A press (global position) on a drag area: from the pointer's first motion on, the
  // window manager's move where it offers one, else the window follows the pointer until
  // the button comes up. A click moves nothing.
  void BeginDrag(const QPoint& globalPos);
  void DragTo(const QPoint& globalPos);
  void EndDrag();
  bool Dragging() const { return drag_ != DragState::None; }

 protected:
  // The window manager's close (title-bar menu, Alt+F4, the taskbar, a logout) ends the
  // launcher as the Close button does.
  void closeEvent(QCloseEvent* event) override;

 private:
  std::unique_ptr<TMainForm> background_;
  std::unique_ptr<TMainForm> foreground_;
  std::optional<StartupFailure> startupFailure_;
  bool dragFromForeground_ = false;
  enum class DragState { None, Pressed, Following };
  DragState drag_ = DragState::None;
  bool stopping_ = false;
  int stopExitCode_ = 0;
  QPoint dragOffset_;
};

}  // namespace window
