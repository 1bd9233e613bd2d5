#pragma once

#include <sys/types.h>

#include <QString>

#include "decoder_protocol.h"

class QPainter;

namespace decoding {

// One worker, a fork of the decoder (whose process id is decoder) for one
// request: reads request.path within its limits and confinement, what the
// readers print going to errorLog, answers on data, and exits.
[[noreturn]] void RunWorker(int data, const Request& request, pid_t decoder, int errorLog);

// Draws a line in family, regular and bold, which opens its font files.
void OpenFontFiles(QPainter* painter, const QString& family);

}  // namespace decoding
