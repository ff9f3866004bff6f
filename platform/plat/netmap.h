#pragma once
// The machine root's connection map and test CA.
//
// <machine root>/netmap holds "HOST:PORT:ADDR:PORT" lines (as curl's
// --connect-to): a connection to HOST:PORT goes to ADDR:PORT instead, while
// host names, Host headers and certificate checks keep the original. An empty
// HOST or PORT matches any. '#' starts a comment line.
//
// <machine root>/test-ca.pem, when present, is trusted besides the system
// store; verification stays on everywhere.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace plat::netmap {

struct Target {
  std::string address;
  uint16_t port = 0;
};

std::filesystem::path MapFilePath();
std::filesystem::path TestCaPath();

// The map's lines, as CURLOPT_CONNECT_TO takes them (re-read when the file
// changed).
std::vector<std::string> ConnectToLines();

// Where a connection to host:port must go; nullopt: unmapped.
std::optional<Target> Resolve(const std::string& host, uint16_t port);

// Adds (or replaces) the line for host:port. Used by tests and the demo.
void AddMapping(const std::string& host, uint16_t port, const std::string& address, uint16_t toPort);
void ClearMappings();

// Installs a PEM CA certificate as the machine root's test CA.
void InstallTestCa(const std::string& pemText);

// A CA bundle file (host path) holding the system store and the test CA;
// empty when there is no test CA (use the system store as it is).
std::string CaBundlePath();

// What names one content of a host file (CA files among them): its path,
// identity, size and modification time; empty when the file cannot be read.
std::string HostFileVersion(const std::string& hostPath);

}  // namespace plat::netmap
