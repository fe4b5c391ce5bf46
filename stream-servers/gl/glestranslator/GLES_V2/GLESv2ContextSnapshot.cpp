// The GLES 2/3 context's own part of the snapshot record, its load, and the re-creation of its
// host state after a load.

#include <cstring>

#include "base/Log.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Context.h"
#include "stream-servers/gl/glestranslator/GLES_V2/ProgramData.h"
#include "stream-servers/gl/glestranslator/GLES_V2/TransformFeedbackData.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/RecordReader.h"

using D = GLDispatch;
using tavoro::base::Stream;

namespace {

// Limit for the sampler binding count read from a record. The count steers a loop that adds map
// entries, so it is checked before the first entry is read.
constexpr uint32_t kMaxLoadedSamplerBindings = 1024;

}  // namespace

// Writes the base part first, then this class's fields in exactly the order in which loadOwnRecord
// reads them. The fields carry no tags, so a field added, dropped or resized here needs the same
// change there.
void GLESv2Context::onSave(Stream* stream) const {
    GLEScontext::onSave(stream);
    stream->write(m_attribute0Value.data(), sizeof(m_attribute0Value));
    stream->writeByte(m_attribute0ValueChanged ? 1 : 0);
    stream->writeBe32(m_attribute0ArrayLength);
    // A length of 0 writes the count alone. Otherwise four floats follow per vertex, so 3 vertices
    // take 4 + 48 bytes.
    if (m_attribute0ArrayLength) {
        stream->write(m_attribute0Array.get(), m_attribute0ArrayLength * sizeof(float) * 4);
    }
    stream->writeByte(m_attribute0ArrayEnabledByEmulation ? 1 : 0);
    // Programs and samplers are saved under their guest names. Host names are looked up again in
    // postLoadRestoreCtx, because the host objects may have other names after a load.
    stream->writeBe32(getCurrentProgram());
    stream->writeBe32(static_cast<uint32_t>(m_samplerBindings.size()));
    for (const auto& [unit, sampler] : m_samplerBindings) {
        stream->writeBe32(unit);
        stream->writeBe32(sampler);
    }
    m_transformFeedbackNameSpace->onSave(stream);
}

