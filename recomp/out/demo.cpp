// The demo title's program, called by __rpx_start through the function at
// 03196390. It uses the runtime the way a game does: hand-written guest code
// on the context and guest memory only, imports through their thunks, guest
// functions through guest calls, big-endian data through the ppc helpers.
//
// ZORV_DEMO (read by the stand-in only) chooses what the program does:
//   unset or "full"  the whole demo, then return 0
//   "report"         return 0 at once
//   "return5"        return 5
//   "exit3"          call exit(3)
//   "frames"         GX2 frames for ever
//   "spin"           sleep in a loop for ever
#include <cstdlib>
#include <cstring>

#include "ppc/call_layer.h"
#include "ppc/guest.h"
#include "recomp/out/imports.h"
#include "recomp/out/translated.h"

using namespace zorv::ppc;

namespace {

// The demo's variables, in the executable's .bss (0x10010000, 32 KiB).
constexpr std::uint32_t kBss = 0x10010000u;
constexpr std::uint32_t kClient = kBss + 0x0000;   // FS client (0x1700 bytes)
constexpr std::uint32_t kCmd = kBss + 0x1800;      // FS command block (0xA80 bytes)
constexpr std::uint32_t kMutex = kBss + 0x2400;    // OSMutex (0x2C bytes)
constexpr std::uint32_t kWords = kBss + 0x2500;    // handles and results
constexpr std::uint32_t kStrings = kBss + 0x3000;  // strings, 0x100 apart
constexpr std::uint32_t kBuffer = kBss + 0x5000;   // read buffer, 0x1000 bytes
constexpr std::uint32_t kThreadEntry = 0x02E84600u;
constexpr std::uint32_t kDefaultAllocEx = 0xC0007F90u;
constexpr std::uint32_t kDefaultFree = 0xC0007F98u;

// Stores a string at a fixed address, as the data section of a real game
// would hold it (the demo's .bss is written by its own code).
std::uint32_t put_text(std::uint8_t* base, unsigned slot, const char* text) {
  const std::uint32_t at = kStrings + 0x100u * slot;
  std::uint32_t i = 0;
  for (; text[i] != 0 && i < 0xFF; ++i) store8(base, at + i, static_cast<std::uint8_t>(text[i]));
  store8(base, at + i, 0);
  return at;
}

// Calls through a function pointer held in a guest word (lwz r12 / mtctr /
// bctrl).
void call_word(Context& ctx, std::uint8_t* base, std::uint32_t word, std::uint32_t next) {
  ctx.gpr[12] = load32(base, word);
  ctx.ctr = ctx.gpr[12];
  ctx.lr = next;
  call_indirect(ctx, base, ctx.ctr);
}

void report(Context& ctx, std::uint8_t* base, const char* format, std::uint32_t a = 0, std::uint32_t b = 0) {
  ctx.gpr[3] = put_text(base, 0, format);
  ctx.gpr[4] = a;
  ctx.gpr[5] = b;
  ctx.lr = 0x02E84FF0u;
  import_coreinit_OSReport(ctx, base);
}

// Stack frame helpers: stwu r1,-size(r1) / mflr r0 / stw r0,size+4(r1) and
// the matching epilogue.
void prologue(Context& ctx, std::uint8_t* base, std::uint32_t size) {
  const std::uint32_t ea = ctx.gpr[1] - size;
  store32(base, ea, ctx.gpr[1]);
  ctx.gpr[1] = ea;
  store32(base, ctx.gpr[1] + size + 4, ctx.lr);
}
void epilogue(Context& ctx, std::uint8_t* base, std::uint32_t size) {
  ctx.lr = load32(base, ctx.gpr[1] + size + 4);
  ctx.gpr[1] += size;
}

// FSOpenFile(client, block, path, mode, &handle, -1) with the handle going
// to the word at handle_word: the status.
std::uint32_t fs_open(Context& ctx, std::uint8_t* base, std::uint32_t path, std::uint32_t mode,
                      std::uint32_t handle_word) {
  ctx.gpr[3] = kClient;
  ctx.gpr[4] = kCmd;
  ctx.gpr[5] = path;
  ctx.gpr[6] = mode;
  ctx.gpr[7] = handle_word;
  ctx.gpr[8] = 0xFFFFFFFFu;
  import_coreinit_FSOpenFile(ctx, base);
  return ctx.gpr[3];
}

// SAVEOpenFile(client, block, slot 1, name, mode, &handle, -1): the status.
std::uint32_t save_open(Context& ctx, std::uint8_t* base, std::uint32_t name, std::uint32_t mode,
                        std::uint32_t handle_word) {
  ctx.gpr[3] = kClient;
  ctx.gpr[4] = kCmd;
  ctx.gpr[5] = 1;
  ctx.gpr[6] = name;
  ctx.gpr[7] = mode;
  ctx.gpr[8] = handle_word;
  ctx.gpr[9] = 0xFFFFFFFFu;
  import_nn_save_SAVEOpenFile(ctx, base);
  return ctx.gpr[3];
}

// FSReadFile(client, block, buffer, 1, count, handle, 0, -1): bytes read.
std::uint32_t fs_read(Context& ctx, std::uint8_t* base, std::uint32_t buffer, std::uint32_t count,
                      std::uint32_t handle) {
  ctx.gpr[3] = kClient;
  ctx.gpr[4] = kCmd;
  ctx.gpr[5] = buffer;
  ctx.gpr[6] = 1;
  ctx.gpr[7] = count;
  ctx.gpr[8] = handle;
  ctx.gpr[9] = 0;
  ctx.gpr[10] = 0xFFFFFFFFu;
  import_coreinit_FSReadFile(ctx, base);
  return ctx.gpr[3];
}

// FSCloseFile(client, block, handle, -1).
void fs_close(Context& ctx, std::uint8_t* base, std::uint32_t handle) {
  ctx.gpr[3] = kClient;
  ctx.gpr[4] = kCmd;
  ctx.gpr[5] = handle;
  ctx.gpr[6] = 0xFFFFFFFFu;
  import_coreinit_FSCloseFile(ctx, base);
}

// The TV picture, set up the way a game does it: a 1280x720 RGBA8 colour
// buffer laid out by GX2, its image and the TV scan buffer from the default
// heap. Variables at kTv in the .bss: the GX2ColorBuffer (0x9C bytes), then
// the scan buffer's size, its scale flag and its address.
constexpr std::uint32_t kTv = kBss + 0x7000;
constexpr std::uint32_t kTvColorBuffer = kTv;
constexpr std::uint32_t kTvScanSize = kTv + 0xC0;
constexpr std::uint32_t kTvScanScale = kTv + 0xC4;
constexpr std::uint32_t kTvScanBuffer = kTv + 0xC8;
constexpr std::uint32_t kTvFormat = 0x1A;  // 8-bit RGBA
constexpr std::uint32_t kTvRenderMode = 3;  // 1280x720

void tv_setup(Context& ctx, std::uint8_t* base) {
  for (std::uint32_t i = 0; i < 0x9C; i += 4) store32(base, kTvColorBuffer + i, 0);
  store32(base, kTvColorBuffer + 0x00, 1);  // 2D
  store32(base, kTvColorBuffer + 0x04, 1280);
  store32(base, kTvColorBuffer + 0x08, 720);
  store32(base, kTvColorBuffer + 0x0C, 1);
  store32(base, kTvColorBuffer + 0x10, 1);
  store32(base, kTvColorBuffer + 0x14, kTvFormat);
  store32(base, kTvColorBuffer + 0x1C, 2);  // use: colour buffer
  store32(base, kTvColorBuffer + 0x30, 0);  // tile mode: GX2's choice
  store32(base, kTvColorBuffer + 0x7C, 1);  // view: one slice
  ctx.gpr[3] = kTvColorBuffer;
  import_gx2_GX2CalcSurfaceSizeAndAlignment(ctx, base);
  ctx.gpr[3] = load32(base, kTvColorBuffer + 0x20);
  ctx.gpr[4] = load32(base, kTvColorBuffer + 0x38);
  call_word(ctx, base, kDefaultAllocEx, 0x02E84960u);
  store32(base, kTvColorBuffer + 0x24, ctx.gpr[3]);
  ctx.gpr[3] = kTvColorBuffer;
  import_gx2_GX2InitColorBufferRegs(ctx, base);
  // GX2CalcTVSize(mode, format, double buffering, &size, &scale)
  ctx.gpr[3] = kTvRenderMode;
  ctx.gpr[4] = kTvFormat;
  ctx.gpr[5] = 2;
  ctx.gpr[6] = kTvScanSize;
  ctx.gpr[7] = kTvScanScale;
  import_gx2_GX2CalcTVSize(ctx, base);
  ctx.gpr[3] = load32(base, kTvScanSize);
  ctx.gpr[4] = 0x1000;
  call_word(ctx, base, kDefaultAllocEx, 0x02E84980u);
  store32(base, kTvScanBuffer, ctx.gpr[3]);
  // GX2SetTVBuffer(buffer, size, mode, format, buffering)
  ctx.gpr[4] = load32(base, kTvScanSize);
  ctx.gpr[5] = kTvRenderMode;
  ctx.gpr[6] = kTvFormat;
  ctx.gpr[7] = 2;
  import_gx2_GX2SetTVBuffer(ctx, base);
  ctx.gpr[3] = kTvColorBuffer;
  ctx.gpr[4] = 0;
  import_gx2_GX2SetColorBuffer(ctx, base);
  report(ctx, base, "zorv demo: TV colour buffer at %08X, scan buffer at %08X\n", load32(base, kTvColorBuffer + 0x24),
         load32(base, kTvScanBuffer));
}

// GX2ClearColor(colour buffer, 0, 0, 1, 1): pure blue.
void tv_clear(Context& ctx, std::uint8_t* base) {
  ctx.gpr[3] = kTvColorBuffer;
  ctx.fpr[1].ps0 = 0.0;
  ctx.fpr[2].ps0 = 0.0;
  ctx.fpr[3].ps0 = 1.0;
  ctx.fpr[4].ps0 = 1.0;
  import_gx2_GX2ClearColor(ctx, base);
}

// GX2CopyColorBufferToScanBuffer(colour buffer, TV).
void tv_scan_out(Context& ctx, std::uint8_t* base) {
  ctx.gpr[3] = kTvColorBuffer;
  ctx.gpr[4] = 1;
  import_gx2_GX2CopyColorBufferToScanBuffer(ctx, base);
}

// The demo's triangle: a fetch shader of two attribute streams (position
// and colour, big-endian float4 each, 32 bytes a vertex), the vertex buffer,
// 16-bit big-endian indices and the pixel shader's tint, in one default-heap
// block whose address is kept at kTvDrawData.
constexpr std::uint32_t kTvDrawData = kTv + 0xD0;
constexpr std::uint32_t kDrawFetch = 0x000, kDrawStreams = 0x040, kDrawProgram = 0x080, kDrawVertices = 0x180,
                        kDrawIndices = 0x200, kDrawTint = 0x240, kDrawSize = 0x280;

void store_float(std::uint8_t* base, std::uint32_t at, float f) {
  std::uint32_t v;
  std::memcpy(&v, &f, 4);
  store32(base, at, v);
}

void tv_draw_setup(Context& ctx, std::uint8_t* base) {
  ctx.gpr[3] = kDrawSize;
  ctx.gpr[4] = 0x100;
  call_word(ctx, base, kDefaultAllocEx, 0x02E849A0u);
  const std::uint32_t b = ctx.gpr[3];
  store32(base, kTvDrawData, b);
  if (b == 0) return;
  for (std::uint32_t i = 0; i < kDrawSize; i += 4) store32(base, b + i, 0);
  // Streams: location, buffer, offset, format (float4), type, divisor, mask
  // (x, y, z, w), endian swap (32-bit).
  const std::uint32_t streams[2][8] = {{0, 0, 0, 0x813, 0, 0, 0x00010203u, 2},
                                       {1, 0, 16, 0x813, 0, 0, 0x00010203u, 2}};
  for (std::uint32_t s = 0; s < 2; ++s)
    for (std::uint32_t w = 0; w < 8; ++w) store32(base, b + kDrawStreams + 32 * s + 4 * w, streams[s][w]);
  // GX2InitFetchShaderEx(fetch shader, program, 2 attributes, streams, 0, 0)
  ctx.gpr[3] = b + kDrawFetch;
  ctx.gpr[4] = b + kDrawProgram;
  ctx.gpr[5] = 2;
  ctx.gpr[6] = b + kDrawStreams;
  ctx.gpr[7] = 0;
  ctx.gpr[8] = 0;
  import_gx2_GX2InitFetchShaderEx(ctx, base);
  // A triangle round the centre of the picture, pure green.
  const float corners[3][2] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.0f, 0.5f}};
  for (std::uint32_t v = 0; v < 3; ++v) {
    const std::uint32_t at = b + kDrawVertices + 32 * v;
    const float words[8] = {corners[v][0], corners[v][1], 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f};
    for (std::uint32_t w = 0; w < 8; ++w) store_float(base, at + 4 * w, words[w]);
    store16(base, b + kDrawIndices + 2 * v, static_cast<std::uint16_t>(v));
  }
  // The tint is a uniform block: stored the way the GPU reads it.
  for (std::uint32_t w = 0; w < 4; ++w) store32(base, b + kDrawTint + 4 * w, 0x0000803Fu);
}

