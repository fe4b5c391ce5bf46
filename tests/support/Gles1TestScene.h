#pragma once

// A guest's side of a GLES 1.x stream and the scene guest GLES 1.x streams draw: packets written
// field by field, sealed with their length and, with a checksum in use, the guest's checksum; a
// lit, fogged, two-unit textured quad from inline (*Data) arrays, and again from a buffer object
// reached by offsets, read back by a glReadPixels packet; the same scene drawn by Mesa's own
// GLES-CM 1.1 context; and how close the two must be.

#include <gtest/gtest.h>

#include <GLES/gl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "decoders/gles1_dec.h"
#include "stream-servers/decoders/ChecksumCalculator.h"
#include "tests/support/EglTestHarness.h"
#include "tests/support/PacketBytes.h"

namespace nimbrel::testing {

inline constexpr int kGles1SceneSize = 32;
using Picture = std::vector<uint8_t>;

inline uint32_t opcodeOf(const char* name) {
    for (uint32_t i = 0; i < gles1_server_context_t::kCommandCount; ++i) {
        if (std::strcmp(gles1_commands[i].name, name) == 0) {
            return gles1_server_context_t::kFirstOpcode + i;
        }
    }
    ADD_FAILURE() << name;
    return 0;
}

inline uint32_t bits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}

// Writes packets field by field, each sealed with its length and, with a checksum in use, the
// guest's checksum.
class Gles1GuestPackets {
public:
    explicit Gles1GuestPackets(uint32_t version) { m_checksum.setVersion(version); }
    Gles1GuestPackets& begin(const char* name) {
        m_packet = words({opcodeOf(name), 0});
        return *this;
    }
    Gles1GuestPackets& u(uint32_t v) {
        put32(m_packet, v);
        return *this;
    }
    Gles1GuestPackets& f(float v) { return u(bits(v)); }
    Gles1GuestPackets& in(const void* data, size_t n) {
        put32(m_packet, static_cast<uint32_t>(n));
        putBytes(m_packet, data, n);
        return *this;
    }
    void end() {
        const uint32_t c = m_checksum.checksumByteSize();
        const size_t covered = m_packet.size();
        m_packet.resize(covered + c);
        sealed(m_packet);
        if (c) {
            writeChecksumForPacket(&m_checksum, m_packet.data(), covered,
                                   m_packet.data() + covered, c);
        }
        stream.insert(stream.end(), m_packet.begin(), m_packet.end());
    }
    void cmd(const char* name, std::initializer_list<uint32_t> fields) {
        begin(name);
        for (uint32_t v : fields) u(v);
        end();
    }
    void cmdf(const char* name, std::initializer_list<float> fields) {
        begin(name);
        for (float v : fields) f(v);
        end();
    }
    // A command whose fields are scalars then one vector in-buffer.
    void vec(const char* name, std::initializer_list<uint32_t> head, std::vector<float> v) {
        begin(name);
        for (uint32_t x : head) u(x);
        in(v.data(), v.size() * sizeof(float)).end();
    }

    Bytes stream;

private:
    ChecksumCalculator m_checksum;
    Bytes m_packet;
};

inline const GLfloat kQuad[] = {-0.8f, -0.8f, -2, 0.8f, -0.8f, -6, 0.8f, 0.8f, -6,
                         -0.8f, -0.8f, -2, 0.8f, 0.8f, -6, -0.8f, 0.8f, -2};
inline const GLfloat kNormals[] = {0,    0, 1,    0.6f, 0, 0.8f, 0.6f, 0, 0.8f,
                                   0,    0, 1,    0.6f, 0, 0.8f, 0,    0, 1};
inline const GLfloat kUv[] = {0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1};
inline const GLubyte kChecker[] = {255, 255, 255, 255, 40,  40,  40,  255,
                                   40,  40,  40,  255, 255, 255, 255, 255};
inline const GLubyte kTint[] = {255, 128, 0,   255, 0,   128, 255, 255,
                                0,   255, 0,   255, 255, 0,   255, 255};

