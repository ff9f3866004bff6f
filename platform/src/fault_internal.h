#pragma once
// The fault rules' checks, for the layer's modules (see plat/fault_testing.h).
// Every check costs one atomic load while no rule is installed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plat/fault_testing.h"

// Internal to the platform library: not exported.
#pragma GCC visibility push(hidden)
namespace plat::faultdetail {

// True when some rule is installed (a caller may skip building a name).
bool Active();

// True, with the rule's code in *error, when a rule makes `op` on `name`
// fail; sleeps first when the rule delays.
bool Hit(uint32_t op, std::u16string_view name, uint32_t* error);

struct StreamCheck {
  bool fail = false;   // fail with `error`
  uint32_t error = 0;
  bool reset = false;  // the connection is cut: fail with the road's reset code
};

// Before a read of *length bytes on the stream `stream` (a socket or a pipe
// connection, unique while open) named `name`: may shorten *length.
StreamCheck BeforeRead(uint32_t op, uint64_t stream, std::u16string_view name, size_t* length);
// After the read returned `n` bytes.
void AfterRead(uint64_t stream, long long n);
StreamCheck BeforeWrite(uint32_t op, uint64_t stream, std::u16string_view name);
// The stream was closed (its number may be reused).
void Forget(uint64_t stream);

}  // namespace plat::faultdetail
#pragma GCC visibility pop
