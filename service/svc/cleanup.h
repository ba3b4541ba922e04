// The uninstall clean-up: what the system leaves on the machine goes, in steps that each run
// whatever the others gave: the resolver file that a service which died while connected left,
// put back from its saved state before the data folder goes ("resolver"), the host route to the
// server that such a service left, named by its record in the data folder, and the policy rules
// of its mark ("routes"), the kill switch's filtering objects ("firewall"), the adapter driver
// ("wintun"), the desktop program's registry entries and folders in every local profile ("users")
// and the service's data folder ("data"), where device.key and api.key stay unless a purge is
// asked for.
//
// Then the product's own machine files beside the data folder: its folders (the kill switch's
// rules store, the machine registry) go, and so do the folders of keys (the machine key that
// seals the device key) when a purge is asked for ("files"); last, with a purge only, the desktop
// program's group and its set-group-id bit ("group").
//
// It runs as root over folders that users can write to, so no link is ever followed: folders are
// opened one element at a time with O_NOFOLLOW, and a link found inside is removed as itself.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "platform/registry/registry.h"

namespace zivo::svc {

struct CleanupOptions {
  std::string DataDir;                               // the service's data folder
  platform::registry::Registry* Registry = nullptr;  // the machine's; outlives the call
  std::function<base::Result<bool>()> Resolver;      // puts the resolver file back
  // Deletes what the route record names and the policy rules of a run that died.
  std::function<base::Result<void>()> Routes;
  std::function<base::Result<void>()> Firewall;  // removes the kill switch's objects
  std::function<base::Result<void>()> Wintun;    // removes the adapter driver
  // The product's folders, each removed whole, after the registry was read.
  std::vector<std::string> ProductDirs;
  // The folders of keys, removed whole with a purge only.
  std::vector<std::string> KeyDirs;
  // Takes the desktop program's group and its set-group-id bit away; called with a purge only.
  std::function<base::Result<void>()> AppGroup;
};

// Success when every step succeeded; else one error joining "<step>: <error>" of the failed
// steps, one per line, in step order.
base::Result<void> Cleanup(bool purge, const CleanupOptions& options);

namespace internal {
base::Result<void> cleanData(const std::string& folder, bool purge);
// Removes each folder whole, through its parent; one that is not there is no error.
base::Result<void> removeDirs(const std::vector<std::string>& folders);
base::Result<void> cleanUsers(platform::registry::Registry& reg);
base::Result<void> cleanHive(platform::registry::Registry& reg, const std::string& sid,
                             const std::string& home);
}  // namespace internal

}  // namespace zivo::svc
