// Classification, the header keystream, transport seal and open: the per-datagram work of the
// receive loop and the encryption and decryption workers. Prints figures; asserts nothing.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "awg/device/framing.h"
#include "awg/device/noise.h"

namespace awg::device {
namespace {

// Two devices that have finished a handshake; `obfuscated` sets S4 = 16 and a header key.
struct Session {
  DeviceCore a, b;
  std::shared_ptr<PeerCore> ab, ba;
  std::shared_ptr<Keypair> send;

  explicit Session(bool obfuscated) {
    auto must = [](auto r) {
      if (!r)
        std::abort();
      if constexpr (!std::is_void_v<typename decltype(r)::value_type>)
        return std::move(*r);
    };
    must(a.SetIdentity(must(NewPrivateKey(zivo::base::Secure()))));
    must(b.SetIdentity(must(NewPrivateKey(zivo::base::Secure()))));
    ab = must(PeerCore::Make(a, b.staticIdentity.publicKey));
    ba = must(PeerCore::Make(b, a.staticIdentity.publicKey));
    ab->isRunning = ba->isRunning = true;
    b.lookupPeer = [this](const NoisePublicKey&) { return ba; };
    for (DeviceCore* d : {&a, &b}) {
      if (!obfuscated)
        continue;
      d->settings.paddings.transport = 16;
      HeaderCipherKey key;
      key.Mutable()[0] = 1;
      std::unique_lock lock(d->settings.headerProtection.mutex);
      d->settings.headerProtection.SetKey(key);
    }
    auto init = must(CreateMessageInitiation(a, ab));
    init.Type = 1;
    if (ConsumeMessageInitiation(b, init) != ba)
      std::abort();
    auto resp = must(CreateMessageResponse(b, ba));
    resp.Type = 2;
    must(BeginSymmetricSession(b, *ba));
    if (ConsumeMessageResponse(a, resp) != ab)
      std::abort();
    must(BeginSymmetricSession(a, *ab));
    send = ab->keypairs.Current();
  }

  size_t Seal(std::span<uint8_t, kMaxMessageSize> buf, size_t len, uint64_t counter) {
    size_t offset = a.settings.paddings.transport.load() + kMessageTransportHeaderSize;
    auto n = SealTransport(a, *ab, *send, buf, offset, len, 1420, counter);
    if (!n)
      std::abort();
    return *n;
  }
};

// The datagram sizes of the stage figures: a small packet, the IPv6 minimum MTU and the tunnel's
// default MTU.
void PacketSizes(benchmark::internal::Benchmark* b) {
  for (int64_t bytes : {64, 1280, 1420}) {
    for (int64_t protectedHeaders : {0, 1})
      b->Args({bytes, protectedHeaders});
  }
}

void BM_Classify(benchmark::State& state) {
  Session s(state.range(1) != 0);
  std::array<uint8_t, kMaxMessageSize> buf{};
  size_t n = s.Seal(buf, static_cast<size_t>(state.range(0)), 0);
  std::array<uint8_t, kMaxMessageSize> work;
  for (auto _ : state) {
    std::copy_n(buf.begin(), n, work.begin());
    auto c = ClassifyDatagram(s.b, std::span(work).first(n));
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_Classify)->ArgNames({"bytes", "protected"})->Apply(PacketSizes);

// The header mask of one transport datagram: the keystream for the datagram's own nonce, 16
// bytes of it.
void BM_HeaderKeystream(benchmark::State& state) {
  Session s(true);
  zivo::base::Nonce12 nonce{};
  std::array<uint8_t, kMessageTransportHeaderSize> header{};
  uint8_t n = 0;
  for (auto _ : state) {
    nonce[0] = n++;
    zivo::base::ShortChaCha20* keystream = HeaderProtectionCipher(s.a, nonce);
    if (keystream == nullptr)
      std::abort();
    keystream->Xor(header);
    benchmark::DoNotOptimize(header);
  }
}
BENCHMARK(BM_HeaderKeystream);

// The threads share one keypair, as the encryption workers do.
void BM_SealTransport(benchmark::State& state) {
  static Session plain(false), obfuscated(true);
  static std::atomic<uint64_t> counter{0};
  Session& s = state.range(1) != 0 ? obfuscated : plain;
  std::array<uint8_t, kMaxMessageSize> buf{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Seal(buf, static_cast<size_t>(state.range(0)), counter++));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealTransport)
    ->ArgNames({"bytes", "protected"})
    ->Apply(PacketSizes)
    ->ThreadRange(1, 4)
    ->UseRealTime();

void BM_OpenTransport(benchmark::State& state) {
  Session s(false);
  std::array<uint8_t, kMaxMessageSize> buf{};
  size_t n = s.Seal(buf, static_cast<size_t>(state.range(0)), 0);
  auto keypair = s.b.indexTable.Lookup(s.send->remoteIndex).keypair;
  std::array<uint8_t, kMaxMessageSize> work;
  for (auto _ : state) {
    std::copy_n(buf.begin(), n, work.begin());
    auto len = OpenTransport(*keypair, std::span(work).first(n));
    if (!len)
      std::abort();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenTransport)->ArgName("bytes")->Arg(64)->Arg(1280)->Arg(1420);

}  // namespace
}  // namespace awg::device
