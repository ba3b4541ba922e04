/*
 * Removes what the product leaves on the machine at uninstall. Cleanup runs its steps in a fixed
 * order, wraps each failure in its step's name, keeps going and joins the errors at the end. The
 * users step lists the machine's profiles, cleans each user's hive (loading it from the home
 * folder when it is not already loaded) and then that user's application-data folders. Folders are
 * removed through an opened parent, so a link is removed as itself.
 */
#include "service/svc/cleanup.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/fileio/fileio.h"
#include "base/fileio/remove.h"
#include "base/format/format.h"

namespace zivo::svc {
namespace {

using base::Error;
using base::Result;
namespace reg = platform::registry;

// The machine's profile list has one subkey per SID, and each subkey holds that profile's home
// path under ProfileImagePath.
constexpr std::string_view kProfileList =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::string_view kAppFolder = "Welo Solutions";
constexpr std::string_view kAppSubfolder = "Zivo VPN";

// A single error is returned as it is, and two or more are joined into one.
Result<void> Joined(std::vector<Error> errors) {
  if (errors.empty())
    return {};
  if (errors.size() == 1)
    return base::Fail(std::move(errors.front()));
  return base::Fail(base::Join(std::move(errors)));
}

// The comparison is ASCII-only and ignores case: only A to Z are folded, so "API.KEY" matches
// "api.key".
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

// "Welo Solutions\Zivo VPN" under one of a profile's application-data folders, then "Welo
// Solutions" when that is empty. Errors are of no interest: what cannot go stays.
void CleanAppData(const std::string& home, std::string_view rel) {
  auto home_dir = base::Dir::Open(home);
  if (!home_dir)
    return;
  auto data = home_dir->OpenBelow(rel);
  if (!data)
    return;
  if (auto vendor = data->OpenBelow(kAppFolder))
    (void)vendor->RemoveAll(kAppSubfolder);
  (void)data->RemoveEmpty(kAppFolder);
}

}  // namespace

namespace internal {

// A missing folder counts as success. Without a purge, the two key files are kept under any
// spelling of their case. Every other entry goes whole, and an entry that is already gone is no
// error.
Result<void> cleanData(const std::string& folder, bool purge) {
  auto dir = base::Dir::Open(folder);
  if (!dir) {
    if (base::IsNotExist(dir.error()))
      return {};
    return base::Fail(dir.error());
  }
  auto names = dir->List();
  if (!names)
    return base::Fail(names.error());
  std::vector<Error> errors;
  bool kept = false;
  for (const auto& n : *names) {
    if (!purge && (EqualFold(n, "device.key") || EqualFold(n, "api.key"))) {
      kept = true;
      continue;
    }
    if (auto removed = dir->RemoveAll(n); !removed && !base::IsNotExist(removed.error()))
      errors.push_back(removed.error());
  }
  // The folder itself is removed only when nothing was kept; a folder that has gone in the
  // meantime (ENOENT) is no error.
  if (!kept && rmdir(folder.c_str()) != 0 && errno != ENOENT)
    errors.push_back(base::FromErrno("rmdir " + folder));
  return Joined(std::move(errors));
}

Result<void> removeDirs(const std::vector<std::string>& folders) {
  std::vector<Error> errors;
  for (const std::string& f : folders) {
    const size_t slash = f.rfind('/');
    // The path needs a slash that is not its last character: "name" and "/a/b/" are refused, and
    // "/x" uses "/" as its parent.
    if (slash == std::string::npos || slash + 1 == f.size()) {
      errors.push_back(Error(fmt::format("{}: not a folder's full path", base::Quote(f))));
      continue;
    }
    auto parent = base::Dir::Open(slash == 0 ? "/" : f.substr(0, slash));
    if (!parent) {
      if (!base::IsNotExist(parent.error()))
        errors.push_back(parent.error());
      continue;
    }
    if (auto removed = parent->RemoveAll(f.substr(slash + 1));
        !removed && !base::IsNotExist(removed.error()))
      errors.push_back(removed.error());
  }
  return Joined(std::move(errors));
}

Result<void> cleanHive(reg::Registry& r, const std::string& sid, const std::string& home) {
  std::string root = sid;
  bool mounted = false;
  // A signed-in user's hive is already open under the SID and is cleaned there. Otherwise it is
  // loaded from the home folder under a name of its own and unloaded afterwards. No home or no
  // hive means nothing to clean.
  if (!r.OpenKey(reg::Root::kUsers, sid)) {
    if (home.empty() || !reg::Registry::HasHive(home))
      return {};
    root = "ZivoCleanup_" + sid;
    if (auto loaded = r.LoadHive(root, home); !loaded)
      return base::Fail(base::Wrap(loaded.error(), "load hive"));
    mounted = true;
  }
  std::vector<Error> errors;
  const std::string run = root + "\\" + std::string(kRunKey);
  // The Run value is deleted only when the Run key opens. Not-found on either delete means the
  // item is already clean.
  if (r.OpenKey(reg::Root::kUsers, run)) {
    if (auto deleted = r.DeleteValue(reg::Root::kUsers, run, "Zivo");
        !deleted && !deleted.error().Is(reg::kErrNotFound)) {
      errors.push_back(deleted.error());
    }
  }
  if (auto deleted = r.DeleteTree(reg::Root::kUsers, root + "\\Software\\Zivo");
      !deleted && !deleted.error().Is(reg::kErrNotFound)) {
    errors.push_back(deleted.error());
  }
  if (mounted)
    r.UnloadHive(root);
  return Joined(std::move(errors));
}

Result<void> cleanUsers(reg::Registry& r) {
  // If the profiles cannot be listed, the step ends. After that, each profile's failure gets its
  // SID as a prefix and the loop goes on.
  auto sids = ZIVO_TRY(r.SubKeys(reg::Root::kLocalMachine, kProfileList));
  // Loading another user's hive needs no privilege here (the hive is a file root can read), so
  // there is nothing to enable.
  std::vector<Error> errors;
  for (const auto& sid : sids) {
    if (!sid.starts_with("S-1-5-21-"))
      continue;  // the system's own profiles
    const std::string key = std::string(kProfileList) + "\\" + sid;
    if (!r.OpenKey(reg::Root::kLocalMachine, key))
      continue;
    std::string home;
    if (auto v = r.GetValue(reg::Root::kLocalMachine, key, "ProfileImagePath"))
      home = reg::ExpandEnvironment(v->text);
    if (auto cleaned = cleanHive(r, sid, home); !cleaned)
      errors.push_back(base::Wrap(cleaned.error(), sid));
    // The folders are cleaned even when the hive failed, as long as a home path was read.
    if (!home.empty()) {
      CleanAppData(home, reg::kRoamingAppData);
      CleanAppData(home, reg::kLocalAppData);
    }
  }
  return Joined(std::move(errors));
}

}  // namespace internal

// A failed step reads, for example, "firewall: commit refused", and later steps still run. Only
// the resolver's failure counts; its boolean result is dropped.
Result<void> Cleanup(bool purge, const CleanupOptions& o) {
  std::vector<Error> errors;
  auto step = [&](std::string_view name, Result<void> r) {
    if (!r)
      errors.push_back(base::Wrap(r.error(), name));
  };
  if (o.Resolver) {
    auto restored = o.Resolver();
    step("resolver", restored ? Result<void>() : base::Fail(restored.error()));
  }
  // Before the data folder, which holds the route record.
  step("routes", o.Routes ? o.Routes() : Result<void>());
  step("firewall", o.Firewall ? o.Firewall() : Result<void>());
  step("wintun", o.Wintun ? o.Wintun() : Result<void>());
  // Without a registry, the users step fails with "no registry" instead of being skipped.
  step("users",
       o.Registry != nullptr ? internal::cleanUsers(*o.Registry) : base::Fail("no registry"));
  step("data", internal::cleanData(o.DataDir, purge));
  std::vector<std::string> dirs = o.ProductDirs;
  if (purge)
    dirs.insert(dirs.end(), o.KeyDirs.begin(), o.KeyDirs.end());
  step("files", internal::removeDirs(dirs));
  // The program group only with a purge: a plain clean-up is also a repair's, after which the
  // desktop program keeps the group it is installed with.
  if (purge)
    step("group", o.AppGroup ? o.AppGroup() : Result<void>());
  return Joined(std::move(errors));
}

}  // namespace zivo::svc
