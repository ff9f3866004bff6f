// The test answerer's channel over a real UNIX socket: this test is the
// answerer; the dialogs are the recording backend's, on this thread.
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <chrono>
#include <thread>

#include "plat/dialog.h"
#include "plat/dialog_testing.h"
#include "plat/file.h"
#include "plat/machine.h"
#include "plat/module.h"
#include "plat/window.h"

namespace {

using namespace plat::dlg;
namespace win = plat::win;
namespace fs = std::filesystem;

void Pump() {
  win::Message m;
  while (win::PeekMessage(&m)) win::DispatchMessage(m);
}

// The answerer's end: listens, takes the program's connection, reads its
// lines (pumping this thread's messages while it waits) and sends commands.
class Answerer {
 public:
  ~Answerer() {
    if (m_fd >= 0) ::close(m_fd);
    if (m_listen >= 0) ::close(m_listen);
  }
  bool Listen(const fs::path& path) {
    m_path = path;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof a.sun_path) return false;
    std::strcpy(a.sun_path, path.c_str());
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return m_listen >= 0 && ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
           ::listen(m_listen, 4) == 0;
  }
  bool Accept() {
    pollfd p{m_listen, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    m_fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    return m_fd >= 0;
  }
  void Send(const std::string& line) { ASSERT_GT(::send(m_fd, (line + "\n").data(), line.size() + 1, MSG_NOSIGNAL), 0); }
  // The next line of `kind`; null at the bound. Lines of other kinds are kept
  // for a later call (a box's answered event may come before the reply to the
  // command that answered it).
  Json::Value Next(const std::string& kind) {
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
      if ((*it)["event"].asString() == kind) {
        Json::Value v = *it;
        m_pending.erase(it);
        return v;
      }
    }
    for (int i = 0; i < 2000; ++i) {
      for (size_t nl; (nl = m_buffer.find('\n')) != std::string::npos;) {
        const std::string line = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        Json::Value v;
        std::istringstream in(line);
        Json::CharReaderBuilder b;
        std::string errors;
        EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << line;
        if (v["event"].asString() == kind) return v;
        m_pending.push_back(v);
      }
      Pump();
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 10) == 1) {
        char chunk[4096];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0) return Json::Value();
        m_buffer.append(chunk, static_cast<size_t>(n));
      }
    }
    return Json::Value();
  }
  // A command and its reply.
  Json::Value Command(const std::string& line) {
    Send(line);
    return Next("reply");
  }
  const fs::path& Path() const { return m_path; }

 private:
  fs::path m_path;
  int m_listen = -1;
  int m_fd = -1;
  std::string m_buffer;
  std::deque<Json::Value> m_pending;
};

class DialogAnswerer : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBackend(nullptr);
    ASSERT_TRUE(answerer.Listen(plat::MachineRoot() / "dialogs.sock"));
    ::setenv(kTestAnswererSetting, answerer.Path().c_str(), 1);
  }
  void TearDown() override {
    DisconnectTestAnswerer();
    ::unsetenv(kTestAnswererSetting);
    SetBackend(nullptr);
  }
  void Connect() {
    std::string why;
    ASSERT_TRUE(ConnectTestAnswerer(&why)) << why;
    ASSERT_TRUE(answerer.Accept());
    ASSERT_FALSE(answerer.Next("hello").isNull());
  }
  Answerer answerer;
};

// Without the setting, or with a socket nobody listens on, nothing changes:
// boxes answer at once as without an answerer.
TEST_F(DialogAnswerer, OffUnlessTheSettingNamesAListeningSocket) {
  ::unsetenv(kTestAnswererSetting);
  EXPECT_FALSE(ConnectTestAnswerer());
  ::setenv(kTestAnswererSetting, "", 1);
  EXPECT_FALSE(ConnectTestAnswerer());
  ::setenv(kTestAnswererSetting, (plat::MachineRoot() / "nobody.sock").c_str(), 1);
  std::string why;
  EXPECT_FALSE(ConnectTestAnswerer(&why));
  EXPECT_EQ(why, "the answerer's socket does not answer");
  EXPECT_EQ(plat::ui::MessageBox(0, u"t", u"c", plat::ui::kMbOkCancel), plat::ui::kIdOk);
  EXPECT_TRUE(CurrentRecordingBackend()->OpenBoxes().empty());
}

