#include "service/updater/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "base/crypto/crypto.h"
#include "base/fileio/fileio.h"
#include "base/fileio/remove.h"
#include "base/format/format.h"
#include "platform/process/detached.h"
#include "platform/process/process.h"
#include "platform/scm/manager.h"

namespace zivo::updater {
namespace {

using base::Fail;
using base::Result;

const base::Error kErrNotNewer("not newer than the installed build");

// The whole download, retries of every URL included.
constexpr auto kDeadline = 1800s;

std::string Hex(const base::Digest32& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The update folder and its parents: this process's own, 0700.
Result<void> EnsureDir(const std::string& dir) {
  for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
    const std::string parent = dir.substr(0, at);
    if (auto made = base::MakeDir(parent, 0700); !made)
      return Fail(base::Wrap(made.error(), "mkdir " + parent));
  }
  if (auto made = base::MakeDir(dir, 0700); !made)
    return Fail(base::Wrap(made.error(), "mkdir " + dir));
  return base::SetDirAccess(dir, geteuid(), getegid(), 0700);
}

// Removes the entries of `dir` whose names `match` takes; links go as themselves.
template <class F>
void RemoveMatching(const std::string& dir, F&& match) {
  auto d = base::Dir::Open(dir);
  if (!d)
    return;
  auto names = d->List();
  if (!names)
    return;
  for (const auto& n : *names) {
    if (match(std::string_view(n)))
      (void)d->RemoveAll(n);
  }
}

bool IsSetupFile(std::string_view n) {
  return n.starts_with("zivo-setup-");
}

// The installers, and the signatures fetched beside them; logs stay.
bool IsInstaller(std::string_view n) {
  return IsSetupFile(n) && (n.ends_with(".exe") || n.ends_with(".exe.p7s"));
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0)
      close(fd_);
  }

 private:
  int fd_;
};

// The installer open for reading, a link refused. The update folder admits only this process's
// user, and the installer runs from this same descriptor.
Result<int> OpenLocked(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return Fail(base::FromErrno("open " + path));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Fail("open {}: not a regular file", path);
  }
  return fd;
}

struct Hashed {
  std::string sha256;
  int64_t size = 0;
};

// SHA-256 and length of what the descriptor holds, from its start; `out` keeps the count read
// when reading fails.
Result<void> HashHandle(int fd, Hashed& out) {
  if (lseek(fd, 0, SEEK_SET) != 0)
    return Fail(base::FromErrno("seek"));
  auto h = ZIVO_TRY(base::Hasher::Sha256());
  std::array<uint8_t, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Fail(base::FromErrno("read"));
    }
    if (n == 0)
      break;
    out.size += n;
    ZIVO_TRY(h.Update({buf.data(), static_cast<size_t>(n)}));
  }
  out.sha256 = Hex(ZIVO_TRY(h.Final()));
  return {};
}

}  // namespace

std::vector<std::string> InstallerArgs(const std::string& log_path) {
  return {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
          "/SP-",        "/ZIVOUPDATE",       "/LOG=" + log_path};
}

Result<void> CheckSigner(const std::string& path, const std::string& signer,
                         trust::Checker& checker) {
  if (signer.empty())
    return {};
  ZIVO_TRY(trust::Verify(path, checker));
  const std::string name = ZIVO_TRY(trust::SignerName(path, checker));
  if (name != signer)
    return Fail("signed by {}, want {}", base::Quote(name), base::Quote(signer));
  return {};
}

Updater::Updater(Options options)
    : opt_(std::move(options)), life_(base::WithCancel(base::Context::Background(*opt_.Clock))) {}

Updater::~Updater() {
  life_.cancel();
  std::lock_guard lock(worker_mu_);
  if (worker_.joinable())
    worker_.join();
}

Result<Entry> Updater::Start(std::string_view bundle) {
  Entry entry =
      ZIVO_TRY(OpenManifest(bundle, opt_.ABI, opt_.TrustedKeys, opt_.Clock->Now(), opt_.Test));
  if (opt_.Current >= entry.Build) {
    return Fail(base::Error::WithCause(
        fmt::format("{}: {} <= {}", kErrNotNewer.Text(), entry.Build, opt_.Current), kErrNotNewer));
  }
  {
    std::lock_guard lock(mu_);
    if (running_)
      return Fail("update already running");
    running_ = true;
    st_ = {.State = "downloading", .Build = entry.Build, .Version = entry.Version};
  }
  // Only the caller that set running_ gets here, until the task it starts clears it; the old task
  // has called fail already and ends at once.
  std::lock_guard lock(worker_mu_);
  if (worker_.joinable())
    worker_.join();
  auto task = base::WithTimeout(life_.ctx, kDeadline);
  worker_ = std::thread([this, entry, task] {
    run(entry, task.ctx);
    task.cancel();
  });
  return entry;
}

