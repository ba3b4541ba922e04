// Where the notification-area icon lives: the StatusNotifierItem on the session bus, or a model
// for headless runs and tests. A backend shows what TrayIcon gives it and reports the user's
// acts back through TrayEvents.
//
// UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/window/backend.h"

namespace zivo::desktop {

struct TrayMenuItem {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
  bool is_default = false;
  std::vector<TrayMenuItem> children;  // a submenu when not empty

  // A separator has an id of its own as every item: menu clients key items by id, and 0 is the
  // root's.
  static TrayMenuItem Separator(int id) { return {.id = id, .separator = true}; }
};

// Everything the icon shows. Texts are valid UTF-8, already cut to the system's lengths.
struct TrayView {
  std::vector<window::IconImage> icons;  // the badge icon at each size
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
};

struct TrayEvents {
  std::function<void(int id)> menu;       // a menu item was chosen
  std::function<void()> activate;         // a left click, Enter or Space on the icon
  std::function<void()> shell_restarted;  // the notification area came back ("TaskbarCreated")
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;

  void SetEvents(TrayEvents events) { events_ = std::move(events); }

  // Puts the icon in the notification area; true when the system took it.
  virtual bool Add(const TrayView& view) = 0;
  // Shows the new view of an added icon.
  virtual void Update(const TrayView& view) = 0;
  virtual void Remove() = 0;
  virtual void Notify(const std::string& title, const std::string& text) = 0;

  // A descriptor to watch for the backend's input (-1: none) and the call that handles it.
  virtual int EventFd() const { return -1; }
  virtual void Process() {}

 protected:
  TrayEvents events_;
};

// The StatusNotifierItem on the session bus; none when there is no session bus (the reason goes
// to standard error).
std::unique_ptr<TrayBackend> OpenStatusNotifierItem();

// The model: keeps what it was given and takes the user's acts as commands.
class ModelTray final : public TrayBackend {
 public:
  bool Add(const TrayView& view) override;
  void Update(const TrayView& view) override { view_ = view; }
  void Remove() override { shown_ = false; }
  void Notify(const std::string& title, const std::string& text) override {
    notes_.push_back({title, text});
  }

  // Whether the next Add is taken.
  void set_refuse(bool refuse) { refuse_ = refuse; }
  bool shown() const { return shown_; }
  int adds() const { return adds_; }
  const TrayView& view() const { return view_; }
  const std::vector<std::pair<std::string, std::string>>& notes() const { return notes_; }

  void Click(int id) {
    if (events_.menu)
      events_.menu(id);
  }
  void Activate() {
    if (events_.activate)
      events_.activate();
  }
  void ShellRestarted() {
    if (events_.shell_restarted)
      events_.shell_restarted();
  }

 private:
  bool refuse_ = false;
  bool shown_ = false;
  int adds_ = 0;
  TrayView view_;
  std::vector<std::pair<std::string, std::string>> notes_;
};

}  // namespace zivo::desktop
