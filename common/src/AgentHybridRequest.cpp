// The sync program's hybrid (placeholder) queries: sync ids 25 and 26.
#include <cstddef>
#include <cstring>
#include <new>

#include "AgentRequest.h"
#include "AgentTrace.h"

namespace {

// One 4,240-byte part into the engine's attribute record. The engine writes
// its 64-bit id at offset 8 (the pipe record's value3 and the 4 bytes after
// it) and the stamp at 16 (value4).
void ConvertPart(const PIPE_FILE_ADVANCE_PART& in, FileAdvancedInfo* out) {
  // The id below is copied as raw bytes that span two fields, so a changed record layout has to
  // stop the build instead of silently shifting the id and the stamp.
  static_assert(offsetof(PIPE_FILE_ADVANCE_PART, value3) == 8 && offsetof(PIPE_FILE_ADVANCE_PART, value4) == 16);
  out->kind = static_cast<uint32_t>(in.value1);
  out->subKind = in.value2;
  std::memcpy(&out->id, reinterpret_cast<const uint8_t*>(&in) + 8, sizeof out->id);
  out->stamp = in.value4;
  out->extraValue = in.value5;
  out->writeFlag = in.state;
  out->permission = in.value7;
  out->extraValue8 = in.owner;
  // Each text ends at its first NUL or, without one, at the limit given for its field; the peer
  // need not have terminated it.
  out->ownerName.assign(in.text1, AgentTextLength(in.text1, 35));
  out->path.assign(in.text2, AgentTextLength(in.text2, 1024));
  out->rootPath.assign(in.text3, AgentTextLength(in.text3, 1027));
  // The destination sets the byte count, so growing groupPermission without growing trailing would
  // read beyond the source.
  std::memcpy(out->groupPermission, in.trailing, sizeof out->groupPermission);
}

}  // namespace

// The item and its parent go through the same ConvertPart. The record's found value is not carried
// over, so a caller has to test it first, as SendReqeustAttributeInfo does.
void ConvertFileAdvanceInfo(const PIPE_FILE_ADVANCE_INFO_WITH_PARENT& in, FileAdvancedInfoWithParent* out) {
  ConvertPart(in.item, &out->item);
  out->ancestorKinds = static_cast<uint32_t>(in.extra1);
  out->itemFlags = static_cast<uint32_t>(in.extra2);
  out->isFolder = in.flag;
  out->failed = in.extra3;
  out->value1 = in.extra4;
  out->value2 = in.extra5;
  out->name.assign(in.extraText1, AgentTextLength(in.extraText1, 260));
  out->text.assign(in.extraText2, AgentTextLength(in.extraText2, 1024));
  ConvertPart(in.parent, &out->parent);
}

CHVOHybridAgentRequest::CHVOHybridAgentRequest() = default;
CHVOHybridAgentRequest::~CHVOHybridAgentRequest() = default;

// The answer buffer receives header and body together, and answerSize must match the expected
// reply, because SendRequest keeps reading until the buffer is full. A failed exchange becomes
// kAgentExchangeFailed whatever the step, so callers cannot tell an unopened pipe from an
// unhandled request.
int CHVOHybridAgentRequest::QueryHybrid(int32_t subKind, const char16_t* path, void* answer, uint32_t answerSize) {
  PIPE_HYBRID_INFO_REQ req;
  // Covers the case of a null path, which then goes out as an empty text.
  std::memset(&req, 0, sizeof req);
  req.subKind = subKind;
  if (path) CopyAgentText(req.path, 1024, path);
  uint32_t total = 0;
  auto msg = BuildMessage(PCMD_SYNC_HYBRID_INFO, kAgentStatusRequest, &req, sizeof req, &total);
  if (!msg) return kAgentNoMemory;
  uint32_t size = answerSize;
  if (SendRequest(msg.get(), total, 1, answer, &size, true)) return kAgentExchangeFailed;
  return kAgentOk;
}

int CHVOHybridAgentRequest::GetHybridSyncInfo(HYBRID_SYNC_INFO_DATA* info) {
  AgentTraceScope scope(u"CHVOHybridAgentRequest::GetHybridSyncInfo");
  uint8_t answer[kAgentHeaderSize + sizeof(HYBRID_SYNC_INFO_DATA)] = {};
  int r = QueryHybrid(kHybridInfoSyncInfo, nullptr, answer, sizeof answer);
  if (r) return r;
  // info is written only after a complete exchange; on failure the caller's record keeps its
  // contents.
  if (info) std::memcpy(info, answer + kAgentHeaderSize, sizeof *info);
  return kAgentOk;
}

