#include "window/MainWnd.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QThread>
#include <QIcon>
#include <QKeyEvent>
#include <QLocale>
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
#include "window/Branding.h"
#include "window/Language.h"
#include "window/LanguageChoice.h"
#include "window/LayerShape.h"
#include "window/PackContents.h"
#include "window/X11Window.h"
#include "window/actions/OpenAddress.h"

namespace window {
namespace {

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

// The image pack from the launcher's resources. A missing or damaged pack ends the
// launcher, which cannot work with a damaged executable, after a box that names it.
std::optional<StartupFailure> LoadPack(controls::TPngPack& pack, const platform::ResourceArchive& resources,
                                       const std::filesystem::path& launcher) {
  std::optional<std::vector<uint8_t>> bytes = resources.Load(platform::ResourceType::RcData, kPackResourceId);
  if (!bytes) return StartupFailure{PackMissingText + launcher.string() + "." + PackFixText, "Error"};
  if (!pack.LoadBytes(*bytes)) return StartupFailure{PackDamagedText + launcher.string() + "." + PackFixText, "Error"};
  return std::nullopt;
}

// What follows the font box's "Failure": which font, and what went wrong with it.
std::string FontFailureDetail(const std::string& step, const std::string& fontLine,
                              const std::filesystem::path& launcher) {
  const std::string font = FontResourceName(fontLine);
  if (font.empty()) {
    return "The language text \"" + fontLine + "\" in " + launcher.string() +
           " names no font resource (it reads RESOURCE|Face name).";
  }
  const std::string what = "The font \"" + font + "\" ";
  if (step == "FindResource") return what + "is missing from " + launcher.string() + ".";
  if (step == "LoadResource") return what + "cannot be read from " + launcher.string() + ".";
  return what + "in " + launcher.string() + " cannot be installed: it is no usable font file.";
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

// What each button is for, as screen readers name it, in the order Tab visits the
// buttons (hidden and disabled ones are passed over).
struct ButtonPurpose {
  TLookButton* TMainForm::*button;
  const char* name;
};
constexpr ButtonPurpose kButtonPurposes[] = {
    {&TMainForm::StartBtn, "Start"},       {&TMainForm::FullCheckBtn, "Full check"},
    {&TMainForm::ForumBtn, "Forum"},       {&TMainForm::WebsiteBtn, "Website"},
    {&TMainForm::DiscordBtn, "Community"}, {&TMainForm::FbBtn, "Facebook"},
    {&TMainForm::AccountBtn, "Account"},   {&TMainForm::engBtn, "English"},
    {&TMainForm::secondlangBtn, "Second language"}, {&TMainForm::MinBtn, "Minimise"},
    {&TMainForm::CloseBtn, "Close"},
};

// The link buttons and the stamped addresses they open.
struct LinkButton {
  TLookButton* TMainForm::*button;
  std::u16string Settings::*address;
};
constexpr LinkButton kLinkButtons[] = {
    {&TMainForm::ForumBtn, &Settings::forumUrl},
    {&TMainForm::WebsiteBtn, &Settings::websiteUrl},
    {&TMainForm::DiscordBtn, &Settings::communityUrl},
};

// A skinned button to screen readers: a button by its accessible name, pressed by the
// "Press" action.
class LookButtonAccessible : public QAccessibleWidget {
 public:
  explicit LookButtonAccessible(TLookButton* button) : QAccessibleWidget(button, QAccessible::Button) {}
  QStringList actionNames() const override { return QAccessibleWidget::actionNames() << pressAction(); }
  void doAction(const QString& action) override {
    if (action == pressAction()) {
      static_cast<TLookButton*>(widget())->Press();
    } else {
      QAccessibleWidget::doAction(action);
    }
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.focusable = widget()->isEnabled() && widget()->isVisible();
    return s;
  }
};

QAccessibleInterface* LookButtonAccessibleFactory(const QString&, QObject* object) {
  if (auto* button = dynamic_cast<TLookButton*>(object)) return new LookButtonAccessible(button);
  return nullptr;
}

}  // namespace

// --- TLookButton ---

TLookButton::TLookButton(QWidget* owner) : TImgBtn(owner) {
  // Tab reaches it; a click does not move the focus, as on the other skinned controls.
  setFocusPolicy(Qt::TabFocus);
}

void TLookButton::SetEnabled(bool enabled) {
  TImgBtn::SetEnabled(enabled);
  ShowCurrentLook();
  if (enabled && takesFocusWhenEnabled_) setFocus(Qt::OtherFocusReason);
}

void TLookButton::Press() {
  if (Enabled()) Click();
}

void TLookButton::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      keyboardFocus_ = true;
      update();
      if (!event->isAutoRepeat()) Press();
      event->accept();
      return;
    default: TImgBtn::keyPressEvent(event);
  }
}

