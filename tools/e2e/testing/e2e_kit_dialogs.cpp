// The kit's side of the sync program's dialogs: rules for the stand-in main
// program's answerer and what it recorded.
#include "e2e_kit.h"

namespace qbx::e2e {

// The running answerer must take the rule before options_ records it, so a refused rule never
// joins dialogRules.
bool System::AnswerDialogs(const std::string& rule) {
  if (!options_.answerDialogs || !main_.Command("dialog-answer " + rule)) return false;
  options_.dialogRules.push_back(rule);
  return true;
}

std::vector<Json::Value> System::Dialogs(const std::string& what) const {
  std::vector<Json::Value> found;
  for (const Json::Value& e : main_.Of("dialog"))
    if (what.empty() || e["what"].asString() == what) found.push_back(e);
  return found;
}

std::vector<Json::Value> System::DialogAnswers() const { return main_.Of("dialog-answer"); }

std::string System::DialogText(const Json::Value& show) {
  std::string text = show["title"].asString();
  // Each text starts on a new line, so a search cannot match across two of them unless it holds a
  // line break itself.
  for (const Json::Value& c : show["controls"]) text += "\n" + c["text"].asString();
  for (const Json::Value& t : show["texts"]) text += "\n" + t.asString();
  return text;
}

// Every poll reads the recorded shows afresh and skips the first `after` of them: with after = 2,
// shows[2] is the first one tested. An empty `text` matches any show.
Json::Value System::WaitForDialog(const std::string& text, size_t after) const {
  Json::Value found;
  WaitFor([&] {
    const std::vector<Json::Value> shows = Dialogs("show");
    for (size_t i = after; i < shows.size(); ++i)
      if (DialogText(shows[i]).find(text) != std::string::npos) {
        found = shows[i];
        return true;
      }
    return false;
  });
  return found;
}

std::optional<Json::Value> System::ChannelCommand(const std::string& command) {
  const auto replies = [&] {
    std::vector<Json::Value> mine;
    for (const Json::Value& r : Dialogs("reply"))
      if (r["command"].asString() == command) mine.push_back(r);
    return mine;
  };
  // Replies are told apart only by their command text, so the earlier ones are counted before
  // sending; counting afterwards could include a quick reply and wait for another. With two old
  // replies, before is 2 and now[2] is the new one.
  const size_t before = replies().size();
  if (!options_.answerDialogs || !main_.Command("dialog " + command)) return std::nullopt;
  Json::Value reply;
  if (!WaitFor([&] {
        const std::vector<Json::Value> now = replies();
        if (now.size() <= before) return false;
        reply = now[before];
        return true;
      }))
    return std::nullopt;
  return reply;
}

std::optional<uint64_t> System::ReadAsAProgram(const std::string& windowsPath) {
  const std::optional<Json::Value> reply = ChannelCommand("read " + windowsPath);
  // No reply and a refused read both give nothing, which keeps a size of 0 distinct from failure.
  if (!reply || !(*reply)["ok"].asBool()) return std::nullopt;
  return (*reply)["size"].asUInt64();
}

bool System::KeepOnThisDevice(const std::string& windowsPath) {
  const std::optional<Json::Value> reply = ChannelCommand("keep " + windowsPath);
  return reply && (*reply)["ok"].asBool();
}

bool System::FreeUpSpace(const std::string& windowsPath) {
  const std::optional<Json::Value> reply = ChannelCommand("free " + windowsPath);
  // True reports the reply's ok, not that the background dehydration has finished.
  return reply && (*reply)["ok"].asBool();
}

}  // namespace qbx::e2e
