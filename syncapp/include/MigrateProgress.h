#pragma once
// The migration progress window: an unframed, resizable window whose body
// is the HTML page Res\migrateProgress.html of the install folder, with a
// 25-px band on top (logo, caption, minimize button) that drags it. It
// shows for at least ten seconds after a start record, and until the end
// record when that comes later. The window feeds the page through its
// function SetMigrateProgress and offers it a host object with getText and
// JsLog. Everything runs on the main thread.
#include <cstdint>
#include <memory>
#include <string>

#include "ConflictDialogs.h"
#include "plat/dialog.h"

inline constexpr int32_t kIdProgressMinimize = 3;
inline constexpr int32_t kIdProgressCaption = 1064;
inline constexpr int32_t kIdProgressBrowser = 100;
inline constexpr int32_t kPngProgressLogo = 237;
inline constexpr int32_t kPngProgressMinimize = 561;
inline constexpr uint32_t kProgressTimer = 1001;
inline constexpr uint32_t kProgressMinimumMs = 10000;

class CDlgMigrateProgress {
 public:
  explicit CDlgMigrateProgress(TextLookup lookup = LocalizedTextLookup());
  ~CDlgMigrateProgress();
  CDlgMigrateProgress(const CDlgMigrateProgress&) = delete;
  CDlgMigrateProgress& operator=(const CDlgMigrateProgress&) = delete;

  // ---- the three notices
  // Start (23): the window made when it does not exist, the record sent,
  // the window shown with its timer.
  void OnMigrateStart(int64_t completed, int64_t total, const std::u16string& text);
  // Item (24).
  void SetMigrateProgress(int64_t completed, int64_t total, const std::u16string& text);
  // End (25): only while the window is shown.
  void OnMigrateEnd();

  bool Exists() const { return m_window != 0; }
  bool IsShown() const;
  bool Running() const { return m_running; }
  bool MinimumElapsed() const { return m_minimumElapsed; }
  plat::dlg::WindowId Window() const { return m_window; }
  // The page file: the install folder followed by "\Res\migrateProgress.html".
  std::u16string PagePath() const;
  plat::dlg::Scene BuildScene() const;
  void Destroy();

  // The record's text for the page: [completed,total,"name"] and a line
  // feed, the name being the last "/" or "\" element of the text.
  static std::u16string ProgressJson(int64_t completed, int64_t total, const std::u16string& text);

  // ---- the layer's events (public so that tests may play them)
  void OnEvent(const plat::dlg::Event& e);

 private:
  class Host;
  bool Create();
  void ShowProgress();
  void OnTimer();
  void SaveCppObject();

  TextLookup m_lookup;
  plat::dlg::WindowId m_window = 0;
  plat::dlg::Size m_size{654, 634};
  std::u16string m_page;
  bool m_running = false;
  bool m_minimumElapsed = false;
  bool m_document = false;  // a document completed in the view
  std::shared_ptr<Host> m_host;
};
