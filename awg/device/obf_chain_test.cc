/*
 * Checks parsing and output of chains with a counting random source and a fixed clock, so every
 * expected byte can be written out. Outputs compares the bytes written for valid specs.
 * RandomLettersAndDigits traces the alphabet mapping, and NoTagIsNoChain covers texts without '<'.
 * Errors compares the joined error text for bad specs and checks the length bound.
 */
#include "awg/device/obf_chain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace awg::device {
namespace {

using namespace std::chrono;

// Fills with 0, 1, 2, ... so the mapping of each random byte is known.
class CountingRandom final : public zivo::base::SecureRandom {
 public:
  // next_ carries across calls on the same object, so later elements of one chain continue the
  // count; it wraps after 255.
  zivo::base::Result<void> Fill(std::span<uint8_t> out) override {
    for (uint8_t& b : out)
      b = next_++;
    return {};
  }

 private:
  uint8_t next_ = 0;
};

// 1700000000 s = 0x6553f100.
const system_clock::time_point kNow = system_clock::time_point(seconds(1700000000));

// A fresh CountingRandom per call makes each chain's random bytes start at 0.
std::vector<uint8_t> Output(const ObfChain& chain, std::vector<uint8_t> data = {}) {
  CountingRandom random;
  std::vector<uint8_t> out(chain.ObfuscatedLen(data.size()));
  EXPECT_TRUE(chain.Obfuscate(out, data, random, kNow));
  return out;
}

std::string Text(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

TEST(ObfChain, Outputs) {
  // "<r 16><t>" expects counter bytes 0..15 followed by the big-endian timestamp.
  std::vector<uint8_t> random16(16);
  for (int i = 0; i < 16; ++i)
    random16[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> with_time = random16;
  with_time.insert(with_time.end(), {0x65, 0x53, 0xf1, 0x00});

  struct Case {
    const char* text;
    std::vector<uint8_t> data;
    std::vector<uint8_t> want;
  } cases[] = {
      {"<b 0x0a0b>", {}, {0x0a, 0x0b}},
      {"<b 0A0b>", {}, {0x0a, 0x0b}},
      {"<b 01 02>", {}, {0x01}},
      {"junk<b   0xff\t>around<b 00>", {}, {0xff, 0x00}},
      {"<r 16><t>", {}, with_time},
      {"<dz 2>", {}, {0, 0}},
      {"<dz 2>", std::vector<uint8_t>(300), {0x01, 0x2c}},
      {"<dz 10>", std::vector<uint8_t>(258), {0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02}},
      {"<dz 0><rc 0><b 01>", {}, {0x01}},
      {"<d>", {1, 2, 3}, {1, 2, 3}},
      {"<d><ds>", {}, {}},
      {"<ds>", {'f', 'o'}, {'Z', 'm', '8'}},
      {"<ds>", {'f', 'o', 'o', 'b'}, {'Z', 'm', '9', 'v', 'Y', 'g'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto chain = NewObfChain(c.text);
    ASSERT_TRUE(chain) << chain.error().Text();
    // The chain must be non-null even when, as for "<d><ds>" with empty data, its output is empty.
    ASSERT_TRUE(*chain);
    EXPECT_EQ((*chain)->Spec(), c.text);
    EXPECT_EQ(Output(**chain, c.data), c.want);
  }
}

TEST(ObfChain, RandomLettersAndDigits) {
  // Bytes 0..59: letters a-z A-Z, then b mod 52 wraps to a-h; digits take b mod 10.
  auto chain = NewObfChain("<rc 60><rd 12>");
  ASSERT_TRUE(chain && *chain);
  // rd continues the counter at 60, so bytes 60..71 mod 10 give 0..9, then 0 and 1.
  std::string got = Text(Output(**chain));
  EXPECT_EQ(got,
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh"
            "012345678901");
}

TEST(ObfChain, NoTagIsNoChain) {
  // "closing > only" has a '>' but no '<', so no tag is found.
  for (const char* text : {"", "no brackets", "closing > only"}) {
    SCOPED_TRACE(text);
    auto chain = NewObfChain(text);
    ASSERT_TRUE(chain) << chain.error().Text();
    EXPECT_FALSE(*chain);
  }
}

TEST(ObfChain, Errors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"<b 0X0A0B>", "failed to build <b>: invalid hex digit at offset 1"},
      {"<b abc>", "failed to build <b>: odd amount of symbols"},
      {"<b>", "failed to build <b>: empty argument"},
      {"<b 0x>", "failed to build <b>: empty argument"},
      {"<r -1>", "failed to build <r>: length must not be negative, got -1"},
      {"<r>", "failed to build <r>: parsing \"\": invalid syntax"},
      {"<rd x>", "failed to build <rd>: parsing \"x\": invalid syntax"},
      {"<B 00>", "unknown tag <B>"},
      {"<x><>", "unknown tag <x>\nempty tag"},
      {"<x><>< \t>", "unknown tag <x>\nempty tag\nempty tag"},
      {"<x><><b 00", "missing enclosing >"},
      {"<r 65536>", "failed to build <r>: length must not exceed 65535, got 65536"},
      {"<dz 70000>", "failed to build <dz>: length must not exceed 65535, got 70000"},
      {"<r 65535><b 00>", "chain longer than 65535 bytes"},
      {"<x><r 40000><r 40000>", "unknown tag <x>\nchain longer than 65535 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto chain = NewObfChain(c.text);
    ASSERT_FALSE(chain);
    EXPECT_EQ(chain.error().Text(), c.error);
  }
  // 131072 hex digits decode to 65536 bytes, one past the element limit.
  std::string big = "<b " + std::string(2 * 65536, 'a') + ">";
  EXPECT_EQ(NewObfChain(big).error().Text(),
            "failed to build <b>: length must not exceed 65535, got 65536");
  // d and ds count as zero for empty data, so this chain sits exactly at the limit.
  auto max = NewObfChain("<r 65535><d><ds>");
  ASSERT_TRUE(max && *max);
  EXPECT_EQ((*max)->ObfuscatedLen(0), 65535u);
}

}  // namespace
}  // namespace awg::device
