// The connect map of every server the application ships, as the desktop program writes it on the
// pipe, and the service's strict reading of it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/core/connect/connect.h"
#include "app/core/connect/connect_fixture.h"
#include "app/core/envelope/envelope.h"
#include "base/testing/build_tree.h"
#include "desktop/pipe/json.h"
#include "service/ipc/connect.h"

namespace zivo::app {
namespace {

std::string Asset(const std::string& name) {
  std::ifstream in(zivo::build_tree::SourceDir() + "/app/assets" + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// In the order of the asset; keys in byte order, as the pipe's writer puts them.
const char* const kGolden[] = {
    R"({"allowedIps":"10.0.0.0/8, 10.7.0.53/32","awg":{"H1":"1","H2":"2","H3":"3","H4":"4","Jc")"
    R"(:"4","Jmax":"70","Jmin":"40","S1":"0","S2":"0"},"awgAlt":[],"clientAddress":"10.8.0.5/32)"
    R"(","decoy":null,"dns":"10.7.0.53","excluded":[],"forceReality":false,"host":"192.0.2.11",)"
    R"("included":[],"name":"Frankfurt","port":51820,"preferReality":false,"reality":null,"serv)"
    R"(erPublicKey":"pHgb19brz+xa1DkQAbNZPa6cldj0Kf+hWfGgfpx+WRc="})",
    R"({"allowedIps":"10.0.0.0/8, 10.7.0.53/32","awg":{},"awgAlt":[],"clientAddress":"10.8.0.5/)"
    R"(32","decoy":null,"dns":"10.7.0.53","excluded":[],"forceReality":false,"host":"192.0.2.12)"
    R"(","included":[],"name":"Amsterdam","port":51820,"preferReality":false,"reality":null,"se)"
    R"(rverPublicKey":"kVP9M89OowCbXsbC8JGRQ0zNoDZPMKx3eKSfr1mevBE="})",
    R"({"allowedIps":"10.0.0.0/8, 10.7.0.53/32","awg":{},"awgAlt":[],"clientAddress":"10.8.0.5/)"
    R"(32","decoy":null,"dns":"10.7.0.53","excluded":[],"forceReality":true,"host":"198.51.100.)"
    R"(13","included":[],"name":"Helsinki","port":443,"preferReality":false,"reality":{"port":4)"
    R"(43,"publicKey":"DUGQzfmSMc64qUMuaglk_KHqlNKaevMV0lZwqUQc0Rg=","shortId":"0123abcd","sni")"
    R"(:"www.zivo.test","uuid":"9d3e6c52-7b1a-4f0e-8c2d-5a6b7c8d9e0f"},"serverPublicKey":"iZ/Fb)"
    R"(AYZy87j11B+etnGQ2vCI/BTV8VLKgAK+DZbcls="})",
    R"({"allowedIps":"10.0.0.0/8, 10.7.0.53/32","awg":{},"awgAlt":[{"awg":{"Jc":"3"},"clientAdd)"
    R"(ress":"10.8.0.5/32","decoy":null,"port":4500},{"awg":{},"clientAddress":"10.9.0.5/32","d)"
    R"(ecoy":null,"port":8443}],"clientAddress":"10.8.0.5/32","decoy":null,"dns":"10.7.0.53","e)"
    R"(xcluded":[],"forceReality":false,"host":"198.51.100.14","included":[],"name":"Riga")"
    R"(,"port":51820,"preferReality":false,"reality":null,"serverPublicKey":"S/G1pszv4jqoGAB+pc)"
    R"(KHk+eqVzTu5QuJ//1xvdMX7mY="})",
    R"({"allowedIps":"10.0.0.0/8, 10.7.0.53/32","awg":{"H1":"1","Jc":"4"},"awgAlt":[{"awg":{"H1)"
    R"(":"11","Jc":"5"},"clientAddress":"10.8.0.5/32","decoy":null,"port":51820}],"clientAddres)"
    R"(s":"10.8.0.5/32","decoy":null,"dns":"10.7.0.53","excluded":[],"forceReality":false,"host)"
    R"(":"203.0.113.15","included":[],"name":"Vilnius","port":51820,"preferReality":false,"reali)"
    R"(ty":null,"serverPublicKey":"LXF5y+1oQ7hfP3coscHV71plUOwZwmCqD73hpFzcRBY="})",
    R"({"allowedIps":"10.0.0.0/8, 10.7.0.53/32","awg":{},"awgAlt":[],"clientAddress":"10.8.0.5/)"
    R"(32","decoy":null,"dns":"10.7.0.53","excluded":[],"forceReality":false,"host":"203.0.113.)"
    R"(16","included":[],"name":"London","port":51820,"preferReality":false,"reality":{"cdn":)"
    R"({"host":"cdn.zivo.test","path":"/t"},"port":443,"publicKey":"S8--XkwGdw5JrU1RMChxK9c6Ia1)"
    R"(TS2Q3Tz8kGFnolho=","shortId":"4567cdef","sni":"www.zivo.test","uuid":"4f2a7a2e-1111-4222)"
    R"(-8333-944455556666","xhttp":{"path":"/x","sni":"x.zivo.test"}},"serverPublicKey":"kJbJwY)"
    R"(EepPUA9B/9MMJfinLpGcBROUjvy+vy/8rsN1I="})",
};

