#pragma once
// Storage change tracking of a folder: what changed in a folder tree since
// the tracking was last accepted, also across the times no program ran.
//
// The system keeps no change journal a normal user can read, so the tracker
// keeps a snapshot of the tree, the baseline: for every item its path
// relative to the folder, device, inode, type, size and last-write time
// (nanoseconds). It lives in <machine root>/changetrack/, keyed by the
// account and a hash of the folder (never inside the folder itself).
//
// A read walks the tree and compares it with the baseline:
//   - a new inode                           Created (0)
//   - an inode gone                         Deleted (1)
//   - an inode at another path              MovedOrRenamed (2), with its previous path
//   - same path and inode, new size or time ContentsChanged (3)
//   - same path, another inode              ContentsReplaced (6) (an editor's save by rename)
//   - a missing, incomplete, corrupt, oversized or foreign baseline, or more
//     than kMaxChanges changes              one ChangeTrackingLost (9)
// The items below a moved or deleted folder are not reported one by one (the
// folder's change covers them). Types 4, 5, 7 and 8 never occur. A folder's
// own time changes when its entries change: it is reported as
// ContentsChanged like a file.
//
// Every operation has a time budget (the machine setting
// "changetrack.budget_ms", default 10000): one that runs out fails with
// 1460 and leaves the baseline marked incomplete, so that the next read
// reports ChangeTrackingLost.
//
// Paths come and go in the system's own form ("C:\Users\..."); names that
// cannot be told in it (invalid UTF-8, a "\" in a name) are left out of the
// snapshot. Links are never followed.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plat/errors.h"

namespace plat::changetrack {

enum ChangeType : int32_t {
  kCreated = 0,
  kDeleted = 1,
  kMovedOrRenamed = 2,
  kContentsChanged = 3,
  kContentsReplaced = 6,
  kChangeTrackingLost = 9,
};

// More changes than this in one read are reported as ChangeTrackingLost.
inline constexpr size_t kMaxChanges = 10000;

struct Change {
  int32_t type = 0;
  std::u16string path;          // absolute, system form; empty for ChangeTrackingLost
  std::u16string previousPath;  // for MovedOrRenamed only
};

class Tracker {
 public:
  // The tracker of `folder` for `account`: null, with the last error set,
  // when the folder is missing (2, 3), not a folder (267) or cannot be read
  // (5).
  static std::unique_ptr<Tracker> Open(std::u16string_view folder, std::u16string_view account);
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Writes a baseline of the current tree when there is none (an existing
  // one, whatever its state, is kept). 0 or an error code.
  ErrorCode Enable();
  // Rewrites the baseline from the current tree.
  ErrorCode Reset();
  // The changes since the baseline, walked now; the walked state is kept for
  // AcceptChanges.
  ErrorCode ReadBatch(std::vector<Change>* changes);
  // Makes the state the last ReadBatch walked the baseline, atomically
  // (a temporary file renamed over it). 1168 without a walked state.
  ErrorCode AcceptChanges();

  const std::filesystem::path& BaselinePath() const;
  const std::u16string& Folder() const;

 private:
  struct State;
  explicit Tracker(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

// The system's message text of a result code, without its line end (empty
// when there is none).
std::u16string ErrorText(ErrorCode code);

}  // namespace plat::changetrack
