/*
 * Tests every primitive declared in crypto.h against three kinds of reference: published vectors,
 * outputs of the library itself or of Python, and the code's own behaviour on tampered, short or
 * oversized input. Helpers at the top turn hex and text into byte vectors and unwrap Results. The
 * hand-written paths (ShortChaCha20, ShortPoly1305Tag, ChaChaPolyComposed) are checked byte for
 * byte against the library's stream, MAC and combined cipher, so a change that alters their output
 * shows up as a mismatch. Tests of key generation install a seeded or failing random source
 * through RandomOverride objects held for the test's body.
 */
#include "base/crypto/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/random/random.h"

namespace zivo::base {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads pairs of hex digits into bytes. The bound i + 1 < size drops an odd trailing digit, so
// "abc" gives the single byte 0xab.
Bytes Hex(std::string_view hex) {
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    // ADD_FAILURE rather than an ASSERT: ASSERT_* returns void and cannot be used in a lambda that
    // returns uint8_t. The bad digit counts as 0 and the test goes on, reporting the failure.
    ADD_FAILURE() << "bad hex digit " << c;
    return 0;
  };
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    // High digit shifted four places, then the low digit: "4a" gives 4 << 4 | 10 = 0x4a.
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// A fixed-size array from hex, for keys, nonces and signatures. A wrong length is a non-fatal
// failure, not an overflow.
template <size_t N>
std::array<uint8_t, N> HexArray(std::string_view hex) {
  Bytes b = Hex(hex);
  EXPECT_EQ(b.size(), N) << hex;
  std::array<uint8_t, N> out{};
  // Bounded by the shorter of N and the parsed length. A short string leaves zeros at the end; a
  // long one is cut at N bytes.
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

// The string's characters as bytes, without a terminating zero.
Bytes Text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
Bytes Repeat(uint8_t b, size_t n) {
  return Bytes(n, b);
}
// Counts up from `from` and wraps through the uint8_t cast, so Seq(250, 10) gives 250 to 255 and
// then 0 to 3.
Bytes Seq(uint8_t from, size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<uint8_t>(from + i);
  return out;
}

// Lowercase, two characters per byte, so results compare directly with the lowercase expected
// strings. An empty view gives "".
std::string ToHex(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += kDigits[x >> 4];
    s += kDigits[x & 15];
  }
  return s;
}

// The value of a call that must succeed; a failure ends the test with the error's text (gtest
// reports the exception).
template <class T>
T Must(Result<T> r) {
  // The Result is taken by value and its value moved out, so Must also unwraps move-only results
  // such as Hasher and the AEAD contexts.
  if (!r)
    throw std::runtime_error(r.error().Text());
  return std::move(*r);
}

// 114 bytes: one full 64-byte ChaCha20 block and a partial one of 50. It is the plaintext of the
// ChaCha20, AEAD and XChaCha vectors below.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

// --- Hashes and MACs -----------------------------------------------------------------------------

TEST(Sha256, Fips180Vectors) {
  struct Case {
    std::string input;
    std::string digest;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  // Each input is checked twice: the one-shot Sha256, then the incremental Hasher.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ToHex(Must(Sha256(Text(c.input)))), c.digest);

    // Fed in uneven pieces, and again after Final to show the hasher starts over.
    Hasher h = Must(Hasher::Sha256());
    // The same Hasher is used in both rounds. The second round gives the right digest only if
    // Final left it ready for a new message.
    for (int round = 0; round < 2; ++round) {
      Bytes in = Text(c.input);
      // Pieces of at most 7 bytes. "abc" goes in one piece of 3; the 56-byte input goes in eight
      // pieces of 7. The min keeps the last subspan inside the input.
      for (size_t i = 0; i < in.size(); i += 7) {
        ASSERT_TRUE(h.Update(ByteView(in).subspan(i, std::min<size_t>(7, in.size() - i))));
      }
      EXPECT_EQ(ToHex(Must(h.Final())), c.digest) << "round " << round;
    }
  }
}

// The case number only labels the trace. The list goes from 4 to 6. Cases 6 and 7 use a 131-byte
// key, longer than SHA-256's 64-byte block.
TEST(HmacSha256, Rfc4231) {
  struct Case {
    int number;
    Bytes key, data;
    std::string mac;
  } cases[] = {
      {1, Repeat(0x0b, 20), Text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {2, Text("Jefe"), Text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {3, Repeat(0xaa, 20), Repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {4, Seq(1, 25), Repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {6, Repeat(0xaa, 131), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, Repeat(0xaa, 131),
       Text("This is a test using a larger than block-size key and a larger than block-size "
            "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(ToHex(Must(HmacSha256(c.key, c.data))), c.mac);
  }
}

// The second check passes {a, none, bc}, whose concatenation is "abc". It must give the one-shot
// digest above, which shows that an empty part adds nothing.
TEST(Blake2s, Rfc7693) {
  EXPECT_EQ(ToHex(Must(Blake2s256(Text("abc")))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts hash as their concatenation, empty parts included.
  Bytes a = Text("a"), bc = Text("bc"), none;
  EXPECT_EQ(ToHex(Must(Blake2s256({a, none, bc}))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

// The self-test loop of RFC 7693 Appendix E over its input lengths (around the 64-byte block).
// The RFC's grand hash also takes unkeyed 16-, 20- and 28-byte digests, which OpenSSL 3.0's
// BLAKE2s cannot make, so the loop is split by the outputs we have, and the expected grand hashes
// were computed with Python's hashlib over the same sequences (whose generator, run over the full
// loop, gives the RFC's 6a411f08…1dfe).
Bytes SelfTestSeq(size_t len, uint32_t seed) {
  // A Fibonacci-like recurrence in 32-bit unsigned arithmetic, where wrap-around is defined. Each
  // step emits the top byte of the new sum. With seed 0 the first sums are 1, 2, 3, 5, whose top
  // bytes are all 0.
  uint32_t a = 0xDEAD4BAD * seed, b = 1;
  Bytes out(len);
  for (size_t i = 0; i < len; ++i) {
    const uint32_t t = a + b;
    a = b;
    b = t;
    out[i] = static_cast<uint8_t>(t >> 24);
  }
  return out;
}

// grand32 absorbs, for each length, the unkeyed digest and then the 32-byte keyed one, in that
// order; grand16 absorbs the 16-byte keyed MACs. The final digests cover the exact sequence of
// outputs, so a wrong byte, a different order or a skipped length changes them.
TEST(Blake2s, Rfc7693SelfTestLoop) {
  // Lengths on both sides of BLAKE2s's 64-byte block, including the empty input and a whole number
  // of blocks.
  const size_t lengths[] = {0, 3, 64, 65, 255, 1024};
  Hasher grand32 = Must(Hasher::Blake2s256());
  Hasher grand16 = Must(Hasher::Blake2s256());
  for (size_t len : lengths) {
    SCOPED_TRACE(len);
    // Each input is seeded by its own length. The keys are SelfTestSeq(32, 32) and SelfTestSeq(16,
    // 16), the same for every length.
    const Bytes in = SelfTestSeq(len, static_cast<uint32_t>(len));
    ASSERT_TRUE(grand32.Update(Must(Blake2s256(in))));
    ASSERT_TRUE(grand32.Update(Must(Blake2s256Keyed(SelfTestSeq(32, 32), in))));
    ASSERT_TRUE(grand16.Update(Must(Blake2s128Keyed(SelfTestSeq(16, 16), in))));
  }
  EXPECT_EQ(ToHex(Must(grand32.Final())),
            "caf4e0cc2111755c0b9672541eb947406ea171d4b62cb363cf80ab560214d804");
  EXPECT_EQ(ToHex(Must(grand16.Final())),
            "d194ac903e0179930267b98c7f1a6f0bd3b382ee8319c04561652e936d67023e");
}

// Expected values from Python: hashlib.blake2s(data, key=key, digest_size=16 / 32) and
// hmac.new(key, data, 'blake2s').
TEST(Blake2s, KeyedAndHmacAgainstPython) {
  // Each key is checked under three MACs: 16-byte keyed, 32-byte keyed and HMAC. The keys run from
  // 1 byte to 32, and the third case has an empty message.
  struct Case {
    Bytes key, data;
    std::string keyed16, keyed32, hmac;
  } cases[] = {
      {Seq(0, 32), Text("abc"), "61ba5f165c194692e09d12520cc4c74a",
       "a281f725754969a702f6fe36fc591b7def866e4b70173ece402fc01c064d6b65",
       "82623be5bc0a391b24dce53e67d028eff92d586de0485ac37822e597d049c74f"},
      {Text("k"), Text("The quick brown fox jumps over the lazy dog"),
       "0cf063ffd2faf26d23a88d82d35cd973",
       "e12d78ae15072ffa5b5c7464c8096a0ff57deab7489569d108c707b2f3756f5c",
       "0b4476b603ac9af1a1438d042961d232d382aed7993a535c3511ec27a7ff39e1"},
      {Seq(0, 16),
       {},
       "af4e5d3bb230e9ff9096ca6f7c501f76",
       "fcfc1128807d157b01adec1ebe0a0927e5ac0ea65000fcec0852218dbb147106",
       "d67e2a1de7fc43fd402a2822ee4028554a2a463d9982acf23b99a8bed44f2d9f"},
      {Repeat(0xff, 32), Seq(0, 200), "21ac6e70af0abb43c616f1dbb1c7bad5",
       "b2965e8cf5e59da7432a180eaa2933fffc4752edc898130b11a18e32abdc501e",
       "809764049e9bbceb1e75fdb8aa1609ca4252043690bec018f6e46beae319f0a1"},
  };
  // Traced by the key's hex; the four keys differ, so a failure names its case.
  for (const auto& c : cases) {
    SCOPED_TRACE(ToHex(c.key));
    EXPECT_EQ(ToHex(Must(Blake2s128Keyed(c.key, c.data))), c.keyed16);
    EXPECT_EQ(ToHex(Must(Blake2s256Keyed(c.key, c.data))), c.keyed32);
    EXPECT_EQ(ToHex(Must(HmacBlake2s(c.key, c.data))), c.hmac);
  }

  // An empty key and one longer than the 64-byte block (hashed first) are HMAC's own cases.
  EXPECT_EQ(ToHex(Must(HmacBlake2s({}, Text("abc")))),
            "4a79a31b10a8c34b7c89735b8088e6b810b4bad4f36d671b65ca2ea0914952bf");
  // A 100-byte key is longer than the 64-byte block, so HMAC hashes it first.
  EXPECT_EQ(ToHex(Must(HmacBlake2s(Seq(0, 100), Text("abc")))),
            "c1b751501db12b753069a918627b623179be55c8cc7ca5c4e14bdf32274ac656");
  // Two parts: the key derivation's HMAC(T0, T1 ‖ 0x02) shape.
  const Bytes one = {0x01}, t1 = Seq(0, 32);
  EXPECT_EQ(ToHex(Must(HmacBlake2s(Seq(0, 32), {one, t1}))),
            "d522fc4f1c0e94acf5fc48e5635644c101c6a77b7f88376a974c3e17061fa8d9");
  // Two parts "a" and "bc" under the first case's key must give that case's keyed16 value for
  // "abc", 61ba5f165c194692e09d12520cc4c74a.
  EXPECT_EQ(ToHex(Must(Blake2s128Keyed(Seq(0, 32), {Text("a"), Text("bc")}))),
            "61ba5f165c194692e09d12520cc4c74a");
}

// The MACs start from templates shared by the whole process; threads must not disturb each other.
TEST(Blake2s, MacsFromSeveralThreadsAtOnce) {
  // Four threads make 200 pairs of MACs each and compare them with the first case's values above.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&wrong] {
      for (int i = 0; i < 200; ++i) {
        auto hmac = HmacBlake2s(Seq(0, 32), Text("abc"));
        auto mac = Blake2s128Keyed(Seq(0, 32), Text("abc"));
        // Failures go into an atomic counter, checked once after all threads have joined, not
        // through assertions in the threads.
        if (!hmac || !mac ||
            ToHex(*hmac) != "82623be5bc0a391b24dce53e67d028eff92d586de0485ac37822e597d049c74f" ||
            ToHex(*mac) != "61ba5f165c194692e09d12520cc4c74a") {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// 0 and 33 are the lengths just outside 1 to 32. The error text must contain "keyed BLAKE2s", so
// rewording that message breaks this test.
TEST(Blake2s, KeyedRefusesKeyLengthsOutsideOneTo32) {
  for (size_t len : {0, 33}) {
    SCOPED_TRACE(len);
    auto r = Blake2s128Keyed(Bytes(len, 1), Text("abc"));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), testing::HasSubstr("keyed BLAKE2s"));
  }
}

// --- Key32 and comparison ------------------------------------------------------------------------

TEST(Key32, MoveLeavesSourceWipedAndComparesInConstantTime) {
  Key32 a(HexArray<32>("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"));
  // A copy taken before the move, to compare the moved-to keys against.
  const Key32 copy = a;
  Key32 b = std::move(a);
  // Reading the moved-from key is deliberate: the wipe on move is what is tested.
  EXPECT_TRUE(a.IsZero());  // NOLINT(bugprone-use-after-move): the wipe is the contract
  EXPECT_FALSE(b.IsZero());
  EXPECT_TRUE(b == copy);

  Key32 c;
  // Move assignment must wipe its source as well as move construction does.
  c = std::move(b);
  EXPECT_TRUE(b.IsZero());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(c == copy);
  // Flipping the low bit of the last byte must make the keys unequal, so the comparison reaches
  // byte 31.
  c.Mutable()[31] ^= 1;
  EXPECT_FALSE(c == copy);
  EXPECT_TRUE(Key32().IsZero());

  EXPECT_TRUE(ConstantTimeEqual(Text("abc"), Text("abc")));
  EXPECT_FALSE(ConstantTimeEqual(Text("abc"), Text("abd")));
  // Lengths 3 and 2 are unequal without any byte compared.
  EXPECT_FALSE(ConstantTimeEqual(Text("abc"), Text("ab")));
  // Two empty views are equal.
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
}

// --- X25519 --------------------------------------------------------------------------------------

TEST(X25519, Rfc7748Section52Vectors) {
  struct Case {
    std::string scalar, u, out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scalar);
    // Neither scalar is clamped and the second u has bit 255 set: both must be handled by X25519.
    Key32 shared = Must(X25519(HexArray<32>(c.scalar), HexArray<32>(c.u)));
    // ToHex takes the Key32 through its conversion to KeyView.
    EXPECT_EQ(ToHex(shared), c.out);
  }
}

// k and u both start as 9 followed by 31 zero bytes. Each round computes r = X25519(k, u), then u
// takes the old k and k takes r.
TEST(X25519, Rfc7748IteratedThousandTimes) {
  Bytes32 k{}, u{};
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    Key32 r = Must(X25519(k, u));
    // u must take k before k is overwritten by r; swapping these two lines changes every round
    // after the first.
    u = k;
    std::copy(r.begin(), r.end(), k.begin());
    // The value after one round is checked too, so an error is found without waiting for the
    // thousandth.
    if (i == 1) {
      EXPECT_EQ(ToHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(ToHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// Each side's private key with the other's public key must give the same shared secret. Both
// public keys are checked against the vectors first.
TEST(X25519, Rfc7748Section61DiffieHellman) {
  const auto alice =
      HexArray<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = HexArray<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Bytes32 alice_pub = Must(X25519PublicKey(alice));
  const Bytes32 bob_pub = Must(X25519PublicKey(bob));
  EXPECT_EQ(ToHex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(ToHex(Must(X25519(alice, bob_pub))), shared);
  EXPECT_EQ(ToHex(Must(X25519(bob, alice_pub))), shared);
}

TEST(X25519, LowOrderPeerKeysGiveTheZeroSecretSentinel) {
  const auto priv =
      HexArray<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // Every entry, masked to 255 bits and reduced mod p, is 0, 1 or a point of order 8. The last
  // entry is 0 once bit 255 is masked. Each gives an all-zero product.
  const std::string keys[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
      "0000000000000000000000000000000000000000000000000000000000000080",  // 0 with bit 255
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k);
    auto r = X25519(priv, HexArray<32>(k));
    // Fatal, since r.error() is read on the next line and is only there on failure.
    ASSERT_FALSE(r);
    // Is() tests for the sentinel itself rather than the text, so callers can tell a low-order
    // peer from a library failure.
    EXPECT_TRUE(Is(r.error(), kErrZeroSharedSecret)) << r.error().Text();
  }
}

TEST(X25519, NewPrivateKeyIsClampedAndDrawnFromTheSecureSource) {
  // Seed 7 makes the "secure" bytes reproducible, so the same seed must give the same key.
  SeededRandom seeded(7);
  RandomOverride use(&seeded, nullptr);
  Key32 a = Must(NewPrivateKey());
  // Clamping ANDs byte 0 with 248, which clears its low three bits.
  EXPECT_EQ(a.data()[0] & 7, 0);
  // Byte 31 is ANDed with 127 and ORed with 64, which leaves its top two bits as 01, so masking
  // with 0xc0 gives 0x40.
  EXPECT_EQ(a.data()[31] & 0xc0, 0x40);

  SeededRandom again(7);
  RandomOverride use_again(&again, nullptr);
  // A fresh source with the same seed gives an equal key, which shows the key was drawn from the
  // installed source.
  EXPECT_TRUE(Must(NewPrivateKey()) == a);

  Bytes32 raw;
  raw.fill(0xff);
  // All 0xff: byte 0 becomes 0xff & 248 = 0xf8, byte 31 becomes 0xff & 127 = 0x7f, and ORing 64
  // leaves it 0x7f. The other bytes stay 0xff.
  ClampPrivateKey(raw);
  EXPECT_EQ(ToHex(raw), "f8ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
}

TEST(X25519, SecureSourceFailureIsReturned) {
  // A source whose Fill always fails, installed in place of the seeded one.
  struct Failing final : SecureRandom {
    Result<void> Fill(std::span<uint8_t>) override { return Fail("no entropy"); }
  } failing;
  RandomOverride use(&failing, nullptr);
  auto r = NewPrivateKey();
  ASSERT_FALSE(r);
  // The text must come through unchanged, so NewPrivateKey passes on the source's error as it is.
  EXPECT_EQ(r.error().Text(), "no entropy");
}

// --- Ed25519 -------------------------------------------------------------------------------------

TEST(Ed25519, Rfc8032Section71) {
  struct Case {
    int number;
    std::string seed, pub, message, sig;
  } cases[] = {
      {1, "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701"
       "cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {2, "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d"
       "0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {3, "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f7609"
       "84dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const auto pub = HexArray<32>(c.pub);
    // Case 1's message is empty, so Hex gives an empty vector.
    const Bytes msg = Hex(c.message);
    auto sig = HexArray<64>(c.sig);
    // The seed is held in a Key32, as the header asks callers to keep it.
    const Key32 seed(HexArray<32>(c.seed));
    auto derived = Ed25519PublicKey(seed);
    ASSERT_TRUE(derived) << derived.error().Text();
    EXPECT_EQ(*derived, pub);
    // Pure Ed25519 is deterministic: the published signature, byte for byte.
    auto signed_ = Ed25519Sign(seed, msg);
    ASSERT_TRUE(signed_) << signed_.error().Text();
    EXPECT_EQ(*signed_, sig);
    auto ok = Ed25519Verify(pub, msg, sig);
    EXPECT_TRUE(ok) << ok.error().Text();

    // One flipped bit in R, in S, or in the message is refused.
    for (size_t bit : {size_t{0}, size_t{8 * 40 + 3}}) {
      auto bad = sig;
      // Flips one bit: bit / 8 picks the byte and bit % 8 the bit within it.
      bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
      auto r = Ed25519Verify(pub, msg, bad);
      ASSERT_FALSE(r) << "bit " << bit;
      EXPECT_TRUE(Is(r.error(), kErrBadSignature)) << r.error().Text();
    }
    Bytes other = msg;
    // The message with one zero byte appended; the signature must fail for it too.
    other.push_back(0);
    auto r = Ed25519Verify(pub, other, sig);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrBadSignature));
  }
}

// --- ChaCha20 ------------------------------------------------------------------------------------

constexpr char kSunscreenChaCha20[] =
    "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3"
    "571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab779"
    "37365af90bbf74a35be6b40b8eedf2785e42874d";

TEST(ChaCha20, Rfc8439Section242) {
  const auto key = HexArray<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto nonce = HexArray<12>("000000000000004a00000000");
  Bytes data = Text(kSunscreen);
  // Counter 1, as in the vector, so block 0 of the keystream is skipped.
  ASSERT_TRUE(ChaCha20Xor(key, nonce, 1, data));
  EXPECT_EQ(ToHex(data), kSunscreenChaCha20);

  // The stream continues across calls of uneven length, and Start begins it again.
  ChaCha20 stream = Must(ChaCha20::Create());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Bytes piecewise = Text(kSunscreen);
    ASSERT_TRUE(stream.Start(key, nonce, 1));
    std::span<uint8_t> rest(piecewise);
    // The first four pieces add up to 64 bytes, ending exactly at a block boundary. The 100 is
    // clipped to the remaining 50.
    for (size_t n : {4, 12, 1, 47, 100}) {
      const size_t take = std::min(n, rest.size());
      ASSERT_TRUE(stream.Xor(rest.first(take)));
      rest = rest.subspan(take);
    }
    EXPECT_EQ(ToHex(piecewise), kSunscreenChaCha20);
  }
}

TEST(ShortChaCha20, Rfc8439Vectors) {
  const auto key = HexArray<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  ShortChaCha20 stream;
  stream.SetKey(key);

  // §2.3.2: one block as it is.
  Bytes block(64);
  stream.Start(HexArray<12>("000000090000004a00000000"), 1);
  stream.Xor(block);
  EXPECT_EQ(ToHex(block),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d7"
            "05d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");

  // §2.4.2, in pieces of uneven length, twice on one key.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Bytes piecewise = Text(kSunscreen);
    // Start alone, without a new SetKey, must begin the stream again on the same key.
    stream.Start(HexArray<12>("000000000000004a00000000"), 1);
    std::span<uint8_t> rest(piecewise);
    for (size_t n : {4, 12, 1, 47, 100}) {
      const size_t take = std::min(n, rest.size());
      stream.Xor(rest.first(take));
      rest = rest.subspan(take);
    }
    EXPECT_EQ(ToHex(piecewise), kSunscreenChaCha20);
  }
}

TEST(ShortChaCha20, SameStreamAsTheLibrary) {
  std::mt19937 gen(7);
  auto bytes = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b)
      x = static_cast<uint8_t>(gen());
    return b;
  };
  // One ShortChaCha20 is used for every length and given a new random key each time, so SetKey
  // must replace all earlier key state.
  ShortChaCha20 ours;
  // Lengths around one and two blocks (63, 64, 65), the empty input, and lengths that run into a
  // third and a fifth block.
  for (size_t length : {0, 1, 4, 16, 63, 64, 65, 148, 300}) {
    SCOPED_TRACE(length);
    std::array<uint8_t, 32> key;
    Nonce12 nonce;
    std::ranges::copy(bytes(32), key.begin());
    std::ranges::copy(bytes(12), nonce.begin());
    // A random starting block below 1000, so counters other than 0 and 1 are exercised.
    const uint32_t counter = gen() % 1000;
    Bytes expected = bytes(length);
    Bytes got = expected;
    // The library's one-shot ChaCha20 gives the reference bytes.
    ASSERT_TRUE(ChaCha20Xor(key, nonce, counter, expected));
    ours.SetKey(key);
    ours.Start(nonce, counter);
    ours.Xor(got);
    EXPECT_EQ(ToHex(got), ToHex(expected));
  }
}

TEST(ShortChaCha20, FirstBlocksAsTheLibraryGivesThem) {
  std::mt19937 gen(11);
  std::array<uint8_t, 32> key;
  for (auto& x : key)
    x = static_cast<uint8_t>(gen());
  ShortChaCha20 ours;
  ours.SetKey(key);
  // A stream is started and 10 bytes taken before any FirstBlocks call. At the end, the stream
  // must continue from byte 10.
  ours.Start(Nonce12{}, 0);
  Bytes before(10);
  ours.Xor(before);
  // Around the number computed at once: a short last group, one group, one and a bit.
  for (size_t count : {1, 7, 8, 9, 17}) {
    SCOPED_TRACE(count);
    std::vector<Nonce12> nonces(count);
    for (auto& nonce : nonces) {
      for (auto& x : nonce)
        x = static_cast<uint8_t>(gen());
    }
    std::vector<ShortChaCha20::Block> blocks(count);
    ours.FirstBlocks(nonces, blocks);
    for (size_t i = 0; i < count; ++i) {
      Bytes expected(64);
      // The reference for each nonce: block 0, taken as the keystream XORed into 64 zero bytes.
      ASSERT_TRUE(ChaCha20Xor(key, nonces[i], 0, expected));
      EXPECT_EQ(ToHex(blocks[i]), ToHex(expected)) << i;
    }
  }
  // The stream that was going on goes on.
  Bytes after(10), whole(20);
  ours.Xor(after);
  ASSERT_TRUE(ChaCha20Xor(key, Nonce12{}, 0, whole));
  // The 10 bytes from before and the 10 from after must together equal the first 20 bytes of the
  // stream.
  EXPECT_EQ(ToHex(before) + ToHex(after), ToHex(whole));
}

// --- ChaCha20-Poly1305 ---------------------------------------------------------------------------

TEST(ChaChaPoly, CounterNonceIsFourZeroBytesThenLittleEndian) {
  EXPECT_EQ(ToHex(CounterNonce(0)), "000000000000000000000000");
  // After four zero bytes, the counter's bytes are written low first: 0x0102030405060708 gives 08
  // 07 06 05 04 03 02 01.
  EXPECT_EQ(ToHex(CounterNonce(0x0102030405060708)), "000000000807060504030201");
}

// All fields are hex except the plaintext, which is kept as bytes so that text with non-ASCII
// bytes can be used directly.
struct AeadCase {
  const char* name;
  std::string key, nonce, aad;
  Bytes plaintext;
  std::string ciphertext, tag;
};

// A function-local static, built on first use. Its address stays the same for the life of the
// process, so it can serve as a test parameter.
const AeadCase& Rfc8439Section282() {
  static const AeadCase c{
      "RFC 8439 2.8.2",
      "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
      "070000004041424344454647",
      "50515253c0c1c2c3c4c5c6c7",
      Text(kSunscreen),
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92"
      "728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b"
      "4831d7bc3ff4def08e4b7a9de576d26586cec64b6116",
      "1ae10b594f09e26a7e902ecbd0600691"};
  return c;
}

// The decryption example of RFC 8439 A.5; its plaintext ends in U+201C / U+201D quotes.
const AeadCase& Rfc8439A5() {
  static const AeadCase c{
      "RFC 8439 A.5",
      "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0",
      "000000000102030405060708",
      "f33388860000000000004e91",
      Text("Internet-Drafts are draft documents valid for a maximum of six months and may be "
           "updated, replaced, or obsoleted by other documents at any time. It is inappropriate to "
           "use Internet-Drafts as reference material or to cite them other than as "
           "/\xe2\x80\x9cwork in progress./\xe2\x80\x9d"),
      "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d"
      "26b0bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1"
      "ff37c8559797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b"
      "5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04b3564eea"
      "1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a1049e617d91d36"
      "1094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b",
      "eead9d67890cbb22392336fea1851f38"};
  return c;
}

// The case's name, not the pointer's value, which would change the test's listed name with every
// build.
void PrintTo(const AeadCase* c, std::ostream* os) {
  *os << c->name;
}

// Parameterised on a pointer to the case, printed by name through PrintTo.
class ChaChaPolyVectors : public testing::TestWithParam<const AeadCase*> {};

TEST_P(ChaChaPolyVectors, SealAndOpenInPlace) {
  const AeadCase& c = *GetParam();
  const auto key = HexArray<32>(c.key);
  const auto nonce = HexArray<12>(c.nonce);
  const Bytes aad = Hex(c.aad);
  // The expected sealed buffer: ciphertext followed directly by the tag.
  const std::string sealed_hex = c.ciphertext + c.tag;

  // A reused context, re-keyed, and the one-shot form give the same bytes.
  ChaChaPoly aead = Must(ChaChaPoly::Create(Bytes32{}));
  // The context was created with an all-zero key. Passing only after SetKey shows that re-keying
  // replaces the key.
  ASSERT_TRUE(aead.SetKey(key));
  for (int form = 0; form < 2; ++form) {
    SCOPED_TRACE(form == 0 ? "context" : "one-shot");
    Bytes buf = c.plaintext;
    buf.resize(buf.size() + kTagSize + 5);  // spare room past the tag stays untouched
    // Form 0 uses the kept context, form 1 the one-shot function. Both must return plaintext
    // length plus 16 and write the same bytes.
    auto n = form == 0 ? aead.Seal(nonce, buf, c.plaintext.size(), aad)
                       : ChaChaPolySeal(key, nonce, buf, c.plaintext.size(), aad);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_EQ(*n, c.plaintext.size() + kTagSize);
    EXPECT_EQ(ToHex(ByteView(buf).first(*n)), sealed_hex);
    // The 5 spare bytes were zero from resize and must still be zero.
    EXPECT_EQ(ToHex(ByteView(buf).last(5)), "0000000000");

    // Opens a fresh copy of the expected bytes rather than buf, so Open does not depend on the
    // Seal just done.
    Bytes sealed = Hex(sealed_hex);
    auto m = form == 0 ? aead.Open(nonce, sealed, aad) : ChaChaPolyOpen(key, nonce, sealed, aad);
    ASSERT_TRUE(m) << m.error().Text();
    // Only the first *m bytes are plaintext; the tag bytes after them are left out of the
    // comparison.
    EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + *m), c.plaintext);
  }
}

TEST_P(ChaChaPolyVectors, OpenRefusesAnyChangeAndWipesWhatItDecrypted) {
  const AeadCase& c = *GetParam();
  const auto key = HexArray<32>(c.key);
  const auto nonce = HexArray<12>(c.nonce);
  const Bytes aad = Hex(c.aad);
  const Bytes sealed = Hex(c.ciphertext + c.tag);
  ChaChaPoly aead = Must(ChaChaPoly::Create(key));

  struct Tamper {
    // Each tamper changes one input: a ciphertext byte, the tag, the additional data or the nonce,
    // or it cuts the last byte.
    const char* what;
    std::function<void(Bytes& buf, Bytes& aad, Nonce12& nonce)> apply;
  } tampers[] = {
      {"ciphertext", [](Bytes& b, Bytes&, Nonce12&) { b[3] ^= 0x80; }},
      {"tag", [](Bytes& b, Bytes&, Nonce12&) { b.back() ^= 1; }},
      {"aad", [](Bytes&, Bytes& a, Nonce12&) { a[0] ^= 1; }},
      {"nonce", [](Bytes&, Bytes&, Nonce12& n) { n[11] ^= 1; }},
      {"truncated", [](Bytes& b, Bytes&, Nonce12&) { b.pop_back(); }},
  };
  for (const auto& t : tampers) {
    SCOPED_TRACE(t.what);
    // A fresh buffer, additional data and nonce for each tamper, so only one change is in play at
    // a time.
    Bytes buf = sealed, a = aad;
    Nonce12 n = nonce;
    t.apply(buf, a, n);
    auto r = aead.Open(n, buf, a);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrAuthFailed)) << r.error().Text();
    // The exact text is pinned, including the name of the failing call. A truncated input fails
    // with the same text.
    EXPECT_EQ(r.error().Text(), "EVP_DecryptFinal_ex: message authentication failed");
    // Only the bytes before the last 16 must be zero; the tag bytes are not examined.
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end() - kTagSize, [](uint8_t b) { return b == 0; }));
  }
  // The context is still good after refusals.
  Bytes buf = sealed;
  // The untouched message must still open on the same context after five refusals.
  EXPECT_TRUE(aead.Open(nonce, buf, aad));
}

// The name lambda relies on the order of the Values: index 0 is §2.8.2 and index 1 is A.5.
INSTANTIATE_TEST_SUITE_P(Rfc8439, ChaChaPolyVectors,
                         testing::Values(&Rfc8439Section282(), &Rfc8439A5()),
                         [](const auto& info) { return info.index == 0 ? "S282" : "A5"; });

// Either form of the context.
template <class Aead>
void CheckShortInputsAndBuffers() {
  const Bytes32 key{};
  Aead aead = Must(Aead::Create(key));
  // An empty plaintext (the handshake's "Empty" field) seals to a bare tag and opens to nothing.
  std::array<uint8_t, kTagSize> tag{};
  // An empty plaintext in a 16-byte buffer: Seal must return exactly the tag's length.
  ASSERT_EQ(Must(aead.Seal(CounterNonce(0), tag, 0)), kTagSize);
  EXPECT_EQ(Must(aead.Open(CounterNonce(0), tag)), 0u);

  // 15 bytes cannot hold a tag. The refusal is kErrAuthFailed, as for a forged message.
  std::array<uint8_t, 15> short_tag{};
  auto r = aead.Open(CounterNonce(0), short_tag);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrAuthFailed));

  std::array<uint8_t, 20> small{};
  // With 5, the 5 + 16 = 21 bytes needed exceed the 20-byte buffer. With 21, the plaintext itself
  // exceeds it.
  for (size_t plaintext_len : {5, 21}) {  // no room for the tag; more plaintext than buffer
    auto s = aead.Seal(CounterNonce(0), small, plaintext_len);
    ASSERT_FALSE(s);
    // A bad buffer size must not be reported as kErrAuthFailed, which would look like a forged
    // message.
    EXPECT_FALSE(Is(s.error(), kErrAuthFailed));
  }
}

TEST(ChaChaPoly, ShortInputsAndBuffers) {
  CheckShortInputsAndBuffers<ChaChaPoly>();
}

// Sealing a packet and then opening one uses the same context in both directions.
TEST(ChaChaPoly, AlternatesDirectionsOnOneContext) {
  const AeadCase& c = Rfc8439Section282();
  const auto key = HexArray<32>(c.key);
  const auto nonce = HexArray<12>(c.nonce);
  const Bytes aad = Hex(c.aad);
  ChaChaPoly aead = Must(ChaChaPoly::Create(key));
  // Three rounds of Seal and then Open on one context show that switching direction leaves no
  // state behind.
  for (int i = 0; i < 3; ++i) {
    Bytes buf = c.plaintext;
    buf.resize(buf.size() + kTagSize);
    ASSERT_TRUE(aead.Seal(nonce, buf, c.plaintext.size(), aad));
    EXPECT_EQ(ToHex(buf), c.ciphertext + c.tag);
    ASSERT_EQ(Must(aead.Open(nonce, buf, aad)), c.plaintext.size());
    // Cut to the plaintext's length; Open left it in the buffer's first bytes.
    buf.resize(c.plaintext.size());
    EXPECT_EQ(buf, c.plaintext);
  }
}

// --- Poly1305 in this library's code -------------------------------------------------------------

// RFC 8439 §2.5.2 and the test vectors of its appendix A.3 (#1, #5 to #11: the carries and the
// final reduction's edge cases). The tags were checked with an independent big-integer
// computation of the RFC's definition.
TEST(ShortPoly1305, Rfc8439Vectors) {
  // Each string is 16 bytes in hex, little-endian: r1 has value 1, r2 value 2, zero is all zeros
  // and ff all ones. A key is r followed by s.
  const std::string r1 = "01" + std::string(30, '0'), r2 = "02" + std::string(30, '0');
  const std::string zero = std::string(32, '0'), ff = std::string(32, 'f');
  const std::string r10 = "01000000000000000400000000000000";
  const std::string m10 =
      "e33594d7505e43b900000000000000003394d7505e4379cd010000000000000000000000000000000000000000"
      "00000001000000000000000000000000000000";
  struct Case {
    const char* what;
    std::string key, message, tag;
  } cases[] = {
      {"2.5.2", "85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b",
       ToHex(Text("Cryptographic Forum Research Group")), "a8061dc1305136c6c22b8baf0c0127a9"},
      {"A.3 #1", zero + zero, std::string(128, '0'), zero},
      {"A.3 #5", r2 + zero, ff, "03" + std::string(30, '0')},
      {"A.3 #6", r2 + ff, r2, "03" + std::string(30, '0')},
      {"A.3 #7", r1 + zero, ff + "f0" + std::string(30, 'f') + "11" + std::string(30, '0'),
       "05" + std::string(30, '0')},
      {"A.3 #8", r1 + zero,
       ff + "fb" +
           [] {
             // Builds the rest of the case's message: fifteen 0xfe bytes, then sixteen 0x01 bytes.
             std::string s;
             for (int i = 0; i < 15; ++i)
               s += "fe";
             for (int i = 0; i < 16; ++i)
               s += "01";
             return s;
           }(),
       zero},
      {"A.3 #9", r2 + zero, "fd" + std::string(30, 'f'), "fa" + std::string(30, 'f')},
      {"A.3 #10", r10 + zero, m10, "14000000000000005500000000000000"},
      {"A.3 #11", r10 + zero, m10.substr(0, 96), "13000000000000000000000000000000"},
  };
  // Each key is 32 bytes, r then s, passed straight to the function.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto key = HexArray<32>(c.key);
    EXPECT_EQ(ToHex(internal::ShortPoly1305Tag(key, Hex(c.message))), c.tag);
  }
}

// The library's Poly1305 as the reference: random keys and the largest r, random messages and
// messages of all ones, every length up to a few hundred bytes.
TEST(ShortPoly1305, SameTagsAsTheLibrary) {
  // The library's Poly1305 as an EVP_MAC, fetched once and re-keyed for every message.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  ASSERT_NE(mac, nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  ASSERT_NE(ctx, nullptr);
  Bytes32 keys[3];
  ASSERT_TRUE(Secure().Fill(keys[0]));
  // All ones. The top bits of r are cleared by Poly1305's clamping, so this gives the largest r
  // that can be used.
  keys[1].fill(0xff);
  ASSERT_TRUE(Secure().Fill(keys[2]));
  // r all ones with a random s.
  std::fill(keys[2].begin(), keys[2].begin() + 16, 0xff);
  Bytes message(400);
  for (const Bytes32& key : keys) {
    for (bool ones : {false, true}) {
      if (ones)
        std::fill(message.begin(), message.end(), 0xff);
      else
        ASSERT_TRUE(Secure().Fill(message));
      // Lengths 0 to 400, every one: whole and partial 16-byte blocks of all counts in that range.
      for (size_t len = 0; len <= message.size(); ++len) {
        SCOPED_TRACE(testing::Message() << len << " bytes, ones " << ones);
        Mac16 want{};
        size_t out = 0;
        // Re-initialised with the key for each message, since a Poly1305 key is used for one
        // message only.
        ASSERT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), nullptr), 1);
        ASSERT_EQ(EVP_MAC_update(ctx, message.data(), len), 1);
        ASSERT_EQ(EVP_MAC_final(ctx, want.data(), &out, want.size()), 1);
        // Fatal, so the first mismatch stops the test instead of reporting the same failure across
        // a few thousand lengths.
        ASSERT_EQ(internal::ShortPoly1305Tag(key, ByteView(message).first(len)), want);
      }
    }
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}

// --- ChaCha20-Poly1305 from its two parts --------------------------------------------------------

TEST_P(ChaChaPolyVectors, ComposedSealsAndOpensInPlace) {
  const AeadCase& c = *GetParam();
  const auto key = HexArray<32>(c.key);
  const auto nonce = HexArray<12>(c.nonce);
  const Bytes aad = Hex(c.aad);
  ChaChaPolyComposed aead = Must(ChaChaPolyComposed::Create(key));
  for (int round = 0; round < 2; ++round) {  // a context reused gives the same bytes
    SCOPED_TRACE(round);
    Bytes buf = c.plaintext;
    // The spare bytes are 0xa5 rather than zero, so a stray write of zeros past the tag is caught.
    buf.resize(buf.size() + kTagSize + 5, 0xa5);  // spare room past the tag stays untouched
    ASSERT_EQ(Must(aead.Seal(nonce, buf, c.plaintext.size(), aad)), c.plaintext.size() + kTagSize);
    EXPECT_EQ(ToHex(ByteView(buf).first(c.plaintext.size() + kTagSize)), c.ciphertext + c.tag);
    EXPECT_EQ(ToHex(ByteView(buf).last(5)), "a5a5a5a5a5");

    Bytes sealed = Hex(c.ciphertext + c.tag);
    ASSERT_EQ(Must(aead.Open(nonce, sealed, aad)), c.plaintext.size());
    EXPECT_EQ(Bytes(sealed.begin(), sealed.end() - kTagSize), c.plaintext);
  }
}

// Unlike ChaChaPoly's Open, which wipes what it decrypted, a refusal here must leave every byte of
// buf unchanged.
TEST_P(ChaChaPolyVectors, ComposedOpenRefusesAnyChangeAndLeavesTheBufferAsItWas) {
  const AeadCase& c = *GetParam();
  const auto key = HexArray<32>(c.key);
  const auto nonce = HexArray<12>(c.nonce);
  const Bytes aad = Hex(c.aad);
  const Bytes sealed = Hex(c.ciphertext + c.tag);
  ChaChaPolyComposed aead = Must(ChaChaPolyComposed::Create(key));

  struct Tamper {
    const char* what;
    std::function<void(Bytes& buf, Bytes& aad, Nonce12& nonce)> apply;
  } tampers[] = {
      {"ciphertext", [](Bytes& b, Bytes&, Nonce12&) { b[3] ^= 0x80; }},
      {"last ciphertext byte", [](Bytes& b, Bytes&, Nonce12&) { b[b.size() - kTagSize - 1] ^= 1; }},
      {"tag", [](Bytes& b, Bytes&, Nonce12&) { b.back() ^= 1; }},
      {"aad", [](Bytes&, Bytes& a, Nonce12&) { a[0] ^= 1; }},
      {"no aad", [](Bytes&, Bytes& a, Nonce12&) { a.clear(); }},
      {"nonce", [](Bytes&, Bytes&, Nonce12& n) { n[11] ^= 1; }},
      {"truncated", [](Bytes& b, Bytes&, Nonce12&) { b.pop_back(); }},
      {"extended", [](Bytes& b, Bytes&, Nonce12&) { b.push_back(0); }},
  };
  for (const auto& t : tampers) {
    SCOPED_TRACE(t.what);
    Bytes buf = sealed, a = aad;
    Nonce12 n = nonce;
    t.apply(buf, a, n);
    // A snapshot of buf after tampering, to show Open wrote nothing to it.
    const Bytes before = buf;
    auto r = aead.Open(n, buf, a);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrAuthFailed)) << r.error().Text();
    EXPECT_EQ(buf, before);
  }
  // The context is still good after refusals.
  Bytes buf = sealed;
  ASSERT_EQ(Must(aead.Open(nonce, buf, aad)), c.plaintext.size());
  EXPECT_EQ(Bytes(buf.begin(), buf.end() - kTagSize), c.plaintext);
}

