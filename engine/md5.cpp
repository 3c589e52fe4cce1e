/*
 * The MD5 message digest (RFC 1321) and the exported mg_md5, which hashes a
 * list of texts into 32 lowercase hexadecimal characters. Digest
 * authentication and the passwords-file editor are its users.
 */
#include "engine.h"

#include <stdarg.h>
#include <stdint.h>
#include <string.h>

namespace {

// Between calls used stays below 64, because md5_update hashes the block as soon as it is full.
// length counts whatever passes through md5_update, padding included.
struct md5_state {
  uint32_t h[4];
  uint64_t length; /* bytes hashed so far */
  unsigned char block[64];
  size_t used; /* bytes waiting in block */
};

} /* namespace */

static void md5_init(md5_state *s);
static void md5_update(md5_state *s, const unsigned char *data, size_t len);
static void md5_final(md5_state *s, unsigned char out[16]);
static void md5_transform(uint32_t h[4], const unsigned char block[64]);

/* Per-round shift amounts and the constants floor(abs(sin(i + 1)) * 2^32). */
static const unsigned char md5_shift[64] = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

static const uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

static void md5_init(md5_state *s) {
  memset(s, 0, sizeof(*s));
  s->h[0] = 0x67452301;
  s->h[1] = 0xefcdab89;
  s->h[2] = 0x98badcfe;
  s->h[3] = 0x10325476;
}

// Mixes one 64-byte block into h. The four rounds of 16 steps differ in the function f and in the
// order g in which they read the words.
static void md5_transform(uint32_t h[4], const unsigned char block[64]) {
  uint32_t m[16];
  for (int i = 0; i < 16; i++) /* words are little-endian whatever the host */
    m[i] = (uint32_t)block[i * 4] | (uint32_t)block[i * 4 + 1] << 8 |
           (uint32_t)block[i * 4 + 2] << 16 | (uint32_t)block[i * 4 + 3] << 24;
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // The factors 5, 3 and 7 are odd, so each round reads each of the 16 words once. Here i =
      // 16, 17, 18 gives g = 1, 6, 11.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    uint32_t t = a + f + md5_k[i] + m[g];
    a = d;
    d = c;
    c = b;
    // Rotates t left. The shifts run from 4 to 23, so neither shift count reaches 32, which would
    // be undefined for a 32-bit value.
    b = b + (t << md5_shift[i] | t >> (32 - md5_shift[i]));
  }
  // The block's result is added to the earlier state, so each digest word depends on all blocks
  // before it.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

static void md5_update(md5_state *s, const unsigned char *data, size_t len) {
  s->length += len;
  while (len > 0) {
    // Takes what still fits: with 60 bytes waiting and 10 given, 4 complete the block and 6 start
    // the next one.
    size_t n = 64 - s->used;
    if (n > len) n = len;
    memcpy(s->block + s->used, data, n);
    s->used += n;
    data += n;
    len -= n;
    if (s->used == 64) {
      md5_transform(s->h, s->block);
      s->used = 0;
    }
  }
}

static void md5_final(md5_state *s, unsigned char out[16]) {
  // Must be read before the padding goes in, since md5_update adds the padding to length too.
  uint64_t bits = s->length * 8;
  static const unsigned char pad[64] = {0x80};
  // Pads until 8 bytes are left in a block. With 3 bytes waiting padlen is 53; with 56 waiting the
  // length no longer fits, so 64 bytes run into a further block. The result is 1 to 64, never more
  // than pad holds.
  size_t padlen = s->used < 56 ? 56 - s->used : 120 - s->used;
  md5_update(s, pad, padlen);
  unsigned char lenbytes[8];
  for (int i = 0; i < 8; i++) lenbytes[i] = (unsigned char)(bits >> (8 * i));
  // These 8 bytes fill the block exactly, so md5_update runs the last transform and nothing stays
  // waiting.
  md5_update(s, lenbytes, 8);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) out[i * 4 + j] = (unsigned char)(s->h[i] >> (8 * j));
}

// The arguments must end with a null pointer of pointer type. The texts are joined without a
// separator, so "ab", "c" and "a", "bc" give the same digest; callers pass ":" themselves where
// fields must stay apart.
void mg_md5(char buf[33], ...) {
  static const char hex[] = "0123456789abcdef";
  md5_state s;
  md5_init(&s);
  va_list ap;
  va_start(ap, buf);
  const char *p;
  while ((p = va_arg(ap, const char *)) != nullptr)
    md5_update(&s, (const unsigned char *)p, strlen(p));
  va_end(ap);
  unsigned char digest[16];
  md5_final(&s, digest);
  for (int i = 0; i < 16; i++) {
    // High half first: the byte 0xa7 becomes "a7".
    buf[i * 2] = hex[digest[i] >> 4];
    buf[i * 2 + 1] = hex[digest[i] & 15];
  }
  buf[32] = '\0';
}
