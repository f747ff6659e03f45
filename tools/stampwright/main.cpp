// stampwright: writes the baked-in settings and the branding resources into a launcher
// executable, and shows or lists what a launcher carries.
//
// A wrong argument is named, with the usage, and exits with code 2. Every refusal prints
// a message, exits with code 1 and leaves the launcher untouched;
// a change is written to a temporary file that replaces the launcher in one rename.
// Stamping prints every setting it changes; a public key stamped before stays unless
// --no-public-key removes it, and with it the channel and the earliest signing time
// stamped with it unless given anew.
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
// Counted in UTF-8 bytes, not characters: a name of 100 two-byte letters just fits.
constexpr size_t kMaxNameBytes = 200;

constexpr char kProgram[] = "stampwright";
constexpr char kUsage[] =
    "usage: stampwright LAUNCHER --address URL --game-path PATH --shortcut NAME [--make-shortcut]\n"
    "                            [--extra-text TEXT] [--extra-flag 0|1]\n"
    "                            [--forum-url URL] [--website-url URL] [--community-url URL]\n"
    "                            [--public-key FILE | --no-public-key]\n"
    "                            [--channel NAME] [--signed-after SECONDS | --signed-after-signature FILE]\n"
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
    "                   update lists signed with it (see publish --sign); stamping again\n"
    "                   without it keeps the key the launcher carries\n"
    "  --no-public-key  remove the launcher's public key: it then takes unsigned update lists\n"
    "  --channel        with a key (given or kept): the channel whose lists the launcher takes\n"
    "                   (publish --channel); default: the last folder name of --address\n"
    "  --signed-after   with a key: refuse lists signed before this Unix time (0: any)\n"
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
    "  --version, --help\n"
    "Stamping prints one line for each setting it changes (FIELD: OLD -> NEW). A kept public key\n"
    "keeps the channel and the earliest time stamped with it unless they are given anew;\n"
    "--public-key FILE stamps them anew, as given or by default.\n";

// Returns the exit code, so that callers can print the message and leave with one return
// statement.
int Refuse(const std::string& message) {
  std::fprintf(stderr, "stampwright: %s\n", message.c_str());
  return kRefused;
}

Result<std::vector<uint8_t>> ReadFile(const std::string& path) {
  auto content = platform::ReadWholeFile(path);
  // Carries the system's error number along, so that the message can still tell why the read
  // failed.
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
  bool noPublicKey = false;              // remove the key stamped before
  std::optional<std::string> channel, signedAfter, signedAfterSignature;  // with a key
  bool makeShortcut = false;
  // Replacements.
  std::optional<std::string> name, imagePack, strings, design;
  // Resource name and file, in the order given. A list, because --font may be repeated.
  std::vector<std::pair<std::string, std::string>> fonts;

  bool Stamping() const {
    return address || gamePath || shortcut || extraText || extraFlag || forumUrl || websiteUrl || communityUrl ||
           publicKey || noPublicKey || KeySettings() || makeShortcut;
  }
  // Settings that count only with a public key.
  bool KeySettings() const { return channel || signedAfter || signedAfterSignature; }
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
    } else if (arg == "--no-public-key") {
      o.noPublicKey = true;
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
    TRY(taken);
  }
  const int modes =
      (o.show ? 1 : 0) + (o.list ? 1 : 0) + (o.exportPack ? 1 : 0) + ((o.Stamping() || o.Replacing()) ? 1 : 0);
  if (modes == 0) return Error{"nothing to do"};
  if (o.address && !o.address->ends_with("/")) return Error{"--address must end with \"/\": " + *o.address};
  if (modes > 1) return Error{"--show, --list and --export-pack stand alone"};
  if (o.publicKey && o.noPublicKey) return Error{"--public-key and --no-public-key exclude each other"};
  if (o.KeySettings() && o.noPublicKey) {
    return Error{"--channel, --signed-after and --signed-after-signature need a public key, and --no-public-key "
                 "removes it"};
  }
  if (o.signedAfter && o.signedAfterSignature) return Error{"--signed-after and --signed-after-signature exclude each other"};
  if (o.signedAfter && !units::ParseUnixSeconds(*o.signedAfter)) {
    return Error{"--signed-after takes a time in Unix seconds, not \"" + *o.signedAfter + "\""};
  }
  if (o.Stamping() && (!o.address || !o.gamePath || !o.shortcut)) {
    return Error{"stamping needs --address, --game-path and --shortcut"};
  }
  return {};
}

