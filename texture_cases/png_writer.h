#pragma once

#include <cstdint>
#include <string>

// PNG files written a row at a time, so a huge picture costs no memory.
// One flat RGB colour, 8 bits a channel.
bool WriteFlatPng(const std::string& path, std::uint32_t width, std::uint32_t height, unsigned char r, unsigned char g,
                  unsigned char b);

// A PNG whose header claims width x height but whose data holds only a few
// bytes: a small file announcing a huge picture.
std::string PngHeaderOnly(std::uint32_t width, std::uint32_t height);

// One PNG chunk: length, type, data and CRC.
std::string PngChunk(const char* type, const std::string& data);
