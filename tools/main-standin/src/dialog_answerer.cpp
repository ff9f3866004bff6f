/*
 * Reads newline-separated JSON events from programs connected over a UNIX socket and answers the
 * dialogs they report by rules. Listen starts a detached accept thread, which hands each
 * connection to a Serve thread of its own; Serve cuts the bytes into lines, and OnLine records the
 * event, picks a rule and sends its commands through SendTo. m_lock guards the rules and the
 * latest connection, while m_sendLock keeps writes from different threads apart. The threads use
 * this object and are not joined, so it has to outlive them.
 */
#include "dialog_answerer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

namespace standin {

namespace fs = std::filesystem;

// "check:7,click:1 Delete files" gives the steps (check, 7) and (click, 1) and the match "Delete
// files". On false, the rule may be partly filled.
bool DialogAnswerer::ParseRule(const std::string& text, Rule* rule) {
  const size_t space = text.find(' ');
  const std::string actions = text.substr(0, space);
  rule->text = text;
  rule->match = space == std::string::npos ? std::string() : text.substr(space + 1);
  rule->steps.clear();
  bool boxes = false, windows = false;
  std::istringstream in(actions);
  for (std::string step; std::getline(in, step, ',');) {
    const size_t colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    long value = 0;
    if (colon != std::string::npos) {
      try {
        size_t used = 0;
        value = std::stol(step.substr(colon + 1), &used);
        // stol stops at the first character that is no digit: "click:12x" uses 2 of 3 characters
        // and is refused. A missing number throws instead.
        if (used != step.size() - colon - 1) return false;
      } catch (const std::exception&) {
        return false;
      }
    }
    const bool numbered = verb == "click" || verb == "check" || verb == "uncheck" || verb == "answer";
    // A number has to be there exactly when the verb takes one, so both "click" and "close:1"
    // fail.
    if (numbered != (colon != std::string::npos)) return false;
    if (verb == "answer")
      boxes = true;
    else if (verb == "click" || verb == "check" || verb == "uncheck" || verb == "close")
      windows = true;
    else if (verb != "leave")
      return false;
    rule->steps.emplace_back(verb, value);
  }
  // A rule serves either windows or boxes, not both. One with only "leave" sets neither flag and
  // so counts as a window rule.
  if (rule->steps.empty() || (boxes && windows)) return false;
  rule->forBoxes = boxes;
  return true;
}

bool DialogAnswerer::AddRule(const std::string& text) {
  Rule rule;
  if (!ParseRule(text, &rule)) return false;
  std::lock_guard<std::mutex> g(m_lock);
  m_rules.push_back(std::move(rule));
  return true;
}

void DialogAnswerer::ClearRules() {
  std::lock_guard<std::mutex> g(m_lock);
  m_rules.clear();
}

bool DialogAnswerer::Listen(const fs::path& socket, Record record) {
  // Set before the threads start, as they read it without a lock.
  m_record = std::move(record);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = socket.string();
  // The path needs room for its terminating null too, hence >= and the + 1 below.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  std::error_code ec;
  // bind fails on a path that exists, such as a socket file left by an earlier run.
  fs::remove(socket, ec);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return false;
  }
  std::thread([this, fd] {
    for (;;) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) continue;
        return;
      }
      {
        std::lock_guard<std::mutex> g(m_lock);
        m_latest = client;
      }
      std::thread(&DialogAnswerer::Serve, this, client).detach();
    }
  }).detach();
  return true;
}

bool DialogAnswerer::SendTo(int fd, const std::string& command) {
  std::lock_guard<std::mutex> g(m_sendLock);
  const std::string line = command + "\n";
  // With MSG_NOSIGNAL a closed peer gives false here rather than a SIGPIPE that ends the process.
  // A partial write counts as failure too.
  return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

bool DialogAnswerer::Send(const std::string& command) {
  int fd;
  {
    std::lock_guard<std::mutex> g(m_lock);
    fd = m_latest;
  }
  return fd >= 0 && SendTo(fd, command);
}

void DialogAnswerer::Serve(int fd) {
  std::string buffer;
  std::map<uint64_t, uint64_t> answered;  // window -> the question answered last
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    // One recv may bring several lines or part of one; the unfinished rest waits in the buffer for
    // the next bytes.
    for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
      OnLine(fd, buffer.substr(0, nl), answered);
      buffer.erase(0, nl + 1);
    }
  }
  {
    std::lock_guard<std::mutex> g(m_lock);
    // A newer connection may have taken the place already and must keep it. This comes before
    // close, after which accept4 could hand out the same number again.
    if (m_latest == fd) m_latest = -1;
  }
  m_record("dialog", [] {
    Json::Value v;
    v["what"] = "disconnected";
    return v;
  }());
  ::close(fd);
}

void DialogAnswerer::OnLine(int fd, const std::string& line, std::map<uint64_t, uint64_t>& answered) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  std::istringstream in(line);
  if (!Json::parseFromStream(b, in, &v, &errors) || !v.isObject()) return;
  const std::string what = v["event"].asString();
  v.removeMember("event");
  v["what"] = what;
  m_record("dialog", v);
  if (what != "show" && what != "box") return;
  // The texts a rule's match is looked for in.
  std::string texts;
  if (what == "show") {
    const uint64_t window = v["window"].asUInt64(), question = v["question"].asUInt64();
    if (answered[window] == question) return;
    texts = v["title"].asString();
    for (const Json::Value& c : v["controls"]) texts += "\n" + c["text"].asString();
    for (const Json::Value& t : v["texts"]) texts += "\n" + t.asString();
  } else {
    texts = v["caption"].asString() + "\n" + v["text"].asString();
  }
  Rule rule;
  {
    std::lock_guard<std::mutex> g(m_lock);
    bool found = false;
    // Newest first, and copied, so that the lock is free during the sends.
    for (auto it = m_rules.rbegin(); it != m_rules.rend() && !found; ++it)
      if (it->forBoxes == (what == "box") && texts.find(it->match) != std::string::npos) {
        rule = *it;
        found = true;
      }
    if (!found) return;
  }
  Json::Value record;
  record["rule"] = rule.text;
  Json::Value& sent = record["commands"] = Json::Value(Json::arrayValue);
  if (what == "box") {
    record["box"] = v["box"];
    for (const auto& [verb, value] : rule.steps) {
      if (verb != "answer") continue;
      const std::string command = "answer " + v["box"].asString() + " " + std::to_string(value);
      if (SendTo(fd, command)) sent.append(command);
      break;  // one answer per box
    }
  } else {
    const std::string W = v["window"].asString(), Q = v["question"].asString();
    // Marked only once a rule matched, so an unanswered question is tried again when it is next
    // shown. "leave" marks it as well.
    answered[v["window"].asUInt64()] = v["question"].asUInt64();
    record["window"] = v["window"];
    record["question"] = v["question"];
    for (const auto& [verb, value] : rule.steps) {
      std::string command;
      if (verb == "click")
        command = "click " + W + " " + std::to_string(value) + " " + Q;
      else if (verb == "check" || verb == "uncheck")
        command = "check " + W + " " + std::to_string(value) + (verb == "check" ? " 1 " : " 0 ") + Q;
      else if (verb == "close")
        command = "close " + W + " " + Q;
      else
        continue;  // leave
      if (SendTo(fd, command)) sent.append(command);
    }
  }
  m_record("dialog-answer", record);
}

}  // namespace standin
