// The main program's agent server (type 0).
#include <cstring>
#include <memory>
#include <new>

#include "AgentBody.h"
#include "AgentServer.h"
#include "AgentTrace.h"
#include "PlistConfig.h"

// Turns each frame the base server has received whole into a call on the sink, and the sink's
// result into an answer. The base calls OnPipeMsg on a connection's thread, one message at a time;
// a handler checks the body length before it reads the body, then calls the sink. Answers are
// either a new frame built by Answer or the request buffer edited in place and passed to
// WriteReply. Both only store the bytes: the base sends them after the handler has returned, so
// sink calls must finish before their results are stored.
CHalvoAgentServer::CHalvoAgentServer(int32_t hostValue, IHalvoReqEvent* sink) : CAgentServer(hostValue, sink) {}

void CHalvoAgentServer::InitPipeName() {
  // If the name ends up empty, StartNamedPipeServer returns false before it creates a pipe.
  std::u16string name = ReadPlistValue(u"CommAgent", u"MainAppPipe", u"");
  CopyAgentText(m_szPipeName, 1024, name.c_str(), name.size());
}

void CHalvoAgentServer::OnPipeMsg(uint32_t id, uint8_t* message) {
  auto* header = reinterpret_cast<PIPE_MSG_HEADER*>(message);
  uint8_t* body = message + kAgentHeaderSize;
  const uint32_t sender = header->sender;
  IHalvoReqEvent* sink = Sink();
  switch (id) {
    case PCMD_HALVO_SHARE_INFO: {
      // The length check comes before the sink test, so a short frame is logged even when no sink
      // is set. It must also precede AgentBodyText, which writes a NUL into unit 1023 of the body.
      if (!HasBody(message, sizeof(PIPE_PATH_WITH_VALUE)) || !sink) return;
      const char16_t* path = AgentBodyText(body, 0, 1024);
      auto info = std::make_unique<PIPE_SHARE_INFO>();
      // The whole struct goes to the client, so fields the sink leaves alone arrive as zero rather
      // than as old heap bytes.
      std::memset(info.get(), 0, sizeof *info);
      sink->OnRequestShareInfo(id, sender, path, info.get());
      Answer(PCMD_HALVO_SHARE_INFO_ANSWER, kAgentSenderMain, kAgentStatusHandled, info.get(), sizeof *info);
      return;
    }
    case PCMD_HALVO_SHARE_ACTION: {
      if (!HasBody(message, sizeof(PIPE_SHARE_ACTION)) || !sink) return;
      // Called only for its side effect: the sink gets the raw struct, so its path must be
      // terminated in place first.
      AgentBodyText(body, offsetof(PIPE_SHARE_ACTION, path), 1024);
      sink->OnShlExtShareAction(id, sender, reinterpret_cast<const PIPE_SHARE_ACTION*>(body));
      return;
    }
    case PCMD_HALVO_ADDON_ACTION: {
      if (!HasBody(message, sizeof(PIPE_ADDON_ACTION))) return;
      PIPE_ADDON_ACTION head;
      std::memcpy(&head, body, sizeof head);
      // Head plus length must lie inside the body, and count entries must fit in length: with a
      // length of three entry sizes, a count of 3 passes and 4 is refused. Negative values are
      // refused too.
      if (!AgentItemListFits(head.count, head.length, sizeof head, BodyLength(message), kAgentItemEntrySize)) {
        RefuseFrame(id);
        return;
      }
      // The sink gets the body itself, not the copied head, because the list follows the head
      // there.
      if (sink) sink->OnShlExtAddonAction(id, sender, reinterpret_cast<const PIPE_ADDON_ACTION*>(body));
      return;
    }
    case PCMD_HALVO_SYNC_IDENT_KEY: {
      if (!HasBody(message, sizeof(PIPE_SYNC_IDENT_KEY))) return;
      int32_t length;
      std::memcpy(&length, body, 4);
      // Lengths 0 to 16 pass; -1 or 17 is logged and never reaches the sink.
      if (length < 0 || length > 16) {
        RefuseFrame(id);
        return;
      }
      if (sink) sink->OnSyncIdentKey(id, sender, reinterpret_cast<const PIPE_SYNC_IDENT_KEY*>(body));
      return;
    }
    case PCMD_HALVO_QUERY_LOGIN_INFO: {
      if (!sink) return;
      PIPE_LOGIN_STATE state;
      std::memset(&state, 0, sizeof state);
      sink->OnShlExtQueryLoginInfo(id, sender, &state);
      Answer(id, kAgentSenderMain, kAgentStatusHandled, &state, sizeof state);
      return;
    }
    case PCMD_HALVO_CANCEL_CONNECTION:
      if (!HasBody(message, sizeof(PIPE_CANCEL_CONNECTION))) return;
      _OnPipeMsgCancelConnection(message);
      return;
    case PCMD_HALVO_DISK_INFO:
      if (!HasBody(message, sizeof(PIPE_DISK_INFO))) return;
      _OnPipeMsgCapacityInfo(message);
      return;
    case PCMD_HALVO_HAS_FILE_LINK: {
      // 2048 bytes are the 1024 two-byte units that AgentBodyText terminates below.
      if (!HasBody(message, 2048) || !sink) return;
      int32_t result = sink->OnHasTargetFileLink(id, sender, AgentBodyText(body, 0, 1024));
      Answer(id, kAgentSenderMain, kAgentStatusHandled, &result, 4);
      return;
    }
    case PCMD_HALVO_CONFIG_SYNC_SETTING:
      if (sink) sink->OnConfigSyncSetting();
      return;
    case PCMD_HALVO_PERSONAL_OFF_STATE:
    case PCMD_HALVO_IS_WEB_OFFICE: {
      // The result overwrites the first four body bytes, so the request must already carry them.
      if (!HasBody(message, 4)) return;
      if (sink) {
        header->status = kAgentStatusHandled;
        int32_t v = id == PCMD_HALVO_PERSONAL_OFF_STATE ? sink->OnGetPersonalOffState() : sink->OnGetIsWebOffice();
        std::memcpy(body, &v, 4);
      }
      // Sent without a sink as well; the client then gets its own status and value back unchanged.
      WriteReply(message, kAgentHeaderSize + 4);
      return;
    }
    case PCMD_HALVO_DRIVE_FOLDER_ICON: {
      if (!HasBody(message, sizeof(PIPE_PATH_WITH_VALUE)) || !sink) return;
      std::u16string path = AgentBodyString(body, 0, 1024);
      int32_t value;
      // The value follows the path: 1024 units of two bytes end at offset 2048.
      std::memcpy(&value, body + 2048, 4);
      sink->OnChangeOlbrixDriveFolderIcon(path, value);
      return;
    }
    case PCMD_HALVO_SHOW_SYNC_SETTING_DLG:
      if (sink) sink->OnShowConfigSyncSettingDlg();
      return;
    case PCMD_HALVO_SERVICE_INFO: {
      if (!sink) return;
      // These starting values are what the client receives if the sink changes nothing.
      PIPE_SERVICE_INFO info{1, 0};
      sink->OnRequestServiceInfo(&info);
      Answer(id, kAgentSenderMain, kAgentStatusHandled, &info, sizeof info);
      return;
    }
    case PCMD_HALVO_SHARED_FOLDER_USE_VERSION: {
      if (!HasBody(message, sizeof(PIPE_PATH_WITH_VALUE)) || !sink) return;
      int32_t value = 1;
      sink->OnRequestSharedFolderUseVersionInfo(AgentBodyText(body, 0, 1024), &value);
      Answer(id, kAgentSenderMain, kAgentStatusHandled, &value, 4);
      return;
    }
    case PCMD_HALVO_IS_MALWARE: {
      if (!HasBody(message, 2048) || !sink) return;
      int32_t result = sink->OnIsMalware(AgentBodyText(body, 0, 1024)) ? 1 : 0;
      Answer(id, kAgentSenderMain, kAgentStatusHandled, &result, 4);
      return;
    }
    case PCMD_HALVO_LOCK_INFO: {
      if (!HasBody(message, sizeof(PIPE_LOCK_QUERY))) return;
      PIPE_LOCK_QUERY head;
      std::memcpy(&head, body, sizeof head);
      if (!AgentItemListFits(head.count, head.length, sizeof head, BodyLength(message), kAgentItemEntrySize)) {
        RefuseFrame(id);
        return;
      }
      // Tested after the list check, so a malformed list is logged with or without a sink.
      if (!sink) return;
      PIPE_RES_LOCK_INFO out{0, 0, 0};
      sink->OnLockInfo(reinterpret_cast<const PIPE_LOCK_QUERY*>(body), &out);
      Answer(id, kAgentSenderMain, kAgentStatusHandled, &out, sizeof out);
      return;
    }
    case PCMD_HALVO_FOLDER_ICON: {
      if (!HasBody(message, sizeof(PIPE_FOLDER_ICON)) || !sink) return;
      std::u16string path = AgentBodyString(body, 0, 1024);
      sink->OnChangeFolderIcon(path, body + offsetof(PIPE_FOLDER_ICON, record));
      return;
    }
    case PCMD_HALVO_THUMB_LOGIN_INFO:
      // No length check is needed, since the helper reads nothing from the request.
      _OnPipeMsgThumbnailRequestInfo(message);
      return;
    case PCMD_HALVO_ACCESS_RESTRICTION_STATUS: {
      if (!sink) return;
      int32_t result = 0;
      if (sink->OnGetAccessRestrictionStatus()) result = 1;
      Answer(id, kAgentSenderMain, kAgentStatusHandled, &result, 4);
      return;
    }
    case PCMD_HALVO_SHOW_ACCESS_RESTRICTION:
      if (sink) sink->OnShowAccessRestrictionWindow();
      return;
    default:
      // No handler: no answer, no log.
      return;
  }
}

