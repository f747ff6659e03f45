// The stored design: what the reader accepts, what it refuses and why, and the build
// step that inlines the pictures.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/TestServer.h"
#include "tests/window/WindowFixture.h"
#include "window/Design.h"
#include "window/PackContents.h"

namespace {

// Reads the design resource back out of the built launcher program as raw JSON bytes, the form
// ParseDesign takes. The QByteArray constructor copies the bytes, so the result outlives the
// archive they were loaded from.
QByteArray LauncherDesignBytes() {
  platform::ResourceArchive archive = platform::ResourceArchive::FromFile(LAUNCHER_PROGRAM);
  auto bytes = archive.Load(platform::ResourceType::Design, window::kDesignResourceName);
  return QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
}

TEST(DesignTest, LauncherDesignHoldsTheTwentyControlsInCreationOrder) {
  const window::FormDesign& d = window_test::LauncherDesign();
  EXPECT_EQ(d.caption, "Brindlemoor");
  EXPECT_EQ(d.width, 849);
  EXPECT_EQ(d.height, 645);
  const char* order[] = {"background", "file_progress", "CloseBtn", "total_progress", "MinBtn", "ForumBtn", "FbBtn",
                         "downloadStatus", "StartBtn", "FullCheckBtn", "lblStatus", "engBtn", "secondlangBtn",
                         "speedStatus", "fileProgress", "totalProgress", "WebsiteBtn", "AccountBtn", "DiscordBtn",
                         "Panel1"};
  // An ASSERT, since the loop below indexes d.controls up to the length of order: a shorter list
  // has to end the test here rather than be read past its end.
  ASSERT_EQ(d.controls.size(), std::size(order));
  for (size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(d.controls[i].name, order[i]);
  const window::ControlDesign& start = *d.Find("StartBtn");
  EXPECT_EQ(start.framesCount, 48);
  EXPECT_EQ(start.interval, 30);
  EXPECT_FALSE(start.enabled);
  EXPECT_EQ(start.onClick, "StartBtnClick");
  const window::ControlDesign& status = *d.Find("lblStatus");
  EXPECT_EQ(status.caption, "Loading...");
  EXPECT_EQ(status.tag, 1);
  EXPECT_EQ(status.font->name, "Cambria");
  EXPECT_EQ(status.font->height, -15);
  EXPECT_EQ(status.font->color, QColor(0x88, 0x7E, 0x68));
  EXPECT_EQ(d.Find("downloadStatus")->alignment, Qt::AlignRight);
  EXPECT_EQ(d.Find("file_progress")->peakOffsetX, -1);
  // Compared with the shared constant and not a literal, so a change to either the stored design
  // or the code alone shows up here.
  EXPECT_EQ(d.Find("secondlangBtn")->tag, window::kLanguageBlockStep);
  // Every button picture is a PNG of the button's size.
  for (const window::ControlDesign& c : d.controls) {
    if (c.kind != window::ControlKind::ImgBtn) continue;
    for (const auto& [property, picture] : c.pictures) {
      EXPECT_EQ(picture.image.size(), QSize(c.width, c.height)) << c.name.toStdString() << "." << property.toStdString();
    }
  }
}

// Edits the launcher's design and expects the reader to refuse it, naming the fault.
TEST(DesignTest, DamagedDesignsAreRefusedWithAClearMessage) {
  const QJsonObject good = QJsonDocument::fromJson(LauncherDesignBytes()).object();
  struct Case {
    const char* what;
    std::function<void(QJsonObject&)> edit;
    const char* message;
  };
  // Replaces one key of control i, or removes it when value is undefined. toArray and toObject
  // return copies, so the changed control has to be stored back into the list and the list back
  // into the root; without both stores the edit would be lost.
  auto control = [](QJsonObject& root, int i, const char* key, QJsonValue value) {
    QJsonArray list = root["controls"].toArray();
    QJsonObject c = list[i].toObject();
    if (value.isUndefined()) c.remove(key); else c[key] = value;
    list[i] = c;
    root["controls"] = list;
  };
  // The numbers passed to control are places in the creation order checked above: 1 is
  // file_progress, 2 CloseBtn, 3 total_progress, 4 MinBtn and 10 lblStatus. Reordering the design
  // changes which control a case spoils, and with it perhaps the message.
  const Case cases[] = {
      {"no form", [](QJsonObject& r) { r.remove("form"); }, "\"form\" is missing"},
      {"unknown kind", [&](QJsonObject& r) { control(r, 1, "kind", "TButton"); }, "unknown kind \"TButton\""},
      {"width as text", [&](QJsonObject& r) { control(r, 2, "width", "9"); }, "\"width\" must be a whole number"},
      {"fractional left", [&](QJsonObject& r) { control(r, 2, "left", 1.5); }, "\"left\" must be a whole number"},
      {"unknown key", [&](QJsonObject& r) { control(r, 3, "colour", "#FFFFFF"); }, "unknown key \"colour\""},
      {"unknown handler", [&](QJsonObject& r) { control(r, 2, "onClick", "FormDestroy"); }, "no handler \"FormDestroy\""},
      {"bad colour", [&](QJsonObject& r) { control(r, 10, "color", "#12345"); }, "is not a colour"},
      {"twice the same name", [&](QJsonObject& r) { control(r, 4, "name", "CloseBtn"); }, "used twice"},
      {"picture not a PNG", [&](QJsonObject& r) {
         // The text is well-formed base64, so decoding succeeds and the refusal has to come from
         // the PNG check. The "!!!" case below fails one step earlier, at the decoding.
         control(r, 2, "pictures", QJsonObject{{"Picture", QJsonObject{{"file", "x.png"}, {"png", "aGVsbG8="}}}});
       }, "is not a PNG file"},
      {"picture by name only", [&](QJsonObject& r) { control(r, 2, "pictures", QJsonObject{{"Picture", "close.png"}}); },
       "named but not stored"},
      {"broken base64", [&](QJsonObject& r) {
         control(r, 2, "pictures", QJsonObject{{"Picture", QJsonObject{{"png", "!!!"}}}});
       }, "base64"},
      {"label picture", [&](QJsonObject& r) {
         // Control 10 is a label, so the refusal expected here is about the picture's name, which
         // a label does not have, and not about its content.
         control(r, 10, "pictures", QJsonObject{{"Picture", QJsonObject{{"png", ""}}}});
       }, "has no picture \"Picture\""},
  };
  for (const Case& c : cases) {
    // Each case edits its own copy, so faults do not pile up and good is still whole for the check
    // after the loops.
    QJsonObject root = good;
    c.edit(root);
    const auto parsed = window::ParseDesign(QJsonDocument(root).toJson());
    if (parsed) {
      ADD_FAILURE() << c.what << ": accepted";
      // There is no error to read from an accepted design, so the case ends here and the next one
      // still runs.
      continue;
    }
    const std::string message = parsed.error().Message();
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    EXPECT_NE(message.find("damaged"), std::string::npos) << message;
  }
  // Faults of the document as a whole: no text, JSON cut short, a list at the top, a form that is
  // a number, and bytes that are not UTF-8. Only the refusal is checked, not its wording.
  for (const char* text : {"", "{", "[]", "{\"form\": 1, \"controls\": []}", "\xff\xfe"}) {
    EXPECT_FALSE(window::ParseDesign(QByteArray(text)).ok()) << text;
  }
  // The unedited design passes through the same toJson step as the cases, which shows that the
  // edits, not the rewriting, caused the refusals.
  EXPECT_TRUE(window::ParseDesign(QJsonDocument(good).toJson()).ok());

  // A design that reads well but lacks a control the window needs, or has it of
  // another kind, is damaged for the launcher.
  EXPECT_TRUE(window::CheckLauncherControls(window_test::LauncherDesign()).ok());
  window::FormDesign lacking = window_test::LauncherDesign();
  lacking.controls.pop_back();
  EXPECT_FALSE(window::CheckLauncherControls(lacking).ok());
  window::FormDesign wrongKind = window_test::LauncherDesign();
  // Control 10 keeps its name lblStatus and changes only its kind, so a check that looked for
  // names alone would miss it.
  wrongKind.controls[10].kind = window::ControlKind::Panel;
  EXPECT_FALSE(window::CheckLauncherControls(wrongKind).ok());
}

TEST(DesignTest, InliningReadsThePicturesByName) {
  test_support::TempDir dir;
  // Width and height differ so that swapping them would show in the size check below.
  QImage red(3, 2, QImage::Format_RGBA8888);
  red.fill(Qt::red);
  ASSERT_TRUE(red.save(QString::fromStdString((dir.Path() / "red.png").string())));
  const QByteArray source = R"({"form": {"name": "F", "width": 10, "height": 10},
    "controls": [{"name": "b", "kind": "TImgBtn", "left": 0, "top": 0, "width": 3, "height": 2,
                  "pictures": {"UpPict": "red.png"}}]})";
  // Has to run before ParseDesign, which refuses a picture given by file name only, as the
  // "picture by name only" case shows.
  const auto inlined = window::InlineDesignPictures(source, dir.Path());
  ASSERT_TRUE(inlined.ok()) << inlined.error().Message();
  const auto parsed = window::ParseDesign(*inlined);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  const window::FormDesign& d = *parsed;
  const window::PictureDesign& up = d.controls[0].pictures.at("UpPict");
  EXPECT_EQ(up.file, "red.png");
  EXPECT_EQ(up.image.size(), QSize(3, 2));
  EXPECT_EQ(up.image.pixelColor(1, 1), QColor(Qt::red));

