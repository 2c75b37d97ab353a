// GLSL of the post effects. Every pass draws one full-screen triangle from
// post.vert; a fragment stage reads uv at location 0, writes one vec4 at
// location 0, samples its inputs at set 0, bindings 0 to 2, and reads two
// push-constant vec4s a and b.
#pragma once

namespace zorv::gfx::fx_glsl {

// Three vertices need no vertex buffer: indices 0, 1 and 2 give uv (0,0), (2,0) and (0,2), so
// positions (-1,-1), (3,-1) and (-1,3). The triangle reaches past the screen on two sides, and
// clipping leaves uv running from 0 to 1 over the visible part.
inline constexpr char const* kPostVert = R"(#version 450
layout(location = 0) out vec2 uv;
void main() {
  uv = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
  gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0);
}
)";

// a.y is the darkening at full strength. The 0.8 makes height count less than width: a corner
// gives length 0.64 * 1.25 = 0.80, past 0.75, so its colour is scaled by 1 - a.y, while the middle
// of the top edge gives 0.5 and gets half of that. Alpha is written as 1 whatever the source held.
inline constexpr char const* kVignette = R"(#version 450
layout(push_constant) uniform Params { vec4 a; vec4 b; };
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 o;
layout(set = 0, binding = 0) uniform sampler2D src;
void main() {
  vec3 c = texture(src, uv).rgb;
  vec2 d = (uv - 0.5) * vec2(1.0, 0.8);
  o = vec4(c * (1.0 - a.y * smoothstep(0.25, 0.75, length(d) * 1.25)), 1.0);
}
)";

// Shared by the scene effects. lin turns a depth-buffer value into eye
// depth in units of the near plane.
#define ZORV_FX_PRELUDE                                          \
  "#version 450\n"                                               \
  "layout(push_constant) uniform Params { vec4 a; vec4 b; };\n"  \
  "layout(location = 0) in vec2 uv;\n"                           \
  "layout(location = 0) out vec4 o;\n"                           \
  "const float kTanHalfFov = 0.45;\n"                            \
  "const float kGolden = 2.3999632;\n"                           \
  "float lin(float d) { return 2.0 / max(1.0 - d, 1.0 / 30000.0); }\n"

// Depth helpers for a depth input named dep: the raw value at a clamped
// texel, the eye-space position of a texel and the camera-facing normal.
#define ZORV_FX_DEPTH                                                                   \
  "float raw_at(ivec2 q) {\n"                                                           \
  "  ivec2 s = textureSize(dep, 0);\n"                                                  \
  "  return texelFetch(dep, clamp(q, ivec2(0), s - 1), 0).r;\n"                         \
  "}\n"                                                                                 \
  "float lin_at(vec2 p) { return lin(raw_at(ivec2(p * vec2(textureSize(dep, 0))))); }\n" \
  "vec3 pos(ivec2 q) {\n"                                                               \
  "  vec2 s = vec2(textureSize(dep, 0));\n"                                             \
  "  float z = lin(raw_at(q));\n"                                                       \
  "  vec2 n = (vec2(q) + 0.5) / s * 2.0 - 1.0;\n"                                       \
  "  return vec3(n.x * kTanHalfFov * (s.x / s.y) * z, n.y * kTanHalfFov * z, z);\n"     \
  "}\n"                                                                                 \
  "vec3 normal_at(ivec2 q, vec3 P) {\n"                                                 \
  "  vec3 dx1 = pos(q + ivec2(1, 0)) - P, dx0 = P - pos(q - ivec2(1, 0));\n"            \
  "  vec3 dy1 = pos(q + ivec2(0, 1)) - P, dy0 = P - pos(q - ivec2(0, 1));\n"            \
  "  vec3 dx = abs(dx1.z) < abs(dx0.z) ? dx1 : dx0;\n"                                  \
  "  vec3 dy = abs(dy1.z) < abs(dy0.z) ? dy1 : dy0;\n"                                  \
  "  vec3 N = normalize(cross(dx, dy));\n"                                              \
  "  return dot(N, P) > 0.0 ? -N : N;\n"                                                \
  "}\n"                                                                                 \
  "float noise() {\n"                                                                   \
  "  return fract(52.9829189 * fract(dot(gl_FragCoord.xy, vec2(0.06711056, 0.00583715))));\n" \
  "}\n"

