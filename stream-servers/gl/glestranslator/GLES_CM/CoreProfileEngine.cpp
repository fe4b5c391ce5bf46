// The fixed-function engine: GLES 1.1 transform, per-vertex lighting, texture coordinate
// generation, four texture units with their environments (combiners included), fog, alpha
// test, user clip planes and points, as one generated program.
#include "stream-servers/gl/glestranslator/GLES_CM/CoreProfileEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmTextures.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESpointer.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"

using D = GLDispatch;

namespace {

// The shader sources below write the unit count as a literal 4 in their array sizes and spell out
// one block per unit, so this constant cannot be changed without editing them as well.
constexpr int kUnits = CoreProfileEngine::kUnits;

// Uniform slots.
enum Uniform {
    // The values index Program::loc, Program::uploaded and kUniformNames alike. kSampler2D comes
    // straight after the named uniforms and so equals their number, 39; the 2D samplers take 39 to
    // 42 and the cube samplers 43 to 46. A new uniform has to go before kSampler2D.
    kProjection, kModelview, kModelviewInvTr, kTextureMatrix, kUnitMode, kUnitCombine,
    kUnitSrcRgb, kUnitSrcAlpha, kUnitOpRgb, kUnitOpAlpha, kUnitScale, kUnitEnvColor,
    kLightingFlags, kMaterialAmbient, kMaterialDiffuse, kMaterialSpecular, kMaterialEmissive,
    kMaterialShininess, kSceneAmbient, kLightEnables, kLightAmbients, kLightDiffuses,
    kLightSpeculars, kLightPositions, kLightDirections, kLightSpots, kLightAttenuations,
    kFogMode, kFogParams, kFogColor, kAlphaFunc, kAlphaRef, kClipMask, kClipPlanes, kPointRange,
    kPointAttenuation, kPointSprite, kPointViewport, kLogicOpScale, kSampler2D, kSamplerCube = kSampler2D + kUnits,
    kUniformCount = kSamplerCube + kUnits,
};

// Kept in the order of the enum above. A misspelt name is not an error at build time: its location
// comes back as -1 and needsUpload then drops the value silently.
const char* const kUniformNames[] = {
    "projection", "modelview", "modelview_invtr", "texture_matrix", "unit_mode",
    "unit_combine", "unit_src_rgb", "unit_src_alpha", "unit_op_rgb", "unit_op_alpha",
    "unit_scale", "unit_env_color", "lighting_flags", "material_ambient", "material_diffuse",
    "material_specular", "material_emissive", "material_shininess", "light_model_scene_ambient",
    "light_enables", "light_ambients", "light_diffuses", "light_speculars", "light_positions",
    "light_directions", "light_spots", "light_attenuations", "fog_mode", "fog_params",
    "fog_color", "alpha_func", "alpha_ref", "clip_mask", "clip_planes", "point_range",
    "point_attenuation", "point_sprite", "point_viewport", "logic_op_scale",
};
// Catches a slot added without a name, or the reverse. Two names swapped still pass, and each
// would receive the other's value.
static_assert(sizeof(kUniformNames) / sizeof(kUniformNames[0]) == kSampler2D);

// Does not compile alone: buildProgram puts the version line and the #defines in front and
// replaces QUALIFIER with "flat" or nothing. A uniform that the chosen #if branches do not use has
// no location, and its upload is skipped. Lighting is computed in eye space, with the viewer
// looking along the z axis: directional() takes the light's xyz as a direction, while positional()
// divides by w, so a light with w = 0 must not be sent there. Texture generation needs the
// transformed normal too, even with lighting off.
const char kVertexBody[] = R"(
in vec4 pos;
in vec3 normal;
in vec4 color;
in float pointsize;
in vec4 texcoord0;
in vec4 texcoord1;
in vec4 texcoord2;
in vec4 texcoord3;
uniform mat4 projection;
uniform mat4 modelview;
uniform mat4 modelview_invtr;
uniform mat4 texture_matrix[4];
uniform ivec4 unit_mode[4];
uniform int lighting_flags;
uniform vec4 material_ambient;
uniform vec4 material_diffuse;
uniform vec4 material_specular;
uniform vec4 material_emissive;
uniform float material_shininess;
uniform vec4 light_model_scene_ambient;
uniform int light_enables[8];
uniform vec4 light_ambients[8];
uniform vec4 light_diffuses[8];
uniform vec4 light_speculars[8];
uniform vec4 light_positions[8];
uniform vec3 light_directions[8];
uniform vec3 light_spots[8];
uniform vec3 light_attenuations[8];
uniform vec2 point_range;
uniform vec3 point_attenuation;
uniform vec4 point_viewport;
out vec4 pos_varying;
QUALIFIER out vec4 front_color;
QUALIFIER out vec4 back_color;
out vec4 tc0;
out vec4 tc1;
out vec4 tc2;
out vec4 tc3;

// One light's contribution from its unit direction l, scaled by its attenuation and spot factor;
// the program sums those of the enabled lights (LIGHT_TERMS), each light through the function
// of its kind.
vec3 shade(int i, vec3 n, vec3 l, float factor, vec4 ma, vec4 md) {
    float ndl = max(dot(n, l), 0.0);
    vec3 contribution = ma.rgb * light_ambients[i].rgb + ndl * md.rgb * light_diffuses[i].rgb;
    if (ndl > 0.0) {
        float ndh = max(dot(n, normalize(l + vec3(0.0, 0.0, 1.0))), 0.0);
        float f = material_shininess == 0.0 ? 1.0 : (ndh > 0.0 ? pow(ndh, material_shininess) : 0.0);
        contribution += f * material_specular.rgb * light_speculars[i].rgb;
    }
    return factor * contribution;
}

vec3 directional(int i, vec3 n, vec4 ma, vec4 md) {
    return shade(i, n, normalize(light_positions[i].xyz), 1.0, ma, md);
}

vec3 positional(int i, vec3 n, vec3 eye, vec4 ma, vec4 md, bool spotlight) {
    vec4 p = light_positions[i];
    vec3 d = p.xyz / p.w - eye;
    float dist = length(d);
    vec3 l = d / dist;
    vec3 k = light_attenuations[i];
    float factor = 1.0 / (k.x + k.y * dist + k.z * dist * dist);
    if (spotlight) {
        vec3 spot = light_spots[i];
        float s = dot(-l, normalize(light_directions[i]));
        factor *= s < spot.y ? 0.0 : (spot.x == 0.0 ? 1.0 : pow(s, spot.x));
    }
    return shade(i, n, l, factor, ma, md);
}

vec4 lit(vec3 n, vec3 eye, vec4 vcolor) {
#if COLOR_MATERIAL
    vec4 ma = vcolor;
    vec4 md = vcolor;
#else
    vec4 ma = material_ambient;
    vec4 md = material_diffuse;
#endif
    vec3 c = material_emissive.rgb + ma.rgb * light_model_scene_ambient.rgb + LIGHT_TERMS;
    return vec4(clamp(c, 0.0, 1.0), clamp(md.a, 0.0, 1.0));
}

vec4 texcoordOf(int u, int gen, bool plain, vec4 t, vec3 eye, vec3 n) {
    if (gen == 1) t = vec4(reflect(normalize(eye), n), 1.0);
    else if (gen == 2) t = vec4(n, 1.0);
    return plain ? t : texture_matrix[u] * t;
}

void main() {
    vec4 eye = modelview * pos;
    pos_varying = eye;
    vec3 n = mat3(modelview_invtr) * normal;
    if ((lighting_flags & 4) != 0) n = normalize(n);
#if UNIT0
    tc0 = texcoordOf(0, TEXGEN0, PLAIN_TEXTURE0, texcoord0, eye.xyz, n);
#endif
#if UNIT1
    tc1 = texcoordOf(1, TEXGEN1, PLAIN_TEXTURE1, texcoord1, eye.xyz, n);
#endif
#if UNIT2
    tc2 = texcoordOf(2, TEXGEN2, PLAIN_TEXTURE2, texcoord2, eye.xyz, n);
#endif
#if UNIT3
    tc3 = texcoordOf(3, TEXGEN3, PLAIN_TEXTURE3, texcoord3, eye.xyz, n);
#endif
#if LIGHTING
    front_color = lit(n, eye.xyz, color);
#if TWO_SIDED
    back_color = lit(-n, eye.xyz, color);
#else
    back_color = front_color;
#endif
#else
    front_color = color;
    back_color = color;
#endif
#if POINTS
    float d = length(eye.xyz);
    float k = point_attenuation.x + point_attenuation.y * d + point_attenuation.z * d * d;
    float size = pointsize * (k > 0.0 ? inversesqrt(k) : 1.0);
    size = clamp(size, point_range.x, point_range.y);
#if ROUND_POINTS
    // A plain point that is not smoothed covers a whole number of pixels, at least one.
    size = max(floor(size + 0.5), 1.0);
#endif
    gl_PointSize = size;
#endif
    gl_Position = projection * eye;
#if ROUND_POINTS
    // Its centre is put where no pixel centre lies on its edges: an odd width on
    // floor(x) + 1/2, an even one on floor(x + 1/2), in window coordinates (point_viewport holds
    // the viewport's x, y and half its width and height). A centre stays inside the clip volume
    // the vertex was in.
    if (gl_Position.w > 0.0 && point_viewport.z > 0.0 && point_viewport.w > 0.0) {
        vec2 half_size = point_viewport.zw;
        vec2 window = gl_Position.xy / gl_Position.w * half_size + (point_viewport.xy + half_size);
        vec2 centre = mod(size, 2.0) == 1.0 ? floor(window) + 0.5 : floor(window + 0.5);
        vec2 ndc = (centre - (point_viewport.xy + half_size)) / half_size;
        gl_Position.xy = clamp(ndc, -1.0, 1.0) * gl_Position.w;
    }
#endif
}
)";

