// The push controller: connect, topics of the account and of the
// synchronised folders, share upkeep, reconnect and disconnect.
#include "MqttSyncController.h"

#include <chrono>
#include <thread>

#include "ErrorMapping.h"
#include "LogManager.h"
#include "PlistConfig.h"
#include "TextConvert.h"
#include "plat/utf.h"
#include "plat/wcase.h"
#include "plat/window.h"

namespace {

// The entry with this resource key stands for all shares at once; it is compared without regard to
// case.
constexpr char16_t kSharedRootKey[] = u"sharedroot";

std::u16string Decimal(int64_t v) { return plat::Utf8To16(std::to_string(v)); }

// "@" + the base-62 form of the owner id followed by the resource number.
std::u16string SharedNameSuffix(const std::u16string& ownerId, uint64_t resourceNo) {
  // The two numbers are joined as text, not added: owner "12" and resource 34 give "1234", which
  // is then converted.
  return u"@" + DecimalStringToBase62(ownerId + Decimal(static_cast<int64_t>(resourceNo)));
}

}  // namespace

CMqttSyncController& CMqttSyncController::Instance() {
  static CMqttSyncController instance(CMqttSession::GetInstance());
  return instance;
}

CMqttSyncController::CMqttSyncController(CMqttSession& session) : m_session(session), m_handler(*this) {}

CMqttSyncController::~CMqttSyncController() {
  // A reconnect that waits for an unanswered broker ends with its attempt.
  {
    // m_connectLock is deliberately not taken: a Reconnect() may hold it for its whole wait, and
    // the Disconnect() below is what ends that wait.
    std::lock_guard<std::mutex> g(m_upLock);
    // With the flag cleared, a Reconnect() that starts later gives up at once.
    const bool wasUp = m_meantUp.exchange(false);
    if (wasUp || m_session.IsConnected()) m_session.Disconnect();
  }
  m_handler.StopReconnect();
  m_session.SetObserver(nullptr);  // no observer call runs after this
  SetOwner(nullptr);
  m_handler.StopAndJoin();  // its thread calls back into this object
}

bool CMqttSyncController::Connect(const std::u16string& userId, const std::u16string& domainId,
                                  const std::u16string& tenantId, const std::u16string& clientKey,
                                  const std::u16string& cookie) {
  // Held for the whole attempt and the calls after it, so Connect() and Reconnect() run one at a
  // time. The owner must therefore not call either from its notice.
  std::lock_guard<std::mutex> connecting(m_connectLock);
  std::u16string previousUser;
  {
    std::lock_guard<std::mutex> g(m_lock);
    previousUser = m_userId;
    m_userId = userId;
    m_domainId = domainId;
    m_tenantId = tenantId;
    m_cookie = cookie;
  }
  // The new identity and cookie are already stored by now, so a later Reconnect() uses them even
  // though this call changes nothing else.
  if (m_session.IsConnected()) return true;
  // Stays false until the attempt succeeds, so after a failed login Reconnect() refuses to run.
  m_meantUp = false;
  m_handler.ForgetConnections();
  m_handler.SetIdentity(clientKey, userId);
  m_session.InitBroker(false, GetServiceHostName(u"PushHost"), kMqttBrokerPort);
  // Set before the connect, so that the handler also hears the outcome of this first attempt.
  m_session.SetObserver(&m_handler);
  // At the first login, or when the same user returns, the topics are kept and registered again,
  // because InitBroker() has just replaced the client that knew them.
  if (!previousUser.empty() && previousUser != userId) {
    // Another user's topics are not this session's.
    std::lock_guard<std::mutex> g(m_lock);
    m_folderTopics.clear();
    m_accountTopics.clear();
    m_sharedRootSynced = 0;
  } else {
    RegisterAllTopics();  // with the new client, sent once it is connected
  }
  // Read before the attempt: a Disconnect() from here on makes the connect fail or, if it comes
  // too late for that, shows in the comparison below.
  const uint64_t generation = m_session.Generation();
  if (m_session.Connect(userId, cookie, generation)) {
    {
      // Unless a Disconnect came meanwhile.
      std::lock_guard<std::mutex> g(m_upLock);
      // Disconnect() clears the flag and raises the generation under this same lock. It has
      // therefore either run already, and the numbers differ, or it runs later and clears the flag
      // again.
      if (m_session.Generation() == generation) m_meantUp = true;
    }
    TellOwner(IMqttPushOwner::kLoggedIn);
    return true;
  }
  NotifyConnectFailed();
  return false;
}