void CHalvoAgentServer::_OnPipeMsgCancelConnection(uint8_t* message) {
  AgentTraceScope scope(u"CHalvoAgentServer::_OnPipeMsgCancelConnection");
  auto* header = reinterpret_cast<PIPE_MSG_HEADER*>(message);
  uint8_t* body = message + kAgentHeaderSize;
  header->status = kAgentStatusHandled;
  PIPE_CANCEL_CONNECTION req;
  std::memcpy(&req, body, sizeof req);
  // Without a sink the client still gets a handled status, with 1 as the result.
  int32_t result = 1;
  if (IHalvoReqEvent* sink = Sink()) result = sink->OnCancelConnection(req.value, req.flag != 0);
  // Only the result field is replaced; the request's other fields go back as they came.
  std::memcpy(body + offsetof(PIPE_CANCEL_CONNECTION, result), &result, 4);
  WriteReply(message, kAgentHeaderSize + sizeof(PIPE_CANCEL_CONNECTION));
}

void CHalvoAgentServer::_OnPipeMsgCapacityInfo(uint8_t* message) {
  AgentTraceScope scope(u"CHalvoAgentServer::_OnPipeMsgCapacityInfo");
  auto* header = reinterpret_cast<PIPE_MSG_HEADER*>(message);
  if (IHalvoReqEvent* sink = Sink()) {
    // The sink works on the received frame, so what it writes there is part of the reply. With no
    // sink, or a zero return, the status stays as the client sent it.
    if (sink->OnRequest107(header)) header->status = kAgentStatusHandled;
  }
  WriteReply(message, kAgentHeaderSize + sizeof(PIPE_DISK_INFO));
}

