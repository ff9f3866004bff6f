// One agitation run, as scripts/agitate asks for it through the
// environment: QBX_AGITATE_SEED, QBX_AGITATE_SECONDS, QBX_AGITATE_MIX,
// QBX_AGITATE_KEEP (where a failing run's logs and report go; with
// QBX_AGITATE_KEEP_ALWAYS=1 a passing run's too, to compare). A test
// program, so that the run gets a fresh machine root of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "run.h"

namespace {

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

TEST(Agitate, Run) {
  qbx::agitate::RunOptions o;
  o.seed = std::strtoull(Env("QBX_AGITATE_SEED", "1").c_str(), nullptr, 10);
  o.seconds = std::strtoll(Env("QBX_AGITATE_SECONDS", "10").c_str(), nullptr, 10);
  o.mix = Env("QBX_AGITATE_MIX", "both");
  o.quietLimitMs = std::strtoll(Env("QBX_AGITATE_QUIET_MS", "120000").c_str(), nullptr, 10);
  o.keepDir = Env("QBX_AGITATE_KEEP", "");
  o.keepAlways = Env("QBX_AGITATE_KEEP_ALWAYS", "") == "1";
  o.print = [](const std::string& line) { std::fprintf(stdout, "%s\n", line.c_str()); };
  const qbx::agitate::RunResult r = qbx::agitate::RunOnce(o);
  std::fprintf(stdout, "%s", r.Text().c_str());
  if (!r.Passed() && !o.keepDir.empty()) std::fprintf(stdout, "logs and report kept in %s\n", o.keepDir.c_str());
  EXPECT_TRUE(r.Passed());
}

}  // namespace
