/*
 * Three Log sinks: Syslog hands each record to the system log under the identity it opened with
 * and closes that log when destroyed. ConsoleLog formats one whole line per record and writes it
 * to a descriptor it neither owns nor closes. Recorder copies each record under its mutex and
 * hands out a copy of the whole list.
 */
#include "platform/eventlog/eventlog.h"

#include <fmt/format.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

namespace zivo::platform::eventlog {
namespace {

class Syslog : public Log {
 public:
  // openlog keeps the pointer, so the identity lives as long as this object.
  explicit Syslog(std::string source) : source_(std::move(source)) {
    openlog(source_.c_str(), LOG_PID, LOG_DAEMON);
  }
  ~Syslog() override { closelog(); }

  void Write(Kind kind, uint32_t id, std::string_view text) override {
    // %.*s with the view's size prints exactly the text, since a string_view need not end in a
    // null.
    syslog(kind == Kind::kError ? LOG_ERR : LOG_INFO, "%u: %.*s", id, static_cast<int>(text.size()),
           text.data());
  }

 private:
  const std::string source_;
};

class ConsoleLog : public Log {
 public:
  ConsoleLog(std::string source, int fd) : source_(std::move(source)), fd_(fd) {}

  void Write(Kind kind, uint32_t id, std::string_view text) override {
    std::string line =
        fmt::format("{}.{}({}): {}\n", source_, kind == Kind::kError ? "error" : "info", id, text);
    std::string_view rest = line;
    // write may take only part of the line, so the loop resends the rest; it retries a call that a
    // signal interrupted and stops on any other failure or a zero result.
    while (!rest.empty()) {
      ssize_t n = write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return;  // the console is gone; the record has nowhere else to go
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  const std::string source_;
  const int fd_;
};

}  // namespace

std::unique_ptr<Log> OpenSyslog(std::string source) {
  return std::make_unique<Syslog>(std::move(source));
}

std::unique_ptr<Log> Console(std::string source, int fd) {
  return std::make_unique<ConsoleLog>(std::move(source), fd);
}

void Recorder::Write(Kind kind, uint32_t id, std::string_view text) {
  std::lock_guard lock(mu_);
  records_.push_back({kind, id, std::string(text)});
}

std::vector<Recorder::Record> Recorder::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

}  // namespace zivo::platform::eventlog