void CHalvoAgentServer::_OnPipeMsgThumbnailRequestInfo(uint8_t* message) {
  IHalvoReqEvent* sink = Sink();
  if (!sink) {
    // Unlike most requests here, this one is answered even without a sink. The null body is fine
    // because Answer copies nothing when the length is 0.
    Answer(PCMD_THUMB_LOGIN_INFO, kAgentSenderMain, kAgentStatusFailed, nullptr, 0);
    return;
  }
  AGENT_THUMB_LOGIN_VALUES values;
  sink->OnGetThumbNeedLoginInfo(&values);
  auto info = std::make_unique<PIPE_THUMB_LOGIN_INFO>();
  // Zeroing first keeps the unused tail of each text array from carrying old heap bytes to the
  // client.
  std::memset(info.get(), 0, sizeof *info);
  // Each text into its own field, truncated to its array.
  CopyAgentText(info->account, 64, values.account.c_str(), values.account.size());
  CopyAgentText(info->domain, 64, values.domain.c_str(), values.domain.size());
  info->port = values.port;
  CopyAgentText(info->service, 1024, values.service.c_str(), values.service.size());
  CopyAgentText(info->cookie, 3072, values.cookie.c_str(), values.cookie.size());
  Answer(PCMD_THUMB_LOGIN_INFO, kAgentSenderMain, kAgentStatusHandled, info.get(), sizeof *info);
}
