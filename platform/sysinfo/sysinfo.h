// The facts the desktop program reports about the PC, read as the system gives them; the rules
// that turn them into the reported texts live with their caller.
//
// Linux forms: the BIOS texts are the DMI files under <sysfs>/class/dmi/id, the system's name the
// os-release file, the version and machine uname's. The security centre's antivirus list has no
// Linux counterpart: it is a model, empty on a real machine, that tests fill.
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

// The system's query: the model without products.
std::unique_ptr<AntivirusQuery> QueryAntivirus();

}  // namespace zivo::platform::sysinfo
