// The service's pipe: one JSON object per line in both directions. Clients send a Request and get
// one Response for it; every admitted client also gets an Event line for each state change.
//
// Threads: Serve runs the accept loop on the caller's thread; each client has a connection thread
// (reads and decodes its lines) and a writer thread (its outbound queue). The requests of every
// client run on one small pool of workers, at most 8 of one client at a time, the least served
// client first; one worker is kept for clients that ask less than their share, so that a flood
// from others does not keep their calls waiting (while it is idle, such a call runs in its place
// on the connection's own thread). A call that may wait long runs on a thread of its
// own instead, so that it never holds a worker. Broadcast and Close may be called from any thread.
// No lock of the server is held while it writes to a client, calls the handler or logs.
//
// Memory: a connection reads into a buffer of a fixed size; a line longer than that is read into
// a buffer of its own (in huge pages where the system has them). The call reads its arguments in
// the line itself, which is gone once the call is answered.
//
// A client that does not read cannot hold anyone up: its outbound queue takes at most 4 MiB (or
// one line of any size while nothing else waits), and a full queue, or 5 s in which its writer
// could write nothing, drops the client. Nor can it hold up a stop: what a writer has not sent
// within 2 s of Close is dropped.
//
// Callers of other accounts cost no thread: the quick check runs on the accept loop, which
// answers a refused one there and hands it to a flusher that holds a bounded number; the others
// close at once. At most kMaxUnchecked connections wait for their full check at a time. A thread
// that cannot be started fails the one connection, or the one call, that needed it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "base/sync/timer.h"
#include "platform/pipe/pipe.h"
#include "service/trust/trust.h"

namespace zivo::ipc {

// The exact text of a request's arguments, as it stood in the line (white space around it
// excluded); empty when absent. Only a view: the line it was read from must outlive it.
struct Args {
  std::string_view bytes;
  bool empty() const { return bytes.empty(); }
};

}  // namespace zivo::ipc

// Arguments are read as a view into the line rather than copied: a line may be megabytes long,
// and most calls only read what it carries, if they look at it at all.
template <>
struct zivo::base::json::internal::Codec<zivo::ipc::Args> {
  static constexpr std::string_view kType = "raw value";
  static void Decode(Decoder& d, ipc::Args& out) { out.bytes = d.SkipSpan(); }
  static void Encode(Encoder& e, const ipc::Args& v) { e.RawValue(v.bytes); }
  static bool Empty(const ipc::Args& v) { return v.empty(); }
};

namespace zivo::ipc {

// Client to service.
struct Request {
  int64_t id = 0;
  std::string call;
  Args args;  // handed to the call unparsed
};

// Service to the client that sent the request.
struct Response {
  int64_t id = 0;
  bool ok = false;
  base::json::Raw result;  // left out when empty
  std::string error;       // left out when empty
};

// Service to every admitted client.
struct Event {
  std::string event;
  std::string value;
};

constexpr auto JsonFields(base::json::Tag<Request>) {
  using base::json::Field;
  return base::json::Fields(Field("id", &Request::id), Field("call", &Request::call),
                            Field("args", &Request::args));
}
constexpr auto JsonFields(base::json::Tag<Response>) {
  using base::json::Field;
  return base::json::Fields(Field("id", &Response::id), Field("ok", &Response::ok),
                            Field("result", &Response::result, base::json::kOmitEmpty),
                            Field("error", &Response::error, base::json::kOmitEmpty));
}
constexpr auto JsonFields(base::json::Tag<Event>) {
  using base::json::Field;
  return base::json::Fields(Field("event", &Event::event), Field("value", &Event::value));
}

// One call: its name and raw arguments in; the JSON text of its result (empty: none) or its error
// out. Called from many threads at once. `args` points into the request's line, which lives only
// until the call returns: a call that keeps them beyond that copies them itself.
using Handler =
    std::function<base::Result<base::json::Raw>(std::string_view call, std::string_view args)>;
// The caller check, once per connection before any of its lines is read; an error refuses it.
using Allow = std::function<base::Result<void>(const platform::pipe::Peer& peer)>;
// How the server runs one call of the table.
struct CallTraits {
  // The call may wait long (for a tunnel run to end, for an update to start): it runs on a thread
  // of its own, so that the workers every client shares stay free for the quick calls.
  bool own_thread = false;
  // The request line, or the answer line, carries a secret: its buffer is wiped once it has been
  // handled, or written.
  bool secret_request = false;
  bool secret_answer = false;
};
// The traits of a call by its name; called once per request.
using Traits = std::function<CallTraits(std::string_view call)>;
// Overwrites a buffer that held a secret.
using Wipe = std::function<void(std::string& text)>;
// One line of the service log.
using Logf = std::function<void(std::string_view line)>;

// Who may call: the one program at `exe_path` and, when `signer` is set, only signed by it.
//
// The image is read some time after the connect, and a process may connect first and then exec
// the program. So the caller must also have connected as that program runs: with the group of a
// set-group-id program (as installed, `Zivo` is set-group-id to "zivo-app"), else as the user
// that owns its file. The kernel fixed both at connect(); no later exec changes them.
struct CallerPolicy {
  std::string exe_path;
  std::string signer;
  trust::Checker* checker = &trust::System();

