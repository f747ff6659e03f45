// stampwright: writes the baked-in settings and the branding resources into a launcher
// executable, and shows or lists what a launcher carries.
//
// A wrong argument is named, with the usage, and exits with code 2. Every refusal prints
// a message, exits with code 1 and leaves the launcher untouched;
// a change is written to a temporary file that replaces the launcher in one rename.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Units/trust/Channel.h"
#include "Units/trust/Signature.h"
#include "platform/CommandLine.h"
#include "platform/FileHandle.h"
#include "platform/format/ProgramMark.h"
#include "platform/format/Resources.h"
#include "platform/Status.h"
#include "platform/Text.h"
#include "platform/format/ImagePack.h"
#include "tools/stampwright/StringsFile.h"
#include "platform/AtomicFile.h"
#include "window/Branding.h"
#include "window/Design.h"
#include "window/PackContents.h"
#include "window/Settings.h"

namespace {

using window::DescribeSettings;
using platform::Error;
using platform::Result;
using platform::Status;
using window::EncodeSettings;
using window::IsWebAddress;
using window::Settings;
using window::SettingsResourceId;

constexpr int kRefused = 1;
constexpr size_t kMaxNameBytes = 200;

constexpr char kProgram[] = "stampwright";
constexpr char kUsage[] =
    "usage: stampwright LAUNCHER --address URL --game-path PATH --shortcut NAME [--make-shortcut]\n"
    "                            [--extra-text TEXT] [--extra-flag 0|1]\n"
    "                            [--forum-url URL] [--website-url URL] [--community-url URL]\n"
    "                            [--public-key FILE [--channel NAME]\n"
    "                             [--signed-after SECONDS | --signed-after-signature FILE]]\n"
    "       stampwright LAUNCHER [--name NAME] [--image-pack FILE] [--font NAME=FILE]... [--strings FILE]\n"
    "                            [--design FILE]\n"
    "       stampwright LAUNCHER --show\n"
    "       stampwright LAUNCHER --list\n"
    "       stampwright LAUNCHER --export-pack DIR\n"
    "  --address        base address of the server folder; must end with \"/\"\n"
    "  --game-path      game executable relative to the launcher's folder (backslashes)\n"
    "  --shortcut       name of the desktop shortcut, without extension\n"
    "  --make-shortcut  make the desktop shortcut at every start\n"
    "  --public-key     the publisher's minisign public key: the launcher then uses only\n"
    "                   update lists signed with it (see publish --sign)\n"
    "  --channel        the channel whose lists the launcher takes (publish --channel);\n"
    "                   default: the last folder name of --address\n"
    "  --signed-after   refuse lists signed before this Unix time\n"
    "  --signed-after-signature  the same, with the signing time of this files.xml.minisig:\n"
    "                   the one live at the address now, so that no older list is taken\n"
    "  --name           the game's name as players read it: the window's title and class,\n"
    "                   \"Play NAME\" in the desktop entry\n"
    "  --show           everything a player sees that an admin sets: name, settings, links,\n"
    "                   language texts\n"
    "  --image-pack, --font, --strings, --design  replace that resource; the image pack must\n"
    "                   hold every picture the design and the languages use, in their sizes\n"
    "  --export-pack    write the launcher's pictures into DIR as PNG files named by\n"
    "                   identifier and purpose, with manifest.txt; edit them and pack them\n"
    "                   again with: imagepack NEW.pack DIR --launcher LAUNCHER\n"
    "  --version, --help\n";

int Refuse(const std::string& message) {
  std::fprintf(stderr, "stampwright: %s\n", message.c_str());
  return kRefused;
}

Result<std::vector<uint8_t>> ReadFile(const std::string& path) {
  auto content = platform::ReadWholeFile(path);
  if (!content) return Error{"cannot read \"" + path + "\"", content.error().errnum};
  return std::vector<uint8_t>(content->begin(), content->end());
}

struct Options {
  std::string launcher;
  bool show = false;
  bool list = false;
  std::optional<std::string> exportPack;  // folder
  // Settings; stamping is asked for when any of them is given.
  std::optional<std::string> address, gamePath, shortcut, extraText, extraFlag;
  std::optional<std::string> forumUrl, websiteUrl, communityUrl;
  std::optional<std::string> publicKey;  // the key file
  std::optional<std::string> channel, signedAfter, signedAfterSignature;
  bool makeShortcut = false;
  // Replacements.
  std::optional<std::string> name, imagePack, strings, design;
  std::vector<std::pair<std::string, std::string>> fonts;

