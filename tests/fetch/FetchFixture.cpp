/*
 * Supplies the two sides of an update test and the means to compare them. Publication writes
 * compressed files and their files.xml list into a folder, Installation provides a temporary game
 * folder, and RunUpdate performs one run against a server address and gathers what the user would
 * have seen. RequestLines then turns the server's recorded requests into readable text.
 * Installation changes the current folder and the launcher folder for the whole process, so it
 * must outlive the run, and two of them must be destroyed in reverse order.
 */
#include "tests/fetch/FetchFixture.h"

#include <bzlib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Units/StateCache.h"
#include "platform/Paths.h"

namespace fetch_test {

units::Md5Digest Md5(std::string_view bytes) {
  units::Md5Digest digest{};
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr);
  return digest;
}

std::string Md5Hex(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (uint8_t b : Md5(bytes)) {
    text += hex[b >> 4];
    text += hex[b & 15];
  }
  return text;
}

std::string Bzip2(std::string_view bytes) {
  // Room for the worst case, since bzip2 can enlarge its input: 1000 bytes get 1000 + 10 + 600 =
  // 1610. The call replaces capacity with the length really used, and the resize below cuts the
  // rest.
  unsigned capacity = static_cast<unsigned>(bytes.size() + bytes.size() / 100 + 600);
  std::string out(capacity, '\0');
  std::string source(bytes);
  if (BZ2_bzBuffToBuffCompress(out.data(), &capacity, source.data(), static_cast<unsigned>(source.size()), 9, 0,
                               0) != BZ_OK) {
    throw std::runtime_error("bzip2 compression failed");
  }
  out.resize(capacity);
  return out;
}

std::string Bunzip2(std::string_view bytes) {
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) throw std::runtime_error("bzip2 init failed");
  std::string source(bytes), out;
  char buffer[65536];
  stream.next_in = source.data();
  stream.avail_in = static_cast<unsigned>(source.size());
  int result = BZ_OK;
  while (result == BZ_OK) {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    result = BZ2_bzDecompress(&stream);
    out.append(buffer, sizeof buffer - stream.avail_out);
    // Input is used up and the output buffer was not filled, so nothing more can come: the stream
    // is cut short. Without this exit the loop would spin on BZ_OK forever. A full buffer does not
    // count, as more output may be waiting.
    if (result == BZ_OK && stream.avail_in == 0 && stream.avail_out != 0) break;
  }
  // Released before the check, so that the exception does not leak the decoder's memory.
  BZ2_bzDecompressEnd(&stream);
  if (result != BZ_STREAM_END) throw std::runtime_error("not a complete bzip2 stream");
  return out;
}

