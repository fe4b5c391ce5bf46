// The shader and program records without a host GL: the uniform location table, the snapshot
// byte layout of both records, and refusal of corrupt snapshot records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/MemStream.h"
#include "stream-servers/gl/glestranslator/GLES_V2/ProgramData.h"
#include "stream-servers/gl/glestranslator/GLES_V2/ShaderParser.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

namespace {

TEST(UniformLocationTable, DenseAndSparseKeys) {
    UniformLocationTable table;
    table.add(3, 30);
    EXPECT_EQ(table.denseSlots(), 8u);
    for (GLint absent : {0, 1, 2, 4, 7, 8}) EXPECT_EQ(table.find(absent), -2) << absent;
    EXPECT_EQ(table.find(3), 30);
    table.add(9999, 5);
    table.add(10000, 6);
    table.add(-5, 7);
    EXPECT_EQ(table.find(9999), 5);
    EXPECT_EQ(table.find(10000), 6);
    EXPECT_EQ(table.find(-5), 7);
    EXPECT_EQ(table.denseSlots(), 2u * 9999 + 2);
    table.add(3, 31);  // overwrites
    EXPECT_EQ(table.find(3), 31);
    table.clear();
    EXPECT_EQ(table.find(3), -2);
}

// Many keys on both sides: the tables grow (the hash table rehashes) and keep every entry;
// after a clear none is found, and the same keys go in again.
TEST(UniformLocationTable, GrowthKeepsEveryEntry) {
    UniformLocationTable table;
    std::vector<GLint> keys;
    for (GLint i = 0; i < 300; ++i) {
        keys.push_back(i * 31);                   // dense, in ascending order
        keys.push_back(10000 + i * 7919);         // above the dense range
        keys.push_back(-1 - i);                   // negative: read unsigned, hashed
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (GLint key : keys) table.add(key, key ^ 0x5a5a);
        for (GLint key : keys) ASSERT_EQ(table.find(key), key ^ 0x5a5a) << key;
        EXPECT_EQ(table.find(10001), -2);
        EXPECT_EQ(table.find(1), -2);
        table.clear();
        for (GLint key : keys) ASSERT_EQ(table.find(key), -2) << key;
    }
}

TEST(ShaderParserRecord, SourceRulesAndByteLayout) {
    setGles2Gles(true);
    ShaderParser shader(GL_FRAGMENT_SHADER, false);
    const char held[] = {'a', 'b', 0, 'c', 'd', 'e', 'f'};
    const char* strings[] = {held, "xyz"};
    const GLint lengths[] = {4, -1};
    // Each string is cut at what the caller holds of it.
    const size_t available[] = {4, 2};
    shader.setSrc(2, strings, lengths, available);
    EXPECT_EQ(shader.getSource(), std::string("ab\0c", 4) + "xy");
    shader.setAttachedProgram(7);
    shader.compileStatus = true;

    tavoro::base::MemStream stream;
    shader.onSave(&stream, 0);
    // kind, tag, then the source cut at its first NUL.
    const uint8_t head[] = {0, 0, 0, 0, 0, 0, 0, 0, 2, 'a', 'b'};
    ASSERT_GE(stream.bufferedBytes(), static_cast<int>(sizeof(head)));
    std::vector<uint8_t> bytes(static_cast<size_t>(stream.bufferedBytes()));
    ASSERT_EQ(stream.read(bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(0, std::memcmp(bytes.data(), head, sizeof(head)));

    tavoro::base::MemStream copy;
    copy.write(bytes.data() + 1, bytes.size() - 1);
    ShaderParser loaded(&copy);
    ASSERT_FALSE(loaded.loadFailed());
    EXPECT_TRUE(loaded.needRestore());
    EXPECT_EQ(loaded.getType(), static_cast<GLenum>(GL_FRAGMENT_SHADER));
    EXPECT_TRUE(loaded.compileStatus);
    EXPECT_TRUE(loaded.hasAttachedPrograms());
    EXPECT_EQ(loaded.getSource(), "ab");

    // Cut short anywhere, the record is refused.
    for (size_t cut : {size_t{5}, bytes.size() / 2, bytes.size() - 2}) {
        tavoro::base::MemStream shortStream;
        shortStream.write(bytes.data() + 1, cut);
        ShaderParser refused(&shortStream);
        EXPECT_TRUE(refused.loadFailed()) << cut;
    }
}

TEST(ProgramDataRecord, RoundTripAndCorruptUniformValue) {
    // A record as a snapshot writes it: two attribute maps, one uniform value, no blocks or
    // varyings, the three slots, the logs, the flags and the uniform names.
    auto writeRecord = [](tavoro::base::MemStream& s, uint32_t valueBytes) {
        s.writeBe32(PROGRAM_DATA);
        s.writeBe32(1);
        s.writeString("pos");
        s.writeBe32(1);
        s.writeBe32(0);
        s.writeBe32(1);          // one uniform value
        s.writeBe32(4);          // location
        s.writeBe32(1);          // count
        s.writeByte(0);          // transpose
        s.writeBe32(GL_FLOAT_VEC4);
        s.writeBe32(valueBytes);
        const float v[4] = {1, 2, 3, 4};
        s.write(v, std::min<size_t>(valueBytes, sizeof(v)));
        s.writeString("u_color");
        s.writeBe32(0);          // blocks
        s.writeBe32(0);          // varyings
        s.writeBe32(0);          // buffer mode
        for (int i = 0; i < 3; ++i) {
            s.writeBe32(i == 0 ? 5 : 0);
            s.writeString(i == 0 ? "void main(){}" : "");
        }
        s.writeString("");
        s.writeString("log");
        s.writeBe16(0);
        for (uint8_t b : {0, 1, 0, 0, 3, 0}) s.writeByte(b);
        s.writeBe32(1);
        s.writeString("u_color");
        s.writeBe32(0);
    };
    tavoro::base::MemStream good;
    writeRecord(good, 16);
    ProgramData loaded(&good);
    ASSERT_FALSE(loaded.loadFailed());
    EXPECT_EQ(good.unreadBytes(), 0);
    EXPECT_TRUE(loaded.getLinkStatus());
    EXPECT_EQ(loaded.glesMajorVersion, 3);
    EXPECT_EQ(loaded.getAttachedVertexShader(), 5u);
    EXPECT_EQ(loaded.boundAttribLocations().at("pos"), 1u);
    EXPECT_EQ(loaded.uniformNameTable().at("u_color"), 0);
    EXPECT_STREQ(loaded.getInfoLog(), "log");

    // Saved while still pending, it writes back the same bytes it was read from.
    tavoro::base::MemStream again;
    loaded.onSave(&again, 0);
    tavoro::base::MemStream reference;
    reference.writeByte(1);
    writeRecord(reference, 16);
    EXPECT_EQ(again.bufferedBytes(), reference.bufferedBytes());

    // A value whose byte count disagrees with count x the type's size is refused.
    for (uint32_t bytes : {12u, 20u, 0xFFFFFFFFu}) {
        tavoro::base::MemStream bad;
        writeRecord(bad, bytes);
        testing::internal::CaptureStderr();
        ProgramData refused(&bad);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(refused.loadFailed()) << bytes;
    }
}

}  // namespace
