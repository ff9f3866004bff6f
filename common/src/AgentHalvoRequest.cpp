// The clients of the main program's and the thumbnail program's pipes.
#include <cstring>
#include <new>

#include "AgentRequest.h"
#include "PerformanceLog.h"

// ---- CHalvoAgentRequest ------------------------------------------------------------------------

CHalvoAgentRequest::CHalvoAgentRequest() {
  PerformanceScope scope(u"CHalvoAgentRequest::CHalvoAgentRequest");
  // The sender kind and pipe name are set once here; the request methods below pass neither, they
  // only choose a command id and a body.
  m_nSenderKind = kAgentSenderMain;
  SetPipeName(kMainAgentPipeName);
}

CHalvoAgentRequest::~CHalvoAgentRequest() = default;

// Shared path of this class's requests: builds the message, sends it and, when the caller gives an
// answer buffer, copies the answer's body there. Returns kAgentOk, kAgentNoMemory or
// kAgentExchangeFailed. The caller's buffer is written only on kAgentOk, so defaults set
// beforehand survive a failure.
int CHalvoAgentRequest::Exchange(uint32_t id, uint32_t status, const void* body, uint32_t bodyLength,
                                 void* answerBody, uint32_t answerBodySize) {
  uint32_t total = 0;
  auto msg = BuildMessage(id, status, body, bodyLength, &total);
  if (!msg) return kAgentNoMemory;
  // SendRequest reports failure as non-zero, hence the inverted-looking choice. Without an answer
  // buffer, kAgentOk tells only that the request went through, not what the receiver did with it.
  if (!answerBody)
    return SendRequest(msg.get(), total, 0, nullptr, nullptr, true) ? kAgentExchangeFailed : kAgentOk;
  // The answer arrives with its header in front, so the scratch buffer is larger than the
  // caller's: a 4-byte answer needs kAgentHeaderSize + 4 bytes. The trailing () zeroes it, so
  // bytes that are not filled in reach the caller as 0.
  std::unique_ptr<uint8_t[]> answer(new (std::nothrow) uint8_t[kAgentHeaderSize + answerBodySize]());
  if (!answer) return kAgentNoMemory;
  uint32_t size = kAgentHeaderSize + answerBodySize;
  if (SendRequest(msg.get(), total, 1, answer.get(), &size, true)) return kAgentExchangeFailed;
  // Skips the header and copies the full answerBodySize, so the caller's buffer must really have
  // that many bytes.
  std::memcpy(answerBody, answer.get() + kAgentHeaderSize, answerBodySize);
  return kAgentOk;
}

namespace {

// A list of paths in 2096-byte entries.
std::vector<uint8_t> ItemEntries(const std::vector<std::u16string>& items) {
  // One zeroed block holds the fixed-size entries back to back: with three paths it is 6288 bytes
  // and the third starts at offset 4192. The limit given to CopyAgentText is in UTF-16 units,
  // hence the division by 2.
  std::vector<uint8_t> out(items.size() * kAgentItemEntrySize, 0);
  for (size_t i = 0; i < items.size(); ++i)
    CopyAgentText(reinterpret_cast<char16_t*>(out.data() + i * kAgentItemEntrySize), kAgentItemEntrySize / 2,
                  items[i].c_str(), items[i].size());
  return out;
}

PIPE_PATH_WITH_VALUE PathBody(const char16_t* path, int32_t value) {
  PIPE_PATH_WITH_VALUE body;
  // Clears the whole structure first, so the unused tail of the path and any padding go over the
  // pipe as zeros rather than as leftover stack bytes.
  std::memset(&body, 0, sizeof body);
  CopyAgentText(body.path, 1024, path);
  body.value = value;
  return body;
}

}  // namespace

// The path travels with value 1, where the other path queries here send 0. `info` may be null and
// changes only on success.
int CHalvoAgentRequest::SendToRequestShareInfo(const char16_t* path, PIPE_SHARE_INFO* info) {
  PIPE_PATH_WITH_VALUE body = PathBody(path, 1);
  auto answer = std::make_unique<PIPE_SHARE_INFO>();
  int r = Exchange(PCMD_HALVO_SHARE_INFO, 0, &body, sizeof body, answer.get(), sizeof *answer);
  if (r == kAgentOk && info) std::memcpy(info, answer.get(), sizeof *info);
  return r;
}