Scene QuestionScene(std::u16string text, bool ticked) {
  Scene s;
  s.title = u"Question";
  Control message;
  message.id = -1;
  message.text = std::move(text);
  Control ok;
  ok.id = 1;
  ok.kind = ControlKind::kButton;
  ok.text = u"OK";
  Control hidden = ok;
  hidden.id = 2;
  hidden.visible = false;
  Control box;
  box.id = 38912;
  box.kind = ControlKind::kCheckBox;
  box.checked = ticked;
  s.controls = {message, ok, hidden, box};
  PaintOp painted;
  painted.kind = PaintKind::kText;
  painted.text = u"painted \"line\"\n";
  s.paint.push_back(painted);
  return s;
}

// A shown window is reported with its controls and texts; clicks, checks
// and the close box reach its handler on its own thread; a check box's
// state is not a new question, a new text is.
TEST_F(DialogAnswerer, ShowsAreReportedAndCommandsArriveAsEvents) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::vector<Event> got;
  const WindowId w = CreateDialogWindow([&](const Event& e) { got.push_back(e); });
  ShowDialogWindow(w, QuestionScene(u"Delete it?", false));
  const Json::Value show = answerer.Next("show");
  ASSERT_FALSE(show.isNull());
  EXPECT_EQ(show["window"].asUInt64(), w);
  EXPECT_EQ(show["title"].asString(), "Question");
  ASSERT_EQ(show["controls"].size(), 4u);
  EXPECT_EQ(show["controls"][0]["text"].asString(), "Delete it?");
  EXPECT_EQ(show["controls"][1]["kind"].asString(), "button");
  EXPECT_FALSE(show["controls"][2]["visible"].asBool());
  EXPECT_EQ(show["controls"][3]["kind"].asString(), "checkBox");
  EXPECT_EQ(show["texts"][0].asString(), "painted \"line\"\n");
  const std::string W = std::to_string(w), Q = show["question"].asString();

  EXPECT_TRUE(answerer.Command("check " + W + " 38912 1 " + Q)["ok"].asBool());
  ShowDialogWindow(w, QuestionScene(u"Delete it?", true));  // the box ticked: the same question
  EXPECT_EQ(answerer.Next("show")["question"].asString(), Q);
  EXPECT_TRUE(answerer.Command("click " + W + " 38912 " + Q)["ok"].asBool());  // turned: unticked
  EXPECT_TRUE(answerer.Command("click " + W + " 1 " + Q)["ok"].asBool());
  EXPECT_TRUE(answerer.Command("close " + W)["ok"].asBool());
  for (int i = 0; i < 500 && got.size() < 4; ++i) {
    Pump();
    win::WaitMessage(10);
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].id, 38912);
  EXPECT_TRUE(got[0].checked);
  EXPECT_EQ(got[1].id, 38912);
  EXPECT_FALSE(got[1].checked);  // turned from the ticked state on screen
  EXPECT_EQ(got[2].id, 1);
  EXPECT_EQ(got[3].kind, EventKind::kClose);

  // Another text is another question; hidden and shown again, too.
  ShowDialogWindow(w, QuestionScene(u"Delete the next one?", false));
  const std::string Q2 = answerer.Next("show")["question"].asString();
  EXPECT_NE(Q2, Q);
  HideDialogWindow(w);
  EXPECT_EQ(answerer.Next("hide")["window"].asUInt64(), w);
  ShowDialogWindow(w, QuestionScene(u"Delete the next one?", false));
  EXPECT_NE(answerer.Next("show")["question"].asString(), Q2);
  DestroyDialogWindow(w);
}

