// For the connect flow's tests: a controller on virtual time with a scripted desktop program,
// the server choice over a fake network, and the reports and log lines collected.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/core/async/test_loop.h"
#include "app/core/choice/choice.h"
#include "app/core/connect/connect.h"
#include "app/core/connect/internal.h"
#include "app/core/net/fake_net.h"

namespace zivo::app {

using namespace std::chrono_literals;

// "vpnapp/vpn" as the desktop program answers it: one answer per method, after its delay.
class TimedHost final : public MethodCaller {
 public:
  struct Sent {
    std::string method;
    ChannelValue args;
    std::chrono::nanoseconds at;
  };
  Task<MethodResponse> Call(std::string method, ChannelValue args) override {
    calls.push_back({method, args, CurrentLoop().Steady()});
    auto it = answers.find(method);
    const MethodResponse r = it == answers.end() ? MethodResponse::NotImplemented() : it->second;
    auto d = delays.find(method);
    co_await sleep(d == delays.end() ? 0ns : d->second);
    if (act && r.kind == MethodResponse::Kind::kSuccess)
      act(method, args);
    co_return r;
  }
  int Count(std::string_view method) const {
    int n = 0;
    for (const auto& c : calls)
      n += c.method == method;
    return n;
  }

  std::map<std::string, MethodResponse> answers;
  std::map<std::string, std::chrono::nanoseconds> delays;
  std::vector<Sent> calls;
  // What the other side does with a call it took, just before it answers.
  std::function<void(const std::string& method, const ChannelValue& args)> act;
};

// The tunnel service behind the desktop program, as its tunnel manager behaves: a "connect"
// replaces the run, "disconnect" ends it, a state text is pushed only when it differs from the
// last and reaches the app `late` after the service set it, and a run that is not replaced gives
// up with "error:errNoResponse" `giveUp` after it started (or connects then, with `connects`).
class ServiceModel {
 public:
  ServiceModel(TimedHost& host, AppController& c) : c_(c) {
    host.act = [this](const std::string& method, const ChannelValue&) {
      if (method == "connect")
        Connect();
      else if (method == "disconnect")
        End("disconnected");
    };
  }
  bool running() const { return running_; }
  const std::string& state() const { return state_; }

  std::chrono::nanoseconds giveUp = 45s;
  std::chrono::nanoseconds late = 100ms;
  bool connects = false;
  // Each "connect" the service took, and whether it replaced a run that was still going.
  std::vector<bool> replaced;

 private:
  void Connect() {
    replaced.push_back(running_);
    const std::uint64_t run = ++run_;
    running_ = true;
    Set("connecting");
    spawn([](ServiceModel& m, std::uint64_t run, std::chrono::nanoseconds after,
             LifetimeToken alive, LifetimeToken model) -> Task<void> {
      co_await sleep(after);
      if (alive && model && m.run_ == run && m.running_) {
        if (m.connects)
          m.Set("connected");
        else
          m.End("error:errNoResponse");
      }
    }(*this, run, giveUp, c_.token(), lifetime_.token()));
  }
  void End(const std::string& text) {
    ++run_;
    running_ = false;
    Set(text);
  }
  void Set(const std::string& text) {
    if (text == state_)
      return;
    state_ = text;
    spawn([](AppController& c, std::string text, std::chrono::nanoseconds late,
             LifetimeToken alive) -> Task<void> {
      co_await sleep(late);
      if (alive)
        onVpnStateEvent(c, text);
    }(c_, text, late, c_.token()));
  }