// The frame's draws: the triangle, then the same triangle indexed.
void tv_draw(Context& ctx, std::uint8_t* base) {
  const std::uint32_t b = load32(base, kTvDrawData);
  if (b == 0) return;
  ctx.gpr[3] = b + kDrawFetch;
  import_gx2_GX2SetFetchShader(ctx, base);
  // GX2SetAttribBuffer(0, size, stride, buffer)
  ctx.gpr[3] = 0;
  ctx.gpr[4] = 96;
  ctx.gpr[5] = 32;
  ctx.gpr[6] = b + kDrawVertices;
  import_gx2_GX2SetAttribBuffer(ctx, base);
  // GX2SetPixelUniformBlock(0, size, buffer)
  ctx.gpr[3] = 0;
  ctx.gpr[4] = 16;
  ctx.gpr[5] = b + kDrawTint;
  import_gx2_GX2SetPixelUniformBlock(ctx, base);
  const double viewport[6] = {0.0, 0.0, 1280.0, 720.0, 0.0, 1.0};
  for (int i = 0; i < 6; ++i) ctx.fpr[1 + i].ps0 = viewport[i];
  import_gx2_GX2SetViewport(ctx, base);
  // GX2DrawEx(triangles 4, 3 vertices, first 0, 1 instance)
  ctx.gpr[3] = 4;
  ctx.gpr[4] = 3;
  ctx.gpr[5] = 0;
  ctx.gpr[6] = 1;
  import_gx2_GX2DrawEx(ctx, base);
  // GX2DrawIndexedEx(triangles 4, 3 indices, 16-bit big-endian 4, indices,
  // base vertex 0, 1 instance)
  ctx.gpr[3] = 4;
  ctx.gpr[4] = 3;
  ctx.gpr[5] = 4;
  ctx.gpr[6] = b + kDrawIndices;
  ctx.gpr[7] = 0;
  ctx.gpr[8] = 1;
  import_gx2_GX2DrawIndexedEx(ctx, base);
}

}  // namespace

