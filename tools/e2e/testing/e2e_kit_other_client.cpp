// The kit's other client calls beyond uploads, renames, moves and deletes
// (new folders, the whole tree as a listing gives it), the sync program's
// crash and restart and the stand-in's restart.
#include <json/json.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "e2e_kit.h"

namespace qbx::e2e {

namespace {

std::string Encode(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned, since a UTF-8 byte such as 0xC3 could otherwise be negative and index
  // outside kHex. It comes out as "%C3": 0xC3 >> 4 is 12, 0xC3 & 15 is 3.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The legacy answer's code 0.
bool LegacySuccess(const drivetest::HttpAnswer& a) {
  if (a.status != 200) return false;
  const auto v = ParseJson(a.body);
  // The isObject test comes first because jsoncpp does not allow a lookup by name on an array or a
  // plain value. asString lets the code match as the number 0 or the text "0".
  return v && v->isObject() && (*v)["code"].asString() == "0";
}

}  // namespace

std::optional<std::string> System::MakeFolderAsOtherClient(const std::string& parentPath, const std::string& name) {
  const std::optional<std::string> parent = KeyOf(parentPath);
  if (!parent) return std::nullopt;
  const drivetest::HttpAnswer a =
      RestCall("GET", "/rl/" + std::to_string(location_) + "/file/mkdir.api?resourceKey=" + *parent +
                          "&resourceName=" + Encode(name),
               "", "application/x-www-form-urlencoded");
  if (!LegacySuccess(a)) return std::nullopt;
  // Dereferenced unchecked because LegacySuccess has already parsed this same body.
  return (*ParseJson(a.body))["result"]["resourceKey"].asString();
}

bool System::ServerTree(std::map<std::string, std::string>* files, std::set<std::string>* folders) {
  return ServerTree(files, folders, nullptr);
}

std::map<std::string, std::string> System::ServerFilesIn(const std::string& folder, bool directOnly) {
  std::map<std::string, std::string> files, out;
  std::set<std::string> folders;
  // A failed listing yields an entry no real folder has, so it cannot pass for an empty folder.
  if (!ServerTree(&files, &folders)) return {{"<listing failed>", ""}};
  // The folder comes without a trailing slash. For "/Documents", "/Documents/a/b.txt" is returned
  // as "a/b.txt", or dropped with directOnly because a slash follows position 11; "/Documents2/x"
  // never matches.
  for (const auto& [path, bytes] : files)
    if (path.rfind(folder + "/", 0) == 0 && (!directOnly || path.find('/', folder.size() + 1) == std::string::npos))
      out[path.substr(folder.size() + 1)] = bytes;
  return out;
}

bool System::ServerTree(std::map<std::string, std::string>* files, std::set<std::string>* folders,
                        std::map<std::string, int64_t>* updateMs) {
  // Cleared up front, but a false return can leave part of the tree in them.
  files->clear();
  folders->clear();
  if (updateMs) updateMs->clear();
  const std::optional<std::string> root = KeyOf("/");
  if (!root) return false;
  std::vector<std::string> todo{*root};
  while (!todo.empty()) {
    const std::string key = todo.back();
    todo.pop_back();
    // Declared per folder, so each one starts at its first page; an empty nextCursor ends it.
    std::string cursor;
    do {
      const drivetest::HttpAnswer a =
          RestCall("GET",
                   "/service/rl/" + std::to_string(location_) + "/sync/resource/list?resourceKey=" + key +
                       "&limit=2000" + (cursor.empty() ? "" : "&cursor=" + cursor),
                   "", "application/json");
      const auto v = a.status == 200 ? ParseJson(a.body) : std::nullopt;
      if (!v) return false;
      const Json::Value& result = (*v)["result"];
      for (const Json::Value& r : result["resources"]) {
        std::string path = r["resourcePath"].asString();
        if (r["resourceType"].asString() == "folder") {
          // "/Old/" becomes "/Old", while the root's "/" stays whole.
          if (path.size() > 1 && path.back() == '/') path.pop_back();
          folders->insert(path);
          todo.push_back(r["resourceKey"].asString());
        } else if (r["isUploaded"].asBool()) {
          const drivetest::HttpAnswer c = drive_.Control("GET", "content?key=" + r["resourceKey"].asString());
          if (c.status != 200) return false;
          (*files)[path] = c.body;
          if (updateMs) (*updateMs)[path] = r["updateDate"].asInt64();
        }
      }
      cursor = result["nextCursor"].asString();
    } while (!cursor.empty());
  }
  return true;
}

bool System::ServerBin(std::vector<std::pair<std::string, std::string>>* files) {
  files->clear();
  const drivetest::HttpAnswer a = drive_.Control("GET", "bin");
  const auto v = a.status == 200 ? ParseJson(a.body) : std::nullopt;
  if (!v) return false;
  for (const Json::Value& e : (*v)["items"]) {
    std::string bytes;
    // An empty file is listed with no bytes and without a content request.
    if (e["size"].asInt64() > 0) {
      const drivetest::HttpAnswer c = drive_.Control("GET", "bincontent?no=" + std::to_string(e["no"].asInt64()));
      if (c.status != 200) return false;
      bytes = c.body;
    }
    // A list of pairs, so two binned files of the same path both stay.
    files->emplace_back(e["path"].asString(), bytes);
  }
  return true;
}

bool System::RestartSyncProgram() {
  if (syncPid_ > 0 && !KillSync()) {
    error_ = "the sync program did not end on SIGKILL";
    return false;
  }
  return RestartMain();
}

bool System::RestartDriveService() {
  // Checked before Stop, so a refusal leaves the running service up.
  if (options_.serverDataDir.empty()) {
    error_ = "the stand-in's restart needs Options::serverDataDir";
    return false;
  }
  drive_.Stop();
  drivetest::StartOptions server;
  server.push = options_.push;
  server.dataDir = options_.serverDataDir;
  if (!drive_.Start(server)) {
    error_ = "the drive service stand-in did not start again: " + drive_.LastError();
    return false;
  }
  MapHosts();
  return true;
}

}  // namespace qbx::e2e
