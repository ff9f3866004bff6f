#pragma once
// The seam between the placeholder layer (plat/cloudfiles.h) and the backend
// that catches programs' access to the files of sync roots. The in-process
// backend (plat/cfsim.h) is one implementation; a file-system backend that
// serves a mount over a root is another.
//
// The backend calls the layer to read a range for a requester with a cancel
// token, to interrupt a token, and to pass on a program's open, delete and
// rename of an item. The layer asks the backend whether a file is open with
// data access, tells it when it changed a file's data or metadata, and takes
// the descriptor of each root's backing folder from it: the layer's own
// access to a root's files goes through that descriptor, never through the
// host path that a mount may cover.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace plat::cf {

// Who reads: an executable (its Windows path, e.g. "C:\Windows\notepad.exe"),
// a process id and the priority hint of its request.
struct Requester {
  std::u16string image_path;
  uint32_t process_id = 0;
  uint8_t priority_hint = 0;
};

// Carried by a read (or a rename waiting for its verdict); Interrupt(), from
// any thread, makes those waiting give up with 398 (the provider gets a
// cancel when no other reader waits for that fetch). A token may be reused:
// a read notes the count it starts with.
class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;
  void Interrupt();
  uint64_t interrupts() const { return count_.load(); }

 private:
  std::atomic<uint64_t> count_{0};
};

// What of a file the layer changed (bits of a change notice).
namespace file_change {
inline constexpr uint32_t kData = 1;      // data came or left (a transfer, a dehydration)
inline constexpr uint32_t kMetadata = 2;  // size, times, attributes, identity or in-sync state
}  // namespace file_change

class Backend {
 public:
  virtual ~Backend() = default;
  // True while a program has the file open with data access through this
  // backend (a dehydration is then refused with kHrInUse). Reads through
  // ReadRange need no answer here: the layer holds their data itself.
  virtual bool IsOpenWithDataAccess(dev_t dev, ino_t ino) = 0;
  // The layer changed the file: after a dehydration, an update, a restart
  // of hydration, the end of a transfer. `what`: file_change bits. Called
  // with no lock of the layer held; it must not block for long.
  virtual void FileChanged(dev_t dev, ino_t ino, uint32_t what) = 0;
  // A descriptor of the folder that holds the root's files (O_PATH or
  // O_RDONLY, a directory), which the layer keeps and closes; -1 with errno
  // when it cannot be opened. `root` is the root's host path as registered.
  virtual int OpenBackingFolder(const std::filesystem::path& root) = 0;
};

// The process's backend: CfSim's unless another was set. SetBackend
// returns the one it replaces; nullptr sets CfSim's again. Set it before
// any root is used: roots seen already keep the backing folder they got.
Backend* SetBackend(Backend* backend);
Backend& CurrentBackend();

// ---- What a backend asks of the layer -------------------------------------------
// `host` names the item as the root's registered host path and its path
// inside the root; `fd` is the backend's descriptor of the backing file.

// Reads up to `len` bytes at `offset`: missing data is fetched from the
// root's provider on behalf of `who` and held against dehydration while it
// is read. True with the count, or false with plat::LastError: 362 no
// provider connected, 389 the provider failed the fetch, 398 interrupted
// (through `token`, may be null) or disconnected, 426 timed out, else the
// error of the read.
bool ReadRange(int fd, const std::filesystem::path& host, uint64_t offset, void* buf, uint32_t len, uint32_t* got,
               const Requester& who, CancelToken* token);
// Opens the backing file of the item (through the root's backing folder)
// for the backend, whatever read bits the layer left it; -1 with errno.
int OpenBackingFile(const std::filesystem::path& host, int oflags);
// A program opened the item: a placeholder's provider gets the file-open
// completion.
void NoteOpened(const std::filesystem::path& host, const Requester& who);
// A program is about to rename the item to `to` (a Windows path): a
// placeholder of a connected root is put to its provider, and this waits for
// its verdict. True to go on; false with plat::LastError: 5 refused, 426 no
// verdict within the fetch time-out, 398 interrupted through `token`.
bool AskRename(const std::filesystem::path& host, std::u16string_view to, const Requester& who, CancelToken* token);
// Before and after a program's delete of the item: Before finds whether it
// is a placeholder whose provider is to be told; After tells it once the
// item is gone.
class DeleteNotice {
 public:
  DeleteNotice(const std::filesystem::path& host, const Requester& who);
  ~DeleteNotice();
  DeleteNotice(const DeleteNotice&) = delete;
  DeleteNotice& operator=(const DeleteNotice&) = delete;
  void Deleted();

 private:
  struct State;
  State* state_ = nullptr;
};

}  // namespace plat::cf
