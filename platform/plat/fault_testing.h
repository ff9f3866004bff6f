#pragma once
// Faults for tests: rules that make the layer's operations fail, stall, cut a
// connection or return short reads, as a full disk, a failing device, a
// foreign locker or a bad network would. Product code never installs a rule;
// the layer only asks whether one matches.
//
// A rule matches an operation of one of its roads whose name (the Windows path,
// the ini file, the registry key, the pipe name, or "host:port" of a socket)
// contains `path_contains` ignoring case, in a process whose executable name
// contains `process` ignoring case. Rules are installed in this process
// (AddFileFault), or for every process of the machine root through the
// machine setting "fault.rules" (AddMachineFault), which a process reads at
// its first operation: so a child process can be made to fail.
#include <cstdint>
#include <string>

namespace plat {

namespace fop {
inline constexpr uint32_t kOpen = 0x1;             // File::Open, OpenCFile
inline constexpr uint32_t kRead = 0x2;             // File reads
inline constexpr uint32_t kWrite = 0x4;            // File writes, truncation, flush
inline constexpr uint32_t kDelete = 0x8;           // DeleteFile, RemoveDirectory, RecycleItem
inline constexpr uint32_t kMove = 0x10;            // MoveFile*, ReplaceFile
inline constexpr uint32_t kCopy = 0x20;            // CopyFile
inline constexpr uint32_t kCreateDirectory = 0x40;
inline constexpr uint32_t kSetAttributes = 0x80;   // SetFileAttributes, SetFileTimes
inline constexpr uint32_t kAll = 0xFF;             // every file operation above
// The other roads, never part of kAll.
inline constexpr uint32_t kIniRead = 0x100;        // GetPrivateProfile*, ProfileSection/KeyNames
inline constexpr uint32_t kIniWrite = 0x200;       // WritePrivateProfileString, WriteProfileString
inline constexpr uint32_t kFind = 0x400;           // FindHandle::First and Next (name: the pattern)
inline constexpr uint32_t kRegistry = 0x800;       // registry store reads and writes (name: the key path)
inline constexpr uint32_t kPipeRead = 0x1000;      // pipe reads, server and client
inline constexpr uint32_t kPipeWrite = 0x2000;     // pipe writes, server and client
inline constexpr uint32_t kConnect = 0x4000;       // TCP connects, plain and TLS (name: "host:port")
inline constexpr uint32_t kSocketRead = 0x8000;    // plain socket reads and TLS record reads
inline constexpr uint32_t kSocketWrite = 0x10000;  // plain socket writes and TLS record writes
inline constexpr uint32_t kNamedObject = 0x20000;  // creation of named mappings and mutexes (name: the object name)
// The placeholder layer's transfer of fetched data into a file, between its
// data write and the file's last-write time put back (name: the host path);
// it only stalls (delay_ms), its code is not used.
inline constexpr uint32_t kLayerWrite = 0x40000;
}  // namespace fop

struct FileFault {
  std::u16string path_contains;   // found in the road's name ignoring case; empty matches every name
  uint32_t operations = fop::kAll;
  uint32_t error = 112;           // the result code; 0 only delays (or cuts and shortens, below)
  uint32_t delay_ms = 0;          // slow I/O, before the operation
  int count = -1;                 // hits left; -1 for no limit
  std::u16string process{};       // found in this process's executable name; empty: every process
  // Streams (sockets, pipes): after this many bytes read on one connection,
  // its reads and writes fail with a reset (10054 for sockets, 109 for pipes).
  long long reset_after_bytes = -1;
  // Streams: a read returns at most this many bytes (0: no limit).
  uint32_t max_read_bytes = 0;
};

// Returns the rule's id.
int AddFileFault(const FileFault& fault);
void RemoveFileFault(int id);
void ClearFileFaults();

// Appends the rule to the machine setting "fault.rules" (processes started
// afterwards apply it); ClearMachineFaults removes them all.
void AddMachineFault(const FileFault& fault);
void ClearMachineFaults();

}  // namespace plat
