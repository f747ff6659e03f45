// Little-endian loads and stores on unaligned bytes, whatever the host's order.
#pragma once

#include <cstdint>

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

// Appends the value's `bytes` lowest bytes, lowest first, to a byte buffer: a std::string
// or a std::vector of bytes.
template <class Buffer>
void AppendLE(Buffer& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i, value >>= 8) out.push_back(static_cast<typename Buffer::value_type>(value & 0xFF));
}
template <class Buffer>
void AppendLE16(Buffer& out, uint16_t value) {
  AppendLE(out, value, 2);
}
template <class Buffer>
void AppendLE32(Buffer& out, uint32_t value) {
  AppendLE(out, value, 4);
}
template <class Buffer>
void AppendLE64(Buffer& out, uint64_t value) {
  AppendLE(out, value, 8);
}

}  // namespace platform