void CMqttSyncController::RegisterAllTopics() {
  std::set<std::u16string> topics;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // A topic can be in both maps; the set sends it once. The result of the call below is unused,
    // since it is false while not connected.
    for (const auto* map : {&m_folderTopics, &m_accountTopics})
      for (const auto& [topic, entry] : *map)
        if (!topic.empty()) topics.insert(topic);
  }
  if (!topics.empty()) m_session.SubscribeTopics({topics.begin(), topics.end()});
}

void CMqttSyncController::SetOwner(IMqttPushOwner* owner) {
  // TellOwner() holds this lock during its call, so once SetOwner(nullptr) returns, the old owner
  // is no longer called and may be destroyed. The owner must not call SetOwner() from its notice.
  std::lock_guard<std::mutex> g(m_ownerLock);
  m_owner = owner;
}

void CMqttSyncController::TellOwner(IMqttPushOwner::Reason reason) {
  WriteLog(kMqttLogCategory, LogLevelInfo,
           u"CMqttSyncController::TellOwner:notices may have been missed, reason:" + Decimal(reason));
  std::lock_guard<std::mutex> g(m_ownerLock);
  if (m_owner) m_owner->OnPushNoticesMayBeMissed(reason);
}

void CMqttSyncController::NotifyConnectFailed() {
  const plat::win::Hwnd main = plat::win::FindWindow(kMainWindowClass);
  // Without a main window there is nobody to tell, and the delay below is saved as well.
  if (!main) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(kConnectFailNoticeDelayMs));
  // The record carries only its kind and no data; the error code travels in the message's first
  // parameter, where WM_COPYDATA normally has the sender's window.
  plat::win::CopyData record{kCopyDataMqttConnectFailed, 0, nullptr};
  const int code = m_session.GetLastErrorCode();
  intptr_t result = 0;
  // A main window that does not answer must not hold the engine's start.
  if (!plat::win::SendMessageTimeout(main, plat::win::kWmCopyData, static_cast<uintptr_t>(code),
                                     reinterpret_cast<intptr_t>(&record), kConnectFailNoticeTimeoutMs, &result))
    WriteLog(kMqttLogCategory, LogLevelWarning,
             u"CMqttSyncController::Connect:the main window did not take the connect failure notice, code:" +
                 Decimal(code));
}

bool CMqttSyncController::SubscribeAccountTopics() {
  std::vector<std::u16string> topics;
  {
    std::lock_guard<std::mutex> g(m_lock);
    topics.push_back(m_userId);
    // Equal ids are sent once: user "u1" with domain and tenant both "d1" gives two topics.
    if (m_domainId != m_userId) topics.push_back(m_domainId);
    if (m_tenantId != m_userId && m_tenantId != m_domainId) topics.push_back(m_tenantId);
    // Existing entries stay as they are. As the user comes first, a domain or tenant with the same
    // id does not replace the personal type.
    if (!m_accountTopics.count(m_userId)) m_accountTopics[m_userId] = {m_userId, {}, OLBRIX_FOLDER_PERSONAL};
    if (!m_accountTopics.count(m_domainId)) m_accountTopics[m_domainId] = {m_domainId, {}, 0};
    if (!m_accountTopics.count(m_tenantId)) m_accountTopics[m_tenantId] = {m_tenantId, {}, 0};
  }
  // Sent after m_lock is released. All the ids go out on each call, also those already in the map.
  return m_session.SubscribeTopics(topics);
}

