// The sync engine's push handler: filter, path resolution, change hand-over
// and notice records.
#include "MqttMessageSyncHandler.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>

#include "LogManager.h"
#include "MqttSyncController.h"
#include "PathUtil.h"
#include "TextConvert.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace {

// The names carry no leading backslash; the users below put it in front. Stored paths are matched
// against them by prefix in StripRootMarker, so a changed character, even the space after the dot,
// would make those paths count as personal ones.
constexpr char16_t kPersonalRoot[] = u". Personal_Root";
constexpr char16_t kSharedRoot[] = u". Shared_folder";
constexpr char16_t kGroupRoot[] = u". Group_Root";
constexpr char16_t kPublicRoot[] = u". Public_Root";

void Info(const std::u16string& text) { WriteLog(kMqttLogCategory, LogLevelInfo, text); }
void Warn(const std::u16string& text) { WriteLog(kMqttLogCategory, LogLevelWarning, text); }

// The search goes on behind the inserted text, so the result is not scanned again: three
// backslashes in a row become two, not one. An empty `from` would match for ever, which is why
// callers test an owner id for empty before passing it.
void ReplaceAll(std::u16string& s, std::u16string_view from, std::u16string_view to) {
  for (size_t at = s.find(from); at != std::u16string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

void SlashesToBackslashes(std::u16string& s) {
  for (auto& c : s)
    if (c == u'/') c = u'\\';
}

void RemoveOneTrailingBackslash(std::u16string& s) {
  if (!s.empty() && s.back() == u'\\') s.pop_back();
}

// The root marker "\" + root at the start of the stored path, followed by
// "\" or the end; the path below it (empty for the root itself).
bool StripRootMarker(const std::u16string& path, const std::u16string& lower, const char16_t* root,
                     std::u16string& below) {
  // `lower` must be the lower-case form of `path` with the same length, because positions found in
  // it are used to cut `path`, which keeps its own case in the result.
  const std::u16string marker = u"\\" + plat::ToLower(root);
  if (!lower.starts_with(marker)) return false;
  // Without this test a folder that merely begins with the marker, such as "\. Shared_folder2",
  // would count as the shared root.
  if (lower.size() != marker.size() && lower[marker.size()] != u'\\') return false;
  // For "\. Shared_folder\Docs" the marker has 16 characters, so the cut at 17 gives "Docs". The
  // root alone, with or without a final backslash, gives an empty text.
  below = lower.size() > marker.size() + 1 ? path.substr(marker.size() + 1) : std::u16string();
  return true;
}

std::u16string AfterFirstBackslash(const std::u16string& s) {
  const size_t at = s.find(u'\\');
  return at == std::u16string::npos ? s : s.substr(at + 1);
}

std::u16string AfterLastBackslash(const std::u16string& s) {
  const size_t at = s.rfind(u'\\');
  return at == std::u16string::npos ? s : s.substr(at + 1);
}

std::u16string BeforeLastAt(const std::u16string& s) {
  const size_t at = s.rfind(u'@');
  return at == std::u16string::npos ? s : s.substr(0, at);
}

std::u16string Num(int64_t v) { return plat::Utf8To16(std::to_string(v)); }

}  // namespace

// Checks a path part by part, with either slash as separator. An empty path passes, and so does
// one leading separator. "a\..\b", "a\\b", "\\host\x" and "a\" are all refused; the last one has
// an empty part at its end, so trailing separators must be removed before the call.
bool IsSafeNoticePath(const std::u16string& path) {
  std::u16string_view rest(path);
  if (!rest.empty() && (rest.front() == u'\\' || rest.front() == u'/')) rest.remove_prefix(1);
  if (rest.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t end = rest.find_first_of(u"\\/", start);
    std::u16string_view part = rest.substr(start, end == std::u16string_view::npos ? rest.npos : end - start);
    if (part.empty() || part == u"." || part == u"..") return false;
    // A colon could introduce a drive or a stream name on Windows, so it is refused anywhere in a
    // part, as are control characters.
    for (char16_t c : part)
      if (c == u':' || c < 0x20 || c == 0x7F) return false;
    if (end == std::u16string_view::npos) return true;
    start = end + 1;
  }
}

CMqttMessageSyncHandler::CMqttMessageSyncHandler(CMqttSyncController& controller) : m_controller(controller) {}

CMqttMessageSyncHandler::~CMqttMessageSyncHandler() {
  StopAndJoin();
  // The reconnect thread uses this object, and destroying a std::thread that is still joinable
  // ends the process, so it has to be joined here.
  StopReconnect();
}

// Decides which halves of HandlerNotiEvent run: the change hand-over, the notice record, both or
// neither. The key test comes last because it overrides the choice made by kind. A notice without
// a client key is never taken for this client's own.
void CMqttMessageSyncHandler::FilterNotiEvent(NotiEvent& event) {
  event.filterResult = event.kind >= 0 && event.kind <= 3 ? kNotiFilterChangeAndAction : kNotiFilterChange;
  if (!event.clientKey.empty() && event.clientKey == GetClientKey()) {
    event.filterResult = kNotiFilterDrop;
    Info(u"CMqttMessageSyncHandler::FilterNotiEvent:Owner noti, don't need to deal");
  }
}

// Doubles the delay up to the limit; 0 as `previous` means the first attempt. With 3000 and a
// limit of 5000 the result is 5000. The doubling is done in 64 bits so that a large value can't
// wrap round to a short delay, and a limit of 0 counts as 1.
uint32_t NextMqttReconnectDelay(uint32_t previous, uint32_t maxMs) {
  const uint32_t bound = std::max<uint32_t>(maxMs, 1);
  const uint64_t next = previous == 0 ? kMqttReconnectDelayMs : uint64_t{previous} * 2;
  return static_cast<uint32_t>(std::min<uint64_t>(next, bound));
}

// Keeps at least half of the delay and draws the rest, so that many clients cut off together don't
// return at the same moment. A delay of 1000 gives 500 to 1000, and 5 gives 3 to 5. A delay of 1
// has no half to draw from and stays 1.
uint32_t JitteredMqttReconnectDelay(uint32_t delay, uint32_t draw) {
  const uint32_t half = delay / 2;
  return delay - half + (half ? draw % (half + 1) : 0);
}

void CMqttMessageSyncHandler::OnSessionError(int code) {
  if (code == 0 || !m_controller.IsMeantUp()) return;
  if (code == kMqttResultConnectionLost) return;  // the client connects again by itself
  RequestReconnect();
}

// The exchange stands first in the condition, so the first connection is recorded even when the
// controller is not meant to be up.
void CMqttMessageSyncHandler::OnConnected() {
  // Every accepted connection after the login's first follows a loss, the
  // ones this observer heard of and the ones the client rode out by itself
  // (a read that fails with another error than a lost connection, the end
  // of a keep-alive and the client's own retry): the notices sent meanwhile
  // may be gone.
  if (m_connectedOnce.exchange(true) && m_controller.IsMeantUp())
    m_controller.TellOwner(IMqttPushOwner::kReconnected);
}

void CMqttMessageSyncHandler::OnMessageDropped(const std::u16string&) {
  m_controller.TellOwner(IMqttPushOwner::kNoticeDropped);
}

// Records the wish under the lock and starts a worker only when none runs; a running ReconnectLoop
// finds the flag by itself. At most one reconnect thread exists at a time.
void CMqttMessageSyncHandler::RequestReconnect() {
  {
    std::lock_guard<std::mutex> g(m_reconnectLock);
    // After StopReconnect has set this flag no new thread may start, since nobody would join it.
    if (m_reconnectStop) return;
    m_reconnectWanted = true;
    if (!m_reconnectRunning.load()) {
      // Assigning to a joinable std::thread would end the process. Joining under the lock can't
      // deadlock here: the worker clears m_reconnectRunning as its last step under this same lock,
      // so it doesn't need the lock again.
      if (m_reconnectThread.joinable()) m_reconnectThread.join();  // ended already
      m_reconnectRunning = true;
      ++m_reconnectCount;
      try {
        m_reconnectThread = std::thread([this] { ReconnectLoop(); });
      } catch (const std::system_error&) {
        m_reconnectRunning = false;  // the next failure tries again
        Warn(u"CMqttMessageSyncHandler::RequestReconnect:no thread for the reconnect");
      }
    }
  }
  m_reconnectCv.notify_all();
}

// Runs on the reconnect thread until a stop, a success with no further request, or the controller
// no longer being meant up. The lock is held except during the wait and the attempt itself.
void CMqttMessageSyncHandler::ReconnectLoop() {
  const uint32_t maxDelay =
      static_cast<uint32_t>(MqttSettingMs(u"MqttReconnectMaxDelayMs", kDefaultMqttReconnectMaxDelayMs));
  uint32_t delay = 0;
  std::unique_lock<std::mutex> l(m_reconnectLock);
  // A request that comes while an attempt runs is kept: it is made again
  // after it (an attempt while connected does nothing).
  while (!m_reconnectStop && m_reconnectWanted && m_controller.IsMeantUp()) {
    // Cleared before the attempt and not after it, otherwise a request that arrives meanwhile
    // would be lost.
    m_reconnectWanted = false;
    // The doubling works on the delay without jitter; only `wait` is drawn at random. A short draw
    // therefore doesn't slow the growth of the later delays.
    delay = NextMqttReconnectDelay(delay, maxDelay);
    const uint32_t wait = JitteredMqttReconnectDelay(delay, static_cast<uint32_t>(m_jitter()));
    m_lastDelay = wait;
    // The predicate looks at the stop flag alone, so the notify from RequestReconnect doesn't
    // shorten the delay, while StopReconnect ends it at once.
    if (m_reconnectCv.wait_for(l, std::chrono::milliseconds(wait), [this] { return m_reconnectStop; })) break;
    // The attempt runs unlocked so that RequestReconnect and StopReconnect don't block behind it.
    l.unlock();
    ++m_reconnectAttempts;
    const bool up = m_controller.Reconnect();
    l.lock();
    if (up) {
      // The next loss starts again from the shortest delay.
      delay = 0;
    } else {
      m_reconnectWanted = true;
    }
  }
  // Still under the lock: RequestReconnect either sees a running worker that will check the flag
  // again, or a finished one that it replaces.
  m_reconnectRunning = false;
}

// Takes the thread out under the lock but joins it outside, because the worker needs the lock to
// see the stop flag. An attempt in progress is waited for. A second call finds nothing to join. It
// must not be called from the reconnect thread, which would then wait for itself.
void CMqttMessageSyncHandler::StopReconnect() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(m_reconnectLock);
    m_reconnectStop = true;
    t = std::move(m_reconnectThread);
  }
  m_reconnectCv.notify_all();
  if (t.joinable()) t.join();
}

