#pragma once
// Shared by the cloudfiles*.cpp sources and the hooks in file.cpp.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plat/cfbackend.h"
#include "plat/cfsim.h"
#include "plat/cloudfiles.h"

struct sqlite3;
struct sqlite3_stmt;

// Internal to the platform library: not exported.
#pragma GCC visibility push(hidden)
namespace plat::cfdetail {

namespace fs = std::filesystem;
using namespace ::plat::cf;

// ---- The store of one root ------------------------------------------------------
struct RootRecord {
  std::u16string win_path;  // as registered, no trailing separator
  std::string host_path;    // canonical host path
  std::u16string provider_name;
  std::u16string provider_version;
  std::string provider_id;  // 16 bytes
  std::string identity;
  SyncPolicies policies;
  int64_t file_id = 0;
};

struct ItemRecord {
  std::string rel;  // host path relative to the root, '/' separated
  int64_t file_id = 0;
  bool is_dir = false;
  std::string identity;
  uint32_t pin = pin::kUnspecified;
  bool in_sync = false;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool no_population = false;
  // The file's birth time (ns) when the record was taken: an inode that the
  // file system reuses for a new file has a new one. 0: not known.
  int64_t born = 0;
  // Data was written to the file through the file system since it was last
  // in sync (a change another program made counts as written; a rename or
  // a time change alone does not). Its modified size reads 0 otherwise.
  bool written = false;
};

class Store {
 public:
  static std::shared_ptr<Store> Open(const fs::path& db, bool create);
  ~Store();
  bool ReadRoot(RootRecord* out);
  bool WriteRoot(const RootRecord& r);
  // By relative path, else by file id (the record then moves to `rel`, a
  // folder's descendants with it). A record whose birth time differs from
  // `born` names a file that is gone: it is dropped, not returned.
  std::optional<ItemRecord> Find(const std::string& rel, int64_t file_id, int64_t born);
  std::optional<ItemRecord> FindRel(const std::string& rel);
  // The pin of the record at `rel`, none when there is none: that column
  // alone (a record holds its identity, thousands of bytes). The answers
  // are kept while the store's data version stays as it was when they were
  // read: any change, through this store or by another process, moves it
  // on (the latter seen at this store's next read of the file), and this
  // store's own writes drop them at once (a transaction moves the version
  // only when it commits). A caller has just read or written the store (the
  // record whose pin it resolves), so a kept answer is as fresh as a read
  // would be.
  std::optional<uint32_t> PinOfRel(const std::string& rel);
  // A record of another file at the same path is set aside (see SetAside).
  bool Put(const ItemRecord& r);
  bool Remove(const std::string& rel);
  // Records whose path lies under `rel_dir` (all when empty).
  std::vector<ItemRecord> Under(const std::string& rel_dir);
  // The same records' paths, kinds and pins only.
  struct PinEntry {
    std::string rel;
    bool is_dir = false;
    uint32_t pin = pin::kUnspecified;
  };
  std::vector<PinEntry> PinsUnder(const std::string& rel_dir);
  bool Begin();
  bool Commit();
  void Rollback();
  // Where this store's connection stands: the rows it has changed and the
  // data version it has seen (another process's change is seen at this
  // store's next read). Both stay while the store is unchanged for it.
  bool Seen(uint64_t* changes, uint32_t* version);
  std::recursive_mutex& mutex() { return mu_; }

