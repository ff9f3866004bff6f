#pragma once
// Faults of the socket module for tests: while set, the sockets this process
// opened through plat::sock read at most one byte a call, and/or report a
// connection reset (10054) once `reset_after_bytes` bytes have been read on a
// socket (each socket counts its own; its writes fail from then on too).
namespace plat::sock {

struct SocketFaults {
  bool one_byte_reads = false;
  long long reset_after_bytes = -1;  // -1: never
};

void SetSocketFaultsForTesting(const SocketFaults& faults);
void ClearSocketFaultsForTesting();

}  // namespace plat::sock
