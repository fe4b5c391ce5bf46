#pragma once

// The demo's scene: a red triangle over a blue clear on a 64x64 pbuffer, rendered headless on
// the host's Mesa through the EGL and GLES 2/3 translators' own entry points.

#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel::demo {

constexpr int kSceneSize = 64;

struct SceneResult {
    // Empty on success; otherwise the step that failed and why.
    std::string error;
    // kSceneSize x kSceneSize RGBA pixels, top row first.
    std::vector<uint8_t> pixels;
    // The host renderer the translator ran on (GL_RENDERER through the translator).
    std::string renderer;

    // The RGBA value at (x, y), y counted from the top row.
    std::vector<uint8_t> pixel(int x, int y) const;
};

// Brings up the EGL translator on the surfaceless platform (once per process), makes a GLES 3
// context current on a pbuffer, draws the triangle from client arrays with a `#version 300 es`
// program, reads the pixels back and releases everything it made.
SceneResult renderTriangleScene();

}  // namespace nimbrel::demo
