// The GLES 1.x context over a small fake host (no GL context): the frame, the interface table,
// the extension lookup and string, the defaults, the matrix stacks against a CPU reference,
// the lighting, material and fog checks with their messages, and the exports that do nothing.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/MemStream.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmImp.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "base/Mat4.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"
#include "tests/support/FakeHostGlNames.h"

namespace gles1 = translator::gles1;
using D = GLDispatch;
using Matrix = GLEScmContext::Matrix;

namespace {

constexpr GLenum kIndexArray = 0x8077;  // a desktop array, not a GLES 1.x one

// Stands in for EGL's current context. The entry points find their context through currentContext,
// so a test can take the context away by storing null here, or switch to a loaded one.
thread_local GLEScontext* t_current = nullptr;
GLEScontext* currentContext() { return t_current; }
// Counts calls to the fixed-function host entries faked below. It is a global because the fakes
// are captureless lambdas, which is what lets them convert to plain function pointers; SetUp
// zeroes it for each test.
int g_hostCalls = 0;

// A GLES host with the given extension list; every other query answers 0.
const char* g_hostExtensions =
    "GL_OES_read_format GL_OES_packed_depth_stencil GL_EXT_texture_format_BGRA8888 "
    "GL_ARB_matrix_palette";

// Replaces the translator's static dispatch pointers. The name allocator goes in first, so the
// assignments after it stay in force whatever it installs.
void installFakeHost() {
    nimbrel::test::FakeHostGlNames::install();
    D::glGetError = [] { return static_cast<GLenum>(GL_NO_ERROR); };
    // The version text marks the host as a GLES one, which the capability and extension tests
    // below depend on. The extension list is read through g_hostExtensions at call time, not
    // captured.
    D::glGetString = [](GLenum name) -> const GLubyte* {
        const char* text = name == GL_VERSION      ? "OpenGL ES 3.2 Fake"
                           : name == GL_EXTENSIONS ? g_hostExtensions
                                                   : "Fake";
        return reinterpret_cast<const GLubyte*>(text);
    };
    // Writes a single integer whatever the query. Zero is the answer to limits as well, so no
    // expectation in these tests may come from a host limit.
    D::glGetIntegerv = [](GLenum, GLint* out) { *out = 0; };
    D::glActiveTexture = [](GLenum) {};
    D::glBindTexture = [](GLenum, GLuint) {};
    // Anything fixed-function reaching this host is counted: a GLES host must see none.
    D::glMatrixMode = [](GLenum) { ++g_hostCalls; };
    D::glTranslatef = [](GLfloat, GLfloat, GLfloat) { ++g_hostCalls; };
    D::glLightfv = [](GLenum, GLenum, const GLfloat*) { ++g_hostCalls; };
    D::glEnable = [](GLenum) { ++g_hostCalls; };
    D::glAlphaFunc = [](GLenum, GLfloat) { ++g_hostCalls; };
}

// A function-local static, so repeated calls hand out the same object and its address stays valid
// after the translator has been given it.
EGLiface& fakeEglIface() {
    static EGLiface iface = [] {
        EGLiface i;
        i.getGLESContext = currentContext;
        return i;
    }();
    return iface;
}

// Runs first: the translator has no EGL interface yet.
TEST(GLEScmFrameTest, WithoutEglInterfaceNothingHappens) {
    // This holds while no fixture has handed over the EGL interface, which SetUpTestSuite does for
    // good. googletest runs suites in the order they are defined, so the test must stay above the
    // fixtures and does not survive shuffling.
    testing::internal::CaptureStderr();
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // 77 is a value no default would give: still finding it afterwards shows that the refused
    // query did not write through the pointer.
    GLint out = 77;
    gles1::glGetIntegerv(GL_MATRIX_MODE, &out);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, 77);
    EXPECT_NE(log.find(":glGetError:"), std::string::npos) << log;
    EXPECT_NE(log.find("error null s_eglIface\n"), std::string::npos) << log;
}

// Fixture with one interface table for the suite and a fresh share group and initialised context
// per test, so matrices, lights and pending errors do not leak from one test to the next.
class GLEScmContextTest : public ::testing::Test {
protected:
    // The derived snapshot fixture inherits this, so it runs once more for that suite. That works
    // because asking for the table again gives the same pointer, which
    // InterfaceTableFillsTheGles1Slots checks.
    static void SetUpTestSuite() {
        installFakeHost();
        s_iface = static_translator_glescm_getIfaces(&fakeEglIface());
        s_iface->initGles2GlesMode(true);
    }
    void SetUp() override {
        g_hostCalls = 0;
        group = std::make_shared<ShareGroup>(&globalNameSpace, 1);
        // The null last argument asks for a fresh context; the snapshot tests pass a stream there
        // to load one.
        ctx = static_cast<GLEScmContext*>(s_iface->createGLESContext(1, 1, &globalNameSpace, nullptr));
        // The context is made current before initContext runs. The test that initialises a loaded
        // context keeps the same order.
        t_current = ctx;
        s_iface->initContext(ctx, group);
    }
    void TearDown() override {
        // Deletion happens while the context is still current; the pointer is cleared afterwards
        // so that nothing later can reach the deleted object.
        s_iface->deleteGLESContext(ctx);
        t_current = nullptr;
    }

    // The pending error, cleared.
    GLenum takeError() { return gles1::glGetError(); }

    static inline GLESiface* s_iface = nullptr;
    // The share group is built with this object's address, so the namespace has to be declared
    // before it: members are destroyed in reverse order, and the fixture's reference to the group
    // then goes first.
    GlobalNameSpace globalNameSpace;
    ShareGroupPtr group;
    // Created and destroyed through s_iface, so this is a plain pointer and not an owning one.
    GLEScmContext* ctx = nullptr;
};

TEST_F(GLEScmContextTest, InterfaceTableFillsTheGles1Slots) {
    // A second request returns the existing table instead of building another one.
    EXPECT_EQ(static_translator_glescm_getIfaces(&fakeEglIface()), s_iface);
    EXPECT_NE(s_iface->getProcAddress, nullptr);
    EXPECT_NE(s_iface->vulkanInteropSupported, nullptr);
    // These slots stay null for GLES 1.x, so a caller that shares the table type with other
    // versions has to test them before calling.
    EXPECT_EQ(s_iface->internal_glFenceSync, nullptr);
    EXPECT_EQ(s_iface->saveTexture, nullptr);
    EXPECT_EQ(s_iface->internal_glGetSynciv, nullptr);
    EXPECT_EQ(s_iface->reserved, nullptr);
    // Deleting a null context must be accepted without effect.
    s_iface->deleteGLESContext(nullptr);
    ShareGroupPtr other = std::make_shared<ShareGroup>(&globalNameSpace, 2);
    // With no context to attach to, the group must not be kept anywhere: the use count of 1 is the
    // local variable's own reference.
    s_iface->setShareGroup(nullptr, other);
    EXPECT_EQ(other.use_count(), 1);
}

