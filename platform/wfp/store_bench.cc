// What a connect waits for with a large split tunnel: the dynamic set of 20,000 scattered blocked
// /24 ranges (the IPv4 space around them as "outside" permits, 200 prefixes a filter, on both
// IPv4 layers) added in a dynamic session over a store that holds the strict set, until the set
// is in force: the base objects' transaction, the session's open, the additions and the commit,
// which renders the set and writes the store. Then the same while another session's set is in
// force (a server switch), and each session's close. The sets are put in force by the nftables
// renderer in a network namespace of the bench's own when it may make one (root), else rendered
// to text only; "apply" is the time spent in the renderer, "store" the rest. Then 128 look-ups by
// key outside a transaction (how the strict set's presence is asked), and the state file alone in
// the first form and in the form with sets, their ratios measured in the same run.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/fileio/fileio.h"
#include "platform/wfp/nft.h"
#include "platform/wfp/store.h"
#include "platform/wfp/wfp.h"
#include "tools/help/help.h"

namespace zivo::platform::wfp {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// `n` distinct /24 ranges spread over the unicast space, the same ones in every run.
std::vector<uint32_t> Scattered(size_t n) {
  std::set<uint32_t> picked;
  uint64_t x = 0x9e3779b97f4a7c15ull;
  while (picked.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const auto a = static_cast<uint32_t>(x >> 32) & 0xFFFFFF00u;
    if ((a >> 24) >= 1 && (a >> 24) < 224)
      picked.insert(a);
  }
  return {picked.begin(), picked.end()};
}

// The CIDR blocks of [a, b], low to high.
void Range(uint64_t a, uint64_t b, std::vector<V4AddrMask>& out) {
  while (a <= b) {
    int len = 32;
    while (len > 0) {
      const uint64_t size = uint64_t{1} << (32 - len + 1);
      if (a % size != 0 || a + size - 1 > b)
        break;
      --len;
    }
    out.push_back(
        {.addr = static_cast<uint32_t>(a), .mask = len == 0 ? 0 : ~uint32_t{0} << (32 - len)});
    a += uint64_t{1} << (32 - len);
  }
}

std::vector<V4AddrMask> Outside(size_t blocks) {
  std::vector<V4AddrMask> out;
  uint64_t cursor = 0;
  for (uint32_t start : Scattered(blocks)) {
    if (cursor < start)
      Range(cursor, start - 1, out);
    cursor = uint64_t{start} + 256;
  }
  Range(cursor, 0xFFFFFFFF, out);
  return out;
}

const Guid kProvider = *Guid::Parse("7a69766f-7670-6e01-9a41-2f5c830de110");
const Guid kSubLayer = *Guid::Parse("7a69766f-7670-6e02-9a41-2f5c830de120");

Filter Rule(std::string name, Layer layer, uint8_t weight, Action action,
            std::vector<Condition> conditions = {}) {
  return {.display = {"Zivo: " + std::move(name), ""},
          .provider_key = kProvider,
          .sublayer_key = kSubLayer,
          .layer = layer,
          .weight = weight,
          .conditions = std::move(conditions),
          .action = action};
}

constexpr Layer kLayers[] = {Layer::kAleAuthConnectV4, Layer::kAleAuthRecvAcceptV4,
                             Layer::kAleAuthConnectV6, Layer::kAleAuthRecvAcceptV6};

// Per layer: the service's own program, loopback, and the block; `outside` on the IPv4 ones.
std::vector<Filter> Set(const std::vector<V4AddrMask>& outside) {
  const ByteBlob self = *AppIdFromFileName("/proc/self/exe");
  std::vector<Filter> out;
  for (Layer l : kLayers) {
    out.push_back(
        Rule("app", l, 15, Action::kPermit, {{.field = Field::kAleAppId, .value = self}}));
    out.push_back(Rule("loopback", l, 13, Action::kPermit,
                       {{.field = Field::kFlags,
                         .match = Match::kFlagsAllSet,
                         .value = kConditionFlagIsLoopback}}));
  }
  for (Layer l : {Layer::kAleAuthConnectV4, Layer::kAleAuthRecvAcceptV4}) {
    out.push_back(Rule("tunnel", l, 12, Action::kPermit,
                       {{.field = Field::kIpLocalAddress,
                         .value = V4AddrMask{.addr = 0x0a070002, .mask = ~uint32_t{0}}}}));
    for (size_t i = 0; i < outside.size(); i += 200) {
      Filter f = Rule("outside", l, 12, Action::kPermit);
      for (size_t j = i; j < std::min(outside.size(), i + 200); ++j)
        f.conditions.push_back({.field = Field::kIpRemoteAddress, .value = outside[j]});
      out.push_back(std::move(f));
    }
  }
  for (Layer l : kLayers)
    out.push_back(Rule("block", l, 0, Action::kBlock));
  return out;
}

// Times the renderer it stands in front of.
class Timed final : public Renderer {
 public:
  explicit Timed(std::shared_ptr<Renderer> inner) : inner_(std::move(inner)) {}
  base::Result<void> Apply(std::span<const Filter> filters) override {
    const auto t0 = Clock::now();
    auto done = inner_->Apply(filters);
    spent += Clock::now() - t0;
    return done;
  }
  Clock::duration spent{};