// 02E84500: creates a guest thread on a stack from the default heap, resumes
// it, joins it and reports its result; the thread takes the demo's mutex.
void sub_02E84500(Context& ctx, std::uint8_t* base) {
  prologue(ctx, base, 0x20);
  ctx.gpr[3] = kMutex;
  ctx.gpr[4] = 0;
  import_coreinit_OSInitMutex(ctx, base);
  // thread block (0x6A0 bytes) and a 64 KiB stack from the default heap
  ctx.gpr[3] = 0x6A0;
  ctx.gpr[4] = 8;
  call_word(ctx, base, kDefaultAllocEx, 0x02E8452Cu);
  ctx.gpr[30] = ctx.gpr[3];
  ctx.gpr[3] = 0x10000;
  ctx.gpr[4] = 16;
  call_word(ctx, base, kDefaultAllocEx, 0x02E84540u);
  ctx.gpr[31] = ctx.gpr[3];
  // OSCreateThread(thread, entry, argc 2, argv 0, stack top, size, prio 16, attr 8)
  ctx.gpr[3] = ctx.gpr[30];
  ctx.gpr[4] = kThreadEntry;
  ctx.gpr[5] = 2;
  ctx.gpr[6] = 0;
  ctx.gpr[7] = ctx.gpr[31] + 0x10000u;
  ctx.gpr[8] = 0x10000;
  ctx.gpr[9] = 16;
  ctx.gpr[10] = 8;
  ctx.lr = 0x02E84564u;
  import_coreinit_OSCreateThread(ctx, base);
  ctx.gpr[3] = ctx.gpr[30];
  import_coreinit_OSResumeThread(ctx, base);
  ctx.gpr[3] = ctx.gpr[30];
  ctx.gpr[4] = kWords;
  import_coreinit_OSJoinThread(ctx, base);
  report(ctx, base, "zorv demo: thread returned %d\n", load32(base, kWords));
  // the stack goes back to the heap (the thread block stays with the OS)
  ctx.gpr[3] = ctx.gpr[31];
  call_word(ctx, base, kDefaultFree, 0x02E845A0u);
  epilogue(ctx, base, 0x20);
}

