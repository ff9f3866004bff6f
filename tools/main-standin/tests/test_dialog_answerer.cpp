// The stand-in main program's dialog answerer: this test plays the sync
// program on the dialog socket (the lines its dialog layer sends) and reads
// the commands the rules send back and what the stand-in records.
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestInstall.h"
#include "main_standin_kit.h"
#include "testing/machine_fixture.h"

namespace {

// The sync program's end of the dialog socket.
class ProgramEnd {
 public:
  ~ProgramEnd() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connect(const std::filesystem::path& socket) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (socket.string().size() >= sizeof a.sun_path) return false;
    std::strcpy(a.sun_path, socket.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void Send(const std::string& line) { ASSERT_GT(::send(fd_, (line + "\n").data(), line.size() + 1, MSG_NOSIGNAL), 0); }
  // The next command line; empty when none comes within `ms`.
  std::string Next(int ms = 10000) {
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) != 1) return {};
      char chunk[1024];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// An installed machine root: the stand-in reads its install folder.
class MainStandinDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(InstallMachineRoot(plat::testing::DistDir(), &error)) << error;
  }
};

std::string Show(int window, int question, const std::string& text) {
  return "{\"event\":\"show\",\"window\":" + std::to_string(window) + ",\"question\":" + std::to_string(question) +
         ",\"title\":\"Quenbox\",\"framed\":true,\"controls\":[{\"id\":-1,\"kind\":\"text\",\"text\":\"" + text +
         "\",\"visible\":true,\"checked\":false}],\"texts\":[]}";
}

// Rules answer the windows whose texts match, once per question, the
// newest matching rule first; boxes by their own rules; what matches no
// rule stays unanswered; every line and answer is recorded.
TEST_F(MainStandinDialogs, RulesAnswerEachQuestionOnceAndNewestFirst) {
  standin::MainStandin main;
  ASSERT_TRUE(main.Start({"--no-login", "--no-sync", "--dialog-answer", "check:38912,click:1 was deleted",
                          "--dialog-answer", "answer:6 Go on?"}));
  ProgramEnd program;
  ASSERT_TRUE(program.Connect(main.RunDir() / "dialogs.sock"));
  program.Send(Show(5, 1, "\\\"a.txt\\\" was deleted"));
  EXPECT_EQ(program.Next(), "check 5 38912 1 1");
  EXPECT_EQ(program.Next(), "click 5 1 1");
  program.Send(Show(5, 1, "\\\"a.txt\\\" was deleted"));  // an update of the same question
  ASSERT_TRUE(main.Command("dialog-answer click:2 \"b.txt\""));  // newer, for one file
  program.Send(Show(5, 2, "\\\"b.txt\\\" was deleted"));
  EXPECT_EQ(program.Next(), "click 5 2 2");  // nothing between: the update was not answered
  program.Send(Show(6, 3, "something else"));
  program.Send("{\"event\":\"box\",\"box\":4,\"caption\":\"Quenbox\",\"text\":\"Go on?\",\"style\":4}");
  EXPECT_EQ(program.Next(), "answer 4 6");
  program.Send("{\"event\":\"box\",\"box\":5,\"caption\":\"Quenbox\",\"text\":\"Other?\",\"style\":4}");
  ASSERT_TRUE(main.Command("dialog close 6 3"));  // by hand
  EXPECT_EQ(program.Next(), "close 6 3");
  ASSERT_TRUE(main.Command("dialog-rules-clear"));
  program.Send(Show(5, 9, "\\\"a.txt\\\" was deleted"));
  EXPECT_EQ(program.Next(500), "");
  ASSERT_TRUE(main.WaitFor([](const standin::Events& e) {
    size_t dialogs = 0;
    for (const Json::Value& v : e) dialogs += v["event"].asString() == "dialog";
    return dialogs >= 7;
  }, 10000));
  const standin::Events answers = main.Of("dialog-answer");
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["rule"].asString(), "check:38912,click:1 was deleted");
  EXPECT_EQ(answers[1]["commands"][0].asString(), "click 5 2 2");
  EXPECT_EQ(answers[2]["box"].asInt(), 4);
  EXPECT_EQ(main.Of("dialog")[0]["what"].asString(), "show");
}

// Rules that do not parse are refused: on the command line the program does
// not start, through the control socket the answer is false.
TEST_F(MainStandinDialogs, RulesThatDoNotParseAreRefused) {
  standin::MainStandin bad;
  EXPECT_FALSE(bad.Start({"--no-login", "--no-sync", "--dialog-answer", "press:1 x"}, 10000));
  standin::MainStandin main;
  ASSERT_TRUE(main.Start({"--no-login", "--no-sync", "--dialogs"}));
  for (const char* rule : {"press:1", "click", "click:x", "click:1x", "close:3", "click:1,answer:6", "", "leave:2"})
    EXPECT_FALSE(main.Command(std::string("dialog-answer ") + rule)) << rule;
  EXPECT_TRUE(main.Command("dialog-answer leave Keep it open"));
  EXPECT_FALSE(main.Command("dialog click 1 1"));  // no sync program connected
  EXPECT_EQ(main.Quit(), 0);
  standin::MainStandin without;
  ASSERT_TRUE(without.Start({"--no-login", "--no-sync"}));
  EXPECT_FALSE(without.Command("dialog-answer click:1"));
}

}  // namespace