// Reduces the synchronised folders to one entry for each top folder; the first one in set order
// stands for the others.
std::vector<_SYNCCONFIG_INFO> CMqttSyncController::CollectFolderKeys(const std::set<_SYNCCONFIG_INFO>& entries) {
  const std::u16string personal = plat::ToLower(u"/. Personal_Root/");
  std::vector<_SYNCCONFIG_INFO> out;
  std::set<std::u16string> tops;
  for (const auto& e : entries) {
    const std::u16string& p = e.strServerPath;
    // Folders below the personal root are left out, as their topic would be the user id. The root
    // itself is not longer than the marker and stays.
    if (p.size() > personal.size() && plat::ToLower(p).starts_with(personal)) continue;
    if (plat::EqualsNoCase(e.strResourceKey, kSharedRootKey)) {
      out.push_back(e);
      continue;
    }
    if (p.size() < 2) continue;
    const size_t first = p.find(u'/', 1);
    if (first == std::u16string::npos) continue;
    const size_t second = p.find(u'/', first + 1);
    // "/a/b/c/" and "/a/b/d/" both give "/a/b/", so only the first is kept. "/a/" has no second
    // slash to find and counts whole; "/a" was skipped above.
    const std::u16string top = second == std::u16string::npos ? p : p.substr(0, second + 1);
    if (tops.insert(top).second) out.push_back(e);
  }
  return out;
}

// Gives a topic its display name and folder type. An empty path or topic returns false and leaves
// the output untouched.
bool CMqttSyncController::MakeTopicEntry(const std::u16string& path, const std::u16string& topic,
                                         MqttTopicEntry& out) {
  if (path.empty() || topic.empty()) return false;
  out = MqttTopicEntry{topic, {}, 0};
  const std::u16string p = plat::ToLower(path);
  // Takes the name from the original path, so its case is kept: "/. Shared_Folder/Plans/x" gives
  // "Plans". A path that ends with the marker gives an empty name.
  auto nameFrom = [&](size_t at) {
    if (at >= path.size()) return std::u16string();
    const size_t end = path.find(u'/', at);
    return path.substr(at, end == std::u16string::npos ? std::u16string::npos : end - at);
  };
  struct Root {
    const char16_t* marker;
    int type;
  };
  for (const Root& r : {Root{u"/. shared_folder/", OLBRIX_FOLDER_SHARED}, Root{u"/. group_root/", OLBRIX_FOLDER_GROUP},
                        Root{u"/. public_root/", OLBRIX_FOLDER_PUBLIC}}) {
    const std::u16string marker = r.marker;
    if (p.find(marker) == std::u16string::npos) continue;
    out.type = r.type;
    out.name = nameFrom(marker.size());
    return true;
  }
  // A path without a known root keeps type 0 and is its own name.
  out.name = path;
  return true;
}

bool CMqttSyncController::BuildSharedRootTopics(std::map<std::u16string, MqttTopicEntry>& topics) {
  std::vector<SharingOwnerFolderInfo> shares;
  if (!CHVOSyncDLLInterface::GetSharedInfo(shares)) return false;
  for (const auto& s : shares) {
    // Owner "12" and share 7 give "12_7". If the list cannot be read, the map stays as it was.
    const std::u16string topic = s.ownerId + u"_" + Decimal(static_cast<int64_t>(s.shareNo));
    topics[topic] = MqttTopicEntry{topic, s.name + SharedNameSuffix(s.ownerId, s.resourceNo), OLBRIX_FOLDER_SHARED};
  }
  return true;
}

