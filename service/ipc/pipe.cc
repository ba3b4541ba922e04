#include "service/ipc/pipe.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/format/format.h"
#include "base/sync/timer.h"
#include "platform/acl/acl.h"

namespace zivo::ipc {

namespace pipe = platform::pipe;

namespace {

constexpr auto kFlushLimit = std::chrono::seconds(2);
constexpr size_t kFlushBytes = 65536;
constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(5);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);

// Reads and discards a refused client's input for a short while, so that it can read its answer
// before the connection goes.
void FlushBriefly(pipe::Conn& conn) {
  const auto deadline = std::chrono::steady_clock::now() + kFlushLimit;
  std::array<char, 4096> buf;
  for (size_t total = 0; total < kFlushBytes;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return;
    auto n = conn.ReadFor(std::span(buf.data(), std::min(buf.size(), kFlushBytes - total)), left);
    if (!n || *n == 0)
      return;
    total += *n;
  }
}

void Zero(std::string& s) {
  base::Wipe(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size()));
}

// The processor time the calling thread has used: a job's cost without the time it waited for a
// processor, which on a loaded machine has nothing to do with the client that asked.
int64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

std::string BadRequest(int64_t id) {
  return MustJSON(Response{.id = id, .ok = false, .error = "bad request"});
}

// A request line as Dispatch reads it; false: "bad request" (req.id as far as it was read).
bool Parse(std::string_view line, Request& req) {
  return base::json::Read(line, req) && !req.call.empty();
}

// The answer of a call to `req`. A result the writer would copy as it is goes into the line
// directly: into its own buffer when that has room for the rest of the line (a large result then
// needs no second buffer of its size), else into one buffer of the line's final size. Either
// way a secret one leaves no copy behind when a buffer grows; a secret result of the call itself
// is wiped.
std::string Answer(const Handler& handle, const Request& req, const Wipe* secret) {
  auto result = handle(req.call, req.args.bytes);
  if (!result)
    return MustJSON(Response{.id = req.id, .ok = false, .error = result.error().Text()});
  std::string& bytes = result->bytes;
  if (!base::json::WrittenAsIs(bytes))
    return MustJSON(Response{.id = req.id, .ok = true, .result = std::move(*result)});
  constexpr std::string_view kOk = ",\"ok\":true,\"result\":";
  constexpr std::string_view kEnd = "}\n";
  const std::string head = "{\"id\":" + std::to_string(req.id) + std::string(kOk);
  if (bytes.capacity() >= head.size() + bytes.size() + kEnd.size()) {
    bytes.insert(0, head);
    bytes.append(kEnd);
    return std::move(bytes);
  }
  std::string line;
  line.reserve(head.size() + bytes.size() + kEnd.size());
  line.append(head).append(bytes).append(kEnd);
  if (secret != nullptr)
    (*secret)(bytes);
  return line;
}

}  // namespace

// The workers every connection's requests run on. Each connection has a queue of its own, and
// the workers serve the queues by how much work each connection had done for it: the one with
// the least service time goes next, as with a fair scheduler of processes. A connection that
// was idle comes back level with the least served, less a small credit, so that a client that
// asks seldom is answered before those that keep the workers busy, however long their backlog.
//
// One worker (of two or more) is kept for the clients that ask less than their share: it takes
// only a queue still below the least served level. Under a flood the others are always busy, and
// a busy worker reaches the next job only when its own is done, which on a loaded machine may
// take a while; the kept one is idle when a seldom call comes, so that call does not wait.
// Heavy jobs (lines longer than the read buffer) never go to it, and leave one of the others
// (where there are two or more) to the quick calls. When the kept one is idle, a seldom call
// runs at once on the thread of the connection that read it, in the kept worker's place: on a
// loaded machine waking a thread can take longer than the call.
class Server::Pool {
 public:
  struct Job {
    std::move_only_function<void()> run;
    bool heavy = false;
  };
  // One connection's jobs; guarded by the pool's mutex. It must live until its jobs have run.
  struct Queue {
    std::deque<Job> jobs;
    bool listed = false;  // in ready_
    int64_t served = 0;   // the connection's service time, in ns, on the pool's scale
  };

