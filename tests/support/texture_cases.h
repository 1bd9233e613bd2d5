#pragma once

#include <string>
#include <vector>

// The table of files that the hostile-file tests and scripts/bench put at
// "Texture.png": each format the toolkit reads here, huge pictures that must
// still show, and files made to cost a decoder memory or time.
struct TextureCase {
  std::string name;
  // Writes folder/Texture.png; false if it could not (or, for a format
  // whose reader is missing here, does not apply: see available).
  bool (*make)(const std::string& folder);
  std::string sizeLine;  // the one line expected on stdout
  // Empty: drawn textured, nothing said. Otherwise refused, and the one
  // stderr line about the file holds one of these reasons.
  std::vector<std::string> reasons;
  std::string format;  // the reader it needs ("tiff"); empty: always there
};

const std::vector<TextureCase>& TextureCases();

// Whether the toolkit here has a reader for format (lower case, as
// QImageReader::supportedImageFormats names it).
bool HaveReader(const std::string& format);