// Commands that do not fit what is on screen are refused and deliver
// nothing; the channel goes on taking the next one.
TEST_F(DialogAnswerer, CommandsNotMatchingTheScreenAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  int events = 0;
  const WindowId w = CreateDialogWindow([&](const Event&) { ++events; });
  const WindowId never = CreateDialogWindow([&](const Event&) { ++events; });
  ShowDialogWindow(w, QuestionScene(u"Delete it?", false));
  const Json::Value show = answerer.Next("show");
  const std::string W = std::to_string(w), Q = show["question"].asString();
  const std::string stale = std::to_string(show["question"].asUInt64() + 7);
  const struct {
    std::string command;
    const char* reason;
  } cases[] = {
      {"click " + std::to_string(never) + " 1", "the window is not on screen"},
      {"click 999999 1", "the window is not on screen"},
      {"click " + W + " 1 " + stale, "the window shows another question"},
      {"close " + W + " " + stale, "the window shows another question"},
      {"click " + W + " 77", "the window has no such control"},
      {"click " + W + " 2", "the control is hidden"},
      {"click " + W + " -1", "the control cannot be pressed that way"},
      {"check " + W + " 1 1", "the control cannot be pressed that way"},
      {"check " + W + " 38912 2", "usage: check W ID 0|1 [Q]"},
      {"click " + W + " x", "usage: click W ID [Q]"},
      {"click " + W + " 1 " + Q + " extra", "usage: click W ID [Q]"},
      {"click -3 1", "usage: click W ID [Q]"},
      {"answer 1 6", "no such box is open"},
      {"answer 1", "usage: answer BOX VALUE"},
      {"press " + W + " 1", "unknown command"},
      {"", "an empty command"},
      {"click " + W + " 1 " + std::string(3000, '7'), "the command is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.substr(0, 80));
    const Json::Value reply = answerer.Command(c.command);
    EXPECT_FALSE(reply["ok"].asBool());
    EXPECT_EQ(reply["reason"].asString(), c.reason);
  }
  // Still answering, and nothing reached a handler.
  EXPECT_TRUE(answerer.Command("click " + W + " 1 " + Q)["ok"].asBool());
  for (int i = 0; i < 500 && events == 0; ++i) {
    Pump();
    win::WaitMessage(10);
  }
  EXPECT_EQ(events, 1);
  HideDialogWindow(w);
  answerer.Next("hide");
  EXPECT_FALSE(answerer.Command("click " + W + " 1")["ok"].asBool());
  DestroyDialogWindow(w);
  DestroyDialogWindow(never);
}

// Message boxes wait for the answerer (the asking thread's windows go on)
// and return its answer; an answer for a box answered already is refused.
TEST_F(DialogAnswerer, BoxesWaitForTheAnswerersAnswer) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  int result = 0;
  std::thread asker([&] { result = plat::ui::MessageBox(0, u"Go on?", u"Quenbox", plat::ui::kMbYesNo); });
  const Json::Value box = answerer.Next("box");
  ASSERT_FALSE(box.isNull());
  EXPECT_EQ(box["text"].asString(), "Go on?");
  EXPECT_EQ(box["caption"].asString(), "Quenbox");
  const std::string S = box["box"].asString();
  EXPECT_TRUE(answerer.Command("answer " + S + " 7")["ok"].asBool());
  asker.join();
  EXPECT_EQ(result, plat::ui::kIdNo);
  const Json::Value answered = answerer.Next("box-answered");
  EXPECT_EQ(answered["box"].asString(), S);
  EXPECT_EQ(answered["answer"].asInt(), 7);
  EXPECT_FALSE(answerer.Command("answer " + S + " 6")["ok"].asBool());
}

// A read asked over the channel reads the file whole in the program's
// process and replies when done: its size, or why it failed.
TEST_F(DialogAnswerer, AReadIsAnsweredWithTheSizeReadOrTheError) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const fs::path file = plat::MachineRoot() / "drives" / "c" / "read-me.bin";
  fs::create_directories(file.parent_path());
  { std::ofstream(file, std::ios::binary) << std::string(200000, 'r'); }
  Json::Value reply = answerer.Command("read C:\\read-me.bin");
  EXPECT_TRUE(reply["ok"].asBool()) << reply;
  EXPECT_EQ(reply["size"].asUInt64(), 200000u);
  reply = answerer.Command("read C:\\not-there.bin");
  EXPECT_FALSE(reply["ok"].asBool());
  EXPECT_EQ(reply["reason"].asString(), "the read failed (error 2)");
}