 private:
  // Keeps the record at `rel` (a path another file now takes) for its file, to
  // be found by file id where that file went; the record is dropped when
  // its file's birth is not known.
  void SetAside(const std::string& rel, int64_t file_id, int64_t born);
  sqlite3* db_ = nullptr;
  std::map<std::string, struct sqlite3_stmt*> stmts_;
  std::recursive_mutex mu_;
  // PinOfRel's answers (under mu_), good for data version pins_version_.
  std::map<std::string, std::optional<uint32_t>> pins_;
  uint32_t pins_version_ = 0;
};

// A registered root and its store.
struct Root {
  fs::path host;
  RootRecord record;
  std::shared_ptr<Store> store;
  fs::path marker;  // <machine>/cloudfiles/roots/<hash>
  std::string landing;  // <machine>/cloudfiles/stores/<hash>.landing (LandingNote)
  // The backend's descriptor of the folder that holds the root's files
  // (BackingOf), and the backend it came from.
  mutable std::mutex backing_mu;
  mutable int backing = -1;
  mutable uint64_t backing_of = 0;
  // The notes of transfers a process ended inside were settled (RootOf,
  // once per process, before any look at the root's files).
  std::once_flag landings_settled;
  ~Root();
};

// ---- Transfers under way, noted on disk -------------------------------------------
// A transfer writes the provider's bytes into a file and then puts the
// file's last-write time back (the data write gives it the time of the
// write). A process ended in between (killed) would leave the server's
// bytes with a time of its own, which every later look takes for another
// program's write. So the transfer notes, in the root's landing folder
// beside its store, the file it writes and how it found it (its inode,
// size and times) and the moment it began, and drops the note once the
// time is back. The note of a process that ended is settled before the
// next process looks at the root: a file that is still the one noted, of
// the noted size, whose record still holds the noted time, and whose time
// is one the write could have given it (from just before the note to 2 s
// after it), gets the noted times back (and its read bits, when nothing is
// missing), as the transfer's end would have left it; any other note is
// only dropped (what happened to the file since is judged as any change
// is).
class LandingNote {
 public:
  LandingNote(const Root& root, const std::string& rel, const struct stat& before);
  ~LandingNote();
  LandingNote(const LandingNote&) = delete;
  LandingNote& operator=(const LandingNote&) = delete;

 private:
  std::string path_;
};
// An update that drops a file's data (another version's metadata with a
// dehydration, a restart of its hydration) empties the file first, keeping
// its size and times, then gives it the new attributes, size and times, and
// stores its record last. A process ended in between would leave a file
// that is neither its record's version nor the new one: a size or time its
// record does not hold, which the next look takes for another program's
// write of the old bytes. So the update notes, in the root's landing folder
// beside the transfer notes, the file (its inode), how it found it (size,
// times, attribute record and mode) and the size and last-write time it is
// to give it, and drops the note once the record is stored. The note of a
// process that ended is settled with the transfer notes: a file that is
// still the one noted, whose record was not taken for written since, is
// made a placeholder of its record's version without its data. A file that
// holds its record's size and time keeps them (its data goes unless the
// record is the noted one and nothing of it was dropped yet); one cut
// between its metadata and its record (its size the noted or the new one,
// its time the noted one, the new one or one the change of its size gave
// it: up to 2 s after the note) gets back the noted ones, attributes and
// mode. Any other note
// is only dropped (what happened to the file since is judged as any change
// is).
class UpdateNote {
 public:
  UpdateNote(const Root& root, const std::string& rel, int fd, int64_t new_size, int64_t new_mtime_ns);
  ~UpdateNote();
  UpdateNote(const UpdateNote&) = delete;
  UpdateNote& operator=(const UpdateNote&) = delete;

 private:
  std::string path_;
};
// Settles the notes the root's landing folder holds (see LandingNote and
// UpdateNote).
void SettleLandings(const Root& root);
// The layer's own access to the files of a root goes through the backing
// folder's descriptor, never through the host path (a mount may cover it).
// `rel` as Item::rel ("" for the root itself). -1 with errno on failure.
int BackingOf(const Root& r);
int OpenInRoot(const Root& r, const std::string& rel, int oflags, mode_t mode = 0);
int StatInRoot(const Root& r, const std::string& rel, struct stat* st);
int64_t BornNsInRoot(const Root& r, const std::string& rel);
// The folder's entries, its names only; false when it cannot be listed.
bool ListInRoot(const Root& r, const std::string& rel, std::vector<std::string>* names);
// The names of a folder of a root, folded (as ToLowerInPlace folds), for
// the clash test of a batch of creates: kept up to date from one batch to
// the next for the folders used last, listed for the batch otherwise.
class FolderNames {
 public:
  FolderNames(const Root& root, const std::string& rel_dir);
  ~FolderNames();
  FolderNames(const FolderNames&) = delete;
  FolderNames& operator=(const FolderNames&) = delete;
  bool Taken(const std::u16string& folded) const;
  // The batch made `name` (as on disk) in the folder.
  void Made(const std::string& name);

