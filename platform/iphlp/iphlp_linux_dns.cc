#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/format/format.h"
#include "platform/hostnet/hostnet.h"
#include "platform/iphlp/iphlp_linux.h"
#include "platform/iphlp/resolv_conf.h"
#include "platform/iphlp/resolve1.h"

namespace zivo::platform::iphlp {
namespace internal {

LinkNews ReadLinkNews(const char* buf, size_t n) {
  LinkNews news;
  int left = static_cast<int>(n);
  for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf); mnl_nlmsg_ok(nlh, left);
       nlh = mnl_nlmsg_next(nlh, &left)) {
    if (nlh->nlmsg_type == RTM_NEWROUTE && IsDefaultRoute(nlh))
      news.new_network = true;
    if (nlh->nlmsg_type != RTM_DELLINK)
      continue;
    if (const auto* ifi = FamilyHeader<ifinfomsg>(nlh))
      news.gone.push_back(static_cast<uint32_t>(ifi->ifi_index));
  }
  return news;
}

namespace {

using base::Error;
using base::Fail;
using base::IpAddr;
using base::Result;

// Where an interface's DNS servers went: the resolver daemon, a resolver file, or nowhere but
// the model.
struct Sink {
  bool resolved = false;
  std::string bus;   // the daemon's bus when `resolved` ("": the system bus)
  std::string file;  // the resolver file, empty for none
};

// The file a name stands for in the tree under `root` (pid 1's: /proc/1/root), its links
// followed inside that tree; its status in `st`. False when it cannot be found there.
bool StatUnder(const std::string& root, std::string path, struct stat& st) {
  for (int hops = 0; hops < 16; ++hops) {
    const std::string at = root + path;
    if (lstat(at.c_str(), &st) != 0)
      return false;
    if (!S_ISLNK(st.st_mode))
      return true;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = readlink(at.c_str(), target.data(), target.size());
    if (n <= 0)
      return false;
    target.resize(static_cast<size_t>(n));
    path = target.front() == '/' ? target : path.substr(0, path.rfind('/') + 1) + target;
  }
  return false;
}

// Whether the resolver file `file` of this process is the machine's own (the /etc/resolv.conf that
// pid 1 sees), so that a process in another network namespace must leave it alone: its servers are
// of no use to the machine's own network. Where pid 1's tree (`root`) can be looked into, the two
// files are compared; elsewhere (pid 1 of a container's host) a file is this namespace's own when
// it is bound over the name here and not in pid 1's mount table (`mountinfo`), as `ip netns exec`
// and a container's runtime bind theirs. Failing both, the machine's own name is the machine's.
bool MachinesFile(const std::string& file, const std::string& root, const std::string& mountinfo) {
  constexpr const char* kName = "/etc/resolv.conf";
  struct stat ours {};
  struct stat machine {};
  if (stat(file.c_str(), &ours) == 0 && StatUnder(root, kName, machine))
    return ours.st_dev == machine.st_dev && ours.st_ino == machine.st_ino;
  std::unique_ptr<char, decltype(&free)> real(realpath(file.c_str(), nullptr), free);
  const std::string target = real ? real.get() : file;
  if (IsMountPoint(target) && access(mountinfo.c_str(), R_OK) == 0 &&
      !IsMountPoint(target, mountinfo))
    return false;
  return file == kName || target == kName;
}

// The DNS servers of every interface and family, one model for the whole process: the file they
// are written to belongs to the namespace, and two models would each save the other's servers as
// what was there before. A link watch forgets the servers of an interface that goes away, as the
// system drops a deleted interface's settings: the tunnel adapter vanishes when it is closed, and
// its servers must not outlive it in the file. A file watch notices the system writing the file
// over while it holds servers (a new network's DHCP lease), and puts them back.
class DnsModel {
 public:
  static DnsModel& Get() {
    // Never destroyed: its watch threads run until the process ends.
    static DnsModel* const model = new DnsModel;
    return *model;
  }

