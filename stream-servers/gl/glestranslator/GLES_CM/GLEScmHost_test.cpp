// The GLES 1.x translator on the host's Mesa, built once per host kind: a GLES host and a
// desktop core profile (neither has the fixed-function API: the record answers), and a desktop
// compatibility profile (the fixed-function calls reach the host, whose answers must equal the
// record). The host function table is process-wide, so no GLES 2/3 context exists here.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmImp.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmUtils.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmHostKind_test.h"

namespace gles1 = translator::gles1;
using D = GLDispatch;

namespace {

using gles1_host_test::kGles;
using gles1_host_test::kCore;
using gles1_host_test::kCompat;
using Base = gles1_host_test::HostBase<16, 16>;

// Sets GLES 1.x state through the gles1 entry points and compares up to three accounts of it: the
// translator's getters, the host asked through D, and the record kept in the context. A new
// translator context is made for each case, but the host context comes from the base fixture, so
// pending host errors are drained on both sides of a case. On a compatibility host the
// fixed-function calls are forwarded, and expectations that depend on this branch on kCompat. Many
// cases build on state set by their earlier lines, so their steps can't be reordered freely.
class GLEScmHostTest : public Base {
protected:
    // The base runs first because it provides the s_iface handed to the translator here.
    static void SetUpTestSuite() {
        Base::SetUpTestSuite();
        s_gles = static_translator_glescm_getIfaces(Base::s_iface);
        s_gles->initGles2GlesMode(kGles);
    }
    void SetUp() override {
        Base::SetUp();
        group = std::make_shared<ShareGroup>(&globalNameSpace, 1);
        ctx = static_cast<GLEScmContext*>(s_gles->createGLESContext(1, 1, &globalNameSpace, nullptr));
        // The profile is set and the context made current before initContext, so initialisation
        // already runs for the right host kind and finds its context.
        ctx->setCoreProfile(kCore);
        nimbrel::test::setTestCurrentGLESContext(ctx);
        s_gles->initContext(ctx, group);
        // Stops a build whose context disagrees with its host kind, since the kCompat branches
        // below would then test the wrong expectations.
        ASSERT_EQ(ctx->forwardsToHost(), kCompat);
        // Each call returns one pending error, so the loop runs until none is left. Otherwise an
        // error from initialisation would be blamed on the first call of the case.
        while (D::glGetError() != GL_NO_ERROR) {
        }
    }
    // The context is deleted while it is still the current one, and only then is the current
    // pointer cleared. Errors from the deletion are drained so that they don't reach the next case
    // on the shared host context.
    void TearDown() override {
        s_gles->deleteGLESContext(ctx);
        nimbrel::test::setTestCurrentGLESContext(nullptr);
        while (D::glGetError() != GL_NO_ERROR) {
        }
    }

