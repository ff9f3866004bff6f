#pragma once
// The changes made in the sync folder while no sync program ran (after a
// logout or a quit): read through the platform's storage change tracker when
// a configuration is applied and written to the log as one record, and the
// tracking re-armed at every exit. They are only logged, neither handed to
// the engine nor stored.
//
// LogoutChangeReadFlag (per account) guards the read: a read that did not end
// makes the next attempt reset the tracker instead of reading, and a read
// after such a reset that did not end either stops reading for the account
// until a new sync folder is chosen.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The platform's change types as the tracker reports them.
enum StorageLibraryChangeType : int32_t {
  kChangeCreated = 0,
  kChangeDeleted = 1,
  kChangeMovedOrRenamed = 2,
  kChangeContentsChanged = 3,
  kChangeMovedOutOfLibrary = 4,
  kChangeMovedIntoLibrary = 5,
  kChangeContentsReplaced = 6,
  kChangeIndexingStatusChanged = 7,
  kChangeEncryptionChanged = 8,
  kChangeTrackingLost = 9,
};

// The text of a change type; "not defined" for a value outside the table.
std::u16string_view ChangeTypeText(int32_t type);

struct LogoutChange {
  int32_t type = 0;
  std::u16string path;          // relative to the tracked folder
  std::u16string previousPath;  // the same, for a move or rename
  std::u16string_view TypeText() const { return ChangeTypeText(type); }
};

// LogoutChangeReadFlag's values.
enum LogoutChangeReadFlag : uint32_t {
  kReadInto = 0,
  kReadOutOf = 1,
  kReadReset = 2,
  kReadIntoAfterReset = 3,
};
// "Into", "OutOf", "Reset", "IntoAfterReset" or "UnKnow".
std::u16string_view ReadFlagLabel(uint32_t value);

class LogoutChangeTracker {
 public:
  LogoutChangeTracker(std::u16string folder, std::u16string account);

  // The changes of one batch since the tracking was re-armed; empty after a
  // platform error or in an abnormal read state (both reported).
  std::vector<LogoutChange> ReadChanges();
  // Discards what the tracker recorded so far.
  void ResetTrackingChanges();
  // Starts the tracker's recording (its line also without a tracker).
  void SubscribeTrackingChanges();
  // A new sync folder: the next read proceeds.
  void SetReadStateOutOf();

  // The path relative to the tracked folder, lexically (the file system is
  // not asked).
  std::u16string RelativeToFolder(std::u16string_view path) const;

  // The flag's value for the account (1 when it cannot be read).
  static uint32_t ReadState(std::u16string_view account);

 private:
  struct PlatformError {
    uint32_t code;
  };
  // One batch of the platform's tracker; throws PlatformError.
  std::vector<LogoutChange> ReadBatch();
  void WriteState(uint32_t value) const;
  void ReportFailure(std::u16string_view operation, uint32_t code) const;

  std::u16string m_folder;
  std::u16string m_account;
};

// The log record of a list: its text and level (Info, or Warning for a lone
// loss of tracking).
std::pair<std::u16string, int32_t> FormatChangeList(const std::vector<LogoutChange>& changes);
std::u16string FormatChangeLine(const LogoutChange& change);
// Writes the list as one log record.
void LogChangeList(const std::vector<LogoutChange>& changes);