// 02E84600: the demo thread's body: r3 = argc; locks the mutex, reports and
// returns argc + 5.
void sub_02E84600(Context& ctx, std::uint8_t* base) {
  prologue(ctx, base, 0x20);
  ctx.gpr[31] = ctx.gpr[3];
  ctx.gpr[3] = kMutex;
  import_coreinit_OSLockMutex(ctx, base);
  report(ctx, base, "zorv demo: thread running with %d arguments\n", ctx.gpr[31]);
  ctx.gpr[3] = kMutex;
  import_coreinit_OSUnlockMutex(ctx, base);
  ctx.gpr[3] = ctx.gpr[31] + 5;
  epilogue(ctx, base, 0x20);
}

// 02E84700: reads a file of the game's content and reports it.
void sub_02E84700(Context& ctx, std::uint8_t* base) {
  prologue(ctx, base, 0x20);
  import_coreinit_FSInit(ctx, base);
  ctx.gpr[3] = kClient;
  ctx.gpr[4] = 0xFFFFFFFFu;
  import_coreinit_FSAddClient(ctx, base);
  ctx.gpr[3] = kCmd;
  import_coreinit_FSInitCmdBlock(ctx, base);
  if (fs_open(ctx, base, put_text(base, 1, "/vol/content/demo/hello.txt"), put_text(base, 2, "r"), kWords + 4) != 0) {
    report(ctx, base, "zorv demo: cannot open the content file (%d)\n", ctx.gpr[3]);
    epilogue(ctx, base, 0x20);
    return;
  }
  // FSReadFile(client, block, buffer, 1, 0xFFF, handle, 0, -1)
  fs_read(ctx, base, kBuffer, 0xFFF, load32(base, kWords + 4));
  store8(base, kBuffer + (ctx.gpr[3] & 0xFFF), 0);
  ctx.gpr[31] = ctx.gpr[3];
  fs_close(ctx, base, load32(base, kWords + 4));
  report(ctx, base, "zorv demo: read %d bytes of content: %s", ctx.gpr[31], kBuffer);
  epilogue(ctx, base, 0x20);
}