  Result<void> Set(Luid luid, Family family, const std::vector<IpAddr>& servers,
                   const NativeOptions& options) {
    std::lock_guard lock(mu_);
    const Key key{luid, family};
    std::optional<Entry> before;
    if (auto it = entries_.find(key); it != entries_.end())
      before = it->second;
    std::optional<Sink> now;
    if (servers.empty()) {
      if (!before)
        return {};
      entries_.erase(key);
    } else {
      ZIVO_TRY(WatchLocked());
      // Looked up once the watch listens, so an interface that goes from now on is seen going.
      ZIVO_TRY(GetLink(luid));
      std::vector<IpAddr> unique;
      for (const IpAddr& s : servers) {
        if (std::find(unique.begin(), unique.end(), s) == unique.end())
          unique.push_back(s);
      }
      // Both families of an interface go to the same place.
      now = before ? before->sink : SinkOfLocked(luid);
      if (!now)
        now = SinkFor(options);
      entries_[key] = Entry{.servers = std::move(unique), .sink = *now};
      if (now->resolved) {
        // A connect: the daemon's watch goes on where it gave up.
        links_[now->bus] = Guard{.clock = options.clock,
                                 .limit = options.reassert_limit,
                                 .window = options.reassert_window,
                                 .logf = options.logf};
        FollowLocked(now->bus);
      }
      if (!now->file.empty()) {
        // A connect: the watch goes on where it gave up.
        guards_[now->file] = Guard{.saved = options.resolv_saved,
                                   .clock = options.clock,
                                   .limit = options.reassert_limit,
                                   .window = options.reassert_window,
                                   .logf = options.logf};
      }
    }
    std::set<std::string> files;
    bool resolved = false;
    std::string bus;
    for (const Sink* sink : {before ? &before->sink : nullptr, now ? &*now : nullptr}) {
      if (sink == nullptr)
        continue;
      if (!sink->file.empty())
        files.insert(sink->file);
      if (sink->resolved) {
        resolved = true;
        bus = sink->bus;
      }
    }
    auto sync = [&]() -> Result<void> {
      for (const std::string& file : files)
        ZIVO_TRY(SyncLocked(file));
      if (resolved)
        ZIVO_TRY(SyncLinkLocked(luid, bus));
      return {};
    };
    if (auto synced = sync(); !synced) {
      if (before)
        entries_[key] = *before;
      else
        entries_.erase(key);
      for (const std::string& f : files)
        (void)SyncLocked(f);
      if (resolved)
        (void)SyncLinkLocked(luid, bus);
      return Fail(synced.error());
    }
    if (resolved && OnBusLocked(bus).empty())
      links_.erase(bus);
    return {};
  }

  std::vector<IpAddr> Servers(Luid luid, Family family) {
    std::lock_guard lock(mu_);
    auto it = entries_.find({luid, family});
    return it == entries_.end() ? std::vector<IpAddr>() : it->second.servers;
  }

  // False while the watch of any file has given up on another program's servers, or the watch of
  // the resolver daemon on a daemon that keeps dropping the tunnel link's settings.
  bool InForce() {
    std::lock_guard lock(mu_);
    auto up = [](const auto& g) { return g.second.given_up; };
    return std::none_of(guards_.begin(), guards_.end(), up) &&
           std::none_of(links_.begin(), links_.end(), up);
  }

 private:
  using Key = std::pair<Luid, Family>;
  struct Entry {
    std::vector<IpAddr> servers;
    Sink sink;
  };
  // How the watch of one resolver file holds out against another program that writes it too, and
  // the watch of the resolver daemon on one bus against a daemon that drops what it was told.
  struct Guard {
    std::string saved;  // where the file's old state goes (a file's only)
    base::Clock* clock = &base::RealClock();
    int limit = 0;
    base::Duration window{};
    std::function<void(std::string_view)> logf;
    std::deque<base::SteadyTime> put_backs;  // within the window, oldest first
    bool given_up = false;
  };

  DnsModel() = default;