 private:
  struct State;
  State* s_;
};
// Tells the backend that the layer changed the file (cf::file_change bits).
void TellBackend(dev_t dev, ino_t ino, uint32_t what);
// Whether the backend has the file open with data access.
bool OpenWithDataAccess(dev_t dev, ino_t ino);

// The root whose folder holds `host` (the folder itself included); null when
// none. Cheap for paths outside every root (one stat).
std::shared_ptr<Root> RootOf(const fs::path& host);
// A root registered at exactly `host`.
std::shared_ptr<Root> RootAt(const fs::path& host);
void ForgetRoots();

// The canonical host path of a Windows path (no trailing separator); the
// HRESULT of the failure otherwise.
fs::path CanonicalHost(std::u16string_view path, HResult* hr);
std::string RelOf(const Root& r, const fs::path& host);
// Windows form of an item: volume "C:" and the rest ("\Users\...").
void WindowsFormOf(const Root& r, const std::string& rel, std::u16string* volume, std::u16string* rest);

// An item of a root as found on disk now, with its record.
struct Item {
  std::shared_ptr<Root> root;
  std::string rel;
  struct stat st {};
  std::optional<ItemRecord> rec;  // the placeholder record, when it is one
  std::shared_ptr<Store> store() const;
};
// Looks the item up by its open descriptor (or its path when fd < 0). False
// when it lies under no root. An in-sync record whose size or last-write time
// differs from the file is marked not in sync.
bool Lookup(int fd, const fs::path& host, Item* out);
// The same, taking no change it sees for another program's (the caller
// books what it has just done itself).
bool LookupAsIs(int fd, const fs::path& host, Item* out);
// A wait inside the layer ends what this thread's record scope kept: the
// looks after it read the store anew.
void ForgetKeptRecord();

int64_t MtimeNs(const struct stat& st);
// The birth time (ns) of the open file (or of `host` when fd < 0); 0 when the
// file system keeps none.
int64_t BornNs(int fd, const fs::path& host);
// The ranges [offset, end) of the file that are not on disk.
struct Range {
  uint64_t offset;
  uint64_t length;
};
std::vector<Range> Holes(int fd, uint64_t offset, uint64_t end);
uint64_t OnDiskBytes(int fd, uint64_t size);

// ---- Turns at the files' stored records -----------------------------------------
// A file's stored record (its attributes and creation time) is read, changed
// and written back whole, so two changes of one file at once would undo one
// another. A folder's pin written down to its files (by name, a batch of
// files at a time, on a few threads: see cf::SetPin) and the layer's other
// changes of records (the presence after a transfer or a dehydration, an
// update's attributes, a pin of one file) take turns: the pin writes of any
// number of threads run together, the other changes together, never one kind
// beside the other. A change waits for at most the batches under way; a
// batch that would begin waits while changes wait. A thread already in a turn of
// either kind takes none again. Taken before the mode lock, never under it.
class RecordTurn {
 public:
  enum Kind { kChange, kPinWrite };
  explicit RecordTurn(Kind kind);
  ~RecordTurn();
  RecordTurn(const RecordTurn&) = delete;
  RecordTurn& operator=(const RecordTurn&) = delete;