// Declarations and helpers up to, but not including, main(), whose opening buildProgram adds
// together with frag_color. texels[] is global because a combiner may name another unit's texture
// as its source: 0x84C2 reads texels[2]. For that reason all the units are sampled before the
// first environment runs. The results of GL_COMBINE are scaled first and clamped afterwards, so
// 0.4 at scale 2 gives 0.8 and 0.7 gives 1.0.
const char kFragmentHead[] = R"(
in vec4 pos_varying;
QUALIFIER in vec4 front_color;
QUALIFIER in vec4 back_color;
in vec4 tc0;
in vec4 tc1;
in vec4 tc2;
in vec4 tc3;
uniform ivec4 unit_mode[4];
uniform ivec4 unit_combine[4];
uniform ivec3 unit_src_rgb[4];
uniform ivec3 unit_src_alpha[4];
uniform ivec3 unit_op_rgb[4];
uniform ivec3 unit_op_alpha[4];
uniform vec2 unit_scale[4];
uniform vec4 unit_env_color[4];
uniform ivec2 fog_mode;
uniform vec3 fog_params;
uniform vec4 fog_color;
uniform int alpha_func;
uniform float alpha_ref;
uniform int clip_mask;
uniform vec4 clip_planes[6];
uniform int point_sprite;
uniform vec4 logic_op_scale;
uniform sampler2D tex0;
uniform sampler2D tex1;
uniform sampler2D tex2;
uniform sampler2D tex3;
uniform samplerCube texcube0;
uniform samplerCube texcube1;
uniform samplerCube texcube2;
uniform samplerCube texcube3;

vec4 texels[4];

vec4 source(int src, int u, vec4 cs, vec4 prev, vec4 prim) {
    if (src == 0x1702) return cs;            // GL_TEXTURE
    if (src == 0x8576) return unit_env_color[u];  // GL_CONSTANT
    if (src == 0x8577) return prim;          // GL_PRIMARY_COLOR
    if (src == 0x8578) return prev;          // GL_PREVIOUS
    if (src >= 0x84C0 && src <= 0x84C3) return texels[src - 0x84C0];
    return prev;
}

vec3 operandRgb(int op, vec4 v) {
    if (op == 0x0301) return vec3(1.0) - v.rgb;  // GL_ONE_MINUS_SRC_COLOR
    if (op == 0x0302) return vec3(v.a);          // GL_SRC_ALPHA
    if (op == 0x0303) return vec3(1.0 - v.a);    // GL_ONE_MINUS_SRC_ALPHA
    return v.rgb;
}

float operandAlpha(int op, vec4 v) { return op == 0x0303 ? 1.0 - v.a : v.a; }

vec3 combineRgb(int f, vec3 a0, vec3 a1, vec3 a2) {
    if (f == 0x1E01) return a0;                        // GL_REPLACE
    if (f == 0x2100) return a0 * a1;                   // GL_MODULATE
    if (f == 0x0104) return a0 + a1;                   // GL_ADD
    if (f == 0x8574) return a0 + a1 - 0.5;             // GL_ADD_SIGNED
    if (f == 0x8575) return a0 * a2 + a1 * (1.0 - a2); // GL_INTERPOLATE
    if (f == 0x84E7) return a0 - a1;                   // GL_SUBTRACT
    return vec3(4.0 * dot(a0 - 0.5, a1 - 0.5));        // GL_DOT3_RGB(A)
}

float combineAlpha(int f, float a0, float a1, float a2) {
    if (f == 0x1E01) return a0;
    if (f == 0x2100) return a0 * a1;
    if (f == 0x0104) return a0 + a1;
    if (f == 0x8574) return a0 + a1 - 0.5;
    if (f == 0x8575) return a0 * a2 + a1 * (1.0 - a2);
    if (f == 0x84E7) return a0 - a1;
    return a0;
}

// unit_mode: x = 1 for a 2D texture, 2 for a cube map; y = environment mode; z = texture base
// format: 0 alpha, 1 luminance, 2 luminance-alpha, 3 RGB, 4 RGBA.
vec4 environment(int u, int mode, int format, vec4 cf, vec4 cs, vec4 prim) {
    bool hasColor = format != 0;
    bool hasAlpha = format == 0 || format == 2 || format == 4;
    if (mode == 0x1E01) return vec4(hasColor ? cs.rgb : cf.rgb, hasAlpha ? cs.a : cf.a);
    if (mode == 0x2101) {  // GL_DECAL
        return vec4(format >= 3 ? mix(cf.rgb, cs.rgb, cs.a) : cf.rgb, cf.a);
    }
    if (mode == 0x0BE2) {  // GL_BLEND
        return vec4(hasColor ? mix(cf.rgb, unit_env_color[u].rgb, cs.rgb) : cf.rgb, cf.a * cs.a);
    }
    if (mode == 0x0104) return vec4(clamp(hasColor ? cf.rgb + cs.rgb : cf.rgb, 0.0, 1.0), cf.a * cs.a);
    if (mode == 0x8570) {  // GL_COMBINE
        ivec3 sr = unit_src_rgb[u];
        ivec3 sa = unit_src_alpha[u];
        ivec3 orgb = unit_op_rgb[u];
        ivec3 oa = unit_op_alpha[u];
        vec3 rgb = combineRgb(unit_combine[u].x,
                              operandRgb(orgb.x, source(sr.x, u, cs, cf, prim)),
                              operandRgb(orgb.y, source(sr.y, u, cs, cf, prim)),
                              operandRgb(orgb.z, source(sr.z, u, cs, cf, prim)));
        float a = combineAlpha(unit_combine[u].y,
                               operandAlpha(oa.x, source(sa.x, u, cs, cf, prim)),
                               operandAlpha(oa.y, source(sa.y, u, cs, cf, prim)),
                               operandAlpha(oa.z, source(sa.z, u, cs, cf, prim)));
        if (unit_combine[u].x == 0x86AF) a = rgb.r;  // GL_DOT3_RGBA
        return clamp(vec4(rgb * unit_scale[u].x, a * unit_scale[u].y), 0.0, 1.0);
    }
    return vec4(hasColor ? cf.rgb * cs.rgb : cf.rgb, cf.a * cs.a);  // GL_MODULATE
}

// The alpha test compares in 8-bit fixed point, the precision in which the colour buffer keeps
// alpha: alpha_ref holds the reference in it already.
bool alphaPasses(float alpha) {
    float a = floor(clamp(alpha, 0.0, 1.0) * 255.0 + 0.5);
    if (alpha_func == 0x0200) return false;
    if (alpha_func == 0x0201) return a < alpha_ref;
    if (alpha_func == 0x0202) return a == alpha_ref;
    if (alpha_func == 0x0203) return a <= alpha_ref;
    if (alpha_func == 0x0204) return a > alpha_ref;
    if (alpha_func == 0x0205) return a != alpha_ref;
    if (alpha_func == 0x0206) return a >= alpha_ref;
    return true;
}

#if LOGIC_OP
// The logic op on the colour buffer's fixed-point values of the source and the destination
// (logic_op_scale: 2^bits - 1 per channel). The opcode's low four bits say which of the
// pairings s & d, s & ~d, ~s & d and ~s & ~d the result keeps.
vec4 logicOp(vec4 src, vec4 dst) {
    uvec4 s = uvec4(floor(clamp(src, 0.0, 1.0) * logic_op_scale + 0.5));
    uvec4 d = uvec4(floor(clamp(dst, 0.0, 1.0) * logic_op_scale + 0.5));
    uvec4 r = uvec4(0u);
    if ((LOGIC_OPCODE & 1) != 0) r |= s & d;
    if ((LOGIC_OPCODE & 2) != 0) r |= s & ~d;
    if ((LOGIC_OPCODE & 4) != 0) r |= ~s & d;
    if ((LOGIC_OPCODE & 8) != 0) r |= ~s & ~d;
    return vec4(r & uvec4(logic_op_scale)) / logic_op_scale;
}
#endif
)";

// The sampling and environment of one unit, with the unit's names filled in.
std::string unitCode(int u) {
    // Each @ stands for the unit's number: for unit 2 the text tests UNIT2 and samples tex2 or
    // texcube2. A unit that is off still stores a zero texel, since a combiner of another unit may
    // read it. The 2D lookup divides by w itself, taking 1 for a w of 0, which makes projective
    // texture matrices work.
    std::string code = R"(
#if UNIT@
    {
        vec4 t = tc@;
#if POINTS
        if ((point_sprite & (1 << @)) != 0) t = vec4(gl_PointCoord, 0.0, 1.0);
#endif
#if CUBE@
        texels[@] = TEXTURE(texcube@, t.xyz);
#else
        texels[@] = TEXTURE(tex@, t.xy / (t.w == 0.0 ? 1.0 : t.w));
#endif
    }
#else
    texels[@] = vec4(0.0);
#endif
)";
    // Works for a single digit, so for units 0 to 9.
    const std::string digit(1, static_cast<char>('0' + u));
    // Each search starts at the beginning again; it ends because the digit put in contains no @.
    for (size_t at; (at = code.find('@')) != std::string::npos;) code.replace(at, 1, digit);
    return code;
}

// The order is that of the GL pipeline: clip planes, the units' environments in a chain where each
// takes the previous result, fog, alpha test, logic op. Fog changes rgb and leaves alpha to the
// alpha test. In linear fog with start 10 and end 20, a fragment at depth 12.5 gets f = (20 -
// 12.5) / 10 = 0.75 and keeps three quarters of its colour. The clip planes are compared with the
// eye-space position, so they have to be given in eye coordinates.
const char kFragmentTail[] = R"(
#if CLIP
    for (int i = 0; i < 6; ++i) {
        if ((clip_mask & (1 << i)) != 0 && dot(clip_planes[i], pos_varying) < 0.0) discard;
    }
#endif
#if TWO_SIDED
    vec4 prim = gl_FrontFacing ? front_color : back_color;
#else
    vec4 prim = front_color;
#endif
    vec4 c = prim;
#if UNIT0
    c = environment(0, ENV_MODE0, ENV_FORMAT0, c, texels[0], prim);
#endif
#if UNIT1
    c = environment(1, ENV_MODE1, ENV_FORMAT1, c, texels[1], prim);
#endif
#if UNIT2
    c = environment(2, ENV_MODE2, ENV_FORMAT2, c, texels[2], prim);
#endif
#if UNIT3
    c = environment(3, ENV_MODE3, ENV_FORMAT3, c, texels[3], prim);
