#pragma once
// The arithmetic of the sync program's dialog layouts: positions and sizes
// from the client size, the question mode, the language and the measured
// widths of texts, kept apart from any window so that each is exact.
#include <cstdint>
#include <span>
#include <string_view>

#include "plat/dialog.h"

using plat::dlg::Rect;
using plat::dlg::Size;

// ---- Delete confirmation (a 540 x 180 client)
struct DeleteLayout {
  int32_t band = 0;  // b = trunc(0.75 H)
  Rect message, ok, cancel, checkBox;
  Rect bandFill;  // painted 0xFAFAFA from the top down to 5 + b
};
inline constexpr Size kDeleteWindowSize{540, 180};
DeleteLayout LayoutDeleteDialog(Size client);

// ---- Conflict without backup
// Question mode 1 (the item has no record) or 2.
inline constexpr int32_t kConflictModeNoRecord = 1;
inline constexpr int32_t kConflictModeKnown = 2;
enum class LayoutLanguage { kEnglish, kJapanese, kOther };
// "en_" anywhere in the code: English; else "ja_": Japanese; else other.
LayoutLanguage LayoutLanguageOf(std::u16string_view languageCode);
struct ConflictLayout {
  Size window;
  int32_t offset = 0;     // 55 or 90
  int32_t paintTop = 0;   // d = offset + 24
  Rect close, overwrite, skip, cancel, fileName, localFolder, serverFolder, applyAll;
};
// wF: "IDS_SYNC_CONFIRM_FILENAME" in bold at H; wL, wS: the local and server
// labels in normal weight at h; closeSize: one state of the close image.
ConflictLayout LayoutConflictDialog(int32_t mode, LayoutLanguage language, int32_t wF, int32_t wL, int32_t wS,
                                    Size closeSize);

// ---- Conflict with backup (555 x 273)
inline constexpr Size kBackupWindowSize{555, 273};
struct BackupLayout {
  Rect close, ok;
};
BackupLayout LayoutBackupDialog(Size client, Size closeSize);

// ---- Warning popup
struct PopupLayout {
  Rect textArea;  // (30, 20) to (30 + width, 20 + height); (30, 20, 380 x 40) when empty
  Size window;    // text area + (60, 115)
  Rect ok;        // (W - 110, H - 73), 80 x 25
  Rect body, footer, footerLine;  // paint: 0xFAFAFA body, 0xE6E6E6 bottom 50, 0xDCDCDC line
};
// lineSizes: each "\r\n" line measured.
PopupLayout LayoutPopup(std::span<const Size> lineSizes);

// ---- Remove warning
struct RemoveWarningLayout {
  int32_t lines = 0;
  int32_t extra = 0;  // (lines - 1) x 14 (16 for Meiryo), at most 800
  Size window;        // 530 x (extra + 190)
  Rect head, names, closing, ok;
};
// nameWidths: each name measured on the dialog's font.
RemoveWarningLayout LayoutRemoveWarning(std::span<const int32_t> nameWidths, bool meiryo);

// ---- Rename warning (360 x 160)
struct RenameWarningLayout {
  Size window{360, 160};
  Rect title{10, 15, 300, 20};
  Rect content{10, 45, 330, 30};
  Rect ok{150, 90, 60, 25};
};