  bool Stamping() const {
    return address || gamePath || shortcut || extraText || extraFlag || forumUrl || websiteUrl || communityUrl ||
           publicKey || channel || signedAfter || signedAfterSignature || makeShortcut;
  }
  bool Replacing() const { return name || imagePack || strings || design || !fonts.empty(); }
};

Status ParseArguments(const std::vector<std::string>& args, Options& o) {
  if (args.empty() || args[0].starts_with("--")) return Error{"the first argument names the launcher"};
  o.launcher = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&](std::optional<std::string>& out) -> Status {
      if (i + 1 >= args.size()) return Error{arg + " needs a value"};
      if (out) return Error{arg + " given twice"};
      out = args[++i];
      return {};
    };
    Status taken;
    if (arg == "--show") {
      o.show = true;
    } else if (arg == "--list") {
      o.list = true;
    } else if (arg == "--export-pack") {
      taken = value(o.exportPack);
    } else if (arg == "--make-shortcut") {
      o.makeShortcut = true;
    } else if (arg == "--address") {
      taken = value(o.address);
    } else if (arg == "--game-path") {
      taken = value(o.gamePath);
    } else if (arg == "--shortcut") {
      taken = value(o.shortcut);
    } else if (arg == "--extra-text") {
      taken = value(o.extraText);
    } else if (arg == "--extra-flag") {
      taken = value(o.extraFlag);
    } else if (arg == "--forum-url") {
      taken = value(o.forumUrl);
    } else if (arg == "--website-url") {
      taken = value(o.websiteUrl);
    } else if (arg == "--community-url") {
      taken = value(o.communityUrl);
    } else if (arg == "--public-key") {
      taken = value(o.publicKey);
    } else if (arg == "--channel") {
      taken = value(o.channel);
    } else if (arg == "--signed-after") {
      taken = value(o.signedAfter);
    } else if (arg == "--signed-after-signature") {
      taken = value(o.signedAfterSignature);
    } else if (arg == "--name") {
      taken = value(o.name);
    } else if (arg == "--image-pack") {
      taken = value(o.imagePack);
    } else if (arg == "--strings") {
      taken = value(o.strings);
    } else if (arg == "--design") {
      taken = value(o.design);
    } else if (arg == "--font") {
      std::optional<std::string> spec;
      taken = value(spec);
      if (taken) {
        const size_t eq = spec->find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == spec->size()) return Error{"--font expects NAME=FILE"};
        o.fonts.emplace_back(spec->substr(0, eq), spec->substr(eq + 1));
      }
    } else {
      return Error{"unknown argument \"" + arg + "\""};
    }
    if (!taken) return taken;
  }
  const int modes =
      (o.show ? 1 : 0) + (o.list ? 1 : 0) + (o.exportPack ? 1 : 0) + ((o.Stamping() || o.Replacing()) ? 1 : 0);
  if (modes == 0) return Error{"nothing to do"};
  if (o.address && !o.address->ends_with("/")) return Error{"--address must end with \"/\": " + *o.address};
  if (modes > 1) return Error{"--show, --list and --export-pack stand alone"};
  if (o.Stamping() && (!o.address || !o.gamePath || !o.shortcut)) {
    return Error{"stamping needs --address, --game-path and --shortcut"};
  }
  if ((o.channel || o.signedAfter || o.signedAfterSignature) && !o.publicKey) {
    return Error{"--channel, --signed-after and --signed-after-signature need --public-key (without a key no list is checked)"};
  }
  if (o.signedAfter && o.signedAfterSignature) return Error{"--signed-after and --signed-after-signature exclude each other"};
  if (o.signedAfter && !units::ParseUnixSeconds(*o.signedAfter)) {
    return Error{"--signed-after takes a time in Unix seconds, not \"" + *o.signedAfter + "\""};
  }
  return {};
}

