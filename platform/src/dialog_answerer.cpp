// The test answerer's channel: the recording backend's shows, hides and
// held boxes go to a UNIX socket as JSON lines, and the answerer's commands
// come back as the user's clicks and box answers. Only with the environment
// setting; see plat/dialog_testing.h for the lines.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "plat/dialog.h"
#include "plat/cfsim.h"
#include "plat/dialog_testing.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/module.h"
#include "plat/path.h"
#include "plat/process.h"
#include "plat/utf.h"
#include "unix_socket_addr.h"

namespace plat::dlg {

// Defined here, not in the header, so that no program carries its own copy.
const char kTestAnswererSetting[] = "QUENBOX_TEST_DIALOG_SOCKET";

namespace {

// A command line longer than this is refused whole.
constexpr size_t kMaxCommand = 1024;

void AppendJsonString(std::string& out, std::string_view utf8) {
  out += '"';
  for (const char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string JsonText(std::u16string_view text) {
  std::string out;
  AppendJsonString(out, Utf16To8(text));
  return out;
}

const char* KindName(ControlKind kind) {
  switch (kind) {
    case ControlKind::kText: return "text";
    case ControlKind::kButton: return "button";
    case ControlKind::kImageButton: return "imageButton";
    case ControlKind::kCheckBox: return "checkBox";
    case ControlKind::kList: return "list";
    case ControlKind::kHtml: return "html";
  }
  return "unknown";
}

// What makes a question: the texts of a scene, not its controls' states.
std::u16string QuestionKey(const Scene& scene) {
  std::u16string key = scene.title;
  for (const Control& c : scene.controls) key += u'\x1F' + c.text;
  for (const PaintOp& p : scene.paint)
    if (p.kind == PaintKind::kText) key += u'\x1E' + p.text;
  return key;
}

template <typename T>
bool ParseNumber(const std::string& word, T* out) {
  const char* end = word.data() + word.size();
  const auto [p, ec] = std::from_chars(word.data(), end, *out);
  return ec == std::errc() && p == end && !word.empty();
}

class Channel final : public RecordingListener, public std::enable_shared_from_this<Channel> {
 public:
  Channel(int fd, RecordingBackend* backend) : m_fd(fd), m_backend(backend) {}
  ~Channel() override { ::close(m_fd); }

  void Start(std::shared_ptr<Channel> self) {
    Send("{\"event\":\"hello\",\"pid\":" + std::to_string(plat::CurrentProcessId()) + "}");
    std::thread([self] { self->ReadCommands(); }).detach();
  }

  void Stop() {
    std::lock_guard<std::mutex> g(m_writeLock);
    m_closed = true;
    ::shutdown(m_fd, SHUT_RDWR);
  }

  void Shown(WindowId window, const Scene& scene) override {
    uint64_t question;
    {
      std::lock_guard<std::mutex> g(m_lock);
      Window& w = m_windows[window];
      const std::u16string key = QuestionKey(scene);
      if (!w.onScreen || w.key != key) {
        w.question = ++m_nextQuestion;
        w.key = key;
      }
      w.onScreen = true;
      question = w.question;
    }
    std::string line = "{\"event\":\"show\",\"window\":" + std::to_string(window) +
                       ",\"question\":" + std::to_string(question) + ",\"title\":" + JsonText(scene.title) +
                       ",\"framed\":" + (scene.framed ? "true" : "false") + ",\"controls\":[";
    bool first = true;
    for (const Control& c : scene.controls) {
      if (!first) line += ',';
      first = false;
      line += "{\"id\":" + std::to_string(c.id) + ",\"kind\":\"" + KindName(c.kind) + "\",\"text\":" +
              JsonText(c.text) + ",\"visible\":" + (c.visible ? "true" : "false") +
              ",\"checked\":" + (c.checked ? "true" : "false") + "}";
    }
    line += "],\"texts\":[";
    first = true;
    for (const PaintOp& p : scene.paint) {
      if (p.kind != PaintKind::kText) continue;
      if (!first) line += ',';
      first = false;
      line += JsonText(p.text);
    }
    Send(line + "]}");
  }

  void Hidden(WindowId window) override {
    {
      std::lock_guard<std::mutex> g(m_lock);
      auto it = m_windows.find(window);
      if (it == m_windows.end()) return;  // never reported as shown
      it->second.onScreen = false;
    }
    Send("{\"event\":\"hide\",\"window\":" + std::to_string(window) + "}");
  }

  void BoxOpened(uint64_t serial, const plat::ui::AlertBox& box) override {
    Send("{\"event\":\"box\",\"box\":" + std::to_string(serial) + ",\"caption\":" + JsonText(box.caption) +
         ",\"text\":" + JsonText(box.text) + ",\"style\":" + std::to_string(box.style) + "}");
  }

  void BoxAnswered(uint64_t serial, int answer) override {
    Send("{\"event\":\"box-answered\",\"box\":" + std::to_string(serial) + ",\"answer\":" + std::to_string(answer) +
         "}");
  }

 private:
  struct Window {
    bool onScreen = false;
    uint64_t question = 0;
    std::u16string key;
  };

  void Send(const std::string& line) {
    std::lock_guard<std::mutex> g(m_writeLock);
    if (m_closed) return;
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::send(m_fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // An answerer that went away or stopped reading: the program goes
        // on as one without an answerer.
        m_closed = true;
        ::shutdown(m_fd, SHUT_RDWR);
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

  void Reply(const std::string& command, const std::string& refusal) {
    std::string line = "{\"event\":\"reply\",\"command\":";
    AppendJsonString(line, command);
    line += refusal.empty() ? ",\"ok\":true}" : ",\"ok\":false,\"reason\":";
    if (!refusal.empty()) {
      AppendJsonString(line, refusal);
      line += '}';
    }
    Send(line);
  }

  // What a command may act on, checked on the window's thread as its event
  // lands: the window on screen with question `question`, and for a
  // control the control there, visible and of a kind that takes it. The
  // event to hand on, or the refusal.
  std::string Check(WindowId window, uint64_t question, const std::string& verb, int32_t id, int state, Event* event) {
    if (!IsDialogWindowShown(window)) return "the window is not on screen";
    {
      std::lock_guard<std::mutex> g(m_lock);
      auto it = m_windows.find(window);
      if (it == m_windows.end() || !it->second.onScreen) return "the window is not on screen";
      if (question != it->second.question) return "the window shows another question";
    }
    if (verb == "close") {
      *event = Event(EventKind::kClose);
      return {};
    }
    const Scene scene = DialogWindowScene(window);
    const Control* control = scene.Find(id);
    if (!control) return "the window has no such control";
    if (!control->visible) return "the control is hidden";
    const bool box = control->kind == ControlKind::kCheckBox;
    if (verb == "check" ? !box : !(box || control->kind == ControlKind::kButton ||
                                   control->kind == ControlKind::kImageButton))
      return "the control cannot be pressed that way";
    *event = Event(EventKind::kCommand, id, verb == "check" ? state == 1 : box && !control->checked);
    return {};
  }

  // The refusal, or nothing when the reply comes later (from the window's
  // thread, once the command's event was checked there).
  std::optional<std::string> Run(const std::string& command) {
    std::istringstream in(command);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) return "an empty command";
    const std::string& verb = words[0];
    if (verb == "answer") {
      uint64_t serial = 0;
      int value = 0;
      if (words.size() != 3 || !ParseNumber(words[1], &serial) || !ParseNumber(words[2], &value))
        return "usage: answer BOX VALUE";
      return m_backend->AnswerBoxBySerial(serial, value) ? "" : "no such box is open";
    }
    if (verb != "click" && verb != "check" && verb != "close") return "unknown command";
    const size_t fixed = verb == "close" ? 2 : verb == "click" ? 3 : 4;
    const char* usage = verb == "close" ? "usage: close W [Q]" : verb == "click" ? "usage: click W ID [Q]"
                                                                                  : "usage: check W ID 0|1 [Q]";
    WindowId window = 0;
    int32_t id = 0;
    int state = 0;
    uint64_t question = 0;
    if (words.size() < fixed || words.size() > fixed + 1 || !ParseNumber(words[1], &window) ||
        (verb != "close" && !ParseNumber(words[2], &id)) ||
        (verb == "check" && (!ParseNumber(words[3], &state) || state < 0 || state > 1)) ||
        (words.size() > fixed && !ParseNumber(words[fixed], &question)))
      return usage;
    if (words.size() == fixed) {
      // No question named: the one on screen now.
      std::lock_guard<std::mutex> g(m_lock);
      auto it = m_windows.find(window);
      if (it == m_windows.end() || !it->second.onScreen) return "the window is not on screen";
      question = it->second.question;
    }
    if (!IsDialogWindowShown(window)) return "the window is not on screen";
    auto self = Self();
    const bool posted = PostDialogEventIf(window, Event(), [self, command, window, question, verb, id,
                                                            state](Event& event) {
      const std::string refused = self->Check(window, question, verb, id, state, &event);
      self->Reply(command, refused);
      return refused.empty();
    });
    if (!posted) return "the window is not on screen";
    return std::nullopt;
  }

  // A program of the test reads the file whole, as another program would
  // (the placeholder layer catches reads in this process only): a
  // placeholder's missing data is fetched from the provider first. The
  // reply comes when the read is done.
  void ReadFile(const std::string& command, const std::string& path) {
    std::thread([self = Self(), command, path] {
      plat::cfsim::Program reader(plat::cfsim::Requester{u"C:\\Tools\\test-reader.exe", 0x7E57, 0});
      const std::u16string file = Utf8To16(path);
      constexpr uint64_t kMaxRead = 64ull << 20;
      std::vector<char> buffer(1 << 16);
      uint64_t size = 0;
      uint32_t got = 0;
      bool ok = true;
      while (size < kMaxRead && (ok = reader.Read(file, size, buffer.data(), static_cast<uint32_t>(buffer.size()), &got)) &&
             got > 0)
        size += got;
      std::string line = "{\"event\":\"reply\",\"command\":";
      AppendJsonString(line, command);
      if (ok)
        line += ",\"ok\":true,\"size\":" + std::to_string(size) + "}";
      else
        line += ",\"ok\":false,\"reason\":\"the read failed (error " + std::to_string(plat::LastError()) + ")\"}";
      self->Send(line);
    }).detach();
  }

  // The user's "keep on this device" (keep) or "free up space" (free) on
  // an item, as the shell's verbs carry them out: the item and, for a
  // folder, everything below it get the pin attribute of the verb (the
  // other one cleared), and each file goes to the placeholder provider
  // loaded in this process, which hydrates a pinned file and dehydrates an
  // unpinned one. The reply comes when every item has been handed over,
  // with their count in "items".
  void PinItems(const std::string& command, bool keep, const std::string& path) {
    std::thread([self = Self(), command, keep, path] {
      using HandOver = void (*)(const char16_t*);
      const ModuleHandle provider = GetLoadedModule(u"QBXSyncHybrid.dll");
      const auto handOver =
          provider ? GetProcedureAs<HandOver>(provider, "HydrateOrDehydratePlaceholderAsync") : nullptr;
      std::string refused;
      size_t items = 0;
      if (!handOver) {
        refused = "no placeholder provider in this process";
      } else {
        std::vector<std::u16string> todo{Utf8To16(path)};
        while (!todo.empty() && refused.empty()) {
          const std::u16string item = std::move(todo.back());
          todo.pop_back();
          const uint32_t a = GetFileAttributes(item);
          if (a == kInvalidFileAttributes) {
            refused = "no such item: " + Utf16To8(item);
            break;
          }
          const uint32_t pins = keep ? fattr::kPinned : fattr::kUnpinned;
          SetFileAttributes(item, (a & ~(fattr::kPinned | fattr::kUnpinned)) | pins);
          ++items;
          if (!(a & fattr::kDirectory)) {
            handOver(item.c_str());
            continue;
          }
          std::error_code ec;
          for (const auto& entry : std::filesystem::directory_iterator(HostPathOf(item), ec))
            todo.push_back(item + u"\\" + Utf8To16(entry.path().filename().string()));
        }
      }
      std::string line = "{\"event\":\"reply\",\"command\":";
      AppendJsonString(line, command);
      if (refused.empty()) {
        line += ",\"ok\":true,\"items\":" + std::to_string(items) + "}";
      } else {
        line += ",\"ok\":false,\"reason\":";
        AppendJsonString(line, refused);
        line += "}";
      }
      self->Send(line);
    }).detach();
  }

  std::shared_ptr<Channel> Self() { return shared_from_this(); }

  void ReadCommands() {
    std::string buffer;
    bool skipping = false;  // inside a line too long to take
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (skipping) {
          skipping = false;
          Reply(line.substr(0, 64), "the command is too long");
          continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kMaxCommand) {
          Reply(line.substr(0, 64), "the command is too long");
          continue;
        }
        if (line.rfind("read ", 0) == 0 && line.size() > 5) {
          ReadFile(line, line.substr(5));
          continue;
        }
        if ((line.rfind("keep ", 0) == 0 || line.rfind("free ", 0) == 0) && line.size() > 5) {
          PinItems(line, line[0] == 'k', line.substr(5));
          continue;
        }
        if (const std::optional<std::string> refused = Run(line)) Reply(line, *refused);
      }
      if (buffer.size() > kMaxCommand) {
        skipping = true;
        buffer.clear();
      }
    }
    std::lock_guard<std::mutex> g(m_writeLock);
    m_closed = true;
  }

  const int m_fd;
  RecordingBackend* const m_backend;
  std::mutex m_writeLock;
  bool m_closed = false;
  std::mutex m_lock;
  std::map<WindowId, Window> m_windows;
  uint64_t m_nextQuestion = 0;
};

std::mutex g_channelLock;
std::shared_ptr<Channel> g_channel;

}  // namespace

bool ConnectTestAnswerer(std::string* why) {
  std::string ignored;
  std::string& reason = why ? *why : ignored;
  const char* setting = std::getenv(kTestAnswererSetting);
  if (!setting || !*setting) {
    reason = "no answerer is set";
    return false;
  }
  RecordingBackend* backend = CurrentRecordingBackend();
  if (!backend) {
    reason = "the dialogs are not the recording ones";
    return false;
  }
  SockAddr address;
  if (!address.Set(setting)) {
    reason = "the answerer's socket path cannot be used";
    return false;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reason = "no socket";
    return false;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.len) != 0) {
    ::close(fd);
    reason = "the answerer's socket does not answer";
    return false;
  }
  // Only an answerer of this user may answer this user's questions.
  if (!PeerIsSameUser(fd)) {
    ::close(fd);
    reason = "the answerer's socket belongs to another user";
    return false;
  }
  // A stuck answerer must not hold the program for ever.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  auto channel = std::make_shared<Channel>(fd, backend);
  {
    std::lock_guard<std::mutex> g(g_channelLock);
    if (g_channel) {
      g_channel->Stop();
    }
    g_channel = channel;
  }
  backend->HoldBoxes(true);
  backend->SetListener(channel);
  channel->Start(channel);
  return true;
}

void DisconnectTestAnswerer() {
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard<std::mutex> g(g_channelLock);
    channel = std::move(g_channel);
  }
  if (!channel) return;
  channel->Stop();
  if (RecordingBackend* backend = CurrentRecordingBackend()) backend->SetListener(nullptr);
}

}  // namespace plat::dlg
