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

#include "base/format/format.h"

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
    bool link_kept = false;                               // the name stays a link while held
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
      {"a link to a file is followed, and the file gets its content back",
       [&](const std::string& p) {
         std::ofstream(p + ".target") << old;
         chmod((p + ".target").c_str(), 0640);
         fs::create_symlink("resolv.conf.target", p);
       },
       [&](const std::string& p) {
         ASSERT_TRUE(fs::is_symlink(p));
         EXPECT_EQ(fs::read_symlink(p), "resolv.conf.target");
         EXPECT_EQ(Slurp(p + ".target"), old);
         EXPECT_EQ(ModeOf(p + ".target"), 0640u);
       },
       true},
      {"a link that leads nowhere is a link again",
       [&](const std::string& p) { fs::create_symlink("../run/stub-resolv.conf", p); },
       [&](const std::string& p) {
         ASSERT_TRUE(fs::is_symlink(p));
         EXPECT_EQ(fs::read_symlink(p), "../run/stub-resolv.conf");
       }},
  };
  const std::string saved = dir_ + "/data/resolv.saved";
  const std::vector<SavedLink> tunnel = {{.index = 7, .name = "wg0"}};
  for (const Case& c : cases) {
    // The writer puts it back itself, or dies and the next start finds what it saved.
    for (const bool died : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, died ? ", after the writer died" : ""));
      fs::remove(path_);
      fs::remove(path_ + ".target");
      c.make(path_);
      auto file = std::make_unique<ResolvConf>(path_, saved);
      ASSERT_TRUE(file->Write(kTunnel, tunnel).has_value());
      EXPECT_TRUE(file->held());
      EXPECT_EQ(fs::is_symlink(path_), c.link_kept);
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

// The system writes the file over while servers are in it (a new network's lease, a manager
// that rewrites its link's target, or one that removes it): the servers come back, and what the
// system wrote is what returns afterwards, also after the writer died.
TEST_F(ResolvConfTest, RewriteBySystemIsWhatComesBack) {
  const std::string saved = dir_ + "/data/resolv.saved";
  const std::string ours = "nameserver 10.8.0.1\nnameserver fd00::53\n";
  const std::string next = "nameserver 198.51.100.53\n";
  struct Case {
    const char* name;
    std::function<void()> make;     // before the first Write
    std::function<void()> rewrite;  // the system's rewrite while held
    std::string after;              // what the name shows once restored
    bool link = false;              // the name is the system's link from the rewrite on
  };
  const std::vector<Case> cases = {
      {"in place", [&] { std::ofstream(path_) << "nameserver 192.0.2.53\n"; },
       [&] { std::ofstream(path_) << next; }, next},
      {"renamed over", [&] { std::ofstream(path_) << "nameserver 192.0.2.53\n"; },
       [&] {
         std::ofstream(path_ + ".new") << next;
         fs::rename(path_ + ".new", path_);
       },
       next},
      {"the link's target",
       [&] {
         std::ofstream(path_ + ".target") << "nameserver 192.0.2.53\n";
         fs::create_symlink("resolv.conf.target", path_);
       },
       [&] { std::ofstream(path_ + ".target") << next; }, next, true},
      {"removed", [&] { std::ofstream(path_) << "nameserver 192.0.2.53\n"; },
       [&] { fs::remove(path_); }, ""},
      // A resolver manager taking over: its link stays, and its file gets the servers.
      {"replaced by a link", [&] { std::ofstream(path_) << "nameserver 192.0.2.53\n"; },
       [&] {
         std::ofstream(path_ + ".target") << next;
         fs::create_symlink("resolv.conf.target", path_ + ".new");
         fs::rename(path_ + ".new", path_);
       },
       next, true},
  };
  for (const Case& c : cases) {
    for (const bool died : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, died ? ", after the writer died" : ""));
      fs::remove(path_);
      fs::remove(path_ + ".target");
      c.make();
      auto file = std::make_unique<ResolvConf>(path_, saved);
      ASSERT_TRUE(file->Write(kTunnel, {{.index = 7, .name = "wg0"}}).has_value());
      EXPECT_FALSE(*file->Reassert()) << "its own file is no rewrite";
      c.rewrite();
      auto again = file->Reassert();
      ASSERT_TRUE(again.has_value()) << again.error().Text();
      EXPECT_TRUE(*again);
      EXPECT_EQ(Slurp(path_), ours);
      EXPECT_EQ(fs::is_symlink(path_), c.link);
      if (died) {
        file.reset();
        ASSERT_TRUE(*RestoreSaved(saved, [](int64_t, const std::string&) { return false; }));
      } else {
        ASSERT_TRUE(file->Restore().has_value());
      }
      if (c.after.empty())
        EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
      else
        EXPECT_EQ(Slurp(path_), c.after);
      EXPECT_EQ(fs::is_symlink(path_), c.link);
      EXPECT_FALSE(fs::exists(saved));
    }
  }
}

