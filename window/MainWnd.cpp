#include "window/MainWnd.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QThread>
#include <QIcon>
#include <QPixmap>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#include <algorithm>

#include "platform/Desktop.h"
#include "platform/Exception.h"
#include "platform/Text.h"
#include "window/AppSettings.h"
#include "window/Language.h"
#include "window/LayerShape.h"
#include "window/PackContents.h"

namespace window {
namespace {

const char kShortcutDescription[] = "Play Brindlemoor";

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

// The image pack from the launcher's resources.
platform::Status LoadPack(controls::TPngPack& pack, const platform::ResourceArchive& resources) {
  std::optional<std::vector<uint8_t>> bytes = resources.Load(platform::ResourceType::RcData, kPackResourceId);
  if (!bytes) return platform::Error{"the image pack is missing"};
  return pack.LoadBytes(*bytes);
}

// A missing or damaged image pack ends the launcher without a box: it cannot work with a
// damaged executable.
StartupFailure PackFailure() { return {}; }

controls::TPngImage DecodePicture(const PictureDesign& picture) {
  controls::TPngImage png;
  png.LoadFromStream(std::span(reinterpret_cast<const uint8_t*>(picture.png.constData()),
                               static_cast<size_t>(picture.png.size())));
  return png;
}

QFont DesignFont(const FontDesign& design) {
  QFont font(design.name);
  // A negative height is the character height in pixels; a positive one the cell height,
  // which the pixel size approximates.
  font.setPixelSize(std::abs(design.height));
  if (design.quality == "fqClearType") font.setStyleStrategy(QFont::PreferAntialias);
  return font;
}

// The status label's font and the four others that follow the language's face name.
constexpr TLabel* TMainForm::*kLanguageFontLabels[] = {&TMainForm::lblStatus, &TMainForm::downloadStatus,
                                                      &TMainForm::speedStatus, &TMainForm::totalProgress,
                                                      &TMainForm::fileProgress};

// A language's button pictures, loaded in this order, and the looks each one gives.
enum class ButtonLook { Disabled, Normal /* also pressed */, Over };
struct LanguageLook {
  LanguagePicture picture;
  TLookButton* TMainForm::*button;
  ButtonLook look;
};
constexpr LanguageLook kLanguageLooks[] = {
    {kFullCheckDisabled, &TMainForm::FullCheckBtn, ButtonLook::Disabled},
    {kFullCheckNormal, &TMainForm::FullCheckBtn, ButtonLook::Normal},
    {kFullCheckOver, &TMainForm::FullCheckBtn, ButtonLook::Over},
    {kStartDisabled, &TMainForm::StartBtn, ButtonLook::Disabled},
    {kStartNormal, &TMainForm::StartBtn, ButtonLook::Normal},
    {kStartOver, &TMainForm::StartBtn, ButtonLook::Over},
};

size_t LineOf(units::StatusTextId id) { return static_cast<size_t>(id); }

}  // namespace

// --- TLookButton ---

void TLookButton::SetEnabled(bool enabled) {
  TImgBtn::SetEnabled(enabled);
  ShowCurrentLook();
}

void TLookButton::ShowCurrentLook() {
  const FrameList* frames = &UpFrames();
  controls::TPicture* own = UpPict();
  switch (State()) {
    case controls::ibsDisabled: frames = &DisFrames(), own = DisPict(); break;
    case controls::ibsDown: frames = &DownFrames(), own = DownPict(); break;
    case controls::ibsOver: frames = &OverFrames(), own = OverPict(); break;
    case controls::ibsUp: break;
  }
  if (frames->empty()) {
    Picture()->Assign(own);
  } else {
    Picture()->Assign((*frames)[FrameIndex() % frames->size()].get());
  }
}

// --- TMainForm: construction ---

TMainForm::TMainForm(TLauncherWindow* owner, Layer layer, const FormDesign& design, const LauncherHost& host)
    : QWidget(owner), owner_(owner), layer_(layer), host_(host), design_(design) {
  setObjectName(design.name);
  setFont(DesignFont(design.font));
  setGeometry(0, 0, design.width, design.height);
  // Only the foreground carries controls; the background shows its picture alone.
  if (layer_ == Layer::Foreground) BuildControls(design);
  try {
    if (design.onCreate == kCreateHandlerName) FormCreate(this);
  } catch (const std::exception& error) {
    platform::GetDesktop().ShowException(error.what());
  }
}

TMainForm::~TMainForm() {
  browser.reset();
  thread.reset();  // waits for a run that is still going
}

void TMainForm::BuildControls(const FormDesign& design) {
  for (const ControlDesign& c : design.controls) {
    QWidget* widget = nullptr;
    switch (c.kind) {
      case ControlKind::Image: {
        auto* image = new controls::TImage(this);
        image->setAttribute(Qt::WA_TransparentForMouseEvents);
        image->setGeometry(c.left, c.top, c.width, c.height);
        image->SetAutoSize(c.autoSize);
        if (auto it = c.pictures.find("Picture"); it != c.pictures.end()) {
          controls::TPngImage png = DecodePicture(it->second);
          image->Picture()->Assign(&png);
        }
        widget = image;
        break;
      }
      case ControlKind::ProgressBar: {
        auto* bar = new controls::TALProgressBar(this);
        bar->setAttribute(Qt::WA_TransparentForMouseEvents);
        bar->setGeometry(c.left, c.top, c.width, c.height);
        if (auto it = c.pictures.find("Background"); it != c.pictures.end()) bar->SetBackground(DecodePicture(it->second));
        if (auto it = c.pictures.find("Bar"); it != c.pictures.end()) bar->SetBar(DecodePicture(it->second));
        if (auto it = c.pictures.find("Peak"); it != c.pictures.end()) bar->SetPeak(DecodePicture(it->second));
        bar->SetPeakX(c.peakOffsetX);
        bar->SetMax(c.max);
        widget = bar;
        break;
      }
      case ControlKind::ImgBtn: {
        auto* button = new TLookButton(this);
        button->setObjectName(c.name);
        button->setGeometry(c.left, c.top, c.width, c.height);
        button->SetAutoSize(c.autoSize);
        button->SetFramesCount(static_cast<uint32_t>(c.framesCount));
        button->SetInterval(static_cast<uint32_t>(c.interval));
        button->SetTag(c.tag);
        for (const auto& [property, picture] : c.pictures) {
          controls::TPngImage png = DecodePicture(picture);
          controls::TPicture holder;
          holder.Assign(&png);
          if (property == "Picture") button->Picture()->Assign(&png);
          if (property == "OverPict") button->SetOverPict(&holder);
          if (property == "DownPict") button->SetDownPict(&holder);
          if (property == "UpPict") button->SetUpPict(&holder);
          if (property == "DisPict") button->SetDisPict(&holder);
        }
        if (!c.enabled) button->SetEnabled(false);
        if (!c.onClick.isEmpty()) BindHandler(button, c.onClick);
        widget = button;
        break;
      }
      case ControlKind::Label: {
        auto* label = new TLabel(this);
        label->setGeometry(c.left, c.top, c.width, c.height);
        label->SetCaptionText(c.caption);
        label->SetAlignment(c.alignment);
        if (c.font) {
          label->setFont(DesignFont(*c.font));
          label->SetFontColor(c.font->color);
        }
        label->SetTag(c.tag);
        widget = label;
        break;
      }
      case ControlKind::Panel: {
        auto* panel = new TPanel(this);
        panel->setGeometry(c.left, c.top, c.width, c.height);
        if (c.font) panel->setFont(DesignFont(*c.font));
        widget = panel;
        break;
      }
    }
    widget->setObjectName(c.name);
    if (!c.enabled) widget->setEnabled(false);
    widget->setVisible(c.visible);
    controls_.push_back({widget, &c, c.tag});
    BindControl(c, widget);
  }
}

void TMainForm::BindControl(const ControlDesign& c, QWidget* widget) {
  auto bind = [&](auto*& member) {
    using T = std::remove_reference_t<decltype(*member)>;
    member = dynamic_cast<T*>(widget);
    if (member == nullptr) {
      throw EDesignError(("the window design is damaged: control \"" + c.name + "\" has the wrong kind").toStdString());
    }
  };
#define WINDOW_BIND_CONTROL(member, type, kind) \
  if (c.name == QLatin1String(#member)) return bind(member);
  TMAINFORM_CONTROLS(WINDOW_BIND_CONTROL)
#undef WINDOW_BIND_CONTROL
}

void TMainForm::BindHandler(controls::TImage* button, const QString& handler) {
  using Handler = void (TMainForm::*)(QObject*);
#define WINDOW_HANDLER_ENTRY(handler) {#handler, &TMainForm::handler},
  static const std::pair<const char*, Handler> kHandlers[] = {TMAINFORM_CLICK_HANDLERS(WINDOW_HANDLER_ENTRY)};
#undef WINDOW_HANDLER_ENTRY
  for (const auto& [name, method] : kHandlers) {
    if (handler != name) continue;
    button->SetOnClick([this, method](QObject* sender) {
      // An exception escaping an event handler goes to the standard error display.
      try {
        (this->*method)(sender);
      } catch (const std::exception& error) {
        platform::GetDesktop().ShowException(error.what());
      }
    });
    return;
  }
  throw EDesignError(("the window design is damaged: \"" + handler + "\" is not a click handler").toStdString());
}

// --- FormCreate ---

void TMainForm::FormCreate(QObject*) {
  switch (layer_) {
    case Layer::Background: failure_ = BackgroundCreate(); break;
    case Layer::Foreground: failure_ = ForegroundCreate(); break;
  }
}

std::optional<StartupFailure> TMainForm::BackgroundCreate() {
  if (platform::Status loaded = LoadSettings(*host_.resources, host_.launcherFolder); !loaded) {
    // The settings' own faults are shown ("Error"); an unreadable data.dat is not.
    return StartupFailure{loaded.error().context, "Error"};
  }

  if (!LoadPack(pack, *host_.resources)) return PackFailure();

  if (!AppSettings.skipShortcut && host_.createDesktopIcon) {
    // The entry shows the launcher's icon from the pack, written beside it.
    std::string icon;
    try {
      controls::TPngImage png;
      pack.GetImage(kIconPicture, png);
      const std::vector<uint8_t> bytes = png.SaveToBytes();
      icon.assign(bytes.begin(), bytes.end());
    } catch (const platform::Exception&) {
      // A pack without the icon makes an entry without one.
    }
    host_.createDesktopIcon(host_.executablePath.string(), Utf8(AppSettings.shortcutName), host_.launcherFolder,
                            kShortcutDescription, icon);
  }

  controls::TPngImage png;
  pack.GetImage(kBackgroundPicture, png);
  resize(png.Width(), png.Height());
  layerPicture_ = PremultipliedPicture(png);
  region_ = OpaqueRegion(layerPicture_);
  update();
  return std::nullopt;
}

std::optional<StartupFailure> TMainForm::ForegroundCreate() {
  const platform::ResourceArchive& resources = *host_.resources;
  if (!LoadPack(pack, resources)) return PackFailure();

  // The embedded fonts named by line 0 of each language block.
  for (int base : FontBlockBases(resources)) {
    const std::vector<std::string> block = ReadLanguageBlock(resources, base);
    if (platform::Status font = LoadFontResource(resources, FontResourceName(block.front())); !font) {
      return StartupFailure{"Failure", font.error().context};
    }
  }

  ApplyLanguage(QString());

  {
    controls::TPngImage png;
    pack.GetImage(kBackgroundPicture, png);
    background->Picture()->Assign(&png);
  }

  std::vector<ShapedControl> shapes;
  for (const Control& c : controls_) {
    auto* button = dynamic_cast<controls::TImgBtn*>(c.widget);
    shapes.push_back({c.widget->geometry(), !c.widget->isHidden(), c.widget == background, button != nullptr, c.tag,
                      button != nullptr ? button->Picture()->Png() : nullptr});
  }
  region_ = ForegroundRegion(Panel1->geometry(), shapes);
  setMask(region_);

  if (host_.createTaskbar) {
    ownedTaskbar_ = host_.createTaskbar(Utf8(AppSettings.shortcutName));
    taskbar = ownedTaskbar_.get();
  }
  if (taskbar != nullptr) taskbar->SetProgressState(platform::TBPF_NOPROGRESS);

  StartBtn->SetEnabled(false);
  FullCheckBtn->SetEnabled(false);

  hitMask = HitMask(size(), shapes);

  CreateBrowserArea();
  StartRun(false);
  return std::nullopt;
}

void TMainForm::CreateBrowserArea() {
  browserReady = false;
  browser = std::make_unique<TWebBrowser>(this);
  browser->setGeometry(Panel1->geometry());
  browser->OnDocumentComplete = [this](TWebBrowser* sender, const QString& url) {
    WebBrowserDocumentComplete(sender, url);
  };
  browser->OnBeforeNavigate2 = [this](TWebBrowser* sender, const QString& url, bool& cancel) {
    WebBrowserBeforeNavigate2(sender, url, cancel);
  };
  browser->OnNewWindow2 = [this](TWebBrowser* sender, bool& cancel) { WebBrowserNewWindow2(sender, cancel); };
  browser->hide();
}

void TMainForm::StartRun(bool fullCheck) {
  units::DownloadSettings s;
  s.address = Utf8(AppSettings.address);
  s.gamePath = Utf8(AppSettings.gamePath);
  s.fullCheck = fullCheck;
  s.publicKey = AppSettings.publicKey;
  s.installDir = host_.launcherFolder;
  s.programPath = host_.executablePath.string();
  s.statusLabel = lblStatus;
  s.sizeLabel = downloadStatus;
  s.speedLabel = speedStatus;
  s.fileBar = file_progress;
  s.totalBar = total_progress;
  s.startButton = StartBtn;
  s.fullCheckButton = FullCheckBtn;
  s.texts = &texts;
  // An address that cannot work ends the program before any run starts.
  if (units::RunStatus address = units::CheckAddress(s.address); !address) {
    const units::Notice& box = *address.error().notice;
    platform::MessageBox(box.text, box.caption, box.icon);
    platform::ExitProcess(1);
  }
  // The previous run has ended (the buttons that start one are enabled only then);
  // replacing it waits for it all the same.
  thread.reset();
  thread = std::make_unique<units::TDownloaderThread>(s, &AppSettings.storedTimestamp, &taskbar);
  thread->Start();
}

// --- Languages ---

void TMainForm::ApplyLanguage(const QString& suffix) {
  std::vector<std::string> lines = ReadLanguageBlock(*host_.resources, langBase);
  const QString face = FontFaceName(BlockLine(lines, LineOf(units::StatusTextId::Font)));
  texts.Replace(lines);

  // A Tag of 0 leaves the status caption and the five fonts as they are.
  if (const std::optional<QString> status = StatusCaption(lines, lblStatus->Tag(), suffix)) {
    lblStatus->SetCaptionText(*status);
    for (TLabel* TMainForm::*member : kLanguageFontLabels) {
      TLabel* label = this->*member;
      QFont font = label->font();
      font.setFamily(face);
      label->setFont(font);
    }
  }
  fileProgress->SetCaptionText(BlockLine(lines, LineOf(units::StatusTextId::FileProgress)));
  totalProgress->SetCaptionText(BlockLine(lines, LineOf(units::StatusTextId::TotalProgress)));

  controls::TPngImage png;
  controls::TPicture picture;
  auto load = [&](int offset) {
    pack.GetImage(langBase + offset, png);
    picture.Assign(&png);
  };
  for (const LanguageLook& look : kLanguageLooks) {
    load(look.picture);
    TLookButton* button = this->*look.button;
    switch (look.look) {
      case ButtonLook::Disabled: button->SetDisPict(&picture); break;
      case ButtonLook::Normal:
        button->SetUpPict(&picture);
        button->SetDownPict(&picture);
        break;
      case ButtonLook::Over: button->SetOverPict(&picture); break;
    }
  }
  // The buttons show the new pictures at once: the look of their enabled state, its
  // current frame when it is a strip.
  for (TLookButton* button : {FullCheckBtn, StartBtn}) button->ShowCurrentLook();
}

void TMainForm::SwitchLanguage(int base) {
  if (base == langBase) return;
  QString suffix;
  if (const int t = lblStatus->Tag(); t < 0) {
    // The caption is the old language's text followed by a path: keep the path.
    suffix = CaptionSuffix(lblStatus->CaptionText(),
                           QString::fromStdString(texts.Line(static_cast<size_t>(-static_cast<int64_t>(t)))));
  }
  langBase = base;
  ApplyLanguage(suffix);
}

void TMainForm::engBtnClick(QObject*) { SwitchLanguage(engBtn->Tag()); }

void TMainForm::secondlangBtnClick(QObject*) { SwitchLanguage(secondlangBtn->Tag()); }

// --- Actions ---

void TMainForm::CloseBtnClick(QObject*) { owner_->Stop(0); }

void TMainForm::MinBtnClick(QObject*) {
  if (QWidget* top = window()) top->showMinimized();
}

void TMainForm::StartBtnClick(QObject*) {
  if (host_.startGame) host_.startGame(host_.launcherFolder, Utf8(AppSettings.gamePath), host_.executablePath);
  // Closing the main window ends the launcher; nothing waits for the game.
  owner_->close();
}

void TMainForm::FullCheckBtnClick(QObject*) {
  StartBtn->SetEnabled(false);
  FullCheckBtn->SetEnabled(false);
  StartRun(true);
}

void TMainForm::OpenLink(const std::u16string& address) {
  if (address.empty() || !host_.openUrl) return;
  host_.openUrl(QString::fromStdU16String(address));
}

void TMainForm::ForumBtnClick(QObject*) { OpenLink(AppSettings.forumUrl); }
void TMainForm::WebsiteBtnClick(QObject*) { OpenLink(AppSettings.websiteUrl); }
void TMainForm::DiscordBtnClick(QObject*) { OpenLink(AppSettings.communityUrl); }
void TMainForm::FbBtnClick(QObject*) { OpenLink(u""); }
void TMainForm::AccountBtnClick(QObject*) { OpenLink(u""); }

void TMainForm::WebBrowserDocumentComplete(TWebBrowser* sender, const QString&) {
  BrowserDocumentComplete(*sender, browserReady, Panel1, this);
}

void TMainForm::WebBrowserBeforeNavigate2(TWebBrowser*, const QString& url, bool& cancel) {
  BrowserBeforeNavigate2(url, cancel, browserReady, host_.openUrl);
}

void TMainForm::WebBrowserNewWindow2(TWebBrowser* sender, bool& cancel) {
  BrowserNewWindow2(*sender, cancel, browserReady);
}

// --- Painting and presses ---

void TMainForm::paintEvent(QPaintEvent*) {
  if (layerPicture_.isNull()) return;
  QPainter painter(this);
  painter.drawImage(0, 0, layerPicture_);
}

bool TMainForm::IsDragArea(const QPoint& pos) {
  if (!isEnabled()) return false;
  // Anywhere on the background drags; on the foreground only where the mask is white.
  const bool fromForeground = layer_ == Layer::Foreground && IsDragPixel(hitMask, pos);
  owner_->SetDragFromForeground(fromForeground);
  return layer_ == Layer::Background || fromForeground;
}

void TMainForm::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && IsDragArea(event->position().toPoint())) {
    owner_->BeginDrag(event->globalPosition().toPoint());
    event->accept();
    return;
  }
  event->ignore();
}

void TMainForm::mouseMoveEvent(QMouseEvent* event) {
  if (owner_->Dragging()) owner_->DragTo(event->globalPosition().toPoint());
}

void TMainForm::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) owner_->EndDrag();
}