    static inline GLESiface* s_gles = nullptr;
    // Declared before the group, so it is destroyed after it: the share group was built with a
    // pointer to this object.
    GlobalNameSpace globalNameSpace;
    ShareGroupPtr group;
    // A plain pointer, given back through s_gles in TearDown and not by the fixture's destructor.
    GLEScmContext* ctx = nullptr;
};

TEST_F(GLEScmHostTest, RasterStateReachesTheHost) {
    const std::string version = reinterpret_cast<const char*>(gles1::glGetString(GL_VERSION));
    // rfind with position 0 can only match at the start, so the version string needs this prefix
    // and may end in any way.
    EXPECT_EQ(version.rfind("OpenGL ES-CM 1.1", 0), 0u) << version;
    gles1::glViewport(1, 2, 3, 4);
    gles1::glScissor(2, 3, 4, 5);
    GLint box[4] = {};
    // Read from the host, because the translator's getter could answer from its own record even if
    // the call had never been passed on.
    D::glGetIntegerv(GL_VIEWPORT, box);
    EXPECT_EQ(std::vector<GLint>(box, box + 4), (std::vector<GLint>{1, 2, 3, 4}));
    D::glGetIntegerv(GL_SCISSOR_BOX, box);
    EXPECT_EQ(std::vector<GLint>(box, box + 4), (std::vector<GLint>{2, 3, 4, 5}));
    gles1::glViewport(0, 0, 16, 16);
    gles1::glClearColor(1.0f, 0.0f, 1.0f, 1.0f);
    gles1::glClear(GL_COLOR_BUFFER_BIT);
    uint8_t pixel[4] = {};
    // The pixel (3, 3) lies inside the scissor box set above, which covers columns 2 to 5 and rows
    // 3 to 7, so the check holds whether or not the scissor test is on.
    D::glReadPixels(3, 3, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    EXPECT_EQ(std::vector<int>(pixel, pixel + 4), (std::vector<int>{255, 0, 255, 255}));
    // 0x00010000 is 1.0 in 16.16 fixed point.
    gles1::glDepthRangex(0, 0x00010000);
    GLfloat range[2] = {};
    D::glGetFloatv(GL_DEPTH_RANGE, range);
    EXPECT_EQ(range[1], 1.0f);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GLEScmHostTest, TextureParametersAreNotScaled) {
    GLfixed filter = 0;
    gles1::glGetTexParameterxv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filter);
    // The value is an enumerant, so the fixed-point getter has to return it as it is, not shifted
    // left by 16 bits.
    EXPECT_EQ(filter, GL_NEAREST_MIPMAP_LINEAR);
    // The default texture was bound at initialisation: it has a record, with no crop yet.
    GLint crop[4] = {9, 9, 9, 9};
    gles1::glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, crop);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(crop[0], 0);
    // Name 5 was never generated or bound, and asking about it is not an error.
    EXPECT_EQ(gles1::glIsTexture(5), GL_FALSE);
    EXPECT_EQ(gles1::glIsBuffer(5), GL_FALSE);
    GLint count = 0;
    gles1::glGetIntegerv(GL_NUM_COMPRESSED_TEXTURE_FORMATS, &count);
    ASSERT_GT(count, 0);
    // Sized from the count just answered, because both list queries below write that many entries.
    std::vector<GLfixed> formats(static_cast<size_t>(count));
    std::vector<GLint> ints(static_cast<size_t>(count));
    gles1::glGetFixedv(GL_COMPRESSED_TEXTURE_FORMATS, formats.data());
    gles1::glGetIntegerv(GL_COMPRESSED_TEXTURE_FORMATS, ints.data());
    // Unlike texture parameters, state read by glGetFixedv is scaled even when it is a list of
    // enumerants. The shift is done unsigned because a value such as 0x8D64 becomes 0x8D640000,
    // which a signed 32-bit integer can't hold.
    EXPECT_EQ(formats[0], static_cast<GLfixed>(static_cast<uint32_t>(ints[0]) << 16));
    GLint binding = -1;
    gles1::glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &binding);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION));
    // With no buffer bound the query is refused, and the caller's variable must keep its value.
    EXPECT_EQ(binding, -1);
}

// A limit of a GLES-1-only process comes from the GLES 1 record.
TEST_F(GLEScmHostTest, LimitsComeFromTheGles1Record) {
    gles1::glEnable(GL_LIGHT7);
    EXPECT_EQ(gles1::glIsEnabled(GL_LIGHT7), GL_TRUE);
    // The sixth clip plane is a valid name that is merely off, so the answer is GL_FALSE without
    // an error. GL_LIGHT0 + 8 below also gives GL_FALSE, but there the name itself is refused.
    EXPECT_EQ(gles1::glIsEnabled(GL_CLIP_PLANE5), GL_FALSE);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    GLint size = 0;
    gles1::glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
    EXPECT_GE(size, 2048);
    GLint lights = 0;
    gles1::glGetIntegerv(GL_MAX_LIGHTS, &lights);
    EXPECT_EQ(lights, 8);
    EXPECT_EQ(gles1::glIsEnabled(GL_LIGHT0 + 8), GL_FALSE);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
}