// A path is bytes, and the saved state keeps them all: a link into a folder, or a link that leads
// nowhere, whose name holds any byte but NUL and '/', is put back after the writer died.
TEST_F(ResolvConfTest, SavedStateKeepsEveryByteOfItsPaths) {
  std::string every;
  for (int b = 1; b < 256; ++b) {
    if (b != '/')
      every += static_cast<char>(b);
  }
  const std::vector<std::pair<const char*, std::string>> names = {
      {"Latin-1", "r\xe9seau"},
      {"a broken UTF-8 sequence", "\xc3(\x80"},
      {"U+FFFD itself", "\xef\xbf\xbd"},
      {"controls, quotes and a backslash", "\x01\t\n\r\"\\ \x7f"},
      {"every byte", every},
  };
  const std::string saved = dir_ + "/resolv.saved";
  const std::string old = "nameserver 192.0.2.53\n";
  for (const auto& [what, name] : names) {
    for (const bool dangling : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", what, dangling ? ", a link that leads nowhere" : ""));
      fs::remove_all(dir_ + "/" + name);
      fs::remove(path_);
      const std::string target = dir_ + "/" + name + "/resolv.conf";
      if (!dangling) {
        ASSERT_TRUE(fs::create_directory(dir_ + "/" + name));
        std::ofstream(target) << old;
      }
      fs::create_symlink(target, path_);
      auto file = std::make_unique<ResolvConf>(path_, saved);
      ASSERT_TRUE(file->Write(kTunnel, {{.index = 7, .name = "wg0"}}).has_value());
      EXPECT_EQ(Slurp(path_), "nameserver 10.8.0.1\nnameserver fd00::53\n");
      file.reset();
      auto restored = RestoreSaved(saved, [](int64_t, const std::string&) { return false; });
      ASSERT_TRUE(restored.has_value()) << restored.error().Text();
      EXPECT_TRUE(*restored);
      ASSERT_TRUE(fs::is_symlink(path_));
      EXPECT_EQ(fs::read_symlink(path_).string(), target);
      if (dangling)
        EXPECT_FALSE(fs::exists(target));
      else
        EXPECT_EQ(Slurp(target), old);
      EXPECT_FALSE(fs::exists(saved));
      fs::remove_all(dir_ + "/" + name);
    }
  }
}

