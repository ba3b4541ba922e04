/*
 * Tests the key store against temporary data folders and Proof() against fixed vectors. The
 * fixture makes a fresh temporary root per test, with dir_ as its not-yet-created Zivo subfolder.
 * StoreTest adds a machine scope under that root, so files sealed in one test never open in
 * another. Store tests cover creation, caching, folder modes, a read-only mount, races between
 * threads and between processes, seed offers, damaged files and folder errors. The rest check
 * known proof answers, that every proof input matters, refused rebind keys, and how DefaultDir
 * reads the environment.
 */
#include "service/keys/keys.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/base64/base64.h"
#include "base/random/random.h"

namespace zivo::keys {
namespace {

namespace fs = std::filesystem;

// The descriptor given to every store; with it the tests expect the folder at mode 0700 and the
// key files at 0600.
constexpr const char* kSDDL = "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";

// Parses hex digit pairs from the start into bytes; a trailing lone digit is ignored.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Lower-case hex, to compare proofs with the known answers.
std::string HexOf(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t x : b)
    out += fmt::format("{:02x}", x);
  return out;
}

// Reads a whole file as bytes; a missing file gives an empty vector.
std::vector<uint8_t> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes `data` over the file, truncating it; used to restore a saved key file or plant a damaged
// one.
void Put(const std::string& path, std::span<const uint8_t> data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// lstat, so a symlink reports its own mode; only the permission bits are returned.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Copies the key into a vector that gtest can compare and print.
std::vector<uint8_t> V(const base::Key32& k) {
  return {k.begin(), k.end()};
}

// A data folder and a machine scope of its own in a fresh temporary folder.
class KeysTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/keys_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // dir_ is not created here, so the store's first write has to make it.
    dir_ = root_ + "/Zivo";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Device() const { return dir_ + "/device.key"; }
  std::string API() const { return dir_ + "/api.key"; }

  std::string root_;
  std::string dir_;
  platform::dpapi::Machine machine_{"/nonexistent"};
  // The scope lives under root_, so TearDown removes it with everything else.
  void UseMachine(const std::string& name) {
    machine_ = platform::dpapi::Machine(root_ + "/" + name);
  }
};

class StoreTest : public KeysTest {
 protected:
  void SetUp() override {
    KeysTest::SetUp();
    UseMachine("zivo-dpapi");
  }
};

TEST_F(StoreTest, FirstUseMakesTheFolderAndTheKeyThenAnswersFromMemory) {
  Store store(dir_, kSDDL, machine_);
  auto pub = store.PublicKey();
  ASSERT_TRUE(pub) << pub.error().Text();
  EXPECT_EQ(pub->size(), 44u);
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(Device()), 0600u);
  // No temporary file is left beside the key.
  EXPECT_FALSE(fs::exists(Device() + ".tmp"));

  auto priv = store.PrivateKey();
  ASSERT_TRUE(priv);
  auto derived = base::X25519PublicKey(*priv);
  ASSERT_TRUE(derived);
  EXPECT_EQ(base::Base64Encode(*derived), *pub);

  const auto file = Slurp(Device());
  // With device.key gone, the cached key still answers and no new file appears: a store reads the
  // disk once.
  fs::remove(Device());
  auto cached = store.PublicKey();
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *pub);
  EXPECT_FALSE(fs::exists(Device()));

  // Another store of the same folder loads the file.
  Put(Device(), file);
  Store again(dir_, kSDDL, machine_);
  auto loaded = again.PublicKey();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, *pub);
  // Loading leaves the file byte for byte as it was.
  EXPECT_EQ(Slurp(Device()), file);
}