  explicit Pool(int n) : kept_(n >= 2), max_heavy_(std::max(1, n - 1 - kept_)) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this, kept = kept_ && i == 0] { Work(kept); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      wake_.notify_all();
      kept_wake_.notify_all();
    }
    for (auto& t : threads_)
      t.join();
  }

  // Runs `job` on the calling thread in the kept worker's place, when that one is idle and the
  // queue's client asks seldom with nothing queued: the call then needs no other thread woken.
  // While it runs the kept worker takes nothing, so no more calls run at once than the pool has
  // workers. False, with `job` untouched, when the job is for the pool.
  bool RunHere(Queue& q, Job& job) {
    std::unique_lock lock(mu_);
    if (!kept_ || !kept_idle_ || lent_ || job.heavy || q.listed)
      return false;
    const int64_t served = std::max(q.served, floor_ - internal::kIdleCredit.count());
    if (served >= floor_ - internal::kIdleCredit.count() / 2)
      return false;
    q.served = served + internal::kJobCharge.count();
    lent_ = true;
    lock.unlock();
    Charge(lock, q, job);
    lent_ = false;
    if (!ready_.empty())
      kept_wake_.notify_one();
    return true;
  }

  void Post(Queue& q, Job job) {
    std::lock_guard lock(mu_);
    q.jobs.push_back(std::move(job));
    if (q.listed)
      return;
    q.served = std::max(q.served, floor_ - internal::kIdleCredit.count());
    List(q);
    if (kept_idle_ && !lent_ && Seldom(q))
      kept_wake_.notify_one();
    else
      wake_.notify_one();
  }

 private:
  using Ready = std::set<std::pair<int64_t, Queue*>>;

  // With mu_ held.
  void List(Queue& q) {
    q.listed = true;
    ready_.emplace(q.served, &q);
  }

  // The queue's client asks less than its share (with mu_ held).
  bool Seldom(const Queue& q) const {
    return !q.jobs.front().heavy && q.served < floor_ - internal::kIdleCredit.count() / 2;
  }

  // The least served queue whose next job may run now on this worker, taken off the list; with
  // mu_ held.
  Queue* Pick(bool kept) {
    for (auto it = ready_.begin(); it != ready_.end(); ++it) {
      Queue* q = it->second;
      if (kept && !Seldom(*q))
        return nullptr;  // the rest are served more still
      if (!q->jobs.front().heavy || heavy_ < max_heavy_) {
        ready_.erase(it);
        floor_ = std::max(floor_, q->served);
        return q;
      }
    }
    return nullptr;
  }

  // Runs the job (with `lock` released) and charges its queue what it took beyond its charge;
  // returns with `lock` held and the job's captures gone.
  void Charge(std::unique_lock<std::mutex>& lock, Queue& q, Job& job) {
    const int64_t started = ThreadCpuNs();
    job.run();
    const int64_t took = ThreadCpuNs() - started;
    lock.lock();
    // The queue lives as long as the job holds on to it.
    const int64_t extra = std::max<int64_t>(took - internal::kJobCharge.count(), 0);
    if (q.listed) {
      ready_.erase({q.served, &q});
      q.served += extra;
      List(q);
    } else {
      q.served += extra;
    }
    lock.unlock();
    job.run = nullptr;  // what it holds goes on this thread, outside the lock
    lock.lock();
  }

  void Work(bool kept) {
    std::condition_variable& wake = kept ? kept_wake_ : wake_;
    std::unique_lock lock(mu_);
    for (;;) {
      Queue* q = nullptr;
      kept_idle_ = kept_idle_ || kept;
      wake.wait(lock, [&] {
        return (!(kept && lent_) && (q = Pick(kept)) != nullptr) || (stop_ && ready_.empty());
      });
      if (kept)
        kept_idle_ = false;
      if (q == nullptr)
        return;
      Job job = std::move(q->jobs.front());
      q->jobs.pop_front();
      // Its next job may run beside this one, charged in advance, so that others go first.
      q->served += internal::kJobCharge.count();
      if (q->jobs.empty()) {
        q->listed = false;
      } else {
        List(*q);
        wake_.notify_one();
      }
      heavy_ += job.heavy;
      lock.unlock();
      Charge(lock, *q, job);
      if (job.heavy) {
        --heavy_;
        wake_.notify_all();
      }
    }
  }

  const bool kept_;  // worker 0 is kept for seldom clients
  const int max_heavy_;
  std::mutex mu_;
  std::condition_variable wake_;       // the other workers
  std::condition_variable kept_wake_;  // the kept one
  Ready ready_;
  int64_t floor_ = 0;       // the service time of the queue picked last, never lowered
  int heavy_ = 0;           // heavy jobs running
  bool kept_idle_ = false;  // the kept worker waits for a job
  bool lent_ = false;       // a connection's thread runs a job in the kept worker's place
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// One connection. The outbound queue is guarded by `mu`; the requests by `req_mu`; `accepted` by
// the server's mutex.
struct Server::Client {
  Client(std::unique_ptr<pipe::Conn> c, Logf l, const Wipe& w)
      : conn(std::move(c)), logf(std::move(l)), wipe(w) {}