#endif
#if FOG
    float z = abs(pos_varying.z / pos_varying.w);
    float f;
    if (fog_mode.y == 0x0800) f = exp(-fog_params.x * z);
    else if (fog_mode.y == 0x0801) f = exp(-(fog_params.x * z) * (fog_params.x * z));
    else f = (fog_params.z - z) / (fog_params.z - fog_params.y);
    c.rgb = mix(fog_color.rgb, c.rgb, clamp(f, 0.0, 1.0));
#endif
#if ALPHA_TEST
    if (!alphaPasses(c.a)) discard;
#endif
#if LOGIC_OP
    c = logicOp(c, FRAG_OUT);
#endif
    FRAG_OUT = c;
}
)";

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, because an empty one is found at any position.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Colours and normals of integer types are fractions of their range; GL_FIXED is 16.16.
bool normalized(GLenum arrayType, GLenum type) {
    // The byte 255 in a colour array thus reads as 1.0, while a GL_SHORT 3 in a position or
    // texture coordinate stays 3.0. GL_FIXED has its scale in the type, 65536 being 1.0, and needs
    // no flag.
    return (arrayType == GL_COLOR_ARRAY || arrayType == GL_NORMAL_ARRAY) && type != GL_FLOAT &&
           type != GL_FIXED;
}

// Any type other than byte and short counts as 4 bytes. draw() calls this before it looks at
// whether there are indices; without them the result is not used.
uint64_t indexBytesOf(GLenum type) {
    return type == GL_UNSIGNED_BYTE ? 1 : type == GL_UNSIGNED_SHORT ? 2 : 4;
}

// Types not listed are taken as 4 bytes wide, as GL_FLOAT and GL_FIXED are. A narrower type has to
// be added here, or the element size, the default stride and the number of bytes read from the
// guest's array all come out too large.
int bytesPerComponent(GLenum type) {
    switch (type) {
        case GL_BYTE:
        case GL_UNSIGNED_BYTE: return 1;
        case GL_SHORT:
        case GL_UNSIGNED_SHORT:
        case GL_HALF_FLOAT_OES: return 2;
        default: return 4;
    }
}

}  // namespace

// Builds the matrix that transforms normals, by cofactors. Where the modelview doubles x, the
// result halves it, which keeps normals perpendicular to their surface. Until the last loop inv
// holds the adjugate, the inverse before division by the determinant. All reads of m come before
// the first write to out, so both may be the same array.
void CoreProfileEngine::inverseTranspose(const GLfloat* m, GLfloat* out) {
    GLfloat inv[16];
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] +
             m[9] * m[7] * m[14] + m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] -
             m[8] * m[7] * m[14] - m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] +
             m[8] * m[7] * m[13] + m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] -
              m[8] * m[6] * m[13] - m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] -
             m[9] * m[3] * m[14] - m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] +
             m[8] * m[3] * m[14] + m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] -
             m[8] * m[3] * m[13] - m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] +
              m[8] * m[2] * m[13] + m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] +
             m[5] * m[3] * m[14] + m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] -
             m[4] * m[3] * m[14] - m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] +
              m[4] * m[3] * m[13] + m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] -
              m[4] * m[2] * m[13] - m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] -
             m[5] * m[3] * m[10] - m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] +
             m[4] * m[3] * m[10] + m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] -
              m[4] * m[3] * m[9] - m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] +
              m[4] * m[2] * m[9] + m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    // Expands the determinant with four of the cofactors already at hand.
    const GLfloat det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    if (det == 0.0f) {
        // A singular matrix has no inverse. The identity is given instead, which passes normals
        // through unchanged and avoids a division by zero; elements 0, 5, 10 and 15 are the
        // diagonal.
        for (int i = 0; i < 16; ++i) out[i] = i % 5 == 0 ? 1.0f : 0.0f;
        return;
    }
    for (int r = 0; r < 4; ++r) {
        // The swapped indices do the transposing: inv[1] lands in out[4].
        for (int c = 0; c < 4; ++c) out[c * 4 + r] = inv[r * 4 + c] / det;
    }
}

namespace {

// The numbers are a contract with environment() in the fragment shader, which derives hasColor and
// hasAlpha from them, and they have to fit the three bits the program key gives them. GL_LUMINANCE
// gives 1, colour without alpha, so GL_REPLACE keeps the incoming alpha. Formats not listed are
// treated as RGBA.
int formatClass(GLenum format) {
    switch (format) {
        case GL_ALPHA: return 0;
        case GL_LUMINANCE: return 1;
        case GL_LUMINANCE_ALPHA: return 2;
        case GL_RGB:
        case GL_RGB8_OES:
        case GL_RGB565_OES: return 3;
        default: return 4;
    }
}

}  // namespace

// Makes GL calls, so the host context has to be current. There is one vertex buffer per attribute
// location, indexed by location in draw(), so that an array's upload does not disturb the others.
CoreProfileEngine::CoreProfileEngine(GLEScmContext* context, bool onGles)
    : m_ctx(context), m_onGles(onGles) {
    D::glGenVertexArrays(1, &m_vao);
    D::glGenBuffers(static_cast<GLsizei>(m_buffers.size()), m_buffers.data());
    D::glGenBuffers(1, &m_elementBuffer);
    // A desktop core profile takes point sizes from the program only when asked to.
    if (!m_onGles) D::glEnable(0x8642);  // GL_PROGRAM_POINT_SIZE
}

// The same host context has to be current here as well: the deletions are GL calls, and vertex
// array objects are not shared between contexts.
CoreProfileEngine::~CoreProfileEngine() {
    for (auto& [key, program] : m_programs) {
        if (program.program) D::glDeleteProgram(program.program);
    }
    if (m_vao) D::glDeleteVertexArrays(1, &m_vao);
    D::glDeleteBuffers(static_cast<GLsizei>(m_buffers.size()), m_buffers.data());
    if (m_elementBuffer) D::glDeleteBuffers(1, &m_elementBuffer);
}

// Tells whether a value has to be sent, and already records it as held when it says yes. The
// caller must therefore upload after a true result, or the record and the program drift apart and
// later draws skip a value the host never got. Values are compared as raw bytes per program, since
// uniforms belong to the program.
bool CoreProfileEngine::needsUpload(Program& program, int slot, const void* value,
                                    size_t bytes) {
    if (program.loc[slot] < 0) return false;
    std::vector<unsigned char>& held = program.uploaded[static_cast<size_t>(slot)];
    // A slot of a new program holds no bytes, so its first value goes out even when it is all
    // zeros.
    if (held.size() == bytes && std::memcmp(held.data(), value, bytes) == 0) return false;
    const auto* begin = static_cast<const unsigned char*>(value);
    held.assign(begin, begin + bytes);
    return true;
}

// Finds or builds the program for a key, with a shortcut for the common case of the same key as
// last time. m_lastProgram keeps an address inside m_programs, so the entries have to stay where
// they are when the container grows.
CoreProfileEngine::Program& CoreProfileEngine::programFor(const Key& key) {
    if (m_lastProgram && m_lastKey == key) return *m_lastProgram;
    auto it = m_programs.find(key);
    if (it == m_programs.end()) {
        it = m_programs.emplace(key, Program{}).first;
        buildProgram(it->second, key);
    }
    m_lastKey = key;
    m_lastProgram = &it->second;
    return it->second;
}

