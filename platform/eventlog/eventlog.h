// The service's event sink in place of the system's event log: information and error records, each
// with a numeric id and a text, from one source ("zivo").
//
// Every Log may be used from any thread; each record is written whole.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zivo::platform::eventlog {

enum class Kind { kInfo, kError };

class Log {
 public:
  virtual ~Log() = default;
  virtual void Write(Kind kind, uint32_t id, std::string_view text) = 0;

  void Info(uint32_t id, std::string_view text) { Write(Kind::kInfo, id, text); }
  void Error(uint32_t id, std::string_view text) { Write(Kind::kError, id, text); }
};

// syslog with identity `source` and facility LOG_DAEMON; each record is "<id>: <text>" at
// LOG_INFO or LOG_ERR. Closes the log when destroyed.
std::unique_ptr<Log> OpenSyslog(std::string source);

// One line per record on the file descriptor `fd` (debug mode: standard output), written with one
// write: "<source>.info(<id>): <text>" or "<source>.error(<id>): <text>".
std::unique_ptr<Log> Console(std::string source, int fd);

// Keeps every record, for tests.
class Recorder : public Log {
 public:
  struct Record {
    Kind kind;
    uint32_t id;
    std::string text;
    friend bool operator==(const Record&, const Record&) = default;
  };

  void Write(Kind kind, uint32_t id, std::string_view text) override;
  std::vector<Record> Records() const;

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace zivo::platform::eventlog