 private:
  Kind kind_;
  bool taken_ = false;
};

// Read bits follow the data: none while some is missing.
void SetReadable(int fd, bool readable);
// After data arrived or left: read bits and OFFLINE follow what is missing.
void RefreshPresence(int fd);
// Drops all the data of the file open as `fd` for writing (its blocks
// freed, its size and times kept) and refreshes its presence. 0, or the
// errno of the failure.
int EmptyFileData(int fd);
// Sets the pin of one item (not its descendants) and its attribute bits.
void SetPinOf(Item& item, uint32_t pin_state);
// Connections of this process.
bool IsRootConnected(const fs::path& root_host);
void DisconnectRootConnections(const fs::path& root_host);

// ---- The layer's own writes (for the directory watch) ---------------------------
// Marks a write of the layer to the inode in progress (odd count) or done.
void BeginOwnWrite(dev_t dev, ino_t ino);
// Ends one and wakes the readers waiting for the file to settle, unless the
// caller wakes them itself. `left` is the file as the write left it (its
// size and last-write time), when the writer could look.
void EndOwnWrite(dev_t dev, ino_t ino, bool wake = true, const struct stat* left = nullptr);
uint64_t OwnWriteCount(dev_t dev, ino_t ino);
// Returns once the layer's write to the inode that is under way (if any)
// has ended.
void WaitForLayerWrite(dev_t dev, ino_t ino);
// The count, and the size and last-write time the layer's last write left
// the file with (`stamped` false when it was not looked at).
struct OwnWriteState {
  uint64_t count = 0;
  bool stamped = false;
  int64_t size = 0;
  int64_t mtime_ns = 0;
};
OwnWriteState OwnWriteOf(dev_t dev, ino_t ino);

// ---- The state of one file ----------------------------------------------------
// A hold on a file's data: while a reader or writer holds it, no dehydration
// punches the file, so what it found on disk stays there until it has read
// or written. Taken by EnsureOnDisk, released by Release or the destructor.
class DataHold {
 public:
  DataHold() = default;
  DataHold(const DataHold&) = delete;
  DataHold& operator=(const DataHold&) = delete;
  ~DataHold() { Release(); }
  void Release();
  bool held() const { return entry_ != nullptr; }
  // A writer's hold also waits for the layer's write to the file under way
  // and keeps the next one waiting: a transfer that keeps the file's times
  // never takes a program's write in between for its own.
  void BeginWrite();

 private:
  friend struct HoldAccess;
  struct FileEntry* entry_ = nullptr;
  bool writing_ = false;
};

// A dehydration's turn on a file: it waits for the holds to end and keeps
// new ones (and new fetches) waiting until it ends. Refused while a fetch of
// the file is open: the readers of that fetch get their data.
// A restart's turn is never refused: it ends the file's open fetches
// instead, and their readers ask again once it is over.
class DehydrationTurn {
 public:
  DehydrationTurn(dev_t dev, ino_t ino, bool restart = false);
  DehydrationTurn(const DehydrationTurn&) = delete;
  DehydrationTurn& operator=(const DehydrationTurn&) = delete;
  ~DehydrationTurn();
  bool granted() const { return granted_; }

 private:
  struct FileEntry* entry_ = nullptr;
  bool granted_ = false;
};

// One write of the layer to a file (a transfer, a dehydration, a metadata
// update): the layer's writes to one file run one at a time, each marked as
// the layer's own while it runs, and each keeps the times it found.
class LayerWrite {
 public:
  // `fd` is open on the file until the write ends: its end notes what the
  // write left.
  LayerWrite(dev_t dev, ino_t ino, int fd);
  LayerWrite(const LayerWrite&) = delete;
  LayerWrite& operator=(const LayerWrite&) = delete;
  ~LayerWrite();
  // Another program wrote to the file while this write ran (the file is
  // not as the layer left it): its end notes nothing, so that the watch
  // tells that program's write.
  void FoundForeignWrite() { fd_ = -1; }
  // The size and last-write time this write leaves the file with. Its end
  // notes them only while the file still has them: what it finds then may
  // be another program's write made after the layer's last step (a save
  // that lands while the record is stored), which must not pass for the
  // layer's. Without it, the end notes nothing.
  void Expect(int64_t size, int64_t mtime_ns) {
    expected_ = true;
    size_ = size;
    mtime_ns_ = mtime_ns;
  }

