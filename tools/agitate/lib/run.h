#pragma once
// One agitation run against the whole system: the schedule drawn from the
// seed, run against the end-to-end kit's processes with fault proxies in
// front of the stand-in and the broker, then the quiet phase (faults off,
// a bounded wait for the two sides to agree) and the checks.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "oracle.h"
#include "schedule.h"

namespace qbx::e2e {
class System;
}

namespace qbx::agitate {

struct RunOptions {
  uint64_t seed = 1;
  int64_t seconds = 10;
  std::string mix = "both";
  int64_t quietLimitMs = 120000;     // longest wait for the two sides to agree
  int64_t settleLimitMs = 60000;     // after a full-drive fault: longest wait for the engine to settle first
  std::filesystem::path keepDir;     // logs of every process go here when the run fails (empty: nowhere)
  bool keepAlways = false;           // ... and when it passes
  std::vector<std::string> mainArgs; // more options of the stand-in main program
  std::optional<Schedule> schedule;  // run this one instead of drawing one (the checks' own tests)
  std::string skipUploadOf;          // the engine's test setting: the first upload of this file name is skipped
  // The checks' own tests: runs between the other client's look at a path
  // and its write there (what may land on the server in that moment).
  std::function<void(e2e::System&, const std::string& path)> betweenRemoteLookAndWrite;
  std::function<void(const std::string&)> print;  // progress lines (stderr when unset)
};

struct TimelineEntry {
  int64_t tMs = 0;   // when it ran, from the start of the busy phase
  std::string text;  // the op and how it went
};

struct RunResult {
  bool started = false;      // the system came up
  std::string error;         // why not, or what broke the harness
  Schedule schedule;
  History history;
  std::vector<TimelineEntry> timeline;
  Outcome outcome;
  Report report;
  bool checked = false;      // the checks ran (a run the harness stopped half-way has none)
  int64_t busyMs = 0;
  int64_t quietMs = 0;
  bool agreed = false;       // the quiet phase ended with the two sides the same
  // A run with a full-drive fault: a refused upload goes again only at the
  // engine's next build, so once the engine had settled (`settleMs` into the
  // quiet phase) the sync program was stopped and started again when the
  // sides still differed. What differed then, and the items among them that
  // named no failure (also findings of "nothing stuck").
  bool nextBuild = false;
  int64_t settleMs = 0;
  bool settled = false;      // nothing in flight and the same differences for a while
  std::vector<std::string> differedBeforeNextBuild;
  std::vector<std::string> namedNoFailure;
  // Local files the checks found as placeholders without their data although
  // the folder is kept on the device, read through the sync program (as any
  // program's read of them is): not a finding, said in the text.
  std::vector<std::string> dataNotOnDevice;
  bool Passed() const { return started && error.empty() && report.Passed(); }
  // The seed, the operations in order with their times, the failed checks
  // with each path's history.
  std::string Text() const;
};

RunResult RunOnce(const RunOptions& options);

}  // namespace qbx::agitate