// The settings a launcher carries before it is stamped (again).
struct PreviousSettings {
  enum class State { None, Damaged, Read };
  State state = State::None;
  Settings settings;
  std::string problem;  // why they are damaged
};

PreviousSettings ReadPreviousSettings(const platform::ResourceArchive& archive) {
  auto stored = archive.Load(platform::ResourceType::RcData, SettingsResourceId);
  if (!stored) return {};
  Result<Settings> decoded = Settings::Decode(*stored, 0.0);
  if (!decoded) return {PreviousSettings::State::Damaged, {}, decoded.error().Message()};
  return {PreviousSettings::State::Read, decoded.release_value(), {}};
}

// The public key to stamp: the one from --public-key's file, none with --no-public-key,
// otherwise the one stamped before. A key that a launcher carries never goes without
// the admin asking for it: when damaged settings hide whether there is one, the admin
// must say.
Result<std::optional<units::PublicKey>> PublicKeyToStamp(const Options& o, const PreviousSettings& before,
                                                         const std::string& launcher) {
  if (o.noPublicKey) return std::optional<units::PublicKey>();
  if (o.publicKey) {
    // Checked here, so that no launcher is stamped with a key it cannot read.
    auto text = platform::ReadWholeFile(*o.publicKey, 64 * 1024);
    if (!text) return Error{"cannot read \"" + *o.publicKey + "\"", text.error().errnum};
    auto key = units::ParsePublicKey(*text);
    if (!key) return Error{"\"" + *o.publicKey + "\": " + key.error().Message()};
    return std::optional<units::PublicKey>(*key);
  }
  if (before.state == PreviousSettings::State::Damaged) {
    return Error{"the settings of \"" + launcher + "\" are damaged (" + before.problem +
                 "), so whether it carries a public key cannot be told: give --public-key FILE to keep it "
                 "checking signed update lists, or --no-public-key"};
  }
  if (before.state == PreviousSettings::State::Read && before.settings.publicKey) return before.settings.publicKey;
  return std::optional<units::PublicKey>();
}

// The earliest signing time from --signed-after-signature: the time that a signature by
// `key` carries, which must be of the launcher's `channel` (the stamped one; empty: the
// address's). Only the signed comment is checked: the list it came with is not needed
// for its time.
Result<uint64_t> SignatureTime(const std::string& file, const units::PublicKey& key, const std::string& channel,
                               const std::string& address) {
  auto text = platform::ReadWholeFile(file, units::kMaxSignatureFileSize);
  if (!text) return Error{"cannot read \"" + file + "\"", text.error().errnum};
  auto signature = units::ParseSignature(*text);
  if (!signature) return Error{"\"" + file + "\": " + signature.error().Message()};
  switch (units::VerifyTrustedComment(key, *signature)) {
    case units::SignatureCheck::OtherKey:
      return Error{"\"" + file + "\" is signed with another key (key ID " + units::KeyIdText(signature->keyId) +
                   ") than the launcher's (key ID " + units::KeyIdText(key.id) + ")"};
    case units::SignatureCheck::Forged:
      return Error{"\"" + file + "\": its signed comment was changed after signing"};
    case units::SignatureCheck::Valid:
      break;
  }
  const std::optional<uint64_t> seconds = units::TrustedTime(signature->trustedComment);
  if (!seconds) return Error{"\"" + file + "\" carries no signing time"};
  auto named = units::TrustedChannel(signature->trustedComment);
  if (!named) return Error{"\"" + file + "\": " + named.error().Message()};
  const std::string own = units::LauncherChannel(channel, address);
  if (*named && !own.empty() && **named != own) {
    return Error{"\"" + file + "\" signs a list of channel \"" + **named + "\", and this launcher takes channel \"" + own +
                 "\" only"};
  }
  if (!*named && !channel.empty()) {
    return Error{"\"" + file + "\" names no channel, and a launcher stamped with a channel takes only lists that do"};
  }
  return *seconds;
}

