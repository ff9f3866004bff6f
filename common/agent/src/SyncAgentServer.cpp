// The sync program's agent server (type 1).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "AgentBody.h"
#include "AgentServer.h"
#include "AgentTrace.h"
#include "LogManager.h"
#include "PlistConfig.h"

namespace {

// Decodes the requests that reach the sync program over its pipe and passes them to the
// ISyncReqEvent sink. OnPipeMsg hands the message to Dispatch, which checks the body against the
// request id before viewing it as a struct, calls the sink and, for queries, writes an answer.
// Some answers reuse the request's own buffer, while others are built in separate storage. Hybrid
// info requests go on to _OnPipeMsgHybridInfo, which relies on the size check already made in
// Dispatch.
void SyncLog(const char16_t* text) { WriteLog(LogCategorySync, LogLevelInfo, text); }

// True when the folder-check text (after the int32 at 0) ends with a NUL
// unit inside the body.
bool FolderCheckTextTerminated(const uint8_t* body, uint32_t length) {
  // Six bytes are the least that can hold the int32 and one UTF-16 unit.
  if (length < 6) return false;
  // Moves by whole units, so two zero bytes that straddle neighbouring units do not count as a
  // terminator. With length 9 it tests offsets 4 and 6 and stops at 8, because 8 + 2 > 9; the odd
  // last byte is never read.
  for (uint32_t off = 4; off + 2 <= length; off += 2) {
    if (body[off] == 0 && body[off + 1] == 0) return true;
  }
  return false;
}

}  // namespace

CSyncAgentServer::CSyncAgentServer(int32_t hostValue, ISyncReqEvent* sink) : CAgentServer(hostValue, sink) {
  AgentTraceScope scope(u"CSyncAgentServer::CSyncAgentServer");
}

// The name comes from configuration, not from a constant, so a client reaches this server only
// when it uses the same name.
void CSyncAgentServer::InitPipeName() {
  std::u16string name = ReadPlistValue(u"CommAgent", u"SyncAppPipe", u"");
  CopyAgentText(m_szPipeName, 1024, name.c_str(), name.size());
}

void CSyncAgentServer::OnPipeMsg(uint32_t id, uint8_t* message) {
  AgentTraceScope scope(u"OnPipeMsg_%d", static_cast<int>(id));
  Dispatch(id, message);
}