// Turns the key into #defines, assembles and links both stages, and fixes what stays the same for
// the program's lifetime: attribute locations, uniform locations and sampler units. State that
// changes the shader text has to be part of the key, otherwise two states would share one program.
// The bits are read here as setupUniforms packs them, so both have to be changed together.
void CoreProfileEngine::buildProgram(Program& program, const Key& programKey) {
    const uint64_t key = programKey.bits;
    const bool logicOp = (key & kKeyLogicOp) != 0;
    // GLSL ES has no default float precision in fragment shaders. The int line matters too:
    // unit_mode is declared in both stages, whose default int precisions differ, and a shared
    // uniform has to have one precision for the program to link.
    std::string header = m_onGles ? "precision highp float;\nprecision highp int;\n" : "";
    // The program is specialised to the state that changes what it computes.
    const std::pair<const char*, uint64_t> switches[] = {
        {"LIGHTING", kKeyLighting}, {"TWO_SIDED", kKeyTwoSided},
        {"COLOR_MATERIAL", kKeyColorMaterial}, {"UNIT0", kKeyUnit0},
        {"UNIT1", kKeyUnit0 << 1}, {"UNIT2", kKeyUnit0 << 2}, {"UNIT3", kKeyUnit0 << 3},
        {"FOG", kKeyFog}, {"ALPHA_TEST", kKeyAlphaTest}, {"CLIP", kKeyClip},
        {"POINTS", kKeyPoints}, {"ROUND_POINTS", kKeyRoundPoints}, {"LOGIC_OP", kKeyLogicOp},
    };
    // A switch that is off is defined as 0 rather than left out, because GLSL does not take an
    // undefined name in #if as 0.
    for (const auto& [name, bit] : switches) {
        header += std::string("#define ") + name + ((key & bit) ? " 1\n" : " 0\n");
    }
    for (int u = 0; u < kUnits; ++u) {
        // One byte per unit from bit 32 up: the mode in bits 0 to 2, the format class in bits 3 to
        // 5, reflection map in bit 6, normal map in bit 7. GL_REPLACE with an RGB texture and no
        // generation is 1 + 3 * 8 = 0x19, which unit 1 keeps in bits 40 to 47.
        const uint32_t bits = static_cast<uint32_t>(key >> (32 + 8 * u)) & 0xFF;
        // The order has to match the numbers setupUniforms assigns to the modes. The std::min
        // below keeps the spare values 6 and 7 inside the table.
        static const GLenum kModes[] = {GL_MODULATE, GL_REPLACE, GL_DECAL, GL_BLEND, GL_ADD,
                                        GL_COMBINE};
        const std::string n = std::to_string(u);
        // CUBE is tested by #if and so has to be a number, while PLAIN_TEXTURE is passed to
        // texcoordOf as an argument and has to be a GLSL bool.
        header += "#define ENV_MODE" + n + " " + std::to_string(kModes[std::min(bits & 7u, 5u)]) +
                  "\n#define ENV_FORMAT" + n + " " + std::to_string((bits >> 3) & 7u) +
                  "\n#define TEXGEN" + n + " " + std::to_string((bits >> 6) & 1u ? 1 : (bits >> 7) & 1u ? 2 : 0) +
                  "\n#define CUBE" + n + ((key & (kKeyCube0 << u)) ? " 1\n" : " 0\n") +
                  "#define PLAIN_TEXTURE" + n +
                  ((programKey.shape & (kShapePlainTexture0 << u)) ? " true\n" : " false\n");
    }
    // The sum of the enabled lights is written out as calls, so the shader has no loop and no test
    // per light. With light 0 directional and light 2 a spot it reads "directional(0, n, ma, md) +
    // positional(2, n, eye, ma, md, true)".
    std::string terms;
    for (int i = 0; i < 8; ++i) {
        if (!(key & (kKeyLight0 << i))) continue;
        if (!terms.empty()) terms += " + ";
        const std::string light = std::to_string(i);
        // Multiplication binds before the shift: each light has two neighbouring bits, so those of
        // light 3 are moved by 6.
        if (!(programKey.shape & (kShapePositional0 << 2 * i))) {
            terms += "directional(" + light + ", n, ma, md)";
        } else {
            const bool spot = (programKey.shape & (kShapeSpot0 << 2 * i)) != 0;
            terms += "positional(" + light + ", n, eye, ma, md, " + (spot ? "true)" : "false)");
        }
    }
    // Without an enabled light a zero vector keeps the expression in lit() valid.
    header += "#define LIGHT_TERMS " + (terms.empty() ? std::string("vec3(0.0)") : terms) + "\n";
    header += "#define LOGIC_OPCODE " + std::to_string((key >> kKeyLogicOpShift) & 0xF) + "\n";
    const std::string version = m_onGles ? "#version 300 es\n" : "#version 330 core\n";
    // The qualifier goes into both stages, since an interpolation qualifier has to agree between
    // an output and the input it feeds.
    const std::string qualifier = (key & kKeyFlat) ? "flat" : "";
    // The version line has to come first in GLSL, ahead of the defines.
    std::string vs = version + header + replaceAll(kVertexBody, "QUALIFIER", qualifier);
    // A logic op reads the colour buffer's value in the program (only on a GLES host, whose
    // own pipeline has no logic op).
    std::string fs = version +
                     (logicOp ? "#extension GL_EXT_shader_framebuffer_fetch : require\n" : "") +
                     header + replaceAll(kFragmentHead, "QUALIFIER", qualifier) +
                     (logicOp ? "inout vec4 frag_color;\n" : "out vec4 frag_color;\n") +
                     "void main() {\n";
    // The sampling code of all units comes before the tail with its environments, so texels[] is
    // complete when a combiner reads it.
    for (int u = 0; u < kUnits; ++u) fs += unitCode(u);
    fs += replaceAll(kFragmentTail, "FRAG_OUT", "frag_color");
    // The parenthesis in the pattern keeps the PLAIN_TEXTURE defines and the GL_TEXTURE comment as
    // they are.
    fs = replaceAll(fs, "TEXTURE(", "texture(");
    const GLuint vertexShader = m_ctx->compileBlitShader(GL_VERTEX_SHADER, vs.c_str());
    const GLuint fragmentShader = m_ctx->compileBlitShader(GL_FRAGMENT_SHADER, fs.c_str());
    const GLuint p = D::glCreateProgram();
    D::glAttachShader(p, vertexShader);
    D::glAttachShader(p, fragmentShader);
    const char* const attributes[] = {"pos", "normal", "color", "pointsize",
                                      "texcoord0", "texcoord1", "texcoord2", "texcoord3"};
    // Locations take effect at the next link, so they are bound before it. The order of the list
    // has to match kPosition, kNormal, kColor, kPointSize and kTexCoord0 onwards. As the programs
    // all share these locations, array setups and constant attribute values stay valid when the
    // program changes.
    for (GLuint i = 0; i < 8; ++i) D::glBindAttribLocation(p, i, attributes[i]);
    D::glLinkProgram(p);
    GLint linked = GL_FALSE;
    D::glGetProgramiv(p, GL_LINK_STATUS, &linked);
    // Deleting only marks the shaders: they live on while attached and go with the program.
    D::glDeleteShader(vertexShader);
    D::glDeleteShader(fragmentShader);
    if (!linked) {
        char log[1024] = {};
        D::glGetProgramInfoLog(p, sizeof(log), nullptr, log);
        fprintf(stderr, "%s: error: the fixed-function program did not link: %s\n",
                "CoreProfileEngine", log);
    }
    // Stored whether or not the link succeeded, so a key that fails is reported once and not
    // compiled again at the next draw.
    program.program = p;
    // The plain name of an array gives the location of its element 0, from which setupUniforms
    // uploads the whole array. Samplers are left out, as they are set once below.
    for (int i = 0; i < kSampler2D; ++i) {
        program.loc[i] = D::glGetUniformLocation(p, kUniformNames[i]);
    }
    // glUniform1i acts on the current program, so the new one is made current for the sampler
    // setup and the previous one put back.
    GLint current = 0;
    D::glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    D::glUseProgram(p);
    for (int u = 0; u < kUnits; ++u) {
        const std::string name2d = "tex" + std::to_string(u);
        const std::string nameCube = "texcube" + std::to_string(u);
        // A unit that is compiled out, or samples the other texture type, has location -1 here,
        // which GL ignores without an error.
        D::glUniform1i(D::glGetUniformLocation(p, name2d.c_str()), u);
        // Cube maps are sampled from units of their own: one unit holds one sampler type.
        D::glUniform1i(D::glGetUniformLocation(p, nameCube.c_str()), kUnits + u);
    }
    D::glUseProgram(static_cast<GLuint>(current));
}

