// Short seeded runs against the whole system, every process real: the run
// of no operations passes, and the short seeds of each mix CI runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e_kit.h"
#include "run.h"
#include "testing/machine_fixture.h"

namespace {

using qbx::agitate::RunOnce;
using qbx::agitate::RunOptions;
using namespace qbx::agitate;

RunOptions Short(uint64_t seed, const std::string& mix, int64_t seconds) {
  RunOptions o;
  o.seed = seed;
  o.mix = mix;
  o.seconds = seconds;
  o.quietLimitMs = 60000;
  o.print = [](const std::string&) {};
  return o;
}

// Nothing done on either side: the system comes up, stays in agreement and
// every check passes (the database, nothing stuck, no crash).
TEST(AgitateRuns, ARunOfNoOperationsPasses) {
  const auto r = RunOnce(Short(1, "none", 2));
  EXPECT_TRUE(r.started) << r.error;
  EXPECT_TRUE(r.schedule.ops.empty());
  EXPECT_TRUE(r.Passed()) << r.Text();
}

// A run the harness stops before its checks (here the stand-in main program
// refuses its options, so the system does not come up; in a soak, a
// restart that did not come back) fails and keeps its report and the logs
// there are, and does not claim that the checks passed. (It kept nothing:
// only the end of a run that got to its checks kept the logs.)
TEST(AgitateRuns, ARunTheHarnessStopsKeepsItsLogs) {
  RunOptions o = Short(3, "none", 2);
  o.mainArgs = {"--no-such-option"};
  o.keepDir = plat::testing::MakeTempDir("agitate-kept") / "seed-3";
  const auto r = RunOnce(o);
  const std::string text = r.Text();
  EXPECT_FALSE(r.Passed()) << text;
  EXPECT_NE(r.error.find("the system did not come up"), std::string::npos) << text;
  EXPECT_EQ(text.find("every check passed"), std::string::npos) << text;
  const std::string report = qbx::e2e::ReadAll(o.keepDir / "report.txt");
  EXPECT_NE(report.find("harness: the system did not come up"), std::string::npos) << report;
  EXPECT_NE(report.find("the checks did not run"), std::string::npos) << report;
  EXPECT_TRUE(std::filesystem::exists(o.keepDir / "diagnostics.txt"));
  EXPECT_TRUE(std::filesystem::exists(o.keepDir / "registry.db"));
}

// A build broken on purpose: the engine skips the first upload of a.txt and
// books it as sent. The checks must fail the run on that file (it never
// reached the server, its row says it is in sync) and show its history,
// while the file beside it synced.
TEST(AgitateRuns, ABuildThatSkipsAnUploadFails) {
  using namespace qbx::agitate;
  Schedule s;
  s.seed = 7;
  s.seconds = 2;
  s.mix = "fixed";
  Op a;
  a.index = 1;
  a.kind = Kind::kLocalCreate;
  a.path = "/a.txt";
  a.size = 300;
  Op b = a;
  b.index = 2;
  b.atMs = 300;
  b.path = "/b.txt";
  s.ops = {a, b};
  RunOptions o = Short(7, "fixed", 2);
  o.quietLimitMs = 45000;
  o.schedule = s;
  o.skipUploadOf = "a.txt";
  const auto r = RunOnce(o);
  ASSERT_TRUE(r.started) << r.error;
  const std::string text = r.Text();
  EXPECT_FALSE(r.Passed()) << text;
  EXPECT_TRUE(r.report.Failed("convergence")) << text;
  EXPECT_TRUE(r.report.Failed("database")) << text;
  bool namesA = false;
  for (const Finding& f : r.report.findings) {
    EXPECT_EQ(f.path, "/a.txt") << text;
    namesA |= f.path == "/a.txt";
  }
  EXPECT_TRUE(namesA) << text;
  EXPECT_NE(text.find("#1 local write /a.txt"), std::string::npos) << text;
  EXPECT_TRUE(r.outcome.server.files.count("/b.txt")) << text;
}

// The sync program killed while the engine's connections are cut: the cut
// ends on time while the restart waits, the main program signs in again
// and the file written meanwhile reaches the server. (Ended only once the
// restart returned, the cut refused the sign-in until it gave up, and the
// run ended with the sync program not back.)
TEST(AgitateRuns, ARestartDuringACutComesBack) {
  using namespace qbx::agitate;
  Schedule s;
  s.seed = 8;
  s.seconds = 4;
  s.mix = "fixed";
  Op cut;
  cut.index = 1;
  cut.atMs = 200;
  cut.kind = Kind::kFaultCut;
  cut.durationMs = 3000;
  Op kill;
  kill.index = 2;
  kill.atMs = 400;
  kill.kind = Kind::kFaultKillSync;
  Op write;
  write.index = 3;
  write.atMs = 500;
  write.kind = Kind::kLocalCreate;
  write.path = "/a.txt";
  write.size = 300;
  s.ops = {cut, kill, write};
  RunOptions o = Short(8, "fixed", 4);
  o.schedule = s;
  const auto r = RunOnce(o);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_TRUE(r.error.empty()) << r.error;
  EXPECT_TRUE(r.Passed()) << r.Text();
  EXPECT_TRUE(r.outcome.server.files.count("/a.txt")) << r.Text();
}

// A full drive refuses the uploads of a few seconds; the engine sends a
// refused file again only at its next build. The quiet phase lets the
// engine settle, sees the refused file name its failure, gives it that
// build (the sync program stopped and started again) and the file goes up.
Schedule FullDriveWhileWriting(const std::string& name) {
  Schedule s;
  s.seed = 9;
  s.seconds = 5;
  s.mix = "fixed";
  Op quota;
  quota.index = 1;
  quota.atMs = 100;
  quota.kind = Kind::kFaultQuota;
  quota.status = 507;
  quota.durationMs = 4500;
  Op write;
  write.index = 2;
  write.atMs = 400;
  write.kind = Kind::kLocalCreate;
  write.path = "/" + name;
  write.size = 300;
  s.ops = {quota, write};
  return s;
}

TEST(AgitateRuns, ARefusedUploadGoesUpAtTheNextBuild) {
  RunOptions o = Short(9, "fixed", 5);
  o.schedule = FullDriveWhileWriting("b.txt");
  const auto r = RunOnce(o);
  ASSERT_TRUE(r.started) << r.error;
  const std::string text = r.Text();
  EXPECT_TRUE(r.nextBuild) << text;
  EXPECT_EQ(r.differedBeforeNextBuild, std::vector<std::string>{"/b.txt"}) << text;
  EXPECT_TRUE(r.namedNoFailure.empty()) << text;
  EXPECT_TRUE(r.Passed()) << text;
  EXPECT_TRUE(r.outcome.server.files.count("/b.txt")) << text;
}

// The same with a build broken on purpose: the engine books the file as
// sent without sending it, so it names no failure before the next build,
// and the checks say so (what that build then makes of it is beside this).
TEST(AgitateRuns, ARefusedItemNamingNoFailureIsReported) {
  RunOptions o = Short(10, "fixed", 5);
  o.schedule = FullDriveWhileWriting("a.txt");
  o.skipUploadOf = "a.txt";
  const auto r = RunOnce(o);
  ASSERT_TRUE(r.started) << r.error;
  const std::string text = r.Text();
  EXPECT_TRUE(r.nextBuild) << text;
  ASSERT_EQ(r.namedNoFailure.size(), 1u) << text;
  EXPECT_EQ(r.namedNoFailure[0].rfind("/a.txt: ", 0), 0u) << text;
  EXPECT_FALSE(r.Passed()) << text;
  EXPECT_TRUE(r.report.Failed("nothing stuck")) << text;
  EXPECT_NE(text.find("before the next build: /a.txt"), std::string::npos) << text;
}

// The other client writes only over what it saw: a file of this side's
// that lands on the server between its look at the name and its write (an
// upload of this side's, a few milliseconds apart) is not replaced unseen.
// Its create is refused; it looks again, and what it then writes over is
// what it saw. (Written over unseen, the file was counted as a lost edit
// of this side's, though it was the other client that replaced it.)
TEST(AgitateRuns, TheOtherClientWritesOverOnlyWhatItSaw) {
  Schedule s;
  s.seed = 11;
  s.seconds = 2;
  s.mix = "fixed";
  Op create;
  create.index = 1;
  create.kind = Kind::kRemoteCreate;
  create.atMs = 300;
  create.path = "/a.txt";
  create.size = 300;
  s.ops = {create};
  RunOptions o = Short(11, "fixed", 2);
  o.schedule = s;
  const std::string between = "landed between the look and the write";
  int looks = 0;
  o.betweenRemoteLookAndWrite = [&](qbx::e2e::System& sys, const std::string& path) {
    if (looks++ == 0) {
      EXPECT_TRUE(sys.UploadAsOtherClient("/", path.substr(1), between, false, "2026-01-01T00:00:00+00:00"));
    }
  };
  const auto r = RunOnce(o);
  ASSERT_TRUE(r.started) << r.error;
  const std::string text = r.Text();
  EXPECT_EQ(looks, 2) << text;
  const Event* write = nullptr;
  for (const Event& e : r.history.events)
    if (e.op == 1 && e.what == Event::What::kWrite && e.applied) write = &e;
  ASSERT_NE(write, nullptr) << text;
  EXPECT_EQ(write->saw.size(), 1u) << "the write replaced what it never saw: " << text;
  EXPECT_EQ(r.outcome.server.files.count("/a.txt"), 1u) << text;
  EXPECT_TRUE(r.Passed()) << text;
}

// CI's short seeds: a few of each mix, under two minutes in all. A seed
// that once failed stays here as a regression case once its fault is
// mended. A seed whose fault is still open is skipped with it
// (QUENBOX_E2E_PENDING=1 runs it anyway).
struct ShortSeed {
  uint64_t seed;
  const char* mix;
  int64_t seconds;
  const char* pending = nullptr;  // the open fault it shows
};

class AgitateShortSeeds : public ::testing::TestWithParam<ShortSeed> {};

TEST_P(AgitateShortSeeds, NoEditIsLost) {
  const ShortSeed& s = GetParam();
  if (s.pending && !std::getenv("QUENBOX_E2E_PENDING")) GTEST_SKIP() << "needs " << s.pending;
  const auto r = RunOnce(Short(s.seed, s.mix, s.seconds));
  EXPECT_TRUE(r.Passed()) << r.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Ci, AgitateShortSeeds,
    ::testing::Values(ShortSeed{1, "local", 8}, ShortSeed{2, "remote", 8}, ShortSeed{3, "faults", 10},
                      // A pinned file overwritten six times within 1.5 s, the last
                      // versions empty: a restart to an empty version kept the
                      // old size, the engine took its own placeholder for an
                      // edit and waited on a conflict question for ever.
                      ShortSeed{3101, "remote", 20}, ShortSeed{4, "crash", 10}, ShortSeed{104, "local", 20}),
    [](const ::testing::TestParamInfo<ShortSeed>& i) {
      return std::string(i.param.mix) + "_seed" + std::to_string(i.param.seed);
    });

}  // namespace
