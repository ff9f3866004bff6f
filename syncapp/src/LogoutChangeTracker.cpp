#include "LogoutChangeTracker.h"

#include <utility>

LogoutChangeTracker::LogoutChangeTracker(std::u16string folder, std::u16string userId)
    : m_folder(std::move(folder)), m_userId(std::move(userId)) {}

std::vector<LogoutChange> LogoutChangeTracker::ReadChanges() { return {}; }

void LogoutChangeTracker::ResetTrackingChanges() {}

void LogoutChangeTracker::SubscribeTrackingChanges() {}

void LogChangeList(const std::vector<LogoutChange>&) {}