TEST_F(GLEScmHostTest, ClearKeepsAPendingHostError) {
    // Sent straight to the host, so the translator first meets the error inside glClear.
    D::glBindTexture(0x1234, 0);  // the host records GL_INVALID_ENUM
    testing::internal::CaptureStderr();
    gles1::glClear(GL_COLOR_BUFFER_BIT);
    const std::string log = testing::internal::GetCapturedStderr();
    // glClear has to read the host's error to log it, and reading clears it on the host. The two
    // checks at the end show that it is still handed to the guest, exactly once.
    EXPECT_NE(log.find("glClear:"), std::string::npos) << log;
    EXPECT_NE(log.find(" GL err 0x500\n"), std::string::npos) << log;
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// One fixed-function setter and the state value that answers it.
struct StateCase {
    // Shown by SCOPED_TRACE, so a failure in the shared loop names its case.
    const char* name;
    std::function<void()> set;
    GLenum pname;
    // The length also sets how many components are compared, for example 3 for a normal and 16 for
    // a matrix.
    std::vector<GLfloat> expected;
    bool color = false;  // integers map the range linearly
};

TEST_F(GLEScmHostTest, EverySetterIsAnsweredInFourTypes) {
    const GLfloat ambient[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    const GLfloat fogColor[4] = {0.5f, 0.25f, 0.0f, 1.0f};
    const GLfloat attenuation[3] = {1.0f, 2.0f, 3.0f};
    // The cases run in order on one context and their state adds up: "matrix mode" selects the
    // projection stack that "projection" and "push" then change. A stack starts at depth 1, so one
    // push gives 2.
    const StateCase cases[] = {
        {"color", [] { gles1::glColor4f(0.5f, 0.25f, 1.0f, 0.0f); }, GL_CURRENT_COLOR,
         {0.5f, 0.25f, 1.0f, 0.0f}, true},
        {"normal", [] { gles1::glNormal3x(0, 0x8000, 0x10000); }, GL_CURRENT_NORMAL,
         {0.0f, 0.5f, 1.0f}, true},
        {"texcoord", [] { gles1::glMultiTexCoord4f(GL_TEXTURE0, 1, 2, 3, 4); },
         GL_CURRENT_TEXTURE_COORDS, {1, 2, 3, 4}},
        {"model ambient", [&] { gles1::glLightModelfv(GL_LIGHT_MODEL_AMBIENT, ambient); },
         GL_LIGHT_MODEL_AMBIENT, {0.25f, 0.5f, 0.75f, 1.0f}, true},
        {"two side", [] { gles1::glLightModelf(GL_LIGHT_MODEL_TWO_SIDE, 1); },
         GL_LIGHT_MODEL_TWO_SIDE, {1}},
        {"fog density", [] { gles1::glFogf(GL_FOG_DENSITY, 0.5f); }, GL_FOG_DENSITY, {0.5f}},
        {"fog start", [] { gles1::glFogx(GL_FOG_START, 0x20000); }, GL_FOG_START, {2}},
        {"fog end", [] { gles1::glFogf(GL_FOG_END, 8); }, GL_FOG_END, {8}},
        {"fog color", [&] { gles1::glFogfv(GL_FOG_COLOR, fogColor); }, GL_FOG_COLOR,
         {0.5f, 0.25f, 0.0f, 1.0f}, true},
        {"fog mode", [] { gles1::glFogx(GL_FOG_MODE, GL_LINEAR); }, GL_FOG_MODE,
         {static_cast<GLfloat>(GL_LINEAR)}},
        {"alpha func", [] { gles1::glAlphaFunc(GL_GREATER, 0.5f); }, GL_ALPHA_TEST_FUNC,
         {static_cast<GLfloat>(GL_GREATER)}},
        {"point size", [] { gles1::glPointSizex(0x40000); }, GL_POINT_SIZE, {4}},
        {"point min", [] { gles1::glPointParameterf(GL_POINT_SIZE_MIN, 1); }, GL_POINT_SIZE_MIN,
         {1}},
        {"point max", [] { gles1::glPointParameterf(GL_POINT_SIZE_MAX, 8); }, GL_POINT_SIZE_MAX,
         {8}},
        {"attenuation",
         [&] { gles1::glPointParameterfv(GL_POINT_DISTANCE_ATTENUATION, attenuation); },
         GL_POINT_DISTANCE_ATTENUATION, {1, 2, 3}},
        {"shade model", [] { gles1::glShadeModel(GL_FLAT); }, GL_SHADE_MODEL,
         {static_cast<GLfloat>(GL_FLAT)}},
        {"logic op", [] { gles1::glLogicOp(GL_XOR); }, GL_LOGIC_OP_MODE,
         {static_cast<GLfloat>(GL_XOR)}},
        {"matrix mode", [] { gles1::glMatrixMode(GL_PROJECTION); }, GL_MATRIX_MODE,
         {static_cast<GLfloat>(GL_PROJECTION)}},
        {"projection",
         [] {
             // Each call multiplies on the right, so the translation is not scaled: the last
             // column stays 1, 2, 3 with 2 on the diagonal. The opposite order would give 2, 4, 6.
             gles1::glTranslatef(1, 2, 3);
             gles1::glScalef(2, 2, 2);
         },
         GL_PROJECTION_MATRIX, {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1}},
        {"push", [] { gles1::glPushMatrix(); }, GL_PROJECTION_STACK_DEPTH, {2}},
        {"lighting", [] { gles1::glEnable(GL_LIGHTING); }, GL_LIGHTING, {1}},
        {"light 1", [] { gles1::glEnable(GL_LIGHT1); }, GL_LIGHT1, {1}},
        {"fog", [] { gles1::glEnable(GL_FOG); }, GL_FOG, {1}},
        {"normalize", [] { gles1::glEnable(GL_NORMALIZE); }, GL_NORMALIZE, {1}},
        {"alpha test", [] { gles1::glEnable(GL_ALPHA_TEST); }, GL_ALPHA_TEST, {1}},
        {"clip plane", [] { gles1::glEnable(GL_CLIP_PLANE2); }, GL_CLIP_PLANE2, {1}},
        {"vertex array", [] { gles1::glEnableClientState(GL_VERTEX_ARRAY); }, GL_VERTEX_ARRAY,
         {1}},
        {"blend", [] { gles1::glEnable(GL_BLEND); }, GL_BLEND, {1}},
        {"tex gen", [] { gles1::glEnable(GL_TEXTURE_GEN_STR_OES); }, GL_TEXTURE_GEN_STR_OES,
         {1}},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        const size_t n = c.expected.size();
        // Sixteen entries, enough for the largest answer here, a matrix.
        GLfloat f[16] = {};
        GLint i[16] = {};
        GLboolean b[16] = {};
        GLfixed x[16] = {};
        gles1::glGetFloatv(c.pname, f);
        gles1::glGetIntegerv(c.pname, i);
        gles1::glGetBooleanv(c.pname, b);
        gles1::glGetFixedv(c.pname, x);
        for (size_t k = 0; k < n; ++k) {
            EXPECT_FLOAT_EQ(f[k], c.expected[k]) << k;
            if (kCompat && c.pname == GL_PROJECTION_MATRIX) {
                // Mesa maps matrix elements onto the integer range; the record rounds them.
            } else if (c.color) {
                // Colours and normals map 1.0 to the largest integer, so 0.25 becomes about
                // 536870912. The tolerance of 256 leaves room for float rounding, since a float
                // keeps only 24 significant bits.
                EXPECT_NEAR(i[k], c.expected[k] * 2147483647.0, 256.0) << k;
            } else {
                // Other values are rounded to the nearest integer, halves away from zero: the fog
                // density of 0.5 is answered as 1.
                EXPECT_EQ(i[k], static_cast<GLint>(std::lround(c.expected[k]))) << k;
            }
            EXPECT_EQ(b[k] != 0, c.expected[k] != 0.0f) << k;
            // Here every value is scaled to 16.16, enumerants such as GL_FLAT included.
            EXPECT_EQ(x[k], floatToFixed(c.expected[k])) << k;
        }
        EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    GLint ref = 0;
    gles1::glGetIntegerv(GL_ALPHA_TEST_REF, &ref);
    // The reference is still 0.5 from the "alpha func" case. 0.5 * 2147483647 is 1073741823.5,
    // which rounds up to 0x40000000.
    EXPECT_EQ(ref, 0x40000000);
    gles1::glAlphaFunc(GL_ALWAYS, 1.0f);
    gles1::glGetIntegerv(GL_ALPHA_TEST_REF, &ref);
    EXPECT_EQ(ref, 0x7FFFFFFF);
    const GLfloat plane[4] = {1, 2, 3, 4};
    // A plane is transformed by the modelview when it is set. The matrix cases above changed only
    // the projection, so the plane comes back as given and its last value 4 reads as 0x40000.
    gles1::glClipPlanef(GL_CLIP_PLANE2, plane);  // under the identity modelview
    GLfixed planeOut[4] = {};
    gles1::glGetClipPlanex(GL_CLIP_PLANE2, planeOut);
    EXPECT_EQ(planeOut[3], 0x40000);
    EXPECT_EQ(gles1::glIsEnabled(GL_LIGHTING), GL_TRUE);
    EXPECT_EQ(gles1::glIsEnabled(GL_TEXTURE_GEN_STR_OES), GL_TRUE);
    gles1::glDisable(GL_LIGHTING);
    EXPECT_EQ(gles1::glIsEnabled(GL_LIGHTING), GL_FALSE);
    gles1::glHint(GL_FOG_HINT, GL_NICEST);
    GLint hint = 0;
    gles1::glGetIntegerv(GL_FOG_HINT, &hint);
    EXPECT_EQ(hint, GL_NICEST);
    gles1::glTexGeniOES(GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_GEN_MODE_OES, GL_NORMAL_MAP_OES);
    GLint gen = 0;
    gles1::glGetTexGenivOES(GL_TEXTURE_GEN_STR_OES, GL_TEXTURE_GEN_MODE_OES, &gen);
    // The compatibility host keeps a mode for each coordinate, so the getter answers whether all
    // of them are set there, not the mode itself.
    EXPECT_EQ(gen, kCompat ? 1 : GL_NORMAL_MAP_OES);  // all three host coordinates set
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // Nothing the host lacks reached it.
    EXPECT_EQ(D::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GLEScmHostTest, HostAnswersEqualTheRecord) {
    if (!kCompat) GTEST_SKIP() << "only a compatibility host keeps fixed-function state";
    // The modelview is built before the light is set, because position and spot direction are
    // transformed by the matrix current at that moment.
    gles1::glMatrixMode(GL_MODELVIEW);
    gles1::glTranslatef(4, 5, 6);
    gles1::glRotatef(30, 1, 1, 0);
    gles1::glScalef(1, 2, 3);
    const GLfloat position[4] = {1, 2, 3, 1};
    const GLfloat direction[3] = {0, 1, -1};
    const GLfloat diffuse[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    gles1::glLightfv(GL_LIGHT2, GL_POSITION, position);
    gles1::glLightfv(GL_LIGHT2, GL_SPOT_DIRECTION, direction);
    gles1::glLightfv(GL_LIGHT2, GL_DIFFUSE, diffuse);
    gles1::glLightf(GL_LIGHT2, GL_SPOT_CUTOFF, 45);
    gles1::glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, diffuse);
    gles1::glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, 64);
    // The matrix mode is still modelview, so this multiplies onto that matrix and not the
    // projection. It comes after the light calls and must not move the stored position.
    gles1::glFrustumf(-1, 1, -1, 1, 1, 10);

    GLfloat host[16] = {};
    D::glGetFloatv(GL_MODELVIEW_MATRIX, host);
    const GLEScmContext::Matrix mv = ctx->modelviewMatrix();
    // Host and record each do their own float arithmetic, so derived values get a tolerance.
    // Cutoff, diffuse and shininess are stored untransformed and are compared exactly.
    for (int k = 0; k < 16; ++k) EXPECT_NEAR(host[k], mv[k], 1e-4f) << k;
    const LightState& light = ctx->lightState(2);
    D::glGetLightfv(GL_LIGHT2, GL_POSITION, host);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(host[k], light.position[k], 1e-4f) << k;
    D::glGetLightfv(GL_LIGHT2, GL_SPOT_DIRECTION, host);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(host[k], light.direction[k], 1e-4f) << k;
    D::glGetLightfv(GL_LIGHT2, GL_SPOT_CUTOFF, host);
    EXPECT_EQ(host[0], light.spotlightCutoffAngle);
    // The material was set for both faces at once; reading the diffuse colour from the back and
    // the shininess from the front checks that both got it.
    D::glGetMaterialfv(GL_BACK, GL_DIFFUSE, host);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(host[k], ctx->materialState().diffuse[k]);
    D::glGetMaterialfv(GL_FRONT, GL_SHININESS, host);
    EXPECT_EQ(host[0], ctx->materialState().specularExponent);
    EXPECT_EQ(D::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GLEScmHostTest, HostileArgumentsAreRefusedOrStored) {
    const GLfloat nan = std::numeric_limits<GLfloat>::quiet_NaN();
    const GLfloat huge = 3.0e38f;
    // One value that is no number, two far outside the fixed-point range, and one ordinary value.
    const GLfloat values[4] = {nan, huge, -huge, 1};
    testing::internal::CaptureStderr();
    // The names just below and just above the eight lights, then both ends of the unsigned range,
    // where an index computed as light - GL_LIGHT0 would wrap or run far past the light array.
    for (GLenum light : {GLenum{GL_LIGHT0 - 1}, GLenum{GL_LIGHT0 + 8}, 0u, 0xFFFFFFFFu}) {
        gles1::glLightfv(light, GL_POSITION, values);
        GLfloat out[4] = {5, 5, 5, 5};
        gles1::glGetLightfv(light, GL_AMBIENT, out);
        GLfixed fixedOut[4] = {5, 5, 5, 5};
        gles1::glGetLightxv(light, GL_AMBIENT, fixedOut);
        // The start value 5 must survive: a refused getter may not write to the caller's array.
        EXPECT_EQ(out[0], 5.0f);
        EXPECT_EQ(fixedOut[0], 5);
        // Three refused calls leave one error, which this read clears. If a second were pending,
        // the GL_INVALID_VALUE check after the loop would fail.
        EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    }
    gles1::glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, nan);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_INVALID_VALUE));
    // Converting NaN or -3.0e38 to an integer type is undefined in C++, so such a mode has to be
    // caught before the cast.
    gles1::glFogf(GL_FOG_MODE, nan);
    gles1::glFogf(GL_FOG_MODE, -huge);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    gles1::glLightModelf(GL_LIGHT_MODEL_TWO_SIDE, nan);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_INVALID_VALUE));
    // Colour components are not range-checked: NaN and the huge values are stored, and only the
    // fixed-point getter has to bring them into range.
    gles1::glLightfv(GL_LIGHT1, GL_DIFFUSE, values);
    GLfixed fixedOut[4] = {};
    gles1::glGetLightxv(GL_LIGHT1, GL_DIFFUSE, fixedOut);
    EXPECT_EQ(fixedOut[0], 0);  // not a number
    EXPECT_EQ(fixedOut[1], 0x7FFFFFFF);
    // The negative side ends at 0x8000FFFF, not at the smallest 32-bit integer.
    EXPECT_EQ(fixedOut[2], static_cast<GLfixed>(0x8000FFFFu));
    gles1::glGetLightxv(GL_LIGHT1, 0x1234, fixedOut);
    gles1::glGetMaterialxv(GL_FRONT, 0xFFFFFFFFu, fixedOut);
    // The cast only reuses the buffer, as both types are 32 bits wide.
    gles1::glGetTexEnviv(GL_TEXTURE_ENV, 0xFFFFFFFFu, reinterpret_cast<GLint*>(fixedOut));
    gles1::glTexGenfOES(GL_TEXTURE_GEN_STR_OES, 0x1234, 1);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    // Arguments that break the usual formulas: an axis of length zero can't be normalised, equal
    // planes make the frustum divide by zero, and the distance from INT32_MIN to INT32_MAX doesn't
    // fit in 32 bits. The matrix read back afterwards is not checked for particular values.
    gles1::glRotatef(nan, 0, 0, 0);
    gles1::glFrustumf(0, 0, 0, 0, 0, 0);
    gles1::glOrthox(INT32_MIN, INT32_MAX, 0, 0, 1, 1);
    GLfixed matrix[16] = {};
    gles1::glGetFixedv(GL_MODELVIEW_MATRIX, matrix);
    gles1::glGetFixedv(GL_PROGRAM_BINARY_FORMATS, matrix);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    // The refused calls up to the next check share one error flag, so a failure there doesn't say
    // which of them was accepted.
    gles1::glGetFixedv(0xFFFFFFFFu, matrix);
    gles1::glMultiTexCoord4f(0xFFFFFFFFu, 1, 1, 1, 1);
    gles1::glActiveTexture(GL_TEXTURE0 + 4);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    gles1::glClientActiveTexture(GL_TEXTURE0 - 1);
    gles1::glPixelStorei(GL_UNPACK_ROW_LENGTH, 4);
    EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    gles1::glPointParameterf(GL_POINT_SIZE_MIN, -1);
    gles1::glPointSize(-huge);
    // Checked only where the translator's record answers; on a compatibility host the result of
    // these sizes is left open.
    if (!kCompat) {
        EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_INVALID_VALUE));
    }
    const GLfloat plane[4] = {huge, nan, -huge, 0};
    gles1::glClipPlanef(GL_CLIP_PLANE0 + 100, plane);
    GLfloat planeOut[4] = {7, 7, 7, 7};
    if (!kCompat) {
        // The name is far outside the clip planes, and the 7 in the caller's array has to stay.
        gles1::glGetClipPlanef(0xFFFFFFFFu, planeOut);
        EXPECT_EQ(planeOut[0], 7.0f);
        EXPECT_EQ(gles1::glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    }
    // Ends the capture begun at the top and drops the log. The checks in between use EXPECT, not
    // ASSERT, so a failure can't return early and leave stderr captured.
    testing::internal::GetCapturedStderr();
    // Errors that the compatibility branch left unchecked are drained through the translator,
    // which clears its own flag as well.
    while (gles1::glGetError() != GL_NO_ERROR) {
    }
}

}  // namespace