// Keep and free act as the shell's verbs: the item and everything below
// it get the verb's pin attribute, each file is handed to the provider of
// the process (here a stand-in registered under its module name), and the
// reply counts the items. Without a provider, or for an item that is not
// there, the command is refused.
std::vector<std::u16string> g_handedOver;
void HandOver(const char16_t* path) { g_handedOver.emplace_back(path); }

TEST_F(DialogAnswerer, KeepAndFreePinTheTreeAndHandItsFilesToTheProvider) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const fs::path box = plat::MachineRoot() / "drives" / "c" / "box";
  fs::create_directories(box / "sub");
  for (const char* f : {"a.txt", "b.txt", "sub/c.txt"}) std::ofstream(box / f) << f;
  Json::Value reply = answerer.Command("keep C:\\box");
  EXPECT_FALSE(reply["ok"].asBool());
  EXPECT_EQ(reply["reason"].asString(), "no placeholder provider in this process");
  plat::RegisterPseudoFunction(u"QBXSyncHybrid.dll", "HydrateOrDehydratePlaceholderAsync",
                               reinterpret_cast<void*>(&HandOver));
  reply = answerer.Command("keep C:\\box");
  EXPECT_TRUE(reply["ok"].asBool()) << reply;
  EXPECT_EQ(reply["items"].asInt(), 5);
  std::sort(g_handedOver.begin(), g_handedOver.end());
  EXPECT_EQ(g_handedOver, (std::vector<std::u16string>{u"C:\\box\\a.txt", u"C:\\box\\b.txt", u"C:\\box\\sub\\c.txt"}));
  for (const char16_t* item : {u"C:\\box", u"C:\\box\\sub", u"C:\\box\\sub\\c.txt"}) {
    const uint32_t a = plat::GetFileAttributes(item);
    EXPECT_TRUE((a & plat::fattr::kPinned) && !(a & plat::fattr::kUnpinned)) << std::hex << a;
  }
  g_handedOver.clear();
  reply = answerer.Command("free C:\\box\\a.txt");
  EXPECT_TRUE(reply["ok"].asBool()) << reply;
  EXPECT_EQ(reply["items"].asInt(), 1);
  EXPECT_EQ(g_handedOver, (std::vector<std::u16string>{u"C:\\box\\a.txt"}));
  const uint32_t a = plat::GetFileAttributes(u"C:\\box\\a.txt");
  EXPECT_TRUE((a & plat::fattr::kUnpinned) && !(a & plat::fattr::kPinned)) << std::hex << a;
  reply = answerer.Command("free C:\\box\\nope.txt");
  EXPECT_FALSE(reply["ok"].asBool());
  EXPECT_EQ(reply["reason"].asString(), "no such item: C:\\box\\nope.txt");
}

// A click is checked when it lands on the window's thread, as a user's
// click is: the window that changed to another question meanwhile refuses
// it (named or not, the question on screen when it was sent), and the
// next click, for the new question, is taken.
TEST_F(DialogAnswerer, AClickForAQuestionThatChangedBeforeItLandedIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::vector<Event> got;
  const WindowId w = CreateDialogWindow([&](const Event& e) { got.push_back(e); });
  ShowDialogWindow(w, QuestionScene(u"Delete the first one?", false));
  ASSERT_FALSE(answerer.Next("show").isNull());
  Pump();
  answerer.Send("click " + std::to_string(w) + " 1");
  // The click's message is queued here, not handled: the question changes first.
  win::Message m;
  for (int i = 0; i < 10000 && !win::PeekMessage(&m, 0, 0, 0, false); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ShowDialogWindow(w, QuestionScene(u"Delete the second one?", false));
  const Json::Value refused = answerer.Next("reply");
  EXPECT_FALSE(refused["ok"].asBool());
  EXPECT_EQ(refused["reason"].asString(), "the window shows another question");
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(answerer.Command("click " + std::to_string(w) + " 1")["ok"].asBool());
  for (int i = 0; i < 500 && got.empty(); ++i) {
    Pump();
    win::WaitMessage(10);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 1);
  DestroyDialogWindow(w);
}

}  // namespace