  // Where servers set now go: to the resolver daemon where it runs for this network (the
  // machine's own namespace, or the bus a test names) and the resolver file sends programs to
  // its stub; else to the resolver file unless it is the machine's while this is another
  // namespace. A file that lists servers (the daemon's list of its links' servers among them)
  // is what programs read, so that is where the tunnel's go, as where no daemon runs: the
  // daemon's stub may not even listen there.
  static Sink SinkFor(const NativeOptions& o) {
    const bool machine = hostnet::InMachineNetns(o.machine_netns);
    if (o.resolve1 && (machine || !o.resolve1_bus.empty()) && AsksTheDaemon(o.resolv_conf) &&
        Resolve1::Open(o.resolve1_bus))
      return Sink{.resolved = true, .bus = o.resolve1_bus};
    if (o.resolv_conf.empty() ||
        (!machine && MachinesFile(o.resolv_conf, o.machine_root, o.machine_mountinfo)))
      return Sink{};
    return Sink{.file = o.resolv_conf};
  }

  std::optional<Sink> SinkOfLocked(Luid luid) const {
    for (const auto& [key, entry] : entries_) {
      if (key.first == luid)
        return entry.sink;
    }
    return std::nullopt;
  }

  // The servers of `luid` that went to the daemon, both families in one list.
  std::vector<IpAddr> DaemonsServersLocked(Luid luid) const {
    std::vector<IpAddr> servers;
    for (Family f : {Family::kIPv4, Family::kIPv6}) {
      auto it = entries_.find({luid, f});
      if (it != entries_.end() && it->second.sink.resolved)
        servers.insert(servers.end(), it->second.servers.begin(), it->second.servers.end());
    }
    return servers;
  }

  // The interfaces whose servers went to the daemon on `bus`.
  std::set<Luid> OnBusLocked(const std::string& bus) const {
    std::set<Luid> luids;
    for (const auto& [key, entry] : entries_) {
      if (entry.sink.resolved && entry.sink.bus == bus)
        luids.insert(key.first);
    }
    return luids;
  }

  // Gives the daemon the servers of `luid` that went to it, or reverts the link when none are
  // left.
  Result<void> SyncLinkLocked(Luid luid, const std::string& bus) {
    const std::vector<IpAddr> servers = DaemonsServersLocked(luid);
    auto client = Resolve1::Open(bus);
    if (!client)
      return Fail("resolve1: {} not on the bus", "org.freedesktop.resolve1");
    if (servers.empty())
      return client->RevertLink(static_cast<int>(luid));
    return client->SetLink(static_cast<int>(luid), servers);
  }

  // Makes `file` hold the servers of every entry that went to it, or what it held before when
  // there are none.
  Result<void> SyncLocked(const std::string& file) {
    std::vector<IpAddr> servers;
    std::vector<SavedLink> links;
    for (Family f : {Family::kIPv4, Family::kIPv6}) {
      for (const auto& [key, entry] : entries_) {
        if (key.second != f || entry.sink.file != file)
          continue;
        if (std::none_of(links.begin(), links.end(), [&](const auto& l) {
              return l.index == static_cast<int64_t>(key.first);
            })) {
          auto link = GetLink(key.first);
          links.push_back({.index = static_cast<int64_t>(key.first),
                           .name = link ? link->name : std::string()});
        }
        for (const IpAddr& s : entry.servers) {
          if (std::find(servers.begin(), servers.end(), s) == servers.end())
            servers.push_back(s);
        }
      }
    }
    auto it = files_.try_emplace(file, file, guards_[file].saved).first;
    if (!servers.empty()) {
      // Given up on: the other program's file stays until the watch goes on.
      if (guards_[file].given_up)
        return {};
      ZIVO_TRY(it->second.Write(servers, links));
      ArmLocked(it->second);
      return {};
    }
    ZIVO_TRY(it->second.Restore());
    files_.erase(it);
    guards_.erase(file);
    return {};
  }

