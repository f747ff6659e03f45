#include "window/MainWnd.h"

#include <QBitmap>
#include <QFontDatabase>
#include <QGuiApplication>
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
#include "window/PackContents.h"
#include "window/Settings.h"

namespace window {

using launcher::AppSettings;
using launcher::LoadSettings;

TMainForm* MainForm = nullptr;
TMainForm* MainFormFG = nullptr;
bool dragFromForeground = false;

namespace {

const char kShortcutDescription[] = "Play Brindlemoor";

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

// The image pack from the launcher's resources; a missing or damaged pack ends the
// process with exit code 1 (the pack's own rule).
void LoadPack(controls::TPngPack& pack, const platform::ResourceArchive& resources) {
  std::optional<std::vector<uint8_t>> bytes = resources.Load(platform::ResourceType::RcData, kPackResourceId);
  if (!bytes) platform::ExitProcess(1);
  pack.LoadBytes(*bytes);
}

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

// The region of the picture's pixels whose alpha is above 0.
QRegion OpaqueRegion(const QImage& picture) {
  QImage mono(picture.size(), QImage::Format_MonoLSB);
  mono.setColor(0, qRgb(255, 255, 255));
  mono.setColor(1, qRgb(0, 0, 0));
  mono.fill(0);
  for (int y = 0; y < picture.height(); ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
    for (int x = 0; x < picture.width(); ++x) {
      if (qAlpha(row[x]) > 0) mono.setPixel(x, y, 1);
    }
  }
  return QRegion(QBitmap::fromImage(mono));
}

// Multiplies each colour sample by its alpha, rounded to the nearest integer.
uint8_t Premultiply(uint8_t sample, uint8_t alpha) { return static_cast<uint8_t>((sample * alpha + 127) / 255); }

[[noreturn]] void ListIndexError(size_t index) {
  throw platform::Exception("List index out of bounds (" + std::to_string(index) + ")");
}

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

TMainForm::TMainForm(TLauncherWindow* owner, const FormDesign& design, const LauncherHost& host)
    : QWidget(owner), owner_(owner), host_(host), design_(design) {
  // The first form created is the background layer and the application's main window.
  if (MainForm == nullptr) MainForm = this;
  setObjectName(design.name);
  setFont(DesignFont(design.font));
  setGeometry(0, 0, design.width, design.height);
  BuildControls(design);
  try {
    if (design.onCreate == "FormCreate") FormCreate(this);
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

    // The named controls the window's code works with.
    const QString& n = c.name;
    auto as = [&](auto*& member) {
      using T = std::remove_reference_t<decltype(*member)>;
      member = dynamic_cast<T*>(widget);
      if (member == nullptr) {
        throw EDesignError(("the window design is damaged: control \"" + n + "\" has the wrong kind").toStdString());
      }
    };
    if (n == "background") as(background);
    else if (n == "file_progress") as(file_progress);
    else if (n == "CloseBtn") as(CloseBtn);
    else if (n == "total_progress") as(total_progress);
    else if (n == "MinBtn") as(MinBtn);
    else if (n == "ForumBtn") as(ForumBtn);
    else if (n == "FbBtn") as(FbBtn);
    else if (n == "downloadStatus") as(downloadStatus);
    else if (n == "StartBtn") as(StartBtn);
    else if (n == "FullCheckBtn") as(FullCheckBtn);
    else if (n == "lblStatus") as(lblStatus);
    else if (n == "engBtn") as(engBtn);
    else if (n == "secondlangBtn") as(secondlangBtn);
    else if (n == "speedStatus") as(speedStatus);
    else if (n == "fileProgress") as(fileProgress);
    else if (n == "totalProgress") as(totalProgress);
    else if (n == "WebsiteBtn") as(WebsiteBtn);
    else if (n == "AccountBtn") as(AccountBtn);
    else if (n == "DiscordBtn") as(DiscordBtn);
    else if (n == "Panel1") as(Panel1);
  }
}

void TMainForm::BindHandler(controls::TImage* button, const QString& handler) {
  using Handler = void (TMainForm::*)(QObject*);
  static const std::pair<const char*, Handler> kHandlers[] = {
      {"CloseBtnClick", &TMainForm::CloseBtnClick},
      {"MinBtnClick", &TMainForm::MinBtnClick},
      {"StartBtnClick", &TMainForm::StartBtnClick},
      {"FullCheckBtnClick", &TMainForm::FullCheckBtnClick},
      {"ForumBtnClick", &TMainForm::ForumBtnClick},
      {"WebsiteBtnClick", &TMainForm::WebsiteBtnClick},
      {"DiscordBtnClick", &TMainForm::DiscordBtnClick},
      {"FbBtnClick", &TMainForm::FbBtnClick},
      {"AccountBtnClick", &TMainForm::AccountBtnClick},
      {"engBtnClick", &TMainForm::engBtnClick},
      {"secondlangBtnClick", &TMainForm::secondlangBtnClick},
  };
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
  if (this == MainForm) {
    BackgroundCreate();
  } else {
    ForegroundCreate();
  }
}

void TMainForm::BackgroundCreate() {
  if (!LoadSettings(*host_.resources, host_.launcherFolder)) platform::ExitProcess(1);

  if (!AppSettings.skipShortcut && host_.createDesktopIcon) {
    // The entry shows the launcher's icon from the pack, written beside it.
    std::string icon;
    controls::TPngPack icons;
    LoadPack(icons, *host_.resources);
    try {
      controls::TPngImage png;
      icons.GetImage(kIconPicture, png);
      const std::vector<uint8_t> bytes = png.SaveToBytes();
      icon.assign(bytes.begin(), bytes.end());
    } catch (const platform::Exception&) {
      // A pack without the icon makes an entry without one.
    }
    host_.createDesktopIcon(host_.executablePath.string(), Utf8(AppSettings.shortcutName), host_.launcherFolder,
                            kShortcutDescription, icon);
  }

  controls::TPngImage png;
  LoadPack(pack, *host_.resources);
  pack.GetImage(kBackgroundPicture, png);

  resize(png.Width(), png.Height());
  QImage bitmap(png.Width(), png.Height(), QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < png.Height(); ++y) {
    const uint8_t* source = png.Scanline(y);
    QRgb* target = reinterpret_cast<QRgb*>(bitmap.scanLine(y));
    for (int x = 0; x < png.Width(); ++x) {
      const uint8_t* p = source + x * png.BytesPerPixel();
      // A picture without alpha is opaque throughout.
      const uint8_t a = png.HasAlpha() ? p[3] : 255;
      target[x] = qRgba(Premultiply(p[0], a), Premultiply(p[1], a), Premultiply(p[2], a), a);
    }
  }
  layerPicture_ = bitmap;
  region_ = OpaqueRegion(layerPicture_);
  update();

  // The background layer keeps no controls.
  for (auto it = controls_.rbegin(); it != controls_.rend(); ++it) delete it->widget;
  controls_.clear();
  background = nullptr, file_progress = nullptr, total_progress = nullptr;
  CloseBtn = MinBtn = ForumBtn = FbBtn = StartBtn = FullCheckBtn = engBtn = secondlangBtn = nullptr;
  WebsiteBtn = AccountBtn = DiscordBtn = nullptr;
  downloadStatus = lblStatus = speedStatus = fileProgress = totalProgress = nullptr;
  Panel1 = nullptr;
}

void TMainForm::ForegroundCreate() {
  const platform::ResourceArchive& resources = *host_.resources;
  LoadPack(pack, resources);

  // The embedded fonts named by text 0 of each language block.
  for (int base = 0; base <= 0xFFFF; base += 100) {
    std::optional<std::vector<uint8_t>> text =
        resources.Load(platform::ResourceType::StringTable, static_cast<uint16_t>(base));
    if (!text || text->empty()) break;
    const std::string line(text->begin(), text->end());
    const size_t bar = line.find('|');
    LoadFontResource(resources, bar == std::string::npos ? std::string() : line.substr(0, bar));
  }

  ApplyLanguage(QString());

  QRegion region(Panel1->geometry());

  {
    controls::TPngImage png;
    pack.GetImage(kBackgroundPicture, png);
    background->Picture()->Assign(&png);
  }

  for (const Control& c : controls_) {
    if (c.widget->isHidden() || c.widget == background) continue;
    region = region.united(c.widget->geometry());
    auto* button = dynamic_cast<controls::TImgBtn*>(c.widget);
    if (button == nullptr) continue;
    const controls::TPngImage* png = button->Picture()->Png();
    if (png == nullptr || png->TransparencyMode() != controls::ptmPartial || !png->HasAlpha()) continue;
    // Fully transparent pixels of a button fall through to the layer below.
    const QPoint at = c.widget->pos();
    for (int y = 0; y < png->Height(); ++y) {
      const uint8_t* row = png->Scanline(y);
      for (int x = 0; x < png->Width();) {
        if (row[x * 4 + 3] != 0) {
          ++x;
          continue;
        }
        int end = x;
        while (end < png->Width() && row[end * 4 + 3] == 0) ++end;
        region = region.xored(QRegion(at.x() + x, at.y() + y, end - x, 1));
        x = end;
      }
    }
  }
  region_ = region;
  setMask(region_);

  if (host_.createTaskbar) {
    ownedTaskbar_ = host_.createTaskbar(Utf8(AppSettings.shortcutName));
    taskbar = ownedTaskbar_.get();
  }
  if (taskbar != nullptr) taskbar->SetProgressState(platform::TBPF_NOPROGRESS);

  StartBtn->SetEnabled(false);
  FullCheckBtn->SetEnabled(false);

  hitMask = QImage(width(), height(), QImage::Format_Grayscale8);
  hitMask.fill(0);
  {
    QPainter painter(&hitMask);
    for (const Control& c : controls_) {
      if (c.widget->isHidden() || c.tag == 0 || dynamic_cast<controls::TImgBtn*>(c.widget) != nullptr) continue;
      painter.fillRect(c.widget->geometry(), Qt::white);
    }
  }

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

  StartRun(false);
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
  const size_t count = lines.size();
  auto line = [&](size_t i) -> QString {
    if (i >= count) ListIndexError(i);
    return QString::fromStdString(lines[i]);
  };
  const QString first = line(0);
  const qsizetype bar = first.indexOf('|');
  const QString face = bar < 0 ? first : first.mid(bar + 1);
  texts.Replace(lines);

  const int t = lblStatus->Tag();
  if (t != 0) {
    if (t > 0) {
      lblStatus->SetCaptionText(line(static_cast<size_t>(t)));
    } else {
      lblStatus->SetCaptionText(line(static_cast<size_t>(-static_cast<int64_t>(t))) + suffix);
    }
    for (TLabel* label : {lblStatus, downloadStatus, speedStatus, totalProgress, fileProgress}) {
      QFont font = label->font();
      font.setFamily(face);
      label->setFont(font);
    }
  }
  fileProgress->SetCaptionText(line(11));
  totalProgress->SetCaptionText(line(12));

  controls::TPngImage png;
  controls::TPicture picture;
  auto load = [&](int offset) {
    pack.GetImage(langBase + offset, png);
    picture.Assign(&png);
  };
  load(kFullCheckDisabled);
  FullCheckBtn->SetDisPict(&picture);
  load(kFullCheckNormal);
  FullCheckBtn->SetUpPict(&picture);
  FullCheckBtn->SetDownPict(&picture);
  load(kFullCheckOver);
  FullCheckBtn->SetOverPict(&picture);
  load(kStartDisabled);
  StartBtn->SetDisPict(&picture);
  load(kStartNormal);
  StartBtn->SetUpPict(&picture);
  StartBtn->SetDownPict(&picture);
  load(kStartOver);
  StartBtn->SetOverPict(&picture);
  // The buttons show the new pictures at once: the look of their enabled state, its
  // current frame when it is a strip.
  for (TLookButton* button : {FullCheckBtn, StartBtn}) button->ShowCurrentLook();
}

void TMainForm::SwitchLanguage(int base) {
  if (base == langBase) return;
  QString suffix;
  const int t = lblStatus->Tag();
  if (t < 0) {
    // The caption is the old language's text followed by a path: keep the path.
    const QString old = QString::fromStdString(texts.Line(static_cast<size_t>(-static_cast<int64_t>(t))));
    const QString caption = lblStatus->CaptionText();
    if (!old.isEmpty() && caption.startsWith(old)) suffix = caption.mid(old.size());
  }
  langBase = base;
  ApplyLanguage(suffix);
}

void TMainForm::engBtnClick(QObject*) { SwitchLanguage(engBtn->Tag()); }

void TMainForm::secondlangBtnClick(QObject*) { SwitchLanguage(secondlangBtn->Tag()); }

// --- Actions ---

void TMainForm::CloseBtnClick(QObject*) { platform::GetDesktop().CloseAction(); }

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
  if (sender->ReadyState() != TWebBrowser::Complete) return;
  browserReady = true;
  browser->show();
  Panel1->lower();
  browser->raise();
  update();
}

void TMainForm::WebBrowserBeforeNavigate2(TWebBrowser*, const QString& url, bool& cancel) {
  if (!browserReady) return;
  cancel = true;
  if (host_.openUrl) host_.openUrl(url);
}

void TMainForm::WebBrowserNewWindow2(TWebBrowser* sender, bool& cancel) {
  if (!browserReady) return;
  cancel = true;
  platform::MessageBox(sender->LocationURL().toStdString(), "NewWindow2", platform::MbIcon::Information);
}

// --- Painting and presses ---

void TMainForm::paintEvent(QPaintEvent*) {
  if (layerPicture_.isNull()) return;
  QPainter painter(this);
  painter.drawImage(0, 0, layerPicture_);
}

bool TMainForm::IsDragArea(const QPoint& pos) {
  if (!isEnabled()) return false;
  if (this == MainForm) {
    dragFromForeground = false;
    return true;
  }
  const bool drag = hitMask.valid(pos) && hitMask.constScanLine(pos.y())[pos.x()] != 0;
  dragFromForeground = drag;
  return drag;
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
  MainForm = nullptr;
  MainFormFG = nullptr;
  background_ = std::make_unique<TMainForm>(this, design, host);
  foreground_ = std::make_unique<TMainForm>(this, design, host);
  MainFormFG = foreground_.get();
  foreground_->raise();
  UpdateShape();
  // The window's icon for the taskbar and the window switcher: the pack's launcher icon.
  if (MainFormFG != nullptr) {
    try {
      controls::TPngImage icon;
      MainFormFG->pack.GetImage(kIconPicture, icon);
      setWindowIcon(QIcon(QPixmap::fromImage(icon.Image())));
    } catch (const platform::Exception&) {
      // No icon in the pack (or no pack): the desktop's default icon.
    }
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
  MainFormFG = nullptr;
  MainForm = nullptr;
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

// --- Fonts and language blocks ---

std::vector<std::string> ReadLanguageBlock(const platform::ResourceArchive& resources, int base) {
  std::vector<std::string> lines;
  for (int id = base; id <= 0xFFFF; ++id) {
    std::optional<std::vector<uint8_t>> text = resources.Load(platform::ResourceType::StringTable, static_cast<uint16_t>(id));
    if (!text || text->empty()) break;
    lines.emplace_back(text->begin(), text->end());
  }
  return lines;
}

void LoadFontResource(const platform::ResourceArchive& resources, const std::string& name) {
  auto fail = [](const char* caption) {
    platform::MessageBox("Failure", caption, platform::MbIcon::Error);
    platform::ExitProcess(1);
  };
  // An empty name would read as the integer identifier 0: it names no font.
  const platform::ResourceArchive::Entry* entry =
      name.empty() ? nullptr : resources.Find(platform::ResourceType::RcData, name);
  if (entry == nullptr) fail("FindResource");
  std::optional<std::vector<uint8_t>> bytes = resources.Load(*entry);
  if (!bytes) fail("LoadResource");
  const QByteArray data(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
  if (QFontDatabase::addApplicationFontFromData(data) < 0) fail("AddFontMemResourceEx");
}

}  // namespace window
