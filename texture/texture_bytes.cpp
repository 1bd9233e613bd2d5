#include "texture_bytes.h"

#include <QImage>
#include <QString>

#include "texture_decoder.h"

TextureBytes DecodeTextureBytes(const char* path, int limit) {
  TextureImage image = DecodeTexture(QString::fromLocal8Bit(path), limit);
  TextureBytes bytes;
  bytes.width = image.width;
  bytes.height = image.height;
  bytes.error = image.error.toLocal8Bit().toStdString();
  bytes.givenUp = image.givenUp;
  if (!image.pixels.isNull()) {
    const auto pixels = std::make_shared<const QImage>(std::move(image.pixels));
    bytes.pixelWidth = pixels->width();
    bytes.pixelHeight = pixels->height();
    bytes.bits = pixels->constBits();
    bytes.owner = pixels;
  }
  return bytes;
}