 private:
  struct FileEntry* entry_ = nullptr;
  dev_t dev_;
  ino_t ino_;
  int fd_;
  bool expected_ = false;
  int64_t size_ = 0;
  int64_t mtime_ns_ = 0;
};
// Whether the file open as `fd` has exactly this size and last-write time
// (a step of the layer's write looks just before it changes the file: any
// other, and another program has written to it since the layer's last step).
bool StillHas(int fd, int64_t size, int64_t mtime_ns);

// ---- Fetches -----------------------------------------------------------------
// Waits until [offset, offset+len) of the item is on disk, raising fetches at
// the provider for what is missing. 0, or the Win32 code of the failure.
// `self` marks plat's own implicit reads (blocked by
// kBlockSelfImplicitHydration); `explicit_hydration` a hydrate call. With
// `hold`, a success leaves the file's data held (see DataHold).
uint32_t EnsureOnDisk(int fd, const fs::path& host, uint64_t offset, uint64_t len,
                      const cf::Requester& who, bool self, bool explicit_hydration,
                      const cf::CancelToken* token, DataHold* hold = nullptr);
// Wakes the readers of the file waiting in EnsureOnDisk to look at it again.
void WakeFetchWaiters(dev_t dev, ino_t ino);
// The file's metadata was replaced (another version): its open fetches end
// as restarted (their readers ask again for the new version) and a late
// transfer of theirs is refused, so that no byte of the old version is
// written into the new one.
void RestartFetchesOf(dev_t dev, ino_t ino);
// A provider's restart of the hydration of the placeholder open as `fd`
// (`host` names it): see cf::Execute (operation_type::kRestartHydration).
HResult RestartHydrationOf(int fd, const fs::path& host, const FsMetadata* md, const void* identity,
                           uint32_t identity_length, bool mark_in_sync);
// Raises the dehydrate-completed callback of the item's connection.
void NotifyDehydrated(const Item& item);
cf::Requester SelfRequester();

// ---- Hooks of the file layer ---------------------------------------------------
// True when `host` lies under a registered root.
bool InRoot(const fs::path& host);
// A plat write, truncation or time change of a file: clears its in-sync
// state. A change this process made to a placeholder's data (`data`) or to its
// times only.
void NoteUserChange(int fd, const fs::path& host, bool data);
// Before plat reads or writes [offset, offset+len): brings the range on
// disk and holds it until `hold` is released; 0 or the error code.
uint32_t BeforeRead(int fd, const fs::path& host, uint64_t offset, uint64_t len, DataHold* hold);
uint32_t BeforeWrite(int fd, const fs::path& host, uint64_t offset, uint64_t len, DataHold* hold);
// plat deleted the file or folder `host` (whose status before was `st`):
// its record, and those below a folder, go.
void NoteDeleted(const fs::path& host, const struct stat& st);
// Opens a file whose read bits the layer took away; -1 with errno.
int OpenWithoutReadBits(const fs::path& host, int oflags);
// A descriptor with write access to the file open as `fd`; -1 with errno.
int ReopenWritable(int fd);
// plat's SetFileAttributes wrote PINNED or UNPINNED, or cleared them: sets
// the pin. An item that showed the written pin through its folder's takes
// it as its own (nothing it or what it holds resolves to changes), so that
// a later change of its folder's pin leaves it as it is, as a pin attribute
// written on the item itself does.
void NoteAttributes(const fs::path& host, uint32_t old_attrs, uint32_t new_attrs);
// The layer took the data of the file (device, inode) away: an offline
// availability written for it in this process no longer holds
// (shellprops.cpp).
void ForgetVolatileAvailability(uint64_t dev, uint64_t ino);

}  // namespace plat::cfdetail

namespace plat::cf {
// GetPlaceholderInfo; without `properties` the standard info's properties
// size stays 0 (no look at the item's custom states).
HResult GetPlaceholderInfoOf(const File& f, uint32_t info_class, void* buffer, uint32_t length, uint32_t* returned,
                             bool properties);
}  // namespace plat::cf
#pragma GCC visibility pop
