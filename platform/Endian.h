// Little-endian loads and stores on unaligned bytes, whatever the host's order.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

inline uint64_t LoadLE(const void* p, int bytes) {
  const auto* b = static_cast<const uint8_t*>(p);
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | b[i];
  return value;
}
inline void StoreLE(void* p, uint64_t value, int bytes) {
  auto* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < bytes; ++i, value >>= 8) b[i] = static_cast<uint8_t>(value);
}

inline uint16_t LoadLE16(const void* p) { return static_cast<uint16_t>(LoadLE(p, 2)); }
inline uint32_t LoadLE32(const void* p) { return static_cast<uint32_t>(LoadLE(p, 4)); }
inline uint64_t LoadLE64(const void* p) { return LoadLE(p, 8); }
inline void StoreLE16(void* p, uint16_t value) { StoreLE(p, value, 2); }
inline void StoreLE32(void* p, uint32_t value) { StoreLE(p, value, 4); }
inline void StoreLE64(void* p, uint64_t value) { StoreLE(p, value, 8); }

inline void AppendLE32(std::string& out, uint32_t value) {
  char bytes[4];
  StoreLE32(bytes, value);
  out.append(bytes, sizeof bytes);
}
inline void AppendLE64(std::string& out, uint64_t value) {
  char bytes[8];
  StoreLE64(bytes, value);
  out.append(bytes, sizeof bytes);
}

}  // namespace platform