TEST_F(GLEScmContextTest, WithoutContextOutputsAreUntouched) {
    // The EGL interface is present here but reports no context. That is a different refusal from
    // the one in GLEScmFrameTest and has its own log text, "null ctx" instead of "null
    // s_eglIface".
    t_current = nullptr;
    testing::internal::CaptureStderr();
    GLfloat light[4] = {7, 7, 7, 7};
    gles1::glGetLightfv(GL_LIGHT0, GL_DIFFUSE, light);
    EXPECT_EQ(gles1::glIsEnabled(GL_LIGHTING), GL_FALSE);
    EXPECT_EQ(gles1::glGetString(GL_VERSION), nullptr);
    // The lookup needs a context too: this name resolves in ProcTableOffersExtensionNamesOnly,
    // where one is current.
    EXPECT_EQ(gles1::getProcAddressGles1("glDepthRangefOES"), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(light[0], 7.0f);
    EXPECT_NE(log.find(":glGetLightfv:"), std::string::npos) << log;
    EXPECT_NE(log.find("error null ctx\n"), std::string::npos) << log;
    // Puts the fixture's context back, so TearDown deletes it under the same conditions as in the
    // other tests.
    t_current = ctx;
}

TEST_F(GLEScmContextTest, RefusedArgumentLogsAndBecomesThePendingError) {
    testing::internal::CaptureStderr();
    // GL_SRC_COLOR is not a valid source factor in GLES 1.1, which gives 0x500. The alignment of 3
    // on the next line is not one of 1, 2, 4 or 8, which gives 0x501.
    gles1::glBlendFunc(GL_SRC_COLOR, GL_ZERO);
    gles1::glPixelStorei(GL_UNPACK_ALIGNMENT, 3);  // the last error wins
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(":glBlendFunc:"), std::string::npos) << log;
    EXPECT_NE(log.find("error 0x500\n"), std::string::npos) << log;
    EXPECT_NE(log.find("error 0x501\n"), std::string::npos) << log;
    // Both refusals were logged but one error is pending, the later 0x501. Desktop GL and GLES
    // would keep the first. Reading it clears it, so the second read finds none.
    EXPECT_EQ(takeError(), static_cast<GLenum>(GL_INVALID_VALUE));
    EXPECT_EQ(takeError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GLEScmContextTest, ProcTableOffersExtensionNamesOnly) {
    // The row is keyed by the suffixed name but points at the unsuffixed function. The plain core
    // name on its own finds nothing, and the match is case-sensitive.
    EXPECT_EQ(gles1::getProcAddressGles1("glDepthRangefOES"),
              reinterpret_cast<void*>(&gles1::glDepthRangef));
    EXPECT_EQ(gles1::getProcAddressGles1("glDepthRangef"), nullptr);
    EXPECT_EQ(gles1::getProcAddressGles1("glTexGenxvOES"),
              reinterpret_cast<void*>(&gles1::glTexGenxvOES));
    EXPECT_EQ(gles1::getProcAddressGles1("gldepthrangefoes"), nullptr);
    // A null name is answered with null instead of being compared.
    EXPECT_EQ(gles1::getProcAddressGles1(nullptr), nullptr);
    EXPECT_EQ(gles1::getProcAddressGles1("glEGLImageTargetRenderbufferStorageOES"),
              reinterpret_cast<void*>(&gles1::glEGLImageTargetRenderbufferStorageOES));
    // A GLES host has framebuffer objects: their rows and mipmap generation are offered.
    ASSERT_TRUE(ctx->getCaps()->framebufferObjects);
    EXPECT_EQ(gles1::getProcAddressGles1("glBindFramebufferOES"),
              reinterpret_cast<void*>(&gles1::glBindFramebufferOES));
    EXPECT_EQ(gles1::getProcAddressGles1("glGenerateMipmapOES"),
              reinterpret_cast<void*>(&gles1::glGenerateMipmapOES));
}

TEST_F(GLEScmContextTest, ExtensionStringForTheHostsCaps) {
    // The comparison below is for the whole string, so the order of the names, repeated names and
    // the trailing space all count. A new extension has to be entered here at the place where the
    // translator appends it.
    const std::string text = reinterpret_cast<const char*>(gles1::glGetString(GL_EXTENSIONS));
    const std::string fixed =
        "GL_OES_blend_func_separate GL_OES_blend_equation_separate GL_OES_blend_subtract "
        "GL_OES_byte_coordinates GL_OES_compressed_paletted_texture GL_OES_point_size_array "
        "GL_OES_point_sprite GL_OES_single_precision GL_OES_stencil_wrap "
        "GL_OES_texture_env_crossbar GL_OES_texture_mirored_repeat "
        "GL_OES_texture_mirrored_repeat GL_OES_EGL_image GL_OES_element_index_uint "
        "GL_OES_draw_texture GL_OES_texture_cube_map GL_OES_draw_texture ";
    // GLES host: framebuffer objects are core; matrix palette needs vertex blend too.
    EXPECT_EQ(text, fixed + "GL_OES_read_format "
                            "GL_OES_framebuffer_object GL_OES_depth24 GL_OES_depth32 "
                            "GL_OES_fbo_render_mipmap GL_OES_rgb8_rgba8 GL_OES_stencil1 "
                            "GL_OES_stencil4 GL_OES_stencil8 GL_OES_packed_depth_stencil "
                            "GL_EXT_texture_format_BGRA8888 GL_APPLE_texture_format_BGRA8888 "
                            "GL_OES_compressed_ETC1_RGB8_texture ");
    // rfind with a start position of 0 can match at the beginning only, so a result of 0 means the
    // version string starts with this prefix.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(gles1::glGetString(GL_VERSION))).rfind(
                  "OpenGL ES-CM 1.1", 0),
              0u);
    // GLES 1.x has no shading language, so the name is refused like an unknown one: a null string
    // and a pending error.
    EXPECT_EQ(gles1::glGetString(GL_SHADING_LANGUAGE_VERSION), nullptr);
    EXPECT_EQ(takeError(), static_cast<GLenum>(GL_INVALID_ENUM));
}

