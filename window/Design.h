// The stored design of TMainForm: the form's own properties and its controls in
// creation order (which is also their stacking order, later above earlier). Both window
// layers are built from the same design.
//
// The design is a JSON document:
//
//   { "form": { "name", "caption", "width", "height", "font": {...}, "onCreate" },
//     "controls": [ { "name", "kind", "left", "top", "width", "height", ... }, ... ] }
//
// Control keys: "kind" (TImage, TALProgressBar, TImgBtn, TLabel, TPanel), "tag",
// "enabled", "visible", "autoSize", "caption", "alignment" (taLeftJustify,
// taRightJustify, taCenter), "color" ("#RRGGBB" or a system colour name), "font"
// ({"name", "height", "color", "quality", "charset"}), "pictures" (property name ->
// picture), "framesCount", "interval", "peakOffsetX", "max", "bevelOuter", "onClick".
//
// A picture in the stored design is {"file": NAME, "png": BASE64}; in the editable source
// it is the file name alone, and InlineDesignPictures turns the one into the other.
// Anything else — an unknown key, a wrong type, a duplicate name, a picture that is not a
// PNG file, a handler the window does not have — makes the design damaged.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "platform/Status.h"

namespace window {

// The launcher's stored design is the Design resource of this name.
inline constexpr char kDesignResourceName[] = "TMAINFORM";

// Thrown inside the design's readers and the window's construction only; what leaves
// them is a value.
class EDesignError : public platform::Exception {
 public:
  using Exception::Exception;
};

enum class ControlKind { Image, ProgressBar, ImgBtn, Label, Panel };

struct FontDesign {
  QString name = "Tahoma";
  int height = -11;  // negative: character height in pixels
  QColor color = QColor(0, 0, 0);
  QString quality;  // "fqClearType" or empty
  QString charset;  // kept as designed; Qt has no use for it
};

struct PictureDesign {
  QString file;     // the picture's file name in the source
  QByteArray png;   // the PNG file's bytes
  QImage image;     // decoded, for checking and for whoever wants pixels
};

struct ControlDesign {
  QString name;
  ControlKind kind = ControlKind::Image;
  int left = 0, top = 0, width = 0, height = 0;
  int tag = 0;
  bool enabled = true;
  bool visible = true;
  bool autoSize = false;
  QString caption;
  Qt::Alignment alignment = Qt::AlignLeft;
  std::optional<QColor> color;  // none: the toolkit's default
  std::optional<FontDesign> font;
  // Picture property name (Picture, OverPict, DownPict, UpPict, DisPict, Background,
  // Bar, Peak) -> picture.
  std::map<QString, PictureDesign> pictures;
  int framesCount = 1;
  int interval = 1000;
  int peakOffsetX = 0;
  int64_t max = 100;
  QString bevelOuter;
  QString onClick;  // handler name; empty: none
};

struct FormDesign {
  QString name;
  QString caption;
  int width = 0, height = 0;
  FontDesign font;
  QString onCreate;
  std::vector<ControlDesign> controls;

  const ControlDesign* Find(const QString& name) const;
};

// The handler names that the window offers; a design naming any other is damaged.
const std::vector<QString>& KnownHandlers();

// Reads a stored design. Fails saying what is wrong.
platform::Result<FormDesign> ParseDesign(const QByteArray& json);

// Checks that the design holds the twenty controls the launcher's window works with,
// each of its kind. Fails naming the first one missing or of another kind.
platform::Status CheckLauncherControls(const FormDesign& design);

// Turns an editable source (pictures named by file) into a stored design (pictures
// inlined as base64 PNG), reading the files from imageFolder. Fails for a missing or
// unreadable picture, and for a result that ParseDesign refuses.
platform::Result<QByteArray> InlineDesignPictures(const QByteArray& sourceJson, const std::filesystem::path& imageFolder);

}  // namespace window