  // Sends a whole line, or queues it for the writer; a line that does not fit drops the client.
  // Never waits. A secret line is wiped once written, or dropped.
  void Send(std::string line, bool secret = false) {
    std::optional<std::string> note;
    std::unique_lock lock(mu);
    // The limit is on what waits: one answer larger than it (the log ring's) still goes out to a
    // client that reads.
    if (!finished && !dropped && queued > 0 && queued + line.size() > internal::kMaxQueued)
      note = DropLocked(fmt::format("outbound queue over {} bytes", internal::kMaxQueued));
    if (finished || dropped) {
      lock.unlock();
      if (secret)
        wipe(line);
      Note(note);
      return;
    }
    size_t sent = 0;
    if (out.empty() && !writing) {
      // Nothing waits before it: written from here, which saves a turn of the writer; what the
      // socket does not take now is left to the writer.
      writing = true;
      lock.unlock();
      auto n = conn->TryWrite(line);
      lock.lock();
      writing = false;
      // The writer waits only for what came meanwhile: a line queued, the finish or a drop.
      if (!out.empty() || finished || dropped)
        ready.notify_one();
      if (!n || *n == line.size() || dropped) {
        if (!n)
          (void)DropLocked(n.error().Text());  // the reader sees the broken connection
        lock.unlock();
        if (secret)
          wipe(line);
        return;
      }
      sent = *n;
    }
    queued += line.size() - sent;
    if (sent > 0) {
      out.push_front({std::move(line), secret, sent});
    } else {
      out.push_back({std::move(line), secret, 0});
    }
    ready.notify_one();
  }

  // Stops all output and ends the connection; the reason is logged unless `quiet`. Nothing once
  // the writer is done.
  void Drop(std::string_view reason, bool quiet = false) {
    std::optional<std::string> note;
    {
      std::lock_guard lock(mu);
      note = DropLocked(reason);
    }
    if (!quiet)
      Note(note);
  }

  bool Dropped() {
    std::lock_guard lock(mu);
    return dropped;
  }

  bool Closing() {
    std::lock_guard lock(req_mu);
    return closing;
  }

  // Runs on the writer thread until the client is finished or dropped. A watchdog on `clock`
  // drops the client when one write call makes no progress for kStallLimit.
  void WriteLoop(base::Clock& clock, const std::weak_ptr<Client>& self) {
    base::Timer watchdog = base::AfterFunc(clock, internal::kStallLimit, [self] {
      if (auto c = self.lock()) {
        c->Drop(fmt::format("no write progress for {}", internal::kStallLimit));
      }
    });
    watchdog.Stop();
    while (auto line = Take()) {
      std::string_view rest = std::string_view(line->text).substr(line->sent);
      base::Result<size_t> n = 0;
      while (n && !rest.empty()) {
        n = conn->TryWrite(rest);
        if (n && *n == 0) {
          // The socket is full: the wait for it is watched.
          watchdog.Reset(internal::kStallLimit);
          n = conn->WriteSome(rest);
          watchdog.Stop();
        }
        if (n)
          rest.remove_prefix(*n);
      }
      if (line->secret)
        wipe(line->text);
      if (!n) {
        // The reader sees the broken connection and ends it; nothing more to send.
        Drop(n.error().Text(), /*quiet=*/true);
        break;
      }
      std::lock_guard lock(mu);
      writing = false;
    }
    std::lock_guard lock(mu);
    writing = false;
    written = true;
  }