// Tries three sources in turn: the topic entry together with notiPath, the local database by
// resource key, then the server. It edits notiPath and appends to `path` in the first and last
// case, so callers pass a copy and an empty output. Nothing is returned on failure; callers look
// for an empty path.
void CMqttMessageSyncHandler::GetItemInfo(const std::u16string& resourceKey, std::u16string& notiPath,
                                          const std::u16string& ownerId, const std::u16string& topic,
                                          std::u16string& path, std::u16string& subPath, int& folderType) {
  if (resourceKey.empty() && notiPath.empty()) {
    Warn(u"CMqttMessageSyncHandler::GetItemInfo:notiPath and resourcekey are empty");
    return;
  }
  if (!notiPath.empty()) {
    SlashesToBackslashes(notiPath);
    folderType = OLBRIX_FOLDER_UNKNOWN;
    MqttTopicEntry entry;
    // An unknown topic falls through to the lookups by resource key, with folderType left as
    // unknown.
    if (m_controller.FindTopicEntry(topic, entry)) {
      folderType = entry.type;
      switch (entry.type) {
        case OLBRIX_FOLDER_PERSONAL: path += u"\\" + std::u16string(kPersonalRoot); break;
        case OLBRIX_FOLDER_SHARED: path += u"\\" + std::u16string(kSharedRoot) + u"\\" + entry.name; break;
        case OLBRIX_FOLDER_GROUP: path += u"\\" + std::u16string(kGroupRoot) + u"\\" + entry.name; break;
        case OLBRIX_FOLDER_PUBLIC: path += u"\\" + std::u16string(kPublicRoot) + u"\\" + entry.name; break;
        default: break;
      }
      RemoveOneTrailingBackslash(notiPath);
      // No separator is added, so notiPath has to start with one. A shared entry named "Docs@kim"
      // and "/a/b.txt" give "\. Shared_folder\Docs@kim\a\b.txt". In this branch subPath is that
      // same full path, root included.
      path += notiPath;
      subPath = path;
      ReplaceAll(path, u"\\\\", u"\\");
      ReplaceAll(subPath, u"\\\\", u"\\");
      return;
    }
  }
  Info(u"CMqttMessageSyncHandler::GetItemInfo:look path in local database");
  bool isFolder = false;
  if (CHVOSyncDLLInterface::GetSyncPathFromDBByResourcekey(resourceKey, path, isFolder)) {
    subPath = path;
    // Personal is the default; it stands, with subPath as the whole path, when none of the three
    // other markers matches.
    folderType = OLBRIX_FOLDER_PERSONAL;
    const std::u16string lower = plat::ToLower(path);
    std::u16string below;
    if (StripRootMarker(path, lower, kSharedRoot, below)) {
      subPath = below;
      folderType = OLBRIX_FOLDER_SHARED;
    } else if (StripRootMarker(path, lower, kGroupRoot, below)) {
      // The stored folder name contains the owner id while subPath is wanted without it:
      // "Team123\a" with owner "123" becomes "Team\a".
      if (!ownerId.empty()) ReplaceAll(below, ownerId, u"");
      subPath = below;
      folderType = OLBRIX_FOLDER_GROUP;
    } else if (StripRootMarker(path, lower, kPublicRoot, below)) {
      if (!ownerId.empty()) ReplaceAll(below, ownerId, u"");
      subPath = below;
      folderType = OLBRIX_FOLDER_PUBLIC;
    }
    return;
  }
  Info(u"CMqttMessageSyncHandler::GetItemInfo:use resourceKey to call api");
  ComponentInfo info;
  if (!CHVOSyncDLLInterface::GetCompInfoByResourceKey(resourceKey, info, path, nullptr)) return;
  std::u16string p = ServerPathToLocal(info.path);
  RemoveOneTrailingBackslash(p);
  if (!p.empty() && p.front() == u'\\') p.erase(0, 1);
  ReplaceAll(p, u"\\\\", u"\\");
  subPath = p;
  folderType = static_cast<int>(info.rootKind);
  // Builds the local form of a group or public path by putting the owner id behind the first
  // component: "Team\a\b" with owner "123" becomes "\. Group_Root\Team123\a\b". subPath was set
  // before and stays without the id.
  auto ownerForm = [&](const char16_t* root) {
    const size_t at = p.find(u'\\');
    const std::u16string first = at == std::u16string::npos ? p : p.substr(0, at);
    const std::u16string rest = at == std::u16string::npos ? std::u16string() : p.substr(at);
    path += u"\\" + std::u16string(root) + u"\\" + first + info.ownerId + rest;
  };
  switch (info.rootKind) {
    case OLBRIX_FOLDER_PERSONAL: path += u"\\" + std::u16string(kPersonalRoot) + u"\\" + p; break;
    case OLBRIX_FOLDER_SHARED: path += u"\\" + std::u16string(kSharedRoot) + u"\\" + p; break;
    case OLBRIX_FOLDER_GROUP: ownerForm(kGroupRoot); break;
    case OLBRIX_FOLDER_PUBLIC: ownerForm(kPublicRoot); break;
    default: break;
  }
}