// Reads the texture units, decides whether the last draw's state still holds, otherwise picks the
// program and uploads the values it lacks. With drawTex the vertices are in clip coordinates
// already: the matrices become identities, and lighting, flat shading, fog, clip planes, cube maps
// and texture generation are left out, while the alpha test and the logic op still apply. The
// program is current on return. The caller has to finish with endDraw(), because blending may be
// suspended.
void CoreProfileEngine::setupUniforms(bool drawTex, GLenum mode) {
    GLEScmContext* ctx = m_ctx;
    static const GLfloat kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const GLEScmContext::Matrix projection = ctx->projectionMatrix();
    const GLEScmContext::Matrix modelview = ctx->modelviewMatrix();
    GLfloat textureMatrices[kUnits][16];
    GLint unitMode[kUnits][4] = {};
    GLint unitCombine[kUnits][4] = {};
    // Units without a texture keep zeros: their program reads none of their values.
    GLint srcRgb[kUnits][3] = {}, srcAlpha[kUnits][3] = {}, opRgb[kUnits][3] = {},
          opAlpha[kUnits][3] = {};
    GLfloat scale[kUnits][2] = {}, envColor[kUnits][4] = {};
    GLint sprite = 0;
    const bool sprites = ctx->isEnabled(GL_POINT_SPRITE_OES);
    bool movedUnit = false;  // the host's active unit, left for a cube map's binding
    for (int u = 0; u < kUnits; ++u) {
        const GLEScmContext::Matrix m = ctx->textureMatrixOfUnit(u);
        std::memcpy(textureMatrices[u], drawTex ? kIdentity : m.data(), sizeof(kIdentity));
        const bool cube = ctx->isTextureTargetEnabledOnUnit(u, GL_TEXTURE_CUBE_MAP);
        const bool tex2d = ctx->isTextureTargetEnabledOnUnit(u, GL_TEXTURE_2D);
        // A cube map wins over a 2D texture enabled on the same unit.
        const GLenum target = cube && !drawTex ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D;
        if (tex2d || (cube && !drawTex)) {
            const uint64_t key = ctx->getTextureLocalName(
                target, ctx->getBoundTextureOfUnit(GL_TEXTURE0 + u, target));
            TextureData* rec = translator::gles1::getTextureData(ctx, key);
            // The same test on the texture's size as in drawTexOES, so that the program samples
            // the units for which coordinates were computed. An ordinary draw keeps the unit even
            // without a record and treats it as RGBA.
            if (!drawTex || (rec && rec->width && rec->height)) {
                unitMode[u][0] = target == GL_TEXTURE_CUBE_MAP ? 2 : 1;
                unitMode[u][2] = formatClass(rec ? rec->internalFormat : GL_RGBA);
            }
            if (unitMode[u][0] == 2 && ctx->shareGroup()) {
                movedUnit = true;
                // The cube samplers read from host units kUnits and up, so the texture is bound
                // there a second time: the one of unit 1 goes to host unit 5.
                D::glActiveTexture(GL_TEXTURE0 + kUnits + u);
                D::glBindTexture(GL_TEXTURE_CUBE_MAP,
                                 ctx->shareGroup()->getGlobalName(NamedObjectType::TEXTURE, key));
            }
        }
        if (!unitMode[u][0]) continue;
        if (!drawTex && ctx->isTexGenEnabledOnUnit(u)) {
            const GLint gen = ctx->textureGenModeOfUnit(u);
            // 1 and 2 are the numbers texcoordOf tests; they travel to the shader through the key
            // as TEXGEN.
            unitMode[u][3] = gen == GL_REFLECTION_MAP_OES ? 1 : gen == GL_NORMAL_MAP_OES ? 2 : 0;
        }
        // The environment's defaults, then what the unit's record holds, in one pass.
        unitMode[u][1] = GL_MODULATE;
        unitCombine[u][0] = unitCombine[u][1] = GL_MODULATE;
        // The defaults of GLES 1.1 for the three combiner arguments. Settings that the record does
        // not contain keep these values.
        const GLint defaultSrc[3] = {GL_TEXTURE, GL_PREVIOUS, GL_CONSTANT};
        const GLint defaultOpRgb[3] = {GL_SRC_COLOR, GL_SRC_COLOR, GL_SRC_ALPHA};
        for (int k = 0; k < 3; ++k) {
            srcRgb[u][k] = srcAlpha[u][k] = defaultSrc[k];
            opRgb[u][k] = defaultOpRgb[k];
            opAlpha[u][k] = GL_SRC_ALPHA;
        }
        scale[u][0] = scale[u][1] = 1.0f;
        for (const auto& [pname, value] : ctx->texEnvOfUnit(u)) {
            switch (pname) {
                case GL_TEXTURE_ENV_MODE: unitMode[u][1] = value.asInt(0); break;
                case GL_COMBINE_RGB: unitCombine[u][0] = value.asInt(0); break;
                case GL_COMBINE_ALPHA: unitCombine[u][1] = value.asInt(0); break;
                // The enums of the three sources follow one another, so the difference is the
                // argument's index: GL_SRC2_RGB gives 2. The cases below rely on the same.
                case GL_SRC0_RGB:
                case GL_SRC1_RGB:
                case GL_SRC2_RGB: srcRgb[u][pname - GL_SRC0_RGB] = value.asInt(0); break;
                case GL_SRC0_ALPHA:
                case GL_SRC1_ALPHA:
                case GL_SRC2_ALPHA: srcAlpha[u][pname - GL_SRC0_ALPHA] = value.asInt(0); break;
                case GL_OPERAND0_RGB:
                case GL_OPERAND1_RGB:
                case GL_OPERAND2_RGB: opRgb[u][pname - GL_OPERAND0_RGB] = value.asInt(0); break;
                case GL_OPERAND0_ALPHA:
                case GL_OPERAND1_ALPHA:
                case GL_OPERAND2_ALPHA:
                    opAlpha[u][pname - GL_OPERAND0_ALPHA] = value.asInt(0);
                    break;
                case GL_RGB_SCALE: scale[u][0] = value.asFloat(0); break;
                case GL_ALPHA_SCALE: scale[u][1] = value.asFloat(0); break;
                case GL_TEXTURE_ENV_COLOR:
                    for (int k = 0; k < 4; ++k) envColor[u][k] = value.asFloat(k);
                    break;
                default: break;
            }
        }
        // Bit u tells unit u's sampling code to use gl_PointCoord in place of the texture
        // coordinate. It takes both the global sprite switch and the unit's own setting.
        if (sprites && ctx->pointSpriteCoordReplace(u)) sprite |= 1 << u;
    }
    // The guest's active unit is put back, as later texture calls of the context would otherwise
    // act on a cube unit.
    if (movedUnit) D::glActiveTexture(GL_TEXTURE0 + ctx->getActiveTextureUnit());

    // A draw that follows the last one with no entry point between them, with the same
    // textures in use, has that draw's state: its program holds every value already. (The
    // textures of the share group were looked at above: other contexts may change them.)
    const uint64_t serial = ctx->entrySerial();
    const bool points = mode == GL_POINTS;
    // The serial has to be exactly one further: after a draw at 41, a draw at 42 qualifies and one
    // at 43 does not. A draw with a logic op is excluded because endDraw() has switched blending
    // back on, and only the full path below suspends it again.
    if (m_lastProgram && m_lastState.serial + 1 == serial && m_lastState.drawTex == drawTex &&
        m_lastState.points == points && !m_lastState.logicOp &&
        std::memcmp(m_lastState.unitMode, unitMode, sizeof(unitMode)) == 0) {
        // Moved on so that the next draw of an unbroken run qualifies too.
        m_lastState.serial = serial;
        m_lastUniformUploads = 0;
        GLint current = 0;
        D::glGetIntegerv(GL_CURRENT_PROGRAM, &current);
        // The program may have been replaced by a blit since, so the host is asked rather than
        // trusted to hold it.
        if (static_cast<GLuint>(current) != m_lastProgram->program) {
            D::glUseProgram(m_lastProgram->program);
        }
        return;
    }

    // The program for this state.
    const bool lighting = !drawTex && ctx->isEnabled(GL_LIGHTING);
    uint64_t key = 0;
    // Holds what selects a cheaper variant of the code, such as an identity texture matrix or a
    // light without position. It is part of the key next to the bits, since it changes the shader
    // text as well.
    uint32_t shape = 0;
    GLint lightsOn[8] = {};
    for (int u = 0; u < kUnits; ++u) {
        // Lets the shader skip the multiplication. The comparison is exact, so a matrix that is
        // nearly the identity is still applied.
        if (std::memcmp(textureMatrices[u], kIdentity, sizeof(kIdentity)) == 0) {
            shape |= kShapePlainTexture0 << u;
        }
    }
    if (!drawTex && ctx->getShadeModel() == GL_FLAT) key |= kKeyFlat;
    if (lighting) {
        key |= kKeyLighting;
        if (ctx->lightModelState().twoSided) key |= kKeyTwoSided;
        if (ctx->isEnabled(GL_COLOR_MATERIAL)) key |= kKeyColorMaterial;
        for (int i = 0; i < 8; ++i) {
            lightsOn[i] = ctx->isEnabled(GL_LIGHT0 + i) ? 1 : 0;
            if (!lightsOn[i]) continue;
            key |= kKeyLight0 << i;
            const LightState& light = ctx->lightState(i);
            // A light with w = 0 gets neither shape bit and goes through directional(), which
            // applies no attenuation and no spot factor.
            if (light.position[3] == 0.0f) continue;
            shape |= kShapePositional0 << 2 * i;
            // 180 degrees is GL's value for a light that shines in all directions.
            if (light.spotlightCutoffAngle != 180.0f) shape |= kShapeSpot0 << 2 * i;
        }
    }
    for (int u = 0; u < kUnits; ++u) {
        if (!unitMode[u][0]) continue;
        key |= kKeyUnit0 << u;
        if (unitMode[u][0] == 2) key |= kKeyCube0 << u;
        uint64_t mode = 0;
        // The numbers are indices into kModes in buildProgram. A mode not listed becomes 0,
        // GL_MODULATE.
        switch (unitMode[u][1]) {
            case GL_REPLACE: mode = 1; break;
            case GL_DECAL: mode = 2; break;
            case GL_BLEND: mode = 3; break;
            case GL_ADD: mode = 4; break;
            case GL_COMBINE: mode = 5; break;
            default: mode = 0; break;
        }
        const uint64_t gen = unitMode[u][3] == 1 ? 0x40 : unitMode[u][3] == 2 ? 0x80 : 0;
        // The operands are 64 bits wide, which shifts of 32 and more require. GL_DECAL with an
        // RGBA texture and a normal map is 2 + 4 * 8 + 0x80 = 0xA2, placed in bits 32 to 39 for
        // unit 0.
        key |= (mode | static_cast<uint64_t>(unitMode[u][2]) << 3 | gen) << (32 + 8 * u);
    }
    const bool fog = !drawTex && ctx->isEnabled(GL_FOG);
    if (fog) key |= kKeyFog;
    const bool alphaTest = ctx->isEnabled(GL_ALPHA_TEST);
    if (alphaTest) key |= kKeyAlphaTest;
    GLint clipMask = 0;
    for (int i = 0; i < GLEScmContext::kMaxClipPlanes && !drawTex; ++i) {
        if (ctx->isEnabled(GL_CLIP_PLANE0 + i)) clipMask |= 1 << i;
    }
    // One bit for all planes: which of them are on is a uniform, so switching a plane while
    // another is on needs no new program.
    if (clipMask) key |= kKeyClip;
    if (mode == GL_POINTS) {
        key |= kKeyPoints;
        // Sprites keep their derived size; plain points that are not smoothed are rounded.
        if (!ctx->isEnabled(GL_POINT_SMOOTH) && !sprites) key |= kKeyRoundPoints;
    }
    const bool logicOpOn = m_onGles && ctx->isEnabled(GL_COLOR_LOGIC_OP);
    // 0 also when the logic op is on but is GL_COPY, or when the host cannot do it. logicOpOn
    // stays true in those cases, so blending is still suspended below.
    const uint64_t logicOp = logicOpOn ? logicOpKey() : 0;
    key |= logicOp;
    // Both halves of the key are complete from here on; a bit set later would not reach the
    // program.
    Program& program = programFor(Key{key, shape});
    // Only a change of program reaches the host: the host's current program is asked for, as
    // the context's blits use programs of their own between draws.
    GLint current = 0;
    D::glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    if (static_cast<GLuint>(current) != program.program) D::glUseProgram(program.program);
    const GLint* loc = program.loc;
    m_lastUniformUploads = 0;
    // Uploads `value` to uniform `slot` when the program does not hold it already.
    auto putBytes = [&](int slot, const void* value, size_t bytes, auto upload) {
        if (!needsUpload(program, slot, value, bytes)) return;
        upload(loc[slot]);
        ++m_lastUniformUploads;
    };
    // Compares and sends the whole object, so it has to be given an array or a scalar. For a
    // pointer the address would be compared instead of the data, which is why the matrices below
    // go through putBytes.
    auto put = [&](int slot, const auto& value, auto upload) {
        putBytes(slot, &value, sizeof(value), upload);
    };

    const GLfloat* const projectionValue = drawTex ? kIdentity : projection.data();
    const GLfloat* const modelviewValue = drawTex ? kIdentity : modelview.data();
    putBytes(kProjection, projectionValue, sizeof(kIdentity),
             [&](GLint l) { D::glUniformMatrix4fv(l, 1, GL_FALSE, projectionValue); });
    putBytes(kModelview, modelviewValue, sizeof(kIdentity),
             [&](GLint l) { D::glUniformMatrix4fv(l, 1, GL_FALSE, modelviewValue); });
    // A program with neither lighting nor texture generation does not use the matrix, and the
    // inversion is then saved.
    if (loc[kModelviewInvTr] >= 0) {
        GLfloat identity[16];
        std::memcpy(identity, kIdentity, sizeof(identity));
        // The inverse is kept with the modelview it was made from and computed anew when that
        // differs. Draws with drawTex use the identity and leave the kept one alone.
        if (!drawTex && (!m_inverted || modelview != m_inverseOf)) {
            inverseTranspose(modelview.data(), m_inverse.data());
            m_inverseOf = modelview;
            m_inverted = true;
        }
        const GLfloat* invtr = drawTex ? identity : m_inverse.data();
        putBytes(kModelviewInvTr, invtr, sizeof(identity),
                 [&](GLint l) { D::glUniformMatrix4fv(l, 1, GL_FALSE, invtr); });
    }
    put(kTextureMatrix, textureMatrices, [&](GLint l) {
        D::glUniformMatrix4fv(l, kUnits, GL_FALSE, &textureMatrices[0][0]);
    });
    put(kUnitMode, unitMode, [&](GLint l) { D::glUniform4iv(l, kUnits, &unitMode[0][0]); });
    put(kUnitCombine, unitCombine, [&](GLint l) { D::glUniform4iv(l, kUnits, &unitCombine[0][0]); });
    put(kUnitSrcRgb, srcRgb, [&](GLint l) { D::glUniform3iv(l, kUnits, &srcRgb[0][0]); });
    put(kUnitSrcAlpha, srcAlpha, [&](GLint l) { D::glUniform3iv(l, kUnits, &srcAlpha[0][0]); });
    put(kUnitOpRgb, opRgb, [&](GLint l) { D::glUniform3iv(l, kUnits, &opRgb[0][0]); });
    put(kUnitOpAlpha, opAlpha, [&](GLint l) { D::glUniform3iv(l, kUnits, &opAlpha[0][0]); });
    put(kUnitScale, scale, [&](GLint l) { D::glUniform2fv(l, kUnits, &scale[0][0]); });
    put(kUnitEnvColor, envColor, [&](GLint l) { D::glUniform4fv(l, kUnits, &envColor[0][0]); });

    // Lighting.
    GLint flags = 0;
    if (lighting) flags |= 1;
    if (ctx->isEnabled(GL_COLOR_MATERIAL)) flags |= 2;
    // 4 makes the shader normalise the transformed normal. Rescaling is served in the same way:
    // under a uniform scale of 2 a unit normal comes out with length 0.5, and normalising restores
    // 1 just as rescaling would.
    if (ctx->isEnabled(GL_NORMALIZE) || ctx->isEnabled(GL_RESCALE_NORMAL)) flags |= 4;
    if (ctx->lightModelState().twoSided) flags |= 8;
    put(kLightingFlags, flags, [&](GLint l) { D::glUniform1i(l, flags); });
    // With lighting off these values are not refreshed. That is enough, because a program built
    // without LIGHTING does not read them, and each program keeps its own record of what it holds.
    if (lighting) {
        const MaterialState& material = ctx->materialState();
        put(kMaterialAmbient, material.ambient,
            [&](GLint l) { D::glUniform4fv(l, 1, material.ambient); });
        put(kMaterialDiffuse, material.diffuse,
            [&](GLint l) { D::glUniform4fv(l, 1, material.diffuse); });
        put(kMaterialSpecular, material.specular,
            [&](GLint l) { D::glUniform4fv(l, 1, material.specular); });
        put(kMaterialEmissive, material.emissive,
            [&](GLint l) { D::glUniform4fv(l, 1, material.emissive); });
        put(kMaterialShininess, material.specularExponent,
            [&](GLint l) { D::glUniform1f(l, material.specularExponent); });
        const auto& sceneAmbient = ctx->lightModelState().color;
        put(kSceneAmbient, sceneAmbient, [&](GLint l) { D::glUniform4fv(l, 1, sceneAmbient); });
        const GLint* const enables = lightsOn;
        GLfloat ambients[8][4] = {}, diffuses[8][4] = {}, speculars[8][4] = {},
                positions[8][4] = {};
        GLfloat directions[8][3] = {}, spots[8][3] = {}, attenuations[8][3] = {};
        // Lights that are off keep zeros: the program leaves them out.
        for (int i = 0; i < 8; ++i) {
            if (!enables[i]) continue;
            const LightState& light = ctx->lightState(i);
            std::memcpy(ambients[i], light.ambient, sizeof(ambients[i]));
            std::memcpy(diffuses[i], light.diffuse, sizeof(diffuses[i]));
            std::memcpy(speculars[i], light.specular, sizeof(speculars[i]));
            // The shader subtracts the eye-space vertex from the position without transforming it,
            // so the light's position has to be in eye coordinates in the state already. The same
            // goes for the direction.
            std::memcpy(positions[i], light.position, sizeof(positions[i]));
            std::memcpy(directions[i], light.direction, sizeof(directions[i]));
            const GLfloat cutoff = light.spotlightCutoffAngle;
            spots[i][0] = light.spotlightExponent;
            // The shader compares a dot product of unit vectors, so the angle is sent as its
            // cosine: a cutoff of 60 degrees gives 0.5, and a vertex whose dot product is 0.4 lies
            // outside the cone and gets no light.
            spots[i][1] = std::cos(cutoff * 3.14159265358979f / 180.0f);
            spots[i][2] = cutoff == 180.0f ? 1.0f : 0.0f;
            // Constant, linear and quadratic terms, read as k.x + k.y * d + k.z * d * d. With 1, 0
            // and 0.25 a vertex at distance 2 gets 1 / (1 + 1) = half the light.
            attenuations[i][0] = light.attenuationConst;
            attenuations[i][1] = light.attenuationLinear;
            attenuations[i][2] = light.attenuationQuadratic;
        }
        put(kLightEnables, lightsOn, [&](GLint l) { D::glUniform1iv(l, 8, enables); });
        put(kLightAmbients, ambients, [&](GLint l) { D::glUniform4fv(l, 8, &ambients[0][0]); });
        put(kLightDiffuses, diffuses, [&](GLint l) { D::glUniform4fv(l, 8, &diffuses[0][0]); });
        put(kLightSpeculars, speculars, [&](GLint l) { D::glUniform4fv(l, 8, &speculars[0][0]); });
        put(kLightPositions, positions, [&](GLint l) { D::glUniform4fv(l, 8, &positions[0][0]); });
        put(kLightDirections, directions,
            [&](GLint l) { D::glUniform3fv(l, 8, &directions[0][0]); });
        put(kLightSpots, spots, [&](GLint l) { D::glUniform3fv(l, 8, &spots[0][0]); });
        put(kLightAttenuations, attenuations,
            [&](GLint l) { D::glUniform3fv(l, 8, &attenuations[0][0]); });
    }

    if (fog) {
        const FogState& state = ctx->fogState();
        const GLint fogMode[2] = {1, static_cast<GLint>(state.mode)};
        // The order is fixed by the shader, which reads density from x, start from y and end from
        // z.
        const GLfloat fogParams[3] = {state.density, state.start, state.end};
        put(kFogMode, fogMode, [&](GLint l) { D::glUniform2iv(l, 1, fogMode); });
        put(kFogParams, fogParams, [&](GLint l) { D::glUniform3fv(l, 1, fogParams); });
        put(kFogColor, state.color, [&](GLint l) { D::glUniform4fv(l, 1, state.color); });
    }

    const RasterFixedState& raster = ctx->rasterFixedState();
    const GLint alphaFunc = alphaTest ? static_cast<GLint>(raster.alphaFunc)
                                      : static_cast<GLint>(GL_ALWAYS);
    // Rounded in the way the shader rounds the fragment's alpha, so that equal values compare
    // equal: 0.5 becomes 127.5 and then 128 on both sides, and GL_EQUAL passes.
    const GLfloat alphaRef = std::round(std::clamp(raster.alphaRef, 0.0f, 1.0f) * 255.0f);
    put(kAlphaFunc, alphaFunc, [&](GLint l) { D::glUniform1i(l, alphaFunc); });
    put(kAlphaRef, alphaRef, [&](GLint l) { D::glUniform1f(l, alphaRef); });
    put(kClipMask, clipMask, [&](GLint l) { D::glUniform1i(l, clipMask); });
    // Planes that are off are sent along, and the mask keeps the shader from testing them.
    if (clipMask) {
        put(kClipPlanes, raster.clipPlanes,
            [&](GLint l) { D::glUniform4fv(l, 6, &raster.clipPlanes[0][0]); });
    }
    const GLfloat pointRange[2] = {std::max(raster.pointSizeMin, 0.0f),
                                   std::max(raster.pointSizeMax, 0.0f)};
    put(kPointRange, pointRange, [&](GLint l) { D::glUniform2fv(l, 1, pointRange); });
    put(kPointAttenuation, raster.pointDistanceAttenuation,
        [&](GLint l) { D::glUniform3fv(l, 1, raster.pointDistanceAttenuation); });
    put(kPointSprite, sprite, [&](GLint l) { D::glUniform1i(l, sprite); });
    // The viewport as corner and half size: 0, 0, 640, 480 is sent as 0, 0, 320, 240. The shader
    // uses it to place the centre of a point in window coordinates: at size 3 and window x 100.3
    // the centre moves to 100.5, so the edges fall on 99 and 102 and cover three whole pixels.
    if (key & kKeyRoundPoints) {
        GLint viewport[4] = {};
        ctx->getViewport(viewport);
        const GLfloat window[4] = {static_cast<GLfloat>(viewport[0]),
                                   static_cast<GLfloat>(viewport[1]),
                                   static_cast<GLfloat>(viewport[2]) / 2.0f,
                                   static_cast<GLfloat>(viewport[3]) / 2.0f};
        put(kPointViewport, window, [&](GLint l) { D::glUniform4fv(l, 1, window); });
    }
    if (logicOp) {
        // The logic op works in the colour buffer's own precision.
        GLfloat scale[4];
        const GLenum names[4] = {GL_RED_BITS, GL_GREEN_BITS, GL_BLUE_BITS, GL_ALPHA_BITS};
        // Asked from the host's current framebuffer, whose depth can differ from draw to draw. An
        // RGB565 buffer gives scales of 31, 63 and 31, and 255 for the alpha it does not have.
        for (int k = 0; k < 4; ++k) {
            GLint bits = 0;
            D::glGetIntegerv(names[k], &bits);
            // A channel the buffer lacks keeps nothing: any scale does.
            scale[k] = bits > 0 && bits < 24 ? static_cast<GLfloat>((1u << bits) - 1) : 255.0f;
        }
        put(kLogicOpScale, scale, [&](GLint l) { D::glUniform4fv(l, 1, scale); });
    }
    // Recorded last, when program and uniforms are in place, for the comparison at the next draw.
    m_lastState.serial = serial;
    m_lastState.drawTex = drawTex;
    m_lastState.points = points;
    m_lastState.logicOp = logicOpOn;
    std::memcpy(m_lastState.unitMode, unitMode, sizeof(unitMode));
    // Blending, which the logic op replaces (GL_COPY included), is off for the draw.
    if (logicOpOn && ctx->isEnabled(GL_BLEND)) {
        // Switched off on the host alone; the context's own GL_BLEND state is untouched. The flag
        // tells endDraw() to undo it.
        D::glDisable(GL_BLEND);
        m_blendSuspended = true;
    }
}

