// The controller's start-up: the 22 steps that fill a fresh AppController with the stored
// settings, the server list, the device key and the service's state, and start what runs on.
//
// Work of other parts goes through StartupPorts; every default completes at once and does
// nothing, so the start-up runs whole before those parts exist. A step that the start-up waits
// for and that fails is logged as "start-up: <step>: <error>" and counts as its empty result (an
// empty store, no asset, key "", no state); the start-up then goes on to its end, so the launch
// screen never stays up for ever. UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/async/task.h"
#include "app/core/controller/controller.h"
#include "app/core/net/http.h"
#include "base/error/error.h"
#include "toolkit/prefs/prefs.h"

namespace zivo::app {

struct StartupPorts {
  // Step 1: the key-value store; it must outlive the controller.
  std::function<Task<base::Result<toolkit::prefs::KeyValueStore*>>()> keyValueStore;
  // Steps 9 and 11: an asset's text ("assets/servers.json").
  std::function<Task<base::Result<std::string>>(std::string path)> readAsset;
  // Step 2: the sealed configuration store, the API client and the report queue.
  std::function<void(AppController&)> buildServiceObjects;
  // Step 3: the pending install attribution.
  std::function<Future<std::optional<std::string>>()> installSource;
  // Step 12: the reports' set-up with the account server's sign-up address and token.
  std::function<Task<base::Result<void>>(AppController&, std::optional<std::string> signupUrl,
                                         std::optional<std::string> signupToken)>
      initReporting;
  // Step 18: listens to the application's return to the foreground; gives the removal.
  std::function<std::function<void()>(std::function<void()> onResumed)> listenResumed;
  // Steps 20 and 21, started and not awaited.
  std::function<void(AppController&)> startConnection;
  std::function<void(AppController&)> refreshProfile;
  std::function<void(AppController&)> refreshHintsAndDirectApps;
  std::function<void(AppController&)> applySmartRouting;
  std::function<void(AppController&)> checkForUpdate;
  // Whether the program runs set-group-id for a caller outside its group (the kernel's secure
  // start). The store is then the caller's to write, and its server list names the hosts and
  // sign-up addresses the program's group reaches past the kill switch: step 11 takes the
  // built-in list instead, and only the refreshes replace it (from a sign-up address of that
  // list, or from the signed configuration).
  bool secureStart = false;
};

// Ports whose work completes at once: an in-memory store, no assets, nothing else.
StartupPorts DefaultStartupPorts();

// Step 2's sealed configuration store and API client over the application's HTTP client and
// the controller's bridge, into their slots; `http` outlives the controller. The report queue is
// not made here.
void buildApiObjects(AppController& c, HttpFetcher& http,
                     std::function<Task<base::Result<std::string>>(std::string path)> readAsset);

// Runs once per controller; `ports` must outlive it (the resume listener keeps using them).
Task<void> startUp(AppController& controller, StartupPorts& ports);

// The application is in the foreground again: refresh the profile unless that ran in the last
// 60 seconds.
void onAppResumed(AppController& controller, StartupPorts& ports);

// Whether the application may exit when the platform asks: always.
bool answerAppExit();

}  // namespace zivo::app