int CHalvoAgentRequest::SendShlExtShareAction(const PIPE_SHARE_ACTION& action) {
  return Exchange(PCMD_HALVO_SHARE_ACTION, 0, &action, sizeof action, nullptr, 0);
}

int CHalvoAgentRequest::SendShlExtAddonAction(int32_t context, int32_t action,
                                              const std::vector<std::u16string>& items) {
  // Checked before anything is allocated. The product is computed in 64 bits so that a huge item
  // count cannot wrap around in a 32-bit build and pass the test.
  if (items.size() * static_cast<uint64_t>(kAgentItemEntrySize) + sizeof(PIPE_ADDON_ACTION) + kAddonActionPadding >
      kAgentMaxBody)
    return kAgentExchangeFailed;
  std::vector<uint8_t> entries = ItemEntries(items);
  // Body layout: this head, the entries, then kAddonActionPadding zero bytes. The head carries
  // both the item count and the entry bytes, so two items give 2 and 4192.
  PIPE_ADDON_ACTION head{context, action, static_cast<int32_t>(items.size()), static_cast<int32_t>(entries.size())};
  std::vector<uint8_t> body(sizeof head + entries.size() + kAddonActionPadding, 0);
  std::memcpy(body.data(), &head, sizeof head);
  if (!entries.empty()) std::memcpy(body.data() + sizeof head, entries.data(), entries.size());
  return Exchange(PCMD_HALVO_ADDON_ACTION, 0, body.data(), static_cast<uint32_t>(body.size()), nullptr, 0);
}

int CHalvoAgentRequest::SendSyncIdentKey(const uint8_t* key, int32_t length) {
  PerformanceScope scope(u"CHalvoAgentRequest::SendSyncIdentKey");
  // This test comes before the null check, so a null key with length 20 is refused too, while a
  // null key with length 16 goes out as an empty one.
  if (length > 16) return kAgentNotHandled;  // a key over 16 bytes: nothing sent
  PIPE_SYNC_IDENT_KEY body;
  std::memset(&body, 0, sizeof body);
  // A negative length or a null key becomes length 0, and the request is still sent, with an
  // all-zero key field.
  if (length < 0 || !key) length = 0;
  body.length = length;
  if (length) std::memcpy(body.key, key, length);
  return Exchange(PCMD_HALVO_SYNC_IDENT_KEY, 0, &body, sizeof body, nullptr, 0);
}

int CHalvoAgentRequest::SendShlExtQueryLoginInfo(int32_t* state, std::u16string* account) {
  PIPE_LOGIN_STATE answer;
  int r = Exchange(PCMD_HALVO_QUERY_LOGIN_INFO, 0, nullptr, 0, &answer, sizeof answer);
  if (r) return r;
  if (state) *state = answer.state;
  // The length is limited to the 64 units of the field.
  if (account) account->assign(answer.account, AgentTextLength(answer.account, 64));
  return kAgentOk;
}

int CHalvoAgentRequest::SendCancelConnection(uint16_t value, bool flag, int32_t* result) {
  PIPE_CANCEL_CONNECTION body;
  std::memset(&body, 0, sizeof body);
  body.result = 5;
  body.flag = flag ? 1 : 0;
  body.value = value;
  PIPE_CANCEL_CONNECTION answer = body;
  int r = Exchange(PCMD_HALVO_CANCEL_CONNECTION, kAgentStatusFailed, &body, sizeof body, &answer, sizeof answer);
  // Unlike the other queries, this one writes the out argument on failure too: the caller then
  // gets 5, the same value the request carried in its result field.
  if (result) *result = r ? 5 : answer.result;
  return r;
}

int CHalvoAgentRequest::SendToHalvoGetDiskInfo(PIPE_DISK_INFO* info) {
  PIPE_DISK_INFO body;
  std::memset(&body, 0, sizeof body);
  PIPE_DISK_INFO answer;
  // The request body is a zeroed record of the same type as the answer.
  int r = Exchange(PCMD_HALVO_DISK_INFO, kAgentStatusFailed, &body, sizeof body, &answer, sizeof answer);
  if (r == kAgentOk && info) *info = answer;
  return r;
}

