#pragma once
// Faults of the TLS client for tests. In the library plat_testing, which
// only test programs link.
namespace plat::tls {

// Every receive event is cut into blocks of at most this many bytes (0: off);
// process-wide.
void SetReceiveSplitForTest(int maxBlock);

}  // namespace plat::tls
