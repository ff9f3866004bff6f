// Path helpers that ask the sync program for its hybrid sync root.
#include <cstring>

#include "AgentRequest.h"
#include "PathUtil.h"
#include "SyncFolderNames.h"
#include "SyncRootScan.h"

namespace {

// The active hybrid sync root that the sync program reports; empty when it
// reports none or cannot be reached.
bool QueryHybridRoot(std::u16string* root) {
  HYBRID_SYNC_INFO_DATA info;
  std::memset(&info, 0, sizeof info);
  CHVOHybridAgentRequest request;
  if (request.GetHybridSyncInfo(&info) != kAgentOk || info.state == 0) return false;
  // The peer's text is bounded by its array.
  root->assign(info.rootPath, AgentTextLength(info.rootPath, 1024));
  return true;
}

}  // namespace

std::u16string GetPathBelowHybridSyncRoot(std::u16string_view path) {
  std::u16string root;
  QueryHybridRoot(&root);
  return GetPathBelowRoot(path, root);
}

bool HybridRootLacksPathPrefix(std::u16string_view path) {
  std::u16string root;
  if (!QueryHybridRoot(&root)) return false;
  return LongPathLacksPrefix(root, path) != 0;
}