 private:
  std::shared_ptr<Renderer> inner_;
};

class TextOnly final : public Renderer {
 public:
  base::Result<void> Apply(std::span<const Filter> filters) override {
    size = RenderNft(filters, [](std::string_view) { return AppIdentity{}; }).size();
    return {};
  }
  size_t size = 0;
};

// The bench stops at the first failure: its figures would mean nothing.
template <class T>
T Must(base::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Text().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>)
    return std::move(*r);
}

// A session opened and its set committed, as the firewall's On does; the base objects' (empty)
// transaction first.
std::unique_ptr<Engine> On(const Options& options, const std::vector<Filter>& set) {
  {
    auto base = Must(Engine::Open({.name = "Zivo"}, options), "open");
    Must(base->Begin(), "begin");
    (void)base->AddProvider({.key = kProvider, .persistent = true});
    (void)base->AddSubLayer({.key = kSubLayer, .persistent = true, .provider_key = kProvider});
    Must(base->Commit(), "commit");
  }
  auto e = Must(Engine::Open({.dynamic = true, .name = "Zivo"}, options), "open");
  Must(e->Begin(), "begin");
  for (const Filter& f : set)
    Must(e->AddFilter(f), "add filter");
  Must(e->Commit(), "commit");
  return e;
}

struct Figures {
  double connect = 0, connect_apply = 0, switch_ = 0, switch_apply = 0, close = 0, lookups = 0;
  uintmax_t stored = 0;  // the state file's size with one set in force
};

Figures Connects(const Options& options, Timed& timed, const std::vector<Filter>& set, int runs) {
  Figures f;
  for (int i = 0; i < runs; ++i) {
    timed.spent = {};
    auto t0 = Clock::now();
    auto first = On(options, set);
    f.connect += Ms(Clock::now() - t0);
    f.connect_apply += Ms(timed.spent);
    f.stored = fs::file_size(options.dir + "/state.json");

    // What asking whether the strict set is there costs: a look-up of each of its keys.
    t0 = Clock::now();
    {
      auto e = Must(Engine::Open({.name = "Zivo"}, options), "open");
      for (uint32_t k = 0; k < 128; ++k)
        (void)e->GetFilterByKey({.data1 = 0xfeed0000 + k});
    }
    f.lookups += Ms(Clock::now() - t0);

    timed.spent = {};
    t0 = Clock::now();
    auto second = On(options, set);
    f.switch_ += Ms(Clock::now() - t0);
    f.switch_apply += Ms(timed.spent);

    t0 = Clock::now();
    Must(first->Close(), "close");
    Must(second->Close(), "close");
    f.close += Ms(Clock::now() - t0) / 2;
  }
  for (double* v :
       {&f.connect, &f.connect_apply, &f.switch_, &f.switch_apply, &f.close, &f.lookups})
    *v /= runs;
  return f;
}

// The state file alone, in each form, for a state holding `set` in a session beside the strict
// block: written as the commit writes it (encoded, replaced on disk) and read as a Begin reads it.
struct Stage {
  double write = 0, read = 0;
  size_t bytes = 0;
};

