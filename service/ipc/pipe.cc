#include "service/ipc/pipe.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "base/format/format.h"
#include "base/sync/timer.h"
#include "platform/acl/acl.h"

namespace zivo::ipc {

namespace pipe = platform::pipe;

namespace {

constexpr size_t kReadChunk = 65536;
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

// The request threads of one connection: at most kMaxInFlight at once, each joined before its
// slot is used again, all joined by JoinAll.
class Slots {
 public:
  Slots() {
    for (int i = 0; i < internal::kMaxInFlight; ++i)
      free_.push_back(i);
  }
  ~Slots() { JoinAll(); }

  // Blocks until a slot is free, then runs `fn` on a thread of its own.
  void Run(std::function<void()> fn) {
    int i;
    {
      std::unique_lock lock(mu_);
      freed_.wait(lock, [&] { return !free_.empty(); });
      i = free_.back();
      free_.pop_back();
    }
    if (threads_[i].joinable())
      threads_[i].join();
    threads_[i] = std::thread([this, i, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      free_.push_back(i);
      freed_.notify_one();
    });
  }

  void JoinAll() {
    for (auto& t : threads_) {
      if (t.joinable())
        t.join();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<int> free_;
  std::array<std::thread, internal::kMaxInFlight> threads_;
};

}  // namespace

// One connection. The outbound queue is guarded by `mu`; `accepted` by the server's mutex.
struct Server::Client {
  Client(std::unique_ptr<pipe::Conn> c, Logf l) : conn(std::move(c)), logf(std::move(l)) {}

  // Queues a whole line for the writer; a line that does not fit drops the client.
  void Send(std::string line) {
    {
      std::lock_guard lock(mu);
      if (finished || dropped)
        return;
      if (queued + line.size() <= internal::kMaxQueued) {
        queued += line.size();
        out.push_back(std::move(line));
        ready.notify_one();
        return;
      }
    }
    Drop(fmt::format("outbound queue over {} bytes", internal::kMaxQueued));
  }

  // The next line for the writer; nullopt once the client is finished and drained, or dropped.
  std::optional<std::string> Take() {
    std::unique_lock lock(mu);
    ready.wait(lock, [&] { return !out.empty() || finished || dropped; });
    if (dropped || out.empty())
      return std::nullopt;
    std::string line = std::move(out.front());
    out.pop_front();
    queued -= line.size();
    return line;
  }

  // No more lines will be queued; the writer sends what is left.
  void Finish() {
    std::lock_guard lock(mu);
    finished = true;
    ready.notify_one();
  }

  // Stops all output and ends the connection; the reason is logged unless `quiet`.
  void Drop(std::string_view reason, bool quiet = false) {
    {
      std::lock_guard lock(mu);
      if (dropped)
        return;
      dropped = true;
      out.clear();
      queued = 0;
      ready.notify_one();
    }
    if (!quiet && logf)
      logf(fmt::format("pipe: client {} dropped: {}", pid, reason));
    conn->Shutdown();
  }

  bool Dropped() {
    std::lock_guard lock(mu);
    return dropped;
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
      std::string_view rest = *line;
      while (!rest.empty()) {
        watchdog.Reset(internal::kStallLimit);
        auto n = conn->WriteSome(rest);
        if (!n) {
          // The reader sees the broken connection and ends it; nothing more to send.
          watchdog.Stop();
          Drop(n.error().Text(), /*quiet=*/true);
          return;
        }
        rest.remove_prefix(*n);
      }
      watchdog.Stop();
    }
  }

