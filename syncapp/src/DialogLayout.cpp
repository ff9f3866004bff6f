// The dialogs' layout arithmetic.
#include "DialogLayout.h"

#include <algorithm>

namespace {

// Fractions of a size, computed in floating point and truncated.
int32_t Part(double fraction, int32_t size) { return static_cast<int32_t>(fraction * size); }

}  // namespace

// The message area and the filled band end at the same height. For a client 200 high the band is
// 150, the message runs from 10 for 145 and the fill from 0 for 155, both ending at 155; the
// buttons start at 160.
DeleteLayout LayoutDeleteDialog(Size client) {
  DeleteLayout l;
  const int32_t W = client.w, H = client.h;
  l.band = Part(0.75, H);
  const int32_t textX = Part(0.15, W);
  l.message = {textX, 10, W - 15 - textX, (5 + l.band) - 10};
  l.ok = {Part(0.6, W), 10 + l.band, 90, 27};
  l.cancel = {Part(0.8, W), 10 + l.band, 90, 27};
  l.checkBox = {35, 15 + l.band, Part(0.4, W), 20};
  l.bandFill = {0, 0, W, 5 + l.band};
  return l;
}

// A code that matches neither gets kOther, which shares the measured layout with Japanese.
LayoutLanguage LayoutLanguageOf(std::u16string_view languageCode) {
  if (languageCode.find(u"en_") != std::u16string_view::npos) return LayoutLanguage::kEnglish;
  if (languageCode.find(u"ja_") != std::u16string_view::npos) return LayoutLanguage::kJapanese;
  return LayoutLanguage::kOther;
}

// wF, wL and wS move the three texts to the right in the languages without fixed columns; English
// ignores them. The folder texts keep their right edge at 420: wL = 80 gives x 150 and width 270.
ConflictLayout LayoutConflictDialog(int32_t mode, LayoutLanguage language, int32_t wF, int32_t wL, int32_t wS,
                                    Size closeSize) {
  ConflictLayout l;
  const bool noRecord = mode == kConflictModeNoRecord;
  l.window = {480, noRecord ? 350 : 365};
  const int32_t o = l.offset = noRecord ? 55 : 90;
  l.paintTop = o + 24;
  l.close = {l.window.w - 24, 8, closeSize.w, closeSize.h};
  l.cancel = {200, o + 253, 65, 27};
  l.applyAll = {60, o + 185, 350, 13};
  if (language == LayoutLanguage::kEnglish) {
    l.overwrite = {125, o + 208, 160, 27};
    l.skip = {285, o + 208, 70, 27};
    l.fileName = {133, o + 67, 250, 11};
    l.localFolder = {164, o + 89, 256, 15};
    l.serverFolder = {158, o + 125, 262, 15};
    return l;
  }
  l.overwrite = {75, o + 208, 250, 27};
  l.skip = {325, o + 208, 70, 27};
  l.fileName = language == LayoutLanguage::kJapanese ? Rect{wF + 70, o + 68, 250, 13} : Rect{wF + 70, o + 66, 250, 11};
  l.localFolder = {wL + 70, o + 90, 350 - wL, 15};
  l.serverFolder = {wS + 70, o + 126, 350 - wS, 15};
  return l;
}

BackupLayout LayoutBackupDialog(Size client, Size closeSize) {
  return {{client.w - 24, 8, closeSize.w, closeSize.h}, {client.w / 2 - 27, 227, 53, 23}};
}

PopupLayout LayoutPopup(std::span<const Size> lineSizes) {
  PopupLayout l;
  int32_t width = 0, height = 0;
  for (const Size& s : lineSizes) {
    width = std::max(width, s.w);
    height += s.h;
  }
  // Without any measured text a fixed area is used, so the window keeps a usable size. Lines of
  // 200x15 and 300x15 give an area of 300x30, a window of 360x145 and the button at 250, 72.
  l.textArea = width > 0 && height > 0 ? Rect{30, 20, width, height} : Rect{30, 20, 380, 40};
  l.window = {l.textArea.w + 60, l.textArea.h + 115};
  l.ok = {l.window.w - 110, l.window.h - 73, 80, 25};
  l.body = {0, 0, l.window.w, l.window.h - 50};
  l.footer = {0, l.window.h - 50, l.window.w, 50};
  l.footerLine = {0, l.window.h - 50, l.window.w, 0};
  return l;
}

RemoveWarningLayout LayoutRemoveWarning(std::span<const int32_t> nameWidths, bool meiryo) {
  RemoveWarningLayout l;
  int64_t lines = 0;
  // Each name takes its width divided by 480, rounded up: 480 is one line, 481 is two, and a width
  // of 0 or less adds none. The sum is 64-bit so that adding 479 cannot overflow.
  for (int32_t w : nameWidths) lines += w > 0 ? (static_cast<int64_t>(w) + 479) / 480 : 0;
  // The base height already holds the first line, so only further ones add to it, up to 800. Three
  // lines without meiryo add 28, which makes the window 218 high.
  const int64_t extra = lines == 0 ? 0 : std::min<int64_t>((lines - 1) * (meiryo ? 16 : 14), 800);
  l.lines = static_cast<int32_t>(std::min<int64_t>(lines, INT32_MAX));
  l.extra = static_cast<int32_t>(extra);
  l.window = {530, l.extra + 190};
  l.head = {10, 5, 520, 15};
  l.names = {10, 20, 490, l.extra + 30};
  l.closing = {10, l.extra + 50, 480, 70};
  l.ok = {225, l.extra + 120, 60, 25};
  return l;
}