// Reads the state through the public queries of a context on which nothing has been set, then
// checks that no error was raised and no counted host entry was called.
TEST_F(GLEScmContextTest, DefaultsFollowGles11) {
    GLint value = 0;
    gles1::glGetIntegerv(GL_MATRIX_MODE, &value);
    EXPECT_EQ(value, GL_MODELVIEW);
    gles1::glGetIntegerv(GL_SHADE_MODEL, &value);
    EXPECT_EQ(value, GL_SMOOTH);
    for (GLenum unit = 0; unit < 4; ++unit) {
        gles1::glActiveTexture(GL_TEXTURE0 + unit);
        // Filled with 9 so that the zeroes compared below must have been written by the query and
        // are not left over from the initialiser.
        GLfloat color[4] = {9, 9, 9, 9};
        gles1::glGetTexEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, color);
        EXPECT_EQ(std::vector<GLfloat>(color, color + 4), std::vector<GLfloat>(4, 0.0f));
        GLfloat coords[4] = {};
        gles1::glGetFloatv(GL_CURRENT_TEXTURE_COORDS, coords);
        // Current texture coordinates start at (0, 0, 0, 1), so the fourth component tells a real
        // default from zeroed memory.
        EXPECT_EQ(coords[3], 1.0f) << unit;
        GLint mode = 0;
        gles1::glGetTexEnviv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &mode);
        EXPECT_EQ(mode, GL_MODULATE);
    }
    for (int i = 0; i < 8; ++i) {
        // Light 0 starts with white diffuse and specular colours and the other seven with black
        // ones. Alpha is 1 for all eight, which is why it is compared with a constant below.
        const GLfloat expected = i == 0 ? 1.0f : 0.0f;
        GLfloat diffuse[4] = {};
        GLfloat specular[4] = {};
        gles1::glGetLightfv(GL_LIGHT0 + i, GL_DIFFUSE, diffuse);
        gles1::glGetLightfv(GL_LIGHT0 + i, GL_SPECULAR, specular);
        EXPECT_EQ(diffuse[0], expected) << i;
        EXPECT_EQ(specular[2], expected) << i;
        EXPECT_EQ(diffuse[3], 1.0f);
    }
    // The default cutoff is 180 degrees. In 16.16 fixed point that is 180 * 65536, or 0xB4 shifted
    // left by 16, giving 0x00B40000. The other elements are markers that must survive.
    GLfixed cutoff[4] = {1, 2, 3, 4};
    gles1::glGetLightxv(GL_LIGHT0, GL_SPOT_CUTOFF, cutoff);
    EXPECT_EQ(cutoff[0], 0x00B40000);
    EXPECT_EQ(cutoff[1], 2);  // one value only
    // The default ambient is (0.2, 0.2, 0.2, 1). 0.2 * 65536 is 13107.2, which becomes 13107 or
    // 0x3333, and 1.0 becomes 0x10000.
    GLfixed ambient[4] = {};
    gles1::glGetMaterialxv(GL_FRONT, GL_AMBIENT, ambient);
    EXPECT_EQ(std::vector<GLfixed>(ambient, ambient + 4),
              (std::vector<GLfixed>{0x3333, 0x3333, 0x3333, 0x10000}));
    GLfloat color[4] = {};
    gles1::glGetFloatv(GL_CURRENT_COLOR, color);
    EXPECT_EQ(color[0], 1.0f);
    GLint fog = 0;
    gles1::glGetIntegerv(GL_FOG_MODE, &fog);
    EXPECT_EQ(fog, GL_EXP);
    EXPECT_EQ(takeError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(g_hostCalls, 0);
}

// ---- Matrix stacks against a CPU reference.

Matrix identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

// Matrices are column-major: row r of column c sits at c * 4 + r. The result is a times b, so a
// vector meets b first, matching how GL multiplies new transforms onto the right of the current
// matrix.
Matrix multiply(const Matrix& a, const Matrix& b) {
    // Has to start at zero, because the innermost loop adds into it.
    Matrix out{};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) out[c * 4 + r] += a[k * 4 + r] * b[c * 4 + k];
    return out;
}

// Reads a matrix through the public query, so the tests cover the path an application uses as well
// as the stored value. A refused query would leave zeroes, which match none of the matrices
// expected here.
Matrix queried(GLenum pname) {
    Matrix m{};
    gles1::glGetFloatv(pname, m.data());
    return m;
}

// The tolerance absorbs rounding from the sine, cosine and divisions, where a right angle does not
// give exact zeroes.
void expectNear(const Matrix& actual, const Matrix& expected) {
    for (int k = 0; k < 16; ++k) EXPECT_NEAR(actual[k], expected[k], 1e-5f) << "element " << k;
}

TEST_F(GLEScmContextTest, TranslateThenScaleScalesFirst) {
    gles1::glTranslatef(1, 2, 3);
    gles1::glScalef(2, 2, 2);
    // Elements 12 to 14 hold the translation. They stay 1, 2, 3 because the scale acts on the
    // point first: (1, 1, 1) becomes (2, 2, 2) and then (3, 4, 5). In the opposite order they
    // would be 2, 4, 6.
    expectNear(queried(GL_MODELVIEW_MATRIX), {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1});
    // Sixteen different values, so a transposed matrix or swapped operands cannot give the
    // expected product by accident.
    const Matrix m = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    gles1::glMultMatrixf(m.data());
    expectNear(queried(GL_MODELVIEW_MATRIX),
               multiply({2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1}, m));
    // Checks the shared multiply helper against the same reference. Both factors are m, so operand
    // order plays no part here; the glMultMatrixf check above covers that.
    Matrix product = identity();
    mat4Multiply(product.data(), m.data(), m.data());
    expectNear(product, multiply(m, m));
}

