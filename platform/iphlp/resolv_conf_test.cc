#include "platform/iphlp/resolv_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace zivo::platform::iphlp::internal {
namespace {

namespace fs = std::filesystem;
using base::IpAddr;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ResolvConfTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/iphlp-resolv-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/resolv.conf";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
  std::string path_;
};

const std::vector<IpAddr> kTunnel = {IpAddr::Parse("10.8.0.1").value(),
                                     IpAddr::Parse("fd00::53").value()};

TEST_F(ResolvConfTest, WritesServersAndPutsBackWhatWasThere) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;    // what the name holds before
    std::function<void(const std::string& path)> expect;  // after Restore
  };
  const std::string old = "# the machine's own\nnameserver 192.0.2.53\nsearch example.org\n";
  const std::vector<Case> cases = {
      {"a file keeps its content and permission bits",
       [&](const std::string& p) {
         std::ofstream(p) << old;
         chmod(p.c_str(), 0640);
       },
       [&](const std::string& p) {
         EXPECT_EQ(Slurp(p), old);
         EXPECT_EQ(ModeOf(p), 0640u);
       }},
      {"no file is no file again", [](const std::string&) {},
       [](const std::string& p) { EXPECT_FALSE(fs::exists(fs::symlink_status(p))); }},
      {"a link stays a link, its target untouched",
       [&](const std::string& p) {
         std::ofstream(p + ".target") << old;
         fs::create_symlink("resolv.conf.target", p);
       },
       [&](const std::string& p) {
         ASSERT_TRUE(fs::is_symlink(p));
         EXPECT_EQ(fs::read_symlink(p), "resolv.conf.target");
         EXPECT_EQ(Slurp(p + ".target"), old);
       }},
  };
  const std::string saved = dir_ + "/data/resolv.saved";
  const std::vector<SavedLink> tunnel = {{.index = 7, .name = "wg0"}};
  for (const Case& c : cases) {
    // The writer puts it back itself, or dies and the next start finds what it saved.
    for (const bool died : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, died ? ", after the writer died" : ""));
      fs::remove(path_);
      c.make(path_);
      auto file = std::make_unique<ResolvConf>(path_, saved);
      ASSERT_TRUE(file->Write(kTunnel, tunnel).has_value());
      EXPECT_TRUE(file->held());
      EXPECT_FALSE(fs::is_symlink(path_));
      EXPECT_EQ(Slurp(path_), "nameserver 10.8.0.1\nnameserver fd00::53\n");
      EXPECT_EQ(ModeOf(saved), 0600u);
      // A second write changes the servers but not what is kept.
      ASSERT_TRUE(file->Write({IpAddr::Parse("10.9.0.1").value()}, tunnel).has_value());
      EXPECT_EQ(Slurp(path_), "nameserver 10.9.0.1\n");

      if (died) {
        file.reset();
        auto kept = RestoreSaved(saved, [](int64_t index, const std::string& name) {
          return index == 7 && name == "wg0";
        });
        ASSERT_TRUE(kept.has_value()) << kept.error().Text();
        EXPECT_FALSE(*kept) << "put back while its tunnel is still there";
        EXPECT_EQ(Slurp(path_), "nameserver 10.9.0.1\n");
        // Another interface that got the same index is not the tunnel.
        auto restored = RestoreSaved(saved, [](int64_t index, const std::string& name) {
          return index == 7 && name == "eth9";
        });
        ASSERT_TRUE(restored.has_value()) << restored.error().Text();
        EXPECT_TRUE(*restored);
      } else {
        auto restored = file->Restore();
        ASSERT_TRUE(restored.has_value()) << restored.error().Text();
        EXPECT_FALSE(file->held());
        // Nothing held: nothing to do.
        ASSERT_TRUE(file->Restore().has_value());
      }
      c.expect(path_);
      EXPECT_FALSE(fs::exists(saved));
      EXPECT_FALSE(*RestoreSaved(saved, [](int64_t, const std::string&) { return false; }));
      EXPECT_FALSE(fs::exists(path_ + ".tmp"));
      EXPECT_FALSE(fs::exists(fs::symlink_status(path_ + ".link.tmp")));
    }
  }
}

TEST_F(ResolvConfTest, NewFileIsReadableByAll) {
  ResolvConf file(path_);
  ASSERT_TRUE(file.Write(kTunnel).has_value());
  EXPECT_EQ(ModeOf(path_), 0644u);
}

TEST_F(ResolvConfTest, WhatCannotBeSavedIsNotWritten) {
  fs::create_directory(path_);
  ResolvConf file(path_);
  auto written = file.Write(kTunnel);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Text(), path_ + ": not a file");
  EXPECT_FALSE(file.held());
  EXPECT_TRUE(fs::is_directory(path_));
}

}  // namespace
}  // namespace zivo::platform::iphlp::internal