void CheckSameBytesAsTheLibrarysCombinedCipher(ChaChaPolyComposed::ShortMac mac) {
  Bytes32 key;
  ASSERT_TRUE(Secure().Fill(key));
  ChaChaPolyComposed aead = Must(ChaChaPolyComposed::Create(key, mac));
  ChaChaPoly reference = Must(ChaChaPoly::Create(key));
  std::vector<size_t> lengths;
  // Every length from 0 to 2200, and then a few larger ones around 4096, 65536 and beyond.
  for (size_t n = 0; n <= 2200; ++n)
    lengths.push_back(n);
  for (size_t n : {4095, 4096, 4097, 65535, 65551, 200000})
    lengths.push_back(n);
  // No additional data, 32 bytes of it, and 13 bytes, which leave Poly1305 a partial 16-byte
  // block.
  Bytes aads[3] = {{}, Bytes(32), Bytes(13)};
  ASSERT_TRUE(Secure().Fill(aads[1]));
  ASSERT_TRUE(Secure().Fill(aads[2]));
  Bytes plain, ours, theirs;
  uint64_t counter = 0;
  for (size_t len : lengths) {
    for (const Bytes& aad : aads) {
      SCOPED_TRACE(testing::Message() << len << " bytes, " << aad.size() << " of aad");
      // Multiplying spreads the message number into every byte of the counter. The first nonce is
      // CounterNonce(0), since counter is read before it is incremented.
      const Nonce12 nonce = CounterNonce(counter++ * 0x0101010101010101u);
      plain.resize(len);
      ASSERT_TRUE(Secure().Fill(plain));
      ours = plain;
      ours.resize(len + kTagSize);
      theirs = ours;
      ASSERT_EQ(Must(aead.Seal(nonce, ours, len, aad)), len + kTagSize);
      ASSERT_EQ(Must(reference.Seal(nonce, theirs, len, aad)), len + kTagSize);
      // The composed seal and the reference seal must give identical bytes, tag included.
      ASSERT_EQ(ours, theirs);

      Bytes tampered = theirs;
      // counter has already been incremented, so the first flip is at 7919 % 16 = 15, the last tag
      // byte. The sealed size is at least 16, so the index is always inside the buffer.
      tampered[(counter * 7919) % tampered.size()] ^= 0x10;
      const Bytes before = tampered;
      auto refused = aead.Open(nonce, tampered, aad);
      ASSERT_FALSE(refused);
      ASSERT_TRUE(Is(refused.error(), kErrAuthFailed));
      // A refused message leaves the buffer exactly as it was.
      ASSERT_EQ(tampered, before);

      // The composed context opens the reference's output, so the two agree in the opening
      // direction as well.
      ASSERT_EQ(Must(aead.Open(nonce, theirs, aad)), len);
      ASSERT_TRUE(std::equal(plain.begin(), plain.end(), theirs.begin()));
    }
  }
}

