// Request counts per route and the gates that hold calls in flight.
#include "probes.h"

#include <json/json.h>

#include <cstring>

namespace drivesrv {
namespace {

constexpr const char* kStats = "/__control/stats";
constexpr const char* kGates = "/__control/gates";
constexpr const char* kGatesOpen = "/__control/gates/open";

// Once the lengths match, differences are collected over all bytes rather than stopping at the
// first, so the time taken does not show where the tokens differ.
bool SameToken(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Probes::Probes(Service& svc, std::string controlToken) : svc_(svc), token_(std::move(controlToken)) {
  // The filter captures this, so the object must stay at its address and outlive any request the
  // service dispatches.
  svc_.AddFilter([this](Exchange& ex, const Route* route, std::function<void()> resume) {
    return Filter(ex, route, std::move(resume));
  });
}

// Requests without a valid route index share the empty name, and so one stats entry.
std::string Probes::RouteName(const Exchange& ex) const {
  if (ex.route >= 0 && static_cast<size_t>(ex.route) < svc_.Routes().size()) return svc_.Routes()[ex.route].name;
  return "";
}

void Probes::Begin(const Exchange& ex) {
  std::lock_guard<std::mutex> lock(statsMu_);
  RouteStats& s = stats_[RouteName(ex)];
  ++s.requests;
  // Peak is the highest overlap seen: two calls at once, one ending and a third starting leave it
  // at 2.
  if (++s.inFlight > s.peak) s.peak = s.inFlight;
}

void Probes::End(const Exchange& ex) {
  std::lock_guard<std::mutex> lock(statsMu_);
  --stats_[RouteName(ex)].inFlight;
}

FilterVerdict Probes::Filter(Exchange& ex, const Route* route, std::function<void()> resume) {
  // Lets requests pass without taking the mutex while no gate is set.
  if (!anyGate_.load()) return FilterVerdict::Continue;
  std::lock_guard<std::mutex> lock(gateMu_);
  for (auto it = gates_.begin(); it != gates_.end(); ++it) {
    // Empty gate fields match anything. Method and route must be equal, while path may occur
    // anywhere in the request path. The first matching gate in order of creation takes the call.
    if (!it->method.empty() && it->method != ex.req.method) continue;
    if (!it->path.empty() && ex.req.path.find(it->path) == std::string::npos) continue;
    if (!it->route.empty() && (!route || route->name != it->route)) continue;
    // A gate with count 2 holds two calls and is then removed; a negative count never runs out.
    // Erasing invalidates the iterator, which is fine only because the function returns without
    // using it again.
    if (it->count > 0 && --it->count == 0) gates_.erase(it);
    anyGate_ = !gates_.empty();
    held_.push_back(std::move(resume));
    return FilterVerdict::Held;
  }
  return FilterVerdict::Continue;
}

void Probes::OpenGates() {
  std::vector<std::function<void()>> go;
  {
    std::lock_guard<std::mutex> lock(gateMu_);
    gates_.clear();
    anyGate_ = false;
    // Callbacks are moved out and run after unlocking, since a resumed call that reaches Filter or
    // the gate controls would otherwise deadlock on gateMu_.
    go.swap(held_);
  }
  for (auto& resume : go) resume();
}

// Returns true once an answer is set, errors included, and false for paths that are not its own.
bool Probes::HandleControl(Exchange& ex) {
  const Request& req = ex.req;
  const bool stats = req.path == kStats, gates = req.path == kGates, open = req.path == kGatesOpen;
  if (!stats && !gates && !open) return false;
  Answer& ans = ex.ans;
  if (!token_.empty() && !SameToken(req.Header("X-Control-Token"), token_)) {
    Service::ErrName(ans, 403, "ACCESS_DENIED", "control token missing or wrong");
    return true;
  }
  Json::Value out(Json::objectValue);
  if (stats && req.method == "GET") {
    Json::Value routes(Json::objectValue);
    std::lock_guard<std::mutex> lock(statsMu_);
    for (const auto& [name, s] : stats_) {
      Json::Value r;
      r["requests"] = static_cast<Json::UInt64>(s.requests);
      r["peak"] = static_cast<Json::Int64>(s.peak);
      r["inFlight"] = static_cast<Json::Int64>(s.inFlight);
      routes[name] = r;
    }
    out["routes"] = routes;
  } else if (stats && req.method == "DELETE") {
    std::lock_guard<std::mutex> lock(statsMu_);
    for (auto& [name, s] : stats_) {
      s.requests = 0;
      // inFlight is kept because running calls will still reach End. With 3 running, a reset gives
      // requests 0 and peak 3.
      s.peak = s.inFlight;
    }
  } else if (gates && req.method == "POST") {
    Json::Value body;
    // An empty body leaves a null value, so the defaults apply: a gate that holds every call
    // without limit.
    if (!req.body.empty() && !ParseJson(req.body, &body)) {
      Service::ErrName(ans, 400, "INVALID_PARAMETER", "body is not JSON");
      return true;
    }
    Gate g;
    g.path = body.get("path", "").asString();
    g.method = body.get("method", "").asString();
    g.route = body.get("route", "").asString();
    g.count = body.get("count", -1).asInt();
    if (g.count == 0) g.count = -1;
    std::lock_guard<std::mutex> lock(gateMu_);
    gates_.push_back(std::move(g));
    anyGate_ = true;
  } else if (gates && req.method == "GET") {
    std::lock_guard<std::mutex> lock(gateMu_);
    out["gates"] = static_cast<Json::UInt64>(gates_.size());
    // Can be above zero with no gates left, as a used-up gate is removed while its calls still
    // wait.
    out["held"] = static_cast<Json::UInt64>(held_.size());
  } else if (open && req.method == "POST") {
    OpenGates();
  } else {
    Service::ErrName(ans, 405, "INVALID_PARAMETER", "method " + req.method + " not allowed here");
    return true;
  }
  Service::Plain(ans, out);
  return true;
}

}  // namespace drivesrv