// --- TLauncherWindow ---

TLauncherWindow::TLauncherWindow(const FormDesign& design, const LauncherHost& host)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
  setAttribute(Qt::WA_TranslucentBackground);
  setWindowTitle(design.caption);
  resize(design.width, design.height);
  background_ = std::make_unique<TMainForm>(this, Layer::Background, design, host);
  startupFailure_ = background_->Failure();
  if (startupFailure_) return;
  foreground_ = std::make_unique<TMainForm>(this, Layer::Foreground, design, host);
  startupFailure_ = foreground_->Failure();
  if (startupFailure_) return;
  foreground_->raise();
  UpdateShape();
  // The window's icon for the taskbar and the window switcher: the pack's launcher icon.
  try {
    controls::TPngImage icon;
    foreground_->pack.GetImage(kIconPicture, icon);
    setWindowIcon(QIcon(QPixmap::fromImage(icon.Image())));
  } catch (const platform::Exception&) {
    // No icon in the pack: the desktop's default icon.
  }
  // Centred on the screen when first shown.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - rect().center());
  }
}

TLauncherWindow::~TLauncherWindow() {
  foreground_.reset();
  background_.reset();
}

QRegion TLauncherWindow::ShapeRegion() const { return background_->Region().united(foreground_->Region()); }

