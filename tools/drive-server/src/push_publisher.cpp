// Push notices of the stand-in: every change a client makes to its tree is
// published, as the drive service would, through the MQTT broker side-car
// (Aedes, tools/peers/broker) on every topic that covers the changed folder.
// The side-car's control endpoint (loopback HTTP with a token) is joined by
// POST /__control/push/broker; it asks us about each CONNECT through POST
// /__control/push-auth.
//
// Control calls:
//   POST /__control/push/broker        {port, token}           the side-car to publish through
//   POST /__control/push-auth          {user, password}        200 {"ok":true} or 403 {"ok":false}
//   POST /__control/push               {topics:[..], payload, qos?}  publishes a given payload
//   GET  /__control/push/subscriptions the side-car's recorded packets (its /events)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service.h"

namespace drivesrv {
namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- side-car link

struct BrokerLink {
  // Zero stands for no side-car joined: ControlCall then returns 0 at once and QueueChange drops
  // the change.
  uint16_t port = 0;
  std::string token;
};

// One send may take just part of the data, so the loop goes on from the count of bytes accepted so
// far: 100 bytes taken as 60 and then 40 need two rounds. On false, some of the data may already
// have gone out.
bool WriteAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL matters here: if the side-car has closed its end, a plain send would raise
    // SIGPIPE, whose default action ends the whole process. With the flag the send fails and the
    // caller sees false.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // An interrupted send moved no bytes, so the same range is sent again.
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0 && errno == EAGAIN) {
      // The time left is worked out anew on every round, so repeated waits share one deadline. The
      // result of the poll needs no check: the next send or the next look at the clock decides.
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, left);
      continue;
    }
    return false;
  }
  return true;
}

// One HTTP/1.1 exchange with the side-car's control endpoint on loopback;
// the status (0 when there was no answer) and the body.
int ControlCall(const BrokerLink& link, const std::string& method, const std::string& path, const std::string& body,
                std::string* reply, int timeoutMs = 10000) {
  if (!link.port) return 0;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Lets a small request leave at once instead of being held back to be merged with later data.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(link.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The deadline is fixed before connecting, and each wait for the reply below gets just what is
  // left of it. A reply that arrives in small pieces therefore does not restart the clock.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Asking for the connection to be closed gives the read loop an end even when the reply has no
    // Content-Length: recv then returns 0. The length sent is the body's size in bytes.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                      "X-Control-Token: " + link.token + "\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (WriteAll(fd, req, deadline)) {
      std::string in;
      char buf[16384];
      // The npos value means not known yet. want keeps it when the reply has no Content-Length,
      // and reading then goes on until the peer closes or the time runs out.
      size_t headEnd = std::string::npos, want = std::string::npos;
      for (;;) {
        // The 4 is the blank line after the head. With the head ending at 120 and a Content-Length
        // of 11, the reply is complete at 120 + 4 + 11 = 135 bytes.
        if (headEnd != std::string::npos && want != std::string::npos && in.size() >= headEnd + 4 + want) break;
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        // The search covers everything received so far, not just the newest piece, so a blank line
        // split between two reads is still found.
        if (headEnd == std::string::npos) {
          headEnd = in.find("\r\n\r\n");
          if (headEnd != std::string::npos) {
            std::string head = in.substr(0, headEnd);
            std::string lower = head;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            // Header names may come in any letter case, so the search runs on the lowered copy.
            // That copy has the same length, so the position also fits head. The 17 skips the line
            // break and the name with its colon, and strtoull passes over the space before the
            // number.
            size_t cl = lower.find("\r\ncontent-length:");
            if (cl != std::string::npos) want = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
          }
        }
      }
      // The code starts at offset 9, after "HTTP/1.1" and one space, so "HTTP/1.1 200 OK" gives
      // 200. Without a complete head the status stays 0 and reply is left untouched.
      if (headEnd != std::string::npos && in.rfind("HTTP/1.", 0) == 0 && in.size() > 12) {
        status = std::atoi(in.c_str() + 9);
        if (reply) *reply = in.substr(headEnd + 4);
      }
    }
  }
  ::close(fd);
  return status;
}