  // The file has been put back as often as its window allows and was written over again: it is
  // left as the other program wrote it.
  void GiveUpLocked(ResolvConf& conf, Guard& g) {
    const std::string line = fmt::format(
        "resolver file: put back {} times in {} and written over again by another program; {}; "
        "the tunnel's DNS servers are not in force until the next connect or network change",
        g.limit, base::FormatDuration(g.window), DescribeResolvConf(conf.path()));
    g.given_up = true;
    g.put_backs.clear();
    (void)conf.Release();
    if (g.logf)
      g.logf(line);
  }

  // A new network (a default route added): every file and daemon given up on gets the servers
  // again.
  void ResumeAfterNetworkChange() {
    std::lock_guard lock(mu_);
    for (auto& [file, g] : guards_) {
      if (!g.given_up)
        continue;
      g.given_up = false;
      (void)SyncLocked(file);
    }
    for (auto& [bus, g] : links_) {
      if (!g.given_up)
        continue;
      g.given_up = false;
      for (Luid luid : OnBusLocked(bus))
        (void)SyncLinkLocked(luid, bus);
    }
  }

  // Follows the daemon on `bus`: its name's owner changing (a restart, which may have lost what
  // it was told) and the links' settings, which the daemon does not tell of when it drops them
  // (an administrator's revert): they are looked at every kLinkCheck as well.
  void FollowLocked(const std::string& bus) {
    if (following_.contains(bus))
      return;
    std::shared_ptr<Resolve1> client = Resolve1::Follow(bus);
    if (client == nullptr)
      return;  // the next connect tries again
    try {
      std::thread([this, bus, client] { FollowDaemon(bus, *client); }).detach();
    } catch (const std::system_error&) {
      return;
    }
    following_.insert(bus);
  }

  void FollowDaemon(const std::string& bus, Resolve1& client) {
    for (;;) {
      if (!client.Wait(kLinkCheck.count() * 1000)) {
        // The bus went; a connect follows it again.
        std::lock_guard lock(mu_);
        following_.erase(bus);
        return;
      }
      CheckLinks(bus, client);
    }
  }

  // Puts back the settings of each link on `bus` that the daemon no longer holds as it was told,
  // as often as the guard's window allows. The daemon is asked without the lock, so that a daemon
  // slow to answer holds up no connect; a link whose servers changed meanwhile was told anew.
  void CheckLinks(const std::string& bus, Resolve1& client) {
    std::vector<std::pair<Luid, std::vector<IpAddr>>> wanted;
    {
      std::lock_guard lock(mu_);
      auto it = links_.find(bus);
      if (it == links_.end() || it->second.given_up)
        return;
      for (Luid luid : OnBusLocked(bus))
        wanted.emplace_back(luid, DaemonsServersLocked(luid));
    }
    for (const auto& [luid, servers] : wanted) {
      // Not known (a daemon not yet up, a link it has not seen yet): the next look.
      auto held = client.GetLink(static_cast<int>(luid));
      if (!held || Holds(*held, servers))
        continue;
      std::lock_guard lock(mu_);
      auto it = links_.find(bus);
      if (it == links_.end() || it->second.given_up)
        return;
      if (DaemonsServersLocked(luid) != servers)
        continue;
      Guard& g = it->second;
      const base::SteadyTime now = g.clock->Steady();
      while (!g.put_backs.empty() && now - g.put_backs.front() >= g.window)
        g.put_backs.pop_front();
      if (static_cast<int>(g.put_backs.size()) >= g.limit) {
        g.given_up = true;
        g.put_backs.clear();
        if (g.logf) {
          g.logf(fmt::format(
              "resolver daemon: the tunnel link's DNS servers, routing domain \".\" and default "
              "route put back {} times in {} and dropped again; the tunnel's DNS servers are "
              "not in force until the next connect or network change",
              g.limit, base::FormatDuration(g.window)));
        }
        return;
      }
      if (client.SetLink(static_cast<int>(luid), servers))
        g.put_backs.push_back(now);
    }
  }