// Repeatable noise: the same length and seed give the same bytes on every run. The top byte of the
// state is used because the low bits of such a generator repeat quickly. Seed 0 starts from state
// 1 and gives 60 as its first byte.
std::string NoiseBytes(size_t length, uint32_t seed) {
  std::string out(length, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& c : out) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

// An absent file gives no value, while an empty one gives an empty string, so tests can tell them
// apart.
std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

namespace {

// Works in one pass over the input, so the ampersands it adds are not escaped again. Apostrophes
// can stay because attribute values stand in double quotes.
std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Slashed(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

std::string Hex(uint64_t value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

}  // namespace

// The body reads the members, not the parameters, which have been moved from by then.
Publication::Publication(const fs::path& root_, std::vector<Item> items_, std::optional<Item> self_)
    : root(root_), items(std::move(items_)), self(std::move(self_)) {
  for (const Item& item : items) WriteFile(root / (Slashed(item.path) + ".bz2"), Compressed(item));
  if (self) WriteFile(root / (Slashed(self->path) + ".bz2"), Compressed(*self));
  WriteList();
}

// Rewrites files.xml alone; the compressed files stay as the constructor wrote them.
void Publication::WriteList() const {
  auto attributes = [this](const Item& item) {
    // The size is that of the compressed file, but the hash is taken over the unpacked content. A
    // listed value replaces either one, so a test can publish a list that contradicts its files; a
    // listed size of 0 counts as given.
    std::string size = std::to_string(item.listedSize ? *item.listedSize
                                                      : static_cast<int64_t>(Compressed(item).size()));
    std::string hash = item.listedHash.empty() ? Md5Hex(item.content) : item.listedHash;
    return "path=\"" + XmlEscape(item.path) + "\" hash=\"" + hash + "\" size=\"" + size + "\"";
  };
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files>\n";
  if (self) xml += "  <self " + attributes(*self) + "/>\n";
  for (const Item& item : items) {
    xml += std::string("  <") + (item.critical ? "critical " : "normal ") + attributes(item) + " timestamp=\"" +
           Hex(item.timestamp) + "\"" + (item.once ? " once=\"1\"" : "") + "/>\n";
  }
  xml += "</files>\n";
  WriteFile(root / "files.xml", xml);
}

fs::path OnDisk(const fs::path& installation, std::string_view listPath) {
  return installation / Slashed(std::string(listPath));
}

Installation::Installation() : previous_(fs::current_path()) {
  fs::current_path(dir_.Path());
  platform::SetLauncherFolder(dir_.Path().string());
}

// The error code keeps the destructor from throwing. The process leaves the folder here, before
// dir_ itself is destroyed.
Installation::~Installation() {
  std::error_code ec;
  fs::current_path(previous_, ec);
  platform::SetLauncherFolder("");
}

// No data.dat gives no value, which differs from a stored 0.
std::optional<uint64_t> Installation::StoredBits() const {
  if (!fs::exists(Path() / "data.dat")) return std::nullopt;
  return units::ReadStoredTimestamp((Path() / "data.dat").string()).bits;
}

void Installation::SetStored(uint64_t bits) const {
  units::WriteStoredTimestamp((Path() / "data.dat").string(), units::Timestamp{bits});
}

bool RunResult::HasBox(std::string_view caption, std::string_view text) const {
  for (const auto& box : boxes) {
    if (box.caption == caption && box.text == text) return true;
  }
  return false;
}

RunResult RunUpdate(const Installation& installation, const std::string& address, bool fullCheck,
                    bool terminateFirst, const std::string& gamePath) {
  engine_test::EngineHost host;
  // An installation without data.dat runs with timestamp 0.
  host.stored = units::Timestamp{installation.StoredBits().value_or(0)};
  auto run = host.MakeRun(address, fullCheck, gamePath);
  if (terminateFirst) run->Terminate();
  host.RunToEnd(*run);
  RunResult result;
  result.done = run->done;
  // The run is destroyed before the results are collected, so whatever its destruction still
  // reports to the host is included. Its done flag has to be read first.
  run.reset();
  result.boxes = host.desktop.Boxes();
  result.errors = host.desktop.Errors();
  result.statusCaptions = host.statusCaptions;
  result.taskbarCalls = host.taskbar.calls;
  result.status = host.window.lblStatus.Caption();
  result.statusTag = host.window.lblStatus.Tag();
  result.closed = host.desktop.Closed();
  return result;
}

// Undoes the request's encoding in order: prefix, percent escapes, bzip2. For example, %42%5A
// becomes BZ, the start of a bzip2 stream. A body without the prefix gives a marker text, so the
// comparison fails readably, while damaged packed data throws.
std::string BatchNames(const std::string& body) {
  const std::string prefix = "files=";
  if (body.compare(0, prefix.size(), prefix) != 0) return "<no files field>";
  std::string packed;
  for (size_t i = prefix.size(); i < body.size(); ++i) {
    if (body[i] == '%' && i + 2 < body.size()) {
      packed += static_cast<char>(std::stoi(body.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      packed += body[i];
    }
  }
  return Bunzip2(packed);
}

std::vector<std::string> RequestLines(const test_support::TestServer& server) {
  std::vector<std::string> lines;
  for (const auto& request : server.Requests()) {
    if (request.method == "POST" && request.path == "/download.php") {
      lines.push_back("POST " + BatchNames(request.body));
    } else {
      lines.push_back(request.method + " " + request.path);
    }
  }
  return lines;
}

}  // namespace fetch_test