// 02E84800: writes a save file, closes it and reads it back.
void sub_02E84800(Context& ctx, std::uint8_t* base) {
  prologue(ctx, base, 0x20);
  import_nn_save_SAVEInit(ctx, base);
  ctx.gpr[3] = 1;
  import_nn_save_SAVEInitSaveDir(ctx, base);
  const std::uint32_t name = put_text(base, 3, "demo.sav");
  if (save_open(ctx, base, name, put_text(base, 4, "w"), kWords + 8) != 0) {
    report(ctx, base, "zorv demo: cannot create the save file (%d)\n", ctx.gpr[3]);
    epilogue(ctx, base, 0x20);
    return;
  }
  const std::uint32_t text = put_text(base, 5, "saved by the demo");
  // FSWriteFile(client, block, buffer, 1, 17, handle, 0, -1)
  ctx.gpr[3] = kClient;
  ctx.gpr[4] = kCmd;
  ctx.gpr[5] = text;
  ctx.gpr[6] = 1;
  ctx.gpr[7] = 17;
  ctx.gpr[8] = load32(base, kWords + 8);
  ctx.gpr[9] = 0;
  ctx.gpr[10] = 0xFFFFFFFFu;
  import_coreinit_FSWriteFile(ctx, base);
  fs_close(ctx, base, load32(base, kWords + 8));
  // read it back
  save_open(ctx, base, name, put_text(base, 4, "r"), kWords + 8);
  fs_read(ctx, base, kBuffer, 0xFF, load32(base, kWords + 8));
  store8(base, kBuffer + (ctx.gpr[3] & 0xFF), 0);
  fs_close(ctx, base, load32(base, kWords + 8));
  report(ctx, base, "zorv demo: save read back: %s\n", kBuffer);
  epilogue(ctx, base, 0x20);
}