  AppController& c_;
  Lifetime lifetime_;
  std::uint64_t run_ = 0;
  bool running_ = false;
  std::string state_ = "disconnected";
};

inline ServerEntry TestServer(std::string id, std::string host) {
  ServerEntry e;
  e.id = id;
  e.name = "Name " + id;
  e.host = std::move(host);
  e.port = 51820;
  e.serverPublicKey = "pHgb19brz+xa1DkQAbNZPa6cldj0Kf+hWfGgfpx+WRc=";
  e.clientAddress = "10.8.0.2/32";
  e.dns = "10.8.0.1";
  return e;
}

class ConnectFixture : public ::testing::Test {
 protected:
  ConnectFixture() {
    c_.prefs = store_.get();
    c_.networkKey = "wifi";
    store_->Set("serversJson", "[]");
    store_->Set("balanceSeed", 0.0);
    host_.answers = {
        {"connect", MethodResponse::Success({})},
        {"disconnect", MethodResponse::Success({})},
        {"resume", MethodResponse::Success({})},
        {"vpnPermitted", MethodResponse::Success(true)},
        {"getPublicKey", MethodResponse::Success("devkey")},
        {"netInfo", MethodResponse::Success(ChannelMap{{"net", "wifi"}})},
    };
    ports_.sendReport = [this](AppController&, std::string name, nlohmann::json extras) {
      reports_.emplace_back(std::move(name), std::move(extras));
    };
    installConnectFlow(c_, choice_, net_->names, ports_);
    SetLogSink([this](const std::string& line) { log_ += line + "\n"; });
  }
  // Whatever a test left waiting ends, as it would with the controller gone: nothing is left
  // suspended (and reported as a leak).
  ~ConnectFixture() override {
    c_.dispose();
    Pass(130s);
    SetLogSink({});
  }

  // Visible servers "a", "b", ... with pings in that order, so the ranking is theirs.
  void Servers(std::vector<std::string> ids) {
    c_.allServers.clear();
    std::int64_t ping = 10;
    for (const std::string& id : ids) {
      c_.allServers.push_back(TestServer(id, "192.0.2." + std::to_string(id[0] - 'a' + 1)));
      c_.pings[id] = ping;
      ping += 100;
    }
    c_.visibleServers = c_.allServers;
  }
  // Replaces ports after the fixture installed its own.
  ConnectPorts& ports() { return c_.connectFlow->ports; }

  std::int64_t SteadyMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(CurrentLoop().Steady()).count();
  }
  // Each "connect" call as the host address and the virtual millisecond it came at.
  std::vector<std::pair<std::string, std::int64_t>> Connects() const {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& call : host_.calls)
      if (call.method == "connect")
        out.emplace_back(call.args.Get<ChannelMap>().at("host").Get<std::string>(),
                         std::chrono::duration_cast<std::chrono::milliseconds>(call.at).count());
    return out;
  }
  std::vector<std::string> ReportNames() const {
    std::vector<std::string> out;
    for (const auto& [name, extras] : reports_)
      out.push_back(name);
    return out;
  }
  // Lets `d` of virtual time pass in small steps, so timers armed on the way fire in time.
  void Pass(std::chrono::nanoseconds d) {
    for (; d > 0ns; d -= std::min<std::chrono::nanoseconds>(d, 50ms))
      loop_.Advance(std::min<std::chrono::nanoseconds>(d, 50ms));
  }
  long ReportCount(std::string_view name) const {
    return std::count_if(reports_.begin(), reports_.end(),
                         [&](const auto& r) { return r.first == name; });
  }
  void Start(std::optional<ServerEntry> server = std::nullopt) {
    spawn(startConnection(c_, std::move(server)));
    loop_.Drain();
  }

  TestLoop loop_;
  TimedHost host_;
  StateEvents events_{[] {}, [] {}};
  NativeBridge bridge_{host_, events_};
  std::unique_ptr<toolkit::prefs::FileStore> store_ =
      toolkit::prefs::FileStore::Open("", nullptr, nullptr);
  AppController c_{bridge_};
  std::shared_ptr<FakeNetwork> net_ = std::make_shared<FakeNetwork>();
  ServerChoice choice_{c_, net_};
  ConnectPorts ports_ = internal::noFlowPorts();
  std::vector<std::pair<std::string, nlohmann::json>> reports_;
  std::string log_;
};

}  // namespace zivo::app