TEST_F(GLEScmContextTest, RotationAxisIsNormalised) {
    // The axis has length 2 on purpose: used without normalising, it would not give a pure
    // rotation. The expected first column is (0, 1, 0), the x axis turned onto y.
    gles1::glRotatef(90, 0, 0, 2);
    expectNear(queried(GL_MODELVIEW_MATRIX), {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    // glOrthof and glFrustumf multiply onto the current matrix, so it is reset before each of them
    // to see their own matrix alone.
    gles1::glLoadIdentity();
    // With these bounds the x scale is 2 / (3 - -1) = 0.5 and its offset -(3 + -1) / 4 = -0.5. In
    // depth the scale is -2 / (5 - 1) = -0.5 and the offset -(5 + 1) / 4 = -1.5.
    gles1::glOrthof(-1, 3, -2, 2, 1, 5);
    expectNear(queried(GL_MODELVIEW_MATRIX),
               {0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, -0.5f, 0, -0.5f, 0, -1.5f, 1});
    gles1::glLoadIdentity();
    // With near 1 and far 3, element 10 is -(3 + 1) / (3 - 1) = -2 and element 14 is -2 * 3 * 1 /
    // 2 = -3. The -1 in element 11 copies -z into w for the perspective divide.
    gles1::glFrustumf(-1, 1, -1, 1, 1, 3);
    expectNear(queried(GL_MODELVIEW_MATRIX), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -2, -1, 0, 0, -3, 0});
}

TEST_F(GLEScmContextTest, StacksHoldSixteenAndRefuseBeyond) {
    for (GLenum mode : {GL_MODELVIEW, GL_PROJECTION, GL_TEXTURE}) {
        gles1::glMatrixMode(mode);
        // A stack starts with one matrix, so 15 pushes bring it to the limit of 16 without an
        // error, and the next push is the first to be refused.
        for (int i = 0; i < 15; ++i) gles1::glPushMatrix();
        EXPECT_EQ(takeError(), static_cast<GLenum>(GL_NO_ERROR));
        gles1::glTranslatef(5, 0, 0);
        gles1::glPushMatrix();
        EXPECT_EQ(takeError(), static_cast<GLenum>(GL_STACK_OVERFLOW));
        EXPECT_EQ(ctx->stackDepth(mode), 16u);
        // Back to one matrix. The last one cannot be popped, so a current matrix exists at all
        // times.
        for (int i = 0; i < 15; ++i) gles1::glPopMatrix();
        EXPECT_EQ(takeError(), static_cast<GLenum>(GL_NO_ERROR));
        // The pointer is into a temporary that dies at the end of this statement, so the values
        // have to be copied during the call.
        gles1::glLoadMatrixf(identity().data());
        gles1::glTranslatef(0, 7, 0);
        gles1::glPopMatrix();
        EXPECT_EQ(takeError(), static_cast<GLenum>(GL_STACK_UNDERFLOW));
        // Element 13 is the y translation. It still being 7 shows that the refused pop left the
        // current matrix alone.
        EXPECT_EQ(ctx->currentMatrix()[13], 7.0f);
    }
    gles1::glMatrixMode(0x1234);
    EXPECT_EQ(takeError(), static_cast<GLenum>(GL_INVALID_ENUM));
    EXPECT_EQ(g_hostCalls, 0);
}

TEST_F(GLEScmContextTest, TextureModeUsesTheActiveUnitNotTheClientActiveOne) {
    // The two selectors are set to different units, so the scale below shows which of them the
    // matrix calls follow.
    gles1::glActiveTexture(GL_TEXTURE2);
    gles1::glClientActiveTexture(GL_TEXTURE1);
    gles1::glMatrixMode(GL_TEXTURE);
    gles1::glScalef(3, 3, 3);
    EXPECT_EQ(ctx->textureMatrix()[0], 3.0f);
    // textureMatrix() reads the stack of the active unit, so switching to unit 1 shows an
    // untouched identity while the scale stays with unit 2.
    gles1::glActiveTexture(GL_TEXTURE1);
    EXPECT_EQ(ctx->textureMatrix()[0], 1.0f);
    EXPECT_EQ(ctx->modelviewMatrix()[0], 1.0f);
    GLint client = 0;
    gles1::glGetIntegerv(GL_CLIENT_ACTIVE_TEXTURE, &client);
    EXPECT_EQ(client, GL_TEXTURE1);
}

TEST_F(GLEScmContextTest, LightPositionsAreStoredInEyeCoordinates) {
    gles1::glTranslatef(10, 0, 0);
    gles1::glRotatef(90, 0, 1, 0);
    const GLfloat position[4] = {1, 2, 3, 1};
    const GLfloat direction[3] = {0, 0, -1};
    // The modelview in force at this call is applied once and the result is stored. The rotation
    // by 90 degrees about y takes (1, 2, 3) to (3, 2, -1), and the translation then gives (13, 2,
    // -1).
    gles1::glLightfv(GL_LIGHT3, GL_POSITION, position);
    // A direction goes through the rotation part alone: (0, 0, -1) becomes (-1, 0, 0). Had the
    // translation been applied as well, x would be 9.
    gles1::glLightfv(GL_LIGHT3, GL_SPOT_DIRECTION, direction);
    gles1::glLoadIdentity();  // later changes do not move the light
    GLfloat eye[4] = {};
    gles1::glGetLightfv(GL_LIGHT3, GL_POSITION, eye);
    EXPECT_NEAR(eye[0], 13.0f, 1e-5f);
    EXPECT_NEAR(eye[1], 2.0f, 1e-5f);
    EXPECT_NEAR(eye[2], -1.0f, 1e-5f);
    EXPECT_NEAR(eye[3], 1.0f, 1e-5f);
    GLfloat dir[4] = {};
    gles1::glGetLightfv(GL_LIGHT3, GL_SPOT_DIRECTION, dir);
    EXPECT_NEAR(dir[0], -1.0f, 1e-5f);  // not translated
    EXPECT_NEAR(dir[2], 0.0f, 1e-5f);
    EXPECT_EQ(g_hostCalls, 0);
}

// ---- Lighting, material and fog: messages and errors.

TEST_F(GLEScmContextTest, RefusalsWriteTheirMessagesAndChangeNothing) {
    const GLfloat c[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    // One refused call, the exact text it writes to stderr and the error it leaves. The text is
    // compared whole, so a call may not log anything besides its own line.
    struct Case {
        std::function<void()> call;
        const char* message;
        GLenum error;
    } cases[] = {
        {[] { gles1::glMaterialf(GL_FRONT, GL_SHININESS, 1); },
         "GL_INVALID_ENUM: GLES1's glMaterial(f/x) only supports GL_FRONT_AND_BACK for materials.\n",
         GL_INVALID_ENUM},
        {[] { gles1::glMaterialf(GL_FRONT_AND_BACK, GL_AMBIENT, 1); },
         "GL_INVALID_ENUM: glMaterial(f/x) only supports GL_SHININESS for single parameter "
         "setting.\n",
         GL_INVALID_ENUM},
        {[] { gles1::glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, 128.5f); },
         "GL_INVALID_VALUE: Invalid specular exponent value 128.500000. Only range [0.0, 128.0] "
         "supported.\n",
         GL_INVALID_VALUE},
        {[] { gles1::glMaterialf(GL_FRONT_AND_BACK, 0x1234, 1); },
         "Unknown parameter name 0x1234 for glMaterial(f/x)\n", GL_INVALID_ENUM},
        {[&] { gles1::glMaterialfv(GL_FRONT, GL_AMBIENT, c); },
         "GL_INVALID_ENUM: GLES1's glMaterial(f/x)v only supports GL_FRONT_AND_BACK for "
         "materials.\n",
         GL_INVALID_ENUM},
        {[&] { gles1::glMaterialfv(GL_FRONT_AND_BACK, 0x1234, c); },
         "Unknown parameter name 0x1234 for glMaterial(f/x)v.\n", GL_INVALID_ENUM},
        {[] {
             // The getter wants one face, front or back, while the setters above accept
             // GL_FRONT_AND_BACK alone. Each side refuses what the other one takes.
             GLfloat out[4];
             gles1::glGetMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT, out);
         },
         "GL_INVALID_ENUM: glGetMaterial(f/x)v must take GL_FRONT or GL_BACK as face argument\n",
         GL_INVALID_ENUM},
        {[] {
             // 0x1602 sets ambient and diffuse together, but there is no single value to return
             // for it, so it can be set and not queried.
             GLfloat out[4];
             gles1::glGetMaterialfv(GL_BACK, GL_AMBIENT_AND_DIFFUSE, out);
         },
         "GL_INVALID_ENUM: Unknown parameter name 0x1602 for glGetMaterial(f/x)v.\n",
         GL_INVALID_ENUM},
        {[&] { gles1::glLightModelf(GL_LIGHT_MODEL_AMBIENT, 1); },
         "GL_INVALID_ENUM: glLightModelf only supports GL_LIGHT_MODEL_TWO_SIDE.\n", GL_INVALID_ENUM},
        {[] { gles1::glLightModelf(GL_LIGHT_MODEL_TWO_SIDE, 0.5f); },
         "GL_INVALID_VALUE: glLightModelf only takes 0 or 1 for GL_LIGHT_MODEL_TWO_SIDE, but got "
         "0.500000\n",
         GL_INVALID_VALUE},
        {[] { gles1::glLightModelf(0x1234, 0); },
         "GL_INVALID_ENUM: Unknown parameter name 0x1234 for glLightModel(f/x)v.\n",
         GL_INVALID_ENUM},
        {[] { gles1::glLightf(GL_LIGHT0 + 8, GL_SPOT_CUTOFF, 45); },
         "GL_INVALID_ENUM: Exceeded max lights for glLight(f/x) (wanted 8)\n", GL_INVALID_ENUM},
        {[] { gles1::glLightf(GL_LIGHT0 - 1, GL_SPOT_CUTOFF, 45); },
         "GL_INVALID_ENUM: Exceeded max lights for glLight(f/x) (wanted 4294967295)\n",
         GL_INVALID_ENUM},
        {[] { gles1::glLightf(GL_LIGHT0, GL_POSITION, 1); },
         "GL_INVALID_ENUM: Invalid parameter name 0x1203 for glLight(f/x). Needs "
         "glLight(f/x)v.\n",
         GL_INVALID_ENUM},
        {[] { gles1::glLightf(GL_LIGHT0, 0x120A, 1); },
         "GL_INVALID_ENUM: Unknown parameter name 0x120a for glLight(f/x).\n", GL_INVALID_ENUM},
        {[&] { gles1::glLightfv(GL_LIGHT0 + 9, GL_AMBIENT, c); },
         "GL_INVALID_ENUM: Exceeded max lights for glLight(f/x)v (wanted 9)\n", GL_INVALID_ENUM},
        {[] {
             // The number in the message is the light name minus GL_LIGHT0 (0x4000) in unsigned
             // arithmetic: 0xFFFFFFFF - 0x4000 = 4294950911. In the same way GL_LIGHT0 - 1 above
             // wraps to 4294967295, so one upper-bound check catches both ends.
             GLfloat out[4];
             gles1::glGetLightfv(0xFFFFFFFFu, GL_AMBIENT, out);
         },
         "GL_INVALID_ENUM: Exceeded max lights for glGetLight(f/x)v (wanted 4294950911)\n",
         GL_INVALID_ENUM},
        {[] {
             // GL_EMISSION (0x1600) is a valid name, but for materials; the light query treats it
             // as unknown.
             GLfloat out[4];
             gles1::glGetLightfv(GL_LIGHT1, GL_EMISSION, out);
         },
         "GL_INVALID_ENUM: Unknown parameter name 0x1600 for glGetLight(f/x).\n", GL_INVALID_ENUM},
        {[] { gles1::glFogf(GL_FOG_DENSITY, -1); },
         "GL_INVALID_VALUE: glFog(f/x): GL_FOG_DENSITY needs to be nonnegative, but got "
         "-1.000000\n",
         GL_INVALID_VALUE},
        {[] { gles1::glFogf(GL_FOG_MODE, 5.0f); },
         "GL_INVALID_ENUM: Unknown GL_FOG_MODE 0x5 for glFog(f/x).\n", GL_INVALID_ENUM},
        {[] { gles1::glFogf(GL_FOG_COLOR, 1); },
         "GL_INVALID_ENUM: GL_FOG_COLOR not allowed for glFog(f/x).\n", GL_INVALID_ENUM},
        {[] { gles1::glFogf(0x1234, 1); },
         "GL_INVALID_ENUM: Unknown parameter name 0x1234 for glFog(f/x).\n", GL_INVALID_ENUM},
        {[] {
             // The vector form has its own message, with "(f/x)v" where the scalar form writes
             // "(f/x)".
             const GLfloat d = -0.5f;
             gles1::glFogfv(GL_FOG_DENSITY, &d);
         },
         "GL_INVALID_VALUE: glFog(f/x)v: GL_FOG_DENSITY needs to be nonnegative, but got "
         "-0.500000\n",
         GL_INVALID_VALUE},
        {[] {
             // 1e30 does not fit an int, and a plain cast of it would be undefined behaviour. The
             // expected 0x7fffffff shows that the conversion clamps to the largest int before the
             // mode is looked up.
             const GLfloat m = 1e30f;
             gles1::glFogfv(GL_FOG_MODE, &m);
         },
         "GL_INVALID_ENUM: Unknown GL_FOG_MODE 0x7fffffff for glFog(f/x)v.\n", GL_INVALID_ENUM},
        {[&] { gles1::glFogfv(0x1234, c); },
         "GL_INVALID_ENUM: Unknown parameter name 0x1234 for glFog(f/x)v.\n", GL_INVALID_ENUM},
    };
    // Copies taken before any of the calls, compared byte by byte after the last one: a refused
    // setter must not have changed part of the state.
    const MaterialState material = ctx->materialState();
    const LightState light0 = ctx->lightState(0);
    const FogState fog = ctx->fogState();
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        c.call();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        // Reading the error also clears it, so the next case cannot pass on the error of this one.
        EXPECT_EQ(takeError(), c.error) << c.message;
    }
    EXPECT_EQ(std::memcmp(&material, &ctx->materialState(), sizeof(material)), 0);
    EXPECT_EQ(std::memcmp(&light0, &ctx->lightState(0), sizeof(light0)), 0);
    EXPECT_EQ(std::memcmp(&fog, &ctx->fogState(), sizeof(fog)), 0);
    EXPECT_EQ(ctx->lightModelState().twoSided, 0);
}

