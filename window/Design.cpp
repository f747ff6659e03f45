/*
 * Turns the JSON text of a window design into a FormDesign and refuses text that breaks its rules.
 * Each JSON object is read through a Reader, whose Finish rejects keys that were not taken. Fail
 * throws an EDesignError naming the place, and the public functions turn it into an error value.
 * InlineDesignPictures works one step earlier: it replaces picture file names with the files'
 * base64 data, then runs the result through the same parser. CheckLauncherControls is a separate
 * test on a parsed design.
 */
#include "window/Design.h"

#include <QBuffer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <limits>

#include "window/FormControls.h"

namespace window {
namespace {

// Declared noreturn because parsers such as ParseColor and ParseKind end in this call instead of a
// return statement.
[[noreturn]] void Fail(const QString& where, const QString& what) {
  throw EDesignError(("the window design is damaged: " + where + ": " + what).toStdString());
}

// Reads the keys of one JSON object, refusing keys nobody asked for once done.
class Reader {
 public:
  // Keeps its own copies of the object and the place, so it can be built from a temporary, as
  // ParseDesignOrThrow does for the form.
  Reader(const QJsonObject& object, QString where) : object_(object), where_(std::move(where)) {}

  const QString& Where() const { return where_; }

  // Does not mark the key as seen: after a true answer the caller must still take the key, or
  // Finish reports it as unknown.
  bool Has(const QString& key) const { return object_.contains(key); }

  // Marks the key as seen even when it is absent, and returns an undefined value then. A JSON null
  // is not undefined, so the typed readers refuse it rather than use their fallback.
  QJsonValue Take(const QString& key) {
    seen_.insert(key);
    return object_.value(key);
  }

  QString String(const QString& key, bool required, const QString& fallback = {}) {
    QJsonValue v = Take(key);
    if (v.isUndefined()) {
      if (required) Fail(where_, "\"" + key + "\" is missing");
      return fallback;
    }
    if (!v.isString()) Fail(where_, "\"" + key + "\" must be a text");
    return v.toString();
  }

  // Both limits are inclusive and apply only to a value that is present; the fallback is returned
  // unchecked.
  int64_t Integer(const QString& key, bool required, int64_t fallback, int64_t min, int64_t max) {
    QJsonValue v = Take(key);
    if (v.isUndefined()) {
      if (required) Fail(where_, "\"" + key + "\" is missing");
      return fallback;
    }
    // JSON numbers are doubles; only whole numbers within range are accepted.
    const double d = v.toDouble(std::numeric_limits<double>::quiet_NaN());
    if (!v.isDouble() || d != static_cast<double>(static_cast<int64_t>(d)) || d < static_cast<double>(min) ||
        d > static_cast<double>(max)) {
      Fail(where_, "\"" + key + "\" must be a whole number from " + QString::number(min) + " to " +
                       QString::number(max));
    }
    return static_cast<int64_t>(d);
  }

  // The narrowing keeps the value as long as the limits passed in fit an int, so a caller must not
  // widen them beyond that.
  int Int(const QString& key, bool required, int fallback, int min = -100000, int max = 100000) {
    return static_cast<int>(Integer(key, required, fallback, min, max));
  }

  bool Bool(const QString& key, bool fallback) {
    QJsonValue v = Take(key);
    if (v.isUndefined()) return fallback;
    if (!v.isBool()) Fail(where_, "\"" + key + "\" must be true or false");
    return v.toBool();
  }

  QJsonObject Object(const QString& key, bool required) {
    QJsonValue v = Take(key);
    if (v.isUndefined()) {
      if (required) Fail(where_, "\"" + key + "\" is missing");
      return {};
    }
    if (!v.isObject()) Fail(where_, "\"" + key + "\" must be an object");
    return v.toObject();
  }

  // Must come after the last key has been taken. This is what reports a misspelt optional key,
  // which would otherwise silently leave its default in effect.
  void Finish() const {
    for (auto it = object_.begin(); it != object_.end(); ++it) {
      if (!seen_.contains(it.key())) Fail(where_, "unknown key \"" + it.key() + "\"");
    }
  }