  // Whether the daemon holds for a link what SetLink told it: these servers, no other, "." and
  // the default route.
  static bool Holds(const Resolve1::Link& held, const std::vector<IpAddr>& servers) {
    auto same = [](const std::vector<IpAddr>& a, const std::vector<IpAddr>& b) {
      return std::all_of(a.begin(), a.end(), [&b](const IpAddr& x) {
        return std::any_of(b.begin(), b.end(), [&x](const IpAddr& y) {
          return x.Unmap().WithoutZone() == y.Unmap().WithoutZone();
        });
      });
    };
    return held.routes_all && held.default_route && same(held.servers, servers) &&
           same(servers, held.servers);
  }

  Result<void> WatchLocked() {
    if (watching_)
      return {};
    Netlink nl = ZIVO_TRY(Netlink::Open(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE));
    try {
      std::thread([this, nl = std::move(nl)]() mutable { Watch(nl); }).detach();
    } catch (const std::system_error& e) {
      return Fail(Error(fmt::format("link watch thread: {}", e.what()), e.code().value()));
    }
    watching_ = true;
    return {};
  }

  void Watch(Netlink& nl) {
    std::vector<char> buf(kBufferSize);
    for (;;) {
      const ssize_t n = recv(nl.fd(), buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        if (errno == ENOBUFS) {
          ForgetGone(std::nullopt);
          continue;
        }
        // FIXME: a socket that fails otherwise ends the watch; the next Set starts another, and
        // until then a deleted interface keeps its servers.
        std::lock_guard lock(mu_);
        watching_ = false;
        return;
      }
      const LinkNews news = ReadLinkNews(buf.data(), static_cast<size_t>(n));
      for (uint32_t index : news.gone)
        ForgetGone(index);
      if (news.new_network)
        ResumeAfterNetworkChange();
    }
  }

  // Forgets the servers of interface `index` (of every interface when none) that is gone. The
  // link is looked up because a deletion message also tells of a port leaving a bridge. The
  // daemon forgets a deleted link's servers itself; it is not told, since by now its index may
  // already be another interface's.
  void ForgetGone(std::optional<uint32_t> index) {
    std::lock_guard lock(mu_);
    std::set<std::string> files;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (index && it->first.first != *index) {
        ++it;
        continue;
      }
      auto link = GetLink(it->first.first);
      if (link || !link.error().Is(kErrNotFound)) {
        ++it;
        continue;
      }
      if (!it->second.sink.file.empty())
        files.insert(it->second.sink.file);
      it = entries_.erase(it);
    }
    std::erase_if(links_, [this](const auto& l) { return OnBusLocked(l.first).empty(); });
    // FIXME: a file that cannot be put back here stays held, and returns at the next change of
    // its servers, not before.
    for (const std::string& file : files)
      (void)SyncLocked(file);
  }

  // Watches the file a held resolver file went to and the folders of its name and of that file,
  // so that a rewrite in place or a new file renamed over it is seen. Watches are never taken
  // off: an event of a file no longer held finds nothing to do.
  void ArmLocked(const ResolvConf& conf) {
    if (inotify_ < 0) {
      inotify_ = inotify_init1(IN_CLOEXEC);
      if (inotify_ < 0)
        return;
      try {
        std::thread([this] { WatchFiles(); }).detach();
      } catch (const std::system_error&) {
        close(inotify_);
        inotify_ = -1;
        return;
      }
    }
    constexpr uint32_t kFolder = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE;
    (void)inotify_add_watch(inotify_, conf.file().c_str(),
                            IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF);
    for (const std::string* name : {&conf.path(), &conf.file()}) {
      const size_t slash = name->rfind('/');
      const std::string dir = slash == 0 ? "/" : name->substr(0, slash);
      if (slash != std::string::npos)
        (void)inotify_add_watch(inotify_, dir.c_str(), kFolder);
      names_.insert(name->substr(slash + 1));
    }
  }