TEST_F(GLEScmContextTest, AcceptedValuesAndFixedPointForms) {
    // 128 is the inclusive upper end of the range; 128.5 is refused in the test above.
    gles1::glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, 128.0f);
    const GLfloat c[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    gles1::glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, c);
    GLfloat out[4] = {};
    // Set for both faces and read from the back, which shows that the faces share one material.
    gles1::glGetMaterialfv(GL_BACK, GL_DIFFUSE, out);
    EXPECT_EQ(out[2], 0.3f);
    // 0x00200000 is 32.0 in 16.16 fixed point. The second element is there to show that a
    // single-valued parameter takes the first one.
    GLfixed shininess[2] = {0x00200000, 99};
    gles1::glMaterialxv(GL_FRONT_AND_BACK, GL_SHININESS, shininess);
    EXPECT_EQ(ctx->materialState().specularExponent, 32.0f);
    // Enum values are passed through the fixed-point call unscaled. Converted as 16.16, GL_LINEAR
    // (9729) would become about 0.148 and match no fog mode.
    gles1::glFogx(GL_FOG_MODE, GL_LINEAR);
    EXPECT_EQ(ctx->fogState().mode, static_cast<GLenum>(GL_LINEAR));
    gles1::glFogf(GL_FOG_MODE, 9729.9f);  // truncated
    EXPECT_EQ(ctx->fogState().mode, static_cast<GLenum>(GL_LINEAR));
    // Zero is the lowest accepted density; the refusals above use negative ones.
    gles1::glFogf(GL_FOG_DENSITY, 0);
    gles1::glFogfv(GL_FOG_COLOR, c);
    EXPECT_EQ(ctx->fogState().color[3], 0.4f);
    // The two-sided flag is taken as a plain integer as well: 1 means on, although as 16.16 it
    // would be 1/65536.
    gles1::glLightModelx(GL_LIGHT_MODEL_TWO_SIDE, 1);
    EXPECT_EQ(ctx->lightModelState().twoSided, 1);
    const GLfixed off = 0;
    gles1::glLightModelxv(GL_LIGHT_MODEL_TWO_SIDE, &off);
    EXPECT_EQ(ctx->lightModelState().twoSided, 0);
    gles1::glLightf(GL_LIGHT2, GL_SPOT_CUTOFF, 120);  // no range check
    EXPECT_EQ(ctx->lightState(2).spotlightCutoffAngle, 120.0f);
    // 0x00028000 is 2 + 0x8000 / 65536 = 2.5, so attenuation is converted from fixed point, unlike
    // the enums and flags above.
    const GLfixed attenuation = 0x00028000;
    gles1::glLightxv(GL_LIGHT2, GL_LINEAR_ATTENUATION, &attenuation);
    EXPECT_EQ(ctx->lightState(2).attenuationLinear, 2.5f);
    // 7681 is 0x1E01, GL_REPLACE, handed over as a float.
    ctx->texEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, 7681.0f);
    EXPECT_EQ(ctx->textureEnvMode(), GL_REPLACE);
    GLfixed mode = 0;
    gles1::glGetTexEnvxv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &mode);
    // The fixed-point query returns an enum unscaled, mirroring the setters.
    EXPECT_EQ(mode, GL_REPLACE);
    gles1::glTexGenxOES(GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_GEN_MODE_OES, GL_REFLECTION_MAP_OES);
    EXPECT_EQ(ctx->textureGenMode(), GL_REFLECTION_MAP_OES);
    GLint gen = 0;
    gles1::glGetTexGenivOES(GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_GEN_MODE_OES, &gen);
    EXPECT_EQ(gen, GL_REFLECTION_MAP_OES);
    EXPECT_EQ(takeError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(g_hostCalls, 0);
}

