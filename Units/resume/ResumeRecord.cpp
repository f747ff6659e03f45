#include "Units/resume/ResumeRecord.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>

#include "Units/bzip2/Crc.h"
#include "platform/AtomicFile.h"
#include "platform/FileHandle.h"
#include "platform/FileStatus.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace units {
namespace {

constexpr std::string_view kMagicLine = "brindlemoor resume 3";
// The version before: the same fields but the marks.
constexpr std::string_view kMagicLineWithoutMarks = "brindlemoor resume 2";
constexpr std::string_view kDataSuffix = ".data";
constexpr std::string_view kRecordSuffix = ".record";
constexpr size_t kKeyDigits = 16;

template <typename Number>
std::optional<Number> ParseNumber(std::string_view text, int base = 10) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

uint32_t TextCrc(std::string_view text) {
  return ~bzip2::CrcUpdate(~0u, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}


bool IsKey(std::string_view text) {
  return text.size() == kKeyDigits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "-", or the marks in hexadecimal separated by spaces: each a state a digest can go
// on from, counting more bytes than the one before it and fewer than `written`.
bool ParseMarks(std::string_view text, uint64_t written, std::vector<platform::Sha256State>& marks) {
  marks.clear();
  if (text == "-") return true;
  uint64_t before = 0;
  while (!text.empty()) {
    const size_t space = text.find(' ');
    const std::string_view hex = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (space != std::string_view::npos && text.empty()) return false;
    platform::Sha256State mark{};
    if (marks.size() == kMaxSha256Marks || !platform::ParseHex(hex, mark)) return false;
    const std::optional<platform::Sha256> state = platform::Sha256::Restore(mark);
    if (!state || state->BytesTaken() <= before || state->BytesTaken() >= written) return false;
    before = state->BytesTaken();
    marks.push_back(mark);
  }
  return !marks.empty();
}

// Marks lie at least kMarkSpacing apart, and further as the file grows: a sixteenth of
// the bytes before a new one. When they are more than a record holds, every other one
// goes, so that they spread over the whole file with gaps about twice as wide.
constexpr uint64_t kMarkSpacing = 4 << 20;

// The bytes a state counts; 0 for one no digest can be in.
uint64_t MarkCount(const platform::Sha256State& mark) {
  const std::optional<platform::Sha256> state = platform::Sha256::Restore(mark);
  return state ? state->BytesTaken() : 0;
}

}  // namespace

void AddSha256Mark(std::vector<platform::Sha256State>& marks, const platform::Sha256State& state) {
  const uint64_t count = MarkCount(state);
  const uint64_t last = marks.empty() ? 0 : MarkCount(marks.back());
  if (count <= last || count - last < std::max(kMarkSpacing, count / kMaxSha256Marks)) return;
  marks.push_back(state);
  if (marks.size() <= kMaxSha256Marks) return;
  std::vector<platform::Sha256State> thinned;
  for (size_t i = 1; i < marks.size(); i += 2) thinned.push_back(marks[i]);
  marks = std::move(thinned);
}

bool ResumeRecord::Describes(const File& entry) const {
  return listPath == entry.path && md5 == entry.hash && sha256 == entry.sha256 && size == entry.size;
}

ResumeRecord ResumeRecord::For(const File& entry, const ResumePoint& point) {
  return ResumeRecord{entry.path, entry.hash, entry.sha256, entry.size, point};
}

std::string EncodeResumeRecord(const ResumeRecord& r) {
  std::string text(kMagicLine);
  text += "\npath " + platform::LowerHex({reinterpret_cast<const uint8_t*>(r.listPath.data()), r.listPath.size()});
  text += "\nmd5 " + platform::LowerHex(r.md5);
  text += "\nsha256 " + (r.sha256 ? platform::LowerHex(*r.sha256) : std::string("-"));
  text += "\nsize " + std::to_string(r.size);
  text += "\nlevel " + std::to_string(r.point.level);
  text += "\nnext-bit " + std::to_string(r.point.nextBit);
  text += "\nwritten " + std::to_string(r.point.written);
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x", r.point.streamCrc);
  text += std::string("\nstream-crc ") + crc;
  text += "\nmd5-state " + platform::LowerHex(r.point.md5State);
  text += "\nsha256-state " + platform::LowerHex(r.point.sha256State);
  text += "\nsha256-marks";
  if (r.point.sha256Marks.empty()) text += " -";
  for (const platform::Sha256State& mark : r.point.sha256Marks) text += " " + platform::LowerHex(mark);
  text += "\n";
  std::snprintf(crc, sizeof crc, "%08x", TextCrc(text));
  return text + "check " + crc + "\n";
}

std::optional<ResumeRecord> DecodeResumeRecord(std::string_view text) {
  if (text.size() > kResumeRecordLimit) return std::nullopt;
  // The check line covers every byte before it.
  const size_t checkAt = text.rfind("check ");
  if (checkAt == std::string_view::npos || (checkAt > 0 && text[checkAt - 1] != '\n')) return std::nullopt;
  std::string_view check = text.substr(checkAt + 6);
  if (check.size() != 9 || check.back() != '\n') return std::nullopt;
  std::optional<uint32_t> stored = ParseNumber<uint32_t>(check.substr(0, 8), 16);
  if (!stored || *stored != TextCrc(text.substr(0, checkAt))) return std::nullopt;

  std::map<std::string_view, std::string_view> fields;
  std::string_view body = text.substr(0, checkAt);
  bool first = true;
  bool withMarks = true;
  while (!body.empty()) {
    const size_t end = body.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = body.substr(0, end);
    body.remove_prefix(end + 1);
    if (first) {
      if (line != kMagicLine && line != kMagicLineWithoutMarks) return std::nullopt;
      withMarks = line == kMagicLine;
      first = false;
      continue;
    }
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || !fields.emplace(line.substr(0, space), line.substr(space + 1)).second) {
      return std::nullopt;
    }
  }
  if (first || fields.size() != (withMarks ? 11u : 10u)) return std::nullopt;
  auto field = [&](std::string_view key) { return fields.count(key) ? fields[key] : std::string_view(); };

  ResumeRecord r;
  std::optional<std::string> path = platform::ParseHex(field("path"));
  if (!path || path->empty()) return std::nullopt;
  r.listPath = std::move(*path);
  if (!platform::ParseHex(field("md5"), r.md5)) return std::nullopt;
  if (field("sha256") != "-") {
    platform::Sha256Digest sha{};
    if (!platform::ParseHex(field("sha256"), sha)) return std::nullopt;
    r.sha256 = sha;
  }
  std::optional<int64_t> size = ParseNumber<int64_t>(field("size"));
  std::optional<int> level = ParseNumber<int>(field("level"));
  std::optional<uint64_t> nextBit = ParseNumber<uint64_t>(field("next-bit"));
  std::optional<int64_t> written = ParseNumber<int64_t>(field("written"));
  std::optional<uint32_t> crc = field("stream-crc").size() == 8 ? ParseNumber<uint32_t>(field("stream-crc"), 16)
                                                                 : std::nullopt;
  if (!size || !level || !nextBit || !written || !crc) return std::nullopt;
  // A block starts after the 4-byte stream header and inside the listed compressed size.
  if (*size <= 0 || *level < 1 || *level > 9 || *written < 0 || *nextBit < 32 ||
      *nextBit / 8 >= static_cast<uint64_t>(*size)) {
    return std::nullopt;
  }
  r.size = *size;
  r.point.nextBit = *nextBit;
  r.point.written = *written;
  r.point.streamCrc = *crc;
  r.point.level = *level;
  // The digest states must be ones a digest can go on from, over exactly the written bytes.
  if (!platform::ParseHex(field("md5-state"), r.point.md5State) ||
      !platform::ParseHex(field("sha256-state"), r.point.sha256State)) {
    return std::nullopt;
  }
  const std::optional<platform::Md5> md5 = platform::Md5::Restore(r.point.md5State);
  const std::optional<platform::Sha256> sha256 = platform::Sha256::Restore(r.point.sha256State);
  const auto written64 = static_cast<uint64_t>(*written);
  if (!md5 || !sha256 || md5->BytesTaken() != written64 || sha256->BytesTaken() != written64) return std::nullopt;
  if (withMarks && !ParseMarks(field("sha256-marks"), written64, r.point.sha256Marks)) return std::nullopt;
  return r;
}

ResumePaths ResumePaths::For(const std::filesystem::path& target) {
  // The name's digest, not the name itself: a target's name may already take the longest
  // name the file system allows.
  const std::string name = platform::PathToUtf8(target.filename());
  const Md5Digest digest = [&] {
    platform::Md5 md5;
    md5.Update(name.data(), name.size());
    return md5.Final();
  }();
  const std::string key = std::string(kResumePrefix) + platform::LowerHex(std::span(digest).first(kKeyDigits / 2));
  const std::filesystem::path folder = target.parent_path();
  return ResumePaths{folder / (key + std::string(kDataSuffix)), folder / (key + std::string(kRecordSuffix))};
}

std::optional<std::string> ResumePairKey(std::string_view name) {
  const std::string_view prefix = kResumePrefix;
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  for (std::string_view suffix : {kDataSuffix, kRecordSuffix}) {
    if (name.size() == kKeyDigits + suffix.size() && name.ends_with(suffix) && IsKey(name.substr(0, kKeyDigits))) {
      return std::string(prefix) + std::string(name.substr(0, kKeyDigits)) + std::string(kDataSuffix);
    }
  }
  return std::nullopt;
}

std::optional<ResumePaths> ResumePairOf(const std::filesystem::path& file) {
  std::optional<std::string> dataName = ResumePairKey(platform::PathToUtf8(file.filename()));
  if (!dataName) return std::nullopt;
  const std::string key = dataName->substr(0, dataName->size() - kDataSuffix.size());
  const std::filesystem::path folder = file.parent_path();
  return ResumePaths{folder / *dataName, folder / (key + std::string(kRecordSuffix))};
}

std::optional<ResumeRecord> ReadResumeRecord(const std::filesystem::path& path) {
  platform::Result<std::string> text = platform::ReadWholeFile(platform::PathToUtf8(path), kResumeRecordLimit + 1);
  if (!text) return std::nullopt;
  return DecodeResumeRecord(*text);
}

platform::Status SaveResumeRecord(const ResumePaths& paths, const ResumeRecord& record) {
  // The bytes the record counts reach the disk before the record that counts them.
  // Opened for writing, which a flush of its data needs on Windows.
  platform::FileHandle data = TRY(platform::FileHandle::Open(platform::PathToUtf8(paths.data), O_WRONLY));
  if (platform::Status synced = data.SyncData(); !synced) return synced;
  return platform::ReplaceFileAtomically(platform::PathToUtf8(paths.record), EncodeResumeRecord(record), 0600);
}

void RemoveResumePair(const ResumePaths& paths) {
  // The record first: a data file without a record is never taken for a resumable one.
  (void)platform::RemoveFile(platform::PathToUtf8(paths.record));
  (void)platform::RemoveFile(platform::PathToUtf8(paths.data));
}

}  // namespace units