// The message must be one writable buffer holding the header and its body, because several cases
// set the status and let the sink write the answer over the request. Cases that only notify the
// sink write no reply.
void CSyncAgentServer::Dispatch(uint32_t id, uint8_t* message) {
  auto* header = reinterpret_cast<PIPE_MSG_HEADER*>(message);
  uint8_t* body = message + kAgentHeaderSize;
  const uint32_t sender = header->sender;
  // Taken before a case runs, so echo sends as many body bytes as the request brought, whatever a
  // sink does to the buffer.
  const uint32_t length = header->length;
  ISyncReqEvent* sink = Sink();
  // Echo answers: the request header (status as set) and its body.
  auto echo = [&] { WriteReply(message, kAgentHeaderSize + length); };
  switch (id) {
    case PCMD_SYNC_GET_PID: {
      SyncLog(u": Pipe message(Sync get PID)");
      // Needs no sink: the host value travels in the header itself and no body follows.
      PIPE_MSG_HEADER h{PCMD_SYNC_GET_PID, static_cast<uint32_t>(m_nHostValue), kAgentStatusHandled, 0};
      WriteReply(&h, sizeof h);
      return;
    }
    case PCMD_SYNC_MANUAL:
    case PCMD_SYNC_AUTO: {
      SyncLog(id == PCMD_SYNC_MANUAL ? u": Pipe message(Sync manual)" : u": Pipe message(Sync auto)");
      if (!HasBody(message, sizeof(PIPE_SYNC_REQ)) || !sink) return;
      // Each text has 2048 UTF-16 units, so the second one starts at byte 2048 * 2 = 4096. The
      // results are dropped, so these calls matter only for their effect on the body before the
      // sink sees it.
      AgentBodyText(body, 0, 2048);
      AgentBodyText(body, 4096, 2048);
      auto* req = reinterpret_cast<const PIPE_SYNC_REQ*>(body);
      if (id == PCMD_SYNC_MANUAL)
        sink->OnSyncManual(id, sender, req);
      else
        sink->OnSyncAuto(id, sender, req);
      return;
    }
    case PCMD_SYNC_CONFIG:
      SyncLog(u": Pipe message(Sync config)");
      if (!HasBody(message, sizeof(PIPE_SYNC_CONFIG_LIST)) || !sink) return;
      sink->OnSyncConfig(id, sender, reinterpret_cast<const PIPE_SYNC_CONFIG_LIST*>(body));
      return;
    case PCMD_SYNC_LOGIN_INFO:
    case PCMD_SYNC_CHANGE_LOGIN_INFO:
      SyncLog(u": Pipe message(Sync set login info or change login info)");
      if (!HasBody(message, sizeof(PIPE_LOGIN_INFO)) || !sink) return;
      sink->OnSyncLoginInfo(id, sender, reinterpret_cast<const PIPE_LOGIN_INFO*>(body));
      return;
    case PCMD_SYNC_FAIL_LOG:
      SyncLog(u": Pipe message(Sync fail log)");
      if (sink) sink->OnSyncFailLog(id);
      return;
    case PCMD_SYNC_LOGOUT:
      SyncLog(u": Pipe message(Sync logout)");
      if (sink) sink->OnSyncLogoutEvent(id);
      return;
    case PCMD_SYNC_ERROR:
      SyncLog(u": Pipe message(Sync error)");
      if (!HasBody(message, sizeof(PIPE_SYNC_ERROR)) || !sink) return;
      AgentBodyText(body, 0, 510);
      sink->OnSyncError(id, sender, reinterpret_cast<const PIPE_SYNC_ERROR*>(body));
      return;
    case PCMD_SYNC_DISK_SPACE:
      SyncLog(u": Pipe message(Sync disk space)");
      if (!HasBody(message, sizeof(PIPE_SYNC_DISK_SPACE)) || !sink) return;
      sink->OnSyncDiskSpace(id, sender, reinterpret_cast<const PIPE_SYNC_DISK_SPACE*>(body));
      return;
    case PCMD_SYNC_GET_CONFIG:
      SyncLog(u": Pipe message(Sync get config)");
      if (!HasBody(message, sizeof(PIPE_SYNC_CONFIG_LIST))) return;
      // Without a sink the body goes back as it came, with its status untouched, so the client
      // still gets an answer.
      if (sink) {
        header->status = kAgentStatusHandled;
        sink->OnGetSyncConfig(id, sender, reinterpret_cast<PIPE_SYNC_CONFIG_LIST*>(body));
      }
      // The request may carry more than one list, so the length is rewritten to match the bytes
      // sent; echo would send the request's full length.
      header->length = sizeof(PIPE_SYNC_CONFIG_LIST);
      WriteReply(message, kAgentHeaderSize + sizeof(PIPE_SYNC_CONFIG_LIST));
      return;
    case PCMD_SYNC_GET_SYNCSETTING: {
      SyncLog(u": Pipe message(Sync get sync setting)");
      if (!sink) return;
      header->status = kAgentStatusHandled;
      uint8_t* setting = nullptr;
      uint32_t size = 0;
      sink->OnGetSyncSetting(id, sender, &setting, &size);
      // A sink that supplies no buffer gets a header-only answer; a leftover size would make the
      // copy below read from null.
      if (!setting) size = 0;
      // If the allocation fails, no answer is sent, but control still reaches the free below.
      std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[kAgentHeaderSize + size]);
      if (out) {
        PIPE_MSG_HEADER h = *header;
        h.length = size;
        std::memcpy(out.get(), &h, sizeof h);
        if (size) std::memcpy(out.get() + kAgentHeaderSize, setting, size);
        WriteReply(out.get(), kAgentHeaderSize + size);
      }
      // The sink gives up ownership of this buffer, so it must come from malloc or calloc. Freeing
      // null does nothing, so a sink without a setting needs no special case.
      std::free(setting);
      return;
    }
    case PCMD_SYNC_SET_SYNCSETTING:
      SyncLog(u": Pipe message(Sync set setting)");
      if (!HasBody(message, sizeof(PIPE_BODY_SYNC_SETTING)) || !sink) return;
      AgentBodyText(body, offsetof(PIPE_BODY_SYNC_SETTING, rootPath), 1024);
      // Text after the fixed record is optional. The checker skips four bytes, so it is given a
      // start four bytes before the text and a length four larger: 10 bytes of text are passed as
      // 14 and scanned at offsets 4 to 12.
      if (length > sizeof(PIPE_BODY_SYNC_SETTING) &&
          !FolderCheckTextTerminated(body + sizeof(PIPE_BODY_SYNC_SETTING) - 4,
                                     length - sizeof(PIPE_BODY_SYNC_SETTING) + 4)) {
        RefuseFrame(id);
        return;
      }
      sink->OnSetSyncSetting(id, sender, body, length);
      return;
    case PCMD_SYNC_OPER_CURRENT_SYNC:
      SyncLog(u": Pipe message(Sync operate sync state)");
      if (sink) sink->OnSyncOperCurrentSync(id);
      return;
    case PCMD_SYNC_GET_SYNC_STATE:
      SyncLog(u": Pipe message(Sync get sync state)");
      if (!HasBody(message, sizeof(PIPE_SYNC_STATE))) return;
      // The sink overwrites the request body with the answer; with no sink, the request is echoed
      // with its original status.
      if (sink) {
        header->status = kAgentStatusHandled;
        sink->OnGetCurrentSyncState(id, sender, reinterpret_cast<PIPE_SYNC_STATE*>(body));
      }
      echo();
      return;
    case PCMD_SYNC_GET_FAIL_LOG_COUNT:
      SyncLog(u": Pipe message(Sync get fail log count)");
      if (!HasBody(message, 4)) return;
      if (sink) {
        header->status = kAgentStatusHandled;
        sink->OnGetErrorlogCount(id, sender, reinterpret_cast<int32_t*>(body));
      }
      echo();
      return;
    case PCMD_SYNC_HYBRID_INFO:
      SyncLog(u": Pipe message(Sync request hybrid info)");
      if (!HasBody(message, sizeof(PIPE_HYBRID_INFO_REQ))) return;
      _OnPipeMsgHybridInfo(message);
      return;
    case PCMD_SYNC_HYBRID_LOCK_INFO: {
      SyncLog(u": Pipe message(Sync hybrid request lock info)");
      if (!HasBody(message, sizeof(PIPE_LOCK_QUERY))) return;
      PIPE_LOCK_QUERY head;
      std::memcpy(&head, body, sizeof head);
      // The count and length are the client's own figures, so they must agree with the real body
      // length before the sink relies on them. The sink gets the body, not the copied head,
      // because the items follow it there.
      if (!AgentItemListFits(head.count, head.length, sizeof head, length, 0)) {
        RefuseFrame(id);
        return;
      }
      if (!sink) return;
      PIPE_RES_LOCK_INFO out{0, 0, 0};
      sink->OnCheckLockInfo(reinterpret_cast<const PIPE_LOCK_QUERY*>(body), &out);
      Answer(id, kAgentSenderSync, kAgentStatusHandled, &out, sizeof out);
      return;
    }
    case PCMD_SYNC_NOTI_INFO:
      SyncLog(u": Pipe message(Sync noti info)");
      // An empty body is valid and reaches the sink as null, but a body that is present must hold
      // the whole struct.
      if (length != 0 && !HasBody(message, sizeof(PIPE_SYNC_NOTI_INFO))) return;
      if (sink)
        sink->OnSyncNotiInfo(id, sender, length ? reinterpret_cast<const PIPE_SYNC_NOTI_INFO*>(body) : nullptr);
      return;
    case PCMD_SYNC_FOLDER_UNCHECK:
      // This body varies in size, so the terminator check stands in for HasBody. It also ensures
      // at least six bytes, which lets a sink subtract the leading four from the length.
      if (!FolderCheckTextTerminated(body, length)) {
        RefuseFrame(id);
        return;
      }
      if (sink) {
        header->status = kAgentStatusHandled;
        sink->OnIsSyncFolderUnCheck(id, sender, body, length);
      }
      // The answer has exactly the request's size, so the sink has to fit its result into the body
      // the client sent.
      echo();
      return;
    case PCMD_SYNC_GET_SYNCHRONIZATION_STATE:
      SyncLog(u": Pipe message(Sync get synchronization state)");
      if (!HasBody(message, 4)) return;
      if (sink) {
        header->status = kAgentStatusHandled;
        sink->OnGetSynchronizationState(id, sender, reinterpret_cast<int32_t*>(body));
      }
      echo();
      return;
    case PCMD_SHOW_MIGRATE_FAILED_ITEM:
      SyncLog(u": Pipe message(Show migrate failed item)");
      if (sink) sink->OnShowMigrateFailedItem(id);
      return;
    case PCMD_ACCESS_RESTRICT_STATUS: {
      SyncLog(u": Pipe message(access restrict status)");
      if (!HasBody(message, 4) || !sink) return;
      int32_t flag;
      std::memcpy(&flag, body, 4);
      sink->OnAccessRestrictStatus(flag != 0);
      return;
    }
    default: {
      // An unknown id is logged as an error and gets no answer.
      CLogRecord rec(LogCategorySync, false, LogLevelError);
      rec.AppendText(u": Unknown pipe message|msg:").AppendInt(static_cast<int32_t>(id));
      return;
    }
  }
}

