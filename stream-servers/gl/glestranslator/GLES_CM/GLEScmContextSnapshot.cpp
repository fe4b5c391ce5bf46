// The GLES 1.x context's own part of the snapshot record, its checked load, and what the first
// make-current after a load does with it: an engine on hosts without the fixed-function API,
// a replay of the fixed-function state into a compatibility host.
#include <cstdio>
#include <cstring>

#include "base/Log.h"
#include "stream-servers/gl/glestranslator/GLES_CM/CoreProfileEngine.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/RecordReader.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

using D = GLDispatch;
using tavoro::base::Stream;

// These types go into the snapshot as raw bytes, so their sizes are part of its format. A layout
// change that alters a size stops the build here instead of shifting every later field of the
// record.
static_assert(sizeof(TypedGLValue) == 20);
static_assert(sizeof(MaterialState) == 68);
static_assert(sizeof(LightState) == 96);
static_assert(sizeof(FogState) == 32);
static_assert(sizeof(GLEScmContext::Matrix) == 64);

namespace {

// 16 bytes of colour, the two-sided flag at byte 16 and three bytes of padding.
constexpr size_t kLightModelBytes = 20;
// Far more environment or generation entries than a unit has parameters.
constexpr uint32_t kMaxLoadedMapEntries = 64;

// The value types a map entry may carry. The replay picks its host call by this type, so a record
// with another one is refused on load.
bool knownValueType(GLenum type) {
    return type == GL_INT || type == GL_FLOAT || type == GL_UNSIGNED_BYTE;
}

// Writes the depth, then the matrices from the bottom of the stack to the top as raw bytes;
// loadStack reads the same layout.
void saveStack(Stream* stream, const GLEScmContext::MatrixStack& stack) {
    stream->writeBe32(static_cast<uint32_t>(stack.size()));
    stream->write(stack.data(), stack.size() * sizeof(GLEScmContext::Matrix));
}

// A stack of 1 to kMaxStackDepth matrices; anything else refuses the record.
void loadStack(RecordReader& in, GLEScmContext::MatrixStack* stack) {
    const uint32_t depth = in.be32();
    // The depth is checked before the resize, so a damaged count cannot ask for a huge allocation.
    // On failure the stack keeps its old contents.
    if (in.ok() && (depth == 0 || depth > GLEScmContext::kMaxStackDepth)) {
        in.invalidate("a matrix stack is empty or deeper than 16");
    }
    if (!in.ok()) return;
    stack->resize(depth);
    in.raw(stack->data(), depth * sizeof(GLEScmContext::Matrix));
}

// For each unit, the entry count is followed by pairs of parameter name and raw value. The leading
// number of maps lets loadMaps recognize a record of another shape.
void saveMaps(Stream* stream, const std::array<GLEScmContext::TexEnvMap, 4>& maps) {
    stream->writeBe32(static_cast<uint32_t>(maps.size()));
    for (const GLEScmContext::TexEnvMap& map : maps) {
        stream->writeBe32(static_cast<uint32_t>(map.size()));
        for (const auto& [pname, value] : map) {
            stream->writeBe32(pname);
            stream->write(&value, sizeof(value));
        }
    }
}

// Exactly one map per unit; within a map the first entry of a pname stays.
void loadMaps(RecordReader& in, std::array<GLEScmContext::TexEnvMap, 4>* maps) {
    // The read has to come first in the condition: only after it does ok() tell whether the number
    // is real. A failed read keeps its own error.
    if (in.be32() != maps->size() && in.ok()) in.invalidate("a map count is not 4");
    for (GLEScmContext::TexEnvMap& map : *maps) {
        map.clear();
        const uint32_t entries = in.count(kMaxLoadedMapEntries, "map entry");
        // The loop ends at the first bad entry, and an entry is stored only when its name, value
        // and type have all passed.
        for (uint32_t i = 0; i < entries && in.ok(); ++i) {
            const GLenum pname = in.be32();
            TypedGLValue value;
            in.raw(&value, sizeof(value));
            if (in.ok() && !knownValueType(value.type)) {
                in.invalidate("a map entry has a value of unknown type");
            }
            if (in.ok()) map.emplace(pname, value);
        }
    }
}

// A block that a save writes once per element: exactly `expected` elements of `size` bytes.
void loadBlock(RecordReader& in, uint32_t expected, void* out, size_t size, const char* what) {
    // A wrong count only marks the reader as failed; the final check in loadOwnRecord turns that
    // into a refused load.
    if (in.be32() != expected && in.ok()) in.invalidate(what);
    in.raw(out, size);
}

void saveBlock(Stream* stream, uint32_t count, const void* data, size_t size) {
    stream->writeBe32(count);
    stream->write(data, size);
}

}  // namespace