TEST(GoldenConnectMapTest, EveryShippedServer) {
  auto servers = parseServerList(Asset("servers.json"));
  ASSERT_TRUE(servers) << servers.error().Text();
  ASSERT_EQ(servers->size(), std::size(kGolden));
  for (std::size_t i = 0; i < servers->size(); ++i) {
    const ServerEntry& s = (*servers)[i];
    SCOPED_TRACE(s.id);
    ConnectInputs in;
    in.clientAddress = "10.8.0.5/32";
    in.dns = s.dns;
    in.allowedIps = allowedIpsWithDns("10.0.0.0/8", {s.dns});
    in.forceReality = s.realityOnly;
    if (!s.realityOnly)
      in.realityUuid = "4f2a7a2e-1111-4222-8333-944455556666";
    // Inside the parameter switch window of the server that plans one.
    const std::string line = desktop::ToJson(buildConnectArgs(s, in, 1767225600 - 60));
    EXPECT_EQ(line, kGolden[i]);
    auto parsed = ipc::ParseConnect(line);
    EXPECT_TRUE(parsed) << parsed.error().Text();
  }
}

// A first connect on a fresh store with no backend anywhere, on each shipped server: the service
// takes the map the app sends, or the app says why it could not make one (the sign-up it needs
// is out of reach); never a map the service refuses, which would read as the PC's fault.
class ShippedServersTest : public ConnectFixture {};

TEST_F(ShippedServersTest, AFirstConnectWithoutABackendIsTakenOrSaysWhy) {
  auto servers = parseServerList(Asset("servers.json"));
  ASSERT_TRUE(servers) << servers.error().Text();
  c_.allServers = c_.visibleServers = *servers;
  // The sign-up out of reach sends the attempt to the shipped fallback bundle's servers.
  const EnvelopeKeys keys = BuiltInEnvelopeKeys();
  if (!keys.contains("test"))
    GTEST_SKIP() << "not a test build (ZIVO_UPDATE_TEST_KEY unset)";
  auto bundle = verifySignedEnvelope(Asset("fallback.bundle.json"), "fallback", keys, 1767225600);
  ASSERT_TRUE(bundle) << bundle.error().Text();
  ports().builtInFallbackBundle = [&](AppController&) -> Task<std::optional<SignedEnvelope>> {
    co_return *bundle;
  };
  for (const ServerEntry& s : *servers) {
    SCOPED_TRACE(s.id);
    c_.state = ConnState::disconnected;
    c_.errorCode.reset();
    host_.calls.clear();
    Start(s);
    Pass(1s);
    if (host_.Count("connect") == 0) {
      EXPECT_EQ(c_.state, ConnState::error);
      EXPECT_EQ(c_.errorCode, "errSignupUnreachable") << log_;
      continue;
    }
    const std::string line = desktop::ToJson(host_.calls.back().args);
    auto parsed = ipc::ParseConnect(line);
    EXPECT_TRUE(parsed) << parsed.error().Text() << "\n" << line;
    EXPECT_NE(c_.errorCode, "errTunnelPc");
    // Each fallback server in turn, as the failover walks them.
    for (size_t i = 1; i < c_.fallbackServers.size(); ++i) {
      onVpnStateEvent(c_, "error:errNoResponse");
      Pass(1s);
      const std::string next = desktop::ToJson(host_.calls.back().args);
      auto taken = ipc::ParseConnect(next);
      EXPECT_TRUE(taken) << taken.error().Text() << "\n" << next;
    }
    c_.fallbackServers.clear();
  }
  EXPECT_NE(log_.find("Reality fallback via fb-hel"), std::string::npos) << log_;
}

}  // namespace
}  // namespace zivo::app
