// Writes the dialogs' pictures into <folder>/<id>.png: the three pieces of
// the push buttons per state (3 x 25 each), the check box strip (four
// 13 x 13 cells), the close button strip (four 16 x 16 cells), the backup
// notice's warning sign (16 x 16), the minimize strips, the skinned frame's
// pieces, the failure logs' folder and the progress window's logo. Our own
// plain artwork, drawn with Qt's raster painter (no display needed).
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPolygon>
#include <QString>
#include <cstdio>
#include <tuple>

namespace {

bool Save(const QImage& img, const QString& folder, int id) {
  return img.save(folder + "/" + QString::number(id) + ".png", "PNG");
}

QImage Blank(int w, int h) {
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  return img;
}

// Left, middle and right pieces of a button state.
bool ButtonPieces(const QString& folder, int left, int middle, int right, QColor fill, QColor border) {
  for (int piece = 0; piece < 3; ++piece) {
    QImage img = Blank(3, 25);
    QPainter p(&img);
    p.fillRect(0, 0, 3, 25, fill);
    p.setPen(border);
    p.drawLine(0, 0, 2, 0);
    p.drawLine(0, 24, 2, 24);
    if (piece == 0) p.drawLine(0, 0, 0, 24);
    if (piece == 2) p.drawLine(2, 0, 2, 24);
    p.end();
    if (!Save(img, folder, piece == 0 ? left : piece == 1 ? middle : right)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_pngs <folder>\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  bool ok = ButtonPieces(folder, 457, 459, 458, QColor(0xFF, 0xFF, 0xFF), QColor(0xC8, 0xC8, 0xC8)) &&
            ButtonPieces(folder, 460, 462, 461, QColor(0xF4, 0xF8, 0xFF), QColor(0x25, 0x5F, 0xCF)) &&
            ButtonPieces(folder, 463, 465, 464, QColor(0xE3, 0xEC, 0xFA), QColor(0x25, 0x5F, 0xCF)) &&
            ButtonPieces(folder, 454, 456, 455, QColor(0xF0, 0xF0, 0xF0), QColor(0xDC, 0xDC, 0xDC)) &&
            ButtonPieces(folder, 466, 468, 467, QColor(0x25, 0x5F, 0xCF), QColor(0x1E, 0x4F, 0xAF));
  {
    // unticked, unticked under the pointer, ticked, ticked under the pointer
    QImage img = Blank(52, 13);
    QPainter p(&img);
    for (int cell = 0; cell < 4; ++cell) {
      const int x = cell * 13;
      p.fillRect(x, 0, 13, 13, Qt::white);
      p.setPen(cell % 2 ? QColor(0x25, 0x5F, 0xCF) : QColor(0x88, 0x88, 0x88));
      p.drawRect(x, 0, 12, 12);
      if (cell >= 2) {
        p.setPen(QPen(QColor(0x25, 0x5F, 0xCF), 2));
        p.drawLine(x + 3, 6, x + 5, 9);
        p.drawLine(x + 5, 9, x + 10, 3);
      }
    }
    p.end();
    ok = ok && Save(img, folder, 214);
  }
  {
    // normal, hover, pressed, disabled
    QImage img = Blank(64, 16);
    QPainter p(&img);
    const QColor colors[4] = {QColor(0x88, 0x88, 0x88), QColor(0x33, 0x33, 0x33), QColor(0x00, 0x00, 0x00),
                              QColor(0xCC, 0xCC, 0xCC)};
    for (int cell = 0; cell < 4; ++cell) {
      p.setPen(QPen(colors[cell], 2));
      const int x = cell * 16;
      p.drawLine(x + 4, 4, x + 11, 11);
      p.drawLine(x + 11, 4, x + 4, 11);
    }
    p.end();
    ok = ok && Save(img, folder, 215);
  }
  {
    QImage img = Blank(16, 16);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QColor(0x99, 0x66, 0x00));
    p.setBrush(QColor(0xF5, 0xC2, 0x11));
    p.drawPolygon(QPolygon({QPoint(8, 1), QPoint(15, 14), QPoint(1, 14)}));
    p.setPen(QPen(QColor(0x33, 0x33, 0x33), 2));
    p.drawLine(8, 5, 8, 9);
    p.drawPoint(8, 12);
    p.end();
    ok = ok && Save(img, folder, 277);
  }
  // Minimize strips: the list windows' (four 15 x 14 cells) and the
  // progress window's (four 19 x 19 cells); a bar in each cell.
  for (const auto& [id, cell, h] : {std::tuple{276, 15, 14}, std::tuple{561, 19, 19}}) {
    QImage img = Blank(cell * 4, h);
    QPainter p(&img);
    const QColor colors[4] = {QColor(0x88, 0x88, 0x88), QColor(0x33, 0x33, 0x33), QColor(0x00, 0x00, 0x00),
                              QColor(0xCC, 0xCC, 0xCC)};
    for (int c = 0; c < 4; ++c) {
      if (id == 561) p.fillRect(c * cell, 0, cell, h, QColor(0xFC, 0xFC, 0xFC));
      p.setPen(QPen(colors[c], 2));
      p.drawLine(c * cell + 4, h - 5, c * cell + cell - 5, h - 5);
    }
    p.end();
    ok = ok && Save(img, folder, id);
  }
  // The skinned frame's eight pieces (corners and edges of a 1-px outline).
  for (int id = 354; id <= 361; ++id) {
    QImage img = Blank(5, 5);
    img.fill(QColor(0x33, 0x33, 0x33));
    ok = ok && Save(img, folder, id);
  }
  {
    // The failure logs' title icon: a folder, 17 x 15.
    QImage img = Blank(17, 15);
    QPainter p(&img);
    p.setPen(QColor(0xB0, 0x80, 0x10));
    p.setBrush(QColor(0xF8, 0xC8, 0x4A));
    p.drawRect(0, 3, 16, 11);
    p.drawRect(0, 1, 6, 2);
    p.end();
    ok = ok && Save(img, folder, 379);
  }
  {
    // The progress window's logo, 16 x 16: a blue disc.
    QImage img = Blank(16, 16);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x25, 0x5F, 0xCF));
    p.drawEllipse(1, 1, 14, 14);
    p.end();
    ok = ok && Save(img, folder, 237);
  }
  if (!ok) std::fprintf(stderr, "make_pngs: cannot write into %s\n", argv[1]);
  return ok ? 0 : 1;
}