// The order of these writes is the record format: the base class's part, then this class's, which
// loadOwnRecord reads back in the same sequence. A field added or moved here must be changed there
// too.
void GLEScmContext::onSave(Stream* stream) const {
    GLEScontext::onSave(stream);
    saveStack(stream, m_projMatrices);
    saveStack(stream, m_modelviewMatrices);
    stream->writeBe32(kMaxTexUnits);
    for (const MatrixStack& stack : m_textureMatrices) saveStack(stream, stack);
    saveMaps(stream, m_texEnv);
    saveMaps(stream, m_texGen);
    stream->writeBe32(static_cast<uint32_t>(m_clientActiveTexture));
    // loadOwnRecord branches on the same flag, so m_initialized must hold its saved value before
    // that runs, or the two sides disagree on where the next block starts.
    if (m_initialized) {
        stream->writeBe32(m_shadeModel);
        stream->write(&m_color, sizeof(m_color));
        stream->write(&m_normal, sizeof(m_normal));
        stream->writeBe32(kMaxTexUnits);
        // A unit without a record is written as a default array, so the record holds one per unit
        // and the reader needs no presence flag.
        const GLESpointer fresh;
        for (int unit = 0; unit < kMaxTexUnits; ++unit) {
            // arrayRecord hides where a unit's array lives, so the client-active one is saved in
            // its unit's place like the others.
            const GLESpointer* p = arrayRecord(GL_TEXTURE_COORD_ARRAY, unit);
            (p ? *p : fresh).onSave(stream);
        }
    }
    // The blocks from here on are written whether or not the context is initialized.
    saveBlock(stream, kMaxTexUnits, m_multiTexCoord.data(), sizeof(m_multiTexCoord));
    saveBlock(stream, 1, &m_material, sizeof(m_material));
    // The padding after the two-sided flag is written as zeroes.
    uint8_t lightModel[kLightModelBytes] = {};
    memcpy(lightModel, m_lightModel.color, sizeof(m_lightModel.color));
    lightModel[16] = m_lightModel.twoSided ? 1 : 0;
    saveBlock(stream, 1, lightModel, sizeof(lightModel));
    saveBlock(stream, kMaxLights, m_lights, sizeof(m_lights));
    saveBlock(stream, 1, &m_fog, sizeof(m_fog));
}

