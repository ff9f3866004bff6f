// QBXSyncCtrl.dll: the sync engine library. Its entry points come with the
// sync control object; until then the library carries the engine's code
// with nothing exported.
