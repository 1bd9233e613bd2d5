#pragma once

#include <cstdint>

#include "frame_pacer.h"

// One paced frame: returns at once unless 10 ms have passed since the last
// drawn one; otherwise advances the spin, draws gMesh and swaps buffers.
// Expects a current GL context and at least one Reshape.
void DrawFrame();

// The GL of one frame, without pacing or swap: clear, material, light 0 in
// eye space, camera, spin by -angle about +y, colour, gMesh.Draw().
void RenderFrame(float angle);

// Test seams: where DrawFrame reads its ticks, and its pacing state.
using TickSource = std::uint32_t (*)();
void SetFrameTickSource(TickSource source);
const FramePacer& FramePacing();
