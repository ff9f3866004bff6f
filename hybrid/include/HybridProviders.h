#pragma once
// One provider per sync root that the engine hands over, and the manager
// that owns them: it connects each to the placeholder layer (registering the
// root first when needed), disconnects them all when the engine stops, and
// tells which connection serves a path. Also the thread on which item-state
// requests for read-only files run as queued calls.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plat/cloudfiles.h"
#include "plat/kobj.h"
#include "plat/process.h"

class CHybrid {
 public:
  explicit CHybrid(std::u16string rootPath);
  virtual ~CHybrid();

  bool Connect();
  bool Disconnect();

  const std::u16string& RootPath() const { return m_rootPath; }
  const std::u16string& ProviderName() const { return m_providerName; }
  plat::cf::ConnectionKey ConnectionKey() const { return m_connectionKey; }

 private:
  std::u16string m_rootPath;
  std::u16string m_providerName;
  plat::cf::ConnectionKey m_connectionKey = 0;
};

class CHybridProvidersManager {
 public:
  static CHybridProvidersManager& GetInstance();
  virtual ~CHybridProvidersManager();

  void Add(const std::u16string& rootPath);
  void StartAll();
  uint32_t DisconnectAll();
  plat::cf::ConnectionKey FindConnectionKey(std::u16string_view path);
  size_t Count();

 private:
  CHybridProvidersManager() = default;
  std::recursive_mutex m_lock;
  std::vector<std::unique_ptr<CHybrid>> m_providers;
};

// The item-state thread: started on first use; at unload it is told to end
// and waited for at most 1000 ms.
struct ItemStateApcThread {
  plat::KHandle thread{};
  plat::ThreadId threadId = 0;
  bool started = false;
};
ItemStateApcThread& GetItemStateApcThread();
// Ends the thread as the library's unload does (at most 1000 ms).
void StopItemStateApcThread();