Stage StateFile(const std::string& path, const std::vector<Filter>& set, internal::StateForm form,
                int runs) {
  internal::State state;
  state.providers.push_back({{.key = kProvider, .persistent = true}, {}});
  state.sublayers.push_back(
      {{.key = kSubLayer, .persistent = true, .provider_key = kProvider}, {}});
  const internal::Owner owner{.session = "00112233445566778899aabbccddeeff", .pid = 1, .start = 1};
  uint32_t n = 0;
  for (Filter f : set) {
    f.key = {.data1 = ++n};
    state.filters.push_back({std::move(f), owner});
  }
  Stage st;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    const std::string text = Must(internal::EncodeState(state, form), "encode");
    Must(base::ReplaceFile(path,
                           std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())),
         "write");
    st.write += Ms(Clock::now() - t0) / runs;
    st.bytes = text.size();
    t0 = Clock::now();
    const auto data = Must(base::ReadFile(path), "read");
    const internal::State back = Must(internal::DecodeState(std::string_view(
                                          reinterpret_cast<const char*>(data.data()), data.size())),
                                      "decode");
    st.read += Ms(Clock::now() - t0) / runs;
    if (back != state)
      Must(base::Result<void>(base::Fail("the state read back differs")), "decode");
  }
  return st;
}

}  // namespace
}  // namespace zivo::platform::wfp

int main(int argc, char** argv) {
  constexpr std::string_view kUsage =
      "usage: zivo_platform_wfp_bench\n"
      "What a connect with a split tunnel of 5,000 and 20,000 blocked ranges waits for: the set\n"
      "committed and put in force (by nftables in a network namespace of its own as root, else\n"
      "rendered to text), a server switch, a close, 128 look-ups by key, and the rules store's\n"
      "file in its two forms, with their ratios measured in the same run. It takes no words.\n";
  if (zivo::tools::AnswerHelp(argc, argv, kUsage))
    return 0;
  if (zivo::tools::RefuseAnyWord(argc, argv, kUsage))
    return 2;
  using namespace zivo::platform::wfp;
  const bool netns = unshare(CLONE_NEWNET) == 0;
  std::shared_ptr<Renderer> inner =
      netns ? NftRenderer({}) : std::static_pointer_cast<Renderer>(std::make_shared<TextOnly>());
  auto timed = std::make_shared<Timed>(inner);
  const fs::path dir = fs::temp_directory_path() / ("wfp-store-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  const Options options{.dir = dir.string(), .renderer = timed};

  // The strict set, persistent, as a kill switch that is on leaves it.
  {
    auto e = Must(Engine::Open({.name = "Zivo"}, options), "open");
    Must(e->Begin(), "begin");
    Must(e->AddProvider({.key = kProvider, .persistent = true}), "add provider");
    Must(e->AddSubLayer({.key = kSubLayer, .persistent = true, .provider_key = kProvider}),
         "add sublayer");
    for (Layer l : kLayers) {
      Filter block = Rule("block", l, 0, Action::kBlock);
      block.persistent = true;
      Must(e->AddFilter(block), "add filter");
    }
    Must(e->Commit(), "commit");
  }

  std::printf("renderer: %s\n", netns ? "nftables, in a network namespace of its own"
                                      : "text only (no network namespace could be made)");
  for (size_t blocks : {5000, 20000}) {
    const std::vector<Filter> set = Set(Outside(blocks));
    size_t prefixes = 0;
    for (const Filter& f : set)
      prefixes += f.conditions.size();
    const Figures f = Connects(options, *timed, set, 3);
    std::printf(
        "%zu blocks (%zu filters, %zu conditions): connect %.0f ms (apply %.0f, store %.0f), "
        "switch %.0f ms (apply %.0f, store %.0f), close %.0f ms; state file %.1f MB; 128 look-ups "
        "%.0f ms\n",
        blocks, set.size(), prefixes, f.connect, f.connect_apply, f.connect - f.connect_apply,
        f.switch_, f.switch_apply, f.switch_ - f.switch_apply, f.close,
        static_cast<double>(f.stored) / 1e6, f.lookups);
    const std::string path = dir.string() + "/stage.json";
    const Stage first = StateFile(path, set, internal::StateForm::kFirst, 3);
    const Stage sets = StateFile(path, set, internal::StateForm::kSets, 3);
    std::printf(
        "  state file, first form: %.1f MB, write %.0f ms, read %.0f ms; with sets: %.2f MB, "
        "write %.1f ms, read %.1f ms; ratio first/sets: size %.1f, write %.1f, read %.1f\n",
        static_cast<double>(first.bytes) / 1e6, first.write, first.read,
        static_cast<double>(sets.bytes) / 1e6, sets.write, sets.read,
        static_cast<double>(first.bytes) / static_cast<double>(sets.bytes),
        first.write / sets.write, first.read / sets.read);
  }
  fs::remove_all(dir);
  return 0;
}
