/*
 * Tests Scope and Machine with keys in a fresh temporary folder for each test. It checks folder
 * and key modes and owners, and the blob layout by opening a blob with the crypto library
 * directly. It also checks each way a blob fails to open, that keys are neither made by Unprotect
 * nor replaced when damaged or refused, that concurrent first uses agree on one key, and that
 * moving a Secret leaves its source empty.
 */
#include "platform/dpapi/dpapi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/crypto.h"

namespace zivo::platform::dpapi {
namespace {

namespace fs = std::filesystem;

// The bytes of a string, with no terminating NUL.
std::vector<uint8_t> V(std::string_view s) {
  return {s.begin(), s.end()};
}

// The whole file, or nothing when it cannot be opened.
std::vector<uint8_t> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class Dpapi : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dpapi_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
};

TEST_F(Dpapi, FirstProtectMakesTheKeyAndTheBlobHasItsLayout) {
  const Machine m(root_ + "/zivo-dpapi");
  auto blob = m.Protect(V("secret data"), V("label"));
  ASSERT_TRUE(blob) << blob.error().Text();

  struct stat st {};
  ASSERT_EQ(stat(m.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(stat((m.dir() + "/machine.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());

  // version 1, the nonce, then the AEAD output under the key file's bytes with the entropy as
  // associated data.
  ASSERT_EQ(blob->size(), 1 + 24 + 11 + 16u);
  EXPECT_EQ((*blob)[0], 1);
  const auto key_file = Slurp(m.dir() + "/machine.key");
  ASSERT_EQ(key_file.size(), 32u);
  base::Nonce24 nonce;
  std::copy_n(blob->begin() + 1, 24, nonce.begin());
  std::vector<uint8_t> plain(11);
  const auto label = V("label");
  // Opening with the key file's raw bytes shows that they are the AEAD key itself.
  ASSERT_TRUE(base::XChaChaPolyOpenTo(base::KeyView(key_file.data(), 32), nonce,
                                      std::span(*blob).subspan(25), plain, label));
  EXPECT_EQ(plain, V("secret data"));

  auto opened = m.Unprotect(*blob, V("label"));
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(std::vector<uint8_t>(opened->view().begin(), opened->view().end()), V("secret data"));

  // The same key again, a fresh nonce each time.
  auto second = m.Protect(V("secret data"), V("label"));
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *blob);
  EXPECT_EQ(Slurp(m.dir() + "/machine.key"), key_file);
}

TEST_F(Dpapi, ATemporaryKeyLeftByAKilledCreationIsRemoved) {
  const Machine m(root_ + "/zivo-dpapi");
  fs::create_directories(m.dir());
  fs::permissions(m.dir(), fs::perms::owner_all);
  // A leftover at machine.key.tmp must be removed by the first Protect and not taken as the key.
  std::ofstream(m.dir() + "/machine.key.tmp") << "half a key";
  ASSERT_TRUE(m.Protect(V("secret data"), V("label")));
  EXPECT_FALSE(fs::exists(m.dir() + "/machine.key.tmp"));
  EXPECT_EQ(Slurp(m.dir() + "/machine.key").size(), 32u);
}

TEST_F(Dpapi, BlobsThatDoNotOpen) {
  const Machine m(root_ + "/zivo-dpapi");
  const Machine other(root_ + "/other");
  auto blob = m.Protect(V("0123456789abcdef0123456789abcdef"), V("device"));
  ASSERT_TRUE(blob);
  ASSERT_TRUE(other.Protect(V("x"), V("device")));  // gives `other` a key of its own

  auto changed = [&](size_t at, uint8_t value) {
    auto b = *blob;
    b[at] = value;
    return b;
  };
  auto flipped = [&](size_t at) { return changed(at, (*blob)[at] ^ 0x01); };
  // Offsets into the 73-byte blob: byte 0 is the version, bytes 1 to 24 the nonce (5 falls inside
  // it), then 32 ciphertext bytes (30 falls there), and the last 16 bytes the tag. 40 bytes are
  // fewer than the 41 of overhead.
  struct Case {
    const char* name;
    const Machine* machine;
    std::vector<uint8_t> blob;
    std::string entropy;
    const char* want;
  } cases[] = {
      {"empty", &m, {}, "device", "too short"},
      {"shorter than nonce and tag", &m, std::vector<uint8_t>(blob->begin(), blob->begin() + 40),
       "device", "too short"},
      {"version 2", &m, changed(0, 2), "device", "unknown version"},
      {"nonce changed", &m, flipped(5), "device", "authentication failed"},
      {"ciphertext changed", &m, flipped(30), "device", "authentication failed"},
      {"tag changed", &m, flipped(blob->size() - 1), "device", "authentication failed"},
      {"other entropy", &m, *blob, "apiseed", "authentication failed"},
      {"no entropy", &m, *blob, "", "authentication failed"},
      {"other machine", &other, *blob, "device", "authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.machine->Unprotect(c.blob, V(c.entropy));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST_F(Dpapi, UnprotectNeverMakesAKey) {
  const Machine m(root_ + "/zivo-dpapi");
  auto blob = m.Protect(V("data"), V("l"));
  ASSERT_TRUE(blob);
  // Removing the folder removes the key, so Unprotect must fail and must not recreate the folder.
  fs::remove_all(m.dir());

  auto r = m.Unprotect(*blob, V("l"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "authentication failed");
  EXPECT_FALSE(fs::exists(m.dir()));
}

TEST_F(Dpapi, ADamagedKeyIsReportedNeverReplaced) {
  const Machine m(root_ + "/zivo-dpapi");
  ASSERT_TRUE(m.Protect(V("data"), V("l")));
  std::ofstream(m.dir() + "/machine.key", std::ios::trunc);  // zero bytes

  // Protect reports the empty key and leaves it empty rather than making a new one.
  auto p = m.Protect(V("data"), V("l"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "machine key has the wrong size");
  EXPECT_EQ(fs::file_size(m.dir() + "/machine.key"), 0u);

  // A machine scope never makes its parent folder.
  auto missing_parent = Machine(root_ + "/none/zivo-dpapi").Protect(V("data"), V("l"));
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error().Text(),
            "create " + root_ + "/none/zivo-dpapi: No such file or directory");
}

// Eight threads race on the first Protect. If they made different keys, the blobs sealed under a
// key that was lost would not open.
TEST_F(Dpapi, ConcurrentFirstUsesMakeOneKey) {
  const Machine m(root_ + "/zivo-dpapi");
  constexpr int kThreads = 8;
  std::vector<std::vector<uint8_t>> blobs(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto b = m.Protect(V("shared"), V("l"));
        // A failed Protect leaves the blob empty, which then fails Unprotect as too short.
        if (b)
          blobs[i] = std::move(*b);
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    auto r = m.Unprotect(blobs[i], V("l"));
    ASSERT_TRUE(r) << r.error().Text();
  }
}

TEST_F(Dpapi, APrivateScopeUsesOnlyAKeyOfItsOwnUser) {
  const std::string dir = root_ + "/config/zivo";
  const Scope user({.dir = dir, .key_name = "seal.key", .private_key = true});
  // The missing parent is made, and the key is the user's alone.
  auto blob = user.Protect(V("h\xc3\xa9llo"), {});
  ASSERT_TRUE(blob) << blob.error().Text();
  struct stat st {};
  ASSERT_EQ(stat((dir + "/seal.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_TRUE(user.Unprotect(*blob, {}));

  const std::string key = dir + "/seal.key";
  struct Case {
    const char* name;
    std::function<bool()> spoil;  // false: the row cannot run here
    std::string want;
  } cases[] = {
      {"readable by the group", [&] { return chmod(key.c_str(), 0640) == 0; },
       key + ": open to other users (mode 640)"},
      {"readable by all", [&] { return chmod(key.c_str(), 0644) == 0; },
       key + ": open to other users (mode 644)"},
      {"another user's", [&] { return geteuid() == 0 && chown(key.c_str(), 65534, 65534) == 0; },
       key + ": owned by uid 65534, not this user"},
  };
  const auto good = Slurp(key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.spoil())
      continue;
    auto opened = user.Unprotect(*blob, {});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Text(), c.want);
    auto sealed = user.Protect(V("x"), {});
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().Text(), c.want);
    EXPECT_EQ(Slurp(key), good) << "a refused key is never replaced";
    // Restores owner and mode so that the next row starts from a good key.
    ASSERT_EQ(chown(key.c_str(), geteuid(), getegid()), 0);
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  }
  // After all rows the unchanged key still opens the first blob.
  ASSERT_TRUE(user.Unprotect(*blob, {}));
}

// A moved-from Secret reports size 0, both after move construction and after move assignment. c
// had 2 bytes and takes b's 4.
TEST(Secret, MoveLeavesNoCopy) {
  Secret a(4);
  a.mutable_view()[0] = 7;
  Secret b = std::move(a);
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): the point of the test
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b.view()[0], 7);
  Secret c(2);
  c = std::move(b);
  EXPECT_EQ(c.size(), 4u);
  EXPECT_EQ(b.size(), 0u);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace zivo::platform::dpapi
