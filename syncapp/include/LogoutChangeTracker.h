#pragma once
// The changes made in the sync folder while no sync program ran. The
// platform keeps no record of them in this system yet: the tracker finds no
// changes and its re-arming does nothing.
#include <cstdint>
#include <string>
#include <vector>

struct LogoutChange {
  int32_t type = 0;
  std::u16string path;
  std::u16string previousPath;
};

class LogoutChangeTracker {
 public:
  LogoutChangeTracker(std::u16string folder, std::u16string userId);

  // The changes since the tracking was last re-armed.
  std::vector<LogoutChange> ReadChanges();
  void ResetTrackingChanges();
  void SubscribeTrackingChanges();

 private:
  std::u16string m_folder;
  std::u16string m_userId;
};

// Writes the changes to the log (nothing for none).
void LogChangeList(const std::vector<LogoutChange>& changes);
