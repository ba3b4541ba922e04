// Self-update: a signed manifest in, the installer of a newer build downloaded, checked and
// started out.
//
// The desktop program hands over the manifest text; nothing else of the caller is trusted: the
// manifest's Ed25519 signature must verify under a key of the built-in table, and the URLs, hash,
// size and build all come from the signed payload. The installer is written into the update
// folder (0700, this process's user), opened once without following a link, hashed through that
// descriptor and executed through the same descriptor, so the bytes that run are the bytes that
// were checked. It starts detached, in a session of its own and, under systemd, outside the
// service's control group, because it stops the service.
//
// Threads: Start, Status and Tidy may be called from any thread; the update itself runs on a
// thread of the Updater's own. The lock is held only for copies and changes of the status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "service/trust/trust.h"

namespace zivo::updater {

using namespace std::chrono_literals;

// The chosen manifest entry.
struct Entry {
  std::string ABI;
  int64_t Build = 0;
  std::string Version;  // at most 32 bytes, cut on a character boundary
  std::string SHA256;   // 64 lower-case hexadecimal digits
  int64_t Size = 0;
  std::vector<std::string> URLs;  // in manifest order, accepted schemes only
  bool operator==(const Entry&) const = default;
};

// Also the answer of "updateStatus".
struct Status {
  std::string State;  // "idle", "downloading", "verifying", "installing", "failed"
  double Progress = 0;
  std::string Error;  // the failed stage: "download", "signer" or "run"
  int64_t Build = 0;
  std::string Version;
};
constexpr auto JsonFields(base::json::Tag<Status>) {
  using base::json::Field;
  using base::json::kOmitEmpty;
  return base::json::Fields(Field("state", &Status::State), Field("progress", &Status::Progress),
                            Field("error", &Status::Error, kOmitEmpty),
                            Field("build", &Status::Build, kOmitEmpty),
                            Field("version", &Status::Version, kOmitEmpty));
}

// Key id -> Ed25519 public key in standard base64.
using Keys = std::map<std::string, std::string, std::less<>>;

// The built-in table: "k1" and "k2" (build settings ZIVO_UPDATE_KEY_K1 and _K2), and in a test
// build the "id:base64" entry of ZIVO_UPDATE_TEST_KEY.
Keys Trusted();
// True exactly when ZIVO_UPDATE_TEST_KEY was set for this build; only a test build takes http.
bool TestBuild();
// The decimal number after the first "+" of a version text; 0 when there is none or it is not a
// non-negative number ("0.7.3+48" gives 48).
int64_t BuildOf(std::string_view version);

// The entry of `abi` in the signed `bundle`, checked in the documented order. Errors: "bad
// manifest: envelope", "... unknown kid", "... bad key <id>", "... bad signature", "... payload",
// "... version or kind", "... expired", "no installer for this PC", "... entry <abi>"; every one
// but "no installer" Is() kErrBadManifest.
base::Result<Entry> OpenManifest(std::string_view bundle, std::string_view abi, const Keys& keys,
                                 base::WallTime now, bool http_allowed);
extern const base::Error kErrBadManifest;

// The HTTP client of the download: libcurl, no proxy, TLS verified against the system's roots and
// `ca_file`, redirects followed up to 10 times and only to https (or http when allowed).
struct HttpOptions {
  base::Duration connect_timeout = 20s;  // TCP and TLS
  base::Duration header_timeout = 30s;   // from the request to the end of the response's headers
  std::string ca_file;                   // extra PEM roots; empty: the system's alone
  bool allow_http = false;
};

// Tries the entry's URLs in order until one gives exactly the signed bytes, written to
// `destination` (0700); a failed URL leaves no file. `progress` gets the bytes written so far.
// Blocks; ctx's end stops it within a second. Returns the URL that worked; when all fail, the
// last error: "download failed: <url>: <why>", where <why> is a transport error, "http <code>",
// "longer than signed", "size <n>, signed <m>" or "sha256 <hex>, signed <hex>".
base::Result<std::string> Download(const base::Context& ctx, const HttpOptions& client,
                                   const std::string& destination,
                                   const std::function<void(int64_t)>& progress,
                                   const Entry& entry);

// "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-", "/ZIVOUPDATE", "/LOG=" + log_path.
std::vector<std::string> InstallerArgs(const std::string& log_path);

// None when `signer` is empty. Else the file must verify and be signed by exactly `signer`:
// "signed by %q, want %q".
base::Result<void> CheckSigner(const std::string& path, const std::string& signer,
                               trust::Checker& checker);

struct Options {
  std::string Dir;  // the update folder: data folder + "/update"
  std::string ABI = "windows-x64";
  int64_t Current = 0;                // the running build
  std::string Signer;                 // the installers' signer; empty: no signer check
  std::optional<HttpOptions> Client;  // none: a client with CAFile and http in a test build
  std::function<void(std::string_view line)> Logf;
  std::function<void(const Entry&)> BeforeRun;  // just before the installer starts

  // Stand-ins for build settings and the machine, for tests.
  Keys TrustedKeys = Trusted();
  bool Test = TestBuild();
  std::string CAFile;
  trust::Checker* Checker = &trust::System();
  base::Clock* Clock = &base::RealClock();
  // Called with the installer's pid before it execs (default: scm::LeaveServiceGroup of "zivo").
  std::function<base::Result<void>(int pid)> BeforeExec;
};

class Updater {
 public:
  explicit Updater(Options options);
  // Cancels a running update and waits for its thread.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Opens the manifest and starts the update on its own thread; returns the entry at once.
  // "not newer than the installed build: <entry> <= <current>", "update already running".
  base::Result<Entry> Start(std::string_view bundle);
  // A copy; "idle" before any update.
  updater::Status Status() const;
  // Deletes the installers of the folder unless an update is under way (logs stay).
  void Tidy();

 private:
  void run(Entry entry, base::Context ctx);
  void fail(std::string_view stage, const base::Error& err);
  template <class F>
  void set(F&& change) {
    std::lock_guard lock(mu_);
    change(st_);
  }
  void logf(std::string_view line) const;
  base::Result<void> startInstaller(int fd, const std::string& path, const std::string& log_path);

  const Options opt_;
  base::CancelableContext life_;
  mutable std::mutex mu_;
  updater::Status st_;    // guarded by mu_
  bool running_ = false;  // guarded by mu_
  std::mutex worker_mu_;  // taken only by the Start that set running_, and the destructor
  std::thread worker_;    // guarded by worker_mu_
};

namespace internal {
// GET of an installer's detached signature (at most 1 MiB) into `destination`.
base::Result<void> FetchSignature(const base::Context& ctx, const HttpOptions& client,
                                  const std::string& url, const std::string& destination);
// The longest prefix of `s` of at most `n` bytes that does not end inside a UTF-8 character.
std::string_view CutUtf8(std::string_view s, size_t n);
}  // namespace internal

}  // namespace zivo::updater
