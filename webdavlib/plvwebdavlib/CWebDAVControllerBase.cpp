/*
 * Holds the current command, the last error codes and the event callback behind one mutex, so they
 * can be set and read from different threads. Readers copy under the lock and use the copy after
 * its release. The cookie is process-wide and bypasses this lock.
 */
#include "CWebDAVControllerBase.h"

#include "HttpCommandGenerator.h"
#include "LegacyServices.h"

void CWebDAVControllerBase::SetCurrentCommand(std::shared_ptr<HttpCommandGenerator> command) {
  // Declared before the guard, so the replaced command is released after the mutex is unlocked.
  std::shared_ptr<HttpCommandGenerator> old;
  std::lock_guard<std::mutex> g(m_lock);
  old.swap(m_pCommand);
  m_pCommand = std::move(command);
}

std::shared_ptr<HttpCommandGenerator> CWebDAVControllerBase::CurrentCommand() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_pCommand;
}

int32_t CWebDAVControllerBase::GetLastRequestType() {
  auto c = CurrentCommand();
  return c ? c->GetCommandType() : 0;
}

void CWebDAVControllerBase::SetLastErrorCodes(int32_t kind, int32_t status, int32_t code) {
  std::lock_guard<std::mutex> g(m_lock);
  m_nLastErrorKind = kind;
  m_nLastHttpStatus = status;
  m_nLastResultCode = code;
}

void CWebDAVControllerBase::GetLastErrorCodes(int32_t& kind, int32_t& status, int32_t& code) {
  std::lock_guard<std::mutex> g(m_lock);
  kind = m_nLastErrorKind;
  status = m_nLastHttpStatus;
  code = m_nLastResultCode;
}

void CWebDAVControllerBase::UpdateCookie(const std::u16string& value) { SetProcessCookie(value); }

void CWebDAVControllerBase::RaiseCallbackEvent(int32_t code) {
  std::function<void(int32_t)> f;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Called later from the copy, the callback may itself use methods that take this non-recursive
    // mutex.
    f = m_fnCallback;
  }
  if (f) f(code);
}

void CWebDAVControllerBase::SetCallback(std::function<void(int32_t code)> callback) {
  std::lock_guard<std::mutex> g(m_lock);
  m_fnCallback = std::move(callback);
}