// A read changes no mode: a folder that lets others in is reported as such and left as it is; a
// creation gives the folder its mode back.
TEST_F(StoreTest, AFolderTooOpenFailsTheReadAndIsTightenedOnlyByAWrite) {
  std::string pub;
  {
    Store store(dir_, kSDDL, machine_);
    pub = store.PublicKey().value();
  }
  // Each mode grants some bit outside 0700, including execute-only bits for group or others; each
  // read fails and the mode stays unchanged.
  for (mode_t mode : {0755u, 0701u, 0710u, 0777u}) {
    SCOPED_TRACE(fmt::format("{:04o}", mode));
    ASSERT_EQ(chmod(dir_.c_str(), mode), 0);
    Store store(dir_, kSDDL, machine_);
    auto got = store.PublicKey();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(),
              fmt::format("{}: mode {:04o} is more open than 0700", dir_, mode));
    EXPECT_EQ(ModeOf(dir_), mode);
  }
  // 0500 has no bit outside 0700, so a folder narrower than the descriptor passes and keeps its
  // mode.
  for (mode_t mode : {0700u, 0500u}) {
    SCOPED_TRACE(fmt::format("{:04o}", mode));
    ASSERT_EQ(chmod(dir_.c_str(), mode), 0);
    Store store(dir_, kSDDL, machine_);
    auto got = store.PublicKey();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, pub);
    EXPECT_EQ(ModeOf(dir_), mode);
  }
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  Store store(dir_, kSDDL, machine_);
  // With api.key missing, the folder check is skipped and ensureDir() resets the folder to 0700.
  ASSERT_TRUE(store.APISeed({}));  // api.key is made: the folder is the service's again
  EXPECT_EQ(ModeOf(dir_), 0700u);
  // The device key is then read through a folder check that passes again.
  EXPECT_EQ(store.PublicKey().value(), pub);
}

