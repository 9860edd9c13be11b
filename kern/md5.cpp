/*
 * Computes the MD5 digest incrementally. update buffers input into 64-byte blocks and runs
 * transform on each full one. finish appends the padding and the bit length, then fixes the binary
 * digest and its lower-case hex form. Once finished_ is set, update and finish do nothing, so
 * hashing again requires reset. Words are read from and written to bytes little-endian.
 */
#include "kern/md5.h"

#include <cstring>

namespace {

// n stays within 4..23 here, so neither shift reaches 32.
inline uint32_t rotate_left(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

inline uint32_t load_le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// Per-step additive constants, floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t sine_table[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Rotation amounts by round and by step within each group of four.
constexpr int shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

}  // namespace

void md5_t::reset() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  // Counts bits, not bytes; (bit_count_ >> 3) & 63 is how many bytes wait in block_.
  bit_count_ = 0;
  std::memset(block_, 0, sizeof block_);
  std::memset(digest_, 0, sizeof digest_);
  finished_ = false;
  hex_[0] = '\0';
}

void md5_t::transform(const unsigned char* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);

  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  // Each step picks the round function and message word from its round: in round 1, step 16 uses
  // word (5*16+1)%16 = 1.
  for (int i = 0; i < 64; ++i) {
    int round = i / 16;
    uint32_t f;
    int k;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        k = i;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        k = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        k = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        k = (7 * i) % 16;
        break;
    }
    uint32_t rotated = rotate_left(a + f + sine_table[i] + x[k], shifts[round][i % 4]);
    // The four words rotate so that the freshly mixed value becomes b.
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void md5_t::update(const lstr_t& bytes) {
  if (finished_ || bytes.length == 0) return;
  const unsigned char* input = reinterpret_cast<const unsigned char*>(bytes.data);
  size_t remaining = bytes.length;
  size_t used = static_cast<size_t>((bit_count_ >> 3) & 63);
  // Counted before any data is consumed, so the early return below still records the bytes it
  // parks in block_.
  bit_count_ += static_cast<uint64_t>(remaining) << 3;

  // A partly filled block is completed first; input too short to complete it is only appended.
  if (used != 0) {
    size_t take = 64 - used;
    if (remaining < take) {
      std::memcpy(block_ + used, input, remaining);
      return;
    }
    std::memcpy(block_ + used, input, take);
    transform(block_);
    input += take;
    remaining -= take;
  }
  // Whole blocks are hashed straight from the caller's memory without copying.
  for (; remaining >= 64; input += 64, remaining -= 64) transform(input);
  if (remaining) std::memcpy(block_, input, remaining);
}

void md5_t::finish() {
  if (finished_) return;
  unsigned char length_bytes[8];
  // The length is captured before padding, as the padding's own update calls also raise
  // bit_count_.
  uint64_t bits = bit_count_;
  for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<unsigned char>(bits >> (8 * i));

  static const unsigned char padding[64] = {0x80};
  size_t used = static_cast<size_t>((bit_count_ >> 3) & 63);
  // Pads to 56 bytes mod 64 so the 8 length bytes end a block: with 3 bytes hashed the pad is 53,
  // with 60 it is 120-60=60, giving 128 bytes.
  size_t pad_length = used < 56 ? 56 - used : 120 - used;
  // These calls must run before finished_ is set, as update ignores input afterwards.
  update(lstr_t(pad_length, reinterpret_cast<const char*>(padding)));
  update(lstr_t(sizeof length_bytes, reinterpret_cast<const char*>(length_bytes)));

  for (int i = 0; i < 4; ++i) store_le32(digest_ + 4 * i, state_[i]);
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < digest_size; ++i) {
    hex_[2 * i] = digits[digest_[i] >> 4];
    hex_[2 * i + 1] = digits[digest_[i] & 15];
  }
  hex_[2 * digest_size] = '\0';
  finished_ = true;
}