// ---------------------------------------------------------------- notices

// One publish: a payload on a list of topics.
struct PushJob {
  // Publish sends one request to the side-car for every name in this list, with the same payload
  // and qos.
  std::vector<std::string> topics;
  std::string payload;
  int qos = 1;
  std::shared_ptr<std::promise<bool>> done;  // set when a caller waits for the job
};

// A change as the hook saw it, resolved into notices on the publisher thread.
struct PendingChange {
  std::vector<ChangedItem> items;
  std::string clientKey;
  std::string uploadId;  // upload calls: the id of the upload (its addonKey is the client key)
};

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes of UTF-8 text can be where char is signed.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "/a/b/" of "/a/b/c.txt" or "/a/b/c/"; "/" for a top-level item.
std::string ParentPath(const std::string& path) {
  std::string p = path;
  // The closing slash of a folder has to go first, or "/a/b/c/" would come out as its own parent.
  // The size check keeps "/" as it is.
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "/" : p.substr(0, slash + 1);
}

// `path` below `base` ("/a/" + "/a/b/c" -> "/b/c"); false when it is not below it.
bool Below(const std::string& base, const std::string& path, std::string* rel) {
  // Because base ends in a slash, "/a/" does not match "/ab/c". A path equal to its base gives
  // "/", and rel is not written when the answer is false.
  if (path.compare(0, base.size(), base) != 0) return false;
  *rel = "/" + path.substr(base.size());
  return true;
}

// A topic and the folder it names.
struct Topic {
  std::string name;
  std::string basePath;  // drive path of the named folder ("/" or "/a/b/")
};

// Callers only put work into a queue under the mutex; one thread takes it out, reads the database
// and talks to the side-car. A slow side-car therefore does not hold up the call that made a
// change, and notices leave in the order of the changes.
class PushPublisher {
 public:
  explicit PushPublisher(const ServiceOptions& options) : dbFile_((options.dataDir / "drive.db").string()) {
    thread_ = std::thread([this] { Run(); });
  }
  ~PushPublisher() {
    {
      // The flag is set under the mutex so the thread cannot miss it between testing its condition
      // and going to sleep. The join that follows keeps the members alive until the thread has
      // left Run.
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void SetBroker(BrokerLink link) {
    std::lock_guard<std::mutex> lock(mu_);
    link_ = std::move(link);
  }
  // Hands out a copy, so a publish in progress keeps a consistent port and token while SetBroker
  // puts in another link.
  BrokerLink Broker() {
    std::lock_guard<std::mutex> lock(mu_);
    return link_;
  }
  bool HasBroker() { return Broker().port != 0; }

  void QueueChange(PendingChange change) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Changes made while no side-car is joined are dropped here, not saved for one that joins
      // later.
      if (!link_.port) return;
      Work w;
      w.isChange = true;
      w.change = std::move(change);
      queue_.push_back(std::move(w));
    }
    cv_.notify_all();
  }
  // Publishes after everything queued before; false on failure or after `timeoutMs`.
  bool PublishAndWait(PushJob job, int timeoutMs) {
    // The promise is shared because a caller that gives up waiting leaves while its job is still
    // queued; the thread can then still set the result.
    job.done = std::make_shared<std::promise<bool>>();
    // The future must be taken before the job is moved into the queue, since job.done is empty
    // after the move.
    auto result = job.done->get_future();
    {
      std::lock_guard<std::mutex> lock(mu_);
      Work w;
      w.job = std::move(job);
      queue_.push_back(std::move(w));
    }
    cv_.notify_all();
    // Giving up does not withdraw the job: it stays queued and may still be published afterwards.
    // False here means not confirmed in time, not that nothing was sent.
    if (result.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) return false;
    return result.get();
  }

