#pragma once
// The push controller of the sync engine: holds the signed-in identity and
// cookie, owns the push handler, connects the push session at engine start
// (telling the main program of a failed connect), subscribes the account
// topics and one topic per synchronised top-level folder, keeps the topic
// entries that tell the handler which root and folder a notice's topic
// belongs to, follows share notices, reconnects and disconnects.
//
// The session is meant to be up from a successful Connect until Disconnect
// (or the controller's end); while it is, the handler reconnects after every
// failure. Every topic of both maps stays registered with the client across
// outages and reconnects; a Connect that makes a new client registers them
// with it again, unless the user changed: then both maps start empty.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "MqttMessageSyncHandler.h"
#include "MqttSession.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"

// What a topic stands for: the folder's name under its root (shared folders
// with their "@" suffix) and its folder type (0 other, 1 personal, 2 shared,
// 3 group, 4 public).
struct MqttTopicEntry {
  std::u16string topic;
  std::u16string name;
  int type = 0;
};

// The owner of the push controller, told when notices may have been missed:
// the broker keeps nothing for a client that was away (a clean session), so
// only a listing finds the changes of that time. Each call is one request to
// list again (a rebuild of the engine's view of the server).
//
// Called on the thread that called Connect (kLoggedIn, after the connect
// succeeded) or on the MQTT client's event-loop thread (kReconnected, once
// per accepted connection after a loss; kNoticeDropped, once per refused
// message), one call at a time. The owner must return quickly, and must not
// call SetOwner, Connect, Disconnect or the destructor from within the call.
class IMqttPushOwner {
 public:
  enum Reason : int {
    kReconnected = 1,    // the connection came back after it was lost
    kLoggedIn = 2,       // a login's connect succeeded
    kNoticeDropped = 3,  // a message beyond the bounds of a notice was refused
  };
  virtual void OnPushNoticesMayBeMissed(Reason reason) = 0;

 protected:
  ~IMqttPushOwner() = default;
};

// How long a failed connect's notice to the main program may wait for it.
inline constexpr uint32_t kConnectFailNoticeTimeoutMs = 5000;
// The pause before that notice.
inline constexpr uint32_t kConnectFailNoticeDelayMs = 1000;

class CMqttSyncController {
 public:
  // The engine's controller, over the process's push session.
  static CMqttSyncController& Instance();
  // A controller over the given session (tests).
  explicit CMqttSyncController(CMqttSession& session);
  // Ends a reconnect (its attempt in progress too), disconnects a connected
  // session, then ends the handler's threads.
  ~CMqttSyncController();
  CMqttSyncController(const CMqttSyncController&) = delete;
  CMqttSyncController& operator=(const CMqttSyncController&) = delete;

  bool Connect(const std::u16string& userId, const std::u16string& domainId, const std::u16string& tenantId,
               const std::u16string& clientKey, const std::u16string& cookie);
  bool SubscribeAccountTopics();
  bool SubscribeFolderTopics(const std::set<_SYNCCONFIG_INFO>& entries);
  bool Disconnect();
  // Connects again with the last login (a session already connected is kept);
  // true when connected. Nothing while the session is not meant to be up.
  bool Reconnect();
  void SetAccessRestricted(int flag);

  // The owner told of missed notices (null: nobody); after SetOwner returns
  // the previous owner is not called any more.
  void SetOwner(IMqttPushOwner* owner);
  void TellOwner(IMqttPushOwner::Reason reason);
  // From a successful Connect until Disconnect.
  bool IsMeantUp() const { return m_meantUp.load(); }

  bool FindTopicEntry(const std::u16string& topic, MqttTopicEntry& out);
  bool AddSharedFolderTopic(const std::u16string& resourceKey, const std::u16string& folderName);
  bool RemoveFolderTopic(const std::u16string& name);
  void UpdateTopicEntry(const std::u16string& topic, const std::u16string& newName);

  // The entries that get folder topics, in set order: personal-root items
  // none, "sharedroot" always, else the first item of each top-level folder.
  static std::vector<_SYNCCONFIG_INFO> CollectFolderKeys(const std::set<_SYNCCONFIG_INFO>& entries);
  // The entry of a folder topic from the folder's server path; false for an
  // empty path or topic.
  static bool MakeTopicEntry(const std::u16string& path, const std::u16string& topic, MqttTopicEntry& out);

  CMqttMessageSyncHandler& Handler() { return m_handler; }
  CMqttSession& Session() { return m_session; }
  // Copies of the two maps (tests, diagnostics).
  std::map<std::u16string, MqttTopicEntry> FolderTopics();
  std::map<std::u16string, MqttTopicEntry> AccountTopics();
  bool IsSharedRootSynced() const { return m_sharedRootSynced.load() != 0; }

 private:
  bool BuildFolderTopicEntry(const _SYNCCONFIG_INFO& entry, std::map<std::u16string, MqttTopicEntry>& topics);
  bool BuildSharedRootTopics(std::map<std::u16string, MqttTopicEntry>& topics);
  std::u16string ResolveFolderTopic(const _SYNCCONFIG_INFO& entry);
  void NotifyConnectFailed();
  void RegisterAllTopics();

  CMqttSession& m_session;
  std::u16string m_userId;
  std::u16string m_domainId;
  std::u16string m_tenantId;
  std::u16string m_cookie;  // in memory only; never logged or stored
  CMqttMessageSyncHandler m_handler;
  CSyncLogInfo m_db;
  std::map<std::u16string, MqttTopicEntry> m_folderTopics;
  std::map<std::u16string, MqttTopicEntry> m_accountTopics;
  std::mutex m_lock;  // guards both maps and the identity above
  std::atomic<int> m_sharedRootSynced{0};
  std::atomic<bool> m_meantUp{false};
  std::mutex m_upLock;       // m_meantUp's changes with the session's Disconnect
  std::mutex m_connectLock;  // one Connect or Reconnect at a time
  std::mutex m_ownerLock;    // guards m_owner; held during its call
  IMqttPushOwner* m_owner = nullptr;
};