void TLookButton::focusInEvent(QFocusEvent* event) {
  const Qt::FocusReason reason = event->reason();
  keyboardFocus_ = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason;
  TImgBtn::focusInEvent(event);
  update();
}

void TLookButton::focusOutEvent(QFocusEvent* event) {
  keyboardFocus_ = false;
  TImgBtn::focusOutEvent(event);
  update();
}

void TLookButton::paintEvent(QPaintEvent* event) {
  TImgBtn::paintEvent(event);
  if (!keyboardFocus_ || !hasFocus()) return;
  QPainter painter(this);
  painter.setPen(QPen(QColor(0xCC, 0xC3, 0xA8), 1, Qt::DotLine));
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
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
    OnClickShowingErrors(button, [this, method](QObject* sender) { (this->*method)(sender); });
    return;
  }
  throw EDesignError(("the window design is damaged: \"" + handler + "\" is not a click handler").toStdString());
}

void TMainForm::OnClickShowingErrors(controls::TImage* button, std::function<void(QObject*)> handler) {
  button->SetOnClick([handler = std::move(handler)](QObject* sender) {
    // An exception escaping an event handler goes to the standard error display.
    try {
      handler(sender);
    } catch (const std::exception& error) {
      platform::GetDesktop().ShowException(error.what());
    }
  });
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
    return StartupFailure{loaded.error().context, "Error"};
  }
  // No run could work with an address that cannot name files below it: the launcher ends
  // with the run's own box before it makes anything.
  if (units::RunStatus address = units::CheckAddress(Utf8(AppSettings.address)); !address) {
    const units::Notice& box = *address.error().notice;
    return StartupFailure{box.text, box.caption};
  }

  if (std::optional<StartupFailure> failed = LoadPack(pack, *host_.resources, host_.executablePath)) return failed;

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
    const std::string product = ProductName(*host_.resources, design_.caption.toStdString());
    host_.createDesktopIcon(host_.executablePath.string(), Utf8(AppSettings.shortcutName), host_.launcherFolder,
                            PlayText(product), icon);
  }

  controls::TPngImage png;
  pack.GetImage(kBackgroundPicture, png);
  resize(png.Width(), png.Height());
  layerPicture_ = host_.desktopBlends ? PremultipliedPicture(png) : ThresholdedPicture(png, kAlphaThreshold);
  deviceLayerPicture_.SetEdges(host_.desktopBlends ? controls::ScaledEdges::Blended
                                                   : controls::ScaledEdges::CutAtHalfAlpha);
  region_ = OpaqueRegion(layerPicture_);
  update();
  return std::nullopt;
}

std::optional<StartupFailure> TMainForm::ForegroundCreate() {
  const platform::ResourceArchive& resources = *host_.resources;
  if (std::optional<StartupFailure> failed = LoadPack(pack, resources, host_.executablePath)) return failed;

  // The embedded fonts named by line 0 of each language block.
  for (int base : FontBlockBases(resources)) {
    const std::vector<std::string> block = ReadLanguageBlock(resources, base);
    if (platform::Status font = LoadFontResource(resources, FontResourceName(block.front())); !font) {
      // The caption names the step that failed; the text which font, and where.
      return StartupFailure{"Failure\n" + FontFailureDetail(font.error().context, block.front(), host_.executablePath),
                            font.error().context};
    }
  }

  // The player's remembered choice, else the language of the player's locale, else the
  // first block.
  const std::vector<CarriedLanguage> languages = CarriedLanguages(resources);
  languageChoicePath_ = LanguageChoicePath(host_.launcherFolder, Utf8(AppSettings.gamePath));
  langBase = StartLanguage(languages, ReadLanguageChoice(languageChoicePath_), host_.preferredLanguages);
  ApplyLanguage(QString());
  PrepareButtons();
  PrepareLanguageButtons(languages);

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
  region_ = ForegroundRegion(shapes, ShownAlpha(host_.desktopBlends));
  setMask(region_);

  if (host_.createTaskbar) {
    ownedTaskbar_ = host_.createTaskbar(Utf8(AppSettings.shortcutName));
    taskbar = ownedTaskbar_.get();
  }
  if (taskbar != nullptr) taskbar->SetProgressState(platform::TBPF_NOPROGRESS);

  StartBtn->SetEnabled(false);
  FullCheckBtn->SetEnabled(false);

  hitMask = window::HitMask(size(), shapes);

  CreateBrowserArea();
  StartRun(false);
  return std::nullopt;
}