  // No more lines will be queued; the writer sends what is left.
  void Finish() {
    std::lock_guard lock(mu);
    finished = true;
    ready.notify_one();
  }

  // Takes one of the kMaxInFlight request slots, waiting for one to be free; false once the
  // server is closing.
  bool TakeSlot() {
    std::unique_lock lock(req_mu);
    req_free.wait(lock, [&] { return in_flight < internal::kMaxInFlight || closing; });
    if (closing)
      return false;
    ++in_flight;
    return true;
  }

  // The server closed: no further line is read or run.
  void Close() {
    std::lock_guard lock(req_mu);
    closing = true;
    req_free.notify_all();
  }

  // A request is answered; `own` is its thread, if it had one of its own.
  void FreeSlot(bool* own_done = nullptr) {
    std::lock_guard lock(req_mu);
    --in_flight;
    if (own_done != nullptr)
      *own_done = true;
    req_free.notify_all();
  }

  // Waits until every request is answered and every thread of its own has ended.
  void WaitRequests() {
    std::unique_lock lock(req_mu);
    req_free.wait(lock, [&] { return in_flight == 0; });
    for (auto& t : own)
      t.thread.join();
    own.clear();
  }

  const std::unique_ptr<pipe::Conn> conn;
  const Logf logf;
  const Wipe& wipe;
  pid_t pid = 0;          // set before the writer starts
  bool accepted = false;  // Server::mu_

  // The calls that run on threads of their own.
  struct OwnThread {
    std::thread thread;
    bool done = false;  // req_mu
  };
  std::mutex req_mu;
  std::condition_variable req_free;
  int in_flight = 0;
  bool closing = false;
  std::list<OwnThread> own;
  Pool::Queue queue;  // the pool's mutex

 private:
  struct Line {
    std::string text;
    bool secret = false;
    size_t sent = 0;  // bytes of it written already
  };

  // The next line for the writer, which is writing from then on; nullopt once the client is
  // finished and drained, or dropped.
  std::optional<Line> Take() {
    std::unique_lock lock(mu);
    ready.wait(lock, [&] { return dropped || (!writing && (!out.empty() || finished)); });
    if (dropped || out.empty())
      return std::nullopt;
    Line line = std::move(out.front());
    out.pop_front();
    queued -= line.text.size() - line.sent;
    writing = true;
    return line;
  }

  // With `mu` held; the log line of the drop, if it was one.
  std::optional<std::string> DropLocked(std::string_view reason) {
    if (dropped || written)
      return std::nullopt;
    dropped = true;
    for (auto& line : out) {
      if (line.secret)
        wipe(line.text);
    }
    out.clear();
    queued = 0;
    ready.notify_one();
    conn->Shutdown();
    return fmt::format("pipe: client {} dropped: {}", pid, reason);
  }

  void Note(const std::optional<std::string>& line) const {
    if (line && logf)
      logf(*line);
  }

  std::mutex mu;
  std::condition_variable ready;
  std::deque<Line> out;
  size_t queued = 0;
  bool finished = false;
  bool dropped = false;
  bool writing = false;  // a line is being written, by the writer or by Send
  bool written = false;  // the writer is done
};

// A flood of callers from another account must not push everything else out of the log: the
// first refusal of a run is logged whole, the others are counted and reported in one line per
// period. A period without a refusal ends the run. Shared with its timer.
class Server::Refusals : public std::enable_shared_from_this<Refusals> {
 public:
  Refusals(base::Clock& clock, Logf logf) : clock_(clock), logf_(std::move(logf)) {}

