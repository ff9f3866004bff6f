#pragma once
// The recording backend of the dialog layer: what is on screen, as tests
// read it, and how they act on it. Without a display it is the process's
// backend with no client: windows stay open until the program itself hides
// them, and message boxes answer as plat's default alert sink.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "plat/dialog.h"

namespace plat::dlg {

// What the recording backend tells a watcher (the test answerer's channel):
// each call comes after the change, on the thread that made it.
class RecordingListener {
 public:
  virtual ~RecordingListener() = default;
  virtual void Shown(WindowId window, const Scene& scene) = 0;
  virtual void Hidden(WindowId window) = 0;
  // A held box opened (its serial) and its answer.
  virtual void BoxOpened(uint64_t serial, const plat::ui::AlertBox& box) = 0;
  virtual void BoxAnswered(uint64_t serial, int answer) = 0;
};

class RecordingBackend final : public Backend {
 public:
  const char* Name() const override { return "recording"; }
  void Create(WindowId window) override;
  void Show(WindowId window, const Scene& scene) override;
  void Hide(WindowId window) override;
  void Destroy(WindowId window) override;
  // A fixed metric, so that layouts are exact: each UTF-16 unit is
  // height / 2 pixels wide (at least 1), a line is the height + 2 high.
  Size MeasureText(const Font& font, std::u16string_view text) override;
  Size WorkArea() override { return {1920, 1040}; }
  int MessageBox(const plat::ui::AlertBox& box) override;
  // Recorded; skipped unless the view's page completed with the function.
  bool CallPage(WindowId window, int32_t control, std::u16string_view function,
                const std::u16string* argument) override;
  // Logged as "minimize <window>".
  void Minimize(WindowId window) override;

  // ---- for tests
  // The windows shown now, in the order they were first shown.
  std::vector<WindowId> Shown() const;
  // Waits until a shown window's scene satisfies `match`; 0 at the bound.
  WindowId WaitShown(const std::function<bool(const Scene&)>& match, int timeoutMs) const;
  // Every show, hide and box so far, one line each.
  std::vector<std::string> Log() const;
  // Answers message boxes (on the showing thread); empty: the default sink.
  void SetBoxAnswerer(std::function<int(const plat::ui::AlertBox&)> answerer);
  std::vector<plat::ui::AlertBox> Boxes() const;
  // Held boxes stay open (in a modal loop of the showing thread) until
  // AnswerBox; without an answerer and not held, a box answers as plat's
  // default sink at once.
  void HoldBoxes(bool hold);
  // The boxes open now, oldest first.
  std::vector<plat::ui::AlertBox> OpenBoxes() const;
  bool WaitOpenBoxes(size_t count, int timeoutMs) const;
  // Answers the open box of that index; false when there is none.
  bool AnswerBox(size_t index, int answer);
  // Answers the open box of that serial (RecordingListener::BoxOpened's);
  // false when no box of it is open.
  bool AnswerBoxBySerial(uint64_t serial, int answer);
  // The watcher of shows, hides and held boxes (null: none).
  void SetListener(std::shared_ptr<RecordingListener> listener);

  // ---- HTML views, played by tests: a view loads its page when it first
  // shows or its page file changes (the log says "load <file>"); the page
  // is there once the test completes it, with the functions it defines
  // (a kDocumentComplete event goes to the window).
  void CompletePage(WindowId window, int32_t control, std::set<std::u16string> functions);
  struct PageCall {
    WindowId window = 0;
    int32_t control = 0;
    std::u16string function;
    std::u16string argument;  // empty with the host object
    bool withHost = false;
    bool skipped = false;
  };
  std::vector<PageCall> PageCalls() const;

 private:
  struct Page {
    std::u16string file;
    bool complete = false;
    std::set<std::u16string> functions;
  };
  std::map<std::pair<WindowId, int32_t>, Page> m_pages;
  std::vector<PageCall> m_pageCalls;

  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  std::map<WindowId, Scene> m_scenes;
  std::vector<WindowId> m_order;
  std::vector<std::string> m_log;
  std::vector<plat::ui::AlertBox> m_boxes;
  std::function<int(const plat::ui::AlertBox&)> m_answerer;
  struct OpenBox {
    uint64_t serial = 0;
    plat::ui::AlertBox box;
    uint32_t thread = 0;
  };
  bool m_hold = false;
  uint64_t m_nextBox = 1;
  std::vector<OpenBox> m_open;
  std::map<uint64_t, int> m_answers;  // by serial
  std::shared_ptr<RecordingListener> m_listener;
  bool AnswerOpen(size_t index, int answer);  // under m_lock; false when out of range
};

// The recording backend when it is the current one, else null.
RecordingBackend* CurrentRecordingBackend();

// PostDialogEvent whose event reaches the handler only when `condition`,
// run on the window's thread just before (it may change the event), holds:
// what an answerer on another thread meant is checked against what is on
// screen when the click lands, as a user's click is.
bool PostDialogEventIf(WindowId window, const Event& event, std::function<bool(Event&)> condition);

}  // namespace plat::dlg
