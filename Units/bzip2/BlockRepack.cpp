#include "Units/bzip2/BlockRepack.h"

#include <bzlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Units/bzip2/BlockScanner.h"

namespace units::bzip2 {
namespace {

uint32_t CrcWithTail(const std::vector<uint8_t>& head, uint32_t tail) {
  std::vector<uint8_t> all = head;
  for (int shift = 24; shift >= 0; shift -= 8) all.push_back(static_cast<uint8_t>(tail >> shift));
  return BlockCrc(all.data(), all.size());
}

// Four bytes that, appended to `head`, give the CRC `target`. The CRC is affine in the
// appended bits, so a GF(2) basis of their 32 effects solves it.
uint32_t ForceCrc(const std::vector<uint8_t>& head, uint32_t target) {
  uint32_t base = CrcWithTail(head, 0);
  struct Row { uint32_t value = 0, choice = 0; };
  std::array<Row, 32> basis{};
  for (int j = 0; j < 32; ++j) {
    Row row{CrcWithTail(head, 1u << j) ^ base, 1u << j};
    for (int bit = 31; bit >= 0 && row.value; --bit) {
      if (!(row.value >> bit & 1)) continue;
      if (basis[bit].value == 0) {
        basis[bit] = row;
        break;
      }
      row.value ^= basis[bit].value;
      row.choice ^= basis[bit].choice;
    }
  }
  uint32_t want = target ^ base, choice = 0;
  for (int bit = 31; bit >= 0; --bit) {
    if (!(want >> bit & 1)) continue;
    if (basis[bit].value == 0) std::abort();  // four free bytes reach every CRC
    want ^= basis[bit].value;
    choice ^= basis[bit].choice;
  }
  return choice;
}

}  // namespace

void BitWriter::Put(uint64_t value, unsigned count) {
  acc_ = (acc_ << count) | (value & ((uint64_t{1} << count) - 1));
  pending_ += count;
  while (pending_ >= 8) {
    pending_ -= 8;
    out_.push_back(static_cast<uint8_t>(acc_ >> pending_));
  }
}

void BitWriter::Copy(const uint8_t* data, size_t size, uint64_t base, uint64_t from, uint64_t to) {
  while (from + 56 <= to) {
    Put(ReadBits(data, size, base, from, 56), 56);
    from += 56;
  }
  if (from < to) Put(ReadBits(data, size, base, from, static_cast<unsigned>(to - from)), static_cast<unsigned>(to - from));
}

void BitWriter::Flush() {
  if (pending_) Put(0, 8 - pending_);
}

void LeadIn::WriteTo(std::vector<uint8_t>& out, BitWriter& writer) const {
  out.insert(out.end(), bytes.begin(), bytes.end());
  if (bits % 8) writer.Put(partial >> (8 - bits % 8), static_cast<unsigned>(bits % 8));
}

namespace {

// The lead-in that attempt number `attempt` gives: small contents of different lengths
// compress to blocks of different lengths, so that some attempt ends at each phase.
std::optional<LeadIn> TryLeadIn(int level, unsigned attempt, std::optional<uint32_t> crc) {
  std::vector<uint8_t> content;
  uint32_t state = attempt * 2654435761u;
  for (unsigned i = 0; i <= attempt % 13; ++i) {
    state = state * 1103515245u + 12345u;
    content.push_back(static_cast<uint8_t>(32 + (state >> 16) % 95));
  }
  if (crc) {
    uint32_t tail = ForceCrc(content, *crc);
    for (int shift = 24; shift >= 0; shift -= 8) content.push_back(static_cast<uint8_t>(tail >> shift));
  }
  std::vector<char> packed(content.size() + 700);
  unsigned length = static_cast<unsigned>(packed.size());
  std::vector<char> source(content.begin(), content.end());
  // A block this small is encoded the same at every block size: compress with the
  // smallest (the least memory), then name the stream's block size in the header.
  if (BZ2_bzBuffToBuffCompress(packed.data(), &length, source.data(), static_cast<unsigned>(source.size()), 1, 0,
                               0) != BZ_OK) {
    std::abort();
  }
  packed[3] = static_cast<char>('0' + level);
  const auto* p = reinterpret_cast<const uint8_t*>(packed.data());
  uint32_t block_crc = static_cast<uint32_t>(ReadBits(p, length, 0, 80, 32));
  // The end marker and the combined CRC (equal to the only block's CRC) end in the last
  // byte, followed by 0..7 padding bits.
  uint64_t end_marker = 0;
  for (unsigned pad = 0; pad < 8 && !end_marker; ++pad) {
    uint64_t at = uint64_t{length} * 8 - pad - 80;
    if (ReadBits(p, length, 0, at, 48) == kEndMagic && ReadBits(p, length, 0, at + 48, 32) == block_crc) {
      end_marker = at;
    }
  }
  if (end_marker == 0 || (crc && block_crc != *crc)) std::abort();
  LeadIn lead;
  lead.bits = end_marker;
  lead.bytes.assign(p, p + end_marker / 8);
  unsigned phase = static_cast<unsigned>(end_marker % 8);
  lead.partial = phase ? static_cast<uint8_t>(p[end_marker / 8] & (0xFF00u >> phase)) : 0;
  lead.crc = block_crc;
  lead.output = content.size();
  return lead;
}

constexpr unsigned kAttempts = 4096;

[[noreturn]] void NoLeadIn(int level) {
  std::fprintf(stderr, "no bzip2 lead-in block for level %d\n", level);
  std::abort();
}

}  // namespace

LeadIn MakeLeadIn(int level, unsigned phase, std::optional<uint32_t> crc) {
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    std::optional<LeadIn> lead = TryLeadIn(level, attempt, crc);
    if (lead->bits % 8 == phase) return *lead;
  }
  NoLeadIn(level);
}

ResumePoint ResumeAt(int level, uint32_t combined, uint64_t bit, uint8_t byteAtBit) {
  const unsigned phase = static_cast<unsigned>(bit % 8);
  const LeadIn lead = MakeLeadIn(level, phase, combined);
  ResumePoint resume;
  resume.leadOutput = lead.output;
  BitWriter writer(resume.bytes);
  lead.WriteTo(resume.bytes, writer);
  if (phase) writer.Put(byteAtBit & (0xFFu >> phase), 8 - phase);
  return resume;
}

std::array<LeadIn, 8> MakeLeadIns(int level) {
  std::array<LeadIn, 8> leads;
  unsigned missing = 8;
  // The attempts that reach each phase with this library's encoder; the full search
  // below covers one that encodes differently.
  for (unsigned attempt : {35u, 33u, 10u, 0u, 1u, 6u, 3u, 18u}) {
    std::optional<LeadIn> lead = TryLeadIn(level, attempt, std::nullopt);
    LeadIn& slot = leads[lead->bits % 8];
    if (slot.bits) continue;
    slot = std::move(*lead);
    --missing;
  }
  for (unsigned attempt = 0; attempt < kAttempts && missing; ++attempt) {
    std::optional<LeadIn> lead = TryLeadIn(level, attempt, std::nullopt);
    LeadIn& slot = leads[lead->bits % 8];
    if (slot.bits) continue;
    slot = std::move(*lead);
    --missing;
  }
  if (missing) NoLeadIn(level);
  return leads;
}

}  // namespace units::bzip2