  void Note(pid_t pid, const base::Error& why) {
    std::unique_lock lock(mu_);
    if (running_) {
      ++more_;
      last_ = fmt::format("pid {}: {}", pid, why);
      return;
    }
    running_ = true;
    if (!ended_) {
      report_ = base::AfterFunc(clock_, internal::kRefusalReport, [weak = weak_from_this()] {
        if (auto self = weak.lock())
          self->Report(/*last=*/false);
      });
    }
    lock.unlock();
    Log(fmt::format("pipe: refused pid {}: {}", pid, why));
  }

  // The server closes: what was counted is reported now.
  void End() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      report_.Stop();
    }
    Report(/*last=*/true);
  }

 private:
  void Report(bool last) {
    std::unique_lock lock(mu_);
    if (more_ == 0) {
      running_ = false;
      return;
    }
    const std::string line =
        fmt::format("pipe: refused {} more callers, the last {}", more_, last_);
    more_ = 0;
    last_.clear();
    if (!last && !ended_)
      report_.Reset(internal::kRefusalReport);
    lock.unlock();
    Log(line);
  }

  void Log(std::string_view line) const {
    if (logf_)
      logf_(line);
  }

  base::Clock& clock_;
  const Logf logf_;
  std::mutex mu_;
  bool running_ = false;  // a run goes on: its first line is logged
  bool ended_ = false;
  int64_t more_ = 0;  // refusals since the last line
  std::string last_;  // the latest of those: "pid <pid>: <reason>"
  base::Timer report_;
};

base::Result<void> CallerPolicy::CheckCredentials(const pipe::Peer& peer) const {
  struct stat st {};
  if (stat(exe_path.c_str(), &st) != 0)
    return std::unexpected(base::FromErrno("stat " + exe_path));
  if ((st.st_mode & S_ISGID) != 0) {
    if (peer.gid() != st.st_gid)
      return base::Fail("connected with group {}, want {}", peer.gid(), st.st_gid);
    return {};
  }
  // A program without the bit (a development build, a test's) has only its owner to go by.
  if (peer.uid() != st.st_uid)
    return base::Fail("connected as user {}, want {}", peer.uid(), st.st_uid);
  return {};
}

base::Result<void> CallerPolicy::Check(const pipe::Peer& peer) const {
  auto image = peer.Image();
  if (!image)
    return std::unexpected(base::Wrap(image.error(), fmt::format("process {}", peer.pid())));
  // The kernel names the image by its resolved path, so the configured path is resolved too and
  // then compared byte for byte: Linux file names are case-sensitive and may be links.
  std::string want = exe_path;
  if (char* resolved = realpath(exe_path.c_str(), nullptr); resolved != nullptr) {
    want = resolved;
    std::free(resolved);
  }
  if (*image != want)
    return base::Fail("{} is not {}", *image, exe_path);
  ZIVO_TRY(CheckCredentials(peer));
  if (signer.empty())
    return {};
  ZIVO_TRY(trust::Verify(*image, *checker));
  std::string name = ZIVO_TRY(trust::SignerName(*image, *checker));
  if (name != signer) {
    return base::Fail("signed by {}, want {}", base::Quote(name), base::Quote(signer));
  }
  return {};
}

std::string Dispatch(const Handler& handle, std::string_view line) {
  Request req;
  if (!Parse(line, req))
    return BadRequest(req.id);
  return Answer(handle, req, /*secret=*/nullptr);
}

base::Result<std::unique_ptr<Server>> Server::Listen(Options options) {
  auto sec = ZIVO_TRY(platform::acl::FromSDDL(options.sddl));
  auto ln = ZIVO_TRY(pipe::Listener::Listen(options.path, sec));
  return std::unique_ptr<Server>(new Server(std::move(options), std::move(ln)));
}

Server::Server(Options options, std::unique_ptr<pipe::Listener> ln)
    : opt_(std::move(options)),
      ln_(std::move(ln)),
      pool_(std::make_unique<Pool>(opt_.workers > 0 ? opt_.workers : internal::PoolSize())),
      wipe_(opt_.wipe ? opt_.wipe : Wipe(Zero)),
      refusals_(std::make_shared<Refusals>(*opt_.clock, opt_.logf)) {
  auto flusher = pipe::Flusher::Start(internal::kMaxFlushing, kFlushLimit, kFlushBytes);
  if (flusher)
    flusher_ = std::move(*flusher);
  else
    Log(fmt::format("pipe: refused callers are closed at once: {}", flusher.error()));
}