// An empty result means that the folder has no topic, because the lookup failed or its root kind
// has none. The caller must not hold m_lock, which the personal case takes.
std::u16string CMqttSyncController::ResolveFolderTopic(const _SYNCCONFIG_INFO& entry) {
  ComponentInfo info;
  if (!CHVOSyncDLLInterface::GetCompInfoByResourceKey(entry.strResourceKey, info, entry.strServerPath, nullptr))
    return {};
  std::u16string topic;
  switch (info.rootKind) {
    case OLBRIX_FOLDER_PERSONAL: {
      std::lock_guard<std::mutex> g(m_lock);
      topic = m_userId;
      break;
    }
    case OLBRIX_FOLDER_SHARED: topic = info.ownerId + u"_" + Decimal(static_cast<int64_t>(info.shareNo)); break;
    case OLBRIX_FOLDER_GROUP:
    case OLBRIX_FOLDER_PUBLIC: topic = info.ownerId; break;
    default: break;
  }
  return plat::ToLower(topic);
}

bool CMqttSyncController::BuildFolderTopicEntry(const _SYNCCONFIG_INFO& entry,
                                                std::map<std::u16string, MqttTopicEntry>& topics) {
  if (plat::EqualsNoCase(entry.strResourceKey, kSharedRootKey)) {
    // Tells AddSharedFolderTopic() that new shares have to be subscribed as they appear.
    m_sharedRootSynced = 1;
    return BuildSharedRootTopics(topics);
  }
  // A topic already stored with the folder saves the lookup and replaces an entry made earlier for
  // the same topic.
  if (!entry.strTopic.empty()) {
    MqttTopicEntry e;
    if (MakeTopicEntry(entry.strServerPath, entry.strTopic, e)) topics[entry.strTopic] = e;
    return true;
  }
  const std::u16string topic = ResolveFolderTopic(entry);
  if (topic.empty()) return false;  // the folder has no topic
  if (!topics.count(topic)) {
    MqttTopicEntry e;
    if (MakeTopicEntry(entry.strServerPath, topic, e)) topics[topic] = e;
  }
  // Stored under the folder's own key, also when another folder has already supplied the entry for
  // this topic.
  m_db.UpdateSyncLocalInfoTopic(entry.strResourceKey.c_str(), topic.c_str());
  return true;
}

bool CMqttSyncController::SubscribeFolderTopics(const std::set<_SYNCCONFIG_INFO>& entries) {
  m_sharedRootSynced = 0;
  std::map<std::u16string, MqttTopicEntry> wanted;
  // Done before m_lock is taken, since resolving a personal folder takes it too and std::mutex
  // cannot be locked twice by one thread.
  for (const auto& e : CollectFolderKeys(entries)) BuildFolderTopicEntry(e, wanted);
  std::vector<std::u16string> removed, added;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Only differences reach the broker: with topics a and b present and b and c wanted, a is
    // unsubscribed, c subscribed, and b keeps its present entry.
    for (auto it = m_folderTopics.begin(); it != m_folderTopics.end();) {
      if (wanted.count(it->first)) {
        ++it;
        continue;
      }
      removed.push_back(it->first);
      it = m_folderTopics.erase(it);
    }
    for (const auto& [topic, entry] : wanted) {
      if (m_folderTopics.count(topic)) continue;
      m_folderTopics[topic] = entry;
      added.push_back(topic);
    }
  }
  if (!removed.empty()) m_session.UnsubscribeTopics(removed);
  // With nothing new to add the result is true, even while not connected.
  return added.empty() || m_session.SubscribeTopics(added);
}

bool CMqttSyncController::Disconnect() {
  // Makes clearing the flag and raising the generation one step for Connect(). m_connectLock is
  // not taken, so this can interrupt an attempt in progress.
  std::lock_guard<std::mutex> g(m_upLock);
  m_meantUp = false;
  return m_session.Disconnect();
}