// 02E84C00: loads the demo's shader container from the content into a
// default-heap buffer and makes its vertex and pixel shader records usable
// for GX2: each header block is the GX2 shader record, whose program size and
// address (at 0xD0/0xD4 for the vertex shader, 0xA4/0xA8 for the pixel
// shader) are set to the matching program block. r3 = vertex shader, r4 =
// pixel shader (0 when missing).
void sub_02E84C00(Context& ctx, std::uint8_t* base) {
  prologue(ctx, base, 0x40);
  if (fs_open(ctx, base, put_text(base, 6, "/vol/content/nativeCafe/es/demo.gsh"), put_text(base, 7, "r"),
              kWords + 16) != 0) {
    ctx.gpr[3] = 0;
    ctx.gpr[4] = 0;
    epilogue(ctx, base, 0x40);
    return;
  }
  const std::uint32_t handle = load32(base, kWords + 16);
  // FSGetStatFile(client, block, handle, stat, -1): the size at +16
  ctx.gpr[3] = kClient;
  ctx.gpr[4] = kCmd;
  ctx.gpr[5] = handle;
  ctx.gpr[6] = kBuffer;
  ctx.gpr[7] = 0xFFFFFFFFu;
  import_coreinit_FSGetStatFile(ctx, base);
  ctx.gpr[29] = load32(base, kBuffer + 16);
  ctx.gpr[3] = ctx.gpr[29];
  ctx.gpr[4] = 256;
  call_word(ctx, base, kDefaultAllocEx, 0x02E84C60u);
  ctx.gpr[28] = ctx.gpr[3];
  fs_read(ctx, base, ctx.gpr[28], ctx.gpr[29], handle);
  ctx.gpr[27] = ctx.gpr[3];  // bytes read
  fs_close(ctx, base, handle);
  // The block walk: "BLK{" blocks after the file header, until the end block.
  std::uint32_t header[2] = {0, 0}, header_size[2] = {0, 0}, program[2] = {0, 0}, program_size[2] = {0, 0};
  const std::uint32_t buf = ctx.gpr[28], size = ctx.gpr[27];
  std::uint32_t off = size >= 8 ? load32(base, buf + 4) : size;
  while (off <= size && size - off >= 32 && load32(base, buf + off) == 0x424C4B7Bu) {
    const std::uint32_t h = load32(base, buf + off + 4), type = load32(base, buf + off + 0x10);
    const std::uint32_t d = load32(base, buf + off + 0x14);
    if (h > size - off || d > size - off - h || (h == 0 && d == 0)) break;
    const std::uint32_t data = buf + off + h;
    if (type == 3 && header[0] == 0) header[0] = data, header_size[0] = d;
    if (type == 5 && program[0] == 0) program[0] = data, program_size[0] = d;
    if (type == 6 && header[1] == 0) header[1] = data, header_size[1] = d;
    if (type == 7 && program[1] == 0) program[1] = data, program_size[1] = d;
    off += h + d;
    if (type == 1) break;
  }
  // Each record is copied to a 64-byte aligned block of its own, as the
  // game's container library does.
  for (int i = 0; i < 2; ++i) {
    if (!header[i] || !program[i]) continue;
    ctx.gpr[3] = header_size[i] > 0x100 ? header_size[i] : 0x100;
    ctx.gpr[4] = 64;
    call_word(ctx, base, kDefaultAllocEx, 0x02E84D00u);
    if (ctx.gpr[3] == 0) {
      header[i] = 0;
      continue;
    }
    ctx.gpr[4] = header[i];
    ctx.gpr[5] = header_size[i];
    header[i] = ctx.gpr[3];
    import_coreinit_memcpy(ctx, base);
  }
  if (header[0] && program[0]) {
    store32(base, header[0] + 0xD0, program_size[0]);
    store32(base, header[0] + 0xD4, program[0]);
  }
  if (header[1] && program[1]) {
    store32(base, header[1] + 0xA4, program_size[1]);
    store32(base, header[1] + 0xA8, program[1]);
  }
  ctx.gpr[3] = program[0] ? header[0] : 0;
  ctx.gpr[4] = program[1] ? header[1] : 0;
  epilogue(ctx, base, 0x40);
}

