// imagepack: writes the launcher's image pack from PNG files, or lists a pack. The
// format is described in platform/ImagePack.h.
//
//   imagepack OUT PICTURE... [--launcher LAUNCHER] [--partial]
//       PICTURE is ID=FILE.png, or a folder whose ID-*.png files are all taken (as
//       stampwright --export-pack writes them). The pack must hold every picture the
//       window uses: with --launcher, in the sizes that launcher's design asks for.
//   imagepack --list PACK           identifier, offset, bytes and picture size of each
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/CommandLine.h"
#include "platform/FileHandle.h"
#include "platform/format/ImagePack.h"
#include "platform/format/Resources.h"
#include "platform/Status.h"
#include "platform/Text.h"
#include "window/PackContents.h"

namespace {

namespace pack = platform::imagepack;
using platform::Error;
using platform::Result;
using platform::Status;

constexpr char kProgram[] = "imagepack";
// Block offsets add up: the second language's normal Start picture is 100 + 54 = 154. Problems
// works back from such an identifier to its block.
constexpr char kUsage[] =
    "usage: imagepack OUT PICTURE... [--launcher LAUNCHER] [--partial]\n"
    "       imagepack --list PACK\n"
    "  PICTURE     ID=FILE.png, or a folder of ID-NAME.png files (stampwright --export-pack)\n"
    "  ID          a signed 32-bit identifier: -1 background, 900 icon, and for each\n"
    "              language block B (0 English, 100 the second language) B+50 to B+52\n"
    "              Full check disabled/normal/hover, B+53 to B+55 Start disabled/normal/hover,\n"
    "              B+56 to B+58 language button normal/pressed/hover (blocks from 200 on)\n"
    "  --launcher  check the pictures against that launcher's design and languages\n"
    "  --partial   write a pack that lacks pictures the window uses (for tests)\n"
    "  --version, --help\n";

Result<std::vector<uint8_t>> ReadBytes(const std::string& path) {
  auto content = platform::ReadWholeFile(path);
  // Keeps the system's error number beside the path, so that the message can give the cause.
  if (!content) return Error{"cannot read \"" + path + "\"", content.error().errnum};
  return std::vector<uint8_t>(content->begin(), content->end());
}

Status List(const std::string& path) {
  const std::vector<uint8_t> bytes = TRY(ReadBytes(path));
  auto pictures = pack::ListPack(bytes);
  if (!pictures) return Error{"\"" + path + "\" is not a sound image pack: " + pictures.error().Message()};
  std::printf("%11s %10s %10s  %s\n", "id", "offset", "bytes", "picture");
  for (const pack::ListedPicture& p : *pictures) {
    // A width of 0 marks bytes that are not a PNG; such an entry is still listed.
    std::string picture = p.width ? std::to_string(p.width) + "x" + std::to_string(p.height) : "not a PNG";
    std::printf("%11d %10d %10llu  %s\n", p.record.id, p.record.offset, static_cast<unsigned long long>(p.bytes),
                picture.c_str());
  }
  return {};
}

Result<pack::Image> ReadImage(const std::string& spec) {
  // Splits at the first "=", so the file name may hold more of them: "900=a=b.png" is identifier
  // 900 and file "a=b.png". A missing identifier or file name is refused.
  const size_t eq = spec.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size()) {
    return Error{"expected ID=FILE.png, got \"" + spec + "\""};
  }
  pack::Image image;
  const Result<int64_t> id = platform::StrToInt64(spec.substr(0, eq));
  // The range is checked on the 64-bit value, before the cast below could cut it down to another
  // picture's identifier.
  if (!id || *id < INT32_MIN || *id > INT32_MAX) {
    return Error{"\"" + spec.substr(0, eq) + "\" is not a signed 32-bit identifier"};
  }
  image.id = static_cast<int32_t>(*id);
  image.png = TRY(ReadBytes(spec.substr(eq + 1)));
  return image;
}

// The ID-NAME.png files of a folder, by identifier.
Result<std::vector<pack::Image>> ReadFolder(const std::string& folder) {
  // Each picture keeps its path, which the message about duplicate identifiers needs.
  std::vector<std::pair<pack::Image, std::string>> found;
  std::error_code ec;
  // With ec, a folder that cannot be opened gives an empty loop; the check after it reports the
  // error.
  for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = item.path().filename().string();
    if (!name.ends_with(".png")) continue;
    const size_t sign = name[0] == '-' ? 1 : 0;
    // Finds the end of the identifier: in "-1-background.png" the digits end at index 2, where a
    // "-" follows, so the identifier is -1. "900.png" counts too, while "12a.png" is passed over.
    // The name ends in ".png", so the scan stops inside it.
    size_t digits = sign;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == sign || (name[digits] != '-' && name[digits] != '.')) continue;
    // Goes through ReadImage for its range check: a number too large for 32 bits is an error, not
    // a skipped file. The identifier holds no "=", so one in the path does no harm.
    pack::Image image = TRY(ReadImage(name.substr(0, digits) + "=" + item.path().string()));
    found.emplace_back(std::move(image), item.path().string());
  }
  if (ec) return Error{"cannot read the folder \"" + folder + "\"", ec.value()};
  // Folder order is unspecified. Sorting gives the same pack for the same files and brings equal
  // identifiers side by side for the check below.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first.id < b.first.id; });
  std::vector<pack::Image> images;
  for (size_t i = 0; i < found.size(); ++i) {
    // The picture before has already been moved into images; its identifier is a plain integer and
    // can still be read.
    if (i > 0 && found[i].first.id == found[i - 1].first.id) {
      return Error{"\"" + folder + "\" holds two pictures for identifier " + std::to_string(found[i].first.id) +
                   ": " + found[i - 1].second + " and " + found[i].second};
    }
    images.push_back(std::move(found[i].first));
  }
  if (images.empty()) return Error{"\"" + folder + "\" holds no ID-NAME.png pictures"};
  return images;
}