  void WatchFiles() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      pollfd p{.fd = inotify_, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, -1) < 0) {
        if (errno == EINTR)
          continue;
        return;
      }
      if (!Relevant(buf, sizeof buf))
        continue;
      // A writer that truncates and then writes is let finish: the file is looked at once it
      // has been quiet for a moment.
      while (poll(&p, 1, kSettleMs) > 0)
        (void)Relevant(buf, sizeof buf);
      std::lock_guard lock(mu_);
      for (auto& [file, conf] : files_) {
        Guard& g = guards_[file];
        if (g.given_up || !conf.Changed())
          continue;
        const base::SteadyTime now = g.clock->Steady();
        while (!g.put_backs.empty() && now - g.put_backs.front() >= g.window)
          g.put_backs.pop_front();
        if (static_cast<int>(g.put_backs.size()) >= g.limit) {
          GiveUpLocked(conf, g);
          continue;
        }
        if (auto again = conf.Reassert(); again && *again) {
          g.put_backs.push_back(now);
          ArmLocked(conf);
        }
      }
    }
  }

  // Reads the pending events; true when one is of a resolver file's name or of a watched file
  // itself.
  bool Relevant(char* buf, size_t size) {
    const ssize_t n = read(inotify_, buf, size);
    if (n <= 0)
      return false;
    std::lock_guard lock(mu_);
    bool relevant = false;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if (ev->len == 0 || names_.contains(ev->name))
        relevant = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
    return relevant;
  }

  static constexpr int kSettleMs = 100;
  static constexpr std::chrono::milliseconds kLinkCheck{250};

  std::mutex mu_;
  std::map<Key, Entry> entries_;             // guarded by mu_
  std::map<std::string, ResolvConf> files_;  // guarded by mu_, held ones only
  std::map<std::string, Guard> guards_;      // guarded by mu_: of each file servers went to
  std::map<std::string, Guard> links_;       // guarded by mu_: of each daemon's bus servers went to
  std::set<std::string> following_;          // guarded by mu_: the buses a daemon watch follows
  bool watching_ = false;                    // guarded by mu_
  int inotify_ = -1;  // guarded by mu_; set once, before the file watch that reads it starts
  std::set<std::string> names_;  // guarded by mu_: the names the file watch minds
};

}  // namespace

Result<void> SetDnsServers(Luid luid, Family family, const std::vector<IpAddr>& servers,
                           const NativeOptions& options) {
  return DnsModel::Get().Set(luid, family, servers, options);
}

std::vector<IpAddr> DnsServers(Luid luid, Family family) {
  return DnsModel::Get().Servers(luid, family);
}

}  // namespace internal

bool DnsInForce() {
  return internal::DnsModel::Get().InForce();
}

namespace internal {

std::string ResolvConfSetting() {
  static const std::string path = [] {
    const char* v = std::getenv("ZIVO_RESOLV_CONF");
    return std::string(v != nullptr ? v : "/etc/resolv.conf");
  }();
  return path;
}

bool ResolvConfGiven() {
  static const bool given = std::getenv("ZIVO_RESOLV_CONF") != nullptr;
  return given;
}

std::string Resolve1BusSetting() {
  static const std::string bus = [] {
    const char* v = std::getenv("ZIVO_RESOLVE1_BUS");
    return std::string(v != nullptr ? v : "");
  }();
  return bus;
}

std::string ResolvSavedSetting() {
  static const std::string path = [] {
    const char* v = std::getenv("ZIVO_PROGRAMDATA");
    return std::string(v != nullptr && *v != '\0' ? v : "/var/lib") + "/Zivo/resolv.saved";
  }();
  return path;
}

}  // namespace internal

base::Result<bool> RestoreResolvConf(const std::string& saved) {
  return internal::RestoreSaved(saved, [](int64_t index, const std::string& name) {
    auto link = internal::GetLink(static_cast<Luid>(index));
    return link.has_value() && link->name == name;
  });
}

}  // namespace zivo::platform::iphlp