Server::~Server() {
  Close();
}

void Server::Refuse(std::unique_ptr<pipe::Conn> conn, pid_t pid, const base::Error& why) {
  refusals_->Note(pid, why);
  // The socket is new and empty: the answer fits without a wait.
  (void)conn->TryWrite(MustJSON(Response{.id = 0, .ok = false, .error = "denied"}));
  if (flusher_)
    (void)flusher_->Hold(std::move(conn));
}

void Server::Log(std::string_view line) const {
  if (opt_.logf)
    opt_.logf(line);
}

base::Result<void> Server::Serve() {
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Running> running;
  std::chrono::nanoseconds backoff = kAcceptBackoffMin;
  for (;;) {
    auto conn = ln_->Accept();
    if (!conn) {
      std::unique_lock lock(mu_);
      if (closed_ || conn.error().Is(pipe::ErrClosed))
        break;
      lock.unlock();
      Log(fmt::format("pipe accept: {}", conn.error()));
      // A lasting failure (no file descriptors left) must not spin and flood the log.
      lock.lock();
      opt_.clock->WaitUntil(lock, wake_, opt_.clock->Steady() + backoff, [&] { return closed_; });
      backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kAcceptBackoffMax);
      continue;
    }
    backoff = kAcceptBackoffMin;
    // Judged here, in the order they came: a flood from another account costs no thread, and the
    // desktop program behind it is not refused for it.
    auto peer = (*conn)->PeerProcess();
    const pid_t pid = peer ? peer->pid() : 0;
    base::Result<void> screened;
    if (!peer)
      screened = std::unexpected(peer.error());
    else if (opt_.screen)
      screened = opt_.screen(*peer);
    if (!screened) {
      Refuse(std::move(*conn), pid, screened.error());
      continue;
    }
    {
      std::unique_lock lock(mu_);
      if (closed_)
        continue;
      if (unchecked_ >= internal::kMaxUnchecked) {
        lock.unlock();
        Refuse(std::move(*conn), pid, base::Error("too many callers waiting for their check"));
        continue;
      }
    }
    auto client = std::make_shared<Client>(std::move(*conn), opt_.logf, wipe_);
    client->pid = pid;
    {
      std::lock_guard lock(mu_);
      clients_.insert(client);
      ++unchecked_;
    }
    std::erase_if(running, [](Running& r) {
      if (!r.done->load())
        return false;
      r.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      running.push_back({std::thread([this, client, done, peer = std::move(*peer)]() mutable {
                           ServeConn(client, std::move(peer));
                           done->store(true);
                         }),
                         done});
    } catch (const std::system_error& e) {
      // Only this caller goes without: the connection closes with its client. A run of these is
      // counted as refusals are, so that a thread limit reached cannot flood the log either.
      refusals_->Note(pid, base::Errorf("no thread: {}", e.what()));
      std::lock_guard lock(mu_);
      clients_.erase(client);
      --unchecked_;
    }
  }
  for (auto& r : running)
    r.thread.join();
  return {};
}

void Server::ServeConn(const std::shared_ptr<Client>& client, pipe::Peer peer) {
  base::Result<void> allowed;
  if (opt_.allow)
    allowed = opt_.allow(peer);
  {
    // The peer (and its pidfd) is needed only for the check.
    pipe::Peer done = std::move(peer);
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    clients_.erase(client);
  };
  if (!allowed) {
    {
      std::lock_guard lock(mu_);
      --unchecked_;
    }
    refusals_->Note(client->pid, allowed.error());
    (void)client->conn->Write(MustJSON(Response{.id = 0, .ok = false, .error = "denied"}));
    FlushBriefly(*client->conn);
    forget();
    return;
  }
  {
    std::lock_guard lock(mu_);
    --unchecked_;
    if (closed_) {
      clients_.erase(client);
      return;
    }
    client->accepted = true;
  }
  std::thread writer;
  try {
    writer = std::thread([this, client] { client->WriteLoop(*opt_.clock, client); });
  } catch (const std::system_error& e) {
    Log(fmt::format("pipe: client {}: no writer thread: {}", client->pid, e.what()));
    forget();
    return;
  }
  ReadLines(client);
  client->WaitRequests();
  client->Finish();
  writer.join();
  // Only now: until its writer is done, a close must be able to reach it.
  forget();
}

