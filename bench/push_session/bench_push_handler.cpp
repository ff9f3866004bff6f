// The sync push handler's share of a pushed change: a folder made at the
// drive service stand-in (by another client) is published through the
// broker side-car, reaches the push session's observer (notice_*: the
// session's own latency, the reference of the same run) and then, through
// the handler and the sync control object's intake, the job queue of the
// active sync manager (change_*: the manager's job event seen set), in
// microseconds from the start of the change request.
//
// BM_PushChange/0: the topic-entry road (the notice's topic is a folder
// topic of the controller). BM_PushChange/1: the database road (a topic the
// controller does not know: the notice's resource key is looked up in the
// sync database).
//
//   build/bench/bench_push_handler
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../bench_machine.h"
#include "../bench_standin.h"
#include "DBManager.h"
#include "HVOSyncDLLInterface.h"
#include "HVOSyncMgr.h"
#include "MqttSyncController.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "plat/kobj.h"
#include "plat/netmap.h"
#include "plat/utf.h"
#include "plat/wcase.h"
#include "testing/drive_server_kit.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kPushHost[] = "push.quenbox.example";
constexpr char kOtherKey[] = "0A1B2C3D4E5";

// Stamps each notice as the session hands it over, then passes it on.
class StampingObserver : public CMqttSessionObserver {
 public:
  explicit StampingObserver(CMqttSessionObserver& next) : next_(next) {}
  void OnMessage(const std::shared_ptr<CMqttBaseMsg>& msg) override {
    {
      std::lock_guard<std::mutex> g(lock);
      stamps.push_back(Clock::now());
    }
    next_.OnMessage(msg);
  }
  void OnConnectResult(int code) override { next_.OnConnectResult(code); }
  std::mutex lock;
  std::vector<Clock::time_point> stamps;

 private:
  CMqttSessionObserver& next_;
};

// The active sync manager of the process-wide sync control object, taking
// jobs; a thread stamps each set of its job event.
class ActiveManager {
 public:
  ActiveManager() {
    mgr_.m_pMergeRoot = std::make_unique<CMergeRootDir>(u"C:\\Sync");
    std::u16string(u"C:\\Sync").copy(mgr_.m_szLocalRootPath, 7);
    mgr_.m_pJobQueue = std::make_unique<CJobQueue>();
    mgr_.m_bMonitoring = 1;
    mgr_.m_bTreeBuilt = 1;
    mgr_.m_hJobEvent = plat::CreateEventObject(std::u16string_view(), plat::EventReset::kAuto, false);
    CSingleton<CHVOSyncDLLInterface>::GetInstance().Controller().ExchangeActiveSyncMgrForTesting(&mgr_);
    waiter_ = std::thread([this] {
      while (!stop_.load())
        if (plat::WaitForObject(mgr_.m_hJobEvent, 100) == 0) {
          std::lock_guard<std::mutex> g(lock_);
          stamps_.push_back(Clock::now());
          cv_.notify_all();
        }
    });
  }
  ~ActiveManager() {
    stop_ = true;
    waiter_.join();
    CSingleton<CHVOSyncDLLInterface>::GetInstance().Controller().ExchangeActiveSyncMgrForTesting(nullptr);
    plat::CloseKHandle(mgr_.m_hJobEvent);
  }
  // The time of the first job event since the last Clear; false after `ms`.
  bool WaitFirst(int ms, Clock::time_point& at) {
    std::unique_lock<std::mutex> g(lock_);
    if (!cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return !stamps_.empty(); })) return false;
    at = stamps_.front();
    return true;
  }
  // The queued jobs, taken out.
  std::vector<JOB> Take() {
    std::vector<JOB> out;
    JOB j;
    while (mgr_.m_pJobQueue->Pop(j)) out.push_back(j);
    return out;
  }
  void Clear() {
    Take();
    std::lock_guard<std::mutex> g(lock_);
    stamps_.clear();
  }

 private:
  CHVOSyncMgr mgr_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> stamps_;
  std::atomic<bool> stop_{false};
  std::thread waiter_;
};

// The shared root selected in the sync configuration of the account's database.
bool SelectSharedRoot(CSyncLogInfo& db) {
  stSYNC_SETTING_FILTER item{};
  CopyToFixed(item.localpath, 1024, u"\\. Shared_folder");
  CopyToFixed(item.server_path, 1024, u"/. Shared_folder");
  CopyToFixed(item.file_resourcekey, 520, u"kshared");
  item.is_folder = 1;
  if (db.UpdateSyncConfig(u"C:\\Sync", 2, &item, 1) != 0) return false;
  CSyncConfigManager::Instance().ClearLists();
  CSyncConfigManager::Instance().SetSyncLogInfo(&db);
  CSyncConfigManager::Instance().ReloadSyncConfig();
  return CSyncConfigManager::Instance().HasConfigUnderRootType(OLBRIX_FOLDER_SHARED);
}

Json::Value J(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  r->parse(text.data(), text.data() + text.size(), &v, nullptr);
  return v;
}

