/*
 * Collects diagnostic text in memory and passes it to a replaceable sender, by default the
 * process's CVeskLogger. A file count runs from StartFileCount to FlushFileCount, which sends the
 * text and ends the run; text appended outside a run is dropped. Record texts gather until Finish
 * marks them complete, and WriteRecord sends and frees them only after that. The mutex covers just
 * the two hooks, not the texts or flags.
 */
#include "ServerRecordLogger.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "RegistryAccess.h"
#include "VeskLogger.h"

namespace {

std::mutex g_hookLock;
ServerRecordLogger::Sender g_sender;
ServerRecordLogger::Waiter g_waiter;

// One text for the whole process, whereas the running flag belongs to each logger object.
std::u16string& FileCountTextRef() {
  static std::u16string text;
  return text;
}

void Send(const std::u16string& text) {
  ServerRecordLogger::Sender sender;
  {
    // The hook is copied under the lock and called after it is released, so a sender may itself
    // call SetSender without deadlock.
    std::lock_guard<std::mutex> lock(g_hookLock);
    sender = g_sender;
  }
  if (sender) {
    sender(text);
    return;
  }
  CVeskLogger::GetInstance().SendText(text, kVeskInfo, VeskFieldResourceKeyError);
}

void Wait(int ms) {
  ServerRecordLogger::Waiter waiter;
  {
    std::lock_guard<std::mutex> lock(g_hookLock);
    waiter = g_waiter;
  }
  if (waiter) {
    waiter(ms);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A switch is on when its value is absent or 0.
bool SwitchOn(const char16_t* name) {
  return ReadRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), name, 0) == 0;
}

void Release(std::u16string& text) {
  text.clear();
  text.shrink_to_fit();
}

}  // namespace

ServerRecordLogger& ServerRecordLogger::Instance() {
  static ServerRecordLogger instance;
  return instance;
}

ServerRecordLogger::ServerRecordLogger() {
  m_bFileCountEnabled = SwitchOn(u"FileCountFlag");
  m_bServerRecordEnabled = SwitchOn(u"ServerRecord");
}

const std::u16string& ServerRecordLogger::FileCountText() { return FileCountTextRef(); }

void ServerRecordLogger::SetSender(Sender sender) {
  std::lock_guard<std::mutex> lock(g_hookLock);
  g_sender = std::move(sender);
}

void ServerRecordLogger::SetWaiter(Waiter waiter) {
  std::lock_guard<std::mutex> lock(g_hookLock);
  g_waiter = std::move(waiter);
}

void ServerRecordLogger::AppendServerRecord(const std::u16string& text) {
  // The limit is tested before appending and the text goes in whole: at 8,502,489 characters
  // another 100 still fit, giving 8,502,589.
  if (m_bServerRecordEnabled && m_strRecord.size() < kRecordLimit) m_strRecord += text;
}

void ServerRecordLogger::AppendFullMessage(const std::u16string& text) {
  if (m_bServerRecordEnabled && m_strFullMessage.size() < kRecordLimit) m_strFullMessage += text;
}

void ServerRecordLogger::AppendFileCount(const std::u16string& text) {
  std::u16string& count = FileCountTextRef();
  if (m_bFileCountEnabled && m_bCountRunning && count.size() < kFileCountLimit) count += text;
}

void ServerRecordLogger::StartFileCount() {
  if (!m_bFileCountEnabled) return;
  m_bCountRunning = true;
  FileCountTextRef().clear();
}

void ServerRecordLogger::FlushFileCount(bool inPieces) {
  if (!m_bFileCountEnabled) return;
  std::u16string& count = FileCountTextRef();
  if (!count.empty()) {
    if (inPieces) {
      size_t at = 0;
      // The loop leaves the last piece to the send below it: 17,004,980 characters go out as two
      // pieces with one pause between them.
      while (count.size() - at > kPieceSize) {
        Send(count.substr(at, kPieceSize));
        at += kPieceSize;
        Wait(kPieceWaitMs);
      }
      Send(count.substr(at));
    } else {
      Send(count);
    }
  }
  m_bCountRunning = false;
  Release(count);
}

void ServerRecordLogger::SetFullMessage(bool wanted) { m_bFullMessageWanted = wanted; }

void ServerRecordLogger::Finish() {
  if (!m_bServerRecordEnabled) return;
  m_bRecordFinished = true;
  m_strRecord.shrink_to_fit();
  m_strFullMessage.shrink_to_fit();
}

void ServerRecordLogger::WriteRecord(const std::u16string& /*name*/, bool /*nameFullMessage*/) {
  // The record's name is the caller's bookkeeping; the texts go out as they are.
  if (!m_bServerRecordEnabled || !m_bRecordFinished) return;
  if (!m_strRecord.empty()) Send(m_strRecord);
  if (!m_strFullMessage.empty() && m_bFullMessageWanted) Send(m_strFullMessage);
  // A second call sends nothing until Finish runs again, and SetFullMessage has to be repeated for
  // each record.
  m_bRecordFinished = false;
  Release(m_strRecord);
  Release(m_strFullMessage);
  m_bFullMessageWanted = false;
}