// 02E84900: GX2 set-up and r3 frames (0: for ever), each with a clear of the
// TV colour buffer, a draw, the copy to the TV scan buffer and a swap; the
// pacing of GX2SwapScanBuffers sets the frame rate.
void sub_02E84900(Context& ctx, std::uint8_t* base) {
  prologue(ctx, base, 0x20);
  ctx.gpr[31] = ctx.gpr[3];
  ctx.gpr[3] = 0;
  import_gx2_GX2Init(ctx, base);
  ctx.gpr[3] = 1;
  import_gx2_GX2SetTVEnable(ctx, base);
  ctx.lr = 0x02E84920u;
  sub_02E84C00(ctx, base);
  ctx.gpr[26] = ctx.gpr[3];
  ctx.gpr[25] = ctx.gpr[4];
  import_gx2_GX2SetVertexShader(ctx, base);
  ctx.gpr[3] = ctx.gpr[25];
  import_gx2_GX2SetPixelShader(ctx, base);
  report(ctx, base, "zorv demo: shaders set, vertex %08X pixel %08X\n", ctx.gpr[26], ctx.gpr[25]);
  tv_setup(ctx, base);
  tv_draw_setup(ctx, base);
  for (ctx.gpr[30] = 0; ctx.gpr[31] == 0 || ctx.gpr[30] < ctx.gpr[31]; ++ctx.gpr[30]) {
    ctx.gpr[3] = ctx.gpr[30];
    sub_02E84D00(ctx, base);  // the frame's game work (demo_hooks.cpp)
    tv_clear(ctx, base);
    tv_draw(ctx, base);
    tv_scan_out(ctx, base);
    import_gx2_GX2SwapScanBuffers(ctx, base);
    import_gx2_GX2Flush(ctx, base);
  }
  report(ctx, base, "zorv demo: %d frames submitted\n", ctx.gpr[30]);
  epilogue(ctx, base, 0x20);
}

// 02E84A00: one VPADRead of the GamePad.
void sub_02E84A00(Context& ctx, std::uint8_t* base) {
  prologue(ctx, base, 0x20);
  // VPADRead(channel 0, status buffer, 1, &error)
  ctx.gpr[3] = 0;
  ctx.gpr[4] = kBuffer;
  ctx.gpr[5] = 1;
  ctx.gpr[6] = kWords + 12;
  import_vpad_VPADRead(ctx, base);
  report(ctx, base, "zorv demo: VPADRead gave %d (error %d)\n", ctx.gpr[3], load32(base, kWords + 12));
  epilogue(ctx, base, 0x20);
}