// The earliest signing time the launcher takes: --signed-after, or the time that a
// signature by the stamped key carries (--signed-after-signature), which must be of the
// launcher's channel; 0 for none. Only the signed comment is checked: the list it came
// with is not needed for its time.
Result<uint64_t> SignedAfter(const Options& o, const units::PublicKey& key) {
  if (o.signedAfter) return *units::ParseUnixSeconds(*o.signedAfter);
  if (!o.signedAfterSignature) return uint64_t{0};
  const std::string& file = *o.signedAfterSignature;
  auto text = platform::ReadWholeFile(file, units::kMaxSignatureFileSize);
  if (!text) return Error{"cannot read \"" + file + "\"", text.error().errnum};
  auto signature = units::ParseSignature(*text);
  if (!signature) return Error{"\"" + file + "\": " + signature.error().Message()};
  switch (units::VerifyTrustedComment(key, *signature)) {
    case units::SignatureCheck::OtherKey:
      return Error{"\"" + file + "\" is signed with another key (key ID " + units::KeyIdText(signature->keyId) +
                   ") than the one of --public-key (key ID " + units::KeyIdText(key.id) + ")"};
    case units::SignatureCheck::Forged:
      return Error{"\"" + file + "\": its signed comment was changed after signing"};
    case units::SignatureCheck::Valid:
      break;
  }
  const std::optional<uint64_t> seconds = units::TrustedTime(signature->trustedComment);
  if (!seconds) return Error{"\"" + file + "\" carries no signing time"};
  auto named = units::TrustedChannel(signature->trustedComment);
  if (!named) return Error{"\"" + file + "\": " + named.error().Message()};
  const std::string own = units::LauncherChannel(o.channel.value_or(""), *o.address);
  if (*named && !own.empty() && **named != own) {
    return Error{"\"" + file + "\" signs a list of channel \"" + **named + "\", and this launcher takes channel \"" + own +
                 "\" only"};
  }
  if (!*named && o.channel) {
    return Error{"\"" + file + "\" names no channel, and a launcher stamped with --channel takes only lists that do"};
  }
  return *seconds;
}

// The settings items in item order.
Result<std::vector<std::u16string>> SettingsItems(const Options& o) {
  if (o.extraFlag && *o.extraFlag != "0" && *o.extraFlag != "1") return Error{"--extra-flag takes 0 or 1"};
  struct Item {
    const char* option;
    std::string text;
  };
  std::vector<Item> plain = {
      {"--extra-text", o.extraText.value_or("")},
      {"--address", *o.address},
      {"--shortcut", *o.shortcut},
      {"--make-shortcut", o.makeShortcut ? "0" : "1"},
      {"--extra-flag", o.extraFlag.value_or("0")},
      {"--game-path", *o.gamePath},
  };
  if (o.forumUrl || o.websiteUrl || o.communityUrl || o.publicKey) {
    plain.push_back({"--forum-url", o.forumUrl.value_or("")});
    plain.push_back({"--website-url", o.websiteUrl.value_or("")});
    plain.push_back({"--community-url", o.communityUrl.value_or("")});
    for (size_t i = 6; i < plain.size(); ++i) {
      if (!plain[i].text.empty() && !IsWebAddress(platform::Utf8ToUtf16(plain[i].text))) {
        return Error{std::string(plain[i].option) + " must be an http:// or https:// address"};
      }
    }
  }
  if (o.publicKey) {
    // Checked here, so that no launcher is stamped with a key it cannot read.
    auto text = platform::ReadWholeFile(*o.publicKey, 64 * 1024);
    if (!text) return Error{"cannot read \"" + *o.publicKey + "\"", text.error().errnum};
    auto key = units::ParsePublicKey(*text);
    if (!key) return Error{"\"" + *o.publicKey + "\": " + key.error().Message()};
    plain.push_back({"--public-key", units::PublicKeyLine(*key)});
    if (o.channel || o.signedAfter || o.signedAfterSignature) {
      if (o.channel) {
        if (Status named = units::CheckChannelName(*o.channel); !named) return Error{"--channel: " + named.error().Message()};
      }
      auto floor = SignedAfter(o, *key);
      if (!floor) return floor.error();
      plain.push_back({"--channel", o.channel.value_or("")});
      plain.push_back({"--signed-after", *floor == 0 ? "" : std::to_string(*floor)});
    }
  }
  std::vector<std::u16string> items;
  for (const Item& item : plain) {
    std::u16string text = platform::Utf8ToUtf16(item.text);
    if (text.size() > 0xFFFF) {
      return Error{std::string(item.option) + " is " + std::to_string(text.size()) +
                   " UTF-16 code units long; an item holds at most 65535"};
    }
    items.push_back(std::move(text));
  }
  return items;
}

