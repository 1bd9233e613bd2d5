#pragma once

#include <QImage>
#include <QSize>
#include <QString>
#include <cstdint>

#include "texture_bytes.h"  // kMaxTextureSide

// Bytes a reader that cannot scale while it reads may need for the whole
// picture (4 a pixel) before the file is refused as too large. The decoder
// process's hard limit sits above it and catches what a header understates.
constexpr std::int64_t kWholePictureBudget = 320ll << 20;

// The size to decode a picture of the given size at so that neither side
// exceeds limit, keeping the aspect (each side at least 1). Sizes within the
// limit, and invalid ones, come back unchanged.
QSize FitWithin(const QSize& size, int limit);

struct TextureImage {
  int width = 0;  // the picture's own size, as the file gives it; 0 when unreadable
  int height = 0;
  QImage pixels;         // RGBA bytes, bottom row first, at most limit a side; null when unreadable
  QString error;         // why it could not be read; empty on success
  bool givenUp = false;  // the viewer quit while the load waited
};

// Opens path for reading without ever waiting on it (a FIFO with no writer,
// a device): the descriptor of a regular file, or -1 with the reason in
// error ("permission denied", "it is a FIFO", ...).
int OpenTextureFile(const QString& path, QString* error);

// The reason for an open() failure with errno err on path, naming what the
// path really is when that explains it better (a socket gives ENXIO).
QString DescribeOpenFailure(const QString& path, int err);

// Decodes the open regular file fd (left open) with any reader the toolkit
// has, recognised from the content, not the name; never more than limit a
// side, whatever the header said.
TextureImage ReadTextureImage(int fd, int limit);

// text with every control character (C0, DEL, C1) written as \xNN, so
// that words from a file or a reader cannot drive the terminal they are
// shown on.
QString PrintableText(const QString& text);

// OpenTextureFile, then ReadTextureImage, in this process: nothing bounds
// its time or memory beyond what the readers do themselves.
TextureImage LoadTextureImage(const QString& path, int limit);