// The scene's state, through packets.
inline void sceneState(Gles1GuestPackets& g) {
    g.cmd("glViewport", {0, 0, kGles1SceneSize, kGles1SceneSize});
    g.cmdf("glClearColor", {0.1f, 0.1f, 0.1f, 1});
    g.cmd("glClear", {GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT});
    g.cmd("glMatrixMode", {GL_PROJECTION});
    g.cmd("glLoadIdentity", {});
    g.cmdf("glOrthof", {-1, 1, -1, 1, 0, 10});
    g.cmd("glMatrixMode", {GL_MODELVIEW});
    g.cmd("glLoadIdentity", {});
    g.cmd("glEnable", {GL_LIGHTING});
    g.cmd("glEnable", {GL_LIGHT0});
    g.vec("glLightfv", {GL_LIGHT0, GL_POSITION}, {0, 0, 1, 0});
    g.vec("glLightfv", {GL_LIGHT0, GL_DIFFUSE}, {1, 1, 1, 1});
    g.vec("glMaterialfv", {GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE}, {0.9f, 0.8f, 0.7f, 1});
    g.cmd("glEnable", {GL_FOG});
    g.begin("glFogf").u(GL_FOG_MODE).f(GL_LINEAR).end();
    g.begin("glFogf").u(GL_FOG_START).f(1).end();
    g.begin("glFogf").u(GL_FOG_END).f(8).end();
    g.vec("glFogfv", {GL_FOG_COLOR}, {0.2f, 0.3f, 0.9f, 1});
    const GLubyte* images[] = {kChecker, kTint};
    for (uint32_t unit = 0; unit < 2; ++unit) {
        g.cmd("glActiveTexture", {GL_TEXTURE0 + unit});
        g.cmd("glBindTexture", {GL_TEXTURE_2D, 10 + unit});
        g.cmd("glTexParameteri", {GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST});
        g.cmd("glTexParameteri", {GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST});
        g.begin("glTexImage2D").u(GL_TEXTURE_2D).u(0).u(GL_RGBA).u(2).u(2).u(0).u(GL_RGBA)
            .u(GL_UNSIGNED_BYTE).in(images[unit], 16).end();
        g.cmd("glTexEnvi", {GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE});
        g.cmd("glEnable", {GL_TEXTURE_2D});
    }
    g.cmd("glEnableClientState", {GL_VERTEX_ARRAY});
    g.cmd("glEnableClientState", {GL_NORMAL_ARRAY});
    for (uint32_t unit = 0; unit < 2; ++unit) {
        g.cmd("glClientActiveTexture", {GL_TEXTURE0 + unit});
        g.cmd("glEnableClientState", {GL_TEXTURE_COORD_ARRAY});
    }
}

inline void readBack(Gles1GuestPackets& g) {
    constexpr uint32_t size = kGles1SceneSize;
    g.cmd("glReadPixels", {0, 0, size, size, GL_RGBA, GL_UNSIGNED_BYTE, size * size * 4});
}

// The arrays sent inline.
inline void dataScene(Gles1GuestPackets& g) {
    sceneState(g);
    g.begin("glVertexPointerData").u(3).u(GL_FLOAT).u(12).in(kQuad, sizeof(kQuad))
        .u(sizeof(kQuad)).end();
    g.begin("glNormalPointerData").u(GL_FLOAT).u(12).in(kNormals, sizeof(kNormals))
        .u(sizeof(kNormals)).end();
    for (uint32_t unit = 0; unit < 2; ++unit) {
        g.cmd("glClientActiveTexture", {GL_TEXTURE0 + unit});
        g.begin("glTexCoordPointerData").u(unit).u(2).u(GL_FLOAT).u(0).in(kUv, sizeof(kUv))
            .u(sizeof(kUv)).end();
    }
    g.cmd("glDrawArrays", {GL_TRIANGLES, 0, 6});
    readBack(g);
}

// The arrays in one buffer object, reached by offsets.
inline void bufferScene(Gles1GuestPackets& g) {
    sceneState(g);
    std::vector<GLfloat> all(kQuad, kQuad + 18);
    all.insert(all.end(), kNormals, kNormals + 18);
    all.insert(all.end(), kUv, kUv + 12);
    g.cmd("glBindBuffer", {GL_ARRAY_BUFFER, 5});
    g.begin("glBufferData").u(GL_ARRAY_BUFFER).u(static_cast<uint32_t>(all.size() * 4))
        .in(all.data(), all.size() * 4).u(GL_STATIC_DRAW).end();
    g.cmd("glVertexPointerOffset", {3, GL_FLOAT, 0, 0});
    g.cmd("glNormalPointerOffset", {GL_FLOAT, 0, sizeof(kQuad)});
    for (uint32_t unit = 0; unit < 2; ++unit) {
        g.cmd("glClientActiveTexture", {GL_TEXTURE0 + unit});
        g.cmd("glTexCoordPointerOffset", {2, GL_FLOAT, 0, sizeof(kQuad) + sizeof(kNormals)});
    }
    g.cmd("glBindBuffer", {GL_ARRAY_BUFFER, 0});
    g.cmd("glDrawArrays", {GL_TRIANGLES, 0, 6});
    readBack(g);
}