Status ApplyReplacements(const Options& o, std::vector<platform::Resource>& resources) {
  if (o.imagePack) {
    auto bytes = ReadFile(*o.imagePack);
    if (!bytes) return bytes.error();
    auto listed = platform::imagepack::ListPack(*bytes);
    if (!listed) return Error{"\"" + *o.imagePack + "\" is not a sound image pack: " + listed.error().Message()};
    platform::SetResource(resources, {platform::ResourceType::RcData, window::kPackResourceId, std::move(*bytes)});
  }
  for (const auto& [name, file] : o.fonts) {
    if (name.size() > platform::MaxResourceNameLength) return Error{"font name longer than 255 bytes"};
    auto bytes = ReadFile(file);
    if (!bytes) return bytes.error();
    static const uint8_t kTrueType[4] = {0, 1, 0, 0};
    if (bytes->size() < 12 || (std::memcmp(bytes->data(), kTrueType, 4) != 0 &&
                               std::memcmp(bytes->data(), "OTTO", 4) != 0 && std::memcmp(bytes->data(), "true", 4) != 0)) {
      return Error{"\"" + file + "\" is not a TrueType or OpenType font file"};
    }
    platform::SetResource(resources, {platform::ResourceType::RcData, name, std::move(*bytes)});
  }
  if (o.strings) {
    auto bytes = ReadFile(*o.strings);
    if (!bytes) return bytes.error();
    stampwright::StringsFile table = stampwright::ParseStringsFile(std::string(bytes->begin(), bytes->end()));
    if (!table.error.empty()) return Error{"\"" + *o.strings + "\", " + table.error};
    std::erase_if(resources, [](const platform::Resource& r) { return r.type == platform::ResourceType::StringTable; });
    for (const auto& [id, text] : table.texts) {
      resources.push_back({platform::ResourceType::StringTable, id, std::vector<uint8_t>(text.begin(), text.end())});
    }
  }
  // After --strings, which replaces the whole string table.
  if (o.name) {
    // The name becomes a window title, a window class and a desktop entry's comment: one
    // line of readable text.
    if (o.name->empty()) return Error{"--name must not be empty"};
    if (o.name->size() > kMaxNameBytes) return Error{"--name is longer than " + std::to_string(kMaxNameBytes) + " bytes"};
    if (platform::BoundedText(*o.name, kMaxNameBytes) != *o.name || o.name->find_first_of("\n\t") != std::string::npos) {
      return Error{"--name must be UTF-8 text without control characters"};
    }
    platform::SetResource(resources, {platform::ResourceType::StringTable, window::kProductNameTextId,
                                      std::vector<uint8_t>(o.name->begin(), o.name->end())});
  }
  if (o.design) {
    auto bytes = ReadFile(*o.design);
    if (!bytes) return bytes.error();
    // The launcher refuses a design it cannot read; refuse it here already.
    auto design =
        window::ParseDesign(QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size())));
    if (!design) return platform::Error{"\"" + *o.design + "\": " + design.error().Message(), 0};
    platform::SetResource(resources, {platform::ResourceType::Design, window::kDesignResourceName, std::move(*bytes)});
  }
  return {};
}

// Refuses resources whose image pack lacks a picture that their design and languages use,
// or holds one in another size: the window could not be built from them.
Status CheckPackComplete(const std::vector<platform::Resource>& resources) {
  const platform::ResourceArchive archive =
      platform::ResourceArchive::FromBytes(platform::BuildResourceArchive(resources));
  auto pack = archive.Load(platform::ResourceType::RcData, window::kPackResourceId);
  if (!pack) return {};  // a launcher without a pack says so itself at start-up
  auto pictures = platform::imagepack::ListPack(*pack);
  if (!pictures) return Error{"the image pack is not sound: " + pictures.error().Message()};
  auto problems = window::PackProblemsFor(*pictures, archive);
  if (!problems) return problems.error();
  if (problems->empty()) return {};
  std::string message = "the image pack does not fit the window; these pictures are missing or wrong:";
  for (const std::string& problem : *problems) message += "\n  " + problem;
  return Error{message};
}