TEST_F(GLEScmContextTest, ClientArraysFollowTheClientActiveUnit) {
    gles1::glEnableClientState(GL_POINT_SIZE_ARRAY_OES);
    EXPECT_EQ(gles1::glIsEnabled(GL_POINT_SIZE_ARRAY_OES), GL_TRUE);
    // The texture-coordinate array has an enable flag per client-active unit. Switching to unit 0
    // below hides the flag set for unit 2, and switching back finds it again.
    gles1::glClientActiveTexture(GL_TEXTURE2);
    gles1::glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    EXPECT_EQ(gles1::glIsEnabled(GL_TEXTURE_COORD_ARRAY), GL_TRUE);
    gles1::glClientActiveTexture(GL_TEXTURE0);
    EXPECT_EQ(gles1::glIsEnabled(GL_TEXTURE_COORD_ARRAY), GL_FALSE);
    gles1::glClientActiveTexture(GL_TEXTURE2);
    EXPECT_EQ(gles1::glIsEnabled(GL_TEXTURE_COORD_ARRAY), GL_TRUE);
    GLint size = 0;
    gles1::glGetIntegerv(GL_VERTEX_ARRAY_SIZE, &size);
    EXPECT_EQ(size, 4);
    GLfixed fixedSize = 0;
    gles1::glGetFixedv(GL_VERTEX_ARRAY_SIZE, &fixedSize);
    // A numeric value is scaled by the fixed-point query: the default size of 4 comes back as 4 *
    // 65536.
    EXPECT_EQ(fixedSize, 4 << 16);
    gles1::glEnableClientState(kIndexArray);
    EXPECT_EQ(takeError(), static_cast<GLenum>(GL_INVALID_ENUM));
    // There are four units, 0 to 3, so this is the first one out of range.
    gles1::glClientActiveTexture(GL_TEXTURE0 + 4);
    EXPECT_EQ(takeError(), static_cast<GLenum>(GL_INVALID_ENUM));
    // A marker address that is compared and not dereferenced; an unknown name must leave the
    // caller's pointer alone.
    GLvoid* pointer = reinterpret_cast<GLvoid*>(0x1);
    gles1::glGetPointerv(0x1234, &pointer);
    EXPECT_EQ(takeError(), static_cast<GLenum>(GL_INVALID_ENUM));
    EXPECT_EQ(pointer, reinterpret_cast<GLvoid*>(0x1));
}

TEST_F(GLEScmContextTest, MultiTexCoordSetsOneUnit) {
    // The unit is named in the call, so the active unit, still 0 here, must keep its default
    // coordinates.
    gles1::glMultiTexCoord4f(GL_TEXTURE1, 1, 2, 3, 4);
    EXPECT_EQ(ctx->currentTexCoords(1), (std::array<GLfloat, 4>{1, 2, 3, 4}));
    EXPECT_EQ(ctx->currentTexCoords(0), (std::array<GLfloat, 4>{0, 0, 0, 1}));
    gles1::glMultiTexCoord4x(GL_TEXTURE0 + 4, 0, 0, 0, 0);
    EXPECT_EQ(takeError(), static_cast<GLenum>(GL_INVALID_ENUM));
}

// Without framebuffer objects on the host, every framebuffer-object entry is refused before it
// reaches the host; the query entries answer GL_FALSE and no status.
TEST_F(GLEScmContextTest, FramebufferEntriesNeedTheCapability) {
    // A reference to the capabilities shared beyond this context, so the flag has to be set back
    // below, or later tests would run as if on a host without framebuffer objects.
    GLSupport& caps = GLEScmContext::gles1Caps();
    caps.framebufferObjects = false;
    // Stays 0 throughout if the two generate calls are refused before writing a name.
    GLuint name = 0;
    GLint value = 0;
    const std::function<void()> calls[] = {
        [&] { EXPECT_EQ(gles1::glIsFramebufferOES(1), GL_FALSE); },
        [&] { EXPECT_EQ(gles1::glIsRenderbufferOES(1), GL_FALSE); },
        [&] { EXPECT_EQ(gles1::glCheckFramebufferStatusOES(GL_FRAMEBUFFER_OES), 0u); },
        [&] { gles1::glGenFramebuffersOES(1, &name); },
        [&] { gles1::glBindFramebufferOES(GL_FRAMEBUFFER_OES, 1); },
        [&] { gles1::glDeleteFramebuffersOES(1, &name); },
        [&] { gles1::glGenRenderbuffersOES(1, &name); },
        [&] { gles1::glBindRenderbufferOES(GL_RENDERBUFFER_OES, 1); },
        [&] { gles1::glDeleteRenderbuffersOES(1, &name); },
        [&] { gles1::glRenderbufferStorageOES(GL_RENDERBUFFER_OES, GL_RGBA4_OES, 1, 1); },
        [&] {
            gles1::glGetRenderbufferParameterivOES(GL_RENDERBUFFER_OES, GL_RENDERBUFFER_WIDTH_OES,
                                                   &value);
        },
        [&] {
            gles1::glFramebufferTexture2DOES(GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES,
                                             GL_TEXTURE_2D, 1, 0);
        },
        [&] {
            gles1::glFramebufferRenderbufferOES(GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES,
                                                GL_RENDERBUFFER_OES, 1);
        },
        [&] {
            gles1::glGetFramebufferAttachmentParameterivOES(
                GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES,
                GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE_OES, &value);
        },
        [&] { gles1::glGenerateMipmapOES(GL_TEXTURE_2D); },
    };
    // The refusals are logged; capturing them merely keeps the test output quiet, and the text is
    // dropped below.
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < std::size(calls); ++i) {
        calls[i]();
        // Taken after each call, so the index tells which entry was let through or gave another
        // error.
        EXPECT_EQ(takeError(), static_cast<GLenum>(GL_INVALID_OPERATION)) << i;
    }
    testing::internal::GetCapturedStderr();
    caps.framebufferObjects = true;
    EXPECT_EQ(name, 0u);
    // The refused bind must not have registered framebuffer 1 in the context either.
    EXPECT_FALSE(ctx->isFramebuffer(1));
}

