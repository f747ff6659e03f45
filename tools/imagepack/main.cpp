// imagepack: writes the launcher's image pack from PNG files, or lists a pack.
//
//   imagepack OUT ID=FILE.png ...   pictures stored in the order given
//   imagepack --list PACK           identifier, offset, bytes and picture size of each
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "platform/Text.h"
#include "tools/imagepack/ImagePack.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: imagepack OUT ID=FILE.png ...\n"
               "       imagepack --list PACK\n"
               "  ID is a signed 32-bit identifier (the window background is -1)\n");
  return 1;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int List(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!ReadFile(path, bytes)) {
    std::fprintf(stderr, "imagepack: cannot read \"%s\": %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  imagepack::Listing listing = imagepack::ReadPack(bytes);
  if (!listing.error.empty()) {
    std::fprintf(stderr, "imagepack: \"%s\" is not a sound image pack: %s\n", path.c_str(), listing.error.c_str());
    return 1;
  }
  std::printf("%11s %10s %10s  %s\n", "id", "offset", "bytes", "picture");
  for (const imagepack::Record& r : listing.records) {
    std::string picture = r.width ? std::to_string(r.width) + "x" + std::to_string(r.height) : "not a PNG";
    std::printf("%11d %10d %10llu  %s\n", r.id, r.offset, static_cast<unsigned long long>(r.bytes), picture.c_str());
  }
  return 0;
}

int Write(const std::string& out_path, const std::vector<std::string>& specs) {
  std::vector<imagepack::Image> images;
  for (const std::string& spec : specs) {
    const size_t eq = spec.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size()) {
      std::fprintf(stderr, "imagepack: expected ID=FILE.png, got \"%s\"\n", spec.c_str());
      return 1;
    }
    imagepack::Image image;
    try {
      const int64_t id = platform::StrToInt64(spec.substr(0, eq));
      if (id < INT32_MIN || id > INT32_MAX) throw platform::EConvertError("out of range");
      image.id = static_cast<int32_t>(id);
    } catch (const platform::EConvertError&) {
      std::fprintf(stderr, "imagepack: \"%s\" is not a signed 32-bit identifier\n", spec.substr(0, eq).c_str());
      return 1;
    }
    const std::string file = spec.substr(eq + 1);
    if (!ReadFile(file, image.png)) {
      std::fprintf(stderr, "imagepack: cannot read \"%s\": %s\n", file.c_str(), std::strerror(errno));
      return 1;
    }
    images.push_back(std::move(image));
  }
  std::vector<uint8_t> pack;
  try {
    pack = imagepack::BuildPack(images);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "imagepack: %s\n", e.what());
    return 1;
  }
  const std::string temporary = out_path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(pack.data()), static_cast<std::streamsize>(pack.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "imagepack: cannot write \"%s\"\n", temporary.c_str());
      std::remove(temporary.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), out_path.c_str()) != 0) {
    std::fprintf(stderr, "imagepack: cannot write \"%s\": %s\n", out_path.c_str(), std::strerror(errno));
    std::remove(temporary.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--list") return List(args[1]);
  if (args.size() < 2 || args[0].starts_with("-")) return Usage();
  return Write(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
}
