#pragma once
// What the legacy runners need of the controller that owns them: the current
// command, the last error values, the session cookie and the session-end
// callback of the host program.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class HttpCommandGenerator;

class CWebDAVControllerBase {
 public:
  virtual ~CWebDAVControllerBase() = default;

  // The command of the running (or last) exchange; the previous one is dropped.
  void SetCurrentCommand(std::shared_ptr<HttpCommandGenerator> command);
  std::shared_ptr<HttpCommandGenerator> CurrentCommand();
  int32_t GetLastRequestType();

  void SetLastErrorCodes(int32_t kind, int32_t status, int32_t code);
  void GetLastErrorCodes(int32_t& kind, int32_t& status, int32_t& code);

  // Replaces the process-wide session cookie.
  virtual void UpdateCookie(const std::u16string& value);
  // Session close codes (2003, 1998, 2001, 2002) to the host's callback.
  virtual void RaiseCallbackEvent(int32_t code);
  void SetCallback(std::function<void(int32_t code)> callback);

 private:
  std::mutex m_lock;
  std::shared_ptr<HttpCommandGenerator> m_pCommand;
  int32_t m_nLastErrorKind = -1;
  int32_t m_nLastHttpStatus = 0;
  int32_t m_nLastResultCode = 0;
  std::function<void(int32_t)> m_fnCallback;
};
