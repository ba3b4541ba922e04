/*
 * Answers name questions without the network where it can. `resolve` takes an IP literal as its
 * own answer, filtered by family, and hands only other non-empty names to the subclass's `Lookup`.
 * `HostsFileLookup` scans hosts-file text line by line and matches names without regard to ASCII
 * case.
 */
#include "app/core/net/net.h"

#include <algorithm>
#include <cctype>

namespace zivo::app {

Task<std::vector<base::IpAddr>> Resolver::resolve(std::string host, Family family,
                                                  std::chrono::nanoseconds limit) {
  if (auto literal = base::IpAddr::Parse(host)) {
    const bool fits = family == Family::any || (family == Family::v4) == literal->Is4();
    co_return fits ? std::vector<base::IpAddr>{*literal} : std::vector<base::IpAddr>{};
  }
  if (host.empty())
    co_return std::vector<base::IpAddr>{};
  co_return co_await Lookup(std::move(host), family, limit);
}

std::vector<base::IpAddr> HostsFileLookup(std::string_view text, std::string_view name,
                                          Family family) {
  // Folds each byte through std::tolower as unsigned char, so high bytes never reach it as
  // negative values; lengths must match before any byte is compared.
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
             return std::tolower(x) == std::tolower(y);
           });
  };
  std::vector<base::IpAddr> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line need not end in a newline: npos empties the rest and the loop ends after it.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Text from "#" on is a comment, even in mid-line.
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < line.size();) {
      i = line.find_first_not_of(" \t\r", i);
      if (i == std::string_view::npos)
        break;
      const std::size_t j = std::min(line.find_first_of(" \t\r", i), line.size());
      words.push_back(line.substr(i, j - i));
      i = j;
    }
    // A blank line or an address with no name adds nothing.
    if (words.size() < 2)
      continue;
    const auto addr = base::IpAddr::Parse(words[0]);
    if (!addr || (family == Family::v4 && !addr->Is4()) || (family == Family::v6 && addr->Is4()))
      continue;
    for (std::size_t k = 1; k < words.size(); ++k)
      if (same(words[k], name)) {
        out.push_back(*addr);
        // A line that names the host twice adds its address once; separate matching lines each add
        // theirs.
        break;
      }
  }
  return out;
}

}  // namespace zivo::app