// A state written before the paths' bytes were kept is read as it was; one whose name the writer
// could not carry (U+FFFD for a byte that is not UTF-8) puts nothing back to the wrong name.
TEST_F(ResolvConfTest, OlderSavedStates) {
  const std::string saved = dir_ + "/resolv.saved";
  const std::string old = "nameserver 192.0.2.53\n";
  auto state = [&](const std::string& file) {
    return fmt::format(
        R"({{"file":"{}","kind":"file","mode":420,"content":"{}","link":"",)"
        R"("links":[{{"index":7,"name":"wg0"}}],"written":"nameserver 10.8.0.1\n"}})",
        file, "bmFtZXNlcnZlciAxOTIuMC4yLjUzCg==");
  };
  std::ofstream(path_) << "nameserver 10.8.0.1\n";
  std::ofstream(saved) << state(path_);
  auto restored = RestoreSaved(saved, [](int64_t, const std::string&) { return false; });
  ASSERT_TRUE(restored.has_value()) << restored.error().Text();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(Slurp(path_), old);
  EXPECT_FALSE(fs::exists(saved));

  const std::string lossy = dir_ + "/r\xef\xbf\xbdseau";
  std::ofstream(lossy) << "nameserver 10.8.0.1\n";
  std::ofstream(saved) << state(lossy);
  auto refused = RestoreSaved(saved, [](int64_t, const std::string&) { return false; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "read " + saved + ": file: \"" + dir_ + "/r\uFFFDseau\" may not be the name saved");
  EXPECT_EQ(Slurp(lossy), "nameserver 10.8.0.1\n");
  EXPECT_FALSE(fs::exists(saved));
}

// After a crash the system may write its own servers before the next start: those stay.
TEST_F(ResolvConfTest, SavedStateLeavesWhatTheSystemWroteSince) {
  const std::string saved = dir_ + "/resolv.saved";
  std::ofstream(path_) << "nameserver 192.0.2.53\n";
  auto file = std::make_unique<ResolvConf>(path_, saved);
  ASSERT_TRUE(file->Write(kTunnel, {{.index = 7, .name = "wg0"}}).has_value());
  file.reset();
  std::ofstream(path_) << "nameserver 198.51.100.53\n";
  ASSERT_TRUE(*RestoreSaved(saved, [](int64_t, const std::string&) { return false; }));
  EXPECT_EQ(Slurp(path_), "nameserver 198.51.100.53\n");
  EXPECT_FALSE(fs::exists(saved));
}

TEST_F(ResolvConfTest, TheDaemonsStubIsToldFromOtherServers) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"# This is /run/systemd/resolve/stub-resolv.conf\nnameserver 127.0.0.53\noptions edns0\n",
       true},
      {"nameserver 127.0.0.54\n", true},
      // The daemon's list of its links' servers, which programs ask themselves.
      {"# This is /run/systemd/resolve/resolv.conf managed by the resolver daemon.\n"
       "nameserver 192.168.1.1\nnameserver 10.8.0.1\nsearch lan\n",
       false},
      {"nameserver 192.0.2.53\nsearch lan\n", false},
      {"# nameserver 127.0.0.53\nnameserver 127.0.0.1\n", false},
      {"", false},
  };
  for (const auto& [text, daemon] : cases) {
    std::ofstream(path_) << text;
    EXPECT_EQ(AsksTheDaemon(path_), daemon) << text;
  }
  fs::remove(path_);
  EXPECT_FALSE(AsksTheDaemon(path_));
}

TEST(MountPoint, ReadFromTheMountTable) {
  char tmpl[] = "/tmp/iphlp-mounts-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string table = std::string(tmpl) + "/mountinfo";
  // As the kernel writes it: space, tab, line feed and backslash escaped, every other byte as it
  // is, also in the root field before the mount point.
  std::ofstream(table) << "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n"
                          "31 22 0:21 /etc/netns/lab/resolv.conf /etc/resolv.conf rw - ext4 x rw\n"
                          "32 22 0:5 / /mnt/with\\040space rw - tmpfs tmpfs rw\n"
                          "33 22 0:5 /a\rb /mnt/c\rr rw - tmpfs tmpfs rw\n"
                          "34 22 0:5 /a\vb /mnt/v\vt rw - tmpfs tmpfs rw\n"
                          "35 22 0:5 /f\f /mnt/f\ff rw - tmpfs tmpfs rw\n"
                          "36 22 0:5 / /mnt/t\\011l\\012n\\134b rw - tmpfs tmpfs rw\n"
                          "37 22 0:5 / /mnt/not\\08 rw - tmpfs tmpfs rw\n";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/etc/resolv.conf", true},
      {"/mnt/with space", true},
      {"/mnt/c\rr", true},
      {"/mnt/v\vt", true},
      {"/mnt/f\ff", true},
      {"/mnt/t\tl\nn\\b", true},
      {"/mnt/not\\08", true},
      {"/etc/hosts", false},
      {"/a\rb", false},
      {"/mnt/with", false},
      {"/mnt/with\\040space", false},
  };
  for (const auto& [point, found] : cases)
    EXPECT_EQ(IsMountPoint(point, table), found) << base::Quote(point);
  EXPECT_FALSE(IsMountPoint("/etc/resolv.conf", std::string(tmpl) + "/none"));
  fs::remove_all(tmpl);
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
