#include "base/crypto/chacha_key.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace zivo::base {

namespace {

constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
constexpr size_t kBlock = 64;
// RFC 8439 §2.8: the block counter is 32 bits and block 0 makes the Poly1305 key.
constexpr uint64_t kMaxText = (uint64_t{1} << 32) * kBlock - kBlock;

uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void Store64(uint8_t* p, uint64_t v) {
  std::memcpy(p, &v, 8);
}

void WipeWords(std::span<uint32_t> w) {
  Wipe(std::span(reinterpret_cast<uint8_t*>(w.data()), w.size_bytes()));
}

// The block function's input of RFC 8439 §2.3 with the counter word left for the caller.
struct State {
  uint32_t w[16];
  ~State() { WipeWords(w); }
  State(const std::array<uint32_t, 8>& key, const Nonce12& nonce) {
    std::copy_n(kSigma, 4, w);
    std::copy_n(key.begin(), 8, w + 4);
    w[12] = 0;
    w[13] = Load32(nonce.data());
    w[14] = Load32(nonce.data() + 4);
    w[15] = Load32(nonce.data() + 8);
  }
};

// --- Portable ------------------------------------------------------------------------------------

[[gnu::always_inline]] inline uint32_t Rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// Inlined so that the block's sixteen words stay in registers.
[[gnu::always_inline]] inline void QuarterRound(uint32_t& a, uint32_t& b, uint32_t& c,
                                                uint32_t& d) {
  a += b, d = Rotl(d ^ a, 16);
  c += d, b = Rotl(b ^ c, 12);
  a += b, d = Rotl(d ^ a, 8);
  c += d, b = Rotl(b ^ c, 7);
}

void BlockPortable(const State& s, uint32_t counter, uint8_t out[kBlock]) {
  uint32_t x[16];
  std::copy_n(s.w, 16, x);
  x[12] = counter;
  for (int i = 0; i < 10; ++i) {
    QuarterRound(x[0], x[4], x[8], x[12]);
    QuarterRound(x[1], x[5], x[9], x[13]);
    QuarterRound(x[2], x[6], x[10], x[14]);
    QuarterRound(x[3], x[7], x[11], x[15]);
    QuarterRound(x[0], x[5], x[10], x[15]);
    QuarterRound(x[1], x[6], x[11], x[12]);
    QuarterRound(x[2], x[7], x[8], x[13]);
    QuarterRound(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) {
    const uint32_t v = x[i] + (i == 12 ? counter : s.w[i]);
    std::memcpy(out + 4 * i, &v, 4);
  }
}

// XORs blocks `counter`, `counter` + 1, ... into data.
void XorPortable(const State& s, uint32_t counter, uint8_t* data, size_t n) {
  uint8_t ks[kBlock];
  for (size_t done = 0; done < n; done += kBlock, ++counter) {
    BlockPortable(s, counter, ks);
    const size_t take = std::min(kBlock, n - done);
    for (size_t i = 0; i < take; ++i)
      data[done + i] ^= ks[i];
  }
}

// Poly1305 in radix 2^64: h = h0 + h1·2^64 + h2·2^128, kept below 2^131 between blocks. r1 is a
// multiple of 4 after clamping, so the parts of a product at 2^128 and above fold back as
// multiples of s1 = 5·r1/4 (2^130 = 5 mod p).
using U128 = unsigned __int128;

struct Poly1305 {
  uint64_t r0, r1, s1, pad0, pad1;
  uint64_t h0 = 0, h1 = 0, h2 = 0;

  explicit Poly1305(const uint8_t key[32])
      : r0(Load64(key) & 0x0ffffffc0fffffff),
        r1(Load64(key + 8) & 0x0ffffffc0ffffffc),
        s1(r1 + (r1 >> 2)),
        pad0(Load64(key + 16)),
        pad1(Load64(key + 24)) {}

  // h = (h + 2^128·hibit + m) · r for each 16-byte block of m.
  void Blocks(const uint8_t* m, size_t blocks, uint64_t hibit = 1) {
    uint64_t a0 = h0, a1 = h1, a2 = h2;
    for (size_t i = 0; i < blocks; ++i, m += 16) {
      U128 t = U128{a0} + Load64(m);
      a0 = static_cast<uint64_t>(t);
      t = U128{a1} + Load64(m + 8) + static_cast<uint64_t>(t >> 64);
      a1 = static_cast<uint64_t>(t);
      a2 += static_cast<uint64_t>(t >> 64) + hibit;
      MulR(a0, a1, a2);
    }
    h0 = a0, h1 = a1, h2 = a2;
  }

  // (a0, a1, a2) ·= r, partly reduced.
  void MulR(uint64_t& a0, uint64_t& a1, uint64_t& a2) const {
    const U128 d0 = U128{a0} * r0 + U128{a1} * s1;
    U128 d1 = U128{a0} * r1 + U128{a1} * r0 + U128{a2 * s1};
    uint64_t d2 = a2 * r0;
    a0 = static_cast<uint64_t>(d0);
    d1 += static_cast<uint64_t>(d0 >> 64);
    a1 = static_cast<uint64_t>(d1);
    d2 += static_cast<uint64_t>(d1 >> 64);
    a2 = d2 & 3;
    const uint64_t c = (d2 & ~uint64_t{3}) + (d2 >> 2);
    U128 t = U128{a0} + c;
    a0 = static_cast<uint64_t>(t);
    t = U128{a1} + static_cast<uint64_t>(t >> 64);
    a1 = static_cast<uint64_t>(t);
    a2 += static_cast<uint64_t>(t >> 64);
  }

  // Whole blocks of `data`, then its last part zero-padded to 16 bytes (RFC 8439 §2.8).
  void Padded(const uint8_t* data, size_t n) {
    Blocks(data, n / 16);
    if (n % 16 != 0) {
      uint8_t last[16] = {};
      std::memcpy(last, data + n / 16 * 16, n % 16);
      Blocks(last, 1);
    }
  }

  void Lengths(uint64_t aad, uint64_t text) {
    uint8_t b[16];
    Store64(b, aad);
    Store64(b + 8, text);
    Blocks(b, 1);
  }

  void Final(uint8_t tag[16]) const {
    // h < 2p, so one conditional subtraction of p = 2^130 - 5 reduces it.
    U128 t = U128{h0} + 5;
    const uint64_t g0 = static_cast<uint64_t>(t);
    t = U128{h1} + static_cast<uint64_t>(t >> 64);
    const uint64_t g1 = static_cast<uint64_t>(t);
    const uint64_t g2 = h2 + static_cast<uint64_t>(t >> 64);
    const uint64_t use_g = 0 - (g2 >> 2);
    uint64_t f0 = (h0 & ~use_g) | (g0 & use_g);
    uint64_t f1 = (h1 & ~use_g) | (g1 & use_g);
    t = U128{f0} + pad0;
    f0 = static_cast<uint64_t>(t);
    f1 = f1 + pad1 + static_cast<uint64_t>(t >> 64);
    Store64(tag, f0);
    Store64(tag + 8, f1);
  }
};

// --- 512-bit vectors -----------------------------------------------------------------------------

#define ZIVO_VECTOR __attribute__((target("avx512f,avx512vl,avx512bw,avx512ifma")))
// g++ 12 takes the intrinsics' deliberately undefined pass-through operand for an uninitialised
// read once they are inlined at -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

bool VectorRuns() {
  static const bool runs =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512ifma");
  return runs;
}

// Lane j of x[i] is word i of block counter + j. Sixteen blocks in 512-bit lanes, or eight in
// 256-bit ones.
#define ZIVO_QR(add, xr, rol, a, b, c, d) \
  a = add(a, b);                          \
  d = rol(xr(d, a), 16);                  \
  c = add(c, d);                          \
  b = rol(xr(b, c), 12);                  \
  a = add(a, b);                          \
  d = rol(xr(d, a), 8);                   \
  c = add(c, d);                          \
  b = rol(xr(b, c), 7);
#define ZIVO_ROUNDS(add, xr, rol, x)                \
  for (int round = 0; round < 10; ++round) {        \
    ZIVO_QR(add, xr, rol, x[0], x[4], x[8], x[12])  \
    ZIVO_QR(add, xr, rol, x[1], x[5], x[9], x[13])  \
    ZIVO_QR(add, xr, rol, x[2], x[6], x[10], x[14]) \
    ZIVO_QR(add, xr, rol, x[3], x[7], x[11], x[15]) \
    ZIVO_QR(add, xr, rol, x[0], x[5], x[10], x[15]) \
    ZIVO_QR(add, xr, rol, x[1], x[6], x[11], x[12]) \
    ZIVO_QR(add, xr, rol, x[2], x[7], x[8], x[13])  \
    ZIVO_QR(add, xr, rol, x[3], x[4], x[9], x[14])  \
  }

ZIVO_VECTOR void XorBytes(uint8_t* data, const uint8_t* ks, size_t n) {
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i d = _mm512_loadu_si512(data + i);
    _mm512_storeu_si512(data + i, _mm512_xor_si512(d, _mm512_loadu_si512(ks + i)));
  }
  if (i < n) {
    const __mmask64 m = ~uint64_t{0} >> (64 - (n - i));
    const __m512i d = _mm512_maskz_loadu_epi8(m, data + i);
    const __m512i k = _mm512_maskz_loadu_epi8(m, ks + i);
    _mm512_mask_storeu_epi8(data + i, m, _mm512_xor_si512(d, k));
  }
}

// Sixteen blocks into ks (1024 bytes), lane j's words 12-15 (counter and nonce) from the
// registers given, the rest from s.
ZIVO_VECTOR void Blocks16(const State& s, __m512i w12, __m512i w13, __m512i w14, __m512i w15,
                          uint8_t* ks) {
  __m512i x[16], in[16];
  for (int i = 0; i < 12; ++i)
    in[i] = _mm512_set1_epi32(static_cast<int>(s.w[i]));
  in[12] = w12, in[13] = w13, in[14] = w14, in[15] = w15;
  for (int i = 0; i < 16; ++i)
    x[i] = in[i];
  ZIVO_ROUNDS(_mm512_add_epi32, _mm512_xor_si512, _mm512_rol_epi32, x)
  for (int i = 0; i < 16; ++i)
    x[i] = _mm512_add_epi32(x[i], in[i]);
  // Transposed so that each register holds one block: after the two unpack steps, 128-bit lane L
  // of x[4k + q] holds words 4k .. 4k + 3 of block 4L + q.
  __m512i t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(x[i], x[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(x[i], x[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    x[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
    x[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
    x[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
    x[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int q = 0; q < 4; ++q) {
    const __m512i ab_lo = _mm512_shuffle_i32x4(x[q], x[4 + q], 0x44);
    const __m512i ab_hi = _mm512_shuffle_i32x4(x[q], x[4 + q], 0xee);
    const __m512i cd_lo = _mm512_shuffle_i32x4(x[8 + q], x[12 + q], 0x44);
    const __m512i cd_hi = _mm512_shuffle_i32x4(x[8 + q], x[12 + q], 0xee);
    _mm512_storeu_si512(ks + kBlock * q, _mm512_shuffle_i32x4(ab_lo, cd_lo, 0x88));
    _mm512_storeu_si512(ks + kBlock * (4 + q), _mm512_shuffle_i32x4(ab_lo, cd_lo, 0xdd));
    _mm512_storeu_si512(ks + kBlock * (8 + q), _mm512_shuffle_i32x4(ab_hi, cd_hi, 0x88));
    _mm512_storeu_si512(ks + kBlock * (12 + q), _mm512_shuffle_i32x4(ab_hi, cd_hi, 0xdd));
  }
}

// 1024 bytes of keystream, blocks counter .. counter + 15, into ks.
ZIVO_VECTOR void Keystream16(const State& s, uint32_t counter, uint8_t* ks) {
  Blocks16(
      s,
      _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(counter)),
                       _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)),
      _mm512_set1_epi32(static_cast<int>(s.w[13])), _mm512_set1_epi32(static_cast<int>(s.w[14])),
      _mm512_set1_epi32(static_cast<int>(s.w[15])), ks);
}

// One block each of up to sixteen (nonce, counter) pairs under one key, each XORed into its
// `out` (n bytes, at most 64) or, for a key, copied there.
struct Lane {
  uint32_t counter;
  const Nonce12* nonce;
  uint8_t* out;
  uint32_t n;
  bool copy;
};

ZIVO_VECTOR void RunLanes(const State& s, const Lane* lanes, size_t count) {
  alignas(64) uint32_t w[4][16] = {};
  for (size_t j = 0; j < count; ++j) {
    w[0][j] = lanes[j].counter;
    w[1][j] = Load32(lanes[j].nonce->data());
    w[2][j] = Load32(lanes[j].nonce->data() + 4);
    w[3][j] = Load32(lanes[j].nonce->data() + 8);
  }
  alignas(64) uint8_t ks[16 * kBlock];
  Blocks16(s, _mm512_load_si512(w[0]), _mm512_load_si512(w[1]), _mm512_load_si512(w[2]),
           _mm512_load_si512(w[3]), ks);
  for (size_t j = 0; j < count; ++j) {
    if (lanes[j].copy) {
      std::memcpy(lanes[j].out, ks + kBlock * j, lanes[j].n);
    } else {
      XorBytes(lanes[j].out, ks + kBlock * j, lanes[j].n);
    }
  }
  Wipe(std::span(ks));
}

// Collects lanes and runs them sixteen at a time.
class LaneBatch {
 public:
  explicit LaneBatch(const State& s) : s_(s) {}
  ~LaneBatch() { Flush(); }
  void Add(const Lane& lane) {
    lanes_[count_++] = lane;
    if (count_ == 16)
      Flush();
  }
  void Flush() {
    if (count_ > 0)
      RunLanes(s_, lanes_, count_);
    count_ = 0;
  }

 private:
  const State& s_;
  Lane lanes_[16];
  size_t count_ = 0;
};

// 512 bytes, blocks counter .. counter + 7.
ZIVO_VECTOR void Keystream8(const State& s, uint32_t counter, uint8_t* ks) {
  __m256i x[16], in[16];
  for (int i = 0; i < 16; ++i)
    in[i] = _mm256_set1_epi32(static_cast<int>(s.w[i]));
  in[12] = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(counter)),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  for (int i = 0; i < 16; ++i)
    x[i] = in[i];
  ZIVO_ROUNDS(_mm256_add_epi32, _mm256_xor_si256, _mm256_rol_epi32, x)
  for (int i = 0; i < 16; ++i)
    x[i] = _mm256_add_epi32(x[i], in[i]);
  // As above with two 128-bit lanes: lane L of x[4k + q] holds words 4k .. 4k + 3 of block
  // 4L + q.
  __m256i t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm256_unpacklo_epi32(x[i], x[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(x[i], x[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    x[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    x[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    x[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    x[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int q = 0; q < 4; ++q) {
    for (int half = 0; half < 2; ++half) {  // words 0-7, then 8-15
      const __m256i a = x[8 * half + q], b = x[8 * half + 4 + q];
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(ks + kBlock * q + 32 * half),
                          _mm256_permute2x128_si256(a, b, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(ks + kBlock * (4 + q) + 32 * half),
                          _mm256_permute2x128_si256(a, b, 0x31));
    }
  }
}

// XORs the keystream from block `counter` into data, a run of sixteen or eight blocks at a time
// through `ks` (1024 bytes).
ZIVO_VECTOR void XorRuns(const State& s, uint32_t counter, uint8_t* data, size_t n, uint8_t* ks) {
  for (size_t done = 0; done < n;) {
    size_t got = 8 * kBlock;
    if (n - done > got) {
      got = 16 * kBlock;
      Keystream16(s, counter, ks);
    } else {
      Keystream8(s, counter, ks);
    }
    counter += static_cast<uint32_t>(got / kBlock);
    const size_t take = std::min(n - done, got);
    XorBytes(data + done, ks, take);
    done += take;
  }
}

// An AEAD message's first run of keystream, from block 0 (the Poly1305 key) on, into ks: as many
// blocks as the text of n bytes needs, up to sixteen. Returns the bytes made.
ZIVO_VECTOR size_t FirstRun(const State& s, size_t n, uint8_t* ks) {
  if (kBlock + n > 8 * kBlock) {
    Keystream16(s, 0, ks);
    return 16 * kBlock;
  }
  Keystream8(s, 0, ks);
  return 8 * kBlock;
}

// The text XORed with the first run after block 0, then with the runs after it.
ZIVO_VECTOR void XorAfterFirstRun(const State& s, uint8_t* ks, size_t got, uint8_t* data,
                                  size_t n) {
  const size_t take = std::min(n, got - kBlock);
  XorBytes(data, ks + kBlock, take);
  XorRuns(s, static_cast<uint32_t>(got / kBlock), data + take, n - take, ks);
}

// Poly1305 over whole blocks eight at a time, in radix 2^44 with the 52-bit multiply-add: lane j
// takes blocks j, j + 8, ... multiplied by r^8, and the last group by r^(8-j), so that the sum of
// the lanes is what one block after another gives. blocks is a multiple of 8.
struct Limbs44 {
  uint64_t l0, l1, l2;
};
constexpr uint64_t kMask44 = (uint64_t{1} << 44) - 1;
constexpr uint64_t kMask42 = (uint64_t{1} << 42) - 1;

Limbs44 To44(uint64_t h0, uint64_t h1, uint64_t h2) {
  return {h0 & kMask44, ((h0 >> 44) | (h1 << 20)) & kMask44, (h1 >> 24) | (h2 << 40)};
}

ZIVO_VECTOR __m512i Times20(__m512i v) {
  return _mm512_add_epi64(_mm512_slli_epi64(v, 4), _mm512_slli_epi64(v, 2));
}

// Lane j: limb of r^(8-j).
ZIVO_VECTOR __m512i Descending(const Limbs44 pow[9], uint64_t Limbs44::*limb) {
  return _mm512_setr_epi64(
      static_cast<long long>(pow[8].*limb), static_cast<long long>(pow[7].*limb),
      static_cast<long long>(pow[6].*limb), static_cast<long long>(pow[5].*limb),
      static_cast<long long>(pow[4].*limb), static_cast<long long>(pow[3].*limb),
      static_cast<long long>(pow[2].*limb), static_cast<long long>(pow[1].*limb));
}

ZIVO_VECTOR void PolyVector(Poly1305& p, const uint8_t* m, size_t blocks) {
  // r^1 .. r^8, partly reduced, as 44-bit limbs.
  Limbs44 pow[9];
  {
    uint64_t a0 = p.r0, a1 = p.r1, a2 = 0;
    pow[1] = To44(a0, a1, a2);
    for (int k = 2; k <= 8; ++k) {
      p.MulR(a0, a1, a2);
      pow[k] = To44(a0, a1, a2);
    }
  }
  const __m512i r8_0 = _mm512_set1_epi64(static_cast<long long>(pow[8].l0));
  const __m512i r8_1 = _mm512_set1_epi64(static_cast<long long>(pow[8].l1));
  const __m512i r8_2 = _mm512_set1_epi64(static_cast<long long>(pow[8].l2));
  const __m512i r8_s1 = Times20(r8_1), r8_s2 = Times20(r8_2);
  const __m512i rl_0 = Descending(pow, &Limbs44::l0), rl_1 = Descending(pow, &Limbs44::l1),
                rl_2 = Descending(pow, &Limbs44::l2);
  const __m512i rl_s1 = Times20(rl_1), rl_s2 = Times20(rl_2);

  const __m512i mask44 = _mm512_set1_epi64(static_cast<long long>(kMask44));
  const __m512i mask42 = _mm512_set1_epi64(static_cast<long long>(kMask42));
  const __m512i hibit = _mm512_set1_epi64(int64_t{1} << 40);
  const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  const __m512i odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  const __m512i zero = _mm512_setzero_si512();

  const Limbs44 h = To44(p.h0, p.h1, p.h2);
  __m512i h0 = _mm512_mask_set1_epi64(zero, 1, static_cast<long long>(h.l0));
  __m512i h1 = _mm512_mask_set1_epi64(zero, 1, static_cast<long long>(h.l1));
  __m512i h2 = _mm512_mask_set1_epi64(zero, 1, static_cast<long long>(h.l2));

  for (size_t g = 0; g < blocks; g += 8, m += 128) {
    const __m512i a = _mm512_loadu_si512(m), b = _mm512_loadu_si512(m + 64);
    const __m512i lo = _mm512_permutex2var_epi64(a, even, b);
    const __m512i hi = _mm512_permutex2var_epi64(a, odd, b);
    h0 = _mm512_add_epi64(h0, _mm512_and_si512(lo, mask44));
    h1 = _mm512_add_epi64(
        h1, _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)),
                             mask44));
    h2 = _mm512_add_epi64(h2, _mm512_or_si512(_mm512_srli_epi64(hi, 24), hibit));

    const bool last = g + 8 == blocks;
    const __m512i r0 = last ? rl_0 : r8_0, r1 = last ? rl_1 : r8_1, r2 = last ? rl_2 : r8_2;
    const __m512i s1 = last ? rl_s1 : r8_s1, s2 = last ? rl_s2 : r8_s2;

    __m512i d0lo = _mm512_madd52lo_epu64(zero, h0, r0);
    __m512i d0hi = _mm512_madd52hi_epu64(zero, h0, r0);
    __m512i d1lo = _mm512_madd52lo_epu64(zero, h0, r1);
    __m512i d1hi = _mm512_madd52hi_epu64(zero, h0, r1);
    __m512i d2lo = _mm512_madd52lo_epu64(zero, h0, r2);
    __m512i d2hi = _mm512_madd52hi_epu64(zero, h0, r2);
    d0lo = _mm512_madd52lo_epu64(d0lo, h1, s2);
    d0hi = _mm512_madd52hi_epu64(d0hi, h1, s2);
    d1lo = _mm512_madd52lo_epu64(d1lo, h1, r0);
    d1hi = _mm512_madd52hi_epu64(d1hi, h1, r0);
    d2lo = _mm512_madd52lo_epu64(d2lo, h1, r1);
    d2hi = _mm512_madd52hi_epu64(d2hi, h1, r1);
    d0lo = _mm512_madd52lo_epu64(d0lo, h2, s1);
    d0hi = _mm512_madd52hi_epu64(d0hi, h2, s1);
    d1lo = _mm512_madd52lo_epu64(d1lo, h2, s2);
    d1hi = _mm512_madd52hi_epu64(d1hi, h2, s2);
    d2lo = _mm512_madd52lo_epu64(d2lo, h2, r0);
    d2hi = _mm512_madd52hi_epu64(d2hi, h2, r0);

    // A high half sits 52 bits above its limb, 8 above the next one; the top one, at 2^140,
    // folds back as 5·2^10.
    __m512i t0 = _mm512_add_epi64(
        d0lo, _mm512_add_epi64(_mm512_slli_epi64(d2hi, 12), _mm512_slli_epi64(d2hi, 10)));
    __m512i t1 = _mm512_add_epi64(d1lo, _mm512_slli_epi64(d0hi, 8));
    __m512i t2 = _mm512_add_epi64(d2lo, _mm512_slli_epi64(d1hi, 8));
    t1 = _mm512_add_epi64(t1, _mm512_srli_epi64(t0, 44));
    t0 = _mm512_and_si512(t0, mask44);
    t2 = _mm512_add_epi64(t2, _mm512_srli_epi64(t1, 44));
    t1 = _mm512_and_si512(t1, mask44);
    const __m512i c = _mm512_srli_epi64(t2, 42);
    t2 = _mm512_and_si512(t2, mask42);
    t0 = _mm512_add_epi64(t0, _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));
    t1 = _mm512_add_epi64(t1, _mm512_srli_epi64(t0, 44));
    h0 = _mm512_and_si512(t0, mask44);
    h1 = t1;
    h2 = t2;
  }

  uint64_t a0 = static_cast<uint64_t>(_mm512_reduce_add_epi64(h0));
  uint64_t a1 = static_cast<uint64_t>(_mm512_reduce_add_epi64(h1));
  uint64_t a2 = static_cast<uint64_t>(_mm512_reduce_add_epi64(h2));
  a1 += a0 >> 44, a0 &= kMask44;
  a2 += a1 >> 44, a1 &= kMask44;
  const uint64_t c = a2 >> 42;
  a2 &= kMask42;
  a0 += c * 5;
  a1 += a0 >> 44, a0 &= kMask44;
  a2 += a1 >> 44, a1 &= kMask44;
  p.h0 = a0 | (a1 << 44);
  p.h1 = (a1 >> 20) | (a2 << 24);
  p.h2 = a2 >> 40;
}

// Below this many blocks the powers of r cost more than the lanes save.
constexpr size_t kVectorPolyBlocks = 32;

// Whole blocks, the vector form taking runs of eight when `vector` is set.
void WholeBlocks(Poly1305& p, bool vector, const uint8_t* m, size_t blocks) {
  if (vector && blocks >= 8) {
    const size_t first = blocks % 8;
    p.Blocks(m, first);
    PolyVector(p, m + 16 * first, blocks - first);
  } else {
    p.Blocks(m, blocks);
  }
}

// Poly1305 over the AEAD's input: aad, ciphertext, each zero-padded, then both lengths.
void Authenticate(ChaChaImpl impl, const uint8_t key[32], ByteView aad, const uint8_t* text,
                  size_t n, uint8_t tag[16]) {
  Poly1305 p(key);
  p.Padded(aad.data(), aad.size());
  const size_t whole = n / 16;
  WholeBlocks(p, impl == ChaChaImpl::kVector && whole >= kVectorPolyBlocks, text, whole);
  p.Padded(text + 16 * whole, n % 16);
  p.Lengths(aad.size(), n);
  p.Final(tag);
}

// XORs the keystream from block `counter` into data.
void Xor(ChaChaImpl impl, const State& s, uint32_t counter, uint8_t* data, size_t n) {
  if (impl == ChaChaImpl::kVector && n > 2 * kBlock) {
    alignas(64) uint8_t ks[16 * kBlock];
    XorRuns(s, counter, data, n, ks);
  } else {
    XorPortable(s, counter, data, n);
  }
}

// Seal and Open in one: the text is encrypted (seal) or checked and then decrypted (open); the
// tag is written to `tag` or compared with it. False when an open's tag does not match.
bool Aead(ChaChaImpl impl, const State& s, bool seal, ByteView aad, uint8_t* text, size_t n,
          uint8_t* tag) {
  alignas(64) uint8_t ks[16 * kBlock];
  uint8_t mac[16];
  bool ok = true;
  if (impl == ChaChaImpl::kVector) {
    const size_t got = FirstRun(s, n, ks);
    uint8_t poly_key[32];
    std::memcpy(poly_key, ks, sizeof poly_key);
    if (seal)
      XorAfterFirstRun(s, ks, got, text, n);  // which may make the runs after in ks
    Authenticate(impl, poly_key, aad, text, n, mac);
    Wipe(poly_key);
    ok = seal || ConstantTimeEqual(ByteView(mac), ByteView(tag, 16));
    if (!seal && ok)
      XorAfterFirstRun(s, ks, got, text, n);
  } else {
    BlockPortable(s, 0, ks);
    if (seal)
      XorPortable(s, 1, text, n);
    Authenticate(impl, ks, aad, text, n, mac);
    ok = seal || ConstantTimeEqual(ByteView(mac), ByteView(tag, 16));
    if (!seal && ok)
      XorPortable(s, 1, text, n);
  }
  if (seal)
    std::memcpy(tag, mac, 16);
  Wipe(std::span(ks, kBlock));
  return ok;
}

}  // namespace

ChaChaImpl BestChaChaImpl() {
  return VectorRuns() ? ChaChaImpl::kVector : ChaChaImpl::kPortable;
}

bool ChaChaImplRuns(ChaChaImpl impl) {
  return impl == ChaChaImpl::kPortable || VectorRuns();
}

void ChaCha20XorDirect(KeyView key, const Nonce12& nonce, uint32_t counter, std::span<uint8_t> data,
                       ChaChaImpl impl) {
  std::array<uint32_t, 8> words;
  for (size_t i = 0; i < 8; ++i)
    words[i] = Load32(key.data() + 4 * i);
  State s(words, nonce);
  WipeWords(words);
  Xor(ChaChaImplRuns(impl) ? impl : ChaChaImpl::kPortable, s, counter, data.data(), data.size());
}

Mac16 Poly1305Direct(KeyView one_time_key, ByteView message, ChaChaImpl impl) {
  Poly1305 p(one_time_key.data());
  const size_t whole = message.size() / 16;
  WholeBlocks(p, impl == ChaChaImpl::kVector && VectorRuns(), message.data(), whole);
  if (const size_t rest = message.size() % 16; rest != 0) {
    uint8_t last[16] = {};
    std::memcpy(last, message.data() + 16 * whole, rest);
    last[rest] = 1;
    p.Blocks(last, 1, 0);
  }
  Mac16 tag;
  p.Final(tag.data());
  return tag;
}

void ChaCha20XorEach(KeyView key, std::span<const ChaCha20Job> jobs, ChaChaImpl impl) {
  std::array<uint32_t, 8> words;
  for (size_t i = 0; i < 8; ++i)
    words[i] = Load32(key.data() + 4 * i);
  State s(words, Nonce12{});
  WipeWords(words);
  if (impl != ChaChaImpl::kVector || !VectorRuns()) {
    for (const ChaCha20Job& job : jobs) {
      State one(s);
      for (size_t i = 0; i < 3; ++i)
        one.w[13 + i] = Load32(job.nonce.data() + 4 * i);
      XorPortable(one, job.counter, job.data.data(), job.data.size());
    }
    return;
  }
  LaneBatch lanes(s);
  for (const ChaCha20Job& job : jobs) {
    uint32_t counter = job.counter;
    for (size_t at = 0; at < job.data.size(); at += kBlock, ++counter) {
      lanes.Add({counter, &job.nonce, job.data.data() + at,
                 static_cast<uint32_t>(std::min(kBlock, job.data.size() - at)), false});
    }
  }
}

ChaChaPolyKey::ChaChaPolyKey(KeyView key, ChaChaImpl impl)
    : impl_(ChaChaImplRuns(impl) ? impl : ChaChaImpl::kPortable) {
  for (size_t i = 0; i < 8; ++i)
    words_[i] = Load32(key.data() + 4 * i);
}

ChaChaPolyKey::~ChaChaPolyKey() {
  WipeWords(words_);
}
Result<size_t> ChaChaPolyKey::Seal(const Nonce12& nonce, std::span<uint8_t> buf,
                                   size_t plaintext_len, ByteView aad) const {
  if (buf.size() < kTagSize || plaintext_len > buf.size() - kTagSize) {
    return Fail("ChaCha20-Poly1305 seal: {} bytes of buffer for {} of plaintext and the tag",
                buf.size(), plaintext_len);
  }
  if (plaintext_len > kMaxText)
    return Fail("ChaCha20-Poly1305 seal: {} bytes is over the cipher's limit", plaintext_len);
  Aead(impl_, State(words_, nonce), true, aad, buf.data(), plaintext_len,
       buf.data() + plaintext_len);
  return plaintext_len + kTagSize;
}

Result<void> ChaChaPolyKey::SealEach(std::span<const Message> messages) const {
  for (const Message& m : messages) {
    if (m.buf.size() < kTagSize || m.plaintext_len > m.buf.size() - kTagSize ||
        m.plaintext_len > kMaxText) {
      return Fail("ChaCha20-Poly1305 seal: {} bytes of buffer for {} of plaintext and the tag",
                  m.buf.size(), m.plaintext_len);
    }
  }
  if (impl_ != ChaChaImpl::kVector) {
    for (const Message& m : messages)
      ZIVO_TRY(Seal(m.nonce, m.buf, m.plaintext_len));
    return {};
  }
  // The one-time keys of a group of messages, each made in its lane with the text's blocks.
  constexpr size_t kGroup = 32;
  uint8_t keys[kGroup][32];
  const State s(words_, Nonce12{});
  for (size_t first = 0; first < messages.size(); first += kGroup) {
    const auto group = messages.subspan(first, std::min(kGroup, messages.size() - first));
    {
      LaneBatch lanes(s);
      for (size_t i = 0; i < group.size(); ++i) {
        const Message& m = group[i];
        lanes.Add({0, &m.nonce, keys[i], 32, true});
        uint32_t counter = 1;
        for (size_t at = 0; at < m.plaintext_len; at += kBlock, ++counter) {
          lanes.Add({counter, &m.nonce, m.buf.data() + at,
                     static_cast<uint32_t>(std::min(kBlock, m.plaintext_len - at)), false});
        }
      }
    }
    for (size_t i = 0; i < group.size(); ++i) {
      const Message& m = group[i];
      Authenticate(impl_, keys[i], {}, m.buf.data(), m.plaintext_len,
                   m.buf.data() + m.plaintext_len);
    }
  }
  Wipe(std::span(&keys[0][0], sizeof keys));
  return {};
}

Result<size_t> ChaChaPolyKey::Open(const Nonce12& nonce, std::span<uint8_t> buf,
                                   ByteView aad) const {
  if (buf.size() < kTagSize)
    return Fail(Wrap(kErrAuthFailed, "ChaCha20-Poly1305 open"));
  const size_t len = buf.size() - kTagSize;
  if (len > kMaxText)
    return Fail(Wrap(kErrAuthFailed, "ChaCha20-Poly1305 open"));
  if (!Aead(impl_, State(words_, nonce), false, aad, buf.data(), len, buf.data() + len))
    return Fail(Wrap(kErrAuthFailed, "ChaCha20-Poly1305 open"));
  return len;
}

}  // namespace zivo::base