// The depth-aware 4x4 filter of an image img sampled at its own texel size
// around uv, weighting each tap by how close its eye depth is to zc.
#define ZORV_FX_FILTER                                                      \
  "vec4 filtered(vec2 uv0) {\n"                                             \
  "  float zc = lin_at(uv0);\n"                                             \
  "  vec2 t = 1.0 / vec2(textureSize(img, 0));\n"                           \
  "  vec4 sum = vec4(0.0);\n"                                               \
  "  float weight = 0.0;\n"                                                 \
  "  for (int y = -2; y < 2; ++y)\n"                                        \
  "    for (int x = -2; x < 2; ++x) {\n"                                    \
  "      vec2 p = uv0 + (vec2(x, y) + 0.5) * t;\n"                          \
  "      float z = lin_at(p);\n"                                            \
  "      float k = max(1.0 - abs(z - zc) / (0.04 * zc), 0.0) + 0.001;\n"    \
  "      sum += texture(img, p) * k;\n"                                     \
  "      weight += k;\n"                                                    \
  "    }\n"                                                                 \
  "  return sum / weight;\n"                                                \
  "}\n"

// Haze, grading and glow in one pass. Haze starts at eye depth a.z, thickens at rate a.w and tops
// out at a.y; depths of 0.99999 and more are background and get none. The glow takes 24 taps on a
// golden-angle spiral of radius a.x source pixels, where the square root spreads them evenly over
// the disc, and dividing by ws keeps its brightness independent of the tap weights. It is added
// after the grading, scaled by b.x, so the tint and the lifted black level do not alter it.
inline constexpr char const* kLook = ZORV_FX_PRELUDE R"(
layout(set = 0, binding = 0) uniform sampler2D src;
layout(set = 0, binding = 1) uniform sampler2D dep;
float luma(vec3 x) { return dot(x, vec3(0.299, 0.587, 0.114)); }
vec3 bright(vec2 t) {
  vec3 c = texture(src, t).rgb;
  return c * smoothstep(0.62, 0.95, luma(c));
}
void main() {
  vec4 c4 = texture(src, uv);
  vec3 col = c4.rgb;
  ivec2 s = textureSize(dep, 0);
  float d = texelFetch(dep, clamp(ivec2(uv * vec2(s)), ivec2(0), s - 1), 0).r;
  if (d < 0.99999) {
    float z = lin(d);
    float f = a.y * (1.0 - exp(-max(z - a.z, 0.0) * a.w));
    col = mix(col, vec3(0.70, 0.74, 0.77), f);
  }
  vec2 px = 1.0 / vec2(textureSize(src, 0));
  vec3 g = vec3(0.0);
  float ws = 0.0;
  for (int i = 0; i < 24; ++i) {
    float ang = float(i) * kGolden;
    float r = sqrt((float(i) + 0.5) / 24.0);
    float w = exp(-3.0 * r * r);
    g += bright(uv + vec2(cos(ang), sin(ang)) * r * a.x * px) * w;
    ws += w;
  }
  g /= ws;
  col = col * vec3(1.0, 1.0, 1.035);
  col = mix(vec3(luma(col)), col, 0.80);
  col = clamp(col, 0.0, 1.0) * 0.975 + 0.016;
  col = col + g * vec3(1.0, 0.97, 0.90) * b.x;
  o = vec4(clamp(col, 0.0, 1.0), c4.a);
}
)";

