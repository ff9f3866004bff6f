/*
 * Writes a fixed general-category warning when a scope guard reports failure.
 */
#include "PoolCore.h"

#include "LogManager.h"

namespace Harnwick {

void ReportScopeGuardFailure() {
  WriteLog(LogCategoryGeneral, LogLevelWarning, u"CScopeGuard throw exception... ");
}

}  // namespace Harnwick
