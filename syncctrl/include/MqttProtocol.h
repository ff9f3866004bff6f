#pragma once
// The push broker's messages as the sync engine reads them: drive messages
// (a change on the server, a share, a lock, a kick-out ...) and update
// messages (any topic holding "drive.win.did."), the parser that turns a
// topic and a JSON payload into one of them, and the two name tables that
// turn the payload's texts into notice kinds and detail actions.
//
// Parsing runs on the MQTT client's event-loop thread; the name tables are
// read-only and may be looked up from any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Log category of the push notification session's lines.
inline constexpr int32_t kMqttLogCategory = 19;

// Bounds of one message: its payload, the entries of each list of a drive
// message, and the length of one of its names (a list entry, or a name or
// path of its "detail"). A message beyond one is refused with an Error line.
inline constexpr size_t kMaxPushPayloadBytes = 4u << 20;
inline constexpr size_t kMaxPushListEntries = 10000;
inline constexpr size_t kMaxPushNameUnits = 32767;
// The longest payload the Info line of a message holds whole; a longer one
// is cut there, with its size.
inline constexpr size_t kMaxLoggedPayloadBytes = 2048;

// Notice kinds (the payload's "action").
enum MqttNotiKind : int32_t {
  kNotiUpdateSync = 0,           // "ADDON_NOTI_update_sync" (also every unknown name)
  kNotiUpdateShareFolder = 1,    // "ADDON_NOTI_update_share_folder"
  kNotiRemoveShareFolder = 2,    // "ADDON_NOTI_remove_share_folder"
  kNotiResourceSync = 3,         // "ADDON_NOTI_resource_sync"
  kNotiGroupUpdate = 4,          // "ADDON_NOTI_group_update"
  kNotiPublicGroupUpdate = 5,    // "ADDON_NOTI_public_group_update"
  kNotiUpdateQuota = 6,          // "ADDON_NOTI_update_quota"
  kNotiKickout = 7,              // "ADDON_NOTI_kickout"
  kNotiUntranslated = 8,         // no name: a notice before translation
  kNotiUpdateConfig = 9,         // "ADDON_NOTI_update_config"
  kNotiLct = 10,                 // "ADDON_NOTI_lct"
};

// Detail actions (the payload's "detail"."actionName").
enum MqttDetailAction : int32_t {
  kDetailNone = 0,               // also every unknown name
  kDetailFileLock = 1,           // "fileLock"
  kDetailFileUnLock = 2,         // "fileUnLock"
  kDetailSharedFolder = 3,       // "sharedFolder"
  kDetailCancelShared = 4,       // "cancelShared"
  kDetailChangeAuth = 5,         // "changeAuth"
  kDetailFolderChange = 6,       // no name: folder changes of shared, group and public folders
  kDetailRename = 7,             // "rename"
  kDetailMove = 8,               // "move"
  kDetailSharedRootRename = 9,   // "sharedRootRename"
};

// The notice-kind table at `name` (exact letter case); 0 for a name not in it.
int32_t LookupNotiKind(const std::u16string& name);
// The detail-action table at `name` (exact letter case); 0 for a name not in it.
int32_t LookupDetailAction(const std::u16string& name);

// "detail" of a drive message.
struct Detail {
  std::u16string userName;       // "userName"
  std::u16string actionName;     // "actionName"
  std::u16string resourceName;   // "resourceName"
  std::u16string targetSrc;      // "targetSrc"
  std::u16string targetDst;      // "targetDst"
  std::u16string autoLogin;      // "auto-login"
  std::u16string kickoutReason;  // "kickoutReason"
  int32_t kickoutCode = 0;       // "kickoutCode"
};

class CMqttBaseMsg {
 public:
  virtual ~CMqttBaseMsg();
  virtual void SetTopic(const std::u16string& topic);
  virtual std::u16string GetTopic() const;

 protected:
  std::u16string m_topic;
};

// A message on an update topic; its content is not used.
class CMqttUpdateMsg : public CMqttBaseMsg {};

// A drive message.
class CMqttMessage : public CMqttBaseMsg {
 public:
  void SetAction(const std::u16string& v) { m_action = v; }
  const std::u16string& GetAction() const { return m_action; }
  void SetOwnerId(const std::u16string& v) { m_ownerId = v; }
  const std::u16string& GetOwnerId() const { return m_ownerId; }
  void SetClientKey(const std::u16string& v) { m_clientKey = v; }
  const std::u16string& GetClientKey() const { return m_clientKey; }
  void SetData(const std::u16string& v) { m_data = v; }
  const std::u16string& GetData() const { return m_data; }

  void AddTarget(const std::u16string& v) { m_targets.Add(v); }
  void AddTargetPath(const std::u16string& v) { m_targetPaths.Add(v); }
  void AddTargetId(const std::u16string& v) { m_targetIds.push_back(v); }
  // The first element, removed from its list (empty when the list is empty);
  // constant time, so that a message is taken apart in time linear in its
  // number of targets.
  std::u16string PopTarget() { return m_targets.Pop(); }
  std::u16string PopTargetPath() { return m_targetPaths.Pop(); }
  bool HasTarget() const { return !m_targets.Empty(); }
  bool HasTargetPath() const { return !m_targetPaths.Empty(); }
  // The elements not yet popped.
  std::vector<std::u16string> GetTargets() const { return m_targets.Rest(); }
  std::vector<std::u16string> GetTargetPaths() const { return m_targetPaths.Rest(); }
  const std::vector<std::u16string>& GetTargetIds() const { return m_targetIds; }
  // True when both carry the same notice: the same topic, action, owner,
  // client key, data, detail, target ids, and the same targets and target
  // paths not yet popped.
  bool SameNotice(const CMqttMessage& other) const;

  // Stores a copy (the shared record is made on first use, overwritten later).
  void SetDetail(const Detail& detail);
  // Empty when the payload had no "detail" (or a null one).
  const std::shared_ptr<Detail>& GetDetail() const { return m_detail; }

 private:
  // A list taken from its front.
  class PoppedList {
   public:
    void Add(const std::u16string& v) { m_items.push_back(v); }
    std::u16string Pop();
    bool Empty() const { return m_next >= m_items.size(); }
    std::vector<std::u16string> Rest() const;
    bool SameRest(const PoppedList& other) const;

   private:
    std::vector<std::u16string> m_items;
    size_t m_next = 0;  // the first element not popped
  };

  std::u16string m_action;
  std::u16string m_ownerId;
  PoppedList m_targets;
  PoppedList m_targetPaths;
  std::vector<std::u16string> m_targetIds;
  std::u16string m_clientKey;
  std::u16string m_data;
  std::shared_ptr<Detail> m_detail;
};

// Holds no state.
class CMqttProtocol {
 public:
  virtual ~CMqttProtocol();

  // A CMqttUpdateMsg for a topic holding "drive.win.did.", else a
  // CMqttMessage; `out` receives the message also when parsing failed. True
  // when the payload was accepted; `overBounds` (when given) tells a message
  // refused for one of the bounds above.
  bool ParseMessage(const std::string& topic, const std::string& payload, std::shared_ptr<CMqttBaseMsg>& out,
                    bool* overBounds = nullptr);
  // Any valid JSON text is accepted.
  bool ParseMqttUpdateMsg(const std::string& payload, CMqttUpdateMsg& msg);
  // A JSON object; the known keys fill the message.
  bool ParseMqttDriveMessage(const std::string& payload, CMqttMessage& msg, bool* overBounds = nullptr);
};
