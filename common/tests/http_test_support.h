#pragma once
// A test CA installed in the machine root, and the connection map that sends
// the product's host names to loopback peers.
#include <memory>

#include "log_test_support.h"
#include "plat/machine.h"
#include "plat/netmap.h"
#include "testpeers.h"

namespace httptest {

inline const char* kApiHost = "api.quenbox.example";
inline const char* kStorageHost = "storage.quenbox.example";
inline const char* kOtherHost = "other.test";

// One CA and server certificate per test program (making them costs time).
struct Pki {
  qbx::testpeers::TestCa ca;
  qbx::testpeers::ServerCert cert;
};
inline const Pki& ThePki() {
  static Pki* p = [] {
    auto* pki = new Pki;
    pki->ca = qbx::testpeers::MakeTestCa(plat::testing::MakeTempDir("pki"));
    pki->cert = qbx::testpeers::MakeServerCert(pki->ca, {kApiHost, kStorageHost, kOtherHost, "collector.test"});
    return pki;
  }();
  return *p;
}

// Trusts the test CA in the current machine root.
inline void TrustTestCa() { plat::netmap::InstallTestCa(ThePki().ca.certPem); }

inline void MapHost(const std::string& host, uint16_t port) { plat::netmap::AddMapping(host, 443, "127.0.0.1", port); }

}  // namespace httptest