// ---- Snapshot record.

using Bytes = std::vector<char>;

// Serialises a context into a byte vector. With baseOnly it gives the part shared with other GLES
// versions, whose length tells the tests where the GLES 1.x fields begin.
Bytes saved(const GLEScmContext* context, bool baseOnly = false) {
    tavoro::base::MemStream stream;
    if (baseOnly) {
        // The qualified name bypasses virtual dispatch; a plain onSave call would write the full
        // record.
        context->GLEScontext::onSave(&stream);
    } else {
        context->onSave(&stream);
    }
    Bytes bytes(static_cast<size_t>(stream.bufferedBytes()));
    stream.read(bytes.data(), bytes.size());
    return bytes;
}

// Words in the record are big-endian. The cast to uint8_t keeps a char of 0x80 or more from being
// sign-extended over the bytes already gathered.
uint32_t be32At(const Bytes& b, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}

// The inverse of be32At: shifts of 24, 16, 8 and 0 put the most significant byte first.
void putBe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// Adds loading to the fixture. Loaded contexts are owned by the fixture and live until TearDown,
// and log holds the stderr text of the latest load.
class GLEScmSnapshotRecordTest : public GLEScmContextTest {
protected:
    // A context loaded from the bytes, or null when the record was refused.
    GLEScmContext* load(Bytes bytes) {
        tavoro::base::MemStream stream(std::move(bytes));
        testing::internal::CaptureStderr();
        GLEScontext* loaded = s_iface->createGLESContext(1, 1, &globalNameSpace, &stream);
        log = testing::internal::GetCapturedStderr();
        // A refused load returns null and has nothing to delete.
        if (loaded) loadedContexts.push_back(loaded);
        return static_cast<GLEScmContext*>(loaded);
    }
    void TearDown() override {
        // Loaded contexts go before the base TearDown, while the fixture's own context and share
        // group still exist.
        for (GLEScontext* c : loadedContexts) s_iface->deleteGLESContext(c);
        GLEScmContextTest::TearDown();
    }
    std::vector<GLEScontext*> loadedContexts;
    std::string log;
};

// The record of a fresh, initialised context, field by field after the base record.
TEST_F(GLEScmSnapshotRecordTest, FreshContextWritesTheDocumentedRecord) {
    const Bytes base = saved(ctx, true);
    const Bytes all = saved(ctx);
    ASSERT_GT(all.size(), base.size());
    // The base record comes first and unchanged. The size check above has to be an ASSERT, since
    // std::equal reads base.size() bytes of the longer vector.
    ASSERT_TRUE(std::equal(base.begin(), base.end(), all.begin()));
    size_t at = base.size();
    // Reads the next word and moves the cursor on, so the order of the calls below is the order of
    // the fields in the record.
    auto word = [&] {
        const uint32_t v = be32At(all, at);
        at += 4;
        return v;
    };
    const GLfloat identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // A stack is written as its depth followed by 64 bytes per matrix. The floats are compared in
    // memory order, unlike the big-endian counts.
    auto expectIdentityStack = [&](const char* what) {
        EXPECT_EQ(word(), 1u) << what;
        EXPECT_EQ(memcmp(all.data() + at, identity, 64), 0) << what;
        at += 64;
    };
    expectIdentityStack("projection");
    expectIdentityStack("modelview");
    EXPECT_EQ(word(), 4u);
    for (int u = 0; u < 4; ++u) expectIdentityStack("texture");
    EXPECT_EQ(word(), 4u);  // environment maps of 4 entries
    for (int u = 0; u < 4; ++u) {
        ASSERT_EQ(word(), 4u);
        // Skips the entries without checking them: four per unit, 24 bytes each.
        at += 4 * 24;
    }
    EXPECT_EQ(word(), 4u);  // empty generation maps
    for (int u = 0; u < 4; ++u) EXPECT_EQ(word(), 0u);
    EXPECT_EQ(word(), 0u);                          // client-active unit
    EXPECT_EQ(word(), static_cast<uint32_t>(GL_SMOOTH));
    at += 20 + 20;                                  // colour, normal
    EXPECT_EQ(word(), 4u);                          // texture-coordinate arrays
    // The four array records, then the blocks at the end: 4, 1, 1, 8 and 1 elements.
    const size_t tail = 4 + 64 + 4 + 68 + 4 + 20 + 4 + 768 + 4 + 32;
    ASSERT_GE(all.size(), at + tail);
    size_t block = all.size() - tail;
    for (const auto& [count, size] : {std::pair{4u, 64u}, {1u, 68u}, {1u, 20u}, {8u, 768u},
                                      {1u, 32u}}) {
        EXPECT_EQ(be32At(all, block), count);
        block += 4 + size;
    }
    // One-sided, and the light model's padding is written as zeroes.
    const size_t lightModel = all.size() - 36 - 772 - 24 + 4;
    for (size_t i = 16; i < 20; ++i) EXPECT_EQ(all[lightModel + i], 0) << i;
}