// Reads what onSave wrote after the base part. Errors gather in the reader and are acted on once
// at the end, so a refused load can leave the members partly overwritten.
void GLEScmContext::loadOwnRecord(Stream* stream) {
    RecordReader in(stream, "GLES 1.x context record");
    // A refused base record fails this one from the start, so nothing that depends on the base
    // state, such as the array map, is filled in below.
    if (m_loadFailed) in.invalidate("its base record was refused");
    loadStack(in, &m_projMatrices);
    loadStack(in, &m_modelviewMatrices);
    if (in.be32() != kMaxTexUnits && in.ok()) in.invalidate("the texture stack count is not 4");
    for (MatrixStack& stack : m_textureMatrices) loadStack(in, &stack);
    loadMaps(in, &m_texEnv);
    loadMaps(in, &m_texGen);
    m_clientActiveTexture = static_cast<int>(in.be32());
    // Both bounds are needed, as the cast turns a stored 0xFFFFFFFF into -1. The unit later
    // indexes m_texCoords.
    if (in.ok() && (m_clientActiveTexture < 0 || m_clientActiveTexture >= kMaxTexUnits)) {
        in.invalidate("the client-active texture unit is not below 4");
    }
    if (m_initialized && in.ok()) {
        m_shadeModel = in.be32();
        in.raw(&m_color, sizeof(m_color));
        in.raw(&m_normal, sizeof(m_normal));
        if (in.be32() != kMaxTexUnits && in.ok()) {
            in.invalidate("the texture-coordinate array count is not 4");
        }
        m_texCoords.clear();
        // The loop stops early on a failure, so the list is complete only while ok() holds; the
        // code that indexes it below runs under that condition.
        for (int unit = 0; unit < kMaxTexUnits && in.ok(); ++unit) {
            auto p = std::make_unique<GLESpointer>();
            // The array reads from the stream itself, taking over where the reader stopped, and
            // the reader goes on after it.
            if (!p->onLoad(stream)) in.invalidate("a texture-coordinate array record was refused");
            m_texCoords.push_back(std::move(p));
        }
        if (in.ok() && (!m_currVao || !m_currVao->arraysMap)) {
            in.invalidate("the context has no fixed-function array map");
        }
        if (in.ok()) {
            // Every fixed-function array has a record; the client-active unit's texture
            // coordinates live in the map.
            ArraysMap& arrays = *m_currVao->arraysMap;
            for (GLenum type : {GL_COLOR_ARRAY, GL_NORMAL_ARRAY, GL_VERTEX_ARRAY,
                                GL_POINT_SIZE_ARRAY_OES}) {
                if (!arrays[type]) arrays[type] = std::make_unique<GLESpointer>();
            }
            // Moving the record leaves a null slot in m_texCoords. With unit 2 client-active, slot
            // 2 is empty and arrayRecord finds the array in the map, so loops over the list have
            // to test for null.
            arrays[GL_TEXTURE_COORD_ARRAY] =
                std::move(m_texCoords[static_cast<size_t>(m_clientActiveTexture)]);
        }
    }
    loadBlock(in, kMaxTexUnits, m_multiTexCoord.data(), sizeof(m_multiTexCoord),
              "the current texture coordinates are not 4");
    loadBlock(in, 1, &m_material, sizeof(m_material), "the material count is not 1");
    uint8_t lightModel[kLightModelBytes] = {};
    loadBlock(in, 1, lightModel, sizeof(lightModel), "the light model count is not 1");
    memcpy(m_lightModel.color, lightModel, sizeof(m_lightModel.color));
    // Any nonzero byte becomes 1.
    m_lightModel.twoSided = lightModel[16] ? 1 : 0;
    loadBlock(in, kMaxLights, m_lights, sizeof(m_lights), "the light count is not 8");
    loadBlock(in, 1, &m_fog, sizeof(m_fog), "the fog count is not 1");
    // Failure is recorded for the caller, and the pending restore is cancelled so that refused
    // state is not sent to the host.
    if (!in.ok()) {
        m_loadFailed = true;
        m_needRestore = false;
    }
}

// Builds the extension string under the global lock, then compares the loaded state with what this
// host offers. A negative unit count is taken as 0. A false result means the limits did not fit.
bool GLEScmContext::initLoaded() {
    lockGlobal();
    initExtensionString();
    unlockGlobal();
    return checkLoadedLimits(getCaps(), std::max(0, getMaxCombinedTexUnits()));
}

void GLEScmContext::postLoadRestoreCtx() {
    if (m_initialized) {
        // Decided again from the present host rather than from the record. A GLES host or a core
        // profile has no fixed-function API and gets an engine; otherwise the state is replayed.
        m_forwardToHost = !isGles2Gles() && !m_coreProfile;
        if (!m_forwardToHost) {
            createEngine();
        } else if (!m_engine) {
            replayFixedFunctionState();
        }
    }
    // The base class's restore runs in each case, and after the part above.
    GLEScontext::postLoadRestoreCtx();
}

