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

// One entry of the handler table.
struct Route {
  std::string name;        // request name of the call ("resourceListRequest" ...)
  int id = 0;              // catalogue number (0 when none)
  std::string method;      // "GET", "POST" ...; "*" = any
  std::string pattern;     // "/service/rl/{location}/sync/resource/list"; "{*rest}" matches the remainder
  bool session = true;     // needs a live session cookie
  bool restricted = false; // answers the access-restriction error when the account is restricted
  Handler fn;
};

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
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  bool Open(std::string* error);

  // Entry point of the HTTP engine.
  void Handle(const Request& req, Answer& ans);

  // ---- handler table (the catalogue files register into it)
  void Add(Route route);
  const std::vector<Route>& Routes() const { return routes_; }

  // ---- data model helpers (caller holds db().Lock())
  Db& db() { return db_; }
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
  // Creates an item row (content, when a file, from `content`).
  std::string CreateItem(int64_t driveId, const std::string& parentKey, const std::string& name, bool folder,
                         const std::string& content, const std::string& updateUser, int64_t timeMs,
                         const std::string& wantedKey = {});
  void WriteContent(const std::string& key, const std::string& content);
  void DeleteTree(const std::string& key);
  void AddActivity(const DbRow& item, const std::string& action, const std::string& userId,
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

  ServiceOptions opt_;
  Db db_;
  std::vector<Route> routes_;
  std::mutex faultMu_;
  std::vector<FaultRule> faults_;
  std::atomic<bool> anyFault_{false};
  std::mutex recMu_;
  std::deque<Recorded> recorded_;
  int64_t nextSeq_ = 1;
};

// Registration of the catalogues (one file each).
void RegisterRestHandlers(Service& svc);
void RegisterLegacyHandlers(Service& svc);  // the older command API (legacy_handlers.cpp)

// Helpers shared by the handler files.
std::string Sha256Hex(const std::string& data);
std::string IsoTime(int64_t ms);            // "YYYY-MM-DDTHH:MM:SS+00:00" (UTC)
bool ParseJson(const std::string& text, Json::Value* out);
bool ValidName(const std::string& name);    // no "/", "\" or control characters, not "." or ".."
std::string UrlEncode(const std::string& text);  // every byte but [0-9A-Za-z] as %XX

}  // namespace drivesrv