// The library's own combined cipher as the reference, for every length a datagram can have and
// some past the composed form's first piece; without additional data (the transport), with the
// handshake's 32-byte hash, and with a length that leaves Poly1305 a partial block. One context
// serves every message, in both directions; whichever MAC short messages take.
TEST(ChaChaPolyComposed, SameBytesAsTheLibrarysCombinedCipher) {
  // Each short-MAC choice, so the measured choice and both fixed ones give the library's bytes.
  for (auto mac : {ChaChaPolyComposed::ShortMac::kMeasured, ChaChaPolyComposed::ShortMac::kLibrary,
                   ChaChaPolyComposed::ShortMac::kOwn}) {
    SCOPED_TRACE(testing::Message() << "short MAC " << static_cast<int>(mac));
    CheckSameBytesAsTheLibrarysCombinedCipher(mac);
  }
}

TEST(ChaChaPolyComposed, ShortInputsAndBuffers) {
  CheckShortInputsAndBuffers<ChaChaPolyComposed>();
}

// A context moved from is given up, and the one moved to goes on with the key.
TEST(ChaChaPolyComposed, MovesWithItsKey) {
  // first is moved into second, then second is move-assigned onto third, which had been created
  // with an all-zero key.
  const AeadCase& c = Rfc8439Section282();
  const auto key = HexArray<32>(c.key);
  const auto nonce = HexArray<12>(c.nonce);
  const Bytes aad = Hex(c.aad);
  ChaChaPolyComposed first = Must(ChaChaPolyComposed::Create(key));
  ChaChaPolyComposed second = std::move(first);
  ChaChaPolyComposed third = Must(ChaChaPolyComposed::Create(Bytes32{}));
  third = std::move(second);
  Bytes buf = c.plaintext;
  buf.resize(buf.size() + kTagSize);
  ASSERT_TRUE(third.Seal(nonce, buf, c.plaintext.size(), aad));
  // The vector's bytes show that third now holds the key first was created with.
  EXPECT_EQ(ToHex(buf), c.ciphertext + c.tag);
}

