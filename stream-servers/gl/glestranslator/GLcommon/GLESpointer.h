#pragma once

#include <GLES3/gl32.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/Stream.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESbuffer.h"

// One vertex attribute array (or GLES 1.x client array) as the guest specified it. A
// buffer-backed record shares its buffer's record, so the buffer lives while it is attached,
// as GL has it, even after its name was deleted.
class GLESpointer {
public:
    enum AttribType : int32_t { ARRAY = 0, BUFFER = 1, VALUE = 2 };
    using BufferLookup = std::function<GLESbufferPtr(GLuint)>;

    GLESpointer() = default;
    // Initial values, then onLoad; see loadFailed().
    explicit GLESpointer(tavoro::base::Stream* stream);

    GLint getSize() const { return m_size; }
    GLenum getType() const { return m_type; }
    GLsizei getStride() const { return m_stride; }
    bool isEnabled() const { return m_enabled; }
    bool isNormalized() const { return m_normalized; }
    AttribType getAttribType() const { return m_attribType; }
    bool isIntPointer() const { return m_isInteger; }
    const void* getArrayData() const { return m_data; }
    GLsizei getDataSize() const { return m_dataSize; }
    GLuint getBufferName() const { return m_bufferName; }
    GLuint getBufferOffset() const { return m_bufferOffset; }
    const GLESbufferPtr& getBuffer() const { return m_buffer; }
    const GLuint* getValues() const { return m_values; }
    unsigned int getValueCount() const { return m_valueCount; }
    GLuint getDivisor() const { return m_divisor; }
    GLuint getBindingIndex() const { return m_bindingIndex; }
    GLuint getRelativeOffset() const { return m_relativeOffset; }

    void setEnabled(bool enabled) { m_enabled = enabled; }
    void setDivisor(GLuint divisor) { m_divisor = divisor; }
    void setBindingIndex(GLuint index) { m_bindingIndex = index; }

    void setArray(GLint size, GLenum type, GLsizei stride, const GLvoid* data, GLsizei dataSize,
                  bool normalized = false, bool isInteger = false);
    void setBuffer(GLint size, GLenum type, GLsizei stride, GLESbufferPtr buffer,
                   GLuint bufferName, GLuint offset, bool normalized = false,
                   bool isInteger = false);
    // At most four values are taken.
    void setValues(unsigned int count, const void* values);
    void setFormat(GLint size, GLenum type, bool normalized, GLuint relativeOffset,
                   bool isInteger);

    // The buffer's shadow copy at the offset; none without a buffer or past its end.
    const GLvoid* getBufferData() const;
    // Where the array's data is read from: the values, the buffer's shadow at the offset, or
    // the client data; none for anything else.
    const GLvoid* getData() const;
    void rebindBufferData();
    // The record must be buffer-backed.
    void getBufferConversions(const RangeList& requested, RangeList& result);
    // After a load: a buffer-backed record finds its buffer by name.
    void restoreBufferObject(BufferLookup lookup);

    // False, with an error line, for a record it refuses (a value count above 4, client data
    // above the stream's buffer limit, or a stream that ends inside the data).
    bool onLoad(tavoro::base::Stream* stream);
    void onSave(tavoro::base::Stream* stream) const;
    bool loadFailed() const { return m_loadFailed; }

private:
    GLint m_size = 4;
    GLenum m_type = GL_FLOAT;
    GLsizei m_stride = 0;
    bool m_enabled = false;
    bool m_normalized = false;
    AttribType m_attribType = ARRAY;
    GLsizei m_dataSize = 0;
    const GLvoid* m_data = nullptr;
    GLESbufferPtr m_buffer;
    GLuint m_bufferName = 0;
    GLuint m_bufferOffset = 0;
    bool m_isInteger = false;
    GLuint m_divisor = 0;
    GLuint m_bindingIndex = 0;
    GLuint m_relativeOffset = 0;
    std::vector<unsigned char> m_ownData;
    unsigned int m_valueCount = 0;
    GLuint m_values[4] = {};
    bool m_loadFailed = false;
};
