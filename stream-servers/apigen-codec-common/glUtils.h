#pragma once

// Size questions about GL data: the byte size of a GL data or uniform type, the number of values
// a query of a state or parameter name returns, the bits per pixel of a format and type pair, and
// the packing of strided vertex data.

#include <GLES/gl.h>
#include <GLES/glext.h>
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <cstddef>
#include <cstdint>

// Bytes of one value of `type`; an unknown type logs an error and counts as 4 bytes.
uint32_t glUtilsTypeSize(GLenum type);
// The same without the log line: 0 for an unknown type.
uint32_t glUtilsKnownTypeSize(GLenum type);

// Number of values a glGet or parameter query of `name` returns; an unknown name logs an error
// and counts 1.
int32_t glUtilsParamSize(GLenum name);

// Bits per pixel of (format, type); an unknown type or format logs an error and gives 0.
int32_t glUtilsPixelBitSize(GLenum format, GLenum type);

// Copies `datalen` bytes of vertex data of `size` components of `type` into the tightly packed
// `dst`: at once when `stride` is 0 or the element size, else element after element, reading
// `stride` bytes apart. Exactly `datalen` bytes of `dst` are written (a last partial element is
// cut); the source must hold every element that is read. Nothing is copied for a component count
// that gives no element size.
void glUtilsPackPointerData(unsigned char* dst, const unsigned char* src, int size, GLenum type,
                            uint32_t stride, uint32_t datalen);
