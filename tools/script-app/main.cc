// script-app: an application library that plays a script of channel calls in the desktop
// program and prints what comes back, one line each on standard output.
//
// $ZIVO_SCRIPT names the script, else it is the file "script" beside the library (a set-group-id
// start keeps no variable of ours that names a file): one JSON object a line, each run once the
// previous one was answered (blank lines skipped):
//   {"call": M, "args": A}   calls M on "vpnapp/vpn" (A may be left out: null)
//   {"listen": true}         listens on "vpnapp/state"
//   {"sleep_ms": N}          waits N milliseconds
// Printed:
//   answer M V         a success          error M CODE MESSAGE   an error
//   notimpl M          not implemented    state V                an event on "vpnapp/state"
//   tray M V           a call on "vpnapp/tray"; a "quit" is then answered with quitApp
// V is the value's JSON with its kinds shown: integers as i32:N or i64:N, doubles as f64:N; byte,
// double and float lists and custom values as null. A line that is not such an object is reported
// on standard error and skipped. After the last line the application stays until the host ends.
// Its view is one frame through EngineView: a dark fill with the text "script app".
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/pipe/json.h"
#include "toolkit/engine/app_api.h"
#include "toolkit/engine/channels.h"
#include "toolkit/ui/engine_view.h"
#include "toolkit/ui/ui.h"

namespace {

using namespace zivo::toolkit::engine;
using zivo::desktop::ParseJson;
using zivo::desktop::ToJson;
using zivo::desktop::WriteString;

void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void WriteTyped(const ChannelValue& v, std::string& out) {
  switch (v.kind()) {
    case Kind::kInt32:
      out += "i32:" + std::to_string(v.Get<std::int32_t>());
      return;
    case Kind::kInt64:
      out += "i64:" + std::to_string(v.Get<std::int64_t>());
      return;
    case Kind::kDouble:
      out += "f64:" + ToJson(v);
      return;
    case Kind::kInt32List:
    case Kind::kInt64List: {
      ChannelList list;
      if (const auto* i32 = v.If<std::vector<std::int32_t>>())
        list.assign(i32->begin(), i32->end());
      else
        list.assign(v.Get<std::vector<std::int64_t>>().begin(),
                    v.Get<std::vector<std::int64_t>>().end());
      WriteTyped(list, out);
      return;
    }
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : v.Get<ChannelList>()) {
        if (!first)
          out += ',';
        first = false;
        WriteTyped(e, out);
      }
      out += ']';
      return;
    }
    case Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.Get<ChannelMap>()) {
        if (!key.Is<std::string>())
          continue;
        if (!first)
          out += ',';
        first = false;
        WriteString(key.Get<std::string>(), out);
        out += ':';
        WriteTyped(value, out);
      }
      out += '}';
      return;
    }
    default:
      out += ToJson(v);
  }
}

std::string Typed(const ChannelValue& v) {
  std::string out;
  WriteTyped(v, out);
  return out;
}

class Script {
 public:
  Script(const zivo_app_api* api, std::vector<std::string> lines)
      : api_(api),
        messenger_(api->messenger),
        vpn_(messenger_, "vpnapp/vpn"),
        tray_(messenger_, "vpnapp/tray"),
        lines_(std::move(lines)),
        view_(api) {
    tray_.SetMethodCallHandler(
        [this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
          Print("tray " + call.method + " " + Typed(call.arguments));
          result->Success();
          if (call.method == "quit")
            Call("quitApp", ChannelValue(), false);
        });
    namespace ui = zivo::ui;
    view_.mount(ui::Decorated(
        {.fill = ui::Color::rgb(0x17181B)},
        ui::Center(ui::Text("script app",
                            {.size = 48, .weight = 600, .color = ui::Color::rgb(0xF1F2F4)}))));
  }