void Server::ReadLines(const std::shared_ptr<Client>& client) {
  // [0, have) of buf is read and holds no line feed before `have` grew. A line that does not fit
  // goes on in `long_line`, which is read into directly. Bytes handed on are zeroed in buf: a
  // line may hold a secret.
  std::vector<char> buf(internal::kReadBuffer);
  size_t have = 0;
  std::unique_ptr<pipe::LineBuffer> long_line;
  std::optional<std::string> end;  // why reading stopped, when not at the end of input
  const auto zero = [&](size_t from, size_t to) { std::memset(buf.data() + from, 0, to - from); };
  const auto submit = [&](Line line) {
    if (line.size() > 0 && line.view().back() == '\r')
      line.DropLast();
    return Submit(client, std::move(line));
  };
  for (;;) {
    // A long line is read in pieces of the read buffer's size, so that what follows its line
    // feed fits in the buffer.
    auto into = long_line
                    ? long_line->spare().first(std::min(long_line->spare().size(), buf.size()))
                    : std::span(buf).subspan(have);
    auto n = client->conn->Read(into);
    if (!n) {
      end = n.error().Text();
      break;
    }
    // A close ends the input where it is: what was sent and not yet run is not run, and what is
    // not a whole line yet is no request.
    if (client->Closing())
      break;
    if (*n == 0) {
      // A last line without its line feed still counts.
      if (long_line)
        submit(Line{.big = std::move(long_line)});
      else if (have > 0)
        submit(Line{.text = std::string(buf.data(), have)});
      break;
    }
    size_t from = have;
    if (long_line) {
      const size_t at = long_line->size();
      long_line->Grow(*n);
      const std::string_view got = long_line->view().substr(at);
      const size_t lf = got.find('\n');
      if (lf == got.npos) {
        // The limit counts the line feed: a line that fills the buffer without one is too long.
        if (long_line->spare().empty()) {
          end = fmt::format("line longer than {} bytes", internal::kMaxLine);
          break;
        }
        continue;
      }
      // What follows the line feed goes back to the read buffer (empty while a long line is read).
      const std::string_view rest = got.substr(lf + 1);
      std::memcpy(buf.data(), rest.data(), rest.size());
      have = rest.size();
      from = 0;
      long_line->Truncate(at + lf);
      if (!submit(Line{.big = std::move(long_line)}))
        break;
    } else {
      have += *n;
    }
    const auto lf_at = [&](size_t at) {
      const void* lf = std::memchr(buf.data() + at, '\n', have - at);
      return lf == nullptr ? have : static_cast<size_t>(static_cast<const char*>(lf) - buf.data());
    };
    size_t start = 0;
    bool closing = false;
    for (size_t lf; !closing && (lf = lf_at(std::max(start, from))) < have; start = lf + 1)
      closing = !submit(Line{.text = std::string(buf.data() + start, lf - start)});
    if (closing)
      break;
    std::memmove(buf.data(), buf.data() + start, have - start);
    zero(have - start, have);
    have -= start;
    if (have == buf.size()) {
      // A line longer than the buffer gets a buffer of its own, of the limit's size at once: only
      // what is written takes memory, it never moves as it fills, and it is gone once the line
      // is handled.
      auto mapped = pipe::LineBuffer::Map(internal::kMaxLine);
      if (!mapped) {
        end = mapped.error().Text();
        break;
      }
      long_line = std::move(*mapped);
      long_line->Append(std::string_view(buf.data(), have));
      zero(0, have);
      have = 0;
    }
  }
  // A read error after a drop is the drop's own doing.
  if (end && !client->Dropped())
    Log(fmt::format("pipe: client {} dropped: {}", client->pid, *end));
}