// The data folder remounted read-only after a disk error: the keys it holds still answer.
TEST_F(StoreTest, AReadOnlyFolderGivesItsKeys) {
  std::string pub;
  std::vector<uint8_t> seed;
  {
    Store store(dir_, kSDDL, machine_);
    pub = store.PublicKey().value();
    seed = V(store.APISeed({}).value());
  }
  // The mount is done in a child, so the parent's view of the folder is untouched; exit code 77
  // means mount namespaces are not available here and the test is skipped.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A mount namespace of this child's own: the mount goes with it.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(77);
    // Binds the folder onto itself, then remounts that bind read-only, since MS_RDONLY takes
    // effect on a bind only through a remount.
    if (mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, dir_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      _exit(77);
    // Confirms the folder really refuses writes with EROFS before trusting the result; exit 2
    // marks a mount that did not take.
    if (access(dir_.c_str(), W_OK) == 0 || errno != EROFS)
      _exit(2);
    Store store(dir_, kSDDL, machine_);
    auto got = store.PublicKey();
    // api.key already exists, so this 32-byte offer must be ignored and nothing written.
    auto api = store.APISeed(std::vector<uint8_t>(32, 0xaa));
    _exit(got && *got == pub && api && V(*api) == seed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no mount namespace of our own here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The same seed on two fresh folders gives the same key, which shows the key comes from the
// overridable random source. The bit checks are X25519 clamping: byte 0's low three bits clear,
// byte 31's top bit clear and the next bit set.
TEST_F(KeysTest, FreshKeysAreClampedAndDrawnFromTheSecureSource) {
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE(seed);
    std::vector<uint8_t> keys[2];
    for (auto& key : keys) {
      // Each run starts from an empty root, so the key is created, not loaded.
      fs::remove_all(root_);
      ASSERT_TRUE(fs::create_directory(root_));
      UseMachine("zivo-dpapi");
      base::SeededRandom random(seed);
      base::RandomOverride override(&random, nullptr);
      Store store(dir_, kSDDL, machine_);
      auto priv = store.PrivateKey();
      ASSERT_TRUE(priv) << priv.error().Text();
      key = V(*priv);
    }
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_EQ(keys[0][0] & 7, 0);
    EXPECT_EQ(keys[0][31] & 0x80, 0);
    EXPECT_EQ(keys[0][31] & 0x40, 0x40);
  }
}

TEST_F(StoreTest, ConcurrentFirstUsesInThreadsMakeOneKey) {
  constexpr int kThreads = 8;
  Store shared(dir_, kSDDL, machine_);
  std::vector<std::string> answers(2 * kThreads);
  {
    // The jthreads join when the vector leaves this block, before the answers are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // Half share one store (its lock), half have a store each (the file's never-replace rule).
      threads.emplace_back([&, i] { answers[i] = shared.PublicKey().value_or("error"); });
      threads.emplace_back([&, i] {
        Store own(dir_, kSDDL, machine_);
        answers[kThreads + i] = own.PublicKey().value_or("error");
      });
    }
  }
  // A failing thread writes "error", which never equals a 44-character key.
  for (const auto& a : answers)
    EXPECT_EQ(a, answers[0]);
  EXPECT_EQ(answers[0].size(), 44u);
}

TEST_F(StoreTest, ConcurrentFirstUsesInProcessesMakeOneKey) {
  constexpr int kProcesses = 4;
  // One pipe shared by all children as a start signal, plus one pipe per child for its answer.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  struct Child {
    pid_t pid;
    int out;
  };
  std::vector<Child> children;
  for (int i = 0; i < kProcesses; ++i) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child closes its own copy of the write end; otherwise that copy would keep the read
      // below from ever reaching end of file.
      close(go[1]);
      close(out[0]);
      char c;
      (void)!read(go[0], &c, 1);  // returns at the parent's close, so all start together
      Store store(dir_, kSDDL, machine_);
      const std::string pub = store.PublicKey().value_or("error");
      (void)!write(out[1], pub.data(), pub.size());
      // _exit keeps the child from returning into the test and running the fixture's cleanup.
      _exit(0);
    }
    close(out[1]);
    children.push_back({pid, out[0]});
  }
  close(go[0]);
  close(go[1]);
  std::vector<std::string> answers;
  for (const auto& c : children) {
    char buf[64];
    // One read is enough for a 44-byte answer; a failed read gives an empty answer, which the
    // check below rejects.
    const ssize_t n = read(c.out, buf, sizeof buf);
    close(c.out);
    int status = 0;
    ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
    answers.emplace_back(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  // A store made after the race loads whichever file won, and every child must agree with it.
  Store store(dir_, kSDDL, machine_);
  auto pub = store.PublicKey();
  ASSERT_TRUE(pub) << pub.error().Text();
  EXPECT_EQ(pub->size(), 44u);
  for (const auto& a : answers)
    EXPECT_EQ(a, *pub);
}

TEST_F(StoreTest, APISeedAdoptsTheFirstOfferOnly) {
  std::vector<uint8_t> a(32, 0xaa);
  std::vector<uint8_t> b(32, 0xbb);
  {
    Store store(dir_, kSDDL, machine_);
    auto first = store.APISeed(a);
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(V(*first), a);
    EXPECT_EQ(ModeOf(API()), 0600u);
    // The cache answers, so a second offer to the same store changes nothing.
    auto later = store.APISeed(b);
    ASSERT_TRUE(later);
    EXPECT_EQ(V(*later), a);
  }
  // A new store loads the file, so the first offer also survives a restart.
  Store restarted(dir_, kSDDL, machine_);
  auto loaded = restarted.APISeed(b);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(V(*loaded), a);
  // The seed is a file of its own: the device key was never made.
  EXPECT_FALSE(fs::exists(Device()));
}

TEST_F(StoreTest, APISeedWithoutAnOfferIsRandomAndStored) {
  struct Case {
    const char* name;
    std::vector<uint8_t> offer;
  } cases[] = {{"none", {}}, {"31 bytes", std::vector<uint8_t>(31, 0xaa)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the folder makes each case create api.key.
    fs::remove_all(dir_);
    std::vector<uint8_t> seed;
    {
      Store store(dir_, kSDDL, machine_);
      auto s = store.APISeed(c.offer);
      ASSERT_TRUE(s) << s.error().Text();
      seed = V(*s);
    }
    // A 31-byte offer is too short to adopt, so the seed is random: not all zero and not starting
    // with the offer.
    EXPECT_NE(seed, std::vector<uint8_t>(32, 0));
    EXPECT_NE(std::vector<uint8_t>(seed.begin(), seed.begin() + 31), c.offer);
    Store restarted(dir_, kSDDL, machine_);
    // A later 32-byte offer must not replace the stored random seed.
    auto loaded = restarted.APISeed(std::vector<uint8_t>(32, 0xcc));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(V(*loaded), seed);
  }
}

// Key files that do not open fail every call and stay exactly as they are.
TEST_F(StoreTest, DamagedKeyFilesAreReportedNeverReplaced) {
  // Material: a device key and a seed of this machine, a device key of another machine.
  std::vector<uint8_t> device_blob, api_blob, foreign_blob;
  {
    Store store(dir_, kSDDL, machine_);
    ASSERT_TRUE(store.PublicKey());
    ASSERT_TRUE(store.APISeed({}));
    device_blob = Slurp(Device());
    api_blob = Slurp(API());
    platform::dpapi::Machine other(root_ + "/other-machine");
    const std::string other_dir = root_ + "/other";
    Store foreign(other_dir, kSDDL, other);
    ASSERT_TRUE(foreign.PublicKey());
    foreign_blob = Slurp(other_dir + "/device.key");
  }
  auto flipped = device_blob;
  // A single flipped bit inside the sealed blob must fail authentication.
  flipped[30] ^= 0x01;
  // 31 bytes sealed correctly under each file's label, so the unseal succeeds and only the size
  // check fails.
  const std::vector<uint8_t> seed31(31, 0x11);
  // The labels come from the same build settings, without the literal's terminating NUL.
  const std::vector<uint8_t> device_label(
      ZIVO_KEYS_DEVICE_LABEL, ZIVO_KEYS_DEVICE_LABEL + sizeof ZIVO_KEYS_DEVICE_LABEL - 1);
  const std::vector<uint8_t> api_label(ZIVO_KEYS_API_LABEL,
                                       ZIVO_KEYS_API_LABEL + sizeof ZIVO_KEYS_API_LABEL - 1);
  auto short_device = machine_.Protect(seed31, device_label);
  auto short_api = machine_.Protect(seed31, api_label);
  ASSERT_TRUE(short_device && short_api);

  struct Case {
    const char* name;
    bool device;
    std::vector<uint8_t> content;
    const char* want;
  } cases[] = {
      {"empty device.key", true, {}, "key file unreadable: empty"},
      {"another machine's key", true, foreign_blob, "key file unreadable: authentication failed"},
      {"the seed's file as device.key", true, api_blob,
       "key file unreadable: authentication failed"},
      {"one byte changed", true, flipped, "key file unreadable: authentication failed"},
      {"three bytes", true, {1, 2, 3}, "key file unreadable: too short"},
      {"31 bytes sealed", true, *short_device, "key file has the wrong size"},
      {"empty api.key", false, {}, "api key file unreadable: empty"},
      {"device.key as api.key", false, device_blob,
       "api key file unreadable: authentication failed"},
      {"31-byte seed sealed", false, *short_api, "api key file has the wrong size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    ASSERT_TRUE(fs::create_directory(dir_));
    // The folder is made 0700 by hand, so its check passes and each failure comes from the file.
    fs::permissions(dir_, fs::perms(0700));
    const std::string path = c.device ? Device() : API();
    Put(path, c.content);
    Store store(dir_, kSDDL, machine_);
    // Two calls, because a failure caches nothing: the second call reads the file again and fails
    // the same way.
    for (int call = 0; call < 2; ++call) {
      if (c.device) {
        auto pub = store.PublicKey();
        ASSERT_FALSE(pub);
        EXPECT_EQ(pub.error().Text(), c.want);
        // Prove fails with the device key's error, whatever the rebind key.
        auto proof = store.Prove(std::vector<uint8_t>(32, 9), "k", 1);
        ASSERT_FALSE(proof);
        EXPECT_EQ(proof.error().Text(), c.want);
      } else {
        auto seed = store.APISeed(std::vector<uint8_t>(32, 0xaa));
        ASSERT_FALSE(seed);
        EXPECT_EQ(seed.error().Text(), c.want);
      }
    }
    // The damaged file is left exactly as planted.
    EXPECT_EQ(Slurp(path), c.content);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
}

TEST_F(StoreTest, FolderErrors) {
  struct Case {
    const char* name;
    std::string dir;
    std::string sddl;
    std::string want;
  } cases[] = {
      {"unknown descriptor", dir_, "D:P(A;;GA;;;WD)",
       "bad SDDL: unsupported security descriptor \"D:P(A;;GA;;;WD)\""},
      {"missing parent", root_ + "/none/Zivo", kSDDL,
       "create " + root_ + "/none/Zivo: No such file or directory"},
      {"a file in its place", root_ + "/file", kSDDL, "open " + root_ + "/file: Not a directory"},
      {"a link in its place", root_ + "/link", kSDDL, "open " + root_ + "/link: Not a directory"},
  };
  // A plain file and a symlink to a real folder take the data folder's place; the link's target
  // must stay empty afterwards.
  std::ofstream(root_ + "/file") << "x";
  fs::create_directory(root_ + "/target");
  fs::create_symlink(root_ + "/target", root_ + "/link");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store store(c.dir, c.sddl, machine_);
    auto pub = store.PublicKey();
    ASSERT_FALSE(pub);
    EXPECT_EQ(pub.error().Text(), c.want);
    auto seed = store.APISeed({});
    ASSERT_FALSE(seed);
    EXPECT_EQ(seed.error().Text(), c.want);
  }
  EXPECT_TRUE(fs::is_empty(root_ + "/target"));
}

// RFC 7748 §6.1: Alice's private key as the device key, Bob's public key as the rebind key.
const std::vector<uint8_t> kAlicePrivate =
    Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const std::vector<uint8_t> kBobPublic =
    Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
constexpr const char* kAlicePublicText = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
constexpr const char* kAPIKey = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";

// Proof() with the fixed private key and, unless overridden, its matching public-key text.
base::Result<base::Key32> AliceProof(std::span<const uint8_t> rebind, std::string_view api_key,
                                     int64_t time, std::string_view pub = kAlicePublicText) {
  return Proof(base::KeyView(kAlicePrivate.data(), 32), rebind, api_key, time, pub);
}

TEST(Proof, KnownAnswer) {
  // The expected MACs cover the label's bytes, so they hold only for the default proof label.
  if (std::string_view(ZIVO_KEYS_PROOF_LABEL) != "zivo-rebind-v1")
    GTEST_SKIP() << "the answers below are for the default proof label";
  // python3 -c "
  // import hmac, hashlib
  // shared = bytes.fromhex('4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742')
  // pub = 'hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo='
  // api = 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8='
  // for ts in ('1700000000', '-5'):
  //   msg = 'zivo-rebind-v1\n' + api + '\n' + pub + '\n' + ts
  //   print(hmac.new(shared, msg.encode(), hashlib.sha256).hexdigest())"
  // (the shared secret is RFC 7748 §6.1's K)
  struct Case {
    // A negative time is included so the signed decimal form is covered.
    int64_t time;
    const char* want;
  } cases[] = {
      {1700000000, "7248e66d7ab07d3ea29035de6132edc9d10a21861349375bb166f40e7d7b33bf"},
      {-5, "db3c251c68d5b39b20385afe525c2196328d04ada878b07bc9aefba172ecf9f4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    auto proof = AliceProof(kBobPublic, kAPIKey, c.time);
    ASSERT_TRUE(proof) << proof.error().Text();
    EXPECT_EQ(HexOf(*proof), c.want);
  }
}

// The first pair checks the proof is deterministic; each case then changes one input, by one bit
// or one character, and the proof must change.
TEST(Proof, EveryInputCounts) {
  auto base = AliceProof(kBobPublic, kAPIKey, 1700000000);
  ASSERT_TRUE(base);
  auto same = AliceProof(kBobPublic, kAPIKey, 1700000000);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *base);

  auto other_rebind = kBobPublic;
  other_rebind[0] ^= 0x01;
  std::vector<uint8_t> other_private = kAlicePrivate;
  // Byte 1 is flipped, not byte 0, whose low bits X25519 clamping clears and so would not change
  // the exchange.
  other_private[1] ^= 0x01;
  struct Case {
    const char* name;
    base::Result<base::Key32> proof;
  } cases[] = {
      {"rebind key", AliceProof(other_rebind, kAPIKey, 1700000000)},
      {"api key",
       AliceProof(kBobPublic, "BAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", 1700000000)},
      {"time", AliceProof(kBobPublic, kAPIKey, 1700000001)},
      {"public key text",
       AliceProof(kBobPublic, kAPIKey, 1700000000, "iSOoBZdgq8U5t92ibM65Na0/Rv2sXYe179XbovdaVcw=")},
      {"private key", Proof(base::KeyView(other_private.data(), 32), kBobPublic, kAPIKey,
                            1700000000, kAlicePublicText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.proof) << c.proof.error().Text();
    EXPECT_NE(*c.proof, *base);
  }
}

TEST(Proof, RefusedRebindKeys) {
  // The order-8 point of RFC 7748's low-order list, and the all-zero point.
  const auto order8 = Hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  struct Case {
    const char* name;
    std::vector<uint8_t> key;
    const char* want;
  } cases[] = {
      {"31 bytes", std::vector<uint8_t>(31, 1), "rebind key must be 32 bytes"},
      {"33 bytes", std::vector<uint8_t>(33, 1), "rebind key must be 32 bytes"},
      {"empty", {}, "rebind key must be 32 bytes"},
      {"all zero", std::vector<uint8_t>(32, 0), "low-order rebind key"},
      {"order 8", order8, "low-order rebind key"},
  };
  // Length is checked before the exchange; the last two cases pass that check and fail on the zero
  // shared secret.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proof = AliceProof(c.key, kAPIKey, 1);
    ASSERT_FALSE(proof);
    EXPECT_EQ(proof.error().Text(), c.want);
  }
}

TEST_F(StoreTest, ProveUsesTheDeviceKeys) {
  Store store(dir_, kSDDL, machine_);
  auto proof = store.Prove(kBobPublic, kAPIKey, 42);
  ASSERT_TRUE(proof) << proof.error().Text();
  auto priv = store.PrivateKey();
  auto pub = store.PublicKey();
  ASSERT_TRUE(priv && pub);
  auto want = Proof(*priv, kBobPublic, kAPIKey, 42, *pub);
  ASSERT_TRUE(want);
  EXPECT_EQ(*proof, *want);

  // The store passes Proof's refusal text through unchanged.
  auto zero = store.Prove(std::vector<uint8_t>(32, 0), kAPIKey, 42);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Text(), "low-order rebind key");
}

TEST(DefaultDir, FollowsTheProgramDataSetting) {
  // The variable is saved and restored, so later tests see it as it was.
  const char* saved = std::getenv("ZIVO_PROGRAMDATA");
  const std::string keep = saved != nullptr ? saved : "";
  struct Case {
    const char* value;  // null: unset
    const char* want;
  } cases[] = {{nullptr, "/var/lib/Zivo"}, {"", "/var/lib/Zivo"}, {"/tmp/pd", "/tmp/pd/Zivo"}};
  // An empty value must behave exactly like an unset one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
    if (c.value != nullptr) {
      setenv("ZIVO_PROGRAMDATA", c.value, 1);
    } else {
      unsetenv("ZIVO_PROGRAMDATA");
    }
    EXPECT_EQ(DefaultDir(), c.want);
  }
  if (saved != nullptr) {
    setenv("ZIVO_PROGRAMDATA", keep.c_str(), 1);
  } else {
    unsetenv("ZIVO_PROGRAMDATA");
  }
}

}  // namespace
}  // namespace zivo::keys
