// MD5 against the RFC 1321 test suite, streamed in pieces and read from files.
#include "platform/digest/Md5.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestServer.h"

namespace platform {
namespace {

// Checks the incremental hasher against fixed pairs of input and hex digest, then takes that same
// hasher as the reference for hashing whole files. The tests share only this constant table; those
// that need files make their own temporary folder.
struct Vector {
  const char* input;
  const char* hex;
};
constexpr Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5Test, MatchesKnownVectorsWholeAndInPieces) {
  for (const Vector& v : kRfc1321) {
    const std::string input = v.input;
    Md5 whole;
    whole.Update(input.data(), input.size());
    EXPECT_EQ(Md5Hex(whole.Final()), v.hex) << '"' << input << '"';

    // Single bytes make the hasher carry a partly filled block between calls: the 80-digit input
    // completes one 64-byte block and leaves 16 bytes for Final to pad.
    Md5 pieces;
    for (char c : input) pieces.Update(&c, 1);
    EXPECT_EQ(Md5Hex(pieces.Final()), v.hex) << '"' << input << "\" byte by byte";
  }
}

TEST(Md5Test, FinalStartsOver) {
  Md5 md5;
  md5.Update("abc", 3);
  // The digest is dropped because only the reset matters: if "abc" stayed in the state, the next
  // result would not be that of "a" alone.
  md5.Final();
  md5.Update("a", 1);
  EXPECT_EQ(Md5Hex(md5.Final()), "0cc175b9c0f1b6a831c399e269772661");
}

TEST(Md5OfFileTest, HashesFilesAcrossBlockBoundaries) {
  test_support::TempDir dir;
  // One block exactly, and one block plus one byte, of a known pattern: the streaming
  // digest over the same bytes is the reference.
  for (size_t size : {size_t{0}, size_t{64 * 1024}, size_t{64 * 1024 + 1}, size_t{1000003}}) {
    std::string bytes(size, '\0');
    // 251 does not divide 64 KiB, so the pattern is out of step at the boundary: byte 65536 is 25,
    // not 0, and a repeated or swapped block changes the digest.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    dir.Write("file", bytes);
    Md5 reference;
    reference.Update(bytes.data(), bytes.size());
    auto digest = Md5OfFile((dir.Path() / "file").string());
    ASSERT_TRUE(digest.ok()) << digest.error().Message();
    EXPECT_EQ(*digest, reference.Final()) << size << " bytes";
  }
  // A fixed digest ties the file path to a known answer, since the reference above would share any
  // error in Md5 itself.
  dir.Write("abc", "abc");
  EXPECT_EQ(Md5Hex(*Md5OfFile((dir.Path() / "abc").string())), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5OfFileTest, ErrorsNameThePath) {
  test_support::TempDir dir;
  auto missing = Md5OfFile((dir.Path() / "missing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().errnum, ENOENT);
  EXPECT_NE(missing.error().Message().find("missing"), std::string::npos);

  auto folder = Md5OfFile(dir.Path().string());  // opens, but read(2) gives EISDIR
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().errnum, EISDIR);
}

}  // namespace
}  // namespace platform