inline constexpr char const* kGi = ZORV_FX_PRELUDE R"(
layout(set = 0, binding = 0) uniform sampler2D src;
layout(set = 0, binding = 1) uniform sampler2D dep;
)" ZORV_FX_DEPTH R"(
void main() {
  vec2 s = vec2(textureSize(dep, 0));
  ivec2 q = ivec2(uv * s);
  if (raw_at(q) >= 0.99999) { o = vec4(0.0); return; }
  vec3 P = pos(q);
  vec3 N = normal_at(q, P);
  float R = a.x;
  float rpx = min(R * 0.5 * s.y / (kTanHalfFov * P.z), 0.12 * s.y);
  if (rpx < 2.0) { o = vec4(0.0); return; }
  float nz = noise();
  vec3 sum = vec3(0.0);
  for (int i = 0; i < 16; ++i) {
    float ang = (float(i) + nz) * kGolden;
    float r = sqrt((float(i) + 0.5) / 16.0) * rpx;
    ivec2 sc = q + ivec2(vec2(cos(ang), sin(ang)) * r);
    vec3 v = pos(sc) - P;
    float vv = dot(v, v);
    float w = max(dot(v, N) / sqrt(vv + 0.000001) - 0.05, 0.0) * max(1.0 - vv / (R * R), 0.0);
    sum += texture(src, (vec2(sc) + 0.5) / s).rgb * w;
  }
  o = vec4(sum / 8.0, 1.0);
}
)";

// The helper macros use img and dep by name, so both samplers must be declared before them. The
// filtered light is multiplied by the surface colour before it is added, so black surfaces stay
// black. In the filter a tap 2% off the centre depth weighs about 0.5 and one 4% off only 0.001;
// that floor keeps the divisor above zero.
inline constexpr char const* kGiApply = ZORV_FX_PRELUDE R"(
layout(set = 0, binding = 0) uniform sampler2D img;
layout(set = 0, binding = 1) uniform sampler2D dep;
layout(set = 0, binding = 2) uniform sampler2D src;
)" ZORV_FX_DEPTH ZORV_FX_FILTER R"(
void main() {
  vec3 gi = filtered(uv).rgb;
  vec4 c = texture(src, uv);
  o = vec4(c.rgb + c.rgb * gi * a.x, c.a);
}
)";

// Writes 1 for open and lower values for enclosed texels, the same in all channels. Background,
// and surfaces so distant that the radius shrinks below 1.5 pixels, count as open. The sum is
// divided by all 12 taps, so with a.y = 2 and a sum of 3 the result is 1 - 6/12 = 0.5.
inline constexpr char const* kAo = ZORV_FX_PRELUDE R"(
layout(set = 0, binding = 0) uniform sampler2D dep;
)" ZORV_FX_DEPTH R"(
void main() {
  vec2 s = vec2(textureSize(dep, 0));
  ivec2 q = ivec2(uv * s);
  if (raw_at(q) >= 0.99999) { o = vec4(1.0); return; }
  vec3 P = pos(q);
  vec3 N = normal_at(q, P);
  float R = a.x;
  float rpx = min(R * 0.5 * s.y / (kTanHalfFov * P.z), 0.1 * s.y);
  if (rpx < 1.5) { o = vec4(1.0); return; }
  float nz = noise();
  float sum = 0.0;
  for (int i = 0; i < 12; ++i) {
    float ang = (float(i) + nz) * kGolden;
    float r = sqrt((float(i) + 0.5) / 12.0) * rpx;
    vec3 v = pos(q + ivec2(vec2(cos(ang), sin(ang)) * r)) - P;
    float vv = dot(v, v);
    sum += max(dot(v, N) / sqrt(vv + 0.000001) - 0.1, 0.0) * max(1.0 - vv / (R * R), 0.0);
  }
  o = vec4(max(1.0 - a.y * sum / 12.0, 0.0));
}
)";