void TMainForm::PrepareButtons() {
  // A link the admin did not set is hidden: no button leads to pages nobody chose.
  for (const LinkButton& link : kLinkButtons) {
    TLookButton* button = this->*link.button;
    const QString address = QString::fromStdU16String(AppSettings.*link.address);
    if (address.isEmpty()) {
      button->SetEnabled(false);
      button->hide();
    }
  }
  TLookButton* previous = nullptr;
  for (const ButtonPurpose& purpose : kButtonPurposes) {
    TLookButton* button = this->*purpose.button;
    button->setAccessibleName(QString::fromUtf8(purpose.name));
    if (previous != nullptr) QWidget::setTabOrder(previous, button);
    previous = button;
  }
  for (const LinkButton& link : kLinkButtons) {
    TLookButton* button = this->*link.button;
    const QString address = QString::fromStdU16String(AppSettings.*link.address);
    if (address.isEmpty()) continue;
    button->setToolTip(button->accessibleName() + "\n" + address);
    button->setAccessibleDescription(address);
  }
  StartBtn->SetTakesFocusWhenEnabled(true);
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
  s.channel = Utf8(AppSettings.channel);
  s.signedAfter = AppSettings.signedAfter;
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
  // The previous run has ended (the buttons that start one are enabled only then);
  // replacing it waits for it all the same.
  thread.reset();
  units::RunHandOver handOver{.storedTimestamp = AppSettings.storedTimestamp,
                              .newestRecorded = [](units::Timestamp newest) { AppSettings.storedTimestamp = newest; },
                              .taskbar = ownedTaskbar_};
  thread = std::make_unique<units::TDownloaderThread>(s, std::move(handOver));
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
  // The next start opens in this language. A choice that cannot be kept costs only that:
  // the next start picks the language as if none had been made, and nobody needs a box.
  (void)WriteLanguageChoice(languageChoicePath_, base);
}

void TMainForm::engBtnClick(QObject*) { SwitchLanguage(engBtn->Tag()); }

void TMainForm::secondlangBtnClick(QObject*) { SwitchLanguage(secondlangBtn->Tag()); }

void TMainForm::PrepareLanguageButtons(const std::vector<CarriedLanguage>& languages) {
  // One language leaves nothing to choose: then no language button shows.
  const bool choice = languages.size() > 1;
  auto carried = [&](int base) {
    return std::any_of(languages.begin(), languages.end(), [base](const CarriedLanguage& l) { return l.base == base; });
  };
  // A design button serves the block its Tag names (the first of them, when two share one).
  std::vector<TLookButton*> serving;
  for (TLookButton* button : {engBtn, secondlangBtn}) {
    const bool taken = std::any_of(serving.begin(), serving.end(), [&](TLookButton* b) { return b->Tag() == button->Tag(); });
    const bool serves = choice && carried(button->Tag()) && !taken;
    if (serves) serving.push_back(button);
    button->SetEnabled(serves);
    button->setVisible(serves);
  }
  if (!choice) return;
  int slot = 0;
  QWidget* previous = secondlangBtn;
  for (const CarriedLanguage& language : languages) {
    auto served = std::find_if(serving.begin(), serving.end(), [&](TLookButton* b) { return b->Tag() == language.base; });
    TLookButton* button = served != serving.end() ? *served : nullptr;
    if (button == nullptr) {
      button = MakeLanguageButton(language.base, language.code, ++slot);
      // Tab reaches the made buttons right after the design's.
      QWidget::setTabOrder(previous, button);
      previous = button;
    }
    languageButtons_.push_back({button, language.base});
  }
}

