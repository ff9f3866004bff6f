// Alerts and shell notices: the sink answers message boxes from any thread,
// background tasks run apart from their caller, shell notices are recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "plat/alert.h"
#include "plat/desktop.h"
#include "plat/errors.h"
#include "plat/settings.h"

namespace {

TEST(Alert, TheSinkAnswersAndTheDefaultComesBack) {
  std::vector<plat::ui::AlertBox> seen;
  // The sink keeps a reference to the local vector, so it has to be removed before this test
  // returns.
  plat::ui::SetAlertSink([&](const plat::ui::AlertBox& b) {
    seen.push_back(b);
    return plat::ui::kIdCancel;
  });
  EXPECT_EQ(plat::ui::MessageBox(0, u"body", u"caption", plat::ui::kMbTopmost | plat::ui::kMbSetForeground),
            plat::ui::kIdCancel);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, u"body");
  EXPECT_EQ(seen[0].caption, u"caption");
  // The style arrives as the plain OR of both flags: 0x40000 | 0x10000 = 0x50000.
  EXPECT_EQ(seen[0].style, 0x50000u);
  plat::ui::SetAlertSink({});
  // No UI: the default answers at once.
  EXPECT_EQ(plat::ui::MessageBox(0, u"body", u"caption", plat::ui::kMbOk), plat::ui::kIdOk);
  EXPECT_EQ(plat::ui::MessageBox(0, u"body", u"caption", plat::ui::kMbYesNo), plat::ui::kIdYes);
  // Still one entry: the two boxes after the reset went to the default and not to the old sink.
  EXPECT_EQ(seen.size(), 1u);
}

TEST(Alert, ABackgroundTaskDoesNotHoldItsCaller) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false, done = false;
  std::thread::id ran;
  // The task blocks until release is set, which happens only after this call returns; a call that
  // ran the task inline would hang here.
  ASSERT_TRUE(plat::ui::RunBackgroundTask([&] {
    std::unique_lock<std::mutex> g(m);
    ran = std::this_thread::get_id();
    cv.wait(g, [&] { return release; });
    done = true;
    // Notified with m still held, so the test cannot leave its wait and destroy cv during this
    // call.
    cv.notify_all();
  }));
  // The caller goes on while the task waits.
  std::unique_lock<std::mutex> g(m);
  // Set under m, so a task that starts late finds release already true and needs no wakeup.
  release = true;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return done; }));
  EXPECT_NE(ran, std::this_thread::get_id());
  EXPECT_FALSE(plat::ui::RunBackgroundTask({}));
}

TEST(ShellNotice, RecordedWhileRecording) {
  // Sent before recording is switched on, so it must not show up in the final list either.
  plat::desktop::ShellChangeNotify(plat::desktop::kShcneUpdateItem, plat::desktop::kShcnfPathW, u"C:\\a\\b.txt");
  EXPECT_TRUE(plat::desktop::RecordedActions().empty());
  plat::SetMachineSetting("desktop.record", "1");
  plat::desktop::ShellChangeNotify(plat::desktop::kShcneUpdateItem, plat::desktop::kShcnfPathW, u"C:\\a\\b.txt");
  plat::desktop::ShellChangeNotify(plat::desktop::kShcneUpdateDir, plat::desktop::kShcnfPathW, u"C:\\a");
  EXPECT_EQ(plat::desktop::RecordedActions(),
            (std::vector<std::u16string>{u"notify 0x2000 C:\\a\\b.txt", u"notify 0x1000 C:\\a"}));
}

TEST(ShellNotice, AddressesOpenAsOneArgumentAndAnEmptyOneIsRefused) {
  plat::SetMachineSetting("desktop.record", "1");
  EXPECT_TRUE(plat::desktop::OpenAddress(u"https://help.test.example/a b?x=\"1\"&y=2"));
  // Cleared first, so the code checked below must come from the refused call.
  plat::SetLastError(0);
  EXPECT_FALSE(plat::desktop::OpenAddress(u""));
  EXPECT_EQ(plat::LastError(), plat::err::kInvalidParameter);
  EXPECT_EQ(plat::desktop::RecordedActions(),
            (std::vector<std::u16string>{u"address https://help.test.example/a b?x=\"1\"&y=2"}));
}

}  // namespace
