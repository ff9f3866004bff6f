#pragma once
// The drive service stand-in: data model (accounts, drives of the four root
// kinds, items, shares, uploads, links, activities), the handler table, the
// fault rules and the request recorder.
#include <json/json.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db.h"
#include "http_types.h"

namespace drivesrv {

class Service;

// What a handler sees of one request.
struct Ctx {
  Service& svc;
  const Request& req;
  Answer& ans;
  std::map<std::string, std::string> params;  // {name} segments of the route pattern, not decoded
  std::optional<DbRow> account;               // the session's account (routes that need one)
};

using Handler = std::function<void(Ctx&)>;

// What one route has served since start.
struct RouteCounters {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> errors{0};       // answered with a status of 400 or more
  std::atomic<uint64_t> busyMicros{0};   // time spent in the handler
};

// One entry of the handler table.
struct Route {
  std::string name;        // request name of the call ("resourceListRequest" ...)
  int id = 0;              // catalogue number (0 when none)
  std::string method;      // "GET", "POST" ...; "*" = any
  std::string pattern;     // "/service/rl/{location}/sync/resource/list"; "{*rest}" matches the remainder
  bool session = true;     // needs a live session cookie
  bool restricted = false; // answers the access-restriction error when the account is restricted
  bool writes = true;      // changes data: runs alone on the writer connection, then the change hooks
  bool streamBody = false; // the body is streamed to a file (Request::bodyFile), not held in memory
  Handler fn;
  std::shared_ptr<RouteCounters> counters;  // set by Service::Add
};

// One item a call changed, as noted by Service::AddActivity.
struct ChangedItem {
  int64_t driveId = 0;
  std::string key, action, userId, path, detail;
};

// What a mutating call did, handed to the change hooks once it has committed
// with a status below 400 (a legacy command says in its body whether it did
// anything; `items` lists what the call noted through AddActivity).
struct Change {
  const Route& route;
  const Request& req;
  const Answer& ans;
  const std::optional<DbRow>& account;  // the session's account, when the route looked it up
  std::vector<ChangedItem> items;
};
using ChangeHook = std::function<void(const Change&)>;

// A control call of a catalogue file (token checked, body parsed; `what` is
// the path after "/__control/"): answers it and returns true, or passes.
using ControlHandler =
    std::function<bool(const std::string& what, const Request& req, const Json::Value& body, Answer& ans)>;

// A stage run before the handler of every service call (not the control
// calls), in the order added; `route` is null when no route matched. A filter
// lets the call go on, answers it itself (Answer filled, handler skipped), or
// holds it: it keeps `resume` and calls it once, from any thread, when the call
// may go on to the next stage.
enum class FilterVerdict { Continue, Answered, Held };
using RequestFilter = std::function<FilterVerdict(Exchange& ex, const Route* route, std::function<void()> resume)>;

struct FaultRule {
  std::string path, method, route;
  int count = -1;
  int delayMs = 0;
  bool close = false;
  int status = 0;
  std::string errorForm, errorCode, errorText;
  std::string body;
  bool replaceBody = false;
  int64_t truncateAt = -1;
  bool noContentLength = false;
  std::vector<std::string> rawHeaderLines;
};

struct Recorded {
  int64_t seq = 0;
  std::string method, target, path, query, host, route, peer;
  int status = 0;
  HeaderList headers;
  int64_t bodySize = 0;
  std::string bodySha256;
  std::string bodyHead;
};

struct ServiceOptions {
  std::filesystem::path dataDir;
  std::string controlToken;     // required in X-Control-Token of /__control/ calls
  std::string uploadHost;       // host of the upload URLs; empty = the request's Host
  std::string downloadHost;     // host of the download URLs; empty = the request's Host
  std::string webHost;          // host of link URLs; empty = the request's Host
  size_t recordLimit = 5000;    // requests kept by the recorder (oldest dropped)
  uint64_t bodyLimit = 1ull << 30;         // largest body of an upload route (streamed to a file)
  uint64_t memoryBodyLimit = 16ull << 20;  // largest body of any other call (held in memory)
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();
  bool Open(std::string* error);

