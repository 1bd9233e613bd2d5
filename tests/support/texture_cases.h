#pragma once

#include <string>
#include <vector>

// The table of files that the hostile-file tests and scripts/bench put at
// "Texture.png": each format the toolkit reads here, huge pictures that must
// still show, and files made to cost a decoder memory or time.
struct TextureCase {
  std::string name;
  // Writes folder/Texture.png; false if it could not. A case whose reader
  // is missing here (see format) does not apply and is not made.
  bool (*make)(const std::string& folder);
  std::string sizeLine;  // the one line expected on stdout
  // Empty: drawn textured, nothing said. Otherwise refused, and the one
  // stderr line about the file holds one of these reasons.
  std::vector<std::string> reasons;
  std::string format;  // the reader it needs ("tiff"); empty: always there
};

const std::vector<TextureCase>& TextureCases();

// Whether the toolkit's reader for format (lower case) decodes a picture
// scaled down while it reads it. Qt 5's PNG reader does; Qt 6's decodes the
// whole picture first, so a huge PNG is refused there.
bool ScalesWhileReading(const char* format);

// Whether the toolkit here has a reader for format (lower case, as
// QImageReader::supportedImageFormats names it).
bool HaveReader(const std::string& format);