  const std::unique_ptr<pipe::Conn> conn;
  const Logf logf;
  pid_t pid = 0;          // set before the writer starts
  bool accepted = false;  // Server::mu_

  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::string> out;
  size_t queued = 0;
  bool finished = false;
  bool dropped = false;
};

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
  if (auto r = base::json::Read(line, req); !r || req.call.empty()) {
    return MustJSON(Response{.id = req.id, .ok = false, .error = "bad request"});
  }
  auto result = handle(req.call, req.args);
  if (!result)
    return MustJSON(Response{.id = req.id, .ok = false, .error = result.error().Text()});
  return MustJSON(Response{.id = req.id, .ok = true, .result = std::move(*result)});
}

base::Result<std::unique_ptr<Server>> Server::Listen(Options options) {
  auto sec = ZIVO_TRY(platform::acl::FromSDDL(options.sddl));
  auto ln = ZIVO_TRY(pipe::Listener::Listen(options.path, sec));
  return std::unique_ptr<Server>(new Server(std::move(options), std::move(ln)));
}

Server::Server(Options options, std::unique_ptr<pipe::Listener> ln)
    : opt_(std::move(options)), ln_(std::move(ln)) {}

Server::~Server() {
  Close();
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
    auto client = std::make_shared<Client>(std::move(*conn), opt_.logf);
    {
      std::lock_guard lock(mu_);
      if (closed_)
        continue;
      clients_.insert(client);
    }
    std::erase_if(running, [](Running& r) {
      if (!r.done->load())
        return false;
      r.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    running.push_back({std::thread([this, client, done] {
                         ServeConn(client);
                         done->store(true);
                       }),
                       done});
  }
  for (auto& r : running)
    r.thread.join();
  return {};
}

void Server::ServeConn(const std::shared_ptr<Client>& client) {
  auto peer = client->conn->PeerProcess();
  base::Result<void> allowed;
  if (!peer) {
    allowed = std::unexpected(peer.error());
  } else {
    client->pid = peer->pid();
    if (opt_.allow)
      allowed = opt_.allow(*peer);
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    clients_.erase(client);
  };
  if (!allowed) {
    Log(fmt::format("pipe: refused pid {}: {}", client->pid, allowed.error()));
    (void)client->conn->Write(MustJSON(Response{.id = 0, .ok = false, .error = "denied"}));
    FlushBriefly(*client->conn);
    forget();
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      clients_.erase(client);
      return;
    }
    client->accepted = true;
  }
  std::thread writer([this, client] { client->WriteLoop(*opt_.clock, client); });

  Slots slots;
  std::string buf;
  std::optional<std::string> end;  // why reading stopped, when not at the end of input
  std::vector<char> chunk(kReadChunk);
  size_t scanned = 0;  // bytes of buf known to hold no line feed
  auto run = [&](std::string line) {
    slots.Run(
        [this, client, line = std::move(line)] { client->Send(Dispatch(opt_.handle, line)); });
  };
  for (;;) {
    auto n = client->conn->Read(chunk);
    if (!n) {
      end = n.error().Text();
      break;
    }
    if (*n == 0) {
      // A last line without its line feed still counts.
      if (!buf.empty()) {
        if (buf.back() == '\r')
          buf.pop_back();
        run(std::move(buf));
      }
      break;
    }
    buf.append(chunk.data(), *n);
    size_t start = 0;
    for (size_t from = scanned, lf; (lf = buf.find('\n', from)) != buf.npos;
         start = from = lf + 1) {
      if (lf - start + 1 > internal::kMaxLine)
        break;
      size_t len = lf - start;
      if (len > 0 && buf[lf - 1] == '\r')
        --len;
      run(buf.substr(start, len));
    }
    buf.erase(0, start);
    scanned = buf.size();
    // What is left holds no line feed within the limit: a line still coming, or one too long.
    if (buf.size() >= internal::kMaxLine) {
      end = fmt::format("line longer than {} bytes", internal::kMaxLine);
      break;
    }
  }
  // A read error after a drop is the drop's own doing.
  if (end && !client->Dropped()) {
    Log(fmt::format("pipe: client {} dropped: {}", client->pid, *end));
  }
  slots.JoinAll();
  forget();
  client->Finish();
  writer.join();
}

void Server::Close() {
  std::vector<std::shared_ptr<Client>> snapshot;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    snapshot.assign(clients_.begin(), clients_.end());
    wake_.notify_all();
  }
  ln_->Close();
  for (const auto& c : snapshot)
    c->conn->CloseRead();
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

}  // namespace zivo::ipc
