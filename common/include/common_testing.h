#pragma once
// Hooks of the common library for tests: they drop or replace module state so
// that each test starts as a new process would. They live in the library
// qbxcommon_testing, which only test programs link; product code never
// calls them.
#include <string>

// Drops the module's log manager so that the next CLogManager::GetInstance
// builds a new one (in the current machine root); clears the last write cost.
void ResetLogManagerForTest();
// Log files were removed behind the writers: the next line of every writer
// finds its folder again (rather than going into a file no longer linked).
void NoteLogFilesRemovedForTest();
// Clears the module's "WriteCostTime=" text.
void ResetLastWriteCostForTest();

// The collector client: drops it (finishing its logger when it was
// initialised), so that the next CVeskLogger::GetInstance initialises anew.
void ResetVeskLoggerForTest();
// The module file name the next initialisation uses (empty: the running
// module's own).
void SetVeskModuleNameForTest(const std::u16string& name);
// The main program's version the next initialisation reports (empty: read it
// from the install folder).
void SetVeskVersionForTest(const std::u16string& version);

// Destroys the process's performance recorder (PerformanceLog::Instance is
// null afterwards). Only while no other thread is inside a scope.
void DestroyPerformanceLogForTest();
