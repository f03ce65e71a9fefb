// Digests against published test vectors, fed whole and in pieces.
#include "internal/pkg/utils/digest.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace kv::utils {
namespace {

struct Vector {
  DigestKind kind;
  std::string input;
  const char* hex;
};

const std::string kMillionA(1000000, 'a');

const Vector kVectors[] = {
    {DigestKind::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {DigestKind::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {DigestKind::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {DigestKind::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {DigestKind::Sha256, kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {DigestKind::Sha3_512, "abc",
     "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf408d5a5"
     "6592f8274eec53f0"},
    {DigestKind::Sha3_512, "",
     "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e3"
     "01758586281dcd26"},
};

TEST(DigestTest, PublishedVectorsWholeAndInPiecesAndAfterARestart) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(DigestHex(v.kind, v.input), v.hex) << v.input.size() << " bytes";
    // Pieces of an odd size cross every block boundary; the first message
    // finished, the same hasher starts over for the second.
    Hasher h(v.kind);
    h.update("something else");
    (void)h.hex();
    for (std::size_t at = 0; at < v.input.size(); at += 997) h.update(std::string_view(v.input).substr(at, 997));
    EXPECT_EQ(h.hex(), v.hex) << v.input.size() << " bytes in pieces";
  }
  EXPECT_EQ(Sha256Digest("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DigestTest, AFileIsDigestedAsItsBytesAndAMissingOneIsAnError) {
  char path[] = "/tmp/kv-digest-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Larger than the read buffer, so the file is read in more than one piece.
  const std::string bytes = kMillionA + kMillionA + "tail";
  std::ofstream(path, std::ios::binary) << bytes;
  auto digest = Sha256File(path);
  ::unlink(path);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, DigestHex(DigestKind::Sha256, bytes));

  auto missing = Sha256File(path);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(path), std::string::npos) << missing.error().message();
}

}  // namespace
}  // namespace kv::utils