  // ---- entry points of the HTTP engine
  // The head of a request has arrived: routes it, says how to take its body.
  BodyPlan PlanBody(Exchange& ex);
  // The whole request has arrived: filters, handler, recorder, change hooks;
  // `done` is called once the answer is ready (later, for held requests).
  void Dispatch(const std::shared_ptr<Exchange>& ex, std::function<void()> done);

  // ---- handler table (the catalogue files register into it)
  void Add(Route route);
  const std::vector<Route>& Routes() const { return routes_; }
  // ---- stages around the handlers (set up before serving)
  void AddFilter(RequestFilter filter);
  void OnChange(ChangeHook hook);
  void AddControl(ControlHandler handler);
  // Calls of requests that matched no route.
  const RouteCounters& UnroutedCounters() const { return unrouted_; }

  // ---- data model helpers
  // The connection of the running call: a reader of its own for the calls
  // that do not write (their statements see one snapshot), else the single
  // writer, held by whoever runs a writing call or a control call
  // (db().Lock()).
  Db& db();
  // This thread's reader ends its read transaction (a serving thread keeps
  // one open from call to call, ended soon after).
  void EndReadSnapshot();
  // Moves a streamed request body to `dest` (same file system); false when it cannot.
  bool MoveBodyTo(const Request& req, const std::filesystem::path& dest);
  // Creates or replaces a content file from a streamed body; its size and hash are the body's.
  void StoreBody(const std::string& key, const Request& req);
  const ServiceOptions& options() const { return opt_; }
  std::filesystem::path BlobPath(const std::string& key) const;
  std::string NewKey();                       // random [A-Za-z0-9]{20}
  int64_t NewResourceNo();
  static int64_t NowMs();

  std::optional<DbRow> AccountBySession(const Request& req);
  std::optional<DbRow> AccountByUserId(const std::string& userId);
  std::optional<DbRow> Item(const std::string& key);
  std::optional<DbRow> Drive(int64_t driveId);
  // "W", "R" or "" (no access) for the account on the item; share number and
  // whether the item is the root of that share, when access comes from a share.
  std::string Ownership(const DbRow& account, const DbRow& item, int64_t* shareNo = nullptr,
                        bool* shareRoot = nullptr);
  // "/a/b/" for folders (root "/"), "/a/b.txt" for files.
  std::string ItemPath(const DbRow& item);
  // Resource key of the item at `path` below the drive's root ("" when none).
  std::string KeyAtPath(int64_t driveId, const std::string& path);
  // Resolves the listing aliases "root" (personal root of the account) and plain keys.
  std::string ResolveKey(const DbRow& account, const std::string& key);
  std::optional<DbRow> ChildByName(const std::string& parentKey, const std::string& name);
  // Creates an item row (content, when a file, from `content`; no content
  // file for an empty file when `writeContent` is false).
  std::string CreateItem(int64_t driveId, const std::string& parentKey, const std::string& name, bool folder,
                         const std::string& content, const std::string& updateUser, int64_t timeMs,
                         const std::string& wantedKey = {}, bool writeContent = true);
  void WriteContent(const std::string& key, const std::string& content);
  // Writes `size` bytes of the seed pattern as the content; returns their SHA-256.
  std::string WritePattern(const std::string& key, int64_t size);
  // The content of `key` as `size` zero bytes that take no disk (a hole).
  void WriteHole(const std::string& key, int64_t size);
  void DeleteTree(const std::string& key);
  void AddActivity(const DbRow& item, const std::string& action, const std::string& userId,
                   const std::string& detail = {});
  // Notes a change for the change hooks only (no activity row).
  // The folder's update time becomes now (its content changed).
  void TouchFolder(const std::string& key);
  void NoteChange(const DbRow& item, const std::string& action, const std::string& userId,
                  const std::string& detail = {});
  int64_t UsedQuota(const DbRow& account);

  // ---- seeding, reset (control and command line)
  // Adds what the seed describes; returns the answer object (cookies and keys).
  Json::Value Seed(const Json::Value& seed);
  void ResetAll();
  Json::Value DemoSeed() const;