int CHVOHybridAgentRequest::SendReqeustAttributeInfo(const char16_t* path, FileAdvancedInfoWithParent* info) {
  AgentTraceScope scope(u"CHVOHybridAgentRequest::SendReqeustAttributeInfo");
  constexpr uint32_t kSize = kAgentHeaderSize + sizeof(PIPE_FILE_ADVANCE_INFO_WITH_PARENT);
  std::unique_ptr<uint8_t[]> answer(new (std::nothrow) uint8_t[kSize]());
  if (!answer) return kAgentNoMemory;
  int r = QueryHybrid(kHybridInfoAdvancedAttributes, path, answer.get(), kSize);
  if (r) return r;
  auto record = std::make_unique<PIPE_FILE_ADVANCE_INFO_WITH_PARENT>();
  std::memcpy(record.get(), answer.get() + kAgentHeaderSize, sizeof *record);
  // A handled answer with found at 0 carries nothing to convert; it returns kAgentNotFound, and
  // info stays untouched.
  if (record->found == 0) return kAgentNotFound;
  if (info) ConvertFileAdvanceInfo(*record, info);
  return kAgentOk;
}

int CHVOHybridAgentRequest::SendRequestFileLinkInfo(const char16_t* path, int32_t* hasLink) {
  // Cleared before the query, so a caller that ignores the return code reads 0 after a failure.
  if (hasLink) *hasLink = 0;
  uint8_t answer[kAgentHeaderSize + 4] = {};
  int r = QueryHybrid(kHybridInfoFileLink, path, answer, sizeof answer);
  if (r) return r;
  if (hasLink) std::memcpy(hasLink, answer + kAgentHeaderSize, 4);
  return kAgentOk;
}

int CHVOHybridAgentRequest::SendReqeustMalwareInfo(const char16_t* path, int32_t* isMalware) {
  AgentTraceScope scope(u"CHVOHybridAgentRequest::SendReqeustMalwareInfo");
  if (isMalware) *isMalware = 0;
  uint8_t answer[kAgentHeaderSize + 4] = {};
  int r = QueryHybrid(kHybridInfoMalware, path, answer, sizeof answer);
  if (r) return r;
  if (isMalware) std::memcpy(isMalware, answer + kAgentHeaderSize, 4);
  return kAgentOk;
}

int CHVOHybridAgentRequest::SendRequestLockInfo(int32_t count, int32_t length, const void* data, int32_t* value1,
                                                int32_t* value2, int32_t* value3) {
  AgentTraceScope scope(u"CHVOHybridAgentRequest::SendRequestLockInfo");
  // A negative length or a missing data pointer sends an empty data block, with count passed on
  // unchanged.
  if (length < 0 || (length > 0 && !data)) length = 0;
  // The sum is tested in 64 bits before it is narrowed to the 32-bit bodyLength.
  if (static_cast<uint64_t>(length) + sizeof(PIPE_LOCK_QUERY) + kLockQueryPadding > kAgentMaxBody)
    return kAgentExchangeFailed;
  const uint32_t bodyLength = sizeof(PIPE_LOCK_QUERY) + length + kLockQueryPadding;
  // The body is head, data, then padding; the zero-filled allocation supplies the padding, which
  // nothing writes later.
  std::unique_ptr<uint8_t[]> body(new (std::nothrow) uint8_t[bodyLength]());
  if (!body) return kAgentNoMemory;
  PIPE_LOCK_QUERY head{count, length};
  std::memcpy(body.get(), &head, sizeof head);
  if (length) std::memcpy(body.get() + sizeof head, data, length);
  uint32_t total = 0;
  auto msg = BuildMessage(PCMD_SYNC_HYBRID_LOCK_INFO, kAgentStatusRequest, body.get(), bodyLength, &total);
  if (!msg) return kAgentNoMemory;
  uint8_t answer[kAgentHeaderSize + sizeof(PIPE_RES_LOCK_INFO)] = {};
  uint32_t size = sizeof answer;
  if (SendRequest(msg.get(), total, 1, answer, &size, true)) return kAgentExchangeFailed;
  // The outputs are set only from here on, so after an earlier return they hold what the caller
  // put there.
  PIPE_RES_LOCK_INFO res;
  std::memcpy(&res, answer + kAgentHeaderSize, sizeof res);
  if (value1) *value1 = res.value1;
  if (value2) *value2 = res.value2;
  if (value3) *value3 = res.value3;
  return kAgentOk;
}