bool Server::Submit(const std::shared_ptr<Client>& client, Line line) {
  if (!client->TakeSlot())
    return false;
  // The line is read here, on the connection's own thread: a long line's cost stays with the
  // connection that sent it, and the pool that every client shares runs only the call. The
  // arguments stay where they are in the line, which goes with the call: a megabyte of them would
  // cost a fresh megabyte to copy.
  auto slot = std::make_unique<Slot>(Slot{.line = std::move(line)});
  const bool good = Parse(slot->line.view(), slot->req);
  const CallTraits traits = good && opt_.traits ? opt_.traits(slot->req.call) : CallTraits{};
  const bool heavy = slot->line.size() > internal::kReadBuffer;
  if (!good)
    slot->line = Line();
  Pool::Job job{[this, client, good, traits, slot = std::move(slot)]() mutable {
                  Run(client, std::move(slot), good, traits);
                },
                heavy};
  if (!pool_->RunHere(client->queue, job))
    pool_->Post(client->queue, std::move(job));
  return true;
}

void Server::Run(const std::shared_ptr<Client>& client, std::unique_ptr<Slot> slot, bool good,
                 CallTraits traits) {
  if (!good) {
    client->Send(BadRequest(slot->req.id));
    client->FreeSlot();
    return;
  }
  auto answer = [this, client, traits](std::unique_ptr<Slot> slot) {
    client->Send(Answer(opt_.handle, slot->req, traits.secret_answer ? &wipe_ : nullptr),
                 traits.secret_answer);
    // The arguments were never copied out of the line: wiping it leaves no copy of a secret.
    if (traits.secret_request)
      slot->line.Wipe(wipe_);
  };
  if (!traits.own_thread) {
    answer(std::move(slot));
    client->FreeSlot();
    return;
  }
  std::lock_guard lock(client->req_mu);
  std::erase_if(client->own, [](Client::OwnThread& t) {
    if (!t.done)
      return false;
    t.thread.join();
    return true;
  });
  auto& own = client->own.emplace_back();
  const Request req = slot->req;
  try {
    own.thread = std::thread([client, answer, slot = std::move(slot), &own]() mutable {
      answer(std::move(slot));
      client->FreeSlot(&own.done);
    });
  } catch (const std::system_error& e) {
    // The call fails alone; the lambda that held the slot is gone, so its line is too.
    client->own.pop_back();
    Log(fmt::format("pipe: {}: no thread: {}", req.call, e.what()));
    client->Send(MustJSON(
        Response{.id = req.id, .ok = false, .error = fmt::format("{}: no thread", req.call)}));
    --client->in_flight;
    client->req_free.notify_all();
  }
}

void Server::Close() {
  std::vector<std::weak_ptr<Client>> snapshot;
  {
    std::lock_guard lock(mu_);
    if (closed_)
      return;
    closed_ = true;
    snapshot.assign(clients_.begin(), clients_.end());
    wake_.notify_all();
  }
  refusals_->End();
  ln_->Close();
  for (const auto& weak : snapshot) {
    if (auto c = weak.lock()) {
      c->Close();
      c->conn->CloseRead();
    }
  }
  // No client comes after the snapshot; what a writer has not sent in time goes.
  drain_limit_ = base::AfterFunc(*opt_.clock, internal::kCloseDrainLimit, [snapshot] {
    for (const auto& weak : snapshot) {
      if (auto c = weak.lock())
        c->Drop(fmt::format("output not sent within {} of the close", internal::kCloseDrainLimit));
    }
  });
}

void Server::Broadcast(std::string_view name, std::string_view value) {
  const std::string line = MustJSON(Event{.event = std::string(name), .value = std::string(value)});
  std::vector<std::shared_ptr<Client>> snapshot;
  {
    std::lock_guard lock(mu_);
    for (const auto& c : clients_) {
      if (c->accepted)
        snapshot.push_back(c);
    }
  }
  for (const auto& c : snapshot)
    c->Send(line);
}

namespace internal {

int PoolSize() {
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 4);
}

}  // namespace internal

}  // namespace zivo::ipc
