#pragma once
// Probes for tests and measurements, besides the service's own control
// calls: request counts and peak concurrency per route, and gates that hold
// matching calls in flight until they are opened.
//
//   GET    /__control/stats        {"routes":{"<route>":{"requests":N,"peak":P,"inFlight":F}}}
//   DELETE /__control/stats        counts and peaks start again (calls in flight stay counted as such)
//   POST   /__control/gates        {"path":..,"method":..,"route":..,"count":N} adds a gate
//   GET    /__control/gates        {"gates":N,"held":H}
//   POST   /__control/gates/open   lets every held call go on and drops every gate
//
// A gate matches like a fault rule (path substring, method, route name; empty
// = any; count -1 = every matching call).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service.h"

namespace drivesrv {

class Probes {
 public:
  // Adds the gate filter to the service (after the filters added before).
  Probes(Service& svc, std::string controlToken);
  // A control call of the probes: answered into `ex.ans`, true. Else false.
  bool HandleControl(Exchange& ex);
  // Around one dispatched service call.
  void Begin(const Exchange& ex);
  void End(const Exchange& ex);

 private:
  struct Gate {
    std::string path, method, route;
    int count = -1;
  };
  struct RouteStats {
    uint64_t requests = 0;
    int64_t inFlight = 0;
    int64_t peak = 0;
  };
  std::string RouteName(const Exchange& ex) const;
  FilterVerdict Filter(Exchange& ex, const Route* route, std::function<void()> resume);
  void OpenGates();

  Service& svc_;
  std::string token_;
  std::mutex statsMu_;
  std::map<std::string, RouteStats> stats_;
  std::mutex gateMu_;
  std::vector<Gate> gates_;
  std::atomic<bool> anyGate_{false};  // calls pass without the lock while no gate stands
  std::vector<std::function<void()>> held_;
};

}  // namespace drivesrv