// Writes every picture of the launcher's pack as a PNG file into `folder`, named by
// identifier and purpose, and a manifest that says what each one is for.
int ExportPack(const platform::ResourceArchive& archive, const std::string& launcher, const std::string& folder) {
  auto pack = archive.Load(platform::ResourceType::RcData, window::kPackResourceId);
  if (!pack) return Refuse("\"" + launcher + "\" carries no image pack");
  auto pictures = platform::imagepack::ListPack(*pack);
  if (!pictures) return Refuse("the image pack of \"" + launcher + "\" is not sound: " + pictures.error().Message());
  auto unsealed = platform::imagepack::UnsealPack(*pack);
  if (!unsealed) return Refuse(unsealed.error().Message());
  std::optional<window::FormDesign> design;
  if (auto stored = archive.Load(platform::ResourceType::Design, window::kDesignResourceName)) {
    auto parsed = window::ParseDesign(
        QByteArray(reinterpret_cast<const char*>(stored->data()), static_cast<qsizetype>(stored->size())));
    // Without a design, purposes and sizes stay open; the pictures are exported all the same.
    if (parsed) design = parsed.release_value();
  }
  std::map<int32_t, const window::PackPicture*> wanted_by_id;
  const auto wanted = window::PackPictures(design ? &*design : nullptr, window::LanguageBases(archive));
  for (const auto& want : wanted) wanted_by_id[want.id] = &want;

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Refuse("cannot create \"" + folder + "\": " + ec.message());
  std::string manifest =
      "# The launcher's image pack, one picture a line: identifier, file, size, purpose.\n"
      "# Edit the pictures (keep their sizes) and pack them again with\n"
      "#   imagepack NEW.pack " + folder + " --launcher LAUNCHER\n";
  // The window uses the picture stored last under an identifier.
  std::map<int32_t, const platform::imagepack::ListedPicture*> last_by_id;
  for (const auto& picture : *pictures) last_by_id[picture.record.id] = &picture;
  for (const auto& [id, picture] : last_by_id) {
    auto want = wanted_by_id.find(id);
    const std::string purpose = want != wanted_by_id.end() ? want->second->purpose : "not used by the window";
    const std::string name = window::PictureFileName(id, purpose);
    const auto begin = unsealed->payload.begin() + picture->record.offset;
    const std::string_view bytes(reinterpret_cast<const char*>(&*begin), picture->bytes);
    const std::string path = (std::filesystem::path(folder) / name).string();
    if (Status written = platform::ReplaceFileAtomically(path, bytes); !written) {
      return Refuse(written.error().Message());
    }
    manifest += std::to_string(id) + "\t" + name + "\t" + std::to_string(picture->width) + "x" +
                std::to_string(picture->height) + "\t" + purpose + "\n";
  }
  const std::string manifest_path = (std::filesystem::path(folder) / "manifest.txt").string();
  if (Status saved = platform::ReplaceFileAtomically(manifest_path, manifest); !saved) {
    return Refuse(saved.error().Message());
  }
  return 0;
}

// A string-table text; nothing when it is missing or empty (a language block ends there).
std::optional<std::string> StringText(const platform::ResourceArchive& archive, int id) {
  auto text = archive.Load(platform::ResourceType::StringTable, static_cast<uint16_t>(id));
  if (!text || text->empty()) return std::nullopt;
  return std::string(text->begin(), text->end());
}

