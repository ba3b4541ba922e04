// For tests: a Network on the loop's virtual time. Names, TCP outcomes and UDP replies are
// scripted per address; every wait is a sleep on the loop, so a test advances its FakeClock
// instead of waiting.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/core/net/net.h"

namespace zivo::app {

class FakeResolver final : public Resolver {
 public:
  struct Name {
    std::vector<base::IpAddr> addrs;
    bool never_answers = false;
    std::chrono::nanoseconds delay{0};
  };
  // A name that is not here does not exist.
  std::map<std::string, Name> names;
  std::vector<std::string> asked;

 protected:
  Task<std::vector<base::IpAddr>> Lookup(std::string host, Family family,
                                         std::chrono::nanoseconds limit) override {
    asked.push_back(host);
    auto it = names.find(host);
    if (it == names.end())
      co_return std::vector<base::IpAddr>{};
    const Name name = it->second;
    if (name.never_answers || name.delay >= limit) {
      co_await sleep(limit);
      co_return std::vector<base::IpAddr>{};
    }
    co_await sleep(name.delay);
    std::vector<base::IpAddr> out;
    for (const base::IpAddr& a : name.addrs)
      if (family == Family::any || (family == Family::v4) == a.Is4())
        out.push_back(a);
    co_return out;
  }
};

class FakeConnector final : public Connector {
 public:
  enum class Kind { accept, refuse, blackhole };
  struct Outcome {
    Kind kind = Kind::accept;
    std::chrono::nanoseconds delay{0};
  };
  // Outcomes per address text, one per attempt; the last one repeats. An address not here
  // refuses at once.
  std::map<std::string, std::deque<Outcome>> outcomes;
  struct Attempt {
    std::string addr;
    std::uint16_t port;
    std::chrono::nanoseconds limit;
  };
  std::vector<Attempt> attempts;

  Task<base::Result<void>> connect(base::IpAddr addr, std::uint16_t port,
                                   std::chrono::nanoseconds limit) override {
    attempts.push_back({addr.ToString(), port, limit});
    Outcome o{Kind::refuse};
    if (auto it = outcomes.find(addr.ToString()); it != outcomes.end() && !it->second.empty()) {
      o = it->second.front();
      if (it->second.size() > 1)
        it->second.pop_front();
    }
    if (o.kind == Kind::blackhole || o.delay >= limit) {
      co_await sleep(limit);
      co_return base::Fail("connect: timed out");
    }
    co_await sleep(o.delay);
    if (o.kind == Kind::refuse)
      co_return base::Fail("connect: Connection refused");
    co_return base::Result<void>();
  }
};

class FakeNetwork final : public Network {
 public:
  struct Reply {
    std::chrono::nanoseconds delay;
    std::vector<std::uint8_t> data;
    std::string from;  // empty: the address written to
  };
  // Given a datagram and how many datagrams this address and port got before it, the replies.
  using Responder = std::function<std::vector<Reply>(std::span<const std::uint8_t> data, int n)>;
  std::map<std::pair<std::string, std::uint16_t>, Responder> responders;
  std::vector<std::pair<std::string, std::uint16_t>> sent;
  bool udp_fails = false;
  int open_sockets = 0;

  FakeResolver names;
  FakeConnector tcp;

  Resolver& resolver() override { return names; }
  Connector& connector() override { return tcp; }
  base::Result<std::unique_ptr<DatagramSocket>> openUdp4() override {
    if (udp_fails)
      return base::Fail("socket: Address family not supported by protocol");
    return std::unique_ptr<DatagramSocket>(new Socket(*this));
  }

 private:
  class Socket final : public DatagramSocket {
   public:
    explicit Socket(FakeNetwork& net) : net_(net) { ++net_.open_sockets; }
    ~Socket() override {
      *alive_ = false;
      --net_.open_sockets;
    }
    base::Result<void> send(const base::IpAddr& to, std::uint16_t port,
                            std::span<const std::uint8_t> data) override {
      const auto key = std::pair(to.ToString(), port);
      const int n = static_cast<int>(std::count(net_.sent.begin(), net_.sent.end(), key));
      net_.sent.push_back(key);
      auto it = net_.responders.find(key);
      if (it == net_.responders.end())
        return {};
      for (Reply& r : it->second(data, n)) {
        const base::IpAddr from = r.from.empty() ? to : base::IpAddr::Parse(r.from).value_or(to);
        CurrentLoop().PostDelayed(r.delay, [this, alive = alive_, data = std::move(r.data), from] {
          if (*alive && receive_)
            receive_(data, from);
        });
      }
      return {};
    }
    void onDatagram(OnDatagram receive) override { receive_ = std::move(receive); }

   private:
    FakeNetwork& net_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    OnDatagram receive_;
  };
};

}  // namespace zivo::app