int CHalvoAgentRequest::SendHasTargetFileLink(const char16_t* path, int32_t* result) {
  PIPE_PATH_WITH_VALUE body = PathBody(path, 0);
  int32_t answer = 0;
  // Sends only the path field, 1024 units or 2048 bytes; the value behind it stays out of the
  // message.
  int r = Exchange(PCMD_HALVO_HAS_FILE_LINK, 0, body.path, 2048, &answer, 4);
  if (r == kAgentOk && result) *result = answer;
  return r;
}

int CHalvoAgentRequest::SendConfigSyncSetting() {
  PerformanceScope scope(u"CHalvoAgentRequest::SendConfigSyncSetting");
  return Exchange(PCMD_HALVO_CONFIG_SYNC_SETTING, 0, nullptr, 0, nullptr, 0);
}

int CHalvoAgentRequest::GetPersonalOffState(int32_t* value) {
  int32_t body = 0, answer = 0;
  int r = Exchange(PCMD_HALVO_PERSONAL_OFF_STATE, 0, &body, 4, &answer, 4);
  if (r == kAgentOk && value) *value = answer;
  return r;
}

int CHalvoAgentRequest::GetIsWebOffice(int32_t* value) {
  int32_t body = 0, answer = 0;
  int r = Exchange(PCMD_HALVO_IS_WEB_OFFICE, 0, &body, 4, &answer, 4);
  if (r == kAgentOk && value) *value = answer;
  return r;
}

int CHalvoAgentRequest::ChangeOlbrixDriveFolderIcon(const char16_t* path, int32_t value) {
  PerformanceScope scope(u"CHalvoAgentRequest::ChangeOlbrixDriveFolderIcon");
  PIPE_PATH_WITH_VALUE body = PathBody(path, value);
  return Exchange(PCMD_HALVO_DRIVE_FOLDER_ICON, 0, &body, sizeof body, nullptr, 0);
}

int CHalvoAgentRequest::ShowConfigSyncSettingDlg() {
  return Exchange(PCMD_HALVO_SHOW_SYNC_SETTING_DLG, 0, nullptr, 0, nullptr, 0);
}

int CHalvoAgentRequest::SendToRequestServiceInfo(PIPE_SERVICE_INFO* info) {
  PIPE_SERVICE_INFO answer{0, 0};
  int r = Exchange(PCMD_HALVO_SERVICE_INFO, 0, nullptr, 0, &answer, sizeof answer);
  if (r == kAgentOk && info) *info = answer;
  return r;
}

int CHalvoAgentRequest::SendToRequestSharedFolderUseVersionInfo(const char16_t* path, int32_t* value) {
  PIPE_PATH_WITH_VALUE body = PathBody(path, 0);
  int32_t answer = 0;
  // Here the whole structure is sent, value included, unlike SendHasTargetFileLink and
  // SendIsMalware, which send the path alone.
  int r = Exchange(PCMD_HALVO_SHARED_FOLDER_USE_VERSION, 0, &body, sizeof body, &answer, 4);
  if (r == kAgentOk && value) *value = answer;
  return r;
}

int CHalvoAgentRequest::SendIsMalware(const char16_t* path, int32_t* result) {
  PIPE_PATH_WITH_VALUE body = PathBody(path, 0);
  int32_t answer = 0;
  int r = Exchange(PCMD_HALVO_IS_MALWARE, 0, body.path, 2048, &answer, 4);
  if (r == kAgentOk && result) *result = answer;
  return r;
}