// The body must already be known to hold a PIPE_HYBRID_INFO_REQ. With no sink or an unknown kind,
// nothing is sent.
void CSyncAgentServer::_OnPipeMsgHybridInfo(uint8_t* message) {
  ISyncReqEvent* sink = Sink();
  if (!sink) return;
  uint8_t* body = message + kAgentHeaderSize;
  int32_t subKind;
  std::memcpy(&subKind, body, 4);
  std::u16string path = AgentBodyString(body, offsetof(PIPE_HYBRID_INFO_REQ, path), 1024);
  switch (subKind) {
    case kHybridInfoAdvancedAttributes: {
      auto info = std::make_unique<PIPE_FILE_ADVANCE_INFO_WITH_PARENT>();
      // Runs before the sink call, so fields the sink leaves alone go out with their initial
      // values.
      InitFileAdvanceInfoWithParent(info.get());
      sink->OnGetFileAdvancedAttributes(path, info.get());
      Answer(PCMD_SYNC_HYBRID_INFO, 1, kAgentStatusHandled, info.get(), sizeof *info);
      return;
    }
    case kHybridInfoFileLink:
    case kHybridInfoMalware: {
      int32_t result = subKind == kHybridInfoFileLink ? sink->OnHasFileLink(path) : sink->OnIsMalware(path);
      Answer(PCMD_SYNC_HYBRID_INFO, 1, kAgentStatusHandled, &result, 4);
      return;
    }
    case kHybridInfoSyncInfo: {
      HYBRID_SYNC_INFO_DATA data;
      // Clears padding too, since the struct is sent as raw bytes.
      std::memset(&data, 0, sizeof data);
      sink->OnGetHybridSyncInfo(&data);
      Answer(PCMD_SYNC_HYBRID_INFO, 2, kAgentStatusHandled, &data, sizeof data);
      return;
    }
    default:
      return;
  }
}
