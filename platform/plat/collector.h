#pragma once
// Our own log and crash collection library (the client that CVeskLogger
// stands on). Events are queued without blocking the caller, appended as JSON
// lines to a spool folder, and, when a collector host is given, sent in
// batches by HTTPS POST ("https://<host>/collector/v1/events", JSON array) from a worker
// thread. A batch the service took leaves the spool; the spool folder is
// bounded (machine setting "collector.spool_max_bytes", default 64 MiB; the
// oldest files go first). A default-constructed Logger drops every event.
// Safe to call from any thread.
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace plat::collector {

using Attributes = std::map<std::string, std::string>;

struct Event {
  std::string severity;  // "fatal", "error", "warning", "info", "debug"
  std::string message;
  Attributes attributes;  // the event's map
  Attributes logger;      // the logger's attributes (ProcessName, HostName ...)
  std::string userId;
  std::string project;
  std::string version;
  long long timeMs = 0;   // UTC milliseconds since 1970
};

class Logger {
 public:
  Logger();
  ~Logger();
  Logger(const Logger&);
  Logger& operator=(const Logger&);
  Logger(Logger&&) noexcept;
  Logger& operator=(Logger&&) noexcept;

  int f(const std::string& message, const Attributes& attrs);
  int e(const std::string& message, const Attributes& attrs);
  int w(const std::string& message, const Attributes& attrs);
  int i(const std::string& message, const Attributes& attrs);
  int d(const std::string& message, const Attributes& attrs);
  int addAttribute(const std::string& key, const std::string& value);
  int setUserId(const std::string& userId);
  bool IsBuilt() const { return static_cast<bool>(std::atomic_load(&m_state)); }

  struct State;

 private:
  friend class LoggerBuilder;
  friend class AppLoggerBuilder;
  int Post(const char* severity, const std::string& message, const Attributes& attrs);
  std::shared_ptr<State> m_state;
};

// A library's logger.
class LoggerBuilder {
 public:
  LoggerBuilder(std::string host, std::string projectKey, std::string version);
  ~LoggerBuilder();
  LoggerBuilder& addAttribute(const std::string& key, const std::string& value);
  // The spool goes under this host folder (UTF-8) unless the process's
  // program logger chose one first.
  LoggerBuilder& setLogRootPath(const std::string& hostFolder);
  Logger build();

 private:
  std::string m_host, m_project, m_version, m_root;
  Attributes m_attrs;
};

// A program's logger: crash hook, proxy, spool folder.
class AppLoggerBuilder {
 public:
  AppLoggerBuilder(std::string host, std::string projectKey, std::string version);
  ~AppLoggerBuilder();
  AppLoggerBuilder& registerCrash();
  AppLoggerBuilder& setProxy(const std::string& proxyUrl);       // never logged
  AppLoggerBuilder& setLogRootPath(const std::string& hostFolder);  // host path, UTF-8
  AppLoggerBuilder& addAttribute(const std::string& key, const std::string& value);
  // The process's application logger (the same object for every build).
  Logger& build();

 private:
  std::string m_host, m_project, m_version, m_proxy, m_root;
  bool m_crash = false;
  Attributes m_attrs;
};

// Ends the session: flushes the queue (bounded wait) and stops the worker.
void Finish();

// Waits (at most timeoutMs) until every queued event was spooled and, with a
// host, sent or given up. True when the queue is empty.
bool Flush(int timeoutMs);

// Test hook: every event taken by a built logger is also handed here (on the
// caller's thread). An empty function removes it.
void SetRecordingSink(std::function<void(const Event&)> sink);

// The spool folder in use (host path; empty before the first build).
std::string SpoolFolder();

// The crash report folder of the process ("<spool>/crash"); a fatal signal
// writes "crash-<pid>-<time>.txt" there and re-raises.
std::string CrashFolder();

// JSON text of one event (as spooled and sent).
std::string EventToJson(const Event& ev);

}  // namespace plat::collector