// Gives the key bits of the current logic op, or 0 when the draw needs no special program: for
// GL_COPY, whose result is the source itself, and on hosts without framebuffer fetch. The warning
// for the latter is printed once per engine.
uint64_t CoreProfileEngine::logicOpKey() {
    if (!m_ctx->getCaps()->shaderFramebufferFetch) {
        if (!m_loggedNoLogicOp) {
            m_loggedNoLogicOp = true;
            fprintf(stderr,
                    "%s: warning: the host cannot read the colour buffer in a shader; GLES 1 "
                    "logic ops draw as GL_COPY\n",
                    "CoreProfileEngine");
        }
        return 0;
    }
    const GLenum opcode = m_ctx->rasterFixedState().logicOp;
    if (opcode == GL_COPY) return 0;
    // The 16 opcodes are consecutive from GL_CLEAR, and the low four bits serve as a truth table
    // in the shader. GL_XOR is 6, so it keeps s & ~d (2) and ~s & d (4).
    return kKeyLogicOp | static_cast<uint64_t>((opcode - GL_CLEAR) & 0xF) << kKeyLogicOpShift;
}

// Has to follow each draw prepared by setupUniforms. It leaves the default vertex array bound and
// lifts the suspension of blending, if there was one.
void CoreProfileEngine::endDraw() {
    D::glBindVertexArray(0);
    if (m_blendSuspended) {
        D::glEnable(GL_BLEND);
        m_blendSuspended = false;
    }
}