  // replace edits in place, hence the copy of source. No blue.png was written to the folder, so
  // the build step must fail rather than pass the bare name on.
  const QByteArray missing = QByteArray(source).replace("red.png", "blue.png");
  EXPECT_FALSE(window::InlineDesignPictures(missing, dir.Path()).ok());
}

}  // namespace

namespace {

// Stampwright replaces the stored design only with one the launcher can read.
TEST(DesignTest, StampwrightRefusesADesignThatDoesNotParse) {
  test_support::TempDir dir;
  const std::filesystem::path launcher = dir.Path() / "launcher";
  // Stampwright rewrites the program it is given, so it gets a copy and the built launcher stays
  // as it is for other tests.
  std::filesystem::copy_file(LAUNCHER_PROGRAM, launcher);
  const QByteArray before = LauncherDesignBytes();
  // Well-formed JSON with a complete form, so the fault lies in the control, which has only a
  // name. The message counts controls from 1, hence "control 1 (x)" for the first entry.
  dir.Write("bad.json", R"({"form": {"name": "TMainForm", "width": 849, "height": 645}, "controls": [{"name": "x"}]})");
  const std::string command = std::string(STAMPWRIGHT_PROGRAM) + " '" + launcher.string() + "' --design '" +
                              (dir.Path() / "bad.json").string() + "' 2>'" + (dir.Path() / "err.txt").string() + "'";
  const int status = std::system(command.c_str());
  // std::system returns a wait status, not the exit code: on Linux an exit code of 1 arrives as
  // 256, so it has to be unpacked first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(dir.Read("err.txt").find("the window design is damaged: control 1 (x): \"kind\" is missing"),
            std::string::npos)
      << dir.Read("err.txt");
  auto kept = platform::ResourceArchive::FromFile(launcher).Load(platform::ResourceType::Design, window::kDesignResourceName);
  ASSERT_TRUE(kept);
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(kept->data()), static_cast<qsizetype>(kept->size())), before);

  // A sound design is taken.
  dir.Write("good.json", before.toStdString());
  const std::string good = std::string(STAMPWRIGHT_PROGRAM) + " '" + launcher.string() + "' --design '" +
                           (dir.Path() / "good.json").string() + "'";
  // A status of 0 means both a normal end and exit code 0, so it needs no unpacking. This run uses
  // the same copy that the refused run left behind.
  EXPECT_EQ(std::system(good.c_str()), 0);
}

}  // namespace
