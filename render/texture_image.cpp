/*
 * Reads the picture's size from its header first, so the reader can be told to scale while
 * decoding instead of handing back a full-size image. The result is then converted to the byte
 * layout GL takes.
 */
#include "texture_image.h"

#include <QGLWidget>
#include <QImageReader>
#include <algorithm>

QSize FitWithin(const QSize& size, int limit) {
  if (!size.isValid() || limit <= 0) return size;
  if (size.width() <= limit && size.height() <= limit) return size;
  // 64-bit, because a side times the limit can pass the int range: 1000000 x 4096 is about 4.1e9.
  const qint64 w = size.width();
  const qint64 h = size.height();
  // Scale the longer side to the limit; round the other, never below 1.
  if (w >= h) return QSize(limit, static_cast<int>(std::max<qint64>(1, (h * limit + w / 2) / w)));
  // For example, 3000 x 9000 at limit 4096 becomes 1365 x 4096.
  return QSize(static_cast<int>(std::max<qint64>(1, (w * limit + h / 2) / h)), limit);
}

TextureImage LoadTextureImage(const QString& path, int limit) {
  TextureImage result;
  QImageReader reader(path);
  const QSize size = reader.size();  // from the header, without decoding
  const QSize target = FitWithin(size, limit);
  if (target != size) reader.setScaledSize(target);

  QImage image;
  if (!reader.read(&image)) {
    result.error = reader.errorString();
    return result;
  }
  // Reports the unscaled size. Without a header size no scaling was asked for, so the decoded
  // image has the picture's own size.
  result.width = size.isValid() ? size.width() : image.width();
  result.height = size.isValid() ? size.height() : image.height();
  result.pixels = QGLWidget::convertToGLFormat(image);
  return result;
}
