// The language buttons and the start language as the window builds them from the
// launcher's own resources: one button per language block (a third block added the way
// an admin adds one: its texts and its pictures in the pack), the player's choice
// remembered beside the game across starts, and the player's locale choosing the start
// language when nothing was chosen.
#include <QBuffer>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/format/ImagePack.h"
#include "tests/window/WindowFixture.h"
#include "window/LanguageChoice.h"
#include "window/PackContents.h"

namespace fs = std::filesystem;
using namespace window_test;
using window::TLauncherWindow;

namespace {

constexpr int kSecond = window::kLanguageBlockStep;
constexpr int kThird = 2 * window::kLanguageBlockStep;
// The third block's caption of the file bar, told apart from the others'.
constexpr char kThirdFileProgress[] = "Dateifortschritt";

std::vector<uint8_t> PngOf(QColor colour, QSize size) {
  QImage image(size, QImage::Format_RGBA8888);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

platform::Resource* Find(std::vector<platform::Resource>& resources, platform::ResourceType type,
                         const platform::ResourceName& name) {
  for (platform::Resource& r : resources) {
    if (r.type == type && r.name.Matches(name)) return &r;
  }
  return nullptr;
}

std::optional<std::string> Text(std::vector<platform::Resource>& resources, int id) {
  const platform::Resource* r = Find(resources, platform::ResourceType::StringTable, static_cast<uint16_t>(id));
  if (r == nullptr) return std::nullopt;
  return std::string(r->data.begin(), r->data.end());
}

void SetText(std::vector<platform::Resource>& resources, int id, const std::string& text) {
  platform::SetResource(resources, {platform::ResourceType::StringTable, static_cast<uint16_t>(id),
                                    std::vector<uint8_t>(text.begin(), text.end())});
}

// The colours of the third language's button pictures, normal, pressed, under the pointer.
const QColor kFlagColours[] = {QColor(10, 120, 40), QColor(5, 60, 20), QColor(90, 200, 110)};

// What an admin adds for a third language: the block of texts with its code, and the
// block's pictures in the pack: Full check and Start (here the second language's), and
// those of the language button the window makes for it.
void AddThirdLanguage(std::vector<platform::Resource>& resources) {
  for (int i = 0; i < 18; ++i) SetText(resources, kThird + i, *Text(resources, kSecond + i));
  SetText(resources, kThird + 11, kThirdFileProgress);
  SetText(resources, kThird + window::kLanguageCodeOffset, "de");

  platform::Resource* pack = Find(resources, platform::ResourceType::RcData, window::kPackResourceId);
  ASSERT_NE(pack, nullptr);
  auto listed = platform::imagepack::ListPack(pack->data);
  auto unsealed = platform::imagepack::UnsealPack(pack->data);
  ASSERT_TRUE(listed.ok() && unsealed.ok());
  std::vector<platform::imagepack::Image> images;
  for (const auto& picture : *listed) {
    const auto begin = unsealed->payload.begin() + picture.record.offset;
    images.push_back({picture.record.id, std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(picture.bytes))});
  }
  const size_t listedCount = images.size();
  for (size_t i = 0; i < listedCount; ++i) {
    const int32_t id = images[i].id;
    if (id >= kSecond + window::kFullCheckDisabled && id <= kSecond + window::kStartOver) {
      images.push_back({id + window::kLanguageBlockStep, images[i].png});
    }
  }
  const window::ControlDesign& flag = *LauncherDesign().Find("secondlangBtn");
  const window::LanguagePicture looks[] = {window::kLanguageButtonNormal, window::kLanguageButtonDown,
                                           window::kLanguageButtonOver};
  for (int i = 0; i < 3; ++i) images.push_back({kThird + looks[i], PngOf(kFlagColours[i], QSize(flag.width, flag.height))});
  auto built = platform::imagepack::BuildPack(images);
  ASSERT_TRUE(built.ok());
  pack->data = *built;
}

void RemoveSecondLanguage(std::vector<platform::Resource>& resources) {
  std::erase_if(resources, [](const platform::Resource& r) {
    return r.type == platform::ResourceType::StringTable && r.name.IsInteger() && r.name.Id() >= kSecond &&
           r.name.Id() < kThird;
  });
}

// The branding tools ask for a made button's pictures exactly where the window makes
// one: for a block that none of the design's language buttons serves.
TEST(LanguagePackPictures, MadeButtonsPicturesAreWantedWhereNoDesignButtonServes) {
  auto wanted = [](const window::FormDesign* design) {
    std::vector<int32_t> ids;
    for (const window::PackPicture& p : window::PackPictures(design, {0, kSecond, kThird})) {
      const int32_t offset = p.id % window::kLanguageBlockStep;
      if (p.id >= 0 && offset >= window::kLanguageButtonNormal && offset <= window::kLanguageButtonOver) {
        ids.push_back(p.id);
        if (design == &LauncherDesign()) {
          EXPECT_EQ(p.width, 19u) << p.id;
          EXPECT_EQ(p.height, 12u) << p.id;
        }
      }
    }
    return ids;
  };
  EXPECT_EQ(wanted(&LauncherDesign()), (std::vector<int32_t>{256, 257, 258}));
  EXPECT_EQ(wanted(nullptr), (std::vector<int32_t>{256, 257, 258})) << "without a design, the launcher's own";
  window::FormDesign moved = LauncherDesign();
  for (window::ControlDesign& c : moved.controls) {
    if (c.name == "secondlangBtn") c.tag = kThird;
  }
  EXPECT_EQ(wanted(&moved), (std::vector<int32_t>{156, 157, 158})) << "the design's second button serves 200";
  window::FormDesign bare = LauncherDesign();
  std::erase_if(bare.controls, [](const window::ControlDesign& c) { return c.name.endsWith("langBtn") || c.name == "engBtn"; });
  ASSERT_EQ(bare.controls.size(), LauncherDesign().controls.size() - 2);
  EXPECT_EQ(wanted(&bare), (std::vector<int32_t>{256, 257, 258})) << "a design without them: the launcher's own Tags";
}

class LanguageButtonsTest : public WindowInInstall {
 protected:
  // A window over these resources for a player whose locale names these languages.
  TLauncherWindow& OpenFor(std::vector<platform::Resource> resources, std::vector<std::string> preferred = {}) {
    window_.reset();
    host_ = std::make_unique<RecordingHost>(std::move(resources), install.Path());
    host_->host.preferredLanguages = std::move(preferred);
    window_ = std::make_unique<TLauncherWindow>(LauncherDesign(), host_->host);
    return *window_;
  }
  window::TMainForm& Fg() { return *window_->MainFormFG(); }
  std::string ChoicePath() const { return window::LanguageChoicePath(install.Path().string(), StampedSettings{}.gamePath); }
  std::vector<int> ShownBases() {
    std::vector<int> bases;
    for (const auto& b : Fg().LanguageButtons()) bases.push_back(b.base);
    return bases;
  }
};

TEST_F(LanguageButtonsTest, OneButtonForEachBlockShownAndWiredToSwitch) {
  struct Case {
    const char* what;
    void (*edit)(std::vector<platform::Resource>&);
    std::vector<int> bases;
  } cases[] = {
      {"one block: nothing to choose", RemoveSecondLanguage, {}},
      {"the launcher's own two", [](std::vector<platform::Resource>&) {}, {0, kSecond}},
      {"a third block added", AddThirdLanguage, {0, kSecond, kThird}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<platform::Resource> resources = StampedResources(Unreachable());
    c.edit(resources);
    window_.reset();
    fs::remove(ChoicePath());
    const size_t errorsBefore = Recorder().Errors().size();
    OpenFor(resources);
    ASSERT_NE(window_->MainFormFG(), nullptr);
    EXPECT_EQ(Recorder().Errors().size(), errorsBefore) << "the window was built to its end";
    EXPECT_EQ(ShownBases(), c.bases);
    const QRegion& region = Fg().Region();
    // The design's buttons serve the blocks their Tags name; without them they are gone.
    for (window::TLookButton* designButton : {Fg().engBtn, Fg().secondlangBtn}) {
      const bool serves = std::count(c.bases.begin(), c.bases.end(), designButton->Tag()) > 0;
      EXPECT_EQ(!designButton->isHidden(), serves) << designButton->objectName().toStdString();
      EXPECT_EQ(designButton->Enabled(), serves);
      EXPECT_EQ(region.intersects(designButton->geometry()), serves) << "a hidden button takes no part in the shape";
    }
    for (const auto& [button, base] : Fg().LanguageButtons()) {
      EXPECT_FALSE(button->isHidden()) << base;
      EXPECT_TRUE(button->Enabled()) << base;
      EXPECT_EQ(region.intersected(button->geometry()), QRegion(button->geometry())) << "its opaque flag shows";
    }
    // Each switches to its block, and back.
    for (auto it = Fg().LanguageButtons().rbegin(); it != Fg().LanguageButtons().rend(); ++it) {
      QTest::mouseClick(it->button, Qt::LeftButton);
      EXPECT_EQ(Fg().LangBase(), it->base);
      EXPECT_EQ(Fg().Texts().Line(0), *Text(resources, it->base));
    }
  }
}

TEST_F(LanguageButtonsTest, MadeButtonLiesBelowTheDesignsWithThePacksPictures) {
  std::vector<platform::Resource> resources = StampedResources(Unreachable());
  AddThirdLanguage(resources);
  OpenFor(resources);
  ASSERT_EQ(Fg().LanguageButtons().size(), 3u);
  window::TLookButton* made = Fg().LanguageButtons()[2].button;
  // The design's two lie 18 pixels apart, English the lower: the next row is below it.
  const window::ControlDesign& english = *LauncherDesign().Find("engBtn");
  const window::ControlDesign& second = *LauncherDesign().Find("secondlangBtn");
  ASSERT_EQ(english.top - second.top, 18);
  EXPECT_EQ(made->geometry(), QRect(english.left, english.top + 18, english.width, english.height));
  EXPECT_EQ(made->Tag(), kThird);
  EXPECT_EQ(made->accessibleName(), "Deutsch") << "named in its own language";
  EXPECT_EQ(made->UpPict()->Png()->Image().pixelColor(3, 3), kFlagColours[0]);
  EXPECT_EQ(made->DownPict()->Png()->Image().pixelColor(3, 3), kFlagColours[1]);
  EXPECT_EQ(made->OverPict()->Png()->Image().pixelColor(3, 3), kFlagColours[2]);
  // Tab reaches it after the design's language buttons.
  QWidget* next = Fg().secondlangBtn->nextInFocusChain();
  while (next != nullptr && next->focusPolicy() == Qt::NoFocus) next = next->nextInFocusChain();
  EXPECT_EQ(next, made);

  QTest::mouseClick(made, Qt::LeftButton);
  EXPECT_EQ(Fg().fileProgress->CaptionText(), kThirdFileProgress);
  // Start shows the third block's disabled picture at once.
  controls::TPngImage disabled;
  Fg().Pack().GetImage(kThird + window::kStartDisabled, disabled);
  ASSERT_NE(Fg().StartBtn->DisPict()->Png(), nullptr);
  EXPECT_EQ(Fg().StartBtn->DisPict()->Png()->Image(), disabled.Image());
}

TEST_F(LanguageButtonsTest, ChoiceIsRememberedBesideTheGameAcrossStarts) {
  const std::vector<platform::Resource> resources = StampedResources(Unreachable());
  OpenFor(resources);
  EXPECT_EQ(Fg().LangBase(), 0);
  EXPECT_FALSE(fs::exists(ChoicePath())) << "nothing chosen, nothing written";
  QTest::mouseClick(Fg().secondlangBtn, Qt::LeftButton);
  EXPECT_EQ(install.Read(fs::path("bin") / ".launcher" PLATFORM_OWN_NAME_MARK "language.dat"), "100\n");

  // The next start opens in the chosen language, whatever the locale says.
  OpenFor(resources, {"en_us"});
  EXPECT_EQ(Fg().LangBase(), kSecond);
  EXPECT_EQ(Fg().fileProgress->CaptionText(), QString::fromUtf8("حميل"));
  EXPECT_EQ(Fg().Texts().Line(1), "فحص الملفات");

  // Back to English is remembered too.
  QTest::mouseClick(Fg().engBtn, Qt::LeftButton);
  OpenFor(resources, {"ar"});
  EXPECT_EQ(Fg().LangBase(), 0);
  EXPECT_EQ(Fg().fileProgress->CaptionText(), "File Progress");
}

TEST_F(LanguageButtonsTest, LocalePicksTheStartLanguageWhenNothingUsableIsRemembered) {
  std::vector<platform::Resource> three = StampedResources(Unreachable());
  AddThirdLanguage(three);
  struct Case {
    const char* what;
    std::vector<std::string> preferred;
    const char* remembered;  // the choice file's content; null: none
    int start;
  } cases[] = {
      {"Arabic locale", {"ar_eg"}, nullptr, kSecond},
      {"German locale", {"de_at"}, nullptr, kThird},
      {"the first preferred language carried", {"fr", "de", "ar"}, nullptr, kThird},
      {"unknown locale: the first block", {"xx_yy"}, nullptr, 0},
      {"no locale: the first block", {}, nullptr, 0},
      {"damaged choice: the locale", {"ar"}, "garbage", kSecond},
      {"choice of a block not carried: the locale", {"de"}, "700\n", kThird},
      {"choice of a block not carried, unknown locale: the first block", {"xx"}, "700\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window_.reset();
    fs::remove(ChoicePath());
    if (c.remembered != nullptr) install.Write(fs::path("bin") / ".launcher" PLATFORM_OWN_NAME_MARK "language.dat", c.remembered);
    OpenFor(three, c.preferred);
    EXPECT_EQ(Fg().LangBase(), c.start);
    EXPECT_EQ(Fg().Texts().Line(0), *Text(three, c.start));
    EXPECT_EQ(Fg().fileProgress->CaptionText(), QString::fromStdString(*Text(three, c.start + 11)));
  }
}

}  // namespace