// Smooths the per-pixel noise of kAo without blurring across depth edges. Unlike kGiApply it reads
// no scene colour: the output is the factor itself, as grey with alpha 1.
inline constexpr char const* kAoApply = ZORV_FX_PRELUDE R"(
layout(set = 0, binding = 0) uniform sampler2D img;
layout(set = 0, binding = 1) uniform sampler2D dep;
)" ZORV_FX_DEPTH ZORV_FX_FILTER R"(
void main() {
  float v = filtered(uv).r;
  o = vec4(v, v, v, 1.0);
}
)";

// Takes the nearest of nine depths at 45, 50 and 55% of the width and 45, 55 and 65% of the
// height. The start value 60000 equals the ceiling of lin, so an all-background view yields it.
// The result is an eye depth well above 1, so the target needs a format that does not clamp to 1.
inline constexpr char const* kFocus = ZORV_FX_PRELUDE R"(
layout(set = 0, binding = 0) uniform sampler2D dep;
void main() {
  vec2 s = vec2(textureSize(dep, 0));
  ivec2 last = textureSize(dep, 0) - 1;
  float z = 60000.0;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) {
      vec2 p = vec2(0.45 + 0.05 * float(x), 0.45 + 0.1 * float(y)) * s;
      z = min(z, lin(texelFetch(dep, clamp(ivec2(p), ivec2(0), last), 0).r));
    }
  o = vec4(z);
}
)";

// Blur depends on the ratio of depth to focus depth: a.y is the tolerated deviation, a.z the ramp,
// which must not be zero, a.w scales the near side and a.x is the largest radius in pixels. With
// focus 100, a.y 0.2 and a.z 1, depth 170 gives half of a.x. A tap nearer than the centre counts
// only as far as its own blur reaches, so a sharp foreground does not bleed outwards. b.x above
// zero shows depth and the focus band instead.
inline constexpr char const* kDof = ZORV_FX_PRELUDE R"(
layout(set = 0, binding = 0) uniform sampler2D src;
layout(set = 0, binding = 1) uniform sampler2D dep;
layout(set = 0, binding = 2) uniform sampler2D focus;
)" ZORV_FX_DEPTH R"(
float coc(float z, float zf) {
  float far = clamp((z / zf - 1.0 - a.y) / a.z, 0.0, 1.0);
  float near = clamp((zf / z - 1.0 - a.y) / a.z, 0.0, 1.0) * a.w;
  return max(far, near) * a.x;
}
void main() {
  float zf = texelFetch(focus, ivec2(0), 0).r;
  float raw = raw_at(ivec2(uv * vec2(textureSize(dep, 0))));
  float zc = lin(raw);
  vec4 c = texture(src, uv);
  if (b.x > 0.0) {
    float lz = log2(zc);
    o = vec4(lz / 16.0, (1.0 - raw) * 1000.0, abs(lz - log2(zf)) < 0.05 ? 1.0 : 0.0, 1.0);
    return;
  }
  float r = coc(zc, zf);
  if (r < 0.5) { o = c; return; }
  vec2 px = 1.0 / vec2(textureSize(src, 0));
  vec3 sum = c.rgb;
  float weight = 1.0;
  for (int i = 0; i < 24; ++i) {
    float ang = float(i) * kGolden;
    float rr = sqrt((float(i) + 0.5) / 24.0) * r;
    vec2 p = uv + vec2(cos(ang), sin(ang)) * rr * px;
    float zs = lin_at(p);
    float w = zs < zc ? clamp(coc(zs, zf) - rr + 1.0, 0.0, 1.0) : 1.0;
    sum += texture(src, p).rgb * w;
    weight += w;
  }
  o = vec4(sum / weight, c.a);
}
)";

#undef ZORV_FX_PRELUDE
#undef ZORV_FX_DEPTH
#undef ZORV_FX_FILTER

}  // namespace zorv::gfx::fx_glsl