bool CMqttSyncController::Reconnect() {
  std::lock_guard<std::mutex> connecting(m_connectLock);
  // Runs only after a successful Connect() that no Disconnect() has followed.
  if (!m_meantUp.load()) return false;
  if (m_session.IsConnected()) return true;
  std::u16string userId, cookie;
  {
    std::lock_guard<std::mutex> g(m_lock);
    userId = m_userId;
    cookie = m_cookie;
  }
  // Clears what is left of the old connection. This raises the generation itself, so the number
  // must be read after it.
  m_session.Disconnect();
  // A Disconnect or the controller's end from here on wins over the attempt.
  const uint64_t generation = m_session.Generation();
  // A Disconnect() between the first test and the reading of the generation is already part of
  // that number and would go unnoticed; the flag reveals it.
  if (!m_meantUp.load()) return false;
  return m_session.Connect(userId, cookie, generation);
}

void CMqttSyncController::SetAccessRestricted(int flag) { m_handler.SetAccessRestricted(flag); }

bool CMqttSyncController::FindTopicEntry(const std::u16string& topic, MqttTopicEntry& out) {
  std::lock_guard<std::mutex> g(m_lock);
  // Folder entries win over account entries with the same topic. The match is exact, including
  // case, and the caller gets a copy.
  for (const auto* map : {&m_folderTopics, &m_accountTopics}) {
    auto it = map->find(topic);
    if (it == map->end()) continue;
    out = it->second;
    return true;
  }
  return false;
}

// Returns true also when there is nothing to do: the shared root is not synchronised, the lookup
// fails or the folder is not a shared one.
bool CMqttSyncController::AddSharedFolderTopic(const std::u16string& resourceKey, const std::u16string& folderName) {
  if (m_sharedRootSynced.load() == 0) return true;  // shared folders have their topics one by one
  ComponentInfo info;
  if (!CHVOSyncDLLInterface::GetCompInfoByResourceKey(resourceKey, info, {}, nullptr) ||
      info.rootKind != OLBRIX_FOLDER_SHARED)
    return true;
  const std::u16string topic = plat::ToLower(info.ownerId + u"_" + Decimal(static_cast<int64_t>(info.shareNo)));
  const MqttTopicEntry entry{topic, folderName + SharedNameSuffix(info.ownerId, info.resourceNo),
                             OLBRIX_FOLDER_SHARED};
  {
    std::lock_guard<std::mutex> g(m_lock);
    // An existing account entry is kept, while the folder entry is overwritten, so it takes the
    // new name.
    if (!m_accountTopics.count(topic)) m_accountTopics[topic] = entry;
    // Kept also while not connected: the client subscribes it once it is.
    m_folderTopics[topic] = entry;
  }
  // False while not connected, although the topic stays registered.
  return m_session.Subscribe(topic);
}

// Removes the first folder entry with this name, ignoring case, and returns true even if there is
// none.
bool CMqttSyncController::RemoveFolderTopic(const std::u16string& name) {
  std::lock_guard<std::mutex> g(m_lock);
  for (auto it = m_folderTopics.begin(); it != m_folderTopics.end(); ++it) {
    if (!plat::EqualsNoCase(it->second.name, name)) continue;
    if (!it->second.topic.empty()) m_session.Unsubscribe(it->second.topic);  // only queues work in the client
    m_folderTopics.erase(it);
    break;
  }
  return true;
}

// Changes only the name, which RemoveFolderTopic() searches by; the subscription stays. An unknown
// topic changes nothing.
void CMqttSyncController::UpdateTopicEntry(const std::u16string& topic, const std::u16string& newName) {
  std::lock_guard<std::mutex> g(m_lock);
  for (auto& [key, entry] : m_folderTopics) {
    if (!plat::EqualsNoCase(entry.topic, topic)) continue;
    entry.name = newName;
    return;
  }
}

// Returns a copy, so the caller can walk through it without the lock while topics change.
std::map<std::u16string, MqttTopicEntry> CMqttSyncController::FolderTopics() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_folderTopics;
}

std::map<std::u16string, MqttTopicEntry> CMqttSyncController::AccountTopics() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_accountTopics;
}