  void Next() {
    while (next_ < lines_.size()) {
      const size_t number = ++next_;
      const std::string& line = lines_[number - 1];
      if (line.find_first_not_of(" \t\r") == std::string::npos)
        continue;
      auto parsed = ParseJson(line);
      const auto* step = parsed ? parsed->If<ChannelMap>() : nullptr;
      auto member = [step](const char* key) -> const ChannelValue* {
        auto it = step->find(ChannelValue(key));
        return it == step->end() ? nullptr : &it->second;
      };
      if (step) {
        if (const ChannelValue* call = member("call"); call && call->Is<std::string>()) {
          const ChannelValue* args = member("args");
          Call(call->Get<std::string>(), args ? *args : ChannelValue());
          return;
        }
        if (const ChannelValue* listen = member("listen");
            listen && *listen == ChannelValue(true)) {
          Listen();
          return;
        }
        if (const ChannelValue* ms = member("sleep_ms");
            ms && (ms->Is<std::int32_t>() || ms->Is<std::int64_t>())) {
          const std::int64_t n =
              ms->Is<std::int32_t>() ? ms->Get<std::int32_t>() : ms->Get<std::int64_t>();
          Sleep(std::chrono::milliseconds(n));
          return;
        }
      }
      std::fprintf(stderr, "script-app: line %zu: not a step\n", number);
    }
  }

 private:
  // `next`: the script's own call, after whose answer the next line runs.
  void Call(const std::string& method, const ChannelValue& args, bool next = true) {
    vpn_.InvokeMethod(method, args, [this, method, next](MethodResponse r) {
      switch (r.kind) {
        case MethodResponse::Kind::kSuccess:
          Print("answer " + method + " " + Typed(r.value));
          break;
        case MethodResponse::Kind::kError:
          Print("error " + method + " " + r.code + (r.message ? " " + *r.message : ""));
          break;
        case MethodResponse::Kind::kNotImplemented:
          Print("notimpl " + method);
          break;
      }
      if (next)
        Next();
    });
  }

  // By hand rather than through EventChannel, to see the listen's answer: the next line waits
  // for it, and the host's replay comes before it.
  void Listen() {
    messenger_.SetHandler("vpnapp/state",
                          [](std::span<const std::uint8_t> message, ResponseHandle) {
                            if (message.empty()) {
                              Print("state end");
                              return;
                            }
                            auto envelope = DecodeResponse(message);
                            if (!envelope)
                              Print("state bad envelope");
                            else if (envelope->kind == MethodResponse::Kind::kSuccess)
                              Print("state " + Typed(envelope->value));
                            else
                              Print("state error " + envelope->code);
                          });
    messenger_.SendWithReply("vpnapp/state", EncodeMethodCall({"listen", ChannelValue()}),
                             [this](std::span<const std::uint8_t> reply) {
                               auto response = DecodeResponse(reply);
                               if (!response || response->kind != MethodResponse::Kind::kSuccess)
                                 Print("state listen refused");
                               Next();
                             });
  }

  void Sleep(std::chrono::milliseconds ms) {
    api_->task_runner->post_delayed(
        api_->task_runner->context, std::chrono::nanoseconds(ms).count(),
        [](void* self) { static_cast<Script*>(self)->Next(); }, this, nullptr);
  }

  const zivo_app_api* api_;
  Messenger messenger_;
  MethodChannel vpn_;
  MethodChannel tray_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
  zivo::ui::EngineView view_;
};

// The file "script" in the folder of this library.
std::string BesideTheLibrary() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&BesideTheLibrary), &info) == 0 || !info.dli_fname)
    return {};
  const std::string library = info.dli_fname;
  const std::size_t slash = library.rfind('/');
  return (slash == std::string::npos ? std::string(".") : library.substr(0, slash)) + "/script";
}

std::vector<std::string> ReadScript() {
  std::vector<std::string> lines;
  const char* set = std::getenv("ZIVO_SCRIPT");
  const std::string path = set && *set ? std::string(set) : BesideTheLibrary();
  std::ifstream in(path);
  if (!in)
    std::fprintf(stderr, "script-app: cannot read %s\n", path.c_str());
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

}  // namespace

extern "C" ZIVO_APP_EXPORT void zivo_app_main(const zivo_app_api* api, int, const char* const*) {
  auto* script = new Script(api, ReadScript());
  api->set_dispose(
      api->context, [](void* self) { delete static_cast<Script*>(self); }, script, nullptr);
  script->Next();
}
