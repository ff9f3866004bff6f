#pragma once
// The root-list caches: which storage location (resource location) and which
// storage type serve an item, given by its sync path in lower case with "\"
// separators. One cache per root kind, asked in a fixed order through one
// process-wide registry: shared, public, group, personal. A list cache fills
// itself from the server (through a temporary controller) when it is asked
// about a root it does not know.
//
// A root's name matches only when "\" or the end of the path follows it, and
// an entry with an empty name matches nothing: a plain prefix test would hand
// root "Team" the paths of "Team2", and an empty name every path.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ServerItems.h"

class CWebDAVController;

class RootListCathe {
 public:
  explicit RootListCathe(std::u16string name) : m_name(std::move(name)) {}
  virtual ~RootListCathe() = default;
  // True when the text equals the name exactly.
  virtual bool HasName(const char16_t* text);
  // 0 when this cache does not serve the path.
  virtual int32_t FindResourceLocation(const std::u16string& path) = 0;
  // -1 when this cache does not serve the path.
  virtual int32_t FindStorageType(const std::u16string& path) = 0;

 protected:
  std::u16string m_name;
};

// A cache over one list of roots. Entry is the root record, Refill the list
// operation that replaces the vector with the server's list.
template <typename Entry>
class ListRootCathe : public RootListCathe {
 public:
  using RefillFn = int32_t (*)(CWebDAVController*, std::vector<Entry>&);
  ListRootCathe(std::u16string name, std::vector<std::u16string> markers, RefillFn refill)
      : RootListCathe(std::move(name)), m_markers(std::move(markers)), m_refill(refill) {}
  int32_t FindResourceLocation(const std::u16string& path) override { return Find(path, false); }
  int32_t FindStorageType(const std::u16string& path) override { return Find(path, true); }
  // Replaces the entries (what a refill does; tests fill a cache this way).
  void SetEntries(std::vector<Entry> entries) {
    std::lock_guard<std::mutex> g(m_lock);
    m_entries = std::move(entries);
    LowerNames();
  }

 private:
  int32_t Find(const std::u16string& path, bool storage);
  const Entry* Match(std::u16string_view rest) const;
  void LowerNames();

  std::vector<std::u16string> m_markers;
  RefillFn m_refill;
  std::vector<Entry> m_entries;
  // The entries' names lower-cased (plat's case table), made whenever the entries
  // change: a hit then compares plain characters.
  std::vector<std::u16string> m_lowerNames;
  std::mutex m_lock;
};

using SharedRootListCathe = ListRootCathe<SharingOwnerFolderInfo>;
using GroupRootListCathe = ListRootCathe<stGROUP_ROOT_INFO>;  // public roots too

class PersonalRootListCathe : public RootListCathe {
 public:
  // Reads the registry once: "ResourceLocation" (text; not a 32-bit number
  // gives 0) and the account's "StorageType" (0 when absent).
  PersonalRootListCathe();
  int32_t FindResourceLocation(const std::u16string& path) override;
  int32_t FindStorageType(const std::u16string& path) override;

 private:
  bool Serves(const std::u16string& path) const;
  std::mutex m_lock;
  int32_t m_nResourceLocation = 0;
  int32_t m_nStorageType = 0;
};

struct RootListCatheRegistry {
  std::vector<std::unique_ptr<RootListCathe>> caches;  // shared, public, group, personal
  std::mutex lock;
  bool settingRead = false;
  std::u16string alwaysUseTpfs;  // plist.ini [NetworkConfig] "AlwaysUseStorageTPFS"
};

// The process-wide registry, made on first use.
RootListCatheRegistry& GetRootListCatheRegistry();
// 0 when no cache serves the path.
int32_t GetRootResourceLocation(RootListCatheRegistry& registry, const std::u16string& path);
// -1 when no cache serves the path; 0 for every served path while
// "AlwaysUseStorageTPFS" is exactly "true".
int32_t GetRootStorageType(RootListCatheRegistry& registry, const std::u16string& path);
// The registry's caches by kind (tests fill them without a server).
SharedRootListCathe& SharedRootCathe(RootListCatheRegistry& registry);
GroupRootListCathe& PublicRootCathe(RootListCatheRegistry& registry);
GroupRootListCathe& GroupRootCathe(RootListCatheRegistry& registry);