// What the launcher is stamped with about signed lists: the key, the channel and the
// earliest signing time it takes, and which of them are kept from before because the
// admin did not name them now.
struct KeyStamp {
  std::optional<units::PublicKey> key;
  std::string channel;       // empty: the address's
  uint64_t signedAfter = 0;  // 0: any
  bool keyKept = false, channelKept = false, signedAfterKept = false;
};

// The channel and the earliest time count only with a key. A key given now stamps them
// anew (as given, or by default); a key kept from before keeps those stamped with it,
// each unless given now.
Result<KeyStamp> KeyStampFor(const Options& o, const PreviousSettings& before, const std::string& launcher) {
  KeyStamp stamp;
  stamp.key = TRY(PublicKeyToStamp(o, before, launcher));
  if (!stamp.key) {
    if (o.KeySettings()) {
      return Error{"--channel, --signed-after and --signed-after-signature need a public key, and \"" + launcher +
                   "\" carries none: give --public-key FILE"};
    }
    return stamp;
  }
  stamp.keyKept = !o.publicKey;
  if (o.channel) {
    if (Status named = units::CheckChannelName(*o.channel); !named) return Error{"--channel: " + named.error().Message()};
    stamp.channel = *o.channel;
  } else if (stamp.keyKept) {
    stamp.channel = platform::Utf16ToUtf8(before.settings.channel);
    stamp.channelKept = !stamp.channel.empty();
  }
  if (o.signedAfter) {
    stamp.signedAfter = *units::ParseUnixSeconds(*o.signedAfter);
  } else if (o.signedAfterSignature) {
    stamp.signedAfter = TRY(SignatureTime(*o.signedAfterSignature, *stamp.key, stamp.channel, *o.address));
  } else if (stamp.keyKept) {
    stamp.signedAfter = before.settings.signedAfter;
    stamp.signedAfterKept = stamp.signedAfter != 0;
  }
  return stamp;
}

