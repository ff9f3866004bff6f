// The paint steps of the program's own drawn windows (dialogs, failure logs).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "plat/dialog.h"

namespace paint_ops {

inline plat::dlg::PaintOp FillOp(plat::dlg::Rect rect, plat::dlg::Color color) {
  plat::dlg::PaintOp op;
  op.kind = plat::dlg::PaintKind::kFill;
  op.rect = rect;
  op.color = color;
  return op;
}

// The rect carries the distance to the end point, not a size: (30, 22) to (520, 22) is stored as
// {30, 22, 490, 0}. A line drawn leftwards or upwards has negative values.
inline plat::dlg::PaintOp LineOp(int32_t x0, int32_t y0, int32_t x1, int32_t y1, plat::dlg::Color color) {
  plat::dlg::PaintOp op;
  op.kind = plat::dlg::PaintKind::kLine;
  op.rect = {x0, y0, x1 - x0, y1 - y0};
  op.color = color;
  return op;
}

// Only the position is set, the extent stays 0. A caller that wants the text centred or cut in a
// box replaces the rect and sets textFlags afterwards.
inline plat::dlg::PaintOp TextAt(int32_t x, int32_t y, std::u16string text, plat::dlg::Font font,
                                 plat::dlg::Color color) {
  plat::dlg::PaintOp op;
  op.kind = plat::dlg::PaintKind::kText;
  op.rect = {x, y, 0, 0};
  op.text = std::move(text);
  op.font = std::move(font);
  op.color = color;
  return op;
}

inline plat::dlg::PaintOp ImageAt(int32_t x, int32_t y, int32_t image) {
  plat::dlg::PaintOp op;
  op.kind = plat::dlg::PaintKind::kImage;
  op.rect = {x, y, 0, 0};
  op.image = image;
  return op;
}

}  // namespace paint_ops
