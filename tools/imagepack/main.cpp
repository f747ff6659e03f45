// imagepack: writes the launcher's image pack from PNG files, or lists a pack. The
// format is described in platform/ImagePack.h.
//
//   imagepack OUT ID=FILE.png ...   pictures stored in the order given
//   imagepack --list PACK           identifier, offset, bytes and picture size of each
#include <cstdio>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "platform/FileHandle.h"
#include "platform/ImagePack.h"
#include "platform/Status.h"
#include "platform/Text.h"

namespace {

namespace pack = platform::imagepack;
using platform::Error;
using platform::Result;
using platform::Status;

int Usage() {
  std::fprintf(stderr,
               "usage: imagepack OUT ID=FILE.png ...\n"
               "       imagepack --list PACK\n"
               "  ID is a signed 32-bit identifier (the window background is -1)\n");
  return 1;
}

Result<std::vector<uint8_t>> ReadBytes(const std::string& path) {
  auto content = platform::ReadWholeFile(path);
  if (!content) return Error{"cannot read \"" + path + "\"", content.error().errnum};
  return std::vector<uint8_t>(content->begin(), content->end());
}

Status List(const std::string& path) {
  auto bytes = ReadBytes(path);
  if (!bytes) return bytes.error();
  auto pictures = pack::ListPack(*bytes);
  if (!pictures) return Error{"\"" + path + "\" is not a sound image pack: " + pictures.error().Message()};
  std::printf("%11s %10s %10s  %s\n", "id", "offset", "bytes", "picture");
  for (const pack::ListedPicture& p : *pictures) {
    std::string picture = p.width ? std::to_string(p.width) + "x" + std::to_string(p.height) : "not a PNG";
    std::printf("%11d %10d %10llu  %s\n", p.record.id, p.record.offset, static_cast<unsigned long long>(p.bytes),
                picture.c_str());
  }
  return {};
}

Result<pack::Image> ReadImage(const std::string& spec) {
  const size_t eq = spec.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size()) {
    return Error{"expected ID=FILE.png, got \"" + spec + "\""};
  }
  pack::Image image;
  try {
    const int64_t id = platform::StrToInt64(spec.substr(0, eq));
    if (id < INT32_MIN || id > INT32_MAX) throw platform::EConvertError("out of range");
    image.id = static_cast<int32_t>(id);
  } catch (const platform::EConvertError&) {
    return Error{"\"" + spec.substr(0, eq) + "\" is not a signed 32-bit identifier"};
  }
  auto png = ReadBytes(spec.substr(eq + 1));
  if (!png) return png.error();
  image.png = std::move(*png);
  return image;
}

Status Write(const std::string& out_path, const std::vector<std::string>& specs) {
  std::vector<pack::Image> images;
  for (const std::string& spec : specs) {
    auto image = ReadImage(spec);
    if (!image) return image.error();
    images.push_back(std::move(*image));
  }
  auto built = pack::BuildPack(images);
  if (!built) return built.error();
  const std::string_view bytes(reinterpret_cast<const char*>(built->data()), built->size());
  return platform::ReplaceFileAtomically(out_path, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Status status;
  if (args.size() == 2 && args[0] == "--list") {
    status = List(args[1]);
  } else if (args.size() < 2 || args[0].starts_with("-")) {
    return Usage();
  } else {
    status = Write(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (!status) {
    std::fprintf(stderr, "imagepack: %s\n", status.error().Message().c_str());
    return 1;
  }
  return 0;
}
