#pragma once
// The stand-in's answerer of the sync program's dialogs, for end-to-end
// tests: it listens on a UNIX socket that the sync program is told of
// (QUENBOX_TEST_DIALOG_SOCKET), records every question and box the program
// reports, and answers them from a script of rules.
//
// A rule is "ACTIONS [MATCH]": MATCH (the rest of the line, may hold
// spaces; empty matches anything) is looked for in a window's title and
// texts or a box's caption and text; the newest matching rule answers.
// ACTIONS, separated by commas: click:ID, check:ID, uncheck:ID, close
// (windows), answer:VALUE (boxes), leave (left open). A window is answered
// once per question.
#include <json/json.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace standin {

class DialogAnswerer {
 public:
  using Record = std::function<void(const std::string& kind, Json::Value event)>;

  // Listens on `socket` (replaced when it exists) and serves every program
  // that connects; false when it cannot listen.
  bool Listen(const std::filesystem::path& socket, Record record);
  // False when the actions do not parse.
  bool AddRule(const std::string& rule);
  void ClearRules();
  // One command as it stands to the program that connected last; false
  // when none is connected.
  bool Send(const std::string& command);

 private:
  struct Rule {
    std::string text;  // as given, for the recording
    std::vector<std::pair<std::string, long>> steps;
    std::string match;
    bool forBoxes = false;
  };
  static bool ParseRule(const std::string& text, Rule* rule);
  void Serve(int fd);
  void OnLine(int fd, const std::string& line, std::map<uint64_t, uint64_t>& answered);
  bool SendTo(int fd, const std::string& command);

  Record m_record;
  std::mutex m_lock;
  std::vector<Rule> m_rules;
  int m_latest = -1;
  std::mutex m_sendLock;
};

}  // namespace standin
