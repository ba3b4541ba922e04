// zivo-routes: the allowed IPs of a connect with split tunnelling of sites.
//
//   zivo-routes [--bypass|--only-sites] [--country-routes TEXT] [--site NAME]... [--preset ID]...
//               [--dns LIST] [--host NAME=ADDR]...
//
// Prints the text of CIDR blocks that the tunnel would carry: in bypass mode (the default)
// everything but the sites, in only-sites mode the sites, the connectivity-check hosts and the DNS
// addresses. Names resolve only through the --host entries, so nothing leaves the machine. With
// nothing to route apart it prints the country's routes, or nothing when there are none. Wrong
// arguments exit 2.
#include <cstdio>
#include <string>
#include <string_view>

#include "app/core/net/fake_net.h"
#include "app/core/routes/presets.h"
#include "app/core/routes/routes.h"
#include "base/format/format.h"
#include "tools/help/help.h"
#include "tools/inprocess/inprocess.h"

namespace {

using namespace zivo::app;

constexpr std::string_view kUsage =
    "usage: zivo-routes [--bypass|--only-sites] [--country-routes TEXT] [--site NAME]...\n"
    "                   [--preset ID]... [--dns LIST] [--host NAME=ADDR]...\n";

int Usage(const std::string& why) {
  if (!why.empty())
    std::fprintf(stderr, "zivo-routes: %s\n", why.c_str());
  std::fputs(kUsage.data(), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (zivo::tools::AnswerVersion(argc, argv))
    return 0;
  bool sites_only = false;
  std::optional<std::string> country;
  std::vector<std::string> sites, dns;
  std::set<std::string> presets;
  FakeResolver hosts;  // the --host entries, and nothing else
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    } else if (arg == "--bypass") {
      sites_only = false;
    } else if (arg == "--only-sites") {
      sites_only = true;
    } else if (arg == "--country-routes" && has_value) {
      country = argv[++i];
    } else if (arg == "--site" && has_value) {
      sites.emplace_back(argv[++i]);
    } else if (arg == "--preset" && has_value) {
      if (!sitePreset(argv[i + 1]))
        return Usage(std::string("no preset \"") + argv[i + 1] + "\"");
      presets.insert(argv[++i]);
    } else if (arg == "--dns" && has_value) {
      for (std::string_view part : zivo::base::SplitText(argv[++i], ','))
        if (!zivo::base::TrimSpace(part).empty())
          dns.emplace_back(zivo::base::TrimSpace(part));
    } else if (arg == "--host" && has_value) {
      const std::string entry = argv[++i];
      const std::size_t eq = entry.find('=');
      auto addr = eq == std::string::npos
                      ? std::nullopt
                      : std::optional(zivo::base::IpAddr::Parse(entry.substr(eq + 1)));
      if (!addr || !*addr)
        return Usage("--host takes NAME=ADDR with an IP address");
      hosts.names[entry.substr(0, eq)].addrs.push_back(**addr);
    } else {
      return Usage("");
    }
  }
  return zivo::tools::RunApp([&](const zivo_app_api&) -> Task<int> {
    const auto text = co_await siteRoutes(hosts, country, sites, dns, sites_only, presets);
    if (text)
      std::printf("%s\n", text->c_str());
    else
      std::fputs("zivo-routes: no route list: the whole traffic goes through the tunnel\n", stderr);
    co_return 0;
  });
}