int CHalvoAgentRequest::SendLockInfo(const std::vector<std::u16string>& paths, PIPE_RES_LOCK_INFO* result) {
  // Same 64-bit size check as in SendShlExtAddonAction, with this request's own head and padding.
  if (paths.size() * static_cast<uint64_t>(kAgentItemEntrySize) + sizeof(PIPE_LOCK_QUERY) + kLockQueryPadding >
      kAgentMaxBody)
    return kAgentExchangeFailed;
  std::vector<uint8_t> entries = ItemEntries(paths);
  PIPE_LOCK_QUERY head{static_cast<int32_t>(paths.size()), static_cast<int32_t>(entries.size())};
  std::vector<uint8_t> body(sizeof head + entries.size() + kLockQueryPadding, 0);
  std::memcpy(body.data(), &head, sizeof head);
  // An empty list still sends head and padding; the copy is skipped because an empty vector's
  // data() may be null.
  if (!entries.empty()) std::memcpy(body.data() + sizeof head, entries.data(), entries.size());
  PIPE_RES_LOCK_INFO answer{0, 0, 0};
  int r = Exchange(PCMD_HALVO_LOCK_INFO, 0, body.data(), static_cast<uint32_t>(body.size()), &answer, sizeof answer);
  if (r == kAgentOk && result) *result = answer;
  return r;
}

int CHalvoAgentRequest::ChangeFolderIcon(const char16_t* path, const uint8_t* record) {
  PerformanceScope scope(u"CHalvoAgentRequest::ChangeFolderIcon");
  auto body = std::make_unique<PIPE_FOLDER_ICON>();
  std::memset(body.get(), 0, sizeof *body);
  CopyAgentText(body->path, 1024, path);
  // `record` must point to kFolderIconRecordSize bytes; null leaves that part zero.
  if (record) std::memcpy(body->record, record, kFolderIconRecordSize);
  return Exchange(PCMD_HALVO_FOLDER_ICON, 0, body.get(), sizeof *body, nullptr, 0);
}

int CHalvoAgentRequest::GetThumbNeedLoginInfo(PIPE_THUMB_LOGIN_INFO* info) {
  auto answer = std::make_unique<PIPE_THUMB_LOGIN_INFO>();
  int r = Exchange(PCMD_HALVO_THUMB_LOGIN_INFO, 0, nullptr, 0, answer.get(), sizeof *answer);
  if (r == kAgentOk && info) std::memcpy(info, answer.get(), sizeof *info);
  return r;
}

int CHalvoAgentRequest::GetAccessRestrictionStatus(int32_t* restricted) {
  int32_t answer = 0;
  int r = Exchange(PCMD_HALVO_ACCESS_RESTRICTION_STATUS, 0, nullptr, 0, &answer, 4);
  if (r == kAgentOk && restricted) *restricted = answer;
  return r;
}

int CHalvoAgentRequest::ShowAccessRestrictionWindow() {
  return Exchange(PCMD_HALVO_SHOW_ACCESS_RESTRICTION, 0, nullptr, 0, nullptr, 0);
}

// ---- CHVOThumbAgentRequest -------------------------------------------------------------------

CHVOThumbAgentRequest::CHVOThumbAgentRequest() {
  m_nSenderKind = kAgentSenderMain;
  SetPipeName(kThumbnailAgentPipeName);
}

CHVOThumbAgentRequest::~CHVOThumbAgentRequest() = default;

// Counterpart of CHalvoAgentRequest::Exchange for requests without an answer: the status is fixed
// to kAgentStatusRequest and the last SendRequest argument is false instead of true.
int CHVOThumbAgentRequest::Send(uint32_t id, const void* body, uint32_t bodyLength) {
  uint32_t total = 0;
  auto msg = BuildMessage(id, kAgentStatusRequest, body, bodyLength, &total);
  if (!msg) return kAgentNoMemory;
  return SendRequest(msg.get(), total, 0, nullptr, nullptr, false) ? kAgentExchangeFailed : kAgentOk;
}

int CHVOThumbAgentRequest::SendLoginInfo(const PIPE_LOGIN_INFO& info) {
  return Send(PCMD_THUMB_LOGIN_INFO, &info, sizeof info);
}

int CHVOThumbAgentRequest::SendLogout() { return Send(PCMD_THUMB_LOGOUT, nullptr, 0); }

// The body is the single byte of the parameter itself, which lives until Send returns.
int CHVOThumbAgentRequest::SendKeepAlive(uint8_t value) { return Send(PCMD_THUMB_KEEP_ALIVE, &value, 1); }
