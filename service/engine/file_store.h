// A small JSON record kept in one file: loaded once at first use, pruned, and written whole
// through a temporary file after every change, so the file never holds half a record.
//
// The record type R reads and writes its own JSON (R::FromJSON, ToJSON) and prunes itself
// (Prune(now)); zivocore's Memory and Usage are the two.
//
// Thread-safe: one mutex per store is held across loading, the caller's function and the save,
// so file input and output happen under it. The functions given to View and Update run under that
// lock and must not call back into the store.
#pragma once

#include <concepts>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/fileio/fileio.h"

namespace zivo::engine {

template <class R>
concept StoreRecord = std::default_initializable<R> &&
    requires(R r, const R cr, std::string_view text, base::WallTime now) {
  { R::FromJSON(text) } -> std::same_as<base::Result<R>>;
  { cr.ToJSON() } -> std::same_as<base::Result<std::string>>;
  { r.Prune(now) } -> std::same_as<bool>;
};

template <StoreRecord R>
class FileStore {
 public:
  // A store of the file `path`; an empty path keeps the record in memory only and never touches
  // a file. Pruning at load asks `clock` for the time.
  explicit FileStore(std::string path, base::Clock& clock = base::RealClock())
      : Path(std::move(path)), clock_(clock) {}
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // Calls read(const R&) with the record, loading it first.
  template <class F>
  requires std::invocable<F&, const R&>
  void View(F&& read) {
    std::lock_guard lock(mu);
    load();
    read(std::as_const(v));
  }

  // Calls change(R&) with the record, loading it first; when it answers true, saves and answers
  // the save's error. A change stays in memory when its save fails, and is written by the next
  // save that succeeds.
  template <class F>
  requires std::is_invocable_r_v<bool, F&, R&> base::Result<void> Update(F&& change) {
    std::lock_guard lock(mu);
    load();
    if (!change(v))
      return {};
    return save();
  }

  const std::string& path() const { return Path; }

 private:
  // A missing, unreadable or unfitting file leaves the record as it was: it is parsed into a
  // record of its own, which replaces `v` only as a whole. Pruning that changed something saves;
  // that save's error is dropped, the next change writes the file again.
  void load() {
    if (loaded)
      return;
    loaded = true;
    if (Path.empty())
      return;
    if (auto bytes = base::ReadFile(Path)) {
      const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      if (auto parsed = R::FromJSON(text))
        v = std::move(*parsed);
    }
    if (v.Prune(clock_.Now()))
      (void)save();
  }

  // The whole record to Path + ".tmp" (permission 0600, flushed), renamed over Path, the folder
  // flushed after it; a temporary file that could not be put in place is deleted.
  base::Result<void> save() {
    if (Path.empty())
      return {};
    const std::string text = ZIVO_TRY(v.ToJSON());
    return base::ReplaceFile(
        Path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0600);
  }

  const std::string Path;
  base::Clock& clock_;
  std::mutex mu;        // guards loaded, v and the file
  bool loaded = false;  // the file has been read once
  R v{};
};

}  // namespace zivo::engine