struct World {
  qbx::drivetest::DriveServer server;
  Json::Value seed;
  bool ok = false;
  World() {
    benchmachine::Prepare();
    qbx::drivetest::StartOptions o;
    o.push = true;
    if (!server.Start(o)) return;
    auto s = server.Seed(R"({"accounts":[
        {"userId":"kim","location":11,"locationCode":"kr1","tree":[]},
        {"userId":"Park","location":11,"locationCode":"kr1","tree":[{"name":"Pics","children":[]}]}],
      "shares":[{"owner":"Park","path":"/Pics","shareNo":777,"members":[{"userId":"kim","ownership":"W"}]}]})");
    if (!s) return;
    seed = J(*s);
    benchstandin::PointServerApiAt(server, seed["accounts"]["kim"]["cookie"].asString());
    plat::netmap::AddMapping(kPushHost, 443, "127.0.0.1", server.PushTlsPort());
    ok = true;
  }
};

World& TheWorld() {
  static World w;
  return w;
}

int64_t Us(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))]);
}

void BM_PushChange(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok) return state.SkipWithError("the stand-in or its broker did not start (run scripts/setup)");
  const bool database = state.range(0) == 1;
  CSyncLogInfo db;
  db.OpenSyncLogMgr(u"kim", u"\\PLVSyncLog_new.db");
  db.SetSyncConfig(u"C:\\Sync");
  if (!SelectSharedRoot(db)) return state.SkipWithError("the shared root is not in the configuration");
  ActiveManager active;
  CMqttSession session;
  CMqttSyncController controller(session);
  const std::string pics = w.seed["items"]["Park:/Pics"].asString();
  const std::string cookie = w.seed["accounts"]["kim"]["cookie"].asString();
  if (!controller.Connect(u"kim", u"kim", u"kim", u"FFFFFFFFFFF", plat::Utf8To16(cookie)))
    return state.SkipWithError("no push connection");
  StampingObserver stamp(controller.Handler());
  session.SetObserver(&stamp);
  std::string topic;
  if (database) {
    topic = "Park_777";  // published by the stand-in, unknown to the controller
    session.Subscribe(plat::Utf8To16(topic));
  } else {
    topic = "park_777";  // resolved by the property request at the stand-in
    controller.SubscribeFolderTopics({{plat::Utf8To16(pics), u"/. Shared_folder/Pics@p1", u""}});
  }
  auto client = session.GetClient();
  for (int i = 0; i < 5000 && !client->IsTopicSubscribed(topic); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!client->IsTopicSubscribed(topic)) return state.SkipWithError("topic not acknowledged");

  if (database) {  // the changed folder (the notice's target) as the sync database holds it
    SYNC_LOG_INFO r{};
    BoundedCopy(r.file_name, 1024, u"C:\\Sync\\. Shared_folder\\Pics@p1");
    BoundedCopy(r.relative_path, 1024, u"\\. Shared_folder\\Pics@p1");
    r.dir_flag = 1;
    r.file_resourcekey = plat::Utf8To16(pics);
    if (db.SetSyncInfo(r) != 0) return state.SkipWithError("database record not stored");
  }
  std::vector<int64_t> notice, change;
  static int n = 0;  // a new folder name each time, across runs
  for (auto _ : state) {
    active.Clear();
    {
      std::lock_guard<std::mutex> g(stamp.lock);
      stamp.stamps.clear();
    }
    const auto start = Clock::now();
    auto made = w.server.Call("GET",
                              "/rl/11/file/mkdir.api?resourceKey=" + pics + "&resourceName=d" + std::to_string(n++),
                              {"Cookie: " + cookie, std::string("HalvoSvcType: QTV/HVO-AXADDON Ver 0.1|") + kOtherKey});
    if (made.status != 200) return state.SkipWithError("mkdir failed");
    Clock::time_point queued;
    if (!active.WaitFirst(10000, queued)) return state.SkipWithError("no job queued");
    {
      std::lock_guard<std::mutex> g(stamp.lock);
      if (!stamp.stamps.empty()) notice.push_back(Us(stamp.stamps.front() - start));
    }
    change.push_back(Us(queued - start));
    const std::vector<JOB> jobs = active.Take();
    // (the database road takes the path as the database keeps it: lower case)
    if (jobs.size() != 1 || !plat::EqualsNoCase(jobs[0].path, u"\\. Shared_folder\\Pics@p1") ||
        jobs[0].kind != kChangePushNotice)
      return state.SkipWithError("not the job of the change");
  }
  state.counters["notice_p50_us"] = Percentile(notice, 0.5);
  state.counters["notice_p99_us"] = Percentile(notice, 0.99);
  state.counters["change_p50_us"] = Percentile(change, 0.5);
  state.counters["change_p99_us"] = Percentile(change, 0.99);
  controller.Disconnect();
  CSyncConfigManager::Instance().SetSyncLogInfo(nullptr);
  CSyncConfigManager::Instance().ClearLists();
  db.CloseSyncLogMgr();
}
BENCHMARK(BM_PushChange)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
