#include "main_standin_kit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "plat/machine.h"

extern char** environ;

namespace standin {

namespace {

// Text after the newline stays in buffer for the next call. A timeout, end of input and an empty
// line all give an empty string, so callers treat that as failure.
std::string NextLine(int fd, std::string& buffer, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const size_t nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    // Worked out anew in each turn, so input that arrives in pieces cannot stretch the wait past
    // the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (fd < 0 || left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return {};
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

bool ParseLine(const std::string& line, Json::Value* value) {
  Json::CharReaderBuilder b;
  std::string errors;
  std::istringstream text(line);
  return !line.empty() && Json::parseFromStream(b, text, value, &errors);
}

}  // namespace

MainStandin::~MainStandin() {
  // Also ends a child that was spawned but gave no ready line, since Start leaves m_pid set in
  // that case.
  if (m_pid > 0 && Quit(5000) < 0) Kill();
  if (m_stdout >= 0) ::close(m_stdout);
}

bool MainStandin::Start(const std::vector<std::string>& args, int timeoutMs) {
  static int serial = 0;
  // The process id and the counter keep the folders of parallel test programs and of several
  // objects in one program apart.
  m_runDir = plat::RunDir() / ("main-standin-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
  // args must not hold another --run-dir: the program takes the last one, and the methods here
  // would look in the wrong folder. Quit relies on --exit-with-stdin.
  std::vector<std::string> all = {QBX_MAIN_STANDIN_PATH, "--run-dir", m_runDir.string(), "--exit-with-stdin"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int in[2], out[2];
  // Close-on-exec drops the original descriptors in the child. If it kept the write end of its own
  // input, closing ours would not bring the end of input.
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const int spawned = posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  m_stdin = in[1];
  m_stdout = out[0];
  if (spawned != 0) {
    m_pid = -1;
    return false;
  }
  std::string buffer;
  const std::string ready = NextLine(m_stdout, buffer, timeoutMs);
  if (ready.rfind("ready ", 0) != 0) return false;
  m_hwnd = std::stoi(ready.substr(6));
  return true;
}

// False covers a failed connection, no reply within 60 seconds and a reply with ok false; answer
// is filled only when a reply was parsed.
bool MainStandin::Command(const std::string& line, Json::Value* answer) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (m_runDir / "control.sock").string();
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  const std::string text = line + "\n";
  std::string buffer;
  std::string reply;
  if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) reply = NextLine(fd, buffer, 60000);
  ::close(fd);
  Json::Value root;
  if (!ParseLine(reply, &root)) return false;
  if (answer) *answer = root;
  return root["ok"].asBool();
}

Events ReadJsonLines(const std::filesystem::path& file) {
  Events events;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    Json::Value event;
    // A line still being written is read at the next turn.
    if (ParseLine(line, &event)) events.push_back(event);
  }
  return events;
}

Events MainStandin::All() const { return ReadJsonLines(m_runDir / "events.jsonl"); }

Json::Value MainStandin::Last() const {
  std::ifstream in(m_runDir / "events.jsonl", std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  // Reads at most the last 64 KiB: of a file of 100000 bytes, it starts at 34464.
  const std::streamoff from = size > 65536 ? size - 65536 : 0;
  std::string tail(static_cast<size_t>(size - from), '\0');
  in.seekg(from);
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  // The last newline ends the last complete line; the one before starts it.
  const size_t end = tail.rfind('\n');
  if (end == std::string::npos) return {};
  // For "a\nb\n" end is 3 and before is 1, so the line is "b". With end 0, end - 1 would wrap
  // around and find the same newline again.
  const size_t before = end == 0 ? std::string::npos : tail.rfind('\n', end - 1);
  const size_t begin = before == std::string::npos ? 0 : before + 1;
  Json::Value event;
  if (!ParseLine(tail.substr(begin, end - begin), &event)) return {};
  return event;
}

Events MainStandin::Of(const std::string& kind) const {
  Events out;
  for (const Json::Value& e : All())
    if (e["event"].asString() == kind) out.push_back(e);
  return out;
}

Events MainStandin::CopyData() const { return Of("copydata"); }

Events MainStandin::CopyData(uint32_t code) const {
  Events out;
  for (const Json::Value& e : CopyData())
    if (e["code"].asUInt() == code) out.push_back(e);
  return out;
}

bool MainStandin::WaitFor(const std::function<bool(const Events&)>& done, int timeoutMs) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Tested before the deadline, so done runs at least once even with a timeout of 0.
    if (done(All())) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool MainStandin::WaitForCopyData(uint32_t code, size_t count, int timeoutMs) const {
  return WaitFor(
      [&](const Events& events) {
        size_t n = 0;
        for (const Json::Value& e : events)
          if (e["event"].asString() == "copydata" && e["code"].asUInt() == code) ++n;
        return n >= count;
      },
      timeoutMs);
}

bool MainStandin::WaitForEvent(const std::string& kind, int timeoutMs) const {
  return WaitFor(
      [&](const Events& events) {
        for (const Json::Value& e : events)
          if (e["event"].asString() == kind) return true;
        return false;
      },
      timeoutMs);
}

// Gives the exit code, or -1 if there is no child, a signal ended it or the time ran out and it
// was killed.
int MainStandin::Quit(int timeoutMs) {
  if (m_pid <= 0) return -1;
  if (m_stdin >= 0) {
    ::close(m_stdin);  // the program ends when its input does
    m_stdin = -1;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid) {
      // Cleared once the child is reaped, because the system may give the number to another
      // process, which Kill would then hit.
      m_pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Kill();
  return -1;
}

void MainStandin::Kill() {
  if (m_stdin >= 0) {
    ::close(m_stdin);
    m_stdin = -1;
  }
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    // Waits without a limit, as SIGKILL cannot be ignored, and leaves no zombie behind.
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }
}

}  // namespace standin