// The enable flag belongs to the bound vertex array, so the one the draw uses has to be bound.
// drawClientArrays keeps track of that flag itself and calls setConstantValue directly.
void CoreProfileEngine::setConstantAttribute(GLuint location, GLenum arrayType, int unit) {
    D::glDisableVertexAttribArray(location);
    setConstantValue(location, arrayType, unit);
}

// Gives an attribute without an array the context's current value. Current values belong to the
// host context and not to a vertex array, so one record in m_constants serves both draw paths. A
// type without such a value, GL_VERTEX_ARRAY among them, is left alone.
void CoreProfileEngine::setConstantValue(GLuint location, GLenum arrayType, int unit) {
    std::array<GLfloat, 4> value;
    switch (arrayType) {
        case GL_NORMAL_ARRAY: {
            const TypedGLValue& n = m_ctx->currentNormal();
            value = {n.asFloat(0), n.asFloat(1), n.asFloat(2), 1.0f};
            break;
        }
        case GL_COLOR_ARRAY: {
            const TypedGLValue& c = m_ctx->currentColor();
            value = {c.asFloat(0), c.asFloat(1), c.asFloat(2), c.asFloat(3)};
            break;
        }
        case GL_POINT_SIZE_ARRAY_OES:
            // The shader's pointsize is a single float and takes the first component.
            value = {m_ctx->rasterFixedState().pointSize, 0.0f, 0.0f, 1.0f};
            break;
        case GL_TEXTURE_COORD_ARRAY: {
            const auto& t = m_ctx->currentTexCoords(unit);
            value = {t[0], t[1], t[2], t[3]};
            break;
        }
        default: return;
    }
    // The host keeps an attribute's current value from draw to draw.
    if (m_constantSet[location] && m_constants[location] == value) return;
    m_constantSet[location] = true;
    m_constants[location] = value;
    D::glVertexAttrib4f(location, value[0], value[1], value[2], value[3]);
}

// Copies one guest array into its buffer and points the attribute at it. The vertex at `first`, or
// the first gathered one, becomes element 0 of the buffer, so the draw that follows has to start
// at 0. With gather, `first` and vertexCount are not used.
void CoreProfileEngine::setupArray(GLuint location, GLuint buffer, GLenum arrayType,
                                   const GLESpointer* record, GLint first, GLsizei vertexCount,
                                   const std::vector<uint32_t>* gather) {
    const GLint size = record->getSize();
    const GLenum type = record->getType();
    const uint64_t element = static_cast<uint64_t>(size) * bytesPerComponent(type);
    // A stride of 0 means tightly packed in GL: three GL_SHORT components advance by 6 bytes.
    uint64_t stride = record->getStride() ? static_cast<uint64_t>(record->getStride()) : element;
    const auto* data = static_cast<const unsigned char*>(record->getData());
    D::glBindBuffer(GL_ARRAY_BUFFER, buffer);
    uint64_t bytes = 0;
    if (gather) {
        // Only the vertices the indices name, in their order, packed.
        m_gathered.resize(gather->size() * element);
        // With the indices 5, 900, 5 the vertices land at places 0, 1 and 2; a repeated index is
        // copied again.
        for (size_t i = 0; i < gather->size(); ++i) {
            std::memcpy(&m_gathered[i * element], data + (*gather)[i] * stride, element);
        }
        bytes = m_gathered.size();
        // The packed copy has lost the gaps of the guest's array, so its stride is the bare
        // element.
        stride = element;
        D::glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(bytes), m_gathered.data(),
                        GL_STREAM_DRAW);
    } else {
        // The draw's caller has checked that these bytes lie inside the array's data.
        bytes = (static_cast<uint64_t>(vertexCount) - 1) * stride + element;
        D::glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(bytes),
                        data + static_cast<uint64_t>(first) * stride, GL_STREAM_DRAW);
    }
    m_lastUpload += bytes;
    m_lastCopy += bytes;
    // The null pointer is an offset of 0 into the buffer bound above.
    enableArray(location, size, type, normalized(arrayType, type), static_cast<GLsizei>(stride),
                nullptr);
}

// Writes into whichever vertex array is bound and ties the attribute to the buffer bound to
// GL_ARRAY_BUFFER at this moment, so both have to be bound beforehand.
void CoreProfileEngine::enableArray(GLuint location, GLint size, GLenum type, bool normalized,
                                    GLsizei stride, const void* pointer) {
    // A draw from an array may leave the attribute's current value undefined.
    m_constantSet[location] = false;
    D::glEnableVertexAttribArray(location);
    D::glVertexAttribPointer(location, size, type, normalized ? GL_TRUE : GL_FALSE, stride,
                             pointer);
}

namespace {

// The GLES 1.x arrays and the attribute locations they feed.
struct Slot {
    GLenum type;
    GLuint location;
    // Passed along for the arrays of all types, but of the values read in setConstantValue only
    // texture coordinates differ by unit.
    int unit;
};
// Both draw paths walk the whole table and give each location either its array or its constant
// value, so nothing set for an earlier draw leaks into the next. Texture coordinates appear four
// times, once per unit.
constexpr Slot kSlotsOfArrays[] = {
    {GL_VERTEX_ARRAY, CoreProfileEngine::kPosition, 0},
    {GL_NORMAL_ARRAY, CoreProfileEngine::kNormal, 0},
    {GL_COLOR_ARRAY, CoreProfileEngine::kColor, 0},
    {GL_POINT_SIZE_ARRAY_OES, CoreProfileEngine::kPointSize, 0},
    {GL_TEXTURE_COORD_ARRAY, CoreProfileEngine::kTexCoord0, 0},
    {GL_TEXTURE_COORD_ARRAY, CoreProfileEngine::kTexCoord0 + 1, 1},
    {GL_TEXTURE_COORD_ARRAY, CoreProfileEngine::kTexCoord0 + 2, 2},
    {GL_TEXTURE_COORD_ARRAY, CoreProfileEngine::kTexCoord0 + 3, 3},
};

}  // namespace

// The draw path on a GLES host, which reads client memory directly, so the engine copies nothing.
// `first` and the indices go to the host unchanged, unlike in the buffer path of draw(), where the
// copied data starts at 0.
void CoreProfileEngine::drawClientArrays(GLenum mode, GLint first, GLsizei count,
                                         GLsizei vertexCount, GLenum indexType,
                                         const void* indices) {
    // The default vertex array takes client memory: the host reads from the guest's arrays (or
    // a buffer's copy) and indices only the elements the draw names, which the context has
    // checked against their data. The buffer bindings are 0 for the draw.
    D::glBindVertexArray(0);
    // Asked after the default vertex array is bound, because the element array binding belongs to
    // the vertex array.
    GLint arrayBuffer = 0, elementBuffer = 0;
    D::glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBuffer);
    D::glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &elementBuffer);
    // With a buffer bound, the host would take the pointers given below as offsets into it. The
    // same holds for the indices and the element buffer.
    if (arrayBuffer) D::glBindBuffer(GL_ARRAY_BUFFER, 0);
    if (elementBuffer && indices) D::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    for (const Slot& slot : kSlotsOfArrays) {
        const GLESpointer* record = m_ctx->arrayRecord(slot.type, slot.unit);
        // The default vertex array is the engine's alone: what it holds is known.
        ClientArray& held = m_clientArrays[slot.location];
        if (!record || !record->isEnabled()) {
            // On first use nothing is known about the location, so it is disabled explicitly once.
            if (!held.known || held.enabled) {
                D::glDisableVertexAttribArray(slot.location);
                held = ClientArray{true, false};
            }
            setConstantValue(slot.location, slot.type, slot.unit);
            continue;
        }
        const GLint size = record->getSize();
        const GLenum type = record->getType();
        const uint64_t element = static_cast<uint64_t>(size) * bytesPerComponent(type);
        const uint64_t stride = record->getStride() ? static_cast<uint64_t>(record->getStride())
                                                    : element;
        // Counts the bytes the host reads itself; m_lastCopy does not grow, as nothing is copied
        // here.
        m_lastUpload += (static_cast<uint64_t>(vertexCount) - 1) * stride + element;
        // Describes where and how to read, not the data. A guest that rewrites its array behind
        // the same pointer is served correctly, since the host reads the memory at the draw.
        const ClientArray wanted{true, true, record->getData(), size, type, record->getStride(),
                                 normalized(slot.type, type)};
        // Needed even when the pointer setup is unchanged, because the draw from the array itself
        // may disturb the current value.
        m_constantSet[slot.location] = false;
        if (held == wanted) continue;
        if (!held.known || !held.enabled) D::glEnableVertexAttribArray(slot.location);
        D::glVertexAttribPointer(slot.location, size, type, wanted.normalized ? GL_TRUE : GL_FALSE,
                                 wanted.stride, wanted.pointer);
        held = wanted;
    }
    if (indices) {
        m_lastUpload += static_cast<uint64_t>(count) * indexBytesOf(indexType);
        D::glDrawElements(mode, count, indexType, indices);
    } else {
        D::glDrawArrays(mode, first, count);
    }
    // Put back while the default vertex array is still bound, as the element binding was taken
    // from it.
    if (arrayBuffer) D::glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(arrayBuffer));
    if (elementBuffer && indices) {
        D::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLuint>(elementBuffer));
    }
    endDraw();
}

