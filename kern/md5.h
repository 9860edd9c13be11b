#pragma once

#include <cstddef>
#include <cstdint>

#include "kern/if_hash.h"

// RFC 1321 MD5; used to verify downloaded files against the digests the server announces.
class md5_t : public if_hash_t {
 public:
  static constexpr size_t digest_size = 16;

  md5_t() { reset(); }

  void reset() override;
  void update(const lstr_t& bytes) override;
  void finish() override;
  const unsigned char* digest() const override { return digest_; }
  const char* hex_digest() const override { return hex_; }

 private:
  friend struct md5_test_access;

  void transform(const unsigned char* block);

  uint32_t state_[4];
  // 64 bits so that files of 4 GiB and more hash correctly.
  uint64_t bit_count_;
  unsigned char block_[64];
  unsigned char digest_[digest_size];
  bool finished_;
  char hex_[2 * digest_size + 1];
};