// Sends the recorded fixed-function state to the host context, which must be current. The matrix
// mode, active unit and client-active unit are moved along the way, so each is set back to its
// recorded value after use.
void GLEScmContext::replayFixedFunctionState() {
    auto loadStackOnHost = [](const MatrixStack& stack) {
        for (size_t i = 0; i < stack.size(); ++i) {
            // The host's stack already has one matrix, so the first is loaded over it and only the
            // later ones push. A stack A, B, C becomes load A, push, load B, push, load C: depth 3
            // with C on top.
            if (i > 0) D::glPushMatrix();
            D::glLoadMatrixf(stack[i].data());
        }
    };
    D::glMatrixMode(GL_PROJECTION);
    loadStackOnHost(m_projMatrices);
    D::glMatrixMode(GL_MODELVIEW);
    loadStackOnHost(m_modelviewMatrices);
    D::glMatrixMode(GL_TEXTURE);
    for (int unit = 0; unit < kMaxTexUnits; ++unit) {
        // The host keeps a texture matrix stack per unit, and the active unit selects which one
        // the loads go to.
        D::glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
        loadStackOnHost(m_textureMatrices[unit]);
    }

    // Buffer-backed arrays find their buffers again: the fixed-function ones of the map, then
    // the texture coordinates of the units that are not client-active (the client-active
    // unit's live in the map).
    const GLESpointer::BufferLookup lookup = bufferLookup();
    ArraysMap* arrays = m_currVao ? m_currVao->arraysMap.get() : nullptr;
    if (arrays) {
        for (auto& [type, p] : *arrays) {
            if (p) p->restoreBufferObject(lookup);
        }
    }
    for (const std::unique_ptr<GLESpointer>& p : m_texCoords) {
        // The client-active unit's slot is null after a load, because its record was moved into
        // the map.
        if (p) p->restoreBufferObject(lookup);
    }
    D::glMatrixMode(m_currMatrixMode);
    D::glActiveTexture(GL_TEXTURE0 + m_activeTexture);

    // Point sizes are drawn as runs of equal size, never through a host array.
    for (GLenum type : {GL_VERTEX_ARRAY, GL_NORMAL_ARRAY, GL_COLOR_ARRAY}) {
        // Only the enables are replayed. The pointers are given to the host at each draw by
        // forwardDraw, which sets the enables again as well.
        const GLESpointer* p = arrayRecord(type, 0);
        if (p && p->isEnabled()) {
            D::glEnableClientState(type);
        } else {
            D::glDisableClientState(type);
        }
    }
    for (int unit = 0; unit < kMaxTexUnits; ++unit) {
        const auto texture = GL_TEXTURE0 + static_cast<GLenum>(unit);
        // The coordinate array enable follows the client-active unit, while the environment calls
        // further down follow the active unit, so both are switched.
        D::glClientActiveTexture(texture);
        const GLESpointer* p = arrayRecord(GL_TEXTURE_COORD_ARRAY, unit);
        if (p && p->isEnabled()) {
            D::glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        } else {
            D::glDisableClientState(GL_TEXTURE_COORD_ARRAY);
        }
        D::glActiveTexture(texture);
        for (const auto& [pname, value] : m_texEnv[unit]) {
            // Coordinate replacement belongs to the point sprite target; the other entries of this
            // map go to the texture environment.
            const GLenum target = pname == GL_COORD_REPLACE_OES ? GL_POINT_SPRITE_OES : GL_TEXTURE_ENV;
            if (value.type == GL_INT) {
                D::glTexEnviv(target, pname, value.val.intVal);
            } else {
                // Four values are passed because the environment colour needs them; for a
                // single-valued parameter the host reads only the first.
                GLfloat values[4];
                for (int k = 0; k < 4; ++k) values[k] = value.asFloat(k);
                D::glTexEnvfv(target, pname, values);
            }
        }
    }
    D::glClientActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(m_clientActiveTexture));
    D::glActiveTexture(GL_TEXTURE0 + m_activeTexture);

    D::glShadeModel(m_shadeModel);
    // The colour goes out in its recorded type, because the host scales bytes but not floats: 255
    // through glColor4ub means 1.0. Another type leaves the host's colour as it is, with a
    // warning.
    if (m_color.type == GL_UNSIGNED_BYTE) {
        const GLubyte* c = m_color.val.ubyteVal;
        D::glColor4ub(c[0], c[1], c[2], c[3]);
    } else if (m_color.type == GL_FLOAT) {
        const GLfloat* c = m_color.val.floatVal;
        D::glColor4f(c[0], c[1], c[2], c[3]);
    } else {
        fprintf(stderr, "WARNING: glColor with unknown type 0x%x\n", m_color.type);
    }
    if (m_normal.type == GL_FLOAT) {
        const GLfloat* n = m_normal.val.floatVal;
        D::glNormal3f(n[0], n[1], n[2]);
    } else {
        fprintf(stderr, "WARNING: glNormal with unknown type 0x%x\n", m_normal.type);
    }

    D::glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT, m_material.ambient);
    D::glMaterialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, m_material.diffuse);
    D::glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, m_material.specular);
    D::glMaterialfv(GL_FRONT_AND_BACK, GL_EMISSION, m_material.emissive);
    D::glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, m_material.specularExponent);
    D::glLightModelfv(GL_LIGHT_MODEL_AMBIENT, m_lightModel.color);
    D::glLightModelf(GL_LIGHT_MODEL_TWO_SIDE, m_lightModel.twoSided ? 1.0f : 0.0f);

    // The record holds eye-space positions and directions: the host must not transform them
    // again, so they are set under an identity modelview.
    D::glMatrixMode(GL_MODELVIEW);
    // The push protects the modelview matrix replayed above; the pop after the lights brings it
    // back.
    D::glPushMatrix();
    D::glLoadIdentity();
    for (int i = 0; i < kMaxLights; ++i) {
        const GLenum light = GL_LIGHT0 + static_cast<GLenum>(i);
        const LightState& l = m_lights[i];
        D::glLightfv(light, GL_AMBIENT, l.ambient);
        D::glLightfv(light, GL_DIFFUSE, l.diffuse);
        D::glLightfv(light, GL_SPECULAR, l.specular);
        // GL multiplies a position or spot direction by the current modelview when it is set,
        // which the identity loaded above makes harmless.
        D::glLightfv(light, GL_POSITION, l.position);
        D::glLightfv(light, GL_SPOT_DIRECTION, l.direction);
        D::glLightf(light, GL_SPOT_EXPONENT, l.spotlightExponent);
        D::glLightf(light, GL_SPOT_CUTOFF, l.spotlightCutoffAngle);
        D::glLightf(light, GL_CONSTANT_ATTENUATION, l.attenuationConst);
        D::glLightf(light, GL_LINEAR_ATTENUATION, l.attenuationLinear);
        D::glLightf(light, GL_QUADRATIC_ATTENUATION, l.attenuationQuadratic);
    }
    D::glPopMatrix();
    D::glMatrixMode(m_currMatrixMode);

    // The mode is an enum passed as a float; such small values convert exactly, so GL_LINEAR,
    // 0x2601, arrives as 9729.0.
    D::glFogf(GL_FOG_MODE, static_cast<GLfloat>(m_fog.mode));
    D::glFogf(GL_FOG_DENSITY, m_fog.density);
    D::glFogf(GL_FOG_START, m_fog.start);
    D::glFogf(GL_FOG_END, m_fog.end);
    D::glFogfv(GL_FOG_COLOR, m_fog.color);
}
