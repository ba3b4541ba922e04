// The facts the desktop program reports about the PC, read as the system gives them; the rules
// that turn them into the reported texts live with their caller.
//
// Linux forms: the BIOS texts are the DMI files under <sysfs>/class/dmi/id, the system's name the
// os-release file, the version and machine uname's. Linux has no security centre that lists the
// antivirus products: in its place the products of a table of our own are recognised by their
// daemons, running (a process under <proc>) or enabled (a link in a systemd *.wants or *.requires
// folder).
//
// Every read is fresh and safe from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zivo::platform::sysinfo {

// Where the facts are read; tests move them.
struct Roots {
  std::string sysfs = "/sys";
  // The first of these that opens is the os-release file.
  std::vector<std::string> os_release = {"/etc/os-release", "/usr/lib/os-release"};
  std::string proc = "/proc";
  // systemd's unit folders, the administrator's before the packages'.
  std::vector<std::string> unit_dirs = {"/etc/systemd/system", "/usr/lib/systemd/system",
                                        "/lib/systemd/system"};
};

// The DMI text `name` ("sys_vendor", "product_name"), its final line feed dropped; "" when it
// does not read.
std::string DmiText(const Roots& roots, std::string_view name);

// The fields of the os-release file, values unquoted ("NAME", "PRETTY_NAME", ...); empty when no
// file reads.
std::map<std::string, std::string> OsRelease(const Roots& roots);

struct Kernel {
  std::string release;  // "6.1.0-18-amd64"
  std::string machine;  // "x86_64", "aarch64"
};
Kernel Uname();

// The antivirus query of the security centre: products one at a time.
class AntivirusQuery {
 public:
  struct Fetch {
    enum class Status { kObject, kEnd, kTimedOut, kFailed };
    Status status = Status::kEnd;
    std::string display_name;  // kObject
  };

  virtual ~AntivirusQuery() = default;
  // The next product, waiting at most `limit` for it.
  virtual Fetch Next(std::chrono::milliseconds limit) = 0;
};

// The model: its products in order, each with the time it takes to come. A product that takes
// longer than the caller's limit is a time-out (nothing waits for real).
class AntivirusModel final : public AntivirusQuery {
 public:
  struct Product {
    std::string display_name;
    std::chrono::milliseconds delay{0};
  };
  explicit AntivirusModel(std::vector<Product> products) : products_(std::move(products)) {}

  Fetch Next(std::chrono::milliseconds limit) override;

 private:
  std::vector<Product> products_;
  size_t next_ = 0;
};

// An antivirus product as its daemons show it.
struct KnownAntivirus {
  std::string_view display_name;
  // The base names of the daemons' programs (argv[0]); a process's 15-character comm matches a
  // longer name by its beginning.
  std::vector<std::string_view> processes;
  // Unit file names; "name@.service" stands for every instance of the template.
  std::vector<std::string_view> units;
};
// The products recognised, in the order they are listed.
const std::vector<KnownAntivirus>& KnownAntivirusProducts();

// The products of `known` found under `roots`, each once, in the table's order. The folders are
// read at the first Next, which never waits.
std::unique_ptr<AntivirusQuery> RecogniseAntivirus(
    Roots roots, std::vector<KnownAntivirus> known = KnownAntivirusProducts());

// The system's query: RecogniseAntivirus of the machine's own folders.
std::unique_ptr<AntivirusQuery> QueryAntivirus();

}  // namespace zivo::platform::sysinfo