// Saved and loaded, the state comes back; the matrix mode is not in the record.
TEST_F(GLEScmSnapshotRecordTest, RoundTripKeepsTheState) {
    gles1::glMatrixMode(GL_MODELVIEW);
    gles1::glPushMatrix();
    gles1::glTranslatef(1, 2, 3);
    // Leaves the mode on projection when saving, so the GL_MODELVIEW expected from the loaded
    // context must be its default and not a restored value.
    gles1::glMatrixMode(GL_PROJECTION);
    const GLfloat ambient[] = {0.5f, 0.25f, 0.125f, 1};
    gles1::glLightfv(GL_LIGHT3, GL_AMBIENT, ambient);
    // Applies to the active unit, which is 0 here, whereas the client-active unit set next is 2;
    // both have to come back separately.
    gles1::glTexEnvf(GL_POINT_SPRITE_OES, GL_COORD_REPLACE_OES, 1);
    gles1::glClientActiveTexture(GL_TEXTURE2);
    gles1::glColor4f(0.5f, 0.5f, 0.5f, 0.5f);
    gles1::glFogf(GL_FOG_DENSITY, 0.75f);
    GLEScmContext* loaded = load(saved(ctx));
    ASSERT_NE(loaded, nullptr) << log;
    EXPECT_EQ(loaded->getMatrixMode(), static_cast<GLenum>(GL_MODELVIEW));
    // The initial matrix plus the one pushed above.
    EXPECT_EQ(loaded->stackDepth(GL_MODELVIEW), 2u);
    EXPECT_EQ(loaded->modelviewMatrix(), ctx->modelviewMatrix());
    EXPECT_EQ(loaded->lightState(3).ambient[1], 0.25f);
    EXPECT_TRUE(loaded->pointSpriteCoordReplace(0));
    EXPECT_EQ(loaded->clientActiveTextureUnit(), 2);
    EXPECT_NE(loaded->arrayRecord(GL_TEXTURE_COORD_ARRAY, 2), nullptr);
    EXPECT_NE(loaded->arrayRecord(GL_TEXTURE_COORD_ARRAY, 0), nullptr);
    EXPECT_EQ(loaded->currentColor().asFloat(3), 0.5f);
    EXPECT_EQ(loaded->fogState().density, 0.75f);
    EXPECT_EQ(loaded->getMajorVersion(), 1);
}

// A context saved before its first initialisation has no array records in its record; they
// are made when the loaded context is first made current.
TEST_F(GLEScmSnapshotRecordTest, ContextSavedBeforeInitGetsItsArraysAtInit) {
    // Goes without initContext, which is what separates it from the fixture's context.
    GLEScontext* fresh = s_iface->createGLESContext(1, 1, &globalNameSpace, nullptr);
    const Bytes before = saved(static_cast<GLEScmContext*>(fresh));
    s_iface->deleteGLESContext(fresh);
    EXPECT_LT(before.size(), saved(ctx).size());
    GLEScmContext* loaded = load(before);
    ASSERT_NE(loaded, nullptr) << log;
    EXPECT_FALSE(loaded->isInitialized());
    t_current = loaded;
    // The arrays are expected after this call, for the last texture unit as well as for the vertex
    // array.
    s_iface->initContext(loaded, group);
    EXPECT_NE(loaded->arrayRecord(GL_TEXTURE_COORD_ARRAY, 3), nullptr);
    EXPECT_NE(loaded->arrayRecord(GL_VERTEX_ARRAY, 0), nullptr);
    // The loaded context remains in loadedContexts and is deleted by TearDown; the fixture's own
    // context becomes current again first.
    t_current = ctx;
}

// Counts a save never writes, values of unknown types and a cut stream refuse the record: no
// context is made, nothing is read past a block.
TEST_F(GLEScmSnapshotRecordTest, CorruptRecordsAreRefused) {
    const Bytes good = saved(ctx);
    // Start of the GLES 1.x part. The projection stack takes 4 + 64 = 68 bytes, so the modelview
    // depth is at b + 68, the number of texture stacks at b + 136 and the first texture stack's
    // depth at b + 140.
    const size_t b = saved(ctx, true).size();
    const size_t maps = b + 4 + 64 + 4 + 64 + 4 + 4 * 68;  // the environment map count
    // Skips the count, four maps of an entry count and four 24-byte entries, then the count and
    // four empty generation maps. These sums fit the record of an unmodified context, so a change
    // in the format or in the defaults moves them.
    const size_t clientUnit = maps + 4 + 4 * (4 + 4 * 24) + 4 + 4 * 4;
    const size_t end = good.size();
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
    };
    // Each case overwrites one word of a good record. The entry count 0x40000000 times 24 bytes is
    // six times 2^32, which wraps to 0 in 32 bits, so a size check has to be made in wider
    // arithmetic or before multiplying.
    const Case cases[] = {
        {"empty projection stack", b, 0},
        {"projection stack deeper than 16", b, 17},
        {"huge modelview stack", b + 68, 0xFFFFFFFF},
        {"three texture stacks", b + 136, 3},
        {"five texture stacks", b + 136, 5},
        {"empty texture stack", b + 140, 0},
        {"three environment maps", maps, 3},
        {"environment map with huge entry count", maps + 4, 0x40000000},
        {"environment value of unknown type", maps + 4 + 4 + 4, 0x12345678},
        {"client-active unit 4", clientUnit, 4},
        {"three texture-coordinate arrays", clientUnit + 4 + 4 + 40, 3},
        {"texture coordinates of 5 units", end - 36 - 772 - 24 - 72 - 68, 5},
        {"two materials", end - 36 - 772 - 24 - 72, 2},
        {"no light model", end - 36 - 772 - 24, 0},
        {"nine lights", end - 36 - 772, 9},
        {"two fog records", end - 36, 2},
    };
    for (const Case& c : cases) {
        Bytes bad = good;
        ASSERT_LT(c.at + 4, bad.size()) << c.what;
        putBe32(bad, c.at, c.value);
        EXPECT_EQ(load(std::move(bad)), nullptr) << c.what;
        // The log must name the GLES 1.x record, which shows that the refusal came from there and
        // not from the base record.
        EXPECT_NE(log.find("GLES 1.x context record"), std::string::npos) << c.what << log;
    }
    // Every cut of the record is refused.
    for (size_t keep : {b + 2, maps + 10, clientUnit + 2, end - 100, end - 1}) {
        EXPECT_EQ(load(Bytes(good.begin(), good.begin() + static_cast<long>(keep))), nullptr)
            << keep;
    }
    // The untouched record still loads, so the refusals above are due to the changes and not to
    // the record itself.
    ASSERT_NE(load(good), nullptr) << log;
}

// These exports differ from the ones that check for a context: with none current they return zero,
// leave their output arguments alone and log nothing, as the empty capture at the end shows.
TEST(GLEScmNoopTest, DoNothingAndNeedNoContext) {
    t_current = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(gles1::glIsFramebufferEXT(1), GL_FALSE);
    EXPECT_EQ(gles1::glIsRenderbufferEXT(1), GL_FALSE);
    EXPECT_EQ(gles1::glIsSemaphoreEXT(1), GL_FALSE);
    EXPECT_EQ(gles1::glIsMemoryObjectEXT(1), GL_FALSE);
    EXPECT_EQ(gles1::glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_OES), 0u);
    EXPECT_EQ(gles1::glGetGraphicsResetStatusEXT(), 0u);
    EXPECT_EQ(gles1::glGetGlobalTexName(1), 0u);
    // Markers, like the viewport values below: a stub that wrote to its output would change them.
    GLuint names[2] = {5, 6};
    gles1::glGenFramebuffersEXT(2, names);
    GLdouble viewport[4] = {1, 2, 3, 4};
    gles1::glGetDoublev(GL_VIEWPORT, viewport);
    gles1::glTexGenf(GL_S, GL_TEXTURE_GEN_MODE_OES, 1.0f);
    gles1::glFrustum(0, 1, 0, 1, 1, 2);
    EXPECT_EQ(names[0], 5u);
    EXPECT_EQ(names[1], 6u);
    EXPECT_EQ(viewport[3], 4.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