 private:
  // The thread: changes and given publishes in the order they came.
  void Run() {
    for (;;) {
      Work w;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        // Stopping goes before queued work. What is left in the queue is not published, and its
        // waiters are answered after the loop.
        if (stop_) break;
        // The entry is moved out under the lock and handled without it, so new work can be queued
        // during database reads and network calls.
        w = std::move(queue_.front());
        queue_.pop_front();
      }
      if (w.isChange) {
        // The list lives outside the try block so that notices made before an exception are still
        // published. One change that cannot be resolved does not end the thread.
        std::vector<PushJob> made;
        try {
          Resolve(w.change, &made);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "qbx-drive-server: push notice not made: %s\n", e.what());
        }
        for (auto& j : made) Publish(j);
      } else {
        bool ok = Publish(w.job);
        if (w.job.done) w.job.done->set_value(ok);
      }
    }
    // Answers the callers whose jobs were still queued at the stop, so they get false at once
    // instead of waiting out their time.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& w : queue_)
      if (w.job.done) w.job.done->set_value(false);
  }

  // A topic that fails does not stop the ones after it; the result is true when every topic was
  // taken. The link is copied once, so the whole job goes to the same side-car.
  bool Publish(const PushJob& job) {
    BrokerLink link = Broker();
    bool all = true;
    for (const auto& topic : job.topics) {
      Json::Value v;
      v["topic"] = topic;
      v["payload"] = job.payload;
      v["qos"] = job.qos;
      std::string reply;
      bool ok = ControlCall(link, "POST", "/publish", Service::Compact(v), &reply) == 200;
      if (!ok) std::fprintf(stderr, "qbx-drive-server: the side-car did not take a publish on %s\n", topic.c_str());
      all = all && ok;
    }
    return all;
  }

  // Opens the connection at the first change to resolve. After a failed open the pointer is
  // cleared, so the next change tries again instead of using a half-open reader.
  Db& Reader() {
    if (!reader_) {
      reader_ = std::make_unique<Db>();
      std::string error;
      if (!reader_->Open(dbFile_, &error, true)) {
        reader_.reset();
        throw DbError("cannot open the database: " + error);
      }
    }
    return *reader_;
  }

  // Folder chain from the item up to its drive root: (key, name) pairs, item first.
  std::vector<std::pair<std::string, std::string>> Chain(Db& db, const std::string& key) {
    std::vector<std::pair<std::string, std::string>> chain;
    std::string k = key;
    // The limit of 512 levels ends the walk even if the parent keys should form a loop.
    for (int depth = 0; depth < 512 && !k.empty(); ++depth) {
      // One missing row on the way up empties the whole chain, and TopicsOf then reports no
      // topics, so no notice goes out with a partial path.
      auto row = db.One("SELECT name, parent_key FROM items WHERE key=?", {k});
      if (!row) return {};
      chain.emplace_back(k, row->S("name"));
      if (row->Null("parent_key")) break;
      k = row->S("parent_key");
    }
    return chain;
  }

  // "/a/b/" of a folder chain (root "/").
  static std::string PathOf(const std::vector<std::pair<std::string, std::string>>& chain, size_t from = 0) {
    std::string path = "/";
    // Counts down from the entry just below the root to chain[from]. For the chain c, b, a, root
    // it takes a, b and c and gives "/a/b/c/"; with from = 1 it stops after b and gives "/a/b/".
    for (size_t i = chain.size(); i-- > from + 1;) path += chain[i - 1].second + "/";
    // chain.back() is the drive root (no name in paths); chain[from] is the folder itself.
    return path;
  }

  // The topics that cover a folder and the drive's owner id.
  std::vector<Topic> TopicsOf(Db& db, const std::string& folderKey, std::string* ownerId) {
    // An unknown folder or drive leaves the list empty, which Notice treats as nothing to send.
    // ownerId is written only once the drive has been found.
    std::vector<Topic> topics;
    auto chain = Chain(db, folderKey);
    if (chain.empty()) return topics;
    auto item = db.One("SELECT drive_id FROM items WHERE key=?", {folderKey});
    auto drive = item ? db.One("SELECT * FROM drives WHERE id=?", {item->I("drive_id")}) : std::nullopt;
    if (!drive) return topics;
    // Drops repeated names: a user id already in lower case would otherwise be added twice and its
    // subscribers would get the notice twice.
    std::set<std::string> seen;
    auto add = [&](const std::string& name, const std::string& base) {
      if (!name.empty() && seen.insert(name).second) topics.push_back({name, base});
    };
    if (drive->S("kind") == "personal") {
      auto owner = db.One("SELECT user_id FROM accounts WHERE id=?", {drive->I("owner_account")});
      std::string uid = owner ? owner->S("user_id") : std::string();
      *ownerId = uid;
      add(uid, "/");
      add(Lower(uid), "/");
      // Shares whose root is the folder or one of its parents.
      for (size_t i = 0; i < chain.size(); ++i) {
        // Every folder from the changed one up to the root may itself be shared. Share 7 of user
        // "U1" gives the topics "U1_7" and "u1_7", based at the shared folder, so their paths
        // start there and not at the drive root.
        for (auto& s : db.Query("SELECT share_no FROM shares WHERE root_key=? ORDER BY share_no", {chain[i].first})) {
          std::string t = uid + "_" + s.S("share_no");
          add(t, PathOf(chain, i));
          add(Lower(t), PathOf(chain, i));
        }
      }
    } else {
      *ownerId = drive->S("group_id");
      // A drive that is not personal has this single topic, the group id in lower case, covering
      // the drive from its root.
      add(Lower(drive->S("group_id")), "/");
    }
    return topics;
  }

  // Follows the names down from the drive root. For "/a/b/" it looks up "a", then "b" below it;
  // for "/" the loop does not run and the root key is returned. A name that is not found gives an
  // empty key.
  std::string KeyOfPath(Db& db, int64_t driveId, const std::string& path) {
    auto drive = db.One("SELECT root_key FROM drives WHERE id=?", {driveId});
    if (!drive) return {};
    std::string key = drive->S("root_key");
    size_t i = 1;
    while (i < path.size()) {
      size_t e = path.find('/', i);
      std::string name = path.substr(i, e == std::string::npos ? std::string::npos : e - i);
      if (!name.empty()) {
        auto row = db.One("SELECT key FROM items WHERE parent_key=? AND name=? COLLATE NOCASE", {key, name});
        if (!row) return {};
        key = row->S("key");
      }
      if (e == std::string::npos) break;
      i = e + 1;
    }
    return key;
  }

  // The notice carries target and targetPath as arrays even for a single value.
  static Json::Value List(const std::string& v) {
    Json::Value a(Json::arrayValue);
    a.append(v);
    return a;
  }

  void Notice(std::vector<PushJob>* out, const std::vector<std::string>& topics, const Json::Value& payload) {
    if (topics.empty()) return;
    PushJob job;
    job.topics = topics;
    job.payload = Service::Compact(payload);
    out->push_back(std::move(job));
  }

  // Kind 0 for a changed folder, on every topic that covers it.
  void FolderNotice(Db& db, const std::string& folderKey, const std::string& clientKey, std::vector<PushJob>* out) {
    std::string ownerId;
    auto topics = TopicsOf(db, folderKey, &ownerId);
    std::string folderPath = PathOf(Chain(db, folderKey));
    // One payload per distinct relative path.
    std::map<std::string, std::vector<std::string>> byPath;
    // Topics with the same relative path share one payload. For the folder "/a/b/" a topic based
    // at "/" gets "/a/b/", while a share based at "/a/" gets "/b/", which makes two jobs.
    for (auto& t : topics) {
      std::string rel;
      if (Below(t.basePath, folderPath, &rel)) byPath[rel].push_back(t.name);
    }
    for (auto& [rel, names] : byPath) {
      Json::Value p;
      p["action"] = "ADDON_NOTI_update_sync";
      p["ownerId"] = ownerId;
      p["clientKey"] = clientKey;
      p["target"] = List(folderKey);
      p["targetPath"] = List(rel);
      Notice(out, names, p);
    }
  }

  // Runs on the publisher thread and reads inside one transaction, so parents, names and shares
  // come from one state of the database. That is the state when the change is handled, which may
  // already contain later changes.
  void Resolve(const PendingChange& change, std::vector<PushJob>* out) {
    Db& db = Reader();
    db.Exec("BEGIN");
    // Ends the transaction on every way out, including exceptions. The connection is used again
    // for the next change, whose BEGIN would fail inside an open transaction. The error is
    // swallowed because a destructor must not throw.
    struct Commit {
      Db& db;
      ~Commit() {
        try {
          db.Exec("COMMIT");
        } catch (...) {
        }
      }
    } commit{db};
    // The key from the request header goes first. Only when it is empty does an upload fall back
    // to the addonKey stored when the upload was checked.
    std::string clientKey = change.clientKey;
    if (clientKey.empty() && !change.uploadId.empty())
      if (auto up = db.One("SELECT addon_key FROM uploads WHERE id=?", {change.uploadId})) clientKey = up->S("addon_key");
    // Actions not named in the branches below produce no notice.
    for (const ChangedItem& it : change.items) {
      const std::string& a = it.action;
      if (a == "upload" || a == "update" || a == "create") {
        auto row = db.One("SELECT parent_key FROM items WHERE key=?", {it.key});
        if (row && !row->Null("parent_key")) FolderNotice(db, row->S("parent_key"), clientKey, out);
      } else if (a == "delete") {
        // For a delete the folder's key is taken from detail, without looking up the item's own
        // row.
        if (!it.detail.empty()) FolderNotice(db, it.detail, clientKey, out);
      } else if (a == "move" || a == "rename") {
        ItemNotice(db, it, clientKey, out);
      } else if (a == "lock" || a == "unlock") {
        LockNotice(db, it, clientKey, out);
      }
    }
  }

  // A rename (kind 3) or a move (kind 0, detail "move") of one item.
  void ItemNotice(Db& db, const ChangedItem& it, const std::string& clientKey, std::vector<PushJob>* out) {
    // For moves and renames path holds the new location and detail the old one.
    const std::string& newPath = it.path;
    const std::string& oldPath = it.detail;
    auto row = db.One("SELECT parent_key FROM items WHERE key=?", {it.key});
    if (!row || row->Null("parent_key")) return;
    std::string newParent = row->S("parent_key");
    // The parent paths decide, not the action name: "/a/x" to "/a/y" counts as a rename, "/a/x" to
    // "/b/x" as a move.
    bool rename = ParentPath(oldPath) == ParentPath(newPath);
    // The row knows just the new parent, so the old one has to be found again by its path. If that
    // folder no longer exists under that path the key is empty, and no old topics are collected.
    std::string oldParent = rename ? newParent : KeyOfPath(db, it.driveId, ParentPath(oldPath));
    std::string ownerId;
    auto newTopics = TopicsOf(db, newParent, &ownerId);
    std::vector<Topic> oldTopics;
    std::string oldOwner;
    if (!rename && !oldParent.empty()) oldTopics = TopicsOf(db, oldParent, &oldOwner);
    std::set<std::string> oldNames;
    for (auto& t : oldTopics) oldNames.insert(t.name);
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> both;  // (src, dst) -> topics
    std::set<std::string> newOnly;
    for (auto& t : newTopics) {
      std::string src, dst;
      // For a move, lying below the topic's base is not enough, because a base of "/" matches
      // paths of every drive. The topic must also be among those of the old folder, or a move
      // between drives would be announced as a move inside the new one.
      bool hasSrc = Below(t.basePath, oldPath, &src) && (rename || oldNames.count(t.name));
      if (!Below(t.basePath, newPath, &dst)) continue;
      if (hasSrc)
        both[{src, dst}].push_back(t.name);
      else
        newOnly.insert(t.name);
    }
    for (auto& [paths, names] : both) {
      Json::Value p;
      p["ownerId"] = ownerId;
      p["clientKey"] = clientKey;
      p["target"] = List(it.key);
      p["targetPath"] = List(paths.second);
      // A rename carries both the old and the new path in detail; a move carries the old one there
      // and gives the new one in targetPath alone.
      if (rename) {
        p["action"] = "ADDON_NOTI_resource_sync";
        p["detail"]["actionName"] = "rename";
        p["detail"]["targetSrc"] = paths.first;
        p["detail"]["targetDst"] = paths.second;
      } else {
        p["action"] = "ADDON_NOTI_update_sync";
        p["detail"]["actionName"] = "move";
        p["detail"]["targetSrc"] = paths.first;
      }
      Notice(out, names, p);
    }
    // Topics that see only one side of a move see a folder change there.
    if (!newOnly.empty()) {
      std::vector<PushJob> made;
      FolderNotice(db, newParent, clientKey, &made);
      // FolderNotice builds jobs for all topics of the new folder. Filtering them leaves out the
      // topics that already got the move notice above.
      Keep(made, newOnly, out);
    }
    // These topics cover the folder the item left but not the one it went to, as when a file is
    // moved out of a share. Their subscribers hear of the old folder's change.
    std::set<std::string> oldOnly;
    std::set<std::string> newNames;
    for (auto& t : newTopics) newNames.insert(t.name);
    for (auto& t : oldTopics)
      if (!newNames.count(t.name)) oldOnly.insert(t.name);
    if (!oldOnly.empty()) {
      std::vector<PushJob> made;
      FolderNotice(db, oldParent, clientKey, &made);
      Keep(made, oldOnly, out);
    }
  }

  // Only the publishes to `names`.
  static void Keep(std::vector<PushJob>& made, const std::set<std::string>& names, std::vector<PushJob>* out) {
    // Uses up the jobs in made: those with a remaining topic are moved to out, so made must not be
    // read afterwards.
    for (auto& j : made) {
      std::vector<std::string> kept;
      for (auto& t : j.topics)
        if (names.count(t)) kept.push_back(t);
      if (kept.empty()) continue;
      j.topics = std::move(kept);
      out->push_back(std::move(j));
    }
  }

  void LockNotice(Db& db, const ChangedItem& it, const std::string& clientKey, std::vector<PushJob>* out) {
    auto row = db.One("SELECT parent_key FROM items WHERE key=?", {it.key});
    if (!row || row->Null("parent_key")) return;
    std::string ownerId;
    // The topics are those of the parent folder, while the path sent is that of the locked item
    // itself, relative to each topic's base.
    auto topics = TopicsOf(db, row->S("parent_key"), &ownerId);
    auto who = db.One("SELECT nickname FROM accounts WHERE user_id=?", {it.userId});
    // An unknown account or an empty nickname falls back to the user id, so the notice still names
    // someone.
    std::string userName = who && !who->S("nickname").empty() ? who->S("nickname") : it.userId;
    std::map<std::string, std::vector<std::string>> byPath;
    for (auto& t : topics) {
      std::string rel;
      if (Below(t.basePath, it.path, &rel)) byPath[rel].push_back(t.name);
    }
    for (auto& [rel, names] : byPath) {
      Json::Value p;
      p["action"] = "ADDON_NOTI_resource_sync";
      p["ownerId"] = ownerId;
      p["clientKey"] = clientKey;
      p["target"] = List(it.key);
      p["targetPath"] = List(rel);
      p["detail"]["actionName"] = it.action == "lock" ? "fileLock" : "fileUnLock";
      p["detail"]["userName"] = userName;
      Notice(out, names, p);
    }
  }

  std::string dbFile_;
  std::unique_ptr<Db> reader_;  // the publisher thread's own
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  BrokerLink link_;
  // Changes and given publishes, in the order they came.
  struct Work {
    // Tells which of the two members below is filled. Both kinds share one queue, because separate
    // queues would lose the order between changes and given publishes.
    bool isChange = false;
    PendingChange change;
    PushJob job;
  };
  std::deque<Work> queue_;
  std::thread thread_;
};