// Everything a player sees that an admin sets: the name and where it shows, the settings
// (links, game path, shortcut, key), and the texts of every language block. Every text
// is escaped to one line: it came from files an admin (or anyone) handed in.
int Show(const platform::ResourceArchive& archive, const std::string& launcher) {
  auto stored = archive.Load(platform::ResourceType::RcData, SettingsResourceId);
  if (!stored) return Refuse("\"" + launcher + "\" carries no settings");
  platform::Result<Settings> settings = Settings::Decode(*stored, 0.0);
  if (!settings) return Refuse("the settings of \"" + launcher + "\" are damaged: " + settings.error().Message());

  std::string caption;
  if (auto design = archive.Load(platform::ResourceType::Design, window::kDesignResourceName)) {
    auto parsed = window::ParseDesign(
        QByteArray(reinterpret_cast<const char*>(design->data()), static_cast<qsizetype>(design->size())));
    if (parsed) caption = parsed->caption.toStdString();
  }
  const std::string name = window::ProductName(archive, caption);
  std::string out;
  out += "name: " + window::ShownText(name) + "\n";
  out += "windowTitle: " + window::ShownText(name) + "\n";
  out += "windowClass: " + window::ShownText(name) + "\n";
  out += "desktopComment: " + window::ShownText(window::PlayText(name)) + "\n";
  out += DescribeSettings(*settings);
  for (int base : window::LanguageBases(archive)) {
    out += "language " + std::to_string(base) + ":\n";
    for (int id = base; id < base + window::kLanguageBlockStep; ++id) {
      std::optional<std::string> text = StringText(archive, id);
      if (!text) break;
      out += "  " + std::to_string(id) + ": " + window::ShownText(*text) + "\n";
    }
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

int List(const platform::ResourceArchive& archive) {
  std::printf("%-8s %-20s %10s\n", "type", "name", "bytes");
  for (const auto& e : archive.Entries()) {
    std::printf("%-8s %-20s %10llu\n", platform::ResourceTypeName(e.type).c_str(), e.name.ToString().c_str(),
                static_cast<unsigned long long>(e.size));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto answered = platform::AnswerVersionOrHelp(kProgram, args, kUsage)) return *answered;
  Options o;
  if (Status parsed = ParseArguments(args, o); !parsed) {
    return platform::UsageError(kProgram, parsed.error().Message(), kUsage);
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(o.launcher, ec)) {
    return Refuse("\"" + o.launcher + "\" is not a file" + (ec ? ": " + ec.message() : std::string()));
  }
  platform::ResourceArchive archive = platform::ResourceArchive::FromFile(o.launcher);
  if (archive.GetState() == platform::ResourceArchive::State::Damaged) {
    return Refuse("the resources of \"" + o.launcher + "\" are damaged: " + archive.Problem());
  }
  // A launcher that lost its archive (strip) can only be told what happened; stamping
  // settings alone into it would make a launcher without pictures or design.
  const bool cutOff = archive.GetState() == platform::ResourceArchive::State::Absent &&
                      platform::ExpectsAppendedResources(o.launcher);
  if (cutOff && (o.show || o.list || !o.Replacing())) {
    return Refuse("\"" + o.launcher + "\": " + window::ResourcesCutOffText);
  }
  if (o.show) return Show(archive, o.launcher);
  if (o.list) return List(archive);
  if (o.exportPack) return ExportPack(archive, o.launcher, *o.exportPack);
  // Only a launcher is stamped: a file without the launcher's resources (another
  // program, a cut copy whose archive is gone) would only end up unusable. A freshly
  // linked launcher gets them all at once, its window design included (--design).
  const bool carriesDesign = archive.GetState() == platform::ResourceArchive::State::Valid &&
                             archive.Load(platform::ResourceType::Design, window::kDesignResourceName);
  if (!carriesDesign && !o.design) {
    return Refuse("\"" + o.launcher + "\" does not carry the launcher's resources (its window design): not a launcher, or a damaged copy");
  }

  std::optional<std::vector<platform::Resource>> resources = archive.LoadAll();
  if (!resources) return Refuse("cannot read the resources of \"" + o.launcher + "\"");
  if (o.Stamping()) {
    auto items = SettingsItems(o);
    if (!items) return Refuse(items.error().Message());
    if (o.publicKey && !o.channel && units::ChannelOfAddress(*o.address).empty()) {
      std::fprintf(stderr,
                   "stampwright: note: %s has no folder name, so the launcher has no channel: it takes the lists "
                   "of every channel signed with this key; --channel NAME binds it to one\n",
                   o.address->c_str());
    }
    auto encoded = EncodeSettings(*items);
    if (!encoded) return Refuse(encoded.error().Message());
    platform::SetResource(*resources, {platform::ResourceType::RcData, SettingsResourceId, encoded.release_value()});
  }
  if (Status applied = ApplyReplacements(o, *resources); !applied) return Refuse(applied.error().Message());
  if (o.Replacing()) {
    if (Status complete = CheckPackComplete(*resources); !complete) return Refuse(complete.error().Message());
  }
  if (Status written = platform::RewriteResources(o.launcher, *resources); !written) {
    return Refuse(written.error().Message());
  }
  return 0;
}