// Reads what onSave wrote after the base part. There is no return value: a refusal shows in
// m_loadFailed, with m_needRestore cleared so that a refused record is not restored to the host.
void GLESv2Context::loadOwnRecord(GlobalNameSpace* globalNameSpace, Stream* stream) {
    RecordReader in(stream, "GLES 2/3 context record");
    // After a refused base record the position in the stream means nothing. Invalidating the
    // reader sends this case down the same failure path as a bad field below.
    if (m_loadFailed) in.invalidate("its base record was refused");
    in.raw(m_attribute0Value.data(), sizeof(m_attribute0Value));
    m_attribute0ValueChanged = in.byte() != 0;
    const uint32_t length = in.count(static_cast<uint32_t>(kMaxEmulatedVertices),
                                     "attribute 0 vertex");
    if (length && in.ok()) {
        // Grown as the bytes arrive: a corrupt length on a short stream allocates no more.
        std::vector<std::array<float, 4>> vertices;
        // Reads at most 65536 vertices, or 1 MiB, per round. A length of 100000 takes two rounds,
        // of 65536 and 34464, and a stream that ends early stops the loop at the next in.ok().
        for (uint32_t done = 0; done < length && in.ok();) {
            const uint32_t piece = std::min<uint32_t>(length - done, 1u << 16);
            vertices.resize(done + piece);
            in.raw(vertices.data() + done, piece * sizeof(vertices[0]));
            done += piece;
        }
        // The array and its length are set together, and only once the last vertex has arrived, so
        // the length never promises vertices that the array lacks.
        if (in.ok()) {
            m_attribute0Array = std::make_unique<std::array<float, 4>[]>(length);
            std::copy(vertices.begin(), vertices.end(), m_attribute0Array.get());
            m_attribute0ArrayLength = length;
        }
    }
    m_attribute0ArrayEnabledByEmulation = in.byte() != 0;
    setProgramInUse(in.be32());
    const uint32_t samplers = in.count(kMaxLoadedSamplerBindings, "sampler binding");
    for (uint32_t i = 0; i < samplers && in.ok(); ++i) {
        // The unit needs a statement of its own. In a single assignment C++17 evaluates the right
        // side first, which would swap unit and sampler. If a unit occurs twice, the later entry
        // wins.
        const GLuint unit = in.be32();
        m_samplerBindings[unit] = in.be32();
    }
    // Even a refused context gets a name space, an empty one, since onSave and postLoadRestoreCtx
    // use the pointer without a null check.
    if (!in.ok()) {
        m_loadFailed = true;
        m_needRestore = false;
        m_transformFeedbackNameSpace =
            std::make_unique<NameSpace>(NamedObjectType::TRANSFORM_FEEDBACK, globalNameSpace);
        return;
    }
    // This constructor reads the rest of the record straight from the stream, so it has to come
    // after the last read through `in`. loadObject builds the objects it meets.
    m_transformFeedbackNameSpace = std::make_unique<NameSpace>(
        NamedObjectType::TRANSFORM_FEEDBACK, globalNameSpace, stream,
        [this](NamedObjectType type, uint64_t localName, Stream* s) {
            return loadObject(type, localName, s);
        });
    if (m_transformFeedbackNameSpace->loadFailed()) {
        m_loadFailed = true;
        m_needRestore = false;
        return;
    }
    // The limits of this context are known once its kind's capabilities were built in this
    // process; otherwise they are checked when the context is first made current.
    const GLSupport* caps = getCaps();
    // A unit count of 0 means the capabilities are not filled in yet. initLoaded then makes this
    // check.
    if (caps->maxCombinedTexImageUnits > 0) checkLoadedLimits(caps, getMaxCombinedTexUnits());
}

// Finishes a loaded context once the capabilities of this host can be asked for. A mismatch in
// sizes does not refuse the context here: its state is trimmed or extended to fit.
void GLESv2Context::initLoaded() {
    lockGlobal();
    initExtensionString();
    unlockGlobal();
    if (!checkLoadedLimits(getCaps(), getMaxCombinedTexUnits())) {
        // Known only now: the loaded units or blend states do not fit this host. The state is
        // brought to this context's sizes, keeping what fits.
        const int units = std::max(0, getMaxCombinedTexUnits());
        auto fitted = std::make_unique<TextureUnitState[]>(static_cast<size_t>(units));
        // With 32 loaded units and 16 on this host, the first 16 are kept, and an active unit of
        // 20 falls back to 0 below. With more units here than loaded, the extra ones keep their
        // default state.
        for (int i = 0; i < std::min(units, m_texUnitCount); ++i) fitted[i] = m_texState[i];
        m_texState = std::move(fitted);
        m_texUnitCount = units;
        if (m_activeTexture >= static_cast<GLuint>(units)) m_activeTexture = 0;
        if (m_maxUsedTexUnit >= static_cast<GLuint>(units)) m_maxUsedTexUnit = 0;
        const GLSupport* caps = getCaps();
        // Without indexed draw buffer state a single blend state is enough. The count is at least
        // 1, so that entry 0 exists.
        const size_t blends = caps->drawBuffersIndexed
                                  ? static_cast<size_t>(std::max<int32_t>(1, caps->maxDrawBuffers))
                                  : 1;
        m_blendStates.resize(blends);
        // The state fits now, so the refusal is withdrawn and the host restore is asked for again.
        m_loadFailed = false;
        m_needRestore = true;
    }
}