// The client key of the process that made a call: the part after "|" of its
// HalvoSvcType header.
std::string ClientKeyOf(const Request& req) {
  // Takes what follows the last bar, so "a|b|k1" gives "k1". Without a bar the key is empty, and
  // for uploads Resolve then looks for the stored one.
  const std::string& svcType = req.Header("HalvoSvcType");
  size_t bar = svcType.rfind('|');
  return bar == std::string::npos ? std::string() : svcType.substr(bar + 1);
}

// The upload id of an upload call's path (".../file/upload/<id>[/...]").
std::string UploadIdOf(const std::string& path) {
  // Works for both forms of the path: "/rl/1/file/upload/abc" and
  // "/rl/1/file/upload/abc/parallel-upload.api" both give "abc". Any other path gives an empty id.
  static const std::string marker = "/file/upload/";
  size_t at = path.find(marker);
  if (at == std::string::npos) return {};
  size_t from = at + marker.size();
  size_t end = path.find('/', from);
  return path.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// Broker user "olbrix.<location code>.<user id>".
bool SplitBrokerUser(const std::string& user, std::string* location, std::string* userId) {
  static const std::string prefix = "olbrix.";
  if (user.compare(0, prefix.size(), prefix) != 0) return false;
  // The first dot after the prefix splits the rest, so "olbrix.kr.u.1" gives location "kr" and
  // user id "u.1". A user id may contain dots, a location code may not.
  size_t dot = user.find('.', prefix.size());
  if (dot == std::string::npos) return false;
  *location = user.substr(prefix.size(), dot - prefix.size());
  *userId = user.substr(dot + 1);
  return !location->empty() && !userId->empty();
}

}  // namespace

