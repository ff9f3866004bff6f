// What other threads hand the sync manager: jobs, the upload pool's start
// and end notices, and the delete questions of the local delete
// confirmation.
#include <chrono>

#include "DebugTrace.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "LocalDeleteManager.h"
#include "MsgReceiver.h"
#include "SyncMgrInternal.h"

namespace {
// Passes work between threads: jobs and finished uploads go into queues and an event wakes the
// consumer, while transfer lists and delete questions are posted to the receiver. A delete
// question keeps its calling thread waiting, reading the control's dialog state about every 100
// ms, until an answer comes, m_bDeleteQuestionOpen is cleared or the run state is closed.
constexpr auto kQuestionPoll = std::chrono::milliseconds(100);
}  // namespace

int CHVOSyncMgr::PushJob(const JOB& job) {
  if (!m_pJobQueue) return 0;
  if (!m_pJobQueue->Push(job)) return 0;
  // Set after the push, so a thread woken by the event finds the job in the queue.
  if (m_hJobEvent) plat::SetEventObject(m_hJobEvent);
  return 1;
}

void CHVOSyncMgr::OnUploadStarted(std::shared_ptr<RESPONSE_FILESTART> notice) {
  if (!notice) return;
  if (m_nRunState.load() != SYNC_STATE_CLOSE) m_nRunState.store(2);
  SyncStateChanged();
  // Marked before the notices are collected, so the posted list already takes in this file's
  // start.
  m_transFileList.MarkStarted(notice->relativePath);
  std::vector<stTRANS_FILE_NOTICE> entries;
  m_transFileList.GetNotices(entries);
  PostTransferList(entries);
  HybridModule::Instance().SetItemInSync(notice->localPath, true, 0);
}

void CHVOSyncMgr::OnUploadFinished(std::shared_ptr<RESPONSEINFO> notice) {
  m_finishedUploads.Push(std::move(notice));
  if (m_hUploadDoneEvent) plat::SetEventObject(m_hUploadDoneEvent);
}

int CHVOSyncMgr::AskDeleteConfirmation(const std::u16string& text, int logout) {
  char16_t* copy = NewReceiverText(text);
  if (!copy) return ILocalDeleteSyncMgr::kAnswerNotPut;
  // The flag is up before the post: a stop that comes in between clears it.
  m_bDeleteQuestionOpen.store(1);
  if (!PostToReceiver(kMsgSyncDeleteQuestion, reinterpret_cast<uintptr_t>(copy),
                      logout ? kDeleteDialogLogout : kDeleteDialogAsk)) {
    // A post that succeeds hands the text over to the receiver; a refused one leaves it here to be
    // freed.
    FreeReceiverRecord(copy);
    m_bDeleteQuestionOpen.store(0);
    return ILocalDeleteSyncMgr::kAnswerNotPut;
  }
  std::unique_lock<std::mutex> g(m_questionLock);
  while (m_bDeleteQuestionOpen.load() && m_nRunState.load() != SYNC_STATE_CLOSE) {
    const int state = m_pCtrl->GetDelDlgState();  // the read resets it to -1
    if (state == kDelDlgStateRevert) {
      m_bDeleteQuestionOpen.store(0);
      return ILocalDeleteSyncMgr::kAnswerRevert;
    }
    if (state == kDelDlgStateConfirm) {
      m_bDeleteQuestionOpen.store(0);
      return ILocalDeleteSyncMgr::kAnswerConfirm;
    }
    // The predicate does not look at the dialog state, so an answer given just after the read
    // above is picked up when the 100 ms run out.
    m_questionWake.wait_for(g, kQuestionPoll,
                            [&] { return !m_bDeleteQuestionOpen.load() || m_nRunState.load() == SYNC_STATE_CLOSE; });
  }
  m_bDeleteQuestionOpen.store(0);
  return ILocalDeleteSyncMgr::kAnswerDefault;
}

int CHVOSyncMgr::AskOneDriveSetupDeleteConfirmation(const std::u16string& text) {
  char16_t* copy = NewReceiverText(text);
  if (copy) {
    m_bDeleteQuestionOpen.store(1);
    if (PostToReceiver(kMsgSyncDeleteQuestion, reinterpret_cast<uintptr_t>(copy), kDeleteDialogOneDriveSetup)) {
      std::unique_lock<std::mutex> g(m_questionLock);
      while (m_bDeleteQuestionOpen.load() && m_nRunState.load() != SYNC_STATE_CLOSE) {
        if (m_pCtrl->GetDelDlgState() == kDelDlgStateConfirm) break;
        m_questionWake.wait_for(g, kQuestionPoll, [&] {
          return !m_bDeleteQuestionOpen.load() || m_nRunState.load() == SYNC_STATE_CLOSE;
        });
      }
    } else {
      FreeReceiverRecord(copy);
    }
    m_bDeleteQuestionOpen.store(0);
  }
  // Each path ends here, a failed copy or post included, so the setup mode is set to 0 whether or
  // not the question was answered.
  return CLocalDeleteManager::Instance().SetOneDriveSetupMode(0);
}