TLookButton* TMainForm::MakeLanguageButton(int base, const std::string& code, int slot) {
  // Below the lower of the design's language buttons, one row apart: as far as the two
  // lie apart, or the button's height and a little when they lie level.
  // (The design's check made sure that both are there.)
  const ControlDesign& first = *design_.Find(kDesignLanguageButtons[0].name);
  const ControlDesign& second = *design_.Find(kDesignLanguageButtons[1].name);
  const ControlDesign* lower = first.top >= second.top ? &first : &second;
  const int apart = std::abs(first.top - second.top);
  const int row = apart > 0 ? apart : lower->height + 6;

  auto* button = new TLookButton(this);
  button->setObjectName(QString("languageBtn%1").arg(base));
  button->setGeometry(lower->left, lower->top + slot * row, lower->width, lower->height);
  button->SetAutoSize(lower->autoSize);
  button->SetTag(base);
  // Its looks come from the pack, as those of the design's buttons come from the design.
  auto look = [&](LanguagePicture offset, void (controls::TImgBtn::*set)(const controls::TPicture*)) {
    controls::TPngImage png;
    pack.GetImage(base + offset, png);
    controls::TPicture picture;
    picture.Assign(&png);
    (button->*set)(&picture);
  };
  look(kLanguageButtonNormal, &controls::TImgBtn::SetUpPict);
  look(kLanguageButtonDown, &controls::TImgBtn::SetDownPict);
  look(kLanguageButtonOver, &controls::TImgBtn::SetOverPict);
  button->ShowCurrentLook();
  OnClickShowingErrors(button, [this, base](QObject*) { SwitchLanguage(base); });

  // Screen readers name it by its language, in that language ("Deutsch").
  const QLocale locale(QString::fromStdString(code));
  const QString name = !code.empty() && locale.language() != QLocale::C ? locale.nativeLanguageName()
                                                                        : QString("Language %1").arg(base);
  button->setAccessibleName(name);
  button->show();
  controls_.push_back({button, lower, base});
  return button;
}

// --- Actions ---

void TMainForm::CloseBtnClick(QObject*) { owner_->Stop(owner_->ExitCode()); }

void TMainForm::MinBtnClick(QObject*) {
  if (QWidget* top = window()) top->showMinimized();
}

void TMainForm::StartBtnClick(QObject*) {
  if (host_.startGame) {
    const GameStartResult started = host_.startGame(host_.launcherFolder, Utf8(AppSettings.gamePath), host_.executablePath);
    if (started.outcome == GameStartResult::Outcome::Failed) {
      // The player learns what is wrong, and the launcher stays to mend it (Full check).
      platform::MessageBox(GameStartFailureText(started), kGameStartCaption, platform::MbIcon::Error);
      return;
    }
  }
  // Closing the main window ends the launcher; nothing waits for the game.
  owner_->close();
}

void TMainForm::FullCheckBtnClick(QObject*) {
  StartBtn->SetEnabled(false);
  FullCheckBtn->SetEnabled(false);
  StartRun(true);
}

void TMainForm::OpenLink(const QString& address) {
  if (address.isEmpty() || !host_.openUrl) return;
  if (!host_.openUrl(address)) {
    // Without a browser nothing visible would happen: say so, with the address to copy.
    platform::MessageBox(address.toStdString() + "\n" + kNoBrowserText, kOpenLinkCaption, platform::MbIcon::Error);
  }
}

void TMainForm::ForumBtnClick(QObject*) { OpenLink(QString::fromStdU16String(AppSettings.forumUrl)); }
void TMainForm::WebsiteBtnClick(QObject*) { OpenLink(QString::fromStdU16String(AppSettings.websiteUrl)); }
void TMainForm::DiscordBtnClick(QObject*) { OpenLink(QString::fromStdU16String(AppSettings.communityUrl)); }
void TMainForm::FbBtnClick(QObject*) { OpenLink(QString()); }
void TMainForm::AccountBtnClick(QObject*) { OpenLink(QString()); }

void TMainForm::WebBrowserDocumentComplete(TWebBrowser* sender, const QString&) {
  BrowserDocumentComplete(*sender, browserReady, Panel1, this);
  // A browser area that shows is drawn: from then on it belongs to the window's shape.
  if (browserReady && !sender->isHidden()) {
    region_ += sender->geometry();
    setMask(region_);
    owner_->UpdateShape();
  }
}

void TMainForm::WebBrowserBeforeNavigate2(TWebBrowser*, const QString& url, bool& cancel) {
  BrowserBeforeNavigate2(url, cancel, browserReady, [this](const QString& address) { OpenLink(address); });
}

void TMainForm::WebBrowserNewWindow2(TWebBrowser* sender, bool& cancel) {
  BrowserNewWindow2(*sender, cancel, browserReady);
}

// --- Painting and presses ---