// Works in three stages: the switch turns the notice into paths, a change kind and perhaps a
// pending topic update; then all paths are checked together; only then are the update, the change
// hand-over and the notice record carried out. The event may be altered on the way, as
// detailAction is rewritten for some folders.
void CMqttMessageSyncHandler::HandlerNotiEvent(NotiEvent& event) {
  if (m_accessRestricted.load()) {
    WriteLog(LogCategoryGeneral, LogLevelInfo, u"Sync mqtt ignore handle, because access restriction");
    return;
  }
  std::u16string path, secondPath, subPath;
  int folderType = OLBRIX_FOLDER_UNKNOWN;
  bool isFolder = true;
  bool parent = false;
  EventChangeInfo change = kChangePushNotice;
  DELETE_FOLDER_TYPE removal = DELETE_FOLDER_NONE;
  std::u16string notiPath = event.notiPath;
  std::u16string none;
  // subPath and folderType are shared by all calls, so the last call decides them. Where a notice
  // has a source and a destination, the source is resolved first so that both describe the
  // destination.
  auto resolve = [&](std::u16string& from, std::u16string& out) {
    GetItemInfo(event.target, from, event.ownerId, event.topic, out, subPath, folderType);
  };
  const bool errorTopic = !event.topic.empty() && event.topic.front() == u'@';
  // The change to the controller's topic entries the notice asks for: made
  // only once the notice's names have passed the safety check below.
  std::function<void()> topicUpdate;

  switch (event.kind) {
    case kNotiUpdateSync: {
      if (event.detailAction == kDetailMove) {
        // A trailing slash in the source is what marks a folder. It must be read from the event,
        // since resolving strips it from the copy.
        isFolder = !event.targetSrc.empty() && event.targetSrc.back() == u'/';
        change = kChangeMoved;
        std::u16string src = event.targetSrc;
        resolve(src, secondPath);
        resolve(notiPath, path);
        // For a move the notice record names the folder that received the item, so the last
        // component is cut: "\. Shared_folder\Docs@kim\a\b.txt" becomes "\.
        // Shared_folder\Docs@kim\a".
        const size_t cut = subPath.rfind(u'\\');
        if (cut != std::u16string::npos && subPath.size() >= 2) subPath.erase(cut);
      } else {
        resolve(notiPath, path);
      }
      // This sends DispatchNotiAction into its folder change branch. A move in the personal root
      // keeps its own action, for which no record is posted.
      if (folderType == OLBRIX_FOLDER_SHARED || folderType == OLBRIX_FOLDER_GROUP ||
          folderType == OLBRIX_FOLDER_PUBLIC)
        event.detailAction = kDetailFolderChange;
      break;
    }
    case kNotiUpdateShareFolder:
      path = u"\\" + std::u16string(kSharedRoot);
      subPath = event.resourceName;
      // An empty path stops the change and the record further down, but the topic update is still
      // made.
      if (errorTopic) {
        Info(u"CMqttMessageSyncHandler::HandlerNotiEvent:Error noti!!!!");
        path.clear();
      }
      topicUpdate = [this, &event] { m_controller.AddSharedFolderTopic(event.target, event.resourceName); };
      folderType = OLBRIX_FOLDER_SHARED;
      break;
    case kNotiRemoveShareFolder:
      path = u"\\" + std::u16string(kSharedRoot);
      resolve(none, secondPath);
      // When the key leads to no path, the folder's place is put together from the resource name
      // in the notice.
      if (secondPath.empty()) {
        secondPath = path + u"\\" + event.resourceName;
        subPath = event.resourceName;
      }
      change = kChangeDeleted;
      removal = DELETE_FOLDER_SHARED_REMOVED;
      // subPath is captured by reference; the update runs before this function returns and uses
      // the value it has then.
      topicUpdate = [this, &subPath] { m_controller.RemoveFolderTopic(subPath); };
      if (errorTopic) {
        Info(u"CMqttMessageSyncHandler::HandlerNotiEvent:Error noti!!!!");
        path.clear();
      }
      folderType = OLBRIX_FOLDER_SHARED;
      break;
    case kNotiResourceSync:
      switch (event.detailAction) {
        case kDetailRename: {
          isFolder = !event.targetSrc.empty() && event.targetSrc.back() == u'/';
          change = kChangeRenamed;
          std::u16string src = event.targetSrc, dst = event.targetDst;
          resolve(src, secondPath);
          resolve(dst, path);
          break;
        }
        case kDetailFileLock:
        case kDetailFileUnLock:
          change = kChangeUpdate;
          isFolder = !notiPath.empty() && notiPath.back() == u'/';
          resolve(notiPath, path);
          break;
        case kDetailSharedRootRename: {
          path = u"\\" + std::u16string(kSharedRoot);
          std::u16string src = event.targetSrc;
          resolve(src, secondPath);
          SlashesToBackslashes(secondPath);
          RemoveOneTrailingBackslash(secondPath);
          // The part from the last "@" on is kept and only the name before it changes: "\.
          // Shared_folder\Docs@kim" with the new name "Plans" gives "Plans@kim". Without an "@"
          // the path is emptied and no update is set, so the notice ends at the test after the log
          // line.
          const size_t at = subPath.rfind(u'@');
          if (at != std::u16string::npos) {
            const std::u16string name = event.resourceName + subPath.substr(at);
            path += u"\\" + name;
            change = kChangeRenamed;
            removal = DELETE_FOLDER_RENAMED;
            topicUpdate = [this, &event, name] { m_controller.UpdateTopicEntry(event.topic, name); };
            folderType = OLBRIX_FOLDER_SHARED;
          } else {
            path.clear();
            Info(u"CMqttMessageSyncHandler::HandlerNotiEvent notiPath path  No @:" + subPath);
          }
          break;
        }
        default:
          // For the remaining actions the change is reported on the parent folder instead of on
          // the item.
          parent = true;
          resolve(notiPath, path);
          break;
      }
      break;
    case kNotiGroupUpdate:
    case kNotiPublicGroupUpdate: {
      const bool group = event.kind == kNotiGroupUpdate;
      path = u"\\" + std::u16string(group ? kGroupRoot : kPublicRoot);
      removal = group ? DELETE_FOLDER_GROUP_UPDATE : DELETE_FOLDER_PUBLIC_UPDATE;
      folderType = group ? OLBRIX_FOLDER_GROUP : OLBRIX_FOLDER_PUBLIC;
      if (event.ownerId.empty()) break;  // nothing to look up: nothing is removed
      resolve(none, secondPath);
      // An unresolved folder keeps the plain push notice on the root; there is no name to ask the
      // server about.
      if (subPath.empty()) break;
      std::u16string newName;
      EventChangeInfo found = change;
      if (group)
        CHVOSyncDLLInterface::GetGroupInfoByOwnerId(event.ownerId, subPath, found, newName);
      else
        CHVOSyncDLLInterface::GetShareInfoByOwnerId(event.ownerId, subPath, found, newName);
      change = found;
      // A rename needs the new path and topic name, and the removal kind set above is taken back
      // because the folder still exists.
      if (change == kChangeRenamed) {
        path += u"\\" + newName;
        removal = DELETE_FOLDER_NONE;
        topicUpdate = [this, &event, newName] { m_controller.UpdateTopicEntry(event.ownerId, newName); };
      }
      if (group) Info(u"group update:" + event.ownerId + u", event change info:" + Num(change));
      break;
    }
    default:
      break;
  }

  Info(u"CMqttMessageSyncHandler::HandlerNotiEvent :action:" + Num(event.kind) + u" notiPath path:" + notiPath +
       u" translated path:" + path + u" folderType:" + Num(folderType) + u" getParentPath:" + Num(parent ? 1 : 0) +
       u" filterResult:" + Num(event.filterResult) + u" detailAction:" + Num(event.detailAction));
  if (path.empty() && !topicUpdate) return;
  // One bad path refuses the whole notice, topic update included. Empty paths pass, which lets a
  // notice through that only updates a topic.
  if (!IsSafeNoticePath(path) || !IsSafeNoticePath(secondPath) || !IsSafeNoticePath(subPath)) {
    Warn(u"CMqttMessageSyncHandler::HandlerNotiEvent:refused a notice whose path leaves its folder: " +
         (path.empty() ? subPath : path));
    return;
  }
  if (topicUpdate) topicUpdate();
  if (path.empty()) return;
  // A dropped notice has neither flag set, yet its topic update has already been made above.
  const bool doChange = event.filterResult == kNotiFilterChange || event.filterResult == kNotiFilterChangeAndAction;
  const bool doDispatch =
      event.filterResult == kNotiFilterAction || event.filterResult == kNotiFilterChangeAndAction;
  if (doChange)
    CHVOSyncDLLInterface::ProcessMqttFileChangeNotify(change, parent ? GetParentPathBackslash(path) : path,
                                                      secondPath, event.target, isFolder,
                                                      static_cast<OLBRIX_FOLDERTYPE>(folderType), removal);
  if (doDispatch) DispatchNotiAction(event, subPath, folderType, event.ownerId);
}