// What the window asks of the pack: with a launcher, its design's sizes and its
// languages; without one, the pictures of English and of every language block that some
// given picture belongs to.
Result<std::vector<std::string>> Problems(const std::vector<pack::ListedPicture>& pictures,
                                          const std::string& launcher) {
  if (!launcher.empty()) {
    platform::ResourceArchive archive = platform::ResourceArchive::FromFile(launcher);
    if (archive.GetState() != platform::ResourceArchive::State::Valid) {
      return Error{"\"" + launcher + "\" carries no readable resources" +
                   (archive.Problem().empty() ? std::string() : ": " + archive.Problem())};
    }
    return window::PackProblemsFor(pictures, archive);
  }
  // English is required even when no given picture belongs to it.
  std::set<int> bases{0};
  for (const auto& picture : pictures) {
    const int32_t id = picture.record.id;
    // The remainder brought into 0..step-1 for negative identifiers too. With the usage text's
    // step of 100, -1 gives 99, 154 gives 54 and so block 100, and 900 gives 0, which is outside
    // the language pictures and adds no block.
    const int32_t offset = ((id % window::kLanguageBlockStep) + window::kLanguageBlockStep) % window::kLanguageBlockStep;
    if (id >= 0 && offset >= window::kFullCheckDisabled && offset <= window::kLanguageButtonOver) bases.insert(id - offset);
  }
  return window::PackProblems(pictures, window::PackPictures(nullptr, std::vector<int>(bases.begin(), bases.end())));
}

// Collects the pictures in the order of the arguments, builds the pack in memory and checks it
// there. The output is touched only in the last step, so an unreadable picture or a failed check
// leaves an existing file as it was.
Status Write(const std::string& out_path, const std::vector<std::string>& specs, const std::string& launcher,
             bool partial) {
  std::vector<pack::Image> images;
  for (const std::string& spec : specs) {
    std::error_code ec;
    // An argument with "=" is always taken as ID=FILE. One without it that is no folder goes on to
    // ReadImage, whose error states the expected form.
    if (spec.find('=') == std::string::npos && std::filesystem::is_directory(spec, ec)) {
      for (pack::Image& image : TRY(ReadFolder(spec))) images.push_back(std::move(image));
      continue;
    }
    images.push_back(TRY(ReadImage(spec)));
  }
  const std::vector<uint8_t> built = TRY(pack::BuildPack(images));
  if (!partial) {
    // Reads the finished bytes back, because Problems needs the picture sizes that ListPack finds
    // in them.
    const std::vector<pack::ListedPicture> pictures = TRY(pack::ListPack(built));
    const std::vector<std::string> problems = TRY(Problems(pictures, launcher));
    if (!problems.empty()) {
      std::string message = "the pack lacks pictures the window uses, or has them in other sizes:";
      for (const std::string& problem : problems) message += "\n  " + problem;
      return Error{message + "\n(--partial writes it all the same)"};
    }
  }
  const std::string_view bytes(reinterpret_cast<const char*>(built.data()), built.size());
  return platform::ReplaceFileAtomically(out_path, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto answered = platform::AnswerVersionOrHelp(kProgram, args, kUsage)) return *answered;
  auto wrong = [](const std::string& problem) { return platform::UsageError(kProgram, problem, kUsage); };
  Status status;
  // Recognised only as the first argument; further on it is refused as an unknown option.
  if (!args.empty() && args[0] == "--list") {
    if (args.size() != 2) return wrong("--list takes one PACK");
    status = List(args[1]);
  } else {
    std::string launcher;
    bool partial = false;
    std::vector<std::string> rest;
    // Options may stand before, between or after the paths; what remains in rest is OUT and then
    // the pictures.
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--partial") {
        partial = true;
      } else if (args[i] == "--launcher") {
        if (i + 1 >= args.size()) return wrong("--launcher needs a value");
        // Takes the next argument whatever it looks like and steps over it, so it is not read
        // again as an option or a picture.
        launcher = args[++i];
      } else if (args[i].starts_with("--")) {
        return wrong("unknown option " + args[i]);
      } else {
        // A single dash ends up here, which lets "-1=background.png" through as a picture.
        rest.push_back(args[i]);
      }
    }
    if (rest.size() < 2) return wrong(rest.empty() ? "OUT and at least one PICTURE are needed" : "no PICTURE given");
    status = Write(rest[0], std::vector<std::string>(rest.begin() + 1, rest.end()), launcher, partial);
  }
  if (!status) {
    std::fprintf(stderr, "imagepack: %s\n", status.error().Message().c_str());
    return 1;
  }
  return 0;
}