void RegisterPushHandlers(Service& svc) {
  // Shared by the change hook and the control handler below; the publisher and its thread live
  // until both have been dropped.
  auto publisher = std::make_shared<PushPublisher>(svc.options());

  svc.OnChange([publisher](const Change& change) {
    // A cheap test that saves copying the items when nobody is joined. QueueChange tests again
    // under its lock, since the link can change in between.
    if (change.items.empty() || !publisher->HasBroker()) return;
    PendingChange pending;
    pending.items = change.items;
    pending.clientKey = ClientKeyOf(change.req);
    pending.uploadId = UploadIdOf(change.req.path);
    publisher->QueueChange(std::move(pending));
  });

  // Unlock of a file (the lock call's counterpart; only the holder may unlock).
  Route unlock;
  unlock.name = "cmdUnlockFile";
  unlock.id = 23;
  unlock.method = "GET";
  unlock.pattern = "/service/rl/{location}/file/unlock";
  unlock.session = true;
  unlock.restricted = true;
  unlock.writes = true;
  unlock.fn = [](Ctx& c) {
    auto item = c.svc.Item(c.req.Query("resourceKey"));
    if (!item || item->S("type") != "file") {
      // The refusals of this call travel with HTTP status 200; the client has to read the code in
      // the body.
      Service::ErrCode(c.ans, 200, "1046", "no such resource");
      return;
    }
    std::string holder = item->S("lock_user");
    std::string me = c.account->S("user_id");
    // Tested before comparing users, so a free file is reported as not locked and not as locked by
    // somebody with an empty name.
    if (holder.empty()) {
      Service::ErrCode(c.ans, 200, "3406", "not locked");
      return;
    }
    if (holder != me) {
      Service::ErrCode(c.ans, 200, "3404", "locked by " + holder);
      return;
    }
    c.svc.db().Run("UPDATE items SET lock_user='', lock_date=0 WHERE key=?", {item->S("key")});
    // The action name is the one that Resolve turns into a LockNotice. The row passed on was read
    // before the update.
    c.svc.NoteChange(*item, "unlock", me);
    Service::Ok(c.ans, Json::Value(Json::objectValue));
  };
  svc.Add(std::move(unlock));

  // Returning true means the call was answered, even if with an error; false tells the service
  // that the name or method is not one of these.
  svc.AddControl([&svc, publisher](const std::string& what, const Request& req, const Json::Value& body,
                                   Answer& ans) {
    if (what == "push/broker" && req.method == "POST") {
      BrokerLink link;
      // A missing port counts as 0, which leaves the publisher without a side-car and lets later
      // changes be dropped.
      link.port = static_cast<uint16_t>(body.get("port", 0).asInt());
      link.token = body.get("token", "").asString();
      publisher->SetBroker(link);
      Service::Plain(ans, Json::Value(Json::objectValue));
      return true;
    }
    if (what == "push-auth" && req.method == "POST") {
      std::string location, userId;
      std::string password = body.get("password", "").asString();
      bool ok = false;
      // An empty password is refused before the lookup, because it would equal the stored value of
      // an account whose vkx_ses is empty.
      if (SplitBrokerUser(body.get("user", "").asString(), &location, &userId) && !password.empty()) {
        auto lock = svc.db().Lock();
        auto acc = svc.AccountByUserId(userId);
        ok = acc && acc->S("location_code") == location && acc->S("vkx_ses") == password;
      }
      Json::Value v;
      v["ok"] = ok;
      Service::Plain(ans, v, ok ? 200 : 403);
      return true;
    }
    if (what == "push" && req.method == "POST") {
      if (!publisher->HasBroker()) {
        Service::ErrName(ans, 409, "NO_BROKER", "no broker side-car joined");
        return true;
      }
      PushJob job;
      // The list and the single "topic" field may be given together; their names are added up.
      for (const auto& t : body["topics"]) job.topics.push_back(t.asString());
      if (body.isMember("topic")) job.topics.push_back(body["topic"].asString());
      const Json::Value& payload = body["payload"];
      // A string goes out exactly as given, while any other JSON value is written as compact JSON
      // text first.
      job.payload = payload.isString() ? payload.asString() : Service::Compact(payload);
      job.qos = body.get("qos", 1).asInt();
      if (job.topics.empty()) {
        Service::ErrName(ans, 400, "INVALID_PARAMETER", "no topics");
        return true;
      }
      // Holds this control call until its turn in the queue is done, for at most 15 seconds.
      // Changes queued earlier are published first and use up part of that time.
      bool ok = publisher->PublishAndWait(std::move(job), 15000);
      if (ok)
        Service::Plain(ans, Json::Value(Json::objectValue));
      else
        Service::ErrName(ans, 502, "PUBLISH_FAILED", "the side-car did not take the publish");
      return true;
    }
    if (what == "push/subscriptions" && req.method == "GET") {
      std::string reply;
      // Asks the side-car directly from this thread, not through the queue, so notices still
      // queued may be absent from the answer.
      int status = ControlCall(publisher->Broker(), "GET", "/events", {}, &reply);
      Json::Value events;
      // Also reached when no side-car is joined, because ControlCall then returns 0.
      if (status != 200 || !ParseJson(reply, &events)) {
        Service::ErrName(ans, 502, "NO_BROKER", "the side-car did not answer");
        return true;
      }
      Service::Plain(ans, events);
      return true;
    }
    return false;
  });
}

}  // namespace drivesrv
