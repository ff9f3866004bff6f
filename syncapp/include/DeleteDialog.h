#pragma once
// The delete confirmation's logic: the engine's question (two answers, the
// box to stop asking, hidden for changes made while logged out) or its
// notice about restored items (one answer), answered once through the
// driver. OK answers 1 (the engine reverts the deletion), the second button
// and closing answer 2 (the engine goes on with it).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

inline constexpr int32_t kIdDeleteOk = 1;
inline constexpr int32_t kIdDeleteCancel = 2;
inline constexpr int32_t kIdDeleteNoAsk = 38912;

class CDeleteDialogLogic {
 public:
  // `answer`: the driver's SetDeleteDialogState; `saveNoAsk`: writes
  // NotShowDeleteWaring = 1 for the current account.
  CDeleteDialogLogic(std::function<void(int)> answer, std::function<bool()> saveNoAsk);

  void SetLogoutDelete(bool logout) { m_logout = logout; }
  // Codes 16, 17, 18: a question; code 21: the restore notice.
  void ShowConfirm(std::u16string_view text);
  void ShowRestoreNotice(std::u16string_view text);
  // Buttons 1 and 2 and the box; anything else does nothing.
  void OnCommand(int32_t id, bool checked = false);
  void OnClose();
  // Code 20: hidden without an answer.
  void Hide() { m_visible = false; }

  bool Visible() const { return m_visible; }
  bool OkVisible() const { return m_okVisible; }
  bool BoxVisible() const { return m_boxVisible; }
  bool BoxTicked() const { return m_ticked; }
  bool LogoutDelete() const { return m_logout; }
  // "IDS_BTN_TEXT_CANCEL" or "restore_string".
  const char* SecondCaptionKey() const { return m_secondKey; }
  const std::u16string& Text() const { return m_text; }

 private:
  void Answer(int answer);

  std::function<void(int)> m_answer;
  std::function<bool()> m_saveNoAsk;
  bool m_logout = false;
  bool m_visible = false;
  bool m_okVisible = true;
  bool m_boxVisible = true;
  bool m_ticked = false;
  const char* m_secondKey = "IDS_BTN_TEXT_CANCEL";
  std::u16string m_text;
};