 private:
  QJsonObject object_;
  QString where_;
  QSet<QString> seen_;
};

QColor ParseColor(const QString& where, const QString& text) {
  // The toolkit's system colours that the design uses.
  if (text == "clBtnFace") return QColor(0xF0, 0xF0, 0xF0);
  if (text == "clWhite") return QColor(0xFF, 0xFF, 0xFF);
  if (text == "clBlack") return QColor(0, 0, 0);
  if (text == "clDefault") return QColor(0xF0, 0xF0, 0xF0);
  if (text.size() == 7 && text[0] == '#') {
    bool ok = false;
    const uint rgb = text.mid(1).toUInt(&ok, 16);
    // The digits hold red, green and blue from the top, and the OR makes the colour opaque:
    // \"#102030\" gives 0xFF102030.
    if (ok) return QColor::fromRgb(static_cast<QRgb>(0xFF000000u | rgb));
  }
  Fail(where, "\"" + text + "\" is not a colour (#RRGGBB or clBtnFace, clWhite, clBlack, clDefault)");
}

FontDesign ParseFont(const QJsonObject& object, const QString& where) {
  Reader r(object, where + ", font");
  FontDesign font;
  font.name = r.String("name", true);
  if (font.name.isEmpty()) Fail(r.Where(), "the font name is empty");
  // The height is required, so the fallback of -11 is never used. Negative heights are accepted
  // and only 0 is refused.
  font.height = r.Int("height", true, -11, -500, 500);
  if (font.height == 0) Fail(r.Where(), "the font height is 0");
  if (r.Has("color")) font.color = ParseColor(r.Where(), r.String("color", true));
  font.quality = r.String("quality", false);
  font.charset = r.String("charset", false);
  r.Finish();
  return font;
}

// The sets are static, so the returned reference stays valid after the call. Labels and panels get
// the empty set, which makes ParseControl refuse any picture for them.
const QSet<QString>& PictureProperties(ControlKind kind) {
  static const QSet<QString> none;
  static const QSet<QString> image = {"Picture"};
  static const QSet<QString> bar = {"Background", "Bar", "Peak"};
  static const QSet<QString> button = {"Picture", "OverPict", "DownPict", "UpPict", "DisPict"};
  switch (kind) {
    case ControlKind::Image: return image;
    case ControlKind::ProgressBar: return bar;
    case ControlKind::ImgBtn: return button;
    default: return none;
  }
}

PictureDesign ParsePicture(const QJsonValue& value, const QString& where) {
  // A plain text is the source form of a picture, which InlineDesignPictures replaces with an
  // object; it gets its own message because here it means that step has not been done.
  if (value.isString()) Fail(where, "the picture \"" + value.toString() + "\" is named but not stored in the design");
  if (!value.isObject()) Fail(where, "a picture must be an object with \"file\" and \"png\"");
  Reader r(value.toObject(), where);
  PictureDesign picture;
  picture.file = r.String("file", false);
  const QString base64 = r.String("png", true);
  r.Finish();
  // Without the abort option Qt would skip invalid characters and hand back data that differs from
  // what was stored.
  auto decoded = QByteArray::fromBase64Encoding(base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) Fail(where, "the picture's base64 text is malformed");
  picture.png = *decoded;
  static const QByteArray kPngSignature("\x89PNG\r\n\x1a\n", 8);
  // The signature is compared first, then the image is decoded, so a file that merely begins like
  // a PNG is refused too. The picture keeps both the original bytes and the decoded image.
  if (!picture.png.startsWith(kPngSignature) || !picture.image.loadFromData(picture.png, "PNG")) {
    Fail(where, "the picture is not a PNG file");
  }
  return picture;
}

ControlKind ParseKind(const QString& where, const QString& kind) {
  if (kind == "TImage") return ControlKind::Image;
  if (kind == "TALProgressBar") return ControlKind::ProgressBar;
  if (kind == "TImgBtn") return ControlKind::ImgBtn;
  if (kind == "TLabel") return ControlKind::Label;
  if (kind == "TPanel") return ControlKind::Panel;
  Fail(where, "unknown kind \"" + kind + "\"");
}

Qt::Alignment ParseAlignment(const QString& where, const QString& text) {
  if (text == "taLeftJustify") return Qt::AlignLeft;
  if (text == "taRightJustify") return Qt::AlignRight;
  if (text == "taCenter") return Qt::AlignHCenter;
  Fail(where, "unknown alignment \"" + text + "\"");
}

void CheckHandler(const QString& where, const QString& name) {
  for (const QString& known : KnownHandlers()) {
    if (known == name) return;
  }
  Fail(where, "the window has no handler \"" + name + "\"");
}

ControlDesign ParseControl(const QJsonValue& value, int index) {
  // Messages count controls from 1, so index 0 is reported as \"control 1\".
  QString where = "control " + QString::number(index + 1);
  if (!value.isObject()) Fail(where, "must be an object");
  const QJsonObject object = value.toObject();
  // The name is read from the object directly because the Reader copies the place when it is
  // built, and later messages should already carry the name. It is taken again below, which checks
  // it and marks it as seen.
  if (object.value("name").isString()) where += " (" + object.value("name").toString() + ")";
  Reader r(object, where);
  ControlDesign c;
  c.name = r.String("name", true);
  if (c.name.isEmpty()) Fail(where, "the name is empty");
  c.kind = ParseKind(where, r.String("kind", true));
  c.left = r.Int("left", true, 0);
  c.top = r.Int("top", true, 0);
  c.width = r.Int("width", true, 0, 0, 10000);
  c.height = r.Int("height", true, 0, 0, 10000);
  c.tag = r.Int("tag", false, 0, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  c.enabled = r.Bool("enabled", true);
  c.visible = r.Bool("visible", true);
  c.autoSize = r.Bool("autoSize", false);
  c.caption = r.String("caption", false);
  if (r.Has("alignment")) c.alignment = ParseAlignment(where, r.String("alignment", true));
  if (r.Has("color")) c.color = ParseColor(where, r.String("color", true));
  if (r.Has("font")) c.font = ParseFont(r.Object("font", true), where);
  c.framesCount = r.Int("framesCount", false, 1, 0, 100000);
  c.interval = r.Int("interval", false, 1000, 0, 3600000);
  c.peakOffsetX = r.Int("peakOffsetX", false, 0);
  // Half the 64-bit range leaves room for rounding: as a double the full maximum becomes 2^63,
  // which would pass the range check yet not fit an int64_t.
  c.max = r.Integer("max", false, 100, std::numeric_limits<int64_t>::min() / 2, std::numeric_limits<int64_t>::max() / 2);
  c.bevelOuter = r.String("bevelOuter", false);
  c.onClick = r.String("onClick", false);
  // An empty name means that the control has no click handler, so only a given name is checked.
  if (!c.onClick.isEmpty()) CheckHandler(where, c.onClick);
  const QJsonObject pictures = r.Object("pictures", false);
  for (auto it = pictures.begin(); it != pictures.end(); ++it) {
    // Relies on the kind having been parsed above, since the allowed picture names depend on it.
    if (!PictureProperties(c.kind).contains(it.key())) {
      Fail(where, "a control of this kind has no picture \"" + it.key() + "\"");
    }
    c.pictures[it.key()] = ParsePicture(it.value(), where + ", picture " + it.key());
  }
  r.Finish();
  return c;
}

}  // namespace

// The pointer refers to an element of `controls` and is valid only while that vector is unchanged.
// The result is null when no name matches; the comparison is case-sensitive.
const ControlDesign* FormDesign::Find(const QString& controlName) const {
  for (const ControlDesign& c : controls) {
    if (c.name == controlName) return &c;
  }
  return nullptr;
}

const std::vector<QString>& KnownHandlers() {
// Turns each handler in TMAINFORM_CLICK_HANDLERS into its name as text, so a handler added to that
// list is accepted in designs without a change here.
#define WINDOW_HANDLER_NAME(handler) #handler,
  static const std::vector<QString> handlers = {
      kCreateHandlerName, TMAINFORM_CLICK_HANDLERS(WINDOW_HANDLER_NAME)};
#undef WINDOW_HANDLER_NAME
  return handlers;
}

namespace {

FormDesign ParseDesignOrThrow(const QByteArray& json) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError) {
    Fail("at byte " + QString::number(error.offset), error.errorString());
  }
  if (!document.isObject()) Fail("the document", "must be a JSON object");
  Reader top(document.object(), "the document");
  FormDesign form;
  {
    Reader r(top.Object("form", true), "form");
    form.name = r.String("name", true);
    form.caption = r.String("caption", false);
    form.width = r.Int("width", true, 0, 1, 10000);
    form.height = r.Int("height", true, 0, 1, 10000);
    if (r.Has("font")) form.font = ParseFont(r.Object("font", true), "form");
    form.onCreate = r.String("onCreate", false);
    if (!form.onCreate.isEmpty()) CheckHandler("form", form.onCreate);
    r.Finish();
  }
  // A missing list gives an undefined value, which is no array, so it is refused with the same
  // message as a wrong type.
  const QJsonValue controls = top.Take("controls");
  if (!controls.isArray()) Fail("the document", "\"controls\" must be a list");
  top.Finish();
  QSet<QString> names;
  const QJsonArray list = controls.toArray();
  for (int i = 0; i < list.size(); ++i) {
    ControlDesign c = ParseControl(list[i], i);
    // Names must be unique because Find returns the first match and would never reach a second
    // control of that name.
    if (names.contains(c.name)) Fail("control " + QString::number(i + 1), "the name \"" + c.name + "\" is used twice");
    names.insert(c.name);
    // Controls keep the order they have in the JSON list.
    form.controls.push_back(std::move(c));
  }
  return form;
}

void CheckLauncherControlsOrThrow(const FormDesign& design) {
// Builds the table of required names and kinds from TMAINFORM_CONTROLS. Controls in the design
// that are not in the table are allowed.
#define WINDOW_CONTROL_KIND(name, type, kind) {#name, ControlKind::kind},
  static const std::pair<const char*, ControlKind> kControls[] = {TMAINFORM_CONTROLS(WINDOW_CONTROL_KIND)};
#undef WINDOW_CONTROL_KIND
  for (const auto& [name, kind] : kControls) {
    const ControlDesign* c = design.Find(name);
    if (c == nullptr) Fail("the controls", QString("the window's control \"") + name + "\" is missing");
    if (c->kind != kind) Fail("control " + c->name, "is not of the kind the window needs");
  }
}

QByteArray InlineDesignPicturesOrThrow(const QByteArray& sourceJson, const std::filesystem::path& imageFolder) {
  QJsonParseError error;
  QJsonDocument document = QJsonDocument::fromJson(sourceJson, &error);
  if (error.error != QJsonParseError::NoError) {
    Fail("the source at byte " + QString::number(error.offset), error.errorString());
  }
  if (!document.isObject() || !document.object().value("controls").isArray()) {
    Fail("the source", "must be an object with a \"controls\" list");
  }
  QJsonObject root = document.object();
  QJsonArray controls = root.value("controls").toArray();
  for (int i = 0; i < controls.size(); ++i) {
    // Qt's JSON accessors return copies, so each change has to be written back outwards: pictures
    // into the control, the control into the list, the list into the root.
    QJsonObject control = controls[i].toObject();
    QJsonObject pictures = control.value("pictures").toObject();
    for (auto it = pictures.begin(); it != pictures.end(); ++it) {
      if (!it.value().isString()) continue;  // already stored, or wrong: ParseDesign says which
      const QString file = it.value().toString();
      const std::filesystem::path path = imageFolder / file.toStdString();
      QFile in(QString::fromStdString(path.string()));
      if (!in.open(QIODevice::ReadOnly)) {
        Fail("control " + control.value("name").toString(), "cannot read the picture \"" + file + "\"");
      }
      QJsonObject stored;
      stored["file"] = file;
      stored["png"] = QString::fromLatin1(in.readAll().toBase64());
      // Replaces the value under an existing key, so no entry is added or removed while the loop
      // is walking the object.
      it.value() = stored;
    }
    // Skipped when empty so that a control without pictures gains no key, and a \"pictures\" value
    // of the wrong type stays in place for the parser to refuse.
    if (!pictures.isEmpty()) control["pictures"] = pictures;
    controls[i] = control;
  }
  root["controls"] = controls;
  QByteArray stored = QJsonDocument(root).toJson(QJsonDocument::Compact);
  // Only the exception matters here; the parsed design is dropped.
  ParseDesignOrThrow(stored);  // refuse to produce a design the launcher would refuse
  return stored;
}


// The readers below throw EDesignError from deep inside; it ends here, as a value.
template <class Function>
auto AsResult(Function&& read) -> platform::Result<decltype(read())> {
  try {
    return read();
  } catch (const EDesignError& error) {
    // Only design errors become values; other exceptions, such as a failed allocation, pass
    // through to the caller.
    return platform::Error{error.what()};
  }
}

}  // namespace

platform::Result<FormDesign> ParseDesign(const QByteArray& json) {
  return AsResult([&] { return ParseDesignOrThrow(json); });
}

platform::Status CheckLauncherControls(const FormDesign& design) {
  // The check yields no value for AsResult to wrap, so the same conversion is written out here,
  // with an empty status for success.
  try {
    CheckLauncherControlsOrThrow(design);
    return {};
  } catch (const EDesignError& error) {
    return platform::Error{error.what()};
  }
}

platform::Result<QByteArray> InlineDesignPictures(const QByteArray& sourceJson, const std::filesystem::path& imageFolder) {
  return AsResult([&] { return InlineDesignPicturesOrThrow(sourceJson, imageFolder); });
}

}  // namespace window