// A stream of its own holding one of the scenes above, for a decoder that starts at it.
inline Bytes sceneStream(void (*scene)(Gles1GuestPackets&), uint32_t version) {
    Gles1GuestPackets g(version);
    scene(g);
    return g.stream;
}

// The same scene on Mesa's GLES-CM 1.1 context.
inline Picture mesaScene() {
    glViewport(0, 0, kGles1SceneSize, kGles1SceneSize);
    glClearColor(0.1f, 0.1f, 0.1f, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrthof(-1, 1, -1, 1, 0, 10);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glEnable(GL_LIGHTING);
    glEnable(GL_LIGHT0);
    const GLfloat position[] = {0, 0, 1, 0}, white[] = {1, 1, 1, 1};
    const GLfloat material[] = {0.9f, 0.8f, 0.7f, 1};
    glLightfv(GL_LIGHT0, GL_POSITION, position);
    glLightfv(GL_LIGHT0, GL_DIFFUSE, white);
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, material);
    glEnable(GL_FOG);
    glFogf(GL_FOG_MODE, GL_LINEAR);
    glFogf(GL_FOG_START, 1);
    glFogf(GL_FOG_END, 8);
    const GLfloat fog[] = {0.2f, 0.3f, 0.9f, 1};
    glFogfv(GL_FOG_COLOR, fog);
    const GLubyte* images[] = {kChecker, kTint};
    GLuint names[2];
    glGenTextures(2, names);
    for (int unit = 0; unit < 2; ++unit) {
        glActiveTexture(GL_TEXTURE0 + unit);
        glBindTexture(GL_TEXTURE_2D, names[unit]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, images[unit]);
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
        glEnable(GL_TEXTURE_2D);
    }
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_NORMAL_ARRAY);
    glVertexPointer(3, GL_FLOAT, 0, kQuad);
    glNormalPointer(GL_FLOAT, 0, kNormals);
    for (int unit = 0; unit < 2; ++unit) {
        glClientActiveTexture(GL_TEXTURE0 + unit);
        glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        glTexCoordPointer(2, GL_FLOAT, 0, kUv);
    }
    glDrawArrays(GL_TRIANGLES, 0, 6);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    Picture p(kGles1SceneSize * kGles1SceneSize * 4);
    glReadPixels(0, 0, kGles1SceneSize, kGles1SceneSize, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
    return p;
}

// Mesa's own GLES-CM 1.1 context, made current on the calling thread, with the scene drawn in
// it into *picture; null (and a failure) when there is none.
inline std::unique_ptr<nimbrel::test::EglTestContext> drawMesaScene(Picture* picture) {
    std::string error;
    auto reference = nimbrel::test::EglTestContext::create(
        nimbrel::test::GlContextKind::Gles1, kGles1SceneSize, kGles1SceneSize, &error);
    if (!reference || !reference->makeCurrent()) {
        ADD_FAILURE() << "no GLES-CM 1.1 context: " << error;
        return nullptr;
    }
    *picture = mesaScene();
    return reference;
}

// Within 20 levels per channel but for a few edge pixels: the translator's engine lights
// and fogs this slanted quad a little apart from Mesa's own fixed function.
inline void expectMatchesMesaScene(const Picture& expected, const Picture& actual) {
    ASSERT_EQ(actual.size(), expected.size());
    int differing = 0, worst = 0;
    for (size_t i = 0; i < expected.size(); i += 4) {
        int d = 0;
        for (int k = 0; k < 4; ++k) d = std::max(d, std::abs(expected[i + k] - actual[i + k]));
        if (d > 20) ++differing;
        worst = std::max(worst, d);
    }
    EXPECT_LE(differing, kGles1SceneSize * kGles1SceneSize / 50)
        << "worst channel difference " << worst;
    // The scene is more than the clear colour.
    bool drawn = false;
    for (size_t i = 4; i < expected.size() && !drawn; i += 4) {
        drawn = std::memcmp(&expected[i], &expected[0], 4) != 0;
    }
    EXPECT_TRUE(drawn);
}

}  // namespace nimbrel::testing