void TLauncherWindow::UpdateShape() {
  // The layers lie with their top-left corners together; the window covers both.
  const QSize size = background_->size().expandedTo(foreground_->size());
  resize(size);
  const QRegion shape = ShapeRegion();
  if (shape.isEmpty()) {
    clearMask();  // nothing was built; show the window as it is rather than nothing
  } else {
    setMask(shape);
  }
}

void TLauncherWindow::Stop(int exitCode) {
  if (stopping_) return;
  stopping_ = true;
  // First the request, on this thread: a box the run asks for from now on is refused
  // here (TDownloaderThread::ShowUnlessStopped).
  if (foreground_ && foreground_->thread) foreground_->thread->Terminate();
  hide();
  // A box already open would stand alone once the window is gone.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) box->reject();
  }
  // Ends the main loop (and a box's loop inside it). Without a running loop (a test that
  // drives the window itself) there is nothing to end.
  if (QThread::currentThread()->loopLevel() > 0) QCoreApplication::exit(exitCode);
}

void TLauncherWindow::closeEvent(QCloseEvent* event) {
  Stop(0);
  event->accept();
}

void TLauncherWindow::Activate(const QString& token) {
  if (stopping_) return;
  // Qt's Wayland platform takes the token from here when it activates a window.
  if (!token.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", token.toLatin1());
  if (isMinimized()) {
    showNormal();
  } else {
    show();
  }
  raise();
  activateWindow();
}

void TLauncherWindow::BeginDrag(const QPoint& globalPos) {
  if (QWindow* handle = windowHandle(); handle != nullptr && handle->startSystemMove()) return;
  // No window manager offers a move (as under a bare X server): follow the pointer.
  dragging_ = true;
  dragOffset_ = globalPos - pos();
}

void TLauncherWindow::DragTo(const QPoint& globalPos) {
  if (dragging_) move(globalPos - dragOffset_);
}

void TLauncherWindow::EndDrag() { dragging_ = false; }

}  // namespace window