// 02E84B00: starts AX and plays a looping 16-bit square wave on the left TV
// channel.
void sub_02E84B00(Context& ctx, std::uint8_t* base) {
  prologue(ctx, base, 0x20);
  constexpr std::uint32_t kWave = kBss + 0x6000;   // 64 samples
  constexpr std::uint32_t kBlock = kBss + 0x6100;  // offsets and mix blocks
  for (std::uint32_t i = 0; i < 64; ++i) store16(base, kWave + 2 * i, i < 32 ? 0x2000 : 0xE000);
  import_snd_core_AXInit(ctx, base);
  ctx.gpr[3] = 31;
  ctx.gpr[4] = 0;
  ctx.gpr[5] = 0;
  import_snd_core_AXAcquireVoice(ctx, base);
  ctx.gpr[31] = ctx.gpr[3];
  if (ctx.gpr[31] == 0) {
    report(ctx, base, "zorv demo: no AX voice\n");
    epilogue(ctx, base, 0x20);
    return;
  }
  // offsets: format 10 (16-bit PCM), looping, loop 0, end 63, current 0
  store16(base, kBlock + 0, 10);
  store16(base, kBlock + 2, 1);
  store32(base, kBlock + 4, 0);
  store32(base, kBlock + 8, 63);
  store32(base, kBlock + 12, 0);
  store32(base, kBlock + 16, kWave);
  ctx.gpr[3] = ctx.gpr[31];
  ctx.gpr[4] = kBlock;
  import_snd_core_AXSetVoiceOffsets(ctx, base);
  for (std::uint32_t i = 0; i < 96; i += 4) store32(base, kBlock + 0x20 + i, 0);
  store16(base, kBlock + 0x20, 0x4000);  // TV left, main bus, volume 0.5
  ctx.gpr[3] = ctx.gpr[31];
  ctx.gpr[4] = 0;
  ctx.gpr[5] = 0;
  ctx.gpr[6] = kBlock + 0x20;
  import_snd_core_AXSetVoiceDeviceMix(ctx, base);
  ctx.gpr[3] = ctx.gpr[31];
  ctx.gpr[4] = 1;
  import_snd_core_AXSetVoiceState(ctx, base);
  report(ctx, base, "zorv demo: AX voice %08X playing\n", ctx.gpr[31]);
  epilogue(ctx, base, 0x20);
}

// 03196390: the demo's main, reached from __rpx_start through a function
// pointer. Its r3 is __rpx_start's result.
void sub_03196390(Context& ctx, std::uint8_t* base) {
  const char* mode = std::getenv("ZORV_DEMO");
  if (mode != nullptr && std::strcmp(mode, "report") == 0) {
    ctx.gpr[3] = 0;
    return;
  }
  if (mode != nullptr && std::strcmp(mode, "return5") == 0) {
    ctx.gpr[3] = 5;
    return;
  }
  if (mode != nullptr && std::strcmp(mode, "exit3") == 0) {
    ctx.gpr[3] = 3;
    ctx.lr = 0x031963A0u;
    import_coreinit_exit(ctx, base);
    return;
  }
  if (mode != nullptr && std::strcmp(mode, "frames") == 0) {
    ctx.gpr[3] = 0;
    sub_02E84900(ctx, base);
  }
  if (mode != nullptr && std::strcmp(mode, "spin") == 0) {
    for (;;) {
      // OSSleepTicks(0, 62156250 / 100): 10 ms
      ctx.gpr[3] = 0;
      ctx.gpr[4] = 621562;
      import_coreinit_OSSleepTicks(ctx, base);
    }
  }
  prologue(ctx, base, 0x20);
  ctx.lr = 0x031963B0u;
  sub_02E84500(ctx, base);
  sub_02E84700(ctx, base);
  sub_02E84800(ctx, base);
  sub_02E84A00(ctx, base);
  sub_02E84B00(ctx, base);
  ctx.gpr[3] = 3;
  sub_02E84900(ctx, base);
  report(ctx, base, "zorv demo: done\n");
  epilogue(ctx, base, 0x20);
  ctx.gpr[3] = 0;
}