// Fills one fixed-size record according to the detail action and posts it. Actions without a
// branch, and share actions outside the three shared kinds of root, return without posting.
void CMqttMessageSyncHandler::DispatchNotiAction(const NotiEvent& event, const std::u16string& subPath,
                                                 int folderType, const std::u16string& ownerId) {
  if (event.detailAction == kDetailNone || subPath.empty()) return;
  auto info = std::make_unique<PIPE_SYNC_NOTI_INFO>();
  // Each branch sets only some of the fields; the rest must reach the receiver as zero and not as
  // leftover memory.
  std::memset(info.get(), 0, sizeof *info);
  // The length comes from the array type of the field, so this works for array members only, not
  // for pointers.
  auto put = [](auto& field, const std::u16string& text) {
    BoundedCopy(field, sizeof field / sizeof field[0], text);
  };
  switch (event.detailAction) {
    case kDetailFileLock:
    case kDetailFileUnLock: {
      put(info->actionName, event.detailAction == kDetailFileLock ? u"filelock" : u"fileunlock");
      put(info->lockUser, event.userName);
      constexpr size_t kLockPathUnits = 260;  // what the receiver reads of the field
      BoundedCopy(info->lockPath, kLockPathUnits, subPath);
      info->notiType = 3;
      if (folderType == OLBRIX_FOLDER_PERSONAL) {
        info->notiCode = 5;
        break;
      }
      info->notiCode = 101;
      put(info->ownerId, ownerId);
      if (folderType == OLBRIX_FOLDER_SHARED) break;
      info->rootCode = folderType == OLBRIX_FOLDER_GROUP ? 1 : 2;
      // The path below the first component is shorter than the text already in the field, so the
      // field is cleared first to leave no tail: "Team\a.txt" becomes "a.txt".
      std::memset(info->lockPath, 0, sizeof info->lockPath);
      BoundedCopy(info->lockPath, kLockPathUnits, AfterFirstBackslash(subPath));
      break;
    }
    case kDetailSharedFolder:
    case kDetailCancelShared:
    case kDetailChangeAuth: {
      if (folderType != OLBRIX_FOLDER_SHARED && folderType != OLBRIX_FOLDER_GROUP &&
          folderType != OLBRIX_FOLDER_PUBLIC)
        return;
      const bool shared = folderType == OLBRIX_FOLDER_SHARED;
      // The action name depends on the pair of action and root; every pair not tested here is sent
      // as cancel_shared.
      if (event.detailAction == kDetailSharedFolder && shared) {
        put(info->actionName, u"auto_accept");
        put(info->acceptUser, event.userName);
      } else if (event.detailAction == kDetailChangeAuth && shared) {
        put(info->actionName, u"change_auth");
      } else {
        put(info->actionName, u"cancel_shared");
      }
      put(info->shareOwner, ownerId);
      put(info->target, ownerId);
      std::u16string display = AfterLastBackslash(subPath);
      // An accepted share shows its full name, "Docs@kim"; the other actions show "Docs".
      if (shared && event.detailAction != kDetailSharedFolder) display = BeforeLastAt(display);
      put(info->itemName, display);
      put(info->notiPath, subPath);
      put(info->ownerId, ownerId);
      put(info->shareKey, event.target);
      info->rootCode = shared ? 0 : 2;
      info->notiCode = 101;
      info->notiType = 1;
      break;
    }
    case kDetailFolderChange: {
      std::u16string display = GetLastPathComponent(subPath);
      std::u16string folder = subPath;
      if (folderType == OLBRIX_FOLDER_SHARED) {
        info->rootCode = 0;
        display = BeforeLastAt(display);
      } else if (folderType == OLBRIX_FOLDER_GROUP || folderType == OLBRIX_FOLDER_PUBLIC) {
        if (!event.ownerId.empty()) ReplaceAllNoCase(display, event.ownerId, u"");
        info->rootCode = folderType == OLBRIX_FOLDER_GROUP ? 1 : 2;
        // The first component is the group folder itself and is left out: "Team\a" gives "a", and
        // the group folder alone gives an empty text.
        const size_t at = subPath.find(u'\\');
        folder = at == std::u16string::npos ? std::u16string() : subPath.substr(at + 1);
      }
      put(info->actionName, u"folder_change");
      put(info->target, event.userName);
      put(info->ownerId, ownerId);
      put(info->itemName, display);
      put(info->folderPath, folder);
      info->notiCode = 100;
      info->notiType = 2;
      break;
    }
    default:
      return;
  }
  CHVOSyncDLLInterface::PostSyncNotiToProcess(*info);
}
