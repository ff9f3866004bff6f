#pragma once
// A performance-trace scope with a formatted name, for the agent channel.
#include <string>
#include <utility>

#include "PerformanceLog.h"

class AgentTraceScope {
 public:
  template <typename... Args>
  explicit AgentTraceScope(const char16_t* format, Args... args)
      : m_text(PerformanceLog::BeginScope(format, args...)) {}
  ~AgentTraceScope() { PerformanceLog::EndScope(std::move(m_text)); }
  AgentTraceScope(const AgentTraceScope&) = delete;
  AgentTraceScope& operator=(const AgentTraceScope&) = delete;

 private:
  std::u16string m_text;
};