void TMainForm::paintEvent(QPaintEvent*) {
  if (layerPicture_.isNull()) return;
  QPainter painter(this);
  deviceLayerPicture_.Draw(painter, QPoint(0, 0), layerPicture_);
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

namespace {

// A frameless top-level. On Windows it also keeps the minimise box (WS_MINIMIZEBOX),
// which a frameless window draws nowhere but which lets its taskbar button minimise and
// restore it with a click, as a player expects.
Qt::WindowFlags LauncherWindowFlags() {
#ifdef _WIN32
  return Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint;
#else
  return Qt::Window | Qt::FramelessWindowHint;
#endif
}

}  // namespace

TLauncherWindow::TLauncherWindow(const FormDesign& design, const LauncherHost& host)
    : QWidget(nullptr, LauncherWindowFlags()) {
  // Screen readers see the skinned buttons as buttons (installed once per process).
  static const bool accessibleButtons = (QAccessible::installFactory(LookButtonAccessibleFactory), true);
  (void)accessibleButtons;
  setAttribute(Qt::WA_TranslucentBackground);
  // The admin's product name is the window's title and, through the application's name,
  // its class (WM_CLASS on X11), by which docks and window rules know it.
  const QString product = QString::fromStdString(ProductName(*host.resources, design.caption.toStdString()));
  setWindowTitle(product);
  QGuiApplication::setApplicationName(product);
  // The app id (Wayland) and the desktop entry's id, named before any window shows.
  const QString applicationId = QString::fromStdString(ApplicationId(product.toStdString()));
  QGuiApplication::setDesktopFileName(applicationId);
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
    foreground_->Pack().GetImage(kIconPicture, icon);
    setWindowIcon(QIcon(QPixmap::fromImage(icon.Image())));
  } catch (const platform::Exception&) {
    // No icon in the pack: the desktop's default icon.
  }
  // Centred in the screen's free area when first shown, and inside it (its top-left
  // corner first, when the window is larger).
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    QPoint at = area.center() - rect().center();
    at.setX(std::max(area.left(), std::min(at.x(), area.right() + 1 - width())));
    at.setY(std::max(area.top(), std::min(at.y(), area.bottom() + 1 - height())));
    move(at);
  }
  // The window's class on X11 is the app id too (Qt would take the product's name).
  SetX11WindowClass(this, applicationId.toLatin1());
}

TLauncherWindow::~TLauncherWindow() {
  foreground_.reset();
  background_.reset();
}

int TLauncherWindow::ExitCode() const {
  const units::TDownloaderThread* run = foreground_ ? foreground_->Run() : nullptr;
  const bool failed = run != nullptr && run->Finished() && run->Outcome() == units::RunOutcome::Failed;
  return failed ? units::kFailedRunExitCode : 0;
}

QRegion TLauncherWindow::ShapeRegion() const { return background_->Region().united(foreground_->Region()); }

void TLauncherWindow::UpdateShape() {
  // The layers lie with their top-left corners together; the window covers both.
  const QSize size = background_->size().expandedTo(foreground_->size());
  setFixedSize(size);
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
  stopExitCode_ = exitCode;
  // First the request, on this thread: a box the run asks for from now on is refused
  // here (TDownloaderThread::ShowUnlessStopped).
  if (foreground_ && foreground_->Run()) foreground_->Run()->Terminate();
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
  Stop(ExitCode());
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
  // On X11 the token is the later start's startup id.
  PresentWithStartupId(windowHandle(), token.toLatin1());
}

void TLauncherWindow::BeginDrag(const QPoint& globalPos) {
  // The move starts with the pointer's first motion, not with the press: a window
  // manager asked to move on a press that a quick click has already released keeps the
  // window on the pointer until the next click (openbox does).
  drag_ = DragState::Pressed;
  dragOffset_ = globalPos - pos();
}

void TLauncherWindow::DragTo(const QPoint& globalPos) {
  if (drag_ == DragState::Pressed) {
    // The window manager's move takes the window from here on (the first motion is a
    // pixel or two away from the press).
    QWindow* handle = windowHandle();
    if (handle != nullptr && handle->startSystemMove()) {
      drag_ = DragState::None;
      return;
    }
    // No window manager offers a move (as under a bare X server): follow the pointer.
    drag_ = DragState::Following;
  }
  if (drag_ == DragState::Following) move(globalPos - dragOffset_);
}

void TLauncherWindow::EndDrag() { drag_ = DragState::None; }

}  // namespace window
