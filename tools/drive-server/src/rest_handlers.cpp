// The REST calls of the drive service: one handler per call, registered in
// the service's handler table.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "service.h"

namespace drivesrv {

namespace fs = std::filesystem;

namespace {

// 4 MiB, both the default size of a part and the largest one that ParallelInit grants.
constexpr int64_t kMaxPartSize = 4194304;
// Counted in bytes of the stored name, not in characters: 85 characters of three UTF-8 bytes each
// just fit.
constexpr size_t kMaxNameBytes = 255;

// A 1x1 PNG: the thumbnail of every picture.
const unsigned char kThumbPng[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
    0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF,
    0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// Judges by the text after the last dot, in lower case, so "a.b.PNG" counts and a name without a
// dot does not. The file's content is not looked at.
bool IsPictureName(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = LowerAscii(name.substr(dot + 1));
  static const char* kExt[] = {"jpg", "jpeg", "png", "gif", "bmp", "tiff", "tif", "svg", "psd", "pcx",
                               "mp4", "mp3", "ppt", "pptx", "heic", "webp"};
  for (const char* e : kExt)
    if (ext == e) return true;
  return false;
}

// Either the flag in the row or the name is enough; a folder has none whatever its name.
bool HasThumbnail(const DbRow& item) {
  return item.S("type") == "file" && (item.I("thumbnail") != 0 || IsPictureName(item.S("name")));
}

// "YYYY-MM-DDTHH:MM:SS+HH:MM" to ms since 1970; -1 when not in that form.
int64_t ParseIsoMs(const std::string& text) {
  int y, mo, d, h, mi, s;
  char sign = '+';
  int zh = 0, zm = 0;
  // sscanf returns the number of fields read. Six, up to the seconds, are enough, so a text
  // without a zone is accepted and taken as UTC with an offset of 0.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", &y, &mo, &d, &h, &mi, &s, &sign, &zh, &zm) < 6)
    return -1;
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // timegm reads the fields as UTC, so the result does not depend on the time zone of the host.
  int64_t secs = timegm(&t);
  // The offset is subtracted from the local time: "1970-01-01T09:00:00+09:00" is 32400 - 32400 =
  // 0. For "-05:00" it is -18000, so five hours are added.
  int64_t off = (zh * 3600 + zm * 60) * (sign == '-' ? -1 : 1);
  if (sign == 'Z') off = 0;
  return (secs - off) * 1000;
}

// Access through a share goes before the kind of drive: a folder shared out of a personal drive
// gives "S" to the guest and "M" to its owner.
std::string OwnerTypeLetter(const std::string& kind, bool viaShare) {
  if (viaShare) return "S";
  if (kind == "group") return "G";
  if (kind == "public") return "P";
  return "M";
}

// An empty lock_user means free. The holder of the lock is not blocked, so it can go on changing
// its own file.
bool LockedByOther(const DbRow& item, const DbRow& account) {
  std::string lu = item.S("lock_user");
  return !lu.empty() && lu != account.S("user_id");
}

// Looks up the item of `key` for the session's account and checks its right.
// Writes the error answer and returns nothing when the item is missing or not allowed.
std::optional<DbRow> AccessItem(Ctx& c, const std::string& rawKey, bool write, std::string* ownership = nullptr,
                                int64_t* shareNo = nullptr, bool* shareRoot = nullptr) {
  // The key as sent goes through ResolveKey for this account first. Then come existence (404), any
  // right at all (403) and the write right (403). An empty right or "N" means no access and "W"
  // means write; other values allow reading. The output parameters are filled on success alone.
  std::string key = c.svc.ResolveKey(*c.account, rawKey);
  auto item = key.empty() ? std::nullopt : c.svc.Item(key);
  if (!item) {
    Service::ErrName(c.ans, 404, "NOT_FOUND", "resource not found: " + rawKey);
    return std::nullopt;
  }
  int64_t sn = 0;
  bool sr = false;
  std::string own = c.svc.Ownership(*c.account, *item, &sn, &sr);
  if (own.empty() || own == "N") {
    Service::ErrName(c.ans, 403, "ACCESS_DENIED", "no access to " + rawKey);
    return std::nullopt;
  }
  if (write && own != "W") {
    Service::ErrName(c.ans, 403, "WRITE_PERMISSION_NEEDED", "write permission needed for " + rawKey);
    return std::nullopt;
  }
  if (ownership) *ownership = own;
  if (shareNo) *shareNo = sn;
  if (shareRoot) *shareRoot = sr;
  return item;
}

bool ReadJsonBody(Ctx& c, Json::Value* body) {
  // A valid array or bare value is refused too, because the handlers look up members by name,
  // which jsoncpp supports on objects and not on other kinds of value.
  if (!ParseJson(c.req.body, body) || !body->isObject()) {
    Service::ErrName(c.ans, 400, "INVALID_PARAMETER", "body is not a JSON object");
    return false;
  }
  return true;
}

// Name checks of a new or renamed item; writes the error answer.
bool CheckNewName(Ctx& c, const std::string& name, bool folder) {
  if (!ValidName(name)) {
    Service::ErrName(c.ans, 400, "INVALID_RESOURCE_NAME", "name not allowed: " + name);
    return false;
  }
  // The limit is the same for both kinds; the flag just picks the error name.
  if (name.size() > kMaxNameBytes) {
    Service::ErrName(c.ans, 400, folder ? "OVER_FOLDER_NAME_LENGTH" : "OVER_FILE_NAME_LENGTH", "name too long");
    return false;
  }
  return true;
}

// The answer body is those bytes of the content file, sent in pieces. The
// content file is replaced, never rewritten in place, so the open file keeps
// the bytes of the item as it was when asked.
void SendBlob(Ctx& c, const std::string& key, int64_t offset, int64_t length) {
  std::error_code ec;
  uint64_t have = fs::file_size(c.svc.BlobPath(key), ec);
  if (ec) have = 0;
  // Offset and length are cut to what the content file really holds: with 10 bytes on disk, offset
  // 8 and length 5, two bytes are sent. A file whose size cannot be read counts as empty.
  uint64_t from = std::min<uint64_t>(static_cast<uint64_t>(offset), have);
  uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(length), have - from);
  if (!c.ans.SendFile(c.svc.BlobPath(key), from, n)) c.ans.body.clear();
}

Json::Value LinkJson(const DbRow& link, const DbRow& item) {
  Json::Value v;
  v["fileName"] = item.S("name");
  v["linkType"] = link.S("link_type");
  v["linkUrl"] = link.S("url");
  v["useDownload"] = true;
  v["permissionType"] = link.S("permission");
  v["createdTime"] = IsoTime(link.I("created_ms"));
  int64_t period = link.I("period");
  // The period is in days of 86400000 ms: 7 days put the expiry 604800000 ms after creation. Zero
  // or less means no expiry, shown as an empty string.
  v["expireTime"] = period > 0 ? IsoTime(link.I("created_ms") + period * 86400000LL) : std::string();
  return v;
}

// Puts an uploaded file in place: a new item or new content of the existing
// one. Writes the error answer and returns "" on failure.
// The bytes come from the streamed request body, or from a file of parts.
std::string InstallFile(Ctx& c, const DbRow& upload, bool overwrite, const fs::path* dataFile, const Request* body) {
  // One of dataFile and body must be given, the other is null. The checks come before any write,
  // so a refusal leaves items and content as they were.
  auto& svc = c.svc;
  // Checked again although CheckUpload did so, because the folder may have been deleted while the
  // client was sending.
  auto parent = svc.Item(upload.S("parent_key"));
  if (!parent || parent->S("type") != "folder") {
    Service::ErrName(c.ans, 404, "NOT_FOUND", "target folder is gone");
    return "";
  }
  int64_t mtime = ParseIsoMs(upload.S("modified"));
  // The client's own modification time is kept; a missing or unreadable one is replaced by the
  // current time.
  if (mtime < 0) mtime = Service::NowMs();
  std::string sha;
  int64_t size = 0;
  if (body) {
    // A body streamed to a file already has its hash, so the content is not read a second time.
    sha = body->bodyFile ? body->bodyFile->sha256 : Sha256Hex(body->body);
    size = static_cast<int64_t>(body->BodySize());
  } else {
    uint64_t n = 0;
    sha = Sha256File(*dataFile, &n);
    size = static_cast<int64_t>(n);
  }
  std::string key;
  // Looked up at this moment and not taken from the check, since another call may have created or
  // locked a file of that name in the meantime.
  auto existing = svc.ChildByName(parent->S("key"), upload.S("name"));
  if (existing) {
    if (existing->S("type") != "file") {
      Service::ErrName(c.ans, 409, "PATH_CONFLICT", "a folder of that name exists");
      return "";
    }
    if (!overwrite) {
      Service::ErrName(c.ans, 409, "RESOURCE_ALREADY_EXIST", "file exists: " + upload.S("name"));
      return "";
    }
    if (LockedByOther(*existing, *c.account)) {
      Service::ErrName(c.ans, 423, "LOCKED_FILE", "file is locked by " + existing->S("lock_user"));
      return "";
    }
    // Overwriting keeps the key of the existing item, so rows that refer to it by key, such as its
    // link, stay valid.
    key = existing->S("key");
  } else {
    // This is the key CheckUpload told the client as fileId, so a new file normally appears under
    // the key it already knows. If an item holds that key by now, it is not asked for again.
    std::string wanted = upload.S("file_key");
    if (svc.Item(wanted)) wanted.clear();
    // No content file yet: the upload's own file is moved into place below.
    key = svc.CreateItem(parent->I("drive_id"), parent->S("key"), upload.S("name"), false, "",
                         c.account->S("user_id"), mtime, wanted, false);
  }
  if (body) {
    svc.StoreBody(key, *body);
  } else {
    std::error_code ec;
    // The rename replaces the content in one step and takes the part file away with it, so nothing
    // stays behind in the parts folder. It needs both paths to be on the same file system.
    fs::rename(*dataFile, svc.BlobPath(key), ec);
    if (ec) throw DbError("cannot store upload: " + ec.message());
  }
  // The update time is the client's modification time, while the access time is now. The statement
  // serves new and replaced files alike.
  svc.db().Run("UPDATE items SET size=?, sha256=?, updated_ms=?, accessed_ms=?, update_user=?, is_uploaded=1 WHERE key=?",
               {size, sha, mtime, Service::NowMs(), c.account->S("user_id"), key});
  // From here on OpenUpload refuses this upload id, so the same upload cannot be installed twice.
  svc.db().Run("UPDATE uploads SET done=1 WHERE id=?", {upload.S("id")});
  // existing still tells whether there was a file before, which picks the action name. The item is
  // read again so that the activity sees the values just written.
  svc.AddActivity(*svc.Item(key), existing ? "update" : "upload", c.account->S("user_id"));
  return key;
}

std::optional<DbRow> OpenUpload(Ctx& c) {
  auto up = c.svc.db().One("SELECT * FROM uploads WHERE id=?", {c.params["uploadId"]});
  // An upload of another account gets the same answer as an unknown id.
  if (!up || up->I("account_id") != c.account->I("id")) {
    Service::ErrName(c.ans, 404, "NOT_FOUND", "no such upload");
    return std::nullopt;
  }
  // Finished uploads are told apart with 409, so a client repeating its last call can see that the
  // first one succeeded.
  if (up->I("done")) {
    Service::ErrName(c.ans, 409, "INVALID_PARAMETER", "upload already finished");
    return std::nullopt;
  }
  return up;
}

std::optional<DbRow> OpenParallel(Ctx& c, const DbRow& up) {
  std::string pkey = c.req.Query("parallel-key");
  auto p = c.svc.db().One("SELECT * FROM parallel WHERE pkey=? AND upload_id=?", {pkey, up.S("id")});
  // An upload that was reset or completed is answered as if it did not exist, as is a key that
  // belongs to a different upload id.
  if (!p || p->S("state") != "open") {
    Service::ErrName(c.ans, 404, "NOT_FOUND", "no such parallel upload: " + pkey);
    return std::nullopt;
  }
  return p;
}

// ------------------------------------------------------------------ handlers

// 1000: one page of a folder's children.
void ResourceList(Ctx& c) {
  auto& svc = c.svc;
  int64_t shareNo = 0;
  bool shareRoot = false;
  std::string own;
  auto folder = AccessItem(c, c.req.Query("resourceKey"), false, &own, &shareNo, &shareRoot);
  if (!folder) return;
  if (folder->S("type") != "folder") {
    Service::ErrName(c.ans, 400, "INVALID_PARAMETER", "not a folder");
    return;
  }
  std::string lim = c.req.Query("limit");
  // Without a limit a page has 2000 entries. Text that is not a number reads as 0 and is raised to
  // 1; the top is 10000.
  int64_t limit = lim.empty() ? 2000 : std::strtoll(lim.c_str(), nullptr, 10);
  if (limit < 1) limit = 1;
  if (limit > 10000) limit = 10000;
  std::string cursor = c.req.Query("cursor");
  int64_t offset = 0;
  if (!cursor.empty()) {
    // A cursor is the letter c and the offset of the next entry, such as "c2000". Requiring digits
    // after the letter keeps out signs and so negative offsets.
    if (cursor[0] != 'c' || cursor.size() < 2 ||
        cursor.find_first_not_of("0123456789", 1) != std::string::npos) {
      Service::ErrName(c.ans, 400, "INVALID_PARAMETER", "bad cursor");
      return;
    }
    offset = std::strtoll(cursor.c_str() + 1, nullptr, 10);
  }
  auto drive = svc.Drive(folder->I("drive_id"));
  // One query for the page, with what each entry needs from other tables.
  auto rows = svc.db().Query(
      "SELECT i.key, i.no, i.name, i.type, i.size, i.created_ms, i.updated_ms, i.accessed_ms, i.virus, "
      "i.update_user, i.is_uploaded, i.lock_user, "
      "CASE WHEN i.type='folder' THEN "
      "(SELECT COUNT(*) FROM items c WHERE c.parent_key=i.key AND c.type='folder') ELSE 0 END AS child_folders, "
      "(SELECT s.share_no FROM shares s WHERE s.root_key=i.key LIMIT 1) AS own_share, "
      "l.share_no AS link_share "
      "FROM items i LEFT JOIN links l ON l.item_key=i.key WHERE i.parent_key=? ORDER BY i.type DESC, i.name COLLATE NOCASE, i.key LIMIT ? OFFSET ?",
      {folder->S("key"), limit + 1, offset});
  // The query asks for one row more than the page holds. With a limit of 2000, a row 2001 shows
  // that another page exists; it is dropped here and comes first under "c2000". The sort ends in
  // the unique key, so equal names keep their order from page to page.
  bool more = static_cast<int64_t>(rows.size()) > limit;
  if (more) rows.resize(static_cast<size_t>(limit));
  // An owner who opens a folder shared with others still sees it as his own; only somebody else
  // counts as coming through the share.
  bool viaShare = shareNo != 0 && !(drive->S("kind") == "personal" && drive->I("owner_account") == c.account->I("id"));
  std::string ownerId;
  if (drive->S("kind") == "personal") {
    auto owner = svc.db().One("SELECT user_id FROM accounts WHERE id=?", {drive->I("owner_account")});
    ownerId = owner ? owner->S("user_id") : std::string();
  } else {
    ownerId = drive->S("group_id");
  }
  // Written straight as text: listings are the answer asked most.
  JsonWriter w;
  w.Object().Str("code", "0").Str("message", "success").Object("result");
  w.Str("nextCursor", more ? "c" + std::to_string(offset + limit) : std::string());
  w.Str("groupId", drive->S("kind") == "personal" ? std::string() : drive->S("group_id"));
  w.Str("ownerId", ownerId);
  w.Str("ownerType", OwnerTypeLetter(drive->S("kind"), viaShare));
  w.Str("groupFolderType", drive->S("kind") == "group" ? "M" : drive->S("kind") == "public" ? "O" : "");
  w.Str("resourceLocation", std::to_string(drive->I("location")));
  w.Array("resources");
  // Worked out once for the page. The entries just append their name, which relies on a folder's
  // path ending in a slash.
  std::string parentPath = svc.ItemPath(*folder);
  // Read by position: the columns are looked up once, not for every entry.
  struct Cols {
    size_t key, no, name, type, size, created, updated, accessed, virus, user, uploaded, lock, childFolders,
        ownShare, linkShare;
  };
  std::optional<Cols> col;
  // front() is undefined on an empty list, so an empty folder leaves col unset; the loop that
  // reads it then does not run.
  if (!rows.empty()) {
    const DbRow& r = rows.front();
    col = Cols{r.Index("key"),        r.Index("no"),          r.Index("name"),         r.Index("type"),
               r.Index("size"),       r.Index("created_ms"),  r.Index("updated_ms"),   r.Index("accessed_ms"),
               r.Index("virus"),      r.Index("update_user"), r.Index("is_uploaded"),  r.Index("lock_user"),
               r.Index("child_folders"), r.Index("own_share"), r.Index("link_share")};
  }
  // Declared outside the loop so that its buffer is reused from entry to entry.
  std::string path;
  for (const auto& it : rows) {
    bool isFolder = it.TextAt(col->type) == "folder";
    // Entries inherit the folder's right; a shared folder among them is a share root.
    bool childShareRoot = !it.NullAt(col->ownShare);
    w.Object();
    w.Str("resourceKey", it.TextAt(col->key));
    w.Int("resourceNo", it.IAt(col->no));
    path.assign(parentPath).append(it.TextAt(col->name));
    if (isFolder) path += '/';
    w.Str("resourcePath", path);
    w.Str("resourceType", it.TextAt(col->type));
    w.Int("resourceSize", it.IAt(col->size));
    w.Int("createDate", it.IAt(col->created));
    w.Int("updateDate", it.IAt(col->updated));
    w.Int("accessDate", it.IAt(col->accessed));
    w.Str("virus", it.TextAt(col->virus));
    w.Str("updateUser", it.TextAt(col->user));
    w.Bool("isUploaded", it.IAt(col->uploaded) != 0);
    w.Int("childFolderCount", isFolder ? it.IAt(col->childFolders) : 0);
    w.Bool("isLocked", !it.TextAt(col->lock).empty());
    w.Str("ownership", own);
    w.Str("permissionId", "");
    w.Int("permissionFolderNo", 0);
    // A share rooted at the entry itself goes before the one the listing was reached through:
    // below share 7, a subfolder shared as 9 shows 9 and its neighbours show 7. For the owner the
    // neighbours show 0.
    w.Int("shareNo", childShareRoot ? it.IAt(col->ownShare) : viaShare ? shareNo : 0);
    w.Bool("isShareRoot", childShareRoot);
    if (!it.NullAt(col->linkShare))
      w.Object("linkShare").Int("shareNo", it.IAt(col->linkShare)).Str("linkType", "U").End();
    w.End();
  }
  // Closes the array, the result and the outer object, in that order. The number of End calls must
  // match what was opened above.
  w.End().End().End();
  c.ans.Json(200, w.Take());
}

// 1003: properties of one item, with its download URL.
void GetProperty(Ctx& c) {
  auto& svc = c.svc;
  int64_t shareNo = 0;
  bool shareRoot = false;
  std::string own;
  auto item = AccessItem(c, c.req.Query("resourceKey"), false, &own, &shareNo, &shareRoot);
  if (!item) return;
  auto drive = svc.Drive(item->I("drive_id"));
  bool isFolder = item->S("type") == "folder";
  int64_t files = 0, folders = 0;
  if (isFolder) {
    // The recursive part collects the keys of everything below the folder, at any depth. The
    // folder itself is not among them, so a folder with one subfolder holding two files gives 2
    // files and 1 folder.
    auto counts = svc.db().One(
        "WITH RECURSIVE sub(k) AS (SELECT key FROM items WHERE parent_key=? UNION ALL "
        "SELECT i.key FROM items i JOIN sub ON i.parent_key=sub.k) "
        "SELECT SUM(type='file') AS f, SUM(type='folder') AS d FROM items WHERE key IN (SELECT k FROM sub)",
        {item->S("key")});
    files = counts->I("f");
    folders = counts->I("d");
  }
  std::string kind = drive->S("kind");
  // The same rule as in ResourceList: the owner of a personal drive is not a guest of his own
  // share.
  bool viaShare = shareNo != 0 && !(kind == "personal" && drive->I("owner_account") == c.account->I("id"));
  std::string url;
  if (!isFolder)
    url = Service::UrlBase(svc.options().downloadHost, c.req) + "/rl/" + std::to_string(drive->I("location")) +
          "/file/download.api?resourceKey=" + item->S("key") + "&service=drive";
  // Written straight as text: properties are asked for every file.
  JsonWriter w;
  w.Object().Str("code", "0").Str("message", "success");
  if (!isFolder) w.Str("downloadUrl", url);
  w.Object("result");
  w.Bool("isProtected", false);
  w.Bool("isThumbnail", HasThumbnail(*item));
  w.Bool("isUploaded", item->I("is_uploaded") != 0);
  w.Bool("isPasswordLocked", false);
  w.Bool("isExif", false);
  w.Int("totalFileCount", files);
  w.Int("totalFolderCount", folders);
  w.UInt("resourceSize", static_cast<uint64_t>(item->I("size")));
  w.Int("createDate", item->I("created_ms"));
  w.Int("updateDate", item->I("updated_ms"));
  w.Int("accessDate", item->I("accessed_ms"));
  w.Int("resourceNo", item->I("no"));
  w.Str("resourceKey", item->S("key"));
  // An item of a group or company drive: its path begins with the drive's
  // name ("/Team/Plans/a.txt"); the client puts the drive's id after that
  // first part to make its local folder.
  w.Str("resourcePath", kind == "personal" ? svc.ItemPath(*item) : "/" + drive->S("name") + svc.ItemPath(*item));
  w.Str("resourceType", item->S("type"));
  // The URL appears a second time here, inside the result, besides the one at the top level of the
  // answer.
  if (!isFolder) w.Str("downloadUrl", url);
  w.Str("virus", item->S("virus"));
  w.Str("copyright", item->S("copyright"));
  w.Str("updateUser", item->S("update_user"));
  // Written on request only. If the account is unknown, its user id takes the place of the name.
  if (c.req.Query("optFields") == "updateUserDetail") {
    auto u = svc.AccountByUserId(item->S("update_user"));
    w.Object("updateUserDetail").Str("name", u ? u->S("nickname") : item->S("update_user")).End();
  }
  w.Str("fileType", isFolder ? "" : "file");
  w.Str("folderType", kind == "personal" ? (viaShare ? "shared" : "my") : "group");
  // Items of drives that are not personal get this block even without a share; shareNo and the
  // user count are 0 then.
  if (shareNo != 0 || kind != "personal") {
    int64_t users = 0;
    if (shareNo) users = svc.db().One("SELECT COUNT(*) AS n FROM share_members WHERE share_no=?", {shareNo})->I("n");
    std::string ownerId, ownerNick;
    if (kind == "personal") {
      if (auto o = svc.db().One("SELECT user_id, nickname FROM accounts WHERE id=?", {drive->I("owner_account")})) {
        ownerId = o->S("user_id");
        ownerNick = o->S("nickname");
      }
    } else {
      ownerId = drive->S("group_id");
      ownerNick = drive->S("name");
    }
    w.Object("memberShare");
    w.Int("shareNo", shareNo);
    w.Int("shareDate", drive->I("created_ms"));
    w.Int("commentCount", 0);
    w.Int("shareUserCount", users);
    w.Bool("isRoot", shareRoot);
    w.Str("ownership", own);
    w.Str("ownerNick", ownerNick);
    w.Str("ownerId", ownerId);
    w.Str("groupFolderType", kind == "group" ? "M" : kind == "public" ? "O" : "");
    w.End();
  }
  if (auto l = svc.db().One("SELECT share_no FROM links WHERE item_key=?", {item->S("key")}))
    w.Object("linkShare").Int("shareNo", l->I("share_no")).Bool("isSecurity", false).Str("linkType", "U").End();
  w.End().End();
  c.ans.Json(200, w.Take());
}

// 1004 (and the direct thumbnail road): file bytes, a range of them, or the thumbnail.
void Download(Ctx& c) {
  auto item = AccessItem(c, c.req.Query("resourceKey"), false);
  if (!item) return;
  if (item->S("type") != "file") {
    Service::ErrName(c.ans, 404, "NOT_FOUND", "not a file");
    return;
  }
  // Answered before any Range header is looked at, and with the same small picture for each item
  // that has a thumbnail.
  if (c.req.Query("resourceType") == "thumbnail") {
    if (!HasThumbnail(*item)) {
      Service::ErrName(c.ans, 404, "NOT_FOUND", "no thumbnail");
      return;
    }
    c.ans.status = 200;
    c.ans.body.assign(reinterpret_cast<const char*>(kThumbPng), sizeof kThumbPng);
    c.ans.headers.emplace_back("Content-Type", "image/png");
    return;
  }
  int64_t size = item->I("size");
  std::string range = c.req.Header("Range");
  if (range.empty()) {
    c.ans.status = 200;
    SendBlob(c, item->S("key"), 0, size);
    c.ans.headers.emplace_back("Content-Type", "application/octet-stream");
    return;
  }
  // The unit prefix may be missing; "0-99" is read like "bytes=0-99".
  std::string spec = range.rfind("bytes=", 0) == 0 ? range.substr(6) : range;
  long long s = -1, e = -1;
  char dash = 0;
  // The count tells the forms apart: "100-199" fills three fields, the open form "100-" fills two
  // and leaves e at -1.
  int n = std::sscanf(spec.c_str(), "%lld%c%lld", &s, &dash, &e);
  // A start at or beyond the end is refused, which includes every range of an empty file. The 416
  // answer states the total size so that the client can correct its range.
  if (n < 2 || dash != '-' || s < 0 || s >= size || (n == 3 && e < s)) {
    c.ans.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    Service::ErrName(c.ans, 416, "INVALID_PARAMETER", "range not satisfiable: " + range);
    return;
  }
  // An open or too large end becomes the last byte. For a file of 1000 bytes "900-" gives e = 999,
  // a length of 100 and the header "bytes 900-999/1000".
  if (n < 3 || e >= size) e = size - 1;
  c.ans.status = 206;
  SendBlob(c, item->S("key"), s, e - s + 1);
  c.ans.headers.emplace_back("Content-Type", "application/octet-stream");
  c.ans.headers.emplace_back("Content-Range",
                             "bytes " + std::to_string(s) + "-" + std::to_string(e) + "/" + std::to_string(size));
}

// 1001: where to send a file, and from which offset.
void CheckUpload(Ctx& c) {
  auto& svc = c.svc;
  // The id in this path names the folder that will receive the file, not a file.
  auto parent = AccessItem(c, c.params["fileId"], true);
  if (!parent) return;
  if (parent->S("type") != "folder") {
    Service::ErrName(c.ans, 400, "INVALID_PARAMETER", "upload target is not a folder");
    return;
  }
  Json::Value body;
  if (!ReadJsonBody(c, &body)) return;
  std::string name = body.get("fileName", "").asString();
  if (!CheckNewName(c, name, false)) return;
  // Zero is a valid size, for empty files. Upload later compares the bytes received with this
  // number.
  if (!body["fileSize"].isIntegral() || body["fileSize"].asInt64() < 0) {
    Service::ErrName(c.ans, 400, "INVALID_PARAMETER", "fileSize missing");
    return;
  }
  int64_t size = body["fileSize"].asInt64();
  bool overwrite = body.get("overwrite", false).asBool();
  if (size > c.account->I("file_max_size")) {
    Service::ErrName(c.ans, 413, "OVER_MAX_FILE_SIZE",
                     "The file is larger than the largest file the drive accepts (" +
                         std::to_string(c.account->I("file_max_size")) + " bytes).");
    return;
  }
  auto drive = svc.Drive(parent->I("drive_id"));
  // Quota counts for personal drives only and is that of the drive's owner, not of the account
  // uploading into a share.
  if (drive->S("kind") == "personal") {
    auto owner = svc.db().One("SELECT * FROM accounts WHERE id=?", {drive->I("owner_account")});
    // The whole new size is added, without taking off the size of a file about to be replaced: 90
    // used plus 20 new is refused at a quota of 100.
    if (owner && svc.UsedQuota(*owner) + size > owner->I("quota")) {
      Service::ErrName(c.ans, 413, "EXCEED_CAPACITY", "storage quota exceeded");
      return;
    }
  }
  std::string fileKey;
  // The checks that InstallFile makes at the end are made here as well, so the client learns of a
  // conflict before it sends the content.
  if (auto existing = svc.ChildByName(parent->S("key"), name)) {
    if (existing->S("type") != "file") {
      Service::ErrName(c.ans, 409, "PATH_CONFLICT", "a folder of that name exists");
      return;
    }
    if (!overwrite) {
      Service::ErrName(c.ans, 409, "RESOURCE_ALREADY_EXIST", "file exists: " + name);
      return;
    }
    if (LockedByOther(*existing, *c.account)) {
      Service::ErrName(c.ans, 423, "LOCKED_FILE", "file is locked by " + existing->S("lock_user"));
      return;
    }
    fileKey = existing->S("key");
  } else {
    // Only the key is chosen now. The item is created when the content has arrived, so an
    // abandoned upload leaves no empty file in the listing.
    fileKey = svc.NewKey();
  }
  // The upload has an id of its own, apart from the file key, so two uploads replacing the same
  // file stay separate.
  std::string id = svc.NewKey();
  svc.db().Run(
      "INSERT INTO uploads(id,account_id,drive_id,parent_key,name,size,modified,overwrite,addon_key,file_key,created_ms)"
      " VALUES(?,?,?,?,?,?,?,?,?,?,?)",
      {id, c.account->I("id"), parent->I("drive_id"), parent->S("key"), name, size,
       body.get("modifiedTime", "").asString(), static_cast<int64_t>(overwrite), body.get("addonKey", "").asString(),
       fileKey, Service::NowMs()});
  Json::Value out;
  out["fileId"] = fileKey;
  // Sending starts at the beginning in every case; nothing of an earlier attempt is carried over.
  out["offset"] = 0;
  out["uploadUrl"] = Service::UrlBase(svc.options().uploadHost, c.req) + "/rl/" +
                     std::to_string(drive->I("location")) + "/file/upload/" + id + "?uploadId=" + id + "&service=drive";
  Service::Ok(c.ans, out);
}

// 1002: the whole file in one PUT body (the client streams it in pieces).
void Upload(Ctx& c) {
  auto up = OpenUpload(c);
  if (!up) return;
  // A body cut short or too long is refused before anything is stored. The upload stays open and
  // the client can send it again.
  if (static_cast<int64_t>(c.req.BodySize()) != up->I("size")) {
    Service::ErrName(c.ans, 400, "FILE_INCOMPLETE",
                     "received " + std::to_string(c.req.BodySize()) + " of " + std::to_string(up->I("size")) + " bytes");
    return;
  }
  // This call's own writeMode decides about replacing a file, not the overwrite flag given at the
  // check.
  std::string mode = c.req.Query("writeMode");
  std::string key = InstallFile(c, *up, mode == "overwrite", nullptr, &c.req);
  // InstallFile has already written the error answer when the key is empty.
  if (key.empty()) return;
  Json::Value out;
  out["resourceKey"] = key;
  Service::Ok(c.ans, out);
}

// 1005: starts a parallel upload and lays out its parts.
void ParallelInit(Ctx& c) {
  auto up = OpenUpload(c);
  if (!up) return;
  int64_t size = up->I("size");
  std::string declared = c.req.Header("X-Upload-Content-Length");
  // The header is required; its size must repeat the one given to CheckUpload, because the layout
  // of the parts is computed from that.
  if (declared.empty() || std::strtoll(declared.c_str(), nullptr, 10) != size) {
    Service::ErrName(c.ans, 400, "INVALID_PARAMETER", "X-Upload-Content-Length does not match the checked size");
    return;
  }
  std::string ps = c.req.Query("parallel-part-size");
  // A missing size gives the maximum, and so does one that is zero, negative, unreadable or above
  // 4194304. The client must use the sizes in the answer, not the one it asked for.
  int64_t partSize = ps.empty() ? kMaxPartSize : std::strtoll(ps.c_str(), nullptr, 10);
  if (partSize <= 0 || partSize > kMaxPartSize) partSize = kMaxPartSize;
  // Rounds up: 10000000 bytes in parts of 4194304 make 3 parts, the last of 1611392 bytes. A size
  // of 0 makes no parts, and ParallelComplete then finds nothing missing.
  int64_t count = (size + partSize - 1) / partSize;
  std::string pkey = c.svc.NewKey();
  // received holds one character per part, '0' until the part is stored and then '1'; three parts
  // start as "000".
  c.svc.db().Run("INSERT INTO parallel(pkey,upload_id,size,part_size,part_count,received,overwrite) VALUES(?,?,?,?,?,?,?)",
                 {pkey, up->S("id"), size, partSize, count, std::string(static_cast<size_t>(count), '0'),
                  static_cast<int64_t>(c.req.Query("writeMode") == "overwrite")});
  fs::path part = c.svc.options().dataDir / "parts" / pkey;
  // One file takes all parts and is stretched to its final size up front, so they can be written
  // in any order, each at its own offset.
  int fd = ::open(part.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (::ftruncate(fd, size) != 0) {
    }
    ::close(fd);
  }
  Json::Value out;
  out["parallel-key"] = pkey;
  out["part-count"] = static_cast<int>(count);
  Json::Value parts(Json::arrayValue);
  // Part numbers count from 1 and end-offset is the last byte included. In the example of 10000000
  // bytes, part 1 covers 0 to 4194303 and part 3 covers 8388608 to 9999999.
  for (int64_t i = 0; i < count; ++i) {
    int64_t start = i * partSize;
    int64_t len = std::min(partSize, size - start);
    Json::Value p;
    p["part-no"] = Json::UInt64(i + 1);
    p["start-offset"] = Json::UInt64(start);
    p["end-offset"] = Json::UInt64(start + len - 1);
    p["size-to-write"] = Json::UInt64(len);
    parts.append(p);
  }
  out["part-info"] = parts;
  Service::Ok(c.ans, out);
}

// 1006: one part of a parallel upload.
void ParallelUpload(Ctx& c) {
  auto up = OpenUpload(c);
  if (!up) return;
  auto p = OpenParallel(c, *up);
  if (!p) return;
  // A missing or unreadable number reads as 0 and is refused by the range check below.
  int64_t no = std::strtoll(c.req.Query("parallel-part-no").c_str(), nullptr, 10);
  if (no < 1 || no > p->I("part_count")) {
    Service::ErrName(c.ans, 400, "INVALID_PARAMETER", "no such part");
    return;
  }
  int64_t start = (no - 1) * p->I("part_size");
  // The last part is shorter unless the size divides evenly: part 3 of 10000000 bytes starts at
  // 8388608 and has 1611392 bytes.
  int64_t len = std::min(p->I("part_size"), p->I("size") - start);
  // The length must fit exactly. A longer body would run into the next part's range, and a shorter
  // one would leave a gap in a part that is marked as received.
  if (static_cast<int64_t>(c.req.BodySize()) != len) {
    Service::ErrName(c.ans, 400, "INVALID_PARAMETER",
                     "part " + std::to_string(no) + " must have " + std::to_string(len) + " bytes");
    return;
  }
  fs::path part = c.svc.options().dataDir / "parts" / p->S("pkey");
  // Opened without O_CREAT: the file comes from ParallelInit, and a part must not bring it back
  // after a reset has removed it.
  int fd = ::open(part.c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && WriteBodyAt(c.req, fd, start);
  if (fd >= 0) ::close(fd);
  if (!ok) {
    Service::ErrName(c.ans, 500, "INTERNAL_ERROR", "cannot store part");
    return;
  }
  std::string received = p->S("received");
  // Marked only after the bytes are stored, so a failed write leaves the part missing. Sending a
  // part again writes the same range and sets the same mark.
  received[static_cast<size_t>(no - 1)] = '1';
  c.svc.db().Run("UPDATE parallel SET received=? WHERE pkey=?", {received, p->S("pkey")});
  Service::Ok(c.ans, Json::Value(Json::objectValue));
}

// 1008: abandons one parallel upload, or every open one of the upload URL when the key is empty.
void ParallelReset(Ctx& c) {
  // Does not go through OpenUpload, so a finished upload is accepted here and not refused with
  // 409.
  auto up = c.svc.db().One("SELECT * FROM uploads WHERE id=? AND account_id=?", {c.params["uploadId"], c.account->I("id")});
  if (!up) {
    Service::ErrName(c.ans, 404, "NOT_FOUND", "no such upload");
    return;
  }
  std::string pkey = c.req.Query("parallel-key");
  auto rows = pkey.empty() ? c.svc.db().Query("SELECT pkey FROM parallel WHERE upload_id=? AND state='open'", {up->S("id")})
                           : c.svc.db().Query("SELECT pkey FROM parallel WHERE upload_id=? AND pkey=?", {up->S("id"), pkey});
  // A named key that does not exist is an error, while an empty key with nothing open is a success
  // without work.
  if (!pkey.empty() && rows.empty()) {
    Service::ErrName(c.ans, 404, "NOT_FOUND", "no such parallel upload: " + pkey);
    return;
  }
  for (const auto& r : rows) {
    // With the state changed, OpenParallel refuses parts that arrive late. The error of the
    // removal is ignored because the file may already be gone.
    c.svc.db().Run("UPDATE parallel SET state='reset' WHERE pkey=?", {r.S("pkey")});
    std::error_code ec;
    fs::remove(c.svc.options().dataDir / "parts" / r.S("pkey"), ec);
  }
  Service::Ok(c.ans, Json::Value(Json::objectValue));
}

// 1009: puts the parts together as the file.
void ParallelComplete(Ctx& c) {
  auto up = OpenUpload(c);
  if (!up) return;
  auto p = OpenParallel(c, *up);
  if (!p) return;
  std::string received = p->S("received");
  // The position of the first '0' names the gap: "101" gives index 1 and so part 2. The client can
  // send that part and complete again.
  size_t missing = received.find('0');
  if (missing != std::string::npos) {
    Service::ErrName(c.ans, 400, "FILE_INCOMPLETE", "part " + std::to_string(missing + 1) + " is missing");
    return;
  }
  bool overwrite = c.req.Query("overwrite") == "true";
  fs::path part = c.svc.options().dataDir / "parts" / p->S("pkey");
  // The parts file already has the layout of the finished file, so it is hashed and moved into
  // place without copying the parts together.
  std::string key = InstallFile(c, *up, overwrite, &part, nullptr);
  // On a refusal, such as an existing file without overwrite, neither the upload nor its parts are
  // closed, so the client can call again with other parameters.
  if (key.empty()) return;
  c.svc.db().Run("UPDATE parallel SET state='done' WHERE pkey=?", {p->S("pkey")});
  Json::Value out;
  out["resourceKey"] = key;
  Service::Ok(c.ans, out);
}

// 1010: activities of an item and everything below it, newest first.
void ActivityList(Ctx& c) {
  auto& svc = c.svc;
  auto item = AccessItem(c, c.req.Query("resourceKey"), false);
  if (!item) return;
  std::string lim = c.req.Query("limit");
  // 50 by default, otherwise held between 1 and 1000.
  int64_t limit = lim.empty() ? 50 : std::max<int64_t>(1, std::min<int64_t>(1000, std::strtoll(lim.c_str(), nullptr, 10)));
  std::string page = c.req.Query("pageKey");
  // The page key is the number of the last activity on the page before, and the query takes
  // smaller ones. New activities get in front and do not shift the pages. Without a key the search
  // starts from the largest number.
  int64_t before = page.empty() ? INT64_MAX : std::strtoll(page.c_str(), nullptr, 10);
  std::string path = svc.ItemPath(*item);
  std::string like;
  // Percent and underscore are wildcards in LIKE, so they are escaped, as is the escape sign
  // itself. "/a_b/" becomes "/a!_b/%"; unescaped it would also match "/aXb/".
  for (char ch : path) {
    if (ch == '%' || ch == '_' || ch == '!') like += '!';
    like += ch;
  }
  like += '%';
  // The item's own activities are found by key as well, so those recorded under an earlier path of
  // the item are included.
  auto rows = svc.db().Query(
      "SELECT * FROM activities WHERE drive_id=? AND (item_key=? OR path LIKE ? ESCAPE '!') AND no<? "
      "ORDER BY no DESC LIMIT ?",
      {item->I("drive_id"), item->S("key"), like, before, limit + 1});
  // One row more than the page tells whether older activities remain, as in ResourceList.
  bool more = static_cast<int64_t>(rows.size()) > limit;
  if (more) rows.resize(static_cast<size_t>(limit));
  Json::Value list(Json::arrayValue);
  for (const auto& r : rows) {
    Json::Value a;
    a["activityNo"] = Json::Int64(r.I("no"));
    a["action"] = r.S("action");
    a["resourceKey"] = r.S("item_key");
    a["resourceNo"] = Json::Int64(r.I("item_no"));
    a["resourceType"] = r.S("resource_type");
    a["resourcePath"] = r.S("path");
    a["userId"] = r.S("user_id");
    a["activityDate"] = Json::Int64(r.I("time_ms"));
    a["detail"] = r.S("detail");
    list.append(a);
  }
  Json::Value result;
  result["activities"] = list;
  // Taken after the extra row was dropped, so it is the last number really shown. The list cannot
  // be empty when more is true, as the limit is at least 1.
  result["nextPageKey"] = more ? std::to_string(rows.back().I("no")) : std::string();
  Json::Value body;
  body["result"] = result;
  Service::Ok(c.ans, body);
}

// 1011: the item an activity names.
void ActivityResource(Ctx& c) {
  auto& svc = c.svc;
  std::string no = c.req.Query("resourceNo");
  auto row = svc.db().One("SELECT key FROM items WHERE no=?", {static_cast<int64_t>(std::strtoll(no.c_str(), nullptr, 10))});
  if (!row) {
    Service::ErrName(c.ans, 404, "NOT_FOUND", "no resource " + no);
    return;
  }
  // The number finds the row without regard to rights; going through AccessItem by key applies the
  // usual check before anything about the item is told.
  auto item = AccessItem(c, row->S("key"), false);
  if (!item) return;
  Json::Value r;
  r["resourcePath"] = svc.ItemPath(*item);
  r["resourceKey"] = item->S("key");
  r["resourceType"] = item->S("type");
  r["resourceNo"] = Json::Int64(item->I("no"));
  Json::Value body;
  body["result"] = r;
  Service::Ok(c.ans, body);
}

// 1012: the collaboration drives of the account.
void CollaboDrives(Ctx& c) {
  auto& svc = c.svc;
  std::vector<std::string> wanted;
  std::string ids = c.req.Query("collaboDriveIds");
  std::stringstream ss(ids);
  std::string one;
  // Empty pieces are skipped, so a trailing or doubled comma adds no entry, and a list of commas
  // alone counts as no list.
  while (std::getline(ss, one, ','))
    if (!one.empty()) wanted.push_back(one);
  auto rows = svc.db().Query(
      "SELECT d.*, m.role AS my_role FROM drives d JOIN drive_members m ON m.drive_id=d.id "
      "WHERE d.kind='group' AND m.account_id=? ORDER BY d.id",
      {c.account->I("id")});
  Json::Value arr(Json::arrayValue);
  for (const auto& d : rows) {
    // Without ids the hidden drives are left out. Drives asked for by id are returned even when
    // hidden, but the join above still limits both cases to drives the account is a member of.
    if (wanted.empty() ? d.I("hidden") != 0
                       : std::find(wanted.begin(), wanted.end(), d.S("collabo_id")) == wanted.end())
      continue;
    Json::Value v;
    v["domainId"] = static_cast<int>(d.I("domain_id"));
    v["resourceLocation"] = static_cast<int>(d.I("location"));
    v["createdTime"] = IsoTime(d.I("created_ms"));
    v["collaboDriveId"] = d.S("collabo_id");
    v["collaboDriveName"] = d.S("name");
    v["rootFileId"] = d.S("root_key");
    v["myRole"] = d.S("my_role");
    v["type"] = d.S("type");
    v["storage"] = d.S("storage");
    arr.append(v);
  }
  Json::Value body;
  body["collaboDrives"] = arr;
  Service::Ok(c.ans, body);
}

// 1013: link settings of one collaboration drive.
void CollaboDriveLinkConfig(Ctx& c) {
  auto& svc = c.svc;
  // The id comes from the URL path and may hold escaped characters, so it is decoded before being
  // compared with the stored id.
  std::string id = PercentDecode(c.params["driveId"]);
  auto d = svc.db().One("SELECT * FROM drives WHERE kind='group' AND collabo_id=?", {id});
  if (!d) {
    Service::ErrName(c.ans, 404, "NOT_FOUND", "no collaboration drive " + id);
    return;
  }
  // An existing drive is not enough: the account must be a member of it to read the settings.
  if (!svc.db().One("SELECT 1 FROM drive_members WHERE drive_id=? AND account_id=?", {d->I("id"), c.account->I("id")})) {
    Service::ErrName(c.ans, 403, "ACCESS_DENIED", "not a member of " + id);
    return;
  }
  Json::Value body;
  body["useLink"] = d->I("use_link") != 0;
  Json::Value link;
  link["useOfficeLink"] = d->I("link_office") != 0;
  link["usePublicLink"] = d->I("link_public") != 0;
  link["usePasswordLink"] = d->I("link_password") != 0;
  link["useSecurityLink"] = d->I("link_security") != 0;
  body["domainSetting"]["collaboDriveLink"] = link;
  body["domainSetting"]["maxLinkValidityPeriod"] = static_cast<int>(d->I("max_link_days"));
  Service::Ok(c.ans, body);
}

// 1014: creates the sharing link of a file.
void CreateFileLink(Ctx& c) {
  auto& svc = c.svc;
  // Making a link needs the write right, whereas reading one in GetFileLink needs just access.
  auto item = AccessItem(c, c.params["fileId"], true);
  if (!item) return;
  Json::Value body;
  if (!ReadJsonBody(c, &body)) return;
  std::string type = body.get("linkType", "PUBLIC").asString();
  if (type != "PUBLIC" && type != "OFFICE") {
    Service::ErrName(c.ans, 400, "INVALID_PARAMETER", "linkType must be PUBLIC or OFFICE");
    return;
  }
  // Keeps an item to one link. ResourceList depends on this, because its join with the links would
  // list an item once for every link.
  if (svc.db().One("SELECT 1 FROM links WHERE item_key=?", {item->S("key")})) {
    Service::ErrName(c.ans, 409, "URL_LINK_ALREADY_EXIST", "the file already has a link");
    return;
  }
  std::string token = svc.NewKey().substr(0, 16);
  std::string url = Service::UrlBase(svc.options().webHost, c.req) + "/s/" + token;
  svc.db().Run("INSERT INTO links(item_key,link_type,period,permission,url,created_ms,share_no) VALUES(?,?,?,?,?,?,?)",
               {item->S("key"), type, body.get("linkValidityPeriod", 0).asInt64(),
                body.get("permissionType", "READ").asString(), url, Service::NowMs(), svc.NewResourceNo()});
  svc.AddActivity(*item, "createLink", c.account->S("user_id"), type);
  // Read back so that the answer shows what was stored, defaults included, in the same form as
  // GetFileLink.
  auto link = svc.db().One("SELECT * FROM links WHERE item_key=?", {item->S("key")});
  Service::Ok(c.ans, LinkJson(*link, *item));
}

// 1015: reads the sharing link of a file.
void GetFileLink(Ctx& c) {
  auto item = AccessItem(c, c.params["fileId"], false);
  if (!item) return;
  auto link = c.svc.db().One("SELECT * FROM links WHERE item_key=?", {item->S("key")});
  if (!link) {
    Service::ErrName(c.ans, 404, "URL_LINK_INACCESSIBLE_OR_DELETED", "the file has no link");
    return;
  }
  Service::Ok(c.ans, LinkJson(*link, *item));
}

// 1016: deletes the sharing link of a file (204, no body).
void DeleteFileLink(Ctx& c) {
  auto item = AccessItem(c, c.params["fileId"], true);
  if (!item) return;
  // The number of rows deleted answers whether there was a link, so no lookup is needed
  // beforehand.
  if (c.svc.db().Run("DELETE FROM links WHERE item_key=?", {item->S("key")}) == 0) {
    Service::ErrName(c.ans, 404, "URL_LINK_INACCESSIBLE_OR_DELETED", "the file has no link");
    return;
  }
  c.svc.AddActivity(*item, "deleteLink", c.account->S("user_id"));
  c.ans.status = 204;
  c.ans.body.clear();
}

// Each item row carries its drive, so a move to another drive has to change the whole subtree. The
// parent keys inside it stay as they are, and the recursion goes as deep as the folders are
// nested.
void SetDriveOfTree(Service& svc, const std::string& key, int64_t driveId) {
  svc.db().Run("UPDATE items SET drive_id=? WHERE key=?", {driveId, key});
  for (auto& ch : svc.db().Query("SELECT key FROM items WHERE parent_key=?", {key})) SetDriveOfTree(svc, ch.S("key"), driveId);
}

// A move or rename of an item the service does not know: the numeric form
// 1046, which tells the client to upload the item again.
bool SourceKnown(Ctx& c) {
  // Must run before AccessItem, which would answer a missing item with NOT_FOUND and not with the
  // code the client acts on.
  if (c.svc.Item(c.params["fileId"])) return true;
  Service::ErrCode(c.ans, 404, "1046", "resource to move not found: " + c.params["fileId"]);
  return false;
}

// Move to another folder (204, no body).
void MoveItem(Ctx& c) {
  auto& svc = c.svc;
  if (!SourceKnown(c)) return;
  auto item = AccessItem(c, c.params["fileId"], true);
  if (!item) return;
  Json::Value body;
  if (!ReadJsonBody(c, &body)) return;
  // A drive root is the item without a parent; moving it would leave its drive without a top.
  if (item->Null("parent_key")) {
    Service::ErrName(c.ans, 403, "FORBIDDEN", "a drive root cannot be moved");
    return;
  }
  if (LockedByOther(*item, *c.account)) {
    Service::ErrName(c.ans, 423, "LOCKED_FILE", "locked by " + item->S("lock_user"));
    return;
  }
  // The account needs the write right on the target as well as on the item. An empty or missing id
  // ends in the 404 of AccessItem.
  auto target = AccessItem(c, body.get("toParentFileId", "").asString(), true);
  if (!target) return;
  if (target->S("type") != "folder") {
    Service::ErrName(c.ans, 400, "INVALID_PARAMETER", "target is not a folder");
    return;
  }
  // Not into itself or below itself.
  std::string k = target->S("key");
  // Climbs from the target to its drive root and refuses if it meets the item. Moving "/a" into
  // "/a/b" meets b, then a, and stops; allowing it would tie the two into a loop cut off from the
  // root. The limit ends the climb if such a loop should exist.
  for (int depth = 0; depth < 512 && !k.empty(); ++depth) {
    if (k == item->S("key")) {
      Service::ErrName(c.ans, 409, "PATH_CONFLICT", "cannot move a folder into itself");
      return;
    }
    auto row = svc.db().One("SELECT parent_key FROM items WHERE key=?", {k});
    if (!row || row->Null("parent_key")) break;
    k = row->S("parent_key");
  }
  // The item is already there: a success, but without a write or an activity.
  if (target->S("key") == item->S("parent_key")) {
    c.ans.status = 204;
    return;
  }
  // Names must stay unique within a folder, because paths are resolved name by name.
  if (auto clash = svc.ChildByName(target->S("key"), item->S("name")); clash && clash->S("key") != item->S("key")) {
    Service::ErrName(c.ans, 409, "DUPLICATE_NAME", "the target holds an item of that name");
    return;
  }
  svc.TouchFolder(item->S("parent_key"));  // the folder it leaves
  svc.db().Run("UPDATE items SET parent_key=? WHERE key=?", {target->S("key"), item->S("key")});
  // Needed only across drives, and spares the walk through the subtree otherwise.
  if (target->I("drive_id") != item->I("drive_id")) SetDriveOfTree(svc, item->S("key"), target->I("drive_id"));
  // The fresh row gives the new place, while the row read at the start still names the old parent
  // and so yields the old path for the detail. That old path is what a move notice needs.
  svc.AddActivity(*svc.Item(item->S("key")), "move", c.account->S("user_id"), svc.ItemPath(*item));
  c.ans.status = 204;
  c.ans.body.clear();
}

// Rename in place (204, no body).
void RenameItem(Ctx& c) {
  auto& svc = c.svc;
  if (!SourceKnown(c)) return;
  auto item = AccessItem(c, c.params["fileId"], true);
  if (!item) return;
  Json::Value body;
  if (!ReadJsonBody(c, &body)) return;
  std::string name = body.get("fileName", "").asString();
  bool folder = item->S("type") == "folder";
  if (!CheckNewName(c, name, folder)) return;
  if (item->Null("parent_key")) {
    Service::ErrName(c.ans, 403, "FORBIDDEN", "a drive root cannot be renamed");
    return;
  }
  if (LockedByOther(*item, *c.account)) {
    Service::ErrName(c.ans, 423, "LOCKED_FILE", "locked by " + item->S("lock_user"));
    return;
  }
  // Finding the item itself is no clash, so a rename to the name it already has goes through.
  if (auto clash = svc.ChildByName(item->S("parent_key"), name); clash && clash->S("key") != item->S("key")) {
    Service::ErrName(c.ans, 409, "DUPLICATE_NAME", "an item of that name exists");
    return;
  }
  // Taken before the update and recorded as the detail of the activity, which tells where the item
  // was before.
  std::string before = svc.ItemPath(*item);
  // A rename changes no content: the item keeps its update time, as a move
  // does (the client books that time and compares it at its next listing).
  svc.db().Run("UPDATE items SET name=? WHERE key=?", {name, item->S("key")});
  svc.AddActivity(*svc.Item(item->S("key")), "rename", c.account->S("user_id"), before);
  c.ans.status = 204;
  c.ans.body.clear();
}

}  // namespace

void RegisterRestHandlers(Service& svc) {
  // The values are bits. kWrites is 0 and so the default: a route writes unless kReadOnly is set.
  enum : unsigned { kWrites = 0, kReadOnly = 1, kStreamed = 2 };
  auto add = [&](const char* name, int id, const char* method, const char* pattern, bool restricted, unsigned flags,
                 Handler fn) {
    Route r;
    r.name = name;
    r.id = id;
    r.method = method;
    r.pattern = pattern;
    r.restricted = restricted;
    // kStreamed alone has the value 2 and leaves the read-only bit clear, so the two upload routes
    // count as writing without being told so.
    r.writes = !(flags & kReadOnly);
    r.streamBody = flags & kStreamed;
    r.fn = std::move(fn);
    svc.Add(std::move(r));
  };
  add("resourceListRequest", 1000, "GET", "/service/rl/{location}/sync/resource/list", true, kReadOnly, ResourceList);
  add("checkUploadRequest", 1001, "POST", "/rl/{location}/v1/files/{fileId}", true, kWrites, CheckUpload);
  add("UploadRequest", 1002, "PUT", "/rl/{location}/file/upload/{uploadId}", false, kStreamed, Upload);
  add("getPropertyRequest", 1003, "GET", "/service/rl/{location}/file/get", true, kReadOnly, GetProperty);
  add("downloadRequest", 1004, "GET", "/rl/{location}/file/download.api", false, kReadOnly, Download);
  // The parallel calls use GET but change rows and files, so they are registered as writing; the
  // method alone does not tell.
  add("parallelInitRequest", 1005, "GET", "/rl/{location}/file/upload/{uploadId}/parallel-upload-init.api", false,
      kWrites, ParallelInit);
  add("parallelUploadRequest", 1006, "PUT", "/rl/{location}/file/upload/{uploadId}/parallel-upload.api", false,
      kStreamed, ParallelUpload);
  add("parallelRestRequest", 1008, "GET", "/rl/{location}/file/upload/{uploadId}/parallel-reset.api", false,
      kWrites, ParallelReset);
  add("parallelCompleteRequest", 1009, "GET", "/rl/{location}/file/upload/{uploadId}/parallel-upload-complete.api",
      false, kWrites, ParallelComplete);
  add("getActivityListRequest", 1010, "GET", "/service/rl/{location}/activity/list", true, kReadOnly, ActivityList);
  add("getActivityResourceRequest", 1011, "GET", "/service/rl/{location}/activity/resource/get", true, kReadOnly,
      ActivityResource);
  add("messageFolderGetListRequest", 1012, "GET", "/v1/collabo-drives", true, kReadOnly, CollaboDrives);
  add("MessageFolderDomainLinkConfigRequest", 1013, "GET", "/rl/{location}/v1/collabo-drives/{driveId}", true,
      kReadOnly, CollaboDriveLinkConfig);
  add("CreateFileLinkRequest", 1014, "POST", "/rl/{location}/v1/files/{fileId}/link", true, kWrites, CreateFileLink);
  add("GetFileLinkRequest", 1015, "GET", "/rl/{location}/v1/files/{fileId}/link", true, kReadOnly, GetFileLink);
  add("DeleteFileLinkRequest", 1016, "DELETE", "/rl/{location}/v1/files/{fileId}/link", true, kWrites,
      DeleteFileLink);
  // Move and rename both have the id 0, so an id does not pick out one route; the names do.
  add("moveRequest", 0, "POST", "/rl/{location}/v1/files/{fileId}/move", false, kWrites, MoveItem);
  add("renameRequest", 0, "POST", "/rl/{location}/v1/files/{fileId}/rename", false, kWrites, RenameItem);
}

}  // namespace drivesrv
