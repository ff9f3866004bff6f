// The older command API of the drive service: code and message envelopes,
// sessions by the VKX_SES cookie (an unknown session answers code 2003).
// Items are those of the REST side, so an item made by one API is seen by
// the other.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "service.h"

namespace drivesrv {
namespace {

// Answers made here go out with HTTP status 200 even when they refuse; the client tells them apart
// by "code", where "0" is success. "result" is left out when none is passed. Some refusals do pass
// one, to hand over the key of the item that is in the way.
void Envelope(Ctx& c, const std::string& code, const std::string& message, const Json::Value* result = nullptr) {
  Json::Value v;
  v["code"] = code;
  v["message"] = message;
  if (result) v["result"] = *result;
  c.ans.Json(200, Service::Compact(v));
}

void Success(Ctx& c, const Json::Value& result) { Envelope(c, "0", "success", &result); }

// Notices waiting for an account's next answer on its connection.
std::mutex g_noticeLock;
// Filled by QueueNotice and emptied by TakeNotices, both under g_noticeLock. The key is the
// account's user_id, the value its lines in the order they were queued; an account with nothing
// waiting has no entry.
std::map<std::string, std::vector<std::string>> g_notices;

// POST /__legacy/notify?userId=..&path=..: a NOTIFY line for the account,
// written in front of its next legacy answer (path "/KickOut.halvo" is the
// kick-out notice).
void QueueNotice(Ctx& c) {
  // This call needs no session: the control token in the header takes its place, and the answers
  // use the plain forms of Service instead of the code and message envelope.
  if (c.req.Header("X-Control-Token") != c.svc.options().controlToken) {
    Service::ErrName(c.ans, 403, "FORBIDDEN", "control token");
    return;
  }
  std::string user = c.req.Query("userId");
  std::string path = c.req.Query("path");
  if (user.empty() || path.empty()) {
    Service::ErrName(c.ans, 400, "INVALID_PARAMETER", "userId and path");
    return;
  }
  // The zero length and the blank line make the notice a complete message, so the status line of
  // the real answer can follow directly behind it.
  std::string line = "NOTIFY " + UrlEncode(path) + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
  {
    std::lock_guard<std::mutex> g(g_noticeLock);
    g_notices[user].push_back(line);
  }
  Service::Plain(c.ans, Json::Value(Json::objectValue));
}

// Moves the account's waiting notices into rawPrefix, in order. Reading and erasing happen under
// one hold of the lock, so two answers made at the same time cannot both carry the same notice.
// c.account must be set, which is why Session calls this only after it has found the account.
void TakeNotices(Ctx& c) {
  std::lock_guard<std::mutex> g(g_noticeLock);
  auto it = g_notices.find(c.account->S("user_id"));
  if (it == g_notices.end()) return;
  for (auto& n : it->second) c.ans.rawPrefix += n;
  g_notices.erase(it);
}

// The session's account, or the session-closed answer; a restricted account
// gets code 5202 from the calls that check the caller's address.
bool Session(Ctx& c, bool checksAddress = true) {
  // Handlers use c.account without testing it, and this is where it is set, so Session has to come
  // before any use of the account. When Session returns false the answer is already written and
  // the handler just returns.
  c.account = c.svc.AccountBySession(c.req);
  if (!c.account) {
    Envelope(c, "2003", "session closed");
    return false;
  }
  // This comes before the address check, so an answer with code 5202 still delivers the notices.
  // An unknown session delivers none and leaves them waiting.
  TakeNotices(c);
  if (checksAddress && !c.account->S("restrict_ip").empty()) {
    Envelope(c, "5202", "Access from this address is restricted: " + c.account->S("restrict_ip"));
    return false;
  }
  return true;
}

// An item the account can reach, or the not-found answer (code 1046).
std::optional<DbRow> LegacyItem(Ctx& c, const std::string& rawKey, bool write) {
  // Clients may ask by a name such as "root" instead of an item's own key, so the key is resolved
  // for this account before the lookup.
  std::string key = c.svc.ResolveKey(*c.account, rawKey);
  auto item = c.svc.Item(key);
  std::string own = item ? c.svc.Ownership(*c.account, *item) : std::string();
  // A missing item and one the account has no rights to get the same answer, so the caller does
  // not learn which it was. Code 1020 is for an item that can be reached but not written; writing
  // needs exactly the letter "W". An empty return means the answer is already written.
  if (!item || own.empty()) {
    Envelope(c, "1046", "no such resource: " + rawKey);
    return std::nullopt;
  }
  if (write && own != "W") {
    Envelope(c, "1020", "no permission");
    return std::nullopt;
  }
  return item;
}

// An absent, empty, non-numeric or overflowing value gives the fallback. std::stoll stops at the
// first character that does not fit, so "12abc" counts as 12, and "-5" comes through as -5:
// callers have to check the range themselves.
int64_t QueryInt(Ctx& c, const char* name, int64_t fallback) {
  bool found = false;
  std::string v = c.req.Query(name, &found);
  if (!found || v.empty()) return fallback;
  try {
    return std::stoll(v);
  } catch (...) {
    return fallback;
  }
}

// The rows [first, last) of a paged answer of `total` rows: "startNum" is
// the offset of the page's first row, as the client counts (0, then 0 plus
// the page size ...), "pagingRow" the page size (0 or absent: every row).
std::pair<size_t, size_t> PageRange(Ctx& c, size_t total) {
  // With 25 rows in all, startNum=20 and pagingRow=10 give first 20 and last min(25, 30) = 25, a
  // page of five. A start past the end gives an empty range and negative values act like 0, so
  // first <= last <= total holds and callers can index with the result unchecked.
  int64_t start = QueryInt(c, "startNum", 0), rows = QueryInt(c, "pagingRow", 0);
  size_t first = start > 0 ? std::min(total, static_cast<size_t>(start)) : 0;
  size_t last = rows > 0 ? std::min(total, first + static_cast<size_t>(rows)) : total;
  return {first, last};
}

// A folder of a share or of a group or company drive carries the member
// share of the asking account: its ownership letter is the account's rights
// there ("N": no access). The account's own folders carry none.
void AddMemberShare(Service& svc, const DbRow& account, const DbRow& f, Json::Value& v) {
  auto drive = svc.Drive(f.I("drive_id"));
  if (!drive) return;
  const std::string kind = drive->S("kind");
  if (kind == "personal" && drive->I("owner_account") == account.I("id")) return;
  int64_t shareNo = 0;
  bool shareRoot = false;
  // One call gives the letter and also fills shareNo and shareRoot; a shareNo that is still 0
  // afterwards means that no share leads to the folder.
  const std::string own = svc.Ownership(account, f, &shareNo, &shareRoot);
  // Somebody else's personal drive is described only through a share, so without a share number
  // there is nothing to add. Folders of group and company drives go on with shareNo 0, since they
  // are reached through the drive itself.
  if (shareNo == 0 && kind == "personal") return;
  Json::Value& m = v["memberShare"];
  m["shareNo"] = Json::Int64(shareNo);
  m["commentCount"] = 0;
  m["isRoot"] = shareRoot;
  m["ownership"] = own;
  // "ownerId" has two meanings: the owner's user id for a share out of a personal drive, the
  // drive's group_id otherwise. If the owner's row is not found, the member is left out.
  if (kind == "personal") {
    if (auto o = svc.db().One("SELECT user_id FROM accounts WHERE id=?", {drive->I("owner_account")}))
      m["ownerId"] = o->S("user_id");
  } else {
    m["ownerId"] = drive->S("group_id");
  }
}

// With an account given, the folder also gets "memberShare" as that account sees it; without one
// the result does not depend on who asks. A folder is named by its full resourcePath, whereas
// FileJson gives a file's bare name and its parent's key.
Json::Value FolderJson(Service& svc, const DbRow& f, const DbRow* account = nullptr) {
  Json::Value v;
  if (account) AddMemberShare(svc, *account, f, v);
  v["resourceNo"] = Json::Int64(f.I("no"));
  v["resourceKey"] = f.S("key");
  v["resourcePath"] = svc.ItemPath(f);
  v["parentResourceKey"] = f.S("parent_key");
  v["createDate"] = Json::Int64(f.I("created_ms"));
  v["updateDate"] = Json::Int64(f.I("updated_ms"));
  v["accessDate"] = Json::Int64(f.I("accessed_ms"));
  v["updateUser"] = f.S("update_user");
  v["isLocked"] = !f.S("lock_user").empty();
  return v;
}

Json::Value FileJson(const DbRow& f) {
  Json::Value v;
  v["resourceNo"] = Json::Int64(f.I("no"));
  v["resourceKey"] = f.S("key");
  v["resourceName"] = f.S("name");
  v["resourceSize"] = Json::UInt64(f.I("size"));
  v["parentResourceKey"] = f.S("parent_key");
  v["createDate"] = Json::Int64(f.I("created_ms"));
  v["updateDate"] = Json::Int64(f.I("updated_ms"));
  v["accessDate"] = Json::Int64(f.I("accessed_ms"));
  v["isUploaded"] = f.I("is_uploaded") != 0;
  v["isLocked"] = !f.S("lock_user").empty();
  return v;
}

// 4
void UserInfo(Ctx& c) {
  if (!Session(c)) return;
  Json::Value r;
  r["userId"] = c.account->S("user_id");
  r["userIdx"] = Json::Int64(c.account->I("user_idx"));
  r["email"] = c.account->S("email");
  r["nickname"] = c.account->S("nickname");
  r["domainId"] = Json::Int64(c.account->I("domain_id"));
  r["tenantId"] = c.account->S("tenant_id");
  r["resourceLocation"] = Json::Int64(c.account->I("resource_location"));
  Success(c, r);
}

// 8
void Quota(Ctx& c) {
  if (!Session(c)) return;
  int64_t total = c.account->I("quota");
  int64_t used = c.svc.UsedQuota(*c.account);
  Json::Value r;
  r["totalQuota"] = Json::Int64(total);
  r["usedQuota"] = Json::Int64(used);
  // Use beyond the quota is reported as nothing left, not as a negative number: a total of 100
  // with 30 used gives 70, with 120 used it gives 0.
  r["unusedQuota"] = Json::Int64(total > used ? total - used : 0);
  r["fileMaxSize"] = Json::Int64(c.account->I("file_max_size"));
  r["cycle"]["cycle"] = 0;
  r["cycle"]["size"] = 0;
  Success(c, r);
}

// 75: where an item lies for the account: "my" (its own drive), "shared"
// (reached through a share; the sub path then begins with the share's
// folder) or "group" (a group or company drive), with the owner's index and
// location and the share number.
void LegacyInfo(Ctx& c) {
  if (!Session(c)) return;
  auto item = LegacyItem(c, c.req.Query("resourceKey"), false);
  if (!item) return;
  auto drive = c.svc.Drive(item->I("drive_id"));
  if (!drive) {
    Envelope(c, "1046", "no such resource");
    return;
  }
  int64_t shareNo = 0;
  // Called for the share number alone, so the returned letter is dropped; LegacyItem has already
  // checked the rights.
  c.svc.Ownership(*c.account, *item, &shareNo);
  std::string path = c.svc.ItemPath(*item);
  std::string kind = drive->S("kind");
  bool mine = kind == "personal" && drive->I("owner_account") == c.account->I("id");
  Json::Value r;
  std::string subPath = path;
  // A group or company drive has no owning account, so the owner's index is 0 and the location is
  // the drive's. For a personal drive both come from the owner's account row, with 0 and the
  // drive's location as fallbacks when that row is not found.
  if (kind != "personal") {
    r["folderType"] = "group";
    r["ownerIdx"] = 0;
    r["ownerIdc"] = Json::UInt(static_cast<uint32_t>(drive->I("location")));
  } else {
    r["folderType"] = mine ? "my" : "shared";
    auto owner = c.svc.db().One("SELECT * FROM accounts WHERE id=?", {drive->I("owner_account")});
    r["ownerIdx"] = Json::UInt(static_cast<uint32_t>(owner ? owner->I("user_idx") : 0));
    r["ownerIdc"] = Json::UInt(static_cast<uint32_t>(owner ? owner->I("resource_location") : drive->I("location")));
    if (!mine && shareNo != 0) {
      // The path from the share's folder on ("/Shared/x.txt").
      auto share = c.svc.db().One("SELECT root_key FROM shares WHERE share_no=?", {shareNo});
      // Each lookup in this chain may find nothing, and a share's folder without a parent ends it
      // too. In those cases subPath stays the full path set above.
      auto root = share ? c.svc.Item(share->S("root_key")) : std::nullopt;
      auto parent = root && !root->Null("parent_key") ? c.svc.Item(root->S("parent_key")) : std::nullopt;
      if (parent) {
        std::string base = c.svc.ItemPath(*parent);
        // The base is the path of the folder that holds the share's folder, and its last character
        // is kept as the leading "/". With base "/Docs/" (6 characters) and path
        // "/Docs/Shared/x.txt", the cut at 5 gives "/Shared/x.txt".
        if (path.rfind(base, 0) == 0) subPath = path.substr(base.size() - 1);
      }
    }
  }
  r["shareNo"] = Json::UInt64(static_cast<uint64_t>(shareNo));
  r["subPath"] = subPath;
  r["resourcePath"] = path;
  r["resourceKey"] = item->S("key");
  Success(c, r);
}

// 36
void ServerTime(Ctx& c) {
  if (!Session(c)) return;
  Json::Value r;
  r["serverTime"] = Json::UInt64(Service::NowMs());
  Success(c, r);
}

// 77
void KickoutSession(Ctx& c) {
  // The address check is switched off, so a restricted account can still make this call. "logout"
  // is the one target accepted.
  if (!Session(c, false)) return;
  if (c.req.Query("target") != "logout") {
    Envelope(c, "1001", "unknown target");
    return;
  }
  Envelope(c, "0", "success");
}

// 306: takes the lock; 3405 when the account holds it already.
void LockFile(Ctx& c) {
  if (!Session(c)) return;
  auto item = LegacyItem(c, c.req.Query("resourceKey"), true);
  if (!item) return;
  // A lock held by somebody else is told apart from the caller's own: the first is refused with
  // its holder's name, the second answers 3405 and leaves lock_date as it was. A client can thus
  // tell a repeated request from a newly taken lock.
  std::string holder = item->S("lock_user");
  std::string me = c.account->S("user_id");
  if (!holder.empty() && holder != me) {
    Envelope(c, "3404", "locked by " + holder);
    return;
  }
  if (holder == me) {
    Envelope(c, "3405", "already locked");
    return;
  }
  // The command is registered as a writing one, so no other writing command can take the lock
  // between the reading of lock_user above and this update.
  c.svc.db().Run("UPDATE items SET lock_user=?, lock_date=? WHERE key=?", {me, Service::NowMs(), item->S("key")});
  c.svc.NoteChange(*item, "lock", me);
  Envelope(c, "0", "success");
}

// 307
void LockInfo(Ctx& c) {
  if (!Session(c)) return;
  auto item = LegacyItem(c, c.req.Query("resourceKey"), false);
  if (!item) return;
  Json::Value r;
  r["isLocked"] = !item->S("lock_user").empty();
  // Name, holder and date come only with a lock, so a client has to look at isLocked before it
  // reads them.
  if (r["isLocked"].asBool()) {
    r["resourceName"] = item->S("name");
    r["lockUserId"] = item->S("lock_user");
    r["lockDate"] = Json::UInt64(item->I("lock_date"));
  }
  Success(c, r);
}

// 403: every folder below the key, paged.
void AllFolders(Ctx& c) {
  if (!Session(c)) return;
  auto top = LegacyItem(c, c.req.Query("resourceKey"), false);
  if (!top) return;
  std::vector<DbRow> out;
  // Used as a stack: the folder added last is opened first. With A and B below the top, the list
  // gets A and B, then all that lies below B, then all below A. A folder is therefore listed
  // before the folders inside it; the top itself is not listed.
  std::vector<std::string> queue{top->S("key")};
  while (!queue.empty()) {
    std::string k = queue.back();
    queue.pop_back();
    for (auto& f : c.svc.db().Query("SELECT * FROM items WHERE parent_key=? AND type='folder' ORDER BY name", {k})) {
      queue.push_back(f.S("key"));
      out.push_back(f);
    }
  }
  Json::Value r;
  // The count covers the whole tree and not just the page, which is why the tree is walked to its
  // end for each page asked.
  r["totalCount"] = Json::Int64(static_cast<int64_t>(out.size()));
  r["folderList"] = Json::arrayValue;
  auto [first, last] = PageRange(c, out.size());
  // Only the page's rows are turned into JSON, since each one costs further lookups for its path,
  // its drive and the account's rights.
  for (size_t i = first; i < last; ++i) r["folderList"].append(FolderJson(c.svc, out[i], &*c.account));
  Success(c, r);
}

// 404: the files of the folders named in the form body.
void FilesOfFolders(Ctx& c) {
  if (!Session(c)) return;
  Json::Value r;
  r["fileList"] = Json::arrayValue;
  std::stringstream body(c.req.body);
  std::string pair;
  // The folders' files in the order asked, each folder's by name; only the
  // page's rows are read (a client pages through many folders' files, and
  // reading them all for each page grows with the square of their number).
  std::vector<std::pair<std::string, size_t>> folders;
  size_t total = 0;
  while (std::getline(body, pair, '&')) {
    // Other form fields are passed over. The 12 used below is the length of "resourceKey=".
    if (pair.rfind("resourceKey=", 0) != 0) continue;
    auto folder = LegacyItem(c, pair.substr(12), false);
    // One folder that cannot be reached ends the whole call with the answer LegacyItem wrote, so
    // the client does not get a list with a silent gap.
    if (!folder) return;
    const std::string key = folder->S("key");
    // This pass only counts, because PageRange needs the total of all folders before it can place
    // the page among them.
    auto n = c.svc.db().One("SELECT count(*) AS n FROM items WHERE parent_key=? AND type='file'", {key});
    const size_t count = n ? static_cast<size_t>(n->I("n")) : 0;
    folders.emplace_back(key, count);
    total += count;
  }
  auto [first, last] = PageRange(c, total);
  size_t at = 0;
  for (const auto& [key, count] : folders) {
    if (at >= last) break;
    if (at + count > first) {
      // Turns the page's range over all files into a range inside this folder. With folders of 3
      // and 5 files and the page [2, 6), the first gives from 2 and upto 3, one row; the second
      // starts at 3 and gives from 0 and upto min(5, 3) = 3, three rows. Together they are the
      // four rows asked for.
      const size_t from = first > at ? first - at : 0, upto = std::min(count, last - at);
      for (auto& f : c.svc.db().Query(
               "SELECT * FROM items WHERE parent_key=? AND type='file' ORDER BY name LIMIT ? OFFSET ?",
               {key, static_cast<int64_t>(upto - from), static_cast<int64_t>(from)}))
        r["fileList"].append(FileJson(f));
    }
    at += count;
  }
  Success(c, r);
}

// 405: copies a file into another folder.
void CopyFile(Ctx& c) {
  if (!Session(c, false)) return;
  // Read rights are enough for the source, while the target folder needs write rights. The
  // refusals below all come before the first change, so a refused copy leaves the target folder as
  // it was.
  auto src = LegacyItem(c, c.req.Query("resourceKey"), false);
  if (!src) return;
  auto parent = LegacyItem(c, c.req.Query("toParentKey"), true);
  if (!parent) return;
  std::string name = c.req.Query("resourceName");
  if (name.empty()) name = src->S("name");
  if (!ValidName(name)) {
    Envelope(c, "1010", "invalid name");
    return;
  }
  if (src->S("type") != "file") {
    Envelope(c, "1001", "not a file");
    return;
  }
  if (auto existing = c.svc.ChildByName(parent->S("key"), name)) {
    // Query keys are compared with their letter case, so the spelling matters: this command reads
    // "overWrite", MoveLegacy reads "overwrite", and the uploads look for the value "overwrite" in
    // "writeMode".
    if (c.req.Query("overWrite") != "true") {
      Envelope(c, "1058", "file exists");
      return;
    }
    c.svc.DeleteTree(existing->S("key"));
  }
  // The item has to exist before its content is copied, because the place of the content file is
  // worked out from the new key.
  std::string key = c.svc.CreateItem(parent->I("drive_id"), parent->S("key"), name, false, {},
                                     c.account->S("user_id"), Service::NowMs());
  // The copy's content file is copied by the file system, not through memory.
  {
    std::filesystem::path tmp = c.svc.BlobPath(key);
    tmp += ".tmp";
    std::error_code ec;
    // The copy goes to a ".tmp" name first and is then renamed, so the content path does not hold
    // a half-copied file at any moment. A file already lying at the temporary name is overwritten
    // and does not make the copy fail.
    std::filesystem::copy_file(c.svc.BlobPath(src->S("key")), tmp, std::filesystem::copy_options::overwrite_existing,
                               ec);
    if (!ec) std::filesystem::rename(tmp, c.svc.BlobPath(key), ec);
    if (ec) throw DbError("cannot copy the content: " + ec.message());
    // The bytes are the same as the source's, so its size and hash are taken over without reading
    // the content again.
    c.svc.db().Run("UPDATE items SET size=?, sha256=? WHERE key=?", {src->I("size"), src->S("sha256"), key});
  }
  auto made = c.svc.Item(key);
  Json::Value r;
  r["resourceKey"] = key;
  r["resourceNo"] = Json::Int64(made ? made->I("no") : 0);
  r["shareNo"] = 0;
  Success(c, r);
}

// 411
void DoKickout(Ctx& c) {
  if (!Session(c)) return;
  // The caller's own key is required in each case; the key of the client to be kicked out may be
  // missing only with option "A".
  if (c.req.Query("myClientKey").empty() || (c.req.Query("option") != "A" && c.req.Query("clientKey").empty())) {
    Envelope(c, "1001", "client key missing");
    return;
  }
  Envelope(c, "0", "success");
}

// 460: the access-control host answers without an envelope.
void AclCheck(Ctx& c) {
  // There is no Session call here: the answer is built from the request alone and is the same with
  // or without a login.
  Json::Value v;
  v["checkResult"] = true;
  v["macAddress"] = c.req.Query("macAddress");
  v["domainAclYn"] = "N";
  std::string peer = c.req.peer;
  v["userIp"] = peer.substr(0, peer.rfind(':'));
  Service::Plain(c.ans, v);
}

// 131: items below the key changed after baseTime (milliseconds).
void SyncUpdates(Ctx& c) {
  if (!Session(c)) return;
  auto top = LegacyItem(c, c.req.Query("resourceKey"), false);
  if (!top) return;
  // Without a baseTime the base is 0, so the folders of the whole tree count as changed and the
  // client gets a full list.
  int64_t base = QueryInt(c, "baseTime", 0);
  // The folders that changed since the base time (a folder's time moves
  // with what it holds): the asked one itself first when its own files
  // changed, named by the key it was asked by (the personal root's "root":
  // the engine knows its root by that key and reloads its children for the
  // entry), then those below it; files are not named.
  std::vector<Json::Value> changes;
  const auto entry = [](const DbRow& f, const std::string& key) {
    Json::Value e;
    e["resourceKey"] = key;
    e["resourceName"] = f.S("name");
    e["createDate"] = Json::UInt64(f.I("created_ms"));
    e["updateDate"] = Json::UInt64(f.I("updated_ms"));
    return e;
  };
  const std::string asked = c.req.Query("resourceKey");
  // A time equal to the base time counts as changed, so a change made in that very millisecond is
  // named again and not missed. An empty key in the request is answered with the item's real key.
  if (top->I("updated_ms") >= base) changes.push_back(entry(*top, asked.empty() ? top->S("key") : asked));
  std::vector<std::string> queue{top->S("key")};
  while (!queue.empty()) {
    std::string k = queue.back();
    queue.pop_back();
    for (auto& ch : c.svc.db().Query("SELECT * FROM items WHERE parent_key=? AND type='folder' ORDER BY name", {k})) {
      // Queued before its time is tested, so a changed folder is also found below one that did not
      // change.
      queue.push_back(ch.S("key"));
      if (ch.I("updated_ms") < base) continue;
      changes.push_back(entry(ch, ch.S("key")));
    }
  }
  Json::Value list(Json::arrayValue);
  auto [first, last] = PageRange(c, changes.size());
  for (size_t i = first; i < last; ++i) list.append(std::move(changes[i]));
  Json::Value r;
  // This counts the entries of the page, not all changes found; a client cannot use it as a total
  // as it can the totalCount of command 403.
  r["count"] = static_cast<int>(list.size());
  r["serverBaseTime"] = Json::UInt64(Service::NowMs());
  r["updateList"] = list;
  Success(c, r);
}

// 50: folders shared with the account, each with its owner's user id (the
// client's topic of a share is "<owner id>_<share number>"). A member entry
// "N" is a folder the account may not enter inside another share, not a
// share of its own.
void SharedList(Ctx& c) {
  if (!Session(c)) return;
  Json::Value r;
  r["list"] = Json::arrayValue;
  // The row holds all columns of the share's root item, so it can be passed to ItemPath like a row
  // of items; the share number, the member's rights and the owner's user id stand beside them.
  for (auto& row : c.svc.db().Query(
           "SELECT s.share_no, m.ownership, m.invite_ms, o.user_id AS owner_id, i.* FROM share_members m "
           "JOIN shares s ON s.share_no=m.share_no JOIN accounts o ON o.id=s.owner_account "
           "JOIN items i ON i.key=s.root_key WHERE m.account_id=? AND m.ownership<>'N'",
           {c.account->I("id")})) {
    Json::Value e;
    e["resourceType"] = row.S("type");
    e["resourceKey"] = row.S("key");
    e["resourceNo"] = Json::Int64(row.I("no"));
    e["resourcePath"] = c.svc.ItemPath(row);
    e["inviteDate"] = Json::Int64(row.I("invite_ms"));
    e["memberShare"]["shareNo"] = Json::Int64(row.I("share_no"));
    e["memberShare"]["ownership"] = row.S("ownership");
    e["memberShare"]["ownerId"] = row.S("owner_id");
    r["list"].append(e);
  }
  r["totalCount"] = static_cast<int>(r["list"].size());
  Success(c, r);
}

// 177 (group drives) and 178 (company drives) of the account.
void DriveList(Ctx& c, bool company) {
  // Both commands run the same query and differ in the drive kind and in some member names.
  // Membership is the filter, so an account in no such drive gets an empty array and not a
  // refusal. The result is the array itself, with no object or count around it.
  if (!Session(c)) return;
  Json::Value list(Json::arrayValue);
  for (auto& d : c.svc.db().Query(
           "SELECT d.*, m.role FROM drives d JOIN drive_members m ON m.drive_id=d.id WHERE m.account_id=? AND d.kind=?",
           {c.account->I("id"), std::string(company ? "public" : "group")})) {
    Json::Value e;
    e["groupId"] = d.S("collabo_id");
    // group drives: folder type "M" with groupFolderName; company drives: type "O" with name
    e["groupFolderType"] = company ? "O" : "M";
    e[company ? "name" : "groupFolderName"] = d.S("name");
    e[company ? "userRole" : "olbrixUserRole"] = d.S("role");
    e["resourceLocation"] = Json::Int64(d.I("location"));
    list.append(e);
  }
  Success(c, list);
}

// 400
void DomainLinkConfig(Ctx& c) {
  if (!Session(c)) return;
  // These are fixed values, the same for each account; the settings stored with a drive are
  // answered by 401 and 402.
  Json::Value r;
  r["useOfficeLink"] = true;
  r["useShareLink"] = true;
  r["usePasswordLink"] = true;
  r["useSecurityLink"] = false;
  r["maxLinkExpiredDays"] = 30;
  Success(c, r);
}

// 401: link settings of the drive that holds a shared folder.
void SharedLinkConfig(Ctx& c) {
  if (!Session(c)) return;
  auto item = LegacyItem(c, c.req.Query("resourceKey"), false);
  if (!item) return;
  // The settings belong to the drive and not to the folder, so any two items of one drive get the
  // same linkConfig.
  auto drive = c.svc.Drive(item->I("drive_id"));
  if (!drive) {
    Envelope(c, "1046", "no such resource");
    return;
  }
  Json::Value r;
  r["useVersion"] = true;
  Json::Value link;
  link["useOfficeLink"] = drive->I("link_office") != 0;
  link["useShareLink"] = drive->I("link_public") != 0;
  link["usePasswordLink"] = drive->I("link_password") != 0;
  link["useSecurityLink"] = drive->I("link_security") != 0;
  link["maxLinkExpiredDays"] = static_cast<int>(drive->I("max_link_days"));
  r["linkConfig"] = link;
  Success(c, r);
}

// 402: link settings of a group drive the account is a member of; "useLink"
// is "Y" or "N" and the availability members come only with "Y".
void GroupLinkConfig(Ctx& c) {
  if (!Session(c)) return;
  std::string id = c.req.Query("groupId");
  // Either identifier is accepted, because clients are given both: DriveList hands out collabo_id
  // as "groupId", and AddMemberShare hands out group_id as "ownerId". The answer repeats the one
  // that was asked by.
  auto drive = c.svc.db().One("SELECT * FROM drives WHERE kind IN ('group','public') AND (collabo_id=? OR group_id=?)",
                              {id, id});
  if (!drive) {
    Envelope(c, "1046", "no such group: " + id);
    return;
  }
  // Asked separately from the drive, so that an unknown group (1046) and a group the account does
  // not belong to (1020) get different codes.
  if (!c.svc.db().One("SELECT 1 FROM drive_members WHERE drive_id=? AND account_id=?",
                      {drive->I("id"), c.account->I("id")})) {
    Envelope(c, "1020", "no permission");
    return;
  }
  Json::Value r;
  r["groupId"] = id;
  r["name"] = drive->S("name");
  bool use = drive->I("use_link") != 0;
  r["useLink"] = use ? "Y" : "N";
  if (use) {
    r["isOfficeLinkAvailable"] = drive->I("link_office") != 0;
    r["isShareLinkAvailable"] = drive->I("link_public") != 0;
    r["isPasswordLinkAvailable"] = drive->I("link_password") != 0;
    r["isSecurityLinkAvailable"] = drive->I("link_security") != 0;
    r["maxLinkExpiredDays"] = static_cast<int>(drive->I("max_link_days"));
  }
  Success(c, r);
}

// 410: the account's own login on this connection.
void LoginList(Ctx& c) {
  if (!Session(c)) return;
  // The single entry is made up from this request. The client key is derived from the user id,
  // "user1" giving "Cuser1", so it stays the same from call to call, while the login date is the
  // time of asking.
  Json::Value e;
  std::string peer = c.req.peer;
  e["clientIp"] = peer.substr(0, peer.rfind(':'));
  e["clientKey"] = "C" + c.account->S("user_id");
  e["loginDate"] = Json::UInt64(Service::NowMs());
  Json::Value list(Json::arrayValue);
  list.append(e);
  Success(c, list);
}

// ---- commands of the command socket ----

// 12
void MakeFolder(Ctx& c) {
  if (!Session(c, false)) return;
  auto parent = LegacyItem(c, c.req.Query("resourceKey"), true);
  if (!parent) return;
  std::string name = c.req.Query("resourceName");
  if (!ValidName(name)) {
    Envelope(c, "1010", "invalid name");
    return;
  }
  if (auto existing = c.svc.ChildByName(parent->S("key"), name)) {
    Json::Value r;
    // The key of the item in the way goes out with the refusal, so the client has it without
    // another call.
    r["resourceKey"] = existing->S("key");
    Envelope(c, "1058", "already exists", &r);
    return;
  }
  Json::Value r;
  r["resourceKey"] = c.svc.CreateItem(parent->I("drive_id"), parent->S("key"), name, true, {},
                                      c.account->S("user_id"), Service::NowMs());
  // CreateItem returns only the key while NoteChange takes a row, so the new item is read back
  // first.
  c.svc.NoteChange(*c.svc.Item(r["resourceKey"].asString()), "create", c.account->S("user_id"));
  Success(c, r);
}

// An item is named either by resourceKey or, when that is empty, by its parent's key and its name.
// Whenever this returns nothing, the answer with the reason is already written, so callers only
// return.
std::optional<DbRow> NamedOrKeyed(Ctx& c, bool write) {
  std::string key = c.req.Query("resourceKey");
  if (!key.empty()) return LegacyItem(c, key, write);
  auto parent = LegacyItem(c, c.req.Query("toParentKey"), write);
  if (!parent) return std::nullopt;
  auto item = c.svc.ChildByName(parent->S("key"), c.req.Query("resourceName"));
  if (!item) Envelope(c, "1046", "no such resource");
  return item;
}

// 16
void DeleteItem(Ctx& c) {
  if (!Session(c, false)) return;
  auto item = NamedOrKeyed(c, true);
  if (!item) return;
  // A lock of the caller's own does not stop the delete; one held by somebody else does, unless
  // the request says lockFree=true.
  if (!item->S("lock_user").empty() && item->S("lock_user") != c.account->S("user_id") &&
      c.req.Query("lockFree") != "true") {
    Envelope(c, "3404", "locked");
    return;
  }
  // The change is noted first, while the item's row still exists; after DeleteTree it could no
  // longer be looked up.
  c.svc.NoteChange(*item, "delete", c.account->S("user_id"), item->S("parent_key"));
  c.svc.DeleteTree(item->S("key"));
  Envelope(c, "0", "success");
}

// 14
void MoveLegacy(Ctx& c) {
  if (!Session(c, false)) return;
  auto item = LegacyItem(c, c.req.Query("resourceKey"), true);
  if (!item) return;
  auto parent = LegacyItem(c, c.req.Query("toParentKey"), true);
  if (!parent) return;
  std::string name = c.req.Query("resourceName");
  if (!ValidName(name)) {
    Envelope(c, "1010", "invalid name");
    return;
  }
  if (auto existing = c.svc.ChildByName(parent->S("key"), name)) {
    // Same folder and same name finds the item itself, and nothing needs to be done. This has to
    // be tested before the overwrite below, or the move would delete the very item it is moving.
    if (existing->S("key") == item->S("key")) {
      Envelope(c, "0", "success");
      return;
    }
    if (c.req.Query("overwrite") != "true") {
      Envelope(c, "1058", "already exists");
      return;
    }
    c.svc.DeleteTree(existing->S("key"));
  }
  // Read before the update, because afterwards ItemPath would give the new place.
  std::string before = c.svc.ItemPath(*item);
  // SyncUpdates finds changes by each folder's own time, so the folder that loses the item has to
  // be touched or clients would not reload it. An item without a parent has no such folder.
  if (!item->Null("parent_key")) c.svc.TouchFolder(item->S("parent_key"));  // the folder it leaves
  // A rename inside a folder and a move to another one are the same update; in a rename the
  // parent's key simply stays as it was.
  c.svc.db().Run("UPDATE items SET parent_key=?, name=?, drive_id=?, updated_ms=? WHERE key=?",
                 {parent->S("key"), name, parent->I("drive_id"), Service::NowMs(), item->S("key")});
  c.svc.NoteChange(*c.svc.Item(item->S("key")), "move", c.account->S("user_id"), before);
  Envelope(c, "0", "success");
}

// 17
void CheckUploadLegacy(Ctx& c) {
  // Makes the same checks as UploadLegacy but stores and reserves nothing. The name can still be
  // taken before the upload comes, so UploadLegacy has to check again.
  if (!Session(c, false)) return;
  auto parent = LegacyItem(c, c.req.Query("toParentKey"), true);
  if (!parent) return;
  std::string name = c.req.Query("resourceName");
  if (!ValidName(name)) {
    Envelope(c, "1010", "invalid name");
    return;
  }
  auto existing = c.svc.ChildByName(parent->S("key"), name);
  if (existing && c.req.Query("writeMode") != "overwrite") {
    Json::Value r;
    r["resourceKey"] = existing->S("key");
    Envelope(c, "1058", "file exists", &r);
    return;
  }
  Envelope(c, "0", "success");
}

// 18: the whole body is the file.
void UploadLegacy(Ctx& c) {
  if (!Session(c, false)) return;
  auto parent = LegacyItem(c, c.req.Query("toParentKey"), true);
  if (!parent) return;
  std::string name = c.req.Query("resourceName");
  if (!ValidName(name)) {
    Envelope(c, "1010", "invalid name");
    return;
  }
  std::string key;
  if (auto existing = c.svc.ChildByName(parent->S("key"), name)) {
    if (c.req.Query("writeMode") != "overwrite") {
      Envelope(c, "1058", "file exists");
      return;
    }
    // A replaced file keeps its item and key and only gets new content. CopyFile and MoveLegacy
    // differ here: they delete the item that is in the way.
    key = existing->S("key");
  } else {
    // No content file yet: the body is put in place below.
    key = c.svc.CreateItem(parent->I("drive_id"), parent->S("key"), name, false, {}, c.account->S("user_id"),
                           Service::NowMs(), {}, false);
  }
  // The item takes the size and hash of what arrived, also when it replaces a file.
  std::string sha = c.req.bodyFile ? c.req.bodyFile->sha256 : Sha256Hex(c.req.body);
  // The content is put in place before the row is updated, so if storing it fails with an
  // exception, the row does not yet claim the new size and hash.
  c.svc.StoreBody(key, c.req);
  c.svc.db().Run("UPDATE items SET size=?, sha256=?, updated_ms=?, update_user=?, is_uploaded=1 WHERE key=?",
                 {static_cast<int64_t>(c.req.BodySize()), sha, Service::NowMs(), c.account->S("user_id"), key});
  Json::Value r;
  r["resourceKey"] = key;
  Success(c, r);
}

// 76
void FileSize(Ctx& c) {
  if (!Session(c)) return;
  std::stringstream body(c.req.body);
  std::string pair;
  int64_t total = 0;
  while (std::getline(body, pair, '&')) {
    if (pair.rfind("resourceKey=", 0) != 0) continue;
    auto item = LegacyItem(c, pair.substr(12), false);
    if (!item) return;
    // The walk starts with the named item itself, so a file simply adds its own size. Folders add
    // nothing of their own, only the files found below them.
    std::vector<std::string> queue{item->S("key")};
    while (!queue.empty()) {
      std::string k = queue.back();
      queue.pop_back();
      auto it = c.svc.Item(k);
      // An item that has gone since it was queued is left out of the sum and does not fail the
      // call.
      if (!it) continue;
      if (it->S("type") == "file") total += it->I("size");
      for (auto& ch : c.svc.db().Query("SELECT key FROM items WHERE parent_key=?", {k})) queue.push_back(ch.S("key"));
    }
  }
  Json::Value r;
  r["totalSize"] = Json::Int64(total);
  Success(c, r);
}

// ---- parallel upload (301, 302, 303): each part kept in a file until all have come ----

struct ParallelFile {
  // An upload between ParallelCheck, which plans it, and the last ParallelPart, which stores it.
  // Parent and name are kept in place of an item key, because a new item is made only once all
  // bytes are there. The map keeps the parts sorted by instance id, which is the order they are
  // joined in, whatever order they arrived in.
  std::string userId, parentKey, name;
  int64_t size = 0, partSize = 0;
  bool overwrite = false;
  std::map<int, std::pair<std::filesystem::path, int64_t>> parts;  // instance id -> part file, its size
};
std::mutex g_parallelLock;
// The open uploads by the key given out as "parallel-key". An entry may be used only while
// g_parallelLock is held; it leaves the map when its last part arrives or when the upload is
// released. It lives in memory only, so a restart forgets open uploads.
std::map<std::string, ParallelFile> g_parallel;

// Errors are ignored on purpose of the loop: a part file that is already gone must not keep the
// others from being removed.
void DropParts(const ParallelFile& f) {
  std::error_code ec;
  for (const auto& [id, part] : f.parts) std::filesystem::remove(part.first, ec);
}

// First step of a parallel upload: checks the target, plans the parts and keeps the plan under a
// new key. No item or file is made yet. The client then sends each part to ParallelPart, or gives
// up with ParallelRelease.
void ParallelCheck(Ctx& c) {
  if (!Session(c, false)) return;
  auto parent = LegacyItem(c, c.req.Query("toParentKey"), true);
  if (!parent) return;
  std::string name = c.req.Query("resourceName");
  // The fallback of -1 makes a missing size fail the check below just like a negative one, while 0
  // stays allowed for an empty file. A missing concurrency means a single part.
  int64_t size = QueryInt(c, "resourceSize", -1);
  int64_t concurrency = QueryInt(c, "concurrency", 1);
  if (!ValidName(name) || size < 0 || concurrency < 1) {
    Envelope(c, "1010", "invalid parameter");
    return;
  }
  bool overwrite = c.req.Query("writeMode") == "overwrite";
  if (auto existing = c.svc.ChildByName(parent->S("key"), name); existing && !overwrite) {
    Json::Value r;
    r["resourceKey"] = existing->S("key");
    Envelope(c, "1058", "file exists", &r);
    return;
  }
  ParallelFile f{c.account->S("user_id"), parent->S("key"), name, size, 0, overwrite, {}};
  // There are no more parts than bytes, and an empty file still counts as one part, which also
  // keeps the division below from dividing by zero.
  int64_t count = std::min<int64_t>(concurrency, std::max<int64_t>(1, size));
  // Rounded up so that the parts cover the whole size: 10 bytes in 4 parts give (10 + 3) / 4 = 3,
  // hence parts of 3, 3, 3 and 1. Rounding can also lead to fewer parts than asked: 5 bytes with a
  // concurrency of 4 give 2, 2 and 1.
  f.partSize = (size + count - 1) / count;
  if (f.partSize == 0) f.partSize = 1;
  std::string key = c.svc.NewKey();
  Json::Value r;
  r["parallel-key"] = key;
  r["server-ip"] = "127.0.0.1";
  r["parallel-info"] = Json::arrayValue;
  // An empty file gets one part of 0 bytes, so that the client has a request to send that
  // completes the upload.
  for (int64_t i = 0, off = 0; off < size || (size == 0 && i == 0); ++i, off += f.partSize) {
    Json::Value part;
    part["instance-id"] = static_cast<int>(i);
    part["start-offset"] = Json::Int64(off);
    part["size-to-write"] = Json::Int64(std::min(f.partSize, size - off));
    r["parallel-info"].append(part);
    if (size == 0) break;
  }
  {
    // Kept before the answer goes out, so the key is already known when the first part arrives.
    std::lock_guard<std::mutex> g(g_parallelLock);
    g_parallel[key] = std::move(f);
  }
  Success(c, r);
}

// Keeps one part and, once the kept sizes reach the announced size, joins the parts and stores the
// file. Earlier parts get a bare success; the answer to the completing one carries the
// resourceKey. Parts may come in any order.
void ParallelPart(Ctx& c) {
  if (!Session(c, false)) return;
  std::string key = c.req.Query("parallelkey");
  int id = static_cast<int>(QueryInt(c, "instanceid", -1));
  // Held while the part is stored as well, because `f` below refers into the map and
  // ParallelRelease could otherwise erase the entry in the meantime.
  std::unique_lock<std::mutex> g(g_parallelLock);
  auto it = g_parallel.find(key);
  // An upload of another account is answered like an unknown one, and so is a missing instance id,
  // which arrives here as -1.
  if (it == g_parallel.end() || it->second.userId != c.account->S("user_id") || id < 0) {
    Envelope(c, "1046", "no such parallel upload");
    return;
  }
  ParallelFile& f = it->second;
  std::filesystem::path partFile =
      c.svc.options().dataDir / "parts" / ("legacy-" + UrlEncode(key) + "." + std::to_string(id));
  // A body that was streamed to a file is moved to the part's place; only one held in memory has
  // to be written out.
  if (c.req.bodyFile) {
    if (!c.svc.MoveBodyTo(c.req, partFile)) throw DbError("cannot keep the part");
  } else {
    std::ofstream out(partFile, std::ios::binary | std::ios::trunc);
    out.write(c.req.body.data(), static_cast<std::streamsize>(c.req.body.size()));
    if (!out) throw DbError("cannot keep the part");
  }
  f.parts[id] = {partFile, static_cast<int64_t>(c.req.BodySize())};
  // Summed afresh each time, so a part sent twice replaces its entry and counts once. With 10
  // bytes in parts of 3, 3, 3 and 1, the first three give 9; sending the third again still gives
  // 9, and the last one brings 10 and completes the file.
  int64_t have = 0;
  for (auto& [n, part] : f.parts) have += part.second;
  if (have < f.size) {
    g.unlock();
    Envelope(c, "0", "success");
    return;
  }
  // Taken out of the map while the lock is still held, so that exactly one request joins the
  // parts. The slow work then runs without the lock and does not hold up other uploads. Neither
  // `f` nor `it` may be used after the erase.
  ParallelFile done = std::move(f);
  g_parallel.erase(it);
  g.unlock();
  // The parts in their order make the file (cut to the announced size).
  std::filesystem::path whole = c.svc.options().dataDir / "parts" / ("legacy-" + UrlEncode(key) + ".all");
  int fd = ::open(whole.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  int64_t at = 0;
  for (auto& [n, part] : done.parts) {
    if (!ok) break;
    // WriteBodyAt takes its bytes from a request, so the part is wrapped in one. Its offset is the
    // sum of the sizes before it: parts of 3, 3, 3 and 1 go to 0, 3, 6 and 9.
    Request piece;
    piece.bodyFile = std::make_shared<BodyFile>();
    piece.bodyFile->path = part.first;  // removed when `piece` goes
    piece.bodyFile->size = static_cast<uint64_t>(part.second);
    ok = WriteBodyAt(piece, fd, at);
    at += part.second;
  }
  if (ok && ::ftruncate(fd, done.size) != 0) ok = false;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    std::error_code ec;
    std::filesystem::remove(whole, ec);
    throw DbError("cannot put the parts together");
  }
  uint64_t size = 0;
  // Hashed again from the joined file, since the SHA-256 of the whole cannot be worked out from
  // the hashes of its parts.
  std::string sha = Sha256File(whole, &size);
  std::string fileKey;
  // The name is looked up again because the folder may have changed since ParallelCheck. An item
  // found there keeps its key and gets the new content.
  if (auto existing = c.svc.ChildByName(done.parentKey, done.name)) {
    fileKey = existing->S("key");
  } else {
    auto parent = c.svc.Item(done.parentKey);
    fileKey = c.svc.CreateItem(parent ? parent->I("drive_id") : 0, done.parentKey, done.name, false, {},
                               done.userId, Service::NowMs(), {}, false);
  }
  std::error_code ec;
  // The finished file takes its place in one step, and the row is updated only after that has
  // worked, so size and hash describe content that is really there.
  std::filesystem::rename(whole, c.svc.BlobPath(fileKey), ec);
  if (ec) throw DbError("cannot store the file: " + ec.message());
  c.svc.db().Run("UPDATE items SET size=?, sha256=?, updated_ms=?, update_user=?, is_uploaded=1 WHERE key=?",
                 {static_cast<int64_t>(size), sha, Service::NowMs(), done.userId, fileKey});
  Json::Value r;
  r["resourceKey"] = fileKey;
  Success(c, r);
}

// Gives up an upload: its part files and its plan go under the same lock that ParallelPart holds
// while it stores a part. An unknown key answers success too, so a release after the last part,
// when the entry is already gone, is no error.
void ParallelRelease(Ctx& c) {
  if (!Session(c, false)) return;
  std::lock_guard<std::mutex> g(g_parallelLock);
  auto it = g_parallel.find(c.req.Query("parallelkey"));
  if (it != g_parallel.end()) {
    DropParts(it->second);
    g_parallel.erase(it);
  }
  Envelope(c, "0", "success");
}

}  // namespace

void RegisterLegacyHandlers(Service& svc) {
  // Calls that change data run alone on the writer; the upload bodies are streamed to files.
  static const std::set<int> kWriting{306, 405, 12, 16, 14, 18, 302};
  // A streamed body leaves Request::body empty. Commands 404 and 76 read their form fields from
  // there, so they must not be listed here.
  static const std::set<int> kStreamed{18, 302};
  auto add = [&](const char* name, int id, const char* method, std::string pattern, bool restricted, Handler fn) {
    // A command whose location is 0 or empty leaves "/rl/{location}" out.
    std::vector<std::string> patterns{pattern};
    size_t rl = pattern.find("/rl/{location}");
    // A pattern with a location is registered twice. The 14 characters of "/rl/{location}" are cut
    // out for the second, so "/service/rl/{location}/quota/get" is also reached as
    // "/service/quota/get".
    if (rl != std::string::npos) patterns.push_back(pattern.substr(0, rl) + pattern.substr(rl + 14));
    for (auto& p : patterns) {
      Route r;
      r.name = name;
      r.id = id;
      r.method = method;
      r.pattern = p;
      r.session = false;  // the legacy answer of a lost session is code 2003
      // This has to match the handler: true for those that call Session with its address check,
      // false for those that switch the check off or use no session.
      r.restricted = restricted;
      // 301 and 303 are not among the writing ones: they change only the table of open uploads and
      // its part files, which g_parallelLock guards.
      r.writes = kWriting.count(id) > 0;
      r.streamBody = kStreamed.count(id) > 0;
      // Copied and not moved, because a second pattern needs the same handler.
      r.fn = fn;
      svc.Add(std::move(r));
    }
  };
  add("cmdUserInfo", 4, "GET", "/service/user/get", true, UserInfo);
  add("cmdGetDiskSpace", 8, "GET", "/service/rl/{location}/quota/get", true, Quota);
  add("cmdGetServerTime", 36, "GET", "/service/sync/getServerTime", true, ServerTime);
  add("cmdKickoutSession", 77, "GET", "/session/kickout.api", false, KickoutSession);
  add("cmdLockFile", 306, "GET", "/service/rl/{location}/file/lock", true, LockFile);
  add("cmdLockFileInfo", 307, "GET", "/service/rl/{location}/file/getLockInfo", true, LockInfo);
  add("cmdGetAllFolder", 403, "GET", "/service/rl/{location}/sync/folder/list", true, AllFolders);
  add("cmdGetAllFileList", 404, "POST", "/service/rl/{location}/sync/file/list", true, FilesOfFolders);
  add("cmdCopyFileShared", 405, "GET", "/rl/{location}/file/copy.api", false, CopyFile);
  add("cmdMqttDoKickout", 411, "*", "/service/sync/kickOut", true, DoKickout);
  add("cmdCreateFolder", 12, "GET", "/rl/{location}/file/mkdir.api", false, MakeFolder);
  add("cmdDelete", 16, "GET", "/rl/{location}/file/delete.api", false, DeleteItem);
  add("cmdMove", 14, "GET", "/rl/{location}/file/move.api", false, MoveLegacy);
  add("cmdCheckUpload", 17, "GET", "/rl/{location}/file/checkupload.api", false, CheckUploadLegacy);
  add("cmdUpload", 18, "PUT", "/rl/{location}/file/upload.api", false, UploadLegacy);
  add("cmdGetFileSize", 76, "POST", "/service/rl/{location}/file/getFileSize", true, FileSize);
  add("legacyNotify", 0, "POST", "/__legacy/notify", false, QueueNotice);
  add("cmdGetSyncUpdateList", 131, "GET", "/service/rl/{location}/v2/sync/updateList", true, SyncUpdates);
  add("cmdShareTakerGetFolderList", 50, "GET", "/service/v2/shared/list", true, SharedList);
  // DriveList takes a flag besides the context, so a small lambda fixes it for each of the two
  // commands.
  add("cmdOlbrixGetList", 177, "GET", "/service/addon/group/list", true, [](Ctx& c) { DriveList(c, false); });
  add("cmdCompanyGetList", 178, "GET", "/service/addon/public-group/list", true, [](Ctx& c) { DriveList(c, true); });
  add("cmdGetFileLegacyInfo", 75, "GET", "/service/rl/{location}/addon/file/getLegacyInfo", true, LegacyInfo);
  add("cmdDomainLinkConfig", 400, "*", "/service/config/domain/get", true, DomainLinkConfig);
  add("cmdSharedDomainLinkConfig", 401, "GET", "/service/rl/{location}/shared/get", true, SharedLinkConfig);
  add("cmdGroupDomainLinkConfig", 402, "*", "/service/rl/{location}/group/get", true, GroupLinkConfig);
  add("cmdMqttGetLoginList", 410, "GET", "/service/sync/getLoginList", true, LoginList);
  add("cmdCheckParallelUpload", 301, "POST", "/rl/{location}/file/parallel-checkupload.api", false, ParallelCheck);
  add("cmdDoParallelUpload", 302, "PUT", "/rl/{location}/file/parallel-upload.api", false, ParallelPart);
  add("cmdParallelUploadRelease", 303, "GET", "/rl/{location}/file/parallel-release.api", false, ParallelRelease);
  add("cmdAclCheck", 460, "GET", "/auth/v1/domain-acl/user/check", false, AclCheck);
}

}  // namespace drivesrv
