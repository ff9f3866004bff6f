// The delete confirmation's logic.
#include "DeleteDialog.h"

namespace {
constexpr size_t kMaxText = 1023;
}

CDeleteDialogLogic::CDeleteDialogLogic(std::function<void(int)> answer, std::function<bool()> saveNoAsk)
    : m_answer(std::move(answer)), m_saveNoAsk(std::move(saveNoAsk)) {}

void CDeleteDialogLogic::ShowConfirm(std::u16string_view text) {
  m_secondKey = "IDS_BTN_TEXT_CANCEL";
  m_text = std::u16string(text.substr(0, kMaxText));
  m_ticked = false;
  m_boxVisible = !m_logout;
  m_okVisible = true;
  m_visible = true;
}

void CDeleteDialogLogic::ShowRestoreNotice(std::u16string_view text) {
  m_secondKey = "restore_string";
  m_text = std::u16string(text.substr(0, kMaxText));
  m_ticked = false;
  m_boxVisible = false;
  m_okVisible = false;
  m_visible = true;
}

void CDeleteDialogLogic::OnCommand(int32_t id, bool checked) {
  if (id == kIdDeleteNoAsk) {
    if (m_boxVisible) m_ticked = checked;
  } else if (id == kIdDeleteOk) {
    if (m_okVisible) Answer(1);
  } else if (id == kIdDeleteCancel) {
    Answer(2);
  }
}

void CDeleteDialogLogic::OnClose() { Answer(2); }

void CDeleteDialogLogic::Answer(int answer) {
  // One answer per showing: a second click, or one after the window was
  // hidden, reaches the engine no more.
  if (!m_visible) return;
  m_visible = false;
  // The box is saved before the answer, and the answer goes even when
  // saving fails.
  if (m_ticked && m_saveNoAsk) m_saveNoAsk();
  if (m_answer) m_answer(answer);
}