// Draws from the guest's arrays, with indices or, when `indices` is null, as a plain run of
// vertices. On a desktop core profile, which takes no client memory, the arrays and indices are
// copied into the engine's buffers for the draw. vertexCount is the number of vertices the draw
// spans and has to be at least 1. The upload and copy counters describe this one draw.
void CoreProfileEngine::draw(GLenum mode, GLint first, GLsizei count, GLsizei vertexCount,
                             GLenum indexType, const void* indices) {
    m_lastUpload = 0;
    m_lastCopy = 0;
    setupUniforms(false, mode);
    if (m_onGles) {
        drawClientArrays(mode, first, count, vertexCount, indexType, indices);
        return;
    }
    GLint arrayBuffer = 0;
    D::glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBuffer);
    D::glBindVertexArray(m_vao);
    // Indices that name few of the vertices they span: the named vertices are copied in index
    // order and drawn as an array, rather than every vertex up to the largest index.
    const uint64_t indexSize = indexBytesOf(indexType);
    // 6 indices spanning 1000 vertices are gathered, as 12 < 1000, and cost 6 copies instead of
    // 1000; 36 indices over 24 vertices are drawn indexed. The product is taken in 64 bits so that
    // a large count does not overflow.
    const bool gathered = indices && static_cast<uint64_t>(count) * 2 < static_cast<uint64_t>(vertexCount);
    if (gathered) {
        m_gather.resize(static_cast<size_t>(count));
        const auto* bytes = static_cast<const unsigned char*>(indices);
        for (GLsizei i = 0; i < count; ++i) {
            uint32_t v = 0;
            if (indexSize == 1) {
                v = bytes[i];
            } else if (indexSize == 2) {
                uint16_t s16;
                // Copied byte by byte, since the guest's indices need not be aligned for their
                // type.
                std::memcpy(&s16, bytes + 2 * static_cast<size_t>(i), 2);
                v = s16;
            } else {
                std::memcpy(&v, bytes + 4 * static_cast<size_t>(i), 4);
            }
            m_gather[static_cast<size_t>(i)] = v;
        }
    }
    for (const Slot& slot : kSlotsOfArrays) {
        const GLESpointer* record = m_ctx->arrayRecord(slot.type, slot.unit);
        if (record && record->isEnabled()) {
            setupArray(slot.location, m_buffers[slot.location], slot.type, record, first,
                       vertexCount, gathered ? &m_gather : nullptr);
        } else {
            setConstantAttribute(slot.location, slot.type, slot.unit);
        }
    }
    // Can be put back before the draw: the attributes have their buffers already, and the array
    // buffer binding itself plays no part in drawing.
    D::glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(arrayBuffer));
    if (gathered) {
        // The gathered vertices lie in index order, so an array draw forms the same primitives.
        D::glDrawArrays(mode, 0, count);
    } else if (indices) {
        const uint64_t indexBytes = static_cast<uint64_t>(count) * indexSize;
        // This binding is stored in m_vao, bound above, so the element buffers of other vertex
        // arrays are untouched.
        D::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_elementBuffer);
        D::glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(indexBytes), indices,
                        GL_STREAM_DRAW);
        m_lastUpload += indexBytes;
        m_lastCopy += indexBytes;
        D::glDrawElements(mode, count, indexType, nullptr);
    } else {
        // Starts at 0 and not at `first`, as setupArray has copied the data from `first` on.
        D::glDrawArrays(mode, 0, count);
    }
    endDraw();
}

// Draws a rectangle given in window coordinates, with each enabled 2D texture's crop rectangle
// stretched over it. The corners are turned into clip coordinates here and pass through identity
// matrices.
void CoreProfileEngine::drawTexOES(GLfloat x, GLfloat y, GLfloat z, GLfloat width,
                                   GLfloat height) {
    GLint viewport[4] = {};
    m_ctx->getViewport(viewport);
    // Nothing can be visible in an empty viewport, and the divisions below need a size above 0.
    if (viewport[2] <= 0 || viewport[3] <= 0) return;
    const GLfloat vw = static_cast<GLfloat>(viewport[2]), vh = static_cast<GLfloat>(viewport[3]);
    // In a viewport of 0, 0, 640, 480 an x of 160 gives 2 * 160 / 640 - 1 = -0.5, and a width of
    // 320 puts the right edge at 0.5.
    const GLfloat x0 = 2.0f * (x - static_cast<GLfloat>(viewport[0])) / vw - 1.0f;
    const GLfloat y0 = 2.0f * (y - static_cast<GLfloat>(viewport[1])) / vh - 1.0f;
    const GLfloat x1 = x0 + 2.0f * width / vw, y1 = y0 + 2.0f * height / vh;
    // z runs from 0 to 1 and clip space from -1 to 1, so 0.25 becomes -0.5; the host's depth range
    // then maps it on.
    const GLfloat depth = 2.0f * std::clamp(z, 0.0f, 1.0f) - 1.0f;
    // Per vertex: position (3 floats), then s, t of each unit from its texture's crop rectangle.
    constexpr int kFloats = 3 + 2 * kUnits;
    GLfloat vertices[4][kFloats] = {};
    // In fan order around the rectangle. The texture corners in st below follow the same order, or
    // the image would be twisted.
    const GLfloat corners[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    bool any = false;
    for (int v = 0; v < 4; ++v) {
        vertices[v][0] = corners[v][0];
        vertices[v][1] = corners[v][1];
        vertices[v][2] = depth;
    }
    for (int u = 0; u < kUnits; ++u) {
        if (!m_ctx->isTextureTargetEnabledOnUnit(u, GL_TEXTURE_2D)) continue;
        const uint64_t key = m_ctx->getTextureLocalName(
            GL_TEXTURE_2D, m_ctx->getBoundTextureOfUnit(GL_TEXTURE0 + u, GL_TEXTURE_2D));
        TextureData* rec = translator::gles1::getTextureData(m_ctx, key);
        if (!rec || !rec->width || !rec->height) continue;
        any = true;
        const GLfloat w = static_cast<GLfloat>(rec->width), h = static_cast<GLfloat>(rec->height);
        // The crop rectangle is held in texels as x, y, width, height: x 64 and width 128 on a
        // texture 256 wide give s from 0.25 to 0.75.
        const GLfloat s0 = static_cast<GLfloat>(rec->cropRect[0]) / w;
        const GLfloat t0 = static_cast<GLfloat>(rec->cropRect[1]) / h;
        const GLfloat s1 = static_cast<GLfloat>(rec->cropRect[0] + rec->cropRect[2]) / w;
        const GLfloat t1 = static_cast<GLfloat>(rec->cropRect[1] + rec->cropRect[3]) / h;
        const GLfloat st[4][2] = {{s0, t0}, {s1, t0}, {s1, t1}, {s0, t1}};
        for (int v = 0; v < 4; ++v) {
            vertices[v][3 + 2 * u] = st[v][0];
            vertices[v][4 + 2 * u] = st[v][1];
        }
    }
    // Without a usable texture nothing is drawn. This is decided before setupUniforms, so no
    // endDraw() is owed.
    if (!any) return;
    m_lastUpload = sizeof(vertices);
    GLint arrayBuffer = 0;
    D::glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBuffer);
    setupUniforms(true, GL_TRIANGLE_FAN);
    D::glBindVertexArray(m_vao);
    D::glBindBuffer(GL_ARRAY_BUFFER, m_buffers[kPosition]);
    D::glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STREAM_DRAW);
    const GLsizei stride = sizeof(vertices[0]);
    D::glEnableVertexAttribArray(kPosition);
    D::glVertexAttribPointer(kPosition, 3, GL_FLOAT, GL_FALSE, stride, nullptr);
    for (int u = 0; u < kUnits; ++u) {
        // Enabled for all units, with zeros for those without a texture. Two components are
        // supplied and GL fills in 0 and 1 for the others, so the shader's division by w changes
        // nothing.
        D::glEnableVertexAttribArray(kTexCoord0 + u);
        D::glVertexAttribPointer(kTexCoord0 + u, 2, GL_FLOAT, GL_FALSE, stride,
                                 reinterpret_cast<const void*>(sizeof(GLfloat) * (3 + 2 * u)));
    }
    // These arrays may still be enabled in m_vao from an earlier draw(), with data for other
    // vertices, so they are switched to the current values. The current colour is what the texture
    // environments start from.
    for (GLenum type : {GL_NORMAL_ARRAY, GL_COLOR_ARRAY, GL_POINT_SIZE_ARRAY_OES}) {
        setConstantAttribute(type == GL_NORMAL_ARRAY  ? kNormal
                             : type == GL_COLOR_ARRAY ? kColor
                                                      : kPointSize,
                             type, 0);
    }
    D::glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    // Restores the binding read before setupUniforms, as the upload above went through the same
    // binding point.
    D::glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(arrayBuffer));
    endDraw();
}