Status Updater::Status() const {
  std::lock_guard lock(mu_);
  updater::Status s = st_;
  if (s.State.empty())
    s.State = "idle";
  return s;
}

void Updater::Tidy() {
  // The lock is held over the deletion, so a Start cannot begin a download in between.
  std::lock_guard lock(mu_);
  if (st_.State == "downloading" || st_.State == "verifying" || st_.State == "installing")
    return;
  RemoveMatching(opt_.Dir, IsInstaller);
}

void Updater::run(Entry entry, base::Context ctx) {
  if (auto made = EnsureDir(opt_.Dir); !made)
    return fail("download", made.error());
  RemoveMatching(opt_.Dir, IsSetupFile);
  const std::string dest = fmt::format("{}/zivo-setup-{}.exe", opt_.Dir, entry.Build);
  const std::string log_path = fmt::format("{}/zivo-setup-{}.log", opt_.Dir, entry.Build);
  const HttpOptions client =
      opt_.Client.value_or(HttpOptions{.ca_file = opt_.CAFile, .allow_http = opt_.Test});

  logf(fmt::format("update: build {} ({}), {} bytes, {} url(s)", entry.Build, entry.Version,
                   entry.Size, entry.URLs.size()));
  const double size = static_cast<double>(entry.Size);
  auto url = Download(
      ctx, client, dest,
      [&](int64_t total) { set([&](updater::Status& s) { s.Progress = total / size; }); }, entry);
  if (!url)
    return fail("download", url.error());
  if (!opt_.Signer.empty()) {
    // The signer check reads the signature beside the file; it is fetched from beside the
    // installer's URL. Without it the check fails, and says so.
    if (auto sig = internal::FetchSignature(ctx, client, *url + ".p7s", dest + ".p7s"); !sig)
      logf(fmt::format("update: signature of {}: {}", *url, sig.error()));
  }
  set([](updater::Status& s) {
    s.State = "verifying";
    s.Progress = 1.0;
  });

  auto fd = OpenLocked(dest);
  if (!fd)
    return fail("download", fd.error());
  // Open until the task ends, after the installer has been started from it.
  FdCloser closer(*fd);
  Hashed got;
  auto hashed = HashHandle(*fd, got);
  if (!hashed || got.sha256 != entry.SHA256 || got.size != entry.Size) {
    return fail("download",
                base::Errorf("check before run: sha256 {} size {}: {}", got.sha256, got.size,
                             hashed ? std::string("<nil>") : hashed.error().Text()));
  }
  if (auto signer = CheckSigner(dest, opt_.Signer, *opt_.Checker); !signer)
    return fail("signer", signer.error());

  set([](updater::Status& s) { s.State = "installing"; });
  if (opt_.BeforeRun)
    opt_.BeforeRun(entry);
  if (auto started = startInstaller(*fd, dest, log_path); !started)
    return fail("run", started.error());
  logf(fmt::format("update: installer for build {} started; it stops this service", entry.Build));
}

Result<void> Updater::startInstaller(int fd, const std::string& path, const std::string& log_path) {
  std::vector<std::string> argv{path};
  for (auto& a : InstallerArgs(log_path))
    argv.push_back(std::move(a));
  auto before_exec = opt_.BeforeExec;
  if (!before_exec) {
    // systemd stops a service by killing its whole control group; the installer stops this
    // service and must outlive that.
    before_exec = [](int pid) { return platform::scm::LeaveServiceGroup(pid, "zivo"); };
  }
  ZIVO_TRY(platform::process::StartDetached({
      .exec_fd = fd,
      .path = path,
      .argv = std::move(argv),
      .cwd = path.substr(0, path.rfind('/')),
      .env = platform::process::Environment(),
      .before_exec = std::move(before_exec),
  }));
  return {};
}

void Updater::fail(std::string_view stage, const base::Error& err) {
  logf(fmt::format("update: {}: {}", stage, err));
  std::lock_guard lock(mu_);
  st_.State = "failed";
  st_.Error = std::string(stage);
  running_ = false;
}

void Updater::logf(std::string_view line) const {
  if (opt_.Logf)
    opt_.Logf(line);
}

}  // namespace zivo::updater