// The settings items in item order: the key as the tenth when there is one, the channel
// and the earliest time as the eleventh and twelfth when either is stamped.
Result<std::vector<std::u16string>> SettingsItems(const Options& o, const KeyStamp& stamp) {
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
  if (o.forumUrl || o.websiteUrl || o.communityUrl || stamp.key) {
    plain.push_back({"--forum-url", o.forumUrl.value_or("")});
    plain.push_back({"--website-url", o.websiteUrl.value_or("")});
    plain.push_back({"--community-url", o.communityUrl.value_or("")});
    for (size_t i = 6; i < plain.size(); ++i) {
      if (!plain[i].text.empty() && !IsWebAddress(platform::Utf8ToUtf16(plain[i].text))) {
        return Error{std::string(plain[i].option) + " must be an http:// or https:// address"};
      }
    }
  }
  if (stamp.key) {
    plain.push_back({"--public-key", units::PublicKeyLine(*stamp.key)});
    if (!stamp.channel.empty() || stamp.signedAfter != 0) {
      plain.push_back({"--channel", stamp.channel});
      plain.push_back({"--signed-after", stamp.signedAfter == 0 ? "" : std::to_string(stamp.signedAfter)});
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

// The "field: value" lines of DescribeSettings, split.
std::vector<std::pair<std::string, std::string>> SettingFields(const Settings& settings) {
  std::vector<std::pair<std::string, std::string>> fields;
  const std::string described = window::DescribeSettings(settings);
  std::string_view text = described;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const size_t colon = line.find(": ");
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return fields;
}

// One line per setting that stamping changes, "field: old -> new", in item order (the
// public key, the channel and the earliest signing time last; "(none)" when there is
// none, "(empty)" for an empty text), or "no setting changed"; then a line for each of
// the key, the channel and the earliest time kept from before, since the admin did not
// name them.
std::string SettingsChanges(const PreviousSettings& before, const Settings& after, const KeyStamp& stamp) {
  const std::vector<std::pair<std::string, std::string>> new_fields = SettingFields(after);
  std::map<std::string, std::string> old_values;
  if (before.state == PreviousSettings::State::Read) {
    for (auto& [field, value] : SettingFields(before.settings)) old_values[field] = value;
  }
  const std::string unknown =
      before.state == PreviousSettings::State::Damaged ? "(damaged)" : "(not stamped)";
  std::string out;
  auto shown = [](const std::string& value) { return value.empty() ? std::string("(empty)") : value; };
  auto report = [&](const std::string& field, const std::string& value) {
    auto old = old_values.find(field);
    const std::string was =
        old != old_values.end() ? old->second : before.state == PreviousSettings::State::Read ? "(none)" : unknown;
    if (was != value) out += field + ": " + shown(was) + " -> " + shown(value) + "\n";
  };
  for (const auto& [field, value] : new_fields) report(field, value);
  if (!after.publicKey) {
    report("publicKey", "(none)");
    // The channel and the earliest time go with the key; those that were stamped say so.
    const bool stamped_before = before.state == PreviousSettings::State::Read && before.settings.publicKey;
    if (stamped_before && !before.settings.channel.empty()) report("channel", "(none)");
    if (stamped_before && before.settings.signedAfter != 0) report("signedAfter", "(none)");
  }
  if (out.empty()) out = "no setting changed\n";
  std::map<std::string, std::string> new_values(new_fields.begin(), new_fields.end());
  if (stamp.keyKept) out += "publicKey kept: " + new_values["publicKey"] + "; --no-public-key removes it\n";
  if (stamp.channelKept) out += "channel kept: " + new_values["channel"] + "; --channel NAME changes it\n";
  if (stamp.signedAfterKept) {
    out += "signedAfter kept: " + new_values["signedAfter"] + "; --signed-after SECONDS changes it (0: any)\n";
  }
  return out;
}

Status ApplyReplacements(const Options& o, std::vector<platform::Resource>& resources) {
  if (o.imagePack) {
    std::vector<uint8_t> bytes = TRY(ReadFile(*o.imagePack));
    auto listed = platform::imagepack::ListPack(bytes);
    if (!listed) return Error{"\"" + *o.imagePack + "\" is not a sound image pack: " + listed.error().Message()};
    platform::SetResource(resources, {platform::ResourceType::RcData, window::kPackResourceId, std::move(bytes)});
  }
  for (const auto& [name, file] : o.fonts) {
    if (name.size() > platform::MaxResourceNameLength) return Error{"font name longer than 255 bytes"};
    std::vector<uint8_t> bytes = TRY(ReadFile(file));
    static const uint8_t kTrueType[4] = {0, 1, 0, 0};
    if (bytes.size() < 12 || (std::memcmp(bytes.data(), kTrueType, 4) != 0 &&
                              std::memcmp(bytes.data(), "OTTO", 4) != 0 && std::memcmp(bytes.data(), "true", 4) != 0)) {
      return Error{"\"" + file + "\" is not a TrueType or OpenType font file"};
    }
    platform::SetResource(resources, {platform::ResourceType::RcData, name, std::move(bytes)});
  }
  if (o.strings) {
    const std::vector<uint8_t> bytes = TRY(ReadFile(*o.strings));
    stampwright::StringsFile table = stampwright::ParseStringsFile(std::string(bytes.begin(), bytes.end()));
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
    std::vector<uint8_t> bytes = TRY(ReadFile(*o.design));
    // The launcher refuses a design it cannot read; refuse it here already.
    auto design =
        window::ParseDesign(QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
    if (!design) return platform::Error{"\"" + *o.design + "\": " + design.error().Message(), 0};
    platform::SetResource(resources, {platform::ResourceType::Design, window::kDesignResourceName, std::move(bytes)});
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
  const std::vector<std::string> problems = TRY(window::PackProblemsFor(*pictures, archive));
  if (problems.empty()) return {};
  std::string message = "the image pack does not fit the window; these pictures are missing or wrong:";
  for (const std::string& problem : problems) message += "\n  " + problem;
  return Error{message};
}

// Writes every picture of the launcher's pack as a PNG file into `folder`, named by
// identifier and purpose, and a manifest that says what each one is for.
int ExportPack(const platform::ResourceArchive& archive, const std::string& launcher, const std::string& folder) {
  // The checks that need no output folder come first: a missing or unreadable pack is refused
  // before the folder is created.
  auto pack = archive.Load(platform::ResourceType::RcData, window::kPackResourceId);
  if (!pack) return Refuse("\"" + launcher + "\" carries no image pack");
  auto pictures = platform::imagepack::ListPack(*pack);
  if (!pictures) return Refuse("the image pack of \"" + launcher + "\" is not sound: " + pictures.error().Message());
  // The listing gives offsets and sizes, while the picture bytes are read from the unsealed
  // payload. `unsealed` has to live until the last file is written, since the views below point
  // into it.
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
  // The map holds pointers into `wanted`, so the loop must go by reference and `wanted` must stay
  // alive and unchanged while the map is used.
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
  // A later entry overwrites an earlier one with the same identifier: of pictures stored as 5, 7,
  // 5 the third wins over the first. The map also puts the files and the manifest in order of
  // identifier.
  for (const auto& picture : *pictures) last_by_id[picture.record.id] = &picture;
  for (const auto& [id, picture] : last_by_id) {
    auto want = wanted_by_id.find(id);
    // Pictures that the window does not ask for are exported too, with this text as their purpose.
    const std::string purpose = want != wanted_by_id.end() ? want->second->purpose : "not used by the window";
    const std::string name = window::PictureFileName(id, purpose);
    const auto begin = unsealed->payload.begin() + picture->record.offset;
    const std::string_view bytes(reinterpret_cast<const char*>(&*begin), picture->bytes);
    const std::string path = (std::filesystem::path(folder) / name).string();
    // Each picture is replaced as a whole, but the export is not one unit: a failure here leaves
    // the pictures written before it in the folder. The manifest is written last, so it is not
    // updated by a run that failed on a picture.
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
  // Missing and empty give the same result, and Show ends a language block at either.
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
  // Damaged settings end the command before anything is printed, because the output is gathered in
  // `out` and written in one piece at the end.
  if (!settings) return Refuse("the settings of \"" + launcher + "\" are damaged: " + settings.error().Message());

  std::string caption;
  if (auto design = archive.Load(platform::ResourceType::Design, window::kDesignResourceName)) {
    auto parsed = window::ParseDesign(
        QByteArray(reinterpret_cast<const char*>(design->data()), static_cast<qsizetype>(design->size())));
    // A design that is missing or cannot be parsed is no error here. The caption then stays empty,
    // and ProductName has to work from the archive alone.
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
    // Walks one block of identifiers, from base up to but not including base + kLanguageBlockStep,
    // and stops at the first gap. With texts at base, base + 1 and base + 3, the last one is not
    // shown.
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
    // The cast makes the argument match %llu whatever integer type the size has.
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
  std::string changes, note;
  if (o.Stamping()) {
    const PreviousSettings before = ReadPreviousSettings(archive);
    auto stamp = KeyStampFor(o, before, o.launcher);
    if (!stamp) return Refuse(stamp.error().Message());
    auto items = SettingsItems(o, *stamp);
    if (!items) return Refuse(items.error().Message());
    auto encoded = EncodeSettings(*items);
    if (!encoded) return Refuse(encoded.error().Message());
    auto after = Settings::Decode(*encoded, 0.0);
    if (!after) return Refuse("the stamped settings do not read back: " + after.error().Message());
    changes = SettingsChanges(before, *after, *stamp);
    if (after->publicKey && after->channel.empty() && units::ChannelOfAddress(*o.address).empty()) {
      note = "note: " + *o.address + " has no folder name, so the launcher has no channel: it takes the lists of "
             "every channel signed with this key; --channel NAME binds it to one";
    }
    platform::SetResource(*resources, {platform::ResourceType::RcData, SettingsResourceId, encoded.release_value()});
  }
  if (Status applied = ApplyReplacements(o, *resources); !applied) return Refuse(applied.error().Message());
  if (o.Replacing()) {
    if (Status complete = CheckPackComplete(*resources); !complete) return Refuse(complete.error().Message());
  }
  if (Status written = platform::RewriteResources(o.launcher, *resources); !written) {
    return Refuse(written.error().Message());
  }
  // Only once the launcher carries them.
  std::fputs(changes.c_str(), stdout);
  if (!note.empty()) std::fprintf(stderr, "stampwright: %s\n", note.c_str());
  return 0;
}