  // ---- faults and recording
  void AddFault(FaultRule rule);
  void ClearFaults();
  Json::Value RecordedSince(int64_t seq);
  void ClearRecorded();

  // ---- answers in the service's forms
  static void Ok(Answer& ans, Json::Value body, int status = 200);          // adds "code":"0","message":"success"
  static void Plain(Answer& ans, const Json::Value& body, int status = 200);  // the object as it is
  static void ErrName(Answer& ans, int status, const std::string& name, const std::string& description);
  static void ErrCode(Answer& ans, int status, const std::string& code, const std::string& message);
  static std::string Compact(const Json::Value& v);
  static std::string Indented(const Json::Value& v);
  // Base URL "https://<host>" for a generated URL (override or the request's Host).
  static std::string UrlBase(const std::string& overrideHost, const Request& req);

 private:
  bool MatchRoute(const Route& r, const std::string& path, std::map<std::string, std::string>* params) const;
  void HandleControl(const Request& req, Answer& ans);
  bool ApplyFault(const Request& req, const std::string& routeName, Answer& ans, bool* skipHandler);
  void Record(const Request& req, const std::string& routeName, const Answer& ans);
  void RunFilters(const std::shared_ptr<Exchange>& ex, size_t from, const std::function<void()>& done);
  void Serve(Exchange& ex, bool handlerSkipped);
  Db& Reader();
  void KeepOrEndSnapshot(Db& reader);

  ServiceOptions opt_;
  uint64_t serial_ = 0;
  Db db_;
  std::atomic<uint64_t> commits_{0};  // transactions the writer committed
  std::mutex readersMu_;
  std::vector<std::unique_ptr<Db>> readers_;
  std::vector<Route> routes_;
  std::vector<RequestFilter> filters_;
  std::vector<ChangeHook> changeHooks_;
  std::vector<ControlHandler> controls_;
  RouteCounters unrouted_;
  std::mutex faultMu_;
  std::vector<FaultRule> faults_;
  std::atomic<bool> anyFault_{false};
  std::mutex recMu_;
  std::deque<Recorded> recorded_;
  int64_t nextSeq_ = 1;
};

// Writes JSON straight into text, for the answers asked most often (no tree
// of values on the way). Members come out in the order written.
class JsonWriter {
 public:
  JsonWriter() { out_.reserve(1024); }
  JsonWriter& Object(const char* key = nullptr);  // opens an object (a member when `key` is given)
  JsonWriter& Array(const char* key = nullptr);
  JsonWriter& End();                              // closes the innermost object or array
  JsonWriter& Str(const char* key, const std::string& value);
  JsonWriter& Int(const char* key, int64_t value);
  JsonWriter& UInt(const char* key, uint64_t value);
  JsonWriter& Bool(const char* key, bool value);
  JsonWriter& Null(const char* key);
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Next(const char* key);
  void Quote(const std::string& text);
  std::string out_;
  std::vector<bool> first_;  // per open level: nothing written in it yet
  std::string closers_;      // per open level: "}" or "]"
};

// Registration of the catalogues (one file each).
void RegisterRestHandlers(Service& svc);
void RegisterLegacyHandlers(Service& svc);  // the older command API (legacy_handlers.cpp)
void RegisterPushHandlers(Service& svc);    // push notices through the broker side-car (push_publisher.cpp)

// Helpers shared by the handler files.
std::string Sha256Hex(const std::string& data);

// SHA-256 of a file's bytes, read in pieces ("" when it cannot be read); its size in `size`.
std::string Sha256File(const std::filesystem::path& path, uint64_t* size);
// Writes the request body (streamed or in memory) into `fd` at `offset`.
bool WriteBodyAt(const Request& req, int fd, int64_t offset);
std::string IsoTime(int64_t ms);            // "YYYY-MM-DDTHH:MM:SS+00:00" (UTC)
bool ParseJson(const std::string& text, Json::Value* out);
bool ValidName(const std::string& name);    // no "/", "\" or control characters, not "." or ".."
std::string UrlEncode(const std::string& text);  // every byte but [0-9A-Za-z] as %XX

}  // namespace drivesrv