// Rebuilds host state by turning guest names into host names. The share group has to be attached
// and its objects restored first, as a name it cannot resolve binds nothing. The GL calls act on
// whichever host context is current.
void GLESv2Context::postLoadRestoreCtx() {
    ShareGroup* group = m_shareGroup.get();
    auto hostName = [group](NamedObjectType type, uint64_t local) -> GLuint {
        return group ? group->getGlobalName(type, local) : 0;
    };
    const GLuint program = getCurrentProgram();
    setUseProgram(program, group ? group->getSharedObjectData(NamedObjectType::SHADER_OR_PROGRAM,
                                                              program)
                                 : nullptr);
    D::glUseProgram(hostName(NamedObjectType::SHADER_OR_PROGRAM, program));
    initEmulatedBuffers();
    // A core profile has no usable vertex array 0, so the guest's default one gets a host object
    // too. It is generated here, which is why the loop below skips the generation for name 0.
    if (isCoreProfile() && D::glBindVertexArray) {
        genVAOName(0, false);
        D::glBindVertexArray(getVAOGlobalName(0));
    }
    const GLESpointer::BufferLookup lookup = bufferLookup();
    for (auto& [name, vao] : m_vaoStateMap) {
        if (name != 0) genVAOName(name, false);
        // Enables, pointers and divisors are stored in the bound vertex array, so it is bound
        // before its attributes are set.
        if (D::glBindVertexArray) D::glBindVertexArray(getVAOGlobalName(name));
        for (size_t i = 0; i < vao.vertexAttribInfo.size() && i < 16; ++i) {
            GLESpointer& p = vao.vertexAttribInfo[i];
            const auto index = static_cast<GLuint>(i);
            if (p.isEnabled()) D::glEnableVertexAttribArray(index);
            // Attribute 0 is left out, as its constant value is kept separately in
            // m_attribute0Value.
            if (p.getAttribType() == GLESpointer::VALUE && i != 0) {
                const auto* values = reinterpret_cast<const GLfloat*>(p.getValues());
                switch (p.getValueCount()) {
                    case 1: D::glVertexAttrib1fv(index, values); break;
                    case 2: D::glVertexAttrib2fv(index, values); break;
                    case 3: D::glVertexAttrib3fv(index, values); break;
                    case 4: D::glVertexAttrib4fv(index, values); break;
                    default: break;
                }
            } else if (p.getAttribType() == GLESpointer::BUFFER) {
                const GLuint buffer = hostName(NamedObjectType::VERTEXBUFFER, p.getBufferName());
                // Without a host buffer the pointer is skipped. The divisors are still applied, in
                // the loop after this one.
                if (buffer == 0) continue;
                p.restoreBufferObject(lookup);
                // glVertexAttribPointer takes its buffer from the current GL_ARRAY_BUFFER binding,
                // so the bind must come first. The pointer argument is then a byte offset into
                // that buffer.
                D::glBindBuffer(GL_ARRAY_BUFFER, buffer);
                const auto* offset = reinterpret_cast<const GLvoid*>(
                    static_cast<uintptr_t>(p.getBufferOffset()));
                // Integer attributes need their own call, as the other one would have the shader
                // receive floats.
                if (p.isIntPointer()) {
                    D::glVertexAttribIPointer(index, p.getSize(), p.getType(), p.getStride(),
                                              offset);
                } else {
                    D::glVertexAttribPointer(index, p.getSize(), p.getType(), p.isNormalized(),
                                             p.getStride(), offset);
                }
            }
        }
        for (size_t j = 0; j < vao.bindingState.size(); ++j) {
            if (vao.bindingState[j].divisor && D::glVertexAttribDivisor) {
                D::glVertexAttribDivisor(static_cast<GLuint>(j), vao.bindingState[j].divisor);
            }
        }
    }
    // The loop leaves its last vertex array bound, so the guest's current one is bound again.
    if (D::glBindVertexArray) D::glBindVertexArray(getVAOGlobalName(getVertexArrayObject()));
    if (m_glesMajorVersion >= 3) {
        auto restoreIndexed = [&](GLenum target, const std::vector<BufferBinding>& list) {
            for (size_t i = 0; i < list.size(); ++i) {
                const BufferBinding& b = list[i];
                const GLuint buffer = hostName(NamedObjectType::VERTEXBUFFER, b.buffer);
                const auto index = static_cast<GLuint>(i);
                // An empty binding has no range, and glBindBufferRange refuses a size of 0 for a
                // real buffer, so ranges are used just for buffers bound that way.
                if (b.isBindBase || b.buffer == 0) {
                    D::glBindBufferBase(target, index, buffer);
                } else {
                    D::glBindBufferRange(target, index, buffer, b.offset, b.size);
                }
            }
        };
        restoreIndexed(GL_TRANSFORM_FEEDBACK_BUFFER, m_indexedTransformFeedbackBuffers);
        restoreIndexed(GL_UNIFORM_BUFFER, m_indexedUniformBuffers);
        if (m_glesMinorVersion >= 1) {
            restoreIndexed(GL_ATOMIC_COUNTER_BUFFER, m_indexedAtomicCounterBuffers);
            restoreIndexed(GL_SHADER_STORAGE_BUFFER, m_indexedShaderStorageBuffers);
        }
        // Runs after the indexed restores, because glBindBufferBase and glBindBufferRange also
        // change the general binding of their target.
        auto bind = [&](GLenum target, GLuint local) {
            D::glBindBuffer(target, hostName(NamedObjectType::VERTEXBUFFER, local));
        };
        bind(GL_COPY_READ_BUFFER, m_copyReadBuffer);
        bind(GL_COPY_WRITE_BUFFER, m_copyWriteBuffer);
        bind(GL_PIXEL_PACK_BUFFER, m_pixelPackBuffer);
        bind(GL_PIXEL_UNPACK_BUFFER, m_pixelUnpackBuffer);
        bind(GL_TRANSFORM_FEEDBACK_BUFFER, m_transformFeedbackBuffer);
        bind(GL_UNIFORM_BUFFER, m_uniformBuffer);
        if (m_glesMinorVersion >= 1) {
            bind(GL_ATOMIC_COUNTER_BUFFER, m_atomicCounterBuffer);
            bind(GL_DISPATCH_INDIRECT_BUFFER, m_dispatchIndirectBuffer);
            bind(GL_DRAW_INDIRECT_BUFFER, m_drawIndirectBuffer);
            bind(GL_SHADER_STORAGE_BUFFER, m_shaderStorageBuffer);
            const GLSupport* caps = getCaps();
            if (caps->oesTextureBuffer || caps->extTextureBuffer) bind(GL_TEXTURE_BUFFER, m_textureBuffer);
        }
        for (const auto& [unit, sampler] : m_samplerBindings) {
            D::glBindSampler(unit, hostName(NamedObjectType::SAMPLER, sampler));
        }
        // Transform feedback objects: their names are the context's own, everything they
        // refer to belongs to the share group.
        NameSpace* feedback = m_transformFeedbackNameSpace.get();
        m_transformFeedbackNameSpace->postLoadRestore(
            [this, feedback, group](NamedObjectType type, uint64_t local) -> int {
                if (type == NamedObjectType::TRANSFORM_FEEDBACK) {
                    return static_cast<int>(feedback->getGlobalName(local));
                }
                if (type == NamedObjectType::FRAMEBUFFER) {
                    return static_cast<int>(getFramebufferGlobalName(static_cast<GLuint>(local)));
                }
                return group ? static_cast<int>(group->getGlobalName(type, local)) : 0;
            });
        // The bound object is not saved: after a load the default one (0) is bound.
        m_bindTransformFeedback = 0;
        if (D::glBindTransformFeedback) {
            D::glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, feedback->getGlobalName(0));
        }
    }
    // Viewport, scissor, blend and texture unit state is not touched above; restoring it is left
    // to the base class.
    GLEScontext::postLoadRestoreCtx();
}