// --- XChaCha20-Poly1305 --------------------------------------------------------------------------

// draft-irtf-cfrg-xchacha-03 A.3.1.
TEST(XChaChaPoly, DraftA31) {
  const auto key = HexArray<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = HexArray<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  const Bytes aad = Hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plaintext = Text(kSunscreen);
  const std::string sealed =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda"
      "7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b23835"
      "65d3fff921f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";

  Bytes buf = plaintext;
  buf.resize(buf.size() + kTagSize);
  // The return value is plaintext length plus 16, which is the whole buffer.
  ASSERT_EQ(Must(XChaChaPolySeal(key, nonce, buf, plaintext.size(), aad)), buf.size());
  EXPECT_EQ(ToHex(buf), sealed);
  ASSERT_EQ(Must(XChaChaPolyOpen(key, nonce, buf, aad)), plaintext.size());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + plaintext.size()), plaintext);

  Bytes out(plaintext.size() + kTagSize);
  // SealTo writes into a separate buffer and must give the same bytes as sealing in place.
  ASSERT_EQ(Must(XChaChaPolySealTo(key, nonce, plaintext, out, aad)), out.size());
  EXPECT_EQ(ToHex(out), sealed);
  Bytes back(plaintext.size());
  ASSERT_EQ(Must(XChaChaPolyOpenTo(key, nonce, out, back, aad)), plaintext.size());
  EXPECT_EQ(back, plaintext);

  // One flipped bit in the first ciphertext byte.
  out[0] ^= 1;
  auto r = XChaChaPolyOpenTo(key, nonce, out, back, aad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrAuthFailed));
  // back still held the plaintext from the previous open; all zeros now shows that the refused
  // open wiped what it wrote.
  EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t b) { return b == 0; }));

  Bytes too_small(plaintext.size() + kTagSize - 1);
  // A buffer one byte short of plaintext plus tag is refused.
  EXPECT_FALSE(XChaChaPolySealTo(key, nonce, plaintext, too_small, aad));
  Bytes tiny(3);
  // Three bytes, shorter than a tag: refused as kErrAuthFailed, as ChaChaPoly's Open refuses 15
  // bytes.
  EXPECT_TRUE(Is(XChaChaPolyOpen(key, nonce, tiny).error(), kErrAuthFailed));
}

}  // namespace
}  // namespace zivo::base
