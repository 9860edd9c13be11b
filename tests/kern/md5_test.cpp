#include "kern/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Sets the length count as if that many bytes had gone through; the block keeps the zeros a reset left in it.
struct md5_test_access {
  static void count_bytes(md5_t& md5, std::uint64_t bytes) { md5.bit_count_ = bytes << 3; }
};

namespace {

std::string md5_of(const std::string& bytes) {
  md5_t md5;
  md5.update(lstr_t(bytes.size(), bytes.data()));
  md5.finish();
  return md5.hex_digest();
}

TEST(md5, rfc1321_test_suite_and_block_edges) {
  struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // padding needs a second block from 56 bytes on; 64 bytes fill the first block exactly
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
  };
  for (auto& c : cases) EXPECT_EQ(c.digest, md5_of(c.message)) << '"' << c.message << '"';
}

TEST(md5, piecewise_updates_give_the_same_digest) {
  std::string message;
  for (int i = 0; i < 1000; ++i) message += static_cast<char>(i * 7 + i / 13);
  const std::string whole = md5_of(message);

  for (size_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 129u}) {
    md5_t md5;
    for (size_t at = 0; at < message.size(); at += piece)
      md5.update(lstr_t(std::min(piece, message.size() - at), message.data() + at));
    md5.finish();
    EXPECT_EQ(whole, md5.hex_digest()) << "pieces of " << piece;
  }
  // a piece that ends one byte short of a block, then one that crosses the boundary
  md5_t md5;
  md5.update(lstr_t(63, message.data()));
  md5.update(lstr_t(2, message.data() + 63));
  md5.update(lstr_t(message.size() - 65, message.data() + 65));
  md5.finish();
  EXPECT_EQ(whole, md5.hex_digest());
}

TEST(md5, states_before_and_after_finish) {
  md5_t md5;
  EXPECT_STREQ("", md5.hex_digest());
  EXPECT_EQ(std::vector<unsigned char>(16, 0), std::vector<unsigned char>(md5.digest(), md5.digest() + 16));

  md5.update("abc");
  EXPECT_STREQ("", md5.hex_digest());
  md5.finish();
  EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", md5.hex_digest());
  EXPECT_EQ(0x90, md5.digest()[0]);
  EXPECT_EQ(0x72, md5.digest()[15]);

  md5.update("more");
  md5.finish();
  EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", md5.hex_digest());

  md5.reset();
  EXPECT_STREQ("", md5.hex_digest());
  EXPECT_EQ(0, md5.digest()[0]);
  md5.update("a");
  md5.finish();
  EXPECT_STREQ("0cc175b9c0f1b6a831c399e269772661", md5.hex_digest());
}

TEST(md5, usable_through_the_hash_interface) {
  std::unique_ptr<if_hash_t> hash(new md5_t);
  hash->update("message digest");
  hash->finish();
  EXPECT_STREQ("f96b697d7cb7938d525a2f31aaf161d0", hash->hex_digest());
}

// 2^29 bytes are 2^32 bits, where a 32-bit length count would wrap. The count starts just below, so that eight
// bytes cross both the wrap and a block edge; the digest was worked out by an independent model of the algorithm with
// the same count and the same 59 zero bytes waiting in the block. A 32-bit count would give
// 4bbef38782d84680a82018563d449949.
TEST(md5, length_count_beyond_32_bits) {
  md5_t md5;
  md5_test_access::count_bytes(md5, (std::uint64_t{1} << 29) - 5);
  md5.update("abcdefgh");
  md5.finish();
  EXPECT_STREQ("a25e4e1764f966f6a7cfa585cfb02be4", md5.hex_digest());
}

}  // namespace