  // The credentials alone; quick, and enough to refuse a caller of another account. Errors:
  // "stat <exe_path>: <reason>", "connected with group <gid>, want <gid>", "connected as user
  // <uid>, want <uid>".
  base::Result<void> CheckCredentials(const platform::pipe::Peer& peer) const;
  // Errors: "process <pid>: <reason>" when the peer's image cannot be read, "<image> is not
  // <exe_path>", those of CheckCredentials, the checker's own errors, "signed by <name %q>, want
  // <signer %q>".
  base::Result<void> Check(const platform::pipe::Peer& peer) const;
};

// One request line in, one response line (ending in a line feed) out.
std::string Dispatch(const Handler& handle, std::string_view line);

// The JSON text of `value` and a line feed; a value that cannot be written gives the Response
// line {"id":0,"ok":false,"error":"internal: <reason>"}.
template <class T>
std::string MustJSON(const T& value);

class Server {
 public:
  struct Options {
    std::string path;
    std::string sddl;
    Allow allow;
    // The quick part of the check (may be empty), on the accept loop before the connection costs
    // a thread: what it refuses is answered there, however many come.
    Allow screen;
    Handler handle;
    Traits traits;  // may be empty: every call is quick and holds no secret
    Logf logf;      // may be empty
    base::Clock* clock = &base::RealClock();
    int workers = 0;  // the pool's size; 0: sized to the machine (internal::PoolSize)
    Wipe wipe;        // may be empty: zeroes the bytes (tests watch what is wiped)
  };

  // Opens the pipe at `path` with the owner and mode that `sddl` stands for. Fails when another
  // server holds the path or the descriptor is unknown.
  static base::Result<std::unique_ptr<Server>> Listen(Options options);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes; a running Serve must have returned.
  ~Server();

  // The accept loop. Returns once the server is closed and every connection thread has ended.
  base::Result<void> Serve();
  // Stops accepting and ends every connection's input: lines not yet run, and a line not yet
  // complete, are dropped. Does not wait. Each connection still answers the requests it had read
  // and sends what was queued (the last state events of a stopping service among them) before it
  // closes; what a writer has not sent 2 s after the close is dropped. Serve returns when all is
  // down.
  void Close();
  // Sends the Event {name, value} to every admitted client, without waiting for any of them.
  void Broadcast(std::string_view name, std::string_view value);

 private:
  struct Client;
  class Pool;
  // A request line as read: in a string, or in a buffer of its own when it is long.
  struct Line {
    std::string text;
    std::unique_ptr<platform::pipe::LineBuffer> big;
    std::string_view view() const { return big ? big->view() : std::string_view(text); }
    size_t size() const { return view().size(); }
    void DropLast() { big ? big->Truncate(big->size() - 1) : text.pop_back(); }
    void Wipe(const ipc::Wipe& wipe) { big ? big->Wipe() : wipe(text); }
  };

  // A request and the line it was read from, whose bytes its arguments point into; both live
  // until the answer is queued.
  struct Slot {
    Line line;
    Request req;
  };

  Server(Options options, std::unique_ptr<platform::pipe::Listener> ln);
  void ServeConn(const std::shared_ptr<Client>& client, platform::pipe::Peer peer);
  void ReadLines(const std::shared_ptr<Client>& client);
  // Takes one of the client's slots (waiting for one), reads the request of `line` and hands it
  // to the pool; false, and nothing done, once the server is closing.
  bool Submit(const std::shared_ptr<Client>& client, Line line);
  // On a worker: the request, answered here or on a thread of its own; "bad request" unless
  // `good`.
  void Run(const std::shared_ptr<Client>& client, std::unique_ptr<Slot> slot, bool good,
           CallTraits traits);
  void Log(std::string_view line) const;
  // Answers "denied" and leaves the connection to the flusher.
  void Refuse(std::unique_ptr<platform::pipe::Conn> conn, pid_t pid, const base::Error& why);

  const Options opt_;
  const std::unique_ptr<platform::pipe::Listener> ln_;
  const std::unique_ptr<Pool> pool_;
  const Wipe wipe_;

  std::mutex mu_;
  std::condition_variable wake_;  // closed_ became true
  bool closed_ = false;
  std::set<std::shared_ptr<Client>> clients_;  // every connection, checked or not, until it ends
  int unchecked_ = 0;        // connections on a thread of their own whose full check is not done
  base::Timer drain_limit_;  // set by Close

  // Refused connections wait there for their flush; none: they close at once.
  std::unique_ptr<platform::pipe::Flusher> flusher_;

  // Logs refusals: the first of a run whole, the rest as one line with their count.
  class Refusals;
  const std::shared_ptr<Refusals> refusals_;
};

namespace internal {
// The outbound queue's limit and the time a writer may make no progress.
inline constexpr size_t kMaxQueued = 4 << 20;
inline constexpr auto kStallLimit = std::chrono::seconds(5);
inline constexpr size_t kMaxLine = 4 << 20;
inline constexpr int kMaxInFlight = 8;
// A connection's read buffer; longer lines get one of their own.
inline constexpr size_t kReadBuffer = 65536;
// How far ahead of the least served connection one that was idle comes back, and what a job is
// charged before it has run.
inline constexpr std::chrono::nanoseconds kIdleCredit = std::chrono::milliseconds(2);
inline constexpr std::chrono::nanoseconds kJobCharge = std::chrono::microseconds(50);
// What a writer may still send after Close.
inline constexpr auto kCloseDrainLimit = std::chrono::seconds(2);
// The connections that passed the quick check and wait for the full one; more are refused.
inline constexpr int kMaxUnchecked = 32;
// Refused connections held for their flush at once; more are closed straight after the answer.
inline constexpr size_t kMaxFlushing = 64;
// How often a run of refusals is reported with its count; a period without one ends the run.
inline constexpr auto kRefusalReport = std::chrono::minutes(1);
// The workers of a pool sized to the machine: one per processor, at least 2, at most 4.
int PoolSize();
}  // namespace internal

template <class T>
std::string MustJSON(const T& value) {
  auto text = base::json::Write(value);
  if (!text) {
    text = base::json::Write(Response{.error = "internal: " + text.error().Text()});
  }
  return *text + '\n';
}

}  // namespace zivo::ipc
