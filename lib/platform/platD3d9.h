/*
 * platD3d9.h --
 *
 *    Direct3D 9 as this host has it: a recording stand-in written from the
 *    calls the console's Direct3D 9 back end makes, and nothing more.
 *    There is no renderer behind it.
 *
 *    - The interfaces are abstract classes with reference counts (Release
 *      answers the count left). A texture's level surfaces hold a
 *      reference on their texture.
 *    - Every lockable resource keeps real memory in its format's layout;
 *      StretchRect (point filter), UpdateSurface, GetRenderTargetData and
 *      the surface load move bytes between resources. The load converts
 *      between formats through the converter set with
 *      PlatD3d9_SetLoadConverter (without one it copies equal formats only).
 *    - Draws and state changes are recorded, never rendered.
 *    - Every call is logged as one line, its name and its arguments
 *      separated by blanks (numbers in decimal, usage and flags in hex with
 *      "0x"); tests read the log and set the script: capabilities, the
 *      answers of CheckDeviceFormat and CheckDeviceFormatConversion, calls
 *      that fail, and the S_FALSE answers of queries.
 *    - The built-in modules "d3d9.dll" (Direct3DCreate9, Direct3DCreate9Ex)
 *      and "d3dx9_40.dll" (D3DXLoadSurfaceFromSurface) of platDynLib.h
 *      give the entry points.
 *
 *    The stand-in is not thread safe: the console draws on one thread.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platComObj.h"

typedef uint32_t D3DFORMAT;

#define PLAT_D3D_FOURCC(a, b, c, d)                                                               \
   ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) |    \
    ((uint32_t)(uint8_t)(d) << 24))

/* The format codes the back end names. */
enum : D3DFORMAT {
   D3DFMT_UNKNOWN = 0,
   D3DFMT_R8G8B8 = 20,
   D3DFMT_A8R8G8B8 = 21,
   D3DFMT_X8R8G8B8 = 22,
   D3DFMT_R5G6B5 = 23,
   D3DFMT_X1R5G5B5 = 24,
   D3DFMT_A1R5G5B5 = 25,
   D3DFMT_A4R4G4B4 = 26,
   D3DFMT_A8 = 28,
   D3DFMT_A8B8G8R8 = 32,
   D3DFMT_X8B8G8R8 = 33,
   D3DFMT_G16R16 = 34,
   D3DFMT_A2R10G10B10 = 35,
   D3DFMT_A16B16G16R16 = 36,
   D3DFMT_L8 = 50,
   D3DFMT_A8L8 = 51,
   D3DFMT_A4L4 = 52,
   D3DFMT_V8U8 = 60,
   D3DFMT_L6V5U5 = 61,
   D3DFMT_X8L8V8U8 = 62,
   D3DFMT_Q8W8V8U8 = 63,
   D3DFMT_V16U16 = 64,
   D3DFMT_A2W10V10U10 = 67,
   D3DFMT_D16_LOCKABLE = 70,
   D3DFMT_D32 = 71,
   D3DFMT_D15S1 = 73,
   D3DFMT_D24S8 = 75,
   D3DFMT_D24X8 = 77,
   D3DFMT_D24X4S4 = 79,
   D3DFMT_D16 = 80,
   D3DFMT_L16 = 81,
   D3DFMT_D32F_LOCKABLE = 82,
   D3DFMT_D24FS8 = 83,
   D3DFMT_VERTEXDATA = 100,
   D3DFMT_INDEX16 = 101,
   D3DFMT_INDEX32 = 102,
   D3DFMT_R16F = 111,
   D3DFMT_G16R16F = 112,
   D3DFMT_A16B16G16R16F = 113,
   D3DFMT_R32F = 114,
   D3DFMT_G32R32F = 115,
   D3DFMT_A32B32G32R32F = 116,
   D3DFMT_CxV8U8 = 117,
   D3DFMT_DXT1 = PLAT_D3D_FOURCC('D', 'X', 'T', '1'),
   D3DFMT_DXT2 = PLAT_D3D_FOURCC('D', 'X', 'T', '2'),
   D3DFMT_DXT3 = PLAT_D3D_FOURCC('D', 'X', 'T', '3'),
   D3DFMT_DXT4 = PLAT_D3D_FOURCC('D', 'X', 'T', '4'),
   D3DFMT_DXT5 = PLAT_D3D_FOURCC('D', 'X', 'T', '5'),
   D3DFMT_UYVY = PLAT_D3D_FOURCC('U', 'Y', 'V', 'Y'),
   D3DFMT_YUY2 = PLAT_D3D_FOURCC('Y', 'U', 'Y', '2'),
};

/* Result codes. */
enum : HRESULT {
   D3D_OK = 0,
   D3DERR_NOTAVAILABLE = static_cast<HRESULT>(0x8876086Au),
   D3DERR_INVALIDCALL = static_cast<HRESULT>(0x8876086Cu),
   D3DERR_DEVICELOST = static_cast<HRESULT>(0x88760868u),
   D3DERR_DEVICENOTRESET = static_cast<HRESULT>(0x88760869u),
   D3DERR_NOTFOUND = static_cast<HRESULT>(0x88760866u),
   D3DERR_DRIVERINTERNALERROR = static_cast<HRESULT>(0x88760827u),
};

constexpr uint32_t D3DUSAGE_RENDERTARGET = 0x1;
constexpr uint32_t D3DUSAGE_DEPTHSTENCIL = 0x2;
constexpr uint32_t D3DUSAGE_WRITEONLY = 0x8;
constexpr uint32_t D3DUSAGE_DYNAMIC = 0x200;

constexpr uint32_t D3DPOOL_DEFAULT = 0;
constexpr uint32_t D3DPOOL_MANAGED = 1;
constexpr uint32_t D3DPOOL_SYSTEMMEM = 2;

constexpr uint32_t D3DRTYPE_SURFACE = 1;
constexpr uint32_t D3DRTYPE_TEXTURE = 3;
constexpr uint32_t D3DRTYPE_VOLUMETEXTURE = 4;
constexpr uint32_t D3DRTYPE_CUBETEXTURE = 5;

constexpr uint32_t D3DLOCK_READONLY = 0x10;
constexpr uint32_t D3DLOCK_NOOVERWRITE = 0x1000;
constexpr uint32_t D3DLOCK_DISCARD = 0x2000;
constexpr uint32_t D3DLOCK_NO_DIRTY_UPDATE = 0x8000;

constexpr uint32_t D3DTEXF_POINT = 1;
constexpr uint32_t D3DTEXF_LINEAR = 2;

constexpr uint32_t D3DISSUE_END = 1;
constexpr uint32_t D3DISSUE_BEGIN = 2;
constexpr uint32_t D3DGETDATA_FLUSH = 1;
constexpr uint32_t D3DQUERYTYPE_OCCLUSION = 9;

constexpr uint32_t D3DSBT_ALL = 1;
/* Behaviour flags of CreateDevice. */
constexpr uint32_t D3DCREATE_PUREDEVICE = 0x10;
constexpr uint32_t D3DCREATE_SOFTWARE_VERTEXPROCESSING = 0x20;
constexpr uint32_t D3DCREATE_HARDWARE_VERTEXPROCESSING = 0x40;
constexpr uint32_t D3DCREATE_MIXED_VERTEXPROCESSING = 0x80;
constexpr uint32_t D3DSWAPEFFECT_DISCARD = 1;
constexpr uint32_t D3DSWAPEFFECT_COPY = 3;
constexpr uint32_t D3DPRESENT_INTERVAL_IMMEDIATE = 0x80000000u;
constexpr uint32_t D3DPTEXTURECAPS_POW2 = 0x2;
constexpr uint32_t D3DCLEAR_TARGET = 0x1;
constexpr uint32_t D3DCLEAR_ZBUFFER = 0x2;
constexpr uint32_t D3DCLEAR_STENCIL = 0x4;
constexpr uint32_t D3DPT_TRIANGLESTRIP = 5;
constexpr uint32_t RDH_RECTANGLES = 1;
constexpr uint32_t D3DADAPTER_DEFAULT = 0;
constexpr uint32_t D3DDEVTYPE_HAL = 1;
constexpr uint32_t D3DX_FILTER_POINT = 2;

struct D3DRECT9 {
   int32_t left, top, right, bottom;
};
struct D3DPOINT9 {
   int32_t x, y;
};
struct D3DBOX {
   uint32_t Left, Top, Right, Bottom, Front, Back;
};
struct D3DLOCKED_RECT {
   int32_t Pitch;
   void *pBits;
};
struct D3DLOCKED_BOX {
   int32_t RowPitch;
   int32_t SlicePitch;
   void *pBits;
};
struct D3DDISPLAYMODE {
   uint32_t Width, Height, RefreshRate;
   D3DFORMAT Format;
};
struct D3DVIEWPORT9 {
   uint32_t X, Y, Width, Height;
   float MinZ, MaxZ;
};
/* A vertex element (8 bytes); a list ends with stream 0xFF and type 17. */
struct D3DVERTEXELEMENT9 {
   uint16_t Stream;
   uint16_t Offset;
   uint8_t Type, Method, Usage, UsageIndex;
};
static_assert(sizeof(D3DVERTEXELEMENT9) == 8, "vertex elements are 8 bytes");
/* The capabilities the back end reads (a subset, in the stand-in's own order). */
struct D3DCAPS9 {
   uint32_t MaxTextureWidth, MaxTextureHeight, MaxVolumeExtent;
   uint32_t MaxStreams, MaxVertexShaderConst;
   uint32_t VertexShaderVersion, PixelShaderVersion;
   uint32_t MaxPrimitiveCount, MaxVertexIndex;
   uint32_t TextureCaps, TextureOpCaps;
   uint32_t MaxActiveLights, MaxSimultaneousTextures, MaxUserClipPlanes;
   uint32_t NumSimultaneousRTs, MaxVertexBlendMatrices;
   float MaxPointSize;
   uint32_t MaxTextureBlendStages, MaxTextureRepeat, MaxTextureAspectRatio, MaxAnisotropy;
   uint32_t MaxVShaderInstructionsExecuted, MaxPShaderInstructionsExecuted;
   uint32_t VS20NumTemps, PS20NumTemps;
};
struct D3DCOLORVALUE {
   float r, g, b, a;
};
struct D3DVECTOR {
   float x, y, z;
};
struct D3DMATRIX {
   float m[4][4];
};
struct D3DMATERIAL9 {
   D3DCOLORVALUE Diffuse, Ambient, Specular, Emissive;
   float Power;
};
struct D3DLIGHT9 {
   uint32_t Type;
   D3DCOLORVALUE Diffuse, Specular, Ambient;
   D3DVECTOR Position, Direction;
   float Range, Falloff, Attenuation0, Attenuation1, Attenuation2, Theta, Phi;
};
/* A region's header (32 bytes); its rectangles follow. */
struct RGNDATAHEADER {
   uint32_t dwSize, iType, nCount, nRgnSize;
   D3DRECT9 rcBound;
};
static_assert(sizeof(RGNDATAHEADER) == 32, "a region header is 32 bytes");
struct D3DPRESENT_PARAMETERS {
   uint32_t BackBufferWidth, BackBufferHeight;
   D3DFORMAT BackBufferFormat;
   uint32_t BackBufferCount;
   uint32_t SwapEffect;
   uintptr_t hDeviceWindow;
   int32_t Windowed;
   int32_t EnableAutoDepthStencil;
   D3DFORMAT AutoDepthStencilFormat;
   uint32_t Flags;
   uint32_t PresentationInterval;
};

class IPlatD3dUnknown {
public:
   virtual uint32_t AddRef() = 0;
   virtual uint32_t Release() = 0;

protected:
   virtual ~IPlatD3dUnknown() = default;
};

class IDirect3DSurface9 : public IPlatD3dUnknown {
public:
   virtual HRESULT LockRect(D3DLOCKED_RECT *locked, const D3DRECT9 *rect, uint32_t flags) = 0;
   virtual HRESULT UnlockRect() = 0;
};
class IDirect3DTexture9 : public IPlatD3dUnknown {
public:
   virtual uint32_t GetLevelCount() = 0;
   virtual HRESULT GetSurfaceLevel(uint32_t level, IDirect3DSurface9 **surface) = 0;
   virtual HRESULT LockRect(uint32_t level, D3DLOCKED_RECT *locked, const D3DRECT9 *rect,
                            uint32_t flags) = 0;
   virtual HRESULT UnlockRect(uint32_t level) = 0;
   virtual HRESULT AddDirtyRect(const D3DRECT9 *rect) = 0;
};
class IDirect3DCubeTexture9 : public IPlatD3dUnknown {
public:
   virtual HRESULT GetCubeMapSurface(uint32_t face, uint32_t level,
                                     IDirect3DSurface9 **surface) = 0;
   virtual HRESULT LockRect(uint32_t face, uint32_t level, D3DLOCKED_RECT *locked,
                            const D3DRECT9 *rect, uint32_t flags) = 0;
   virtual HRESULT UnlockRect(uint32_t face, uint32_t level) = 0;
   virtual HRESULT AddDirtyRect(uint32_t face, const D3DRECT9 *rect) = 0;
};
class IDirect3DVolumeTexture9 : public IPlatD3dUnknown {
public:
   virtual HRESULT LockBox(uint32_t level, D3DLOCKED_BOX *locked, const D3DBOX *box,
                           uint32_t flags) = 0;
   virtual HRESULT UnlockBox(uint32_t level) = 0;
   virtual HRESULT AddDirtyBox(const D3DBOX *box) = 0;
};
class IDirect3DVertexBuffer9 : public IPlatD3dUnknown {
public:
   virtual HRESULT Lock(uint32_t offset, uint32_t size, void **data, uint32_t flags) = 0;
   virtual HRESULT Unlock() = 0;
};
class IDirect3DIndexBuffer9 : public IPlatD3dUnknown {
public:
   virtual HRESULT Lock(uint32_t offset, uint32_t size, void **data, uint32_t flags) = 0;
   virtual HRESULT Unlock() = 0;
};
class IDirect3DStateBlock9 : public IPlatD3dUnknown {
public:
   virtual HRESULT Apply() = 0;
   virtual HRESULT Capture() = 0;
};
class IDirect3DQuery9 : public IPlatD3dUnknown {
public:
   virtual HRESULT Issue(uint32_t flags) = 0;
   virtual HRESULT GetData(void *data, uint32_t size, uint32_t flags) = 0;
};
class IDirect3DVertexShader9 : public IPlatD3dUnknown {};
class IDirect3DPixelShader9 : public IPlatD3dUnknown {};
class IDirect3DVertexDeclaration9 : public IPlatD3dUnknown {};
class IDirect3DSwapChain9 : public IPlatD3dUnknown {
public:
   virtual HRESULT GetDisplayMode(D3DDISPLAYMODE *mode) = 0;
   virtual HRESULT GetBackBuffer(uint32_t index, uint32_t type, IDirect3DSurface9 **surface) = 0;
   /* region: an RGNDATAHEADER and its rectangles, or NULL. */
   virtual HRESULT Present(const D3DRECT9 *sourceRect, const D3DRECT9 *destRect, uintptr_t window,
                           const void *region, uint32_t flags) = 0;
};

class IDirect3DDevice9 : public IPlatD3dUnknown {
public:
   virtual HRESULT GetSwapChain(uint32_t index, IDirect3DSwapChain9 **swapChain) = 0;
   virtual HRESULT CreateTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage,
                                 D3DFORMAT format, uint32_t pool, IDirect3DTexture9 **texture,
                                 void *shared) = 0;
   virtual HRESULT CreateVolumeTexture(uint32_t width, uint32_t height, uint32_t depth,
                                       uint32_t levels, uint32_t usage, D3DFORMAT format,
                                       uint32_t pool, IDirect3DVolumeTexture9 **texture,
                                       void *shared) = 0;
   virtual HRESULT CreateCubeTexture(uint32_t edge, uint32_t levels, uint32_t usage,
                                     D3DFORMAT format, uint32_t pool,
                                     IDirect3DCubeTexture9 **texture, void *shared) = 0;
   virtual HRESULT CreateVertexBuffer(uint32_t length, uint32_t usage, uint32_t fvf, uint32_t pool,
                                      IDirect3DVertexBuffer9 **buffer, void *shared) = 0;
   virtual HRESULT CreateIndexBuffer(uint32_t length, uint32_t usage, D3DFORMAT format,
                                     uint32_t pool, IDirect3DIndexBuffer9 **buffer,
                                     void *shared) = 0;
   virtual HRESULT CreateRenderTarget(uint32_t width, uint32_t height, D3DFORMAT format,
                                      uint32_t multisample, uint32_t quality, int32_t lockable,
                                      IDirect3DSurface9 **surface, void *shared) = 0;
   virtual HRESULT CreateDepthStencilSurface(uint32_t width, uint32_t height, D3DFORMAT format,
                                             uint32_t multisample, uint32_t quality,
                                             int32_t discard, IDirect3DSurface9 **surface,
                                             void *shared) = 0;
   virtual HRESULT CreateOffscreenPlainSurface(uint32_t width, uint32_t height, D3DFORMAT format,
                                               uint32_t pool, IDirect3DSurface9 **surface,
                                               void *shared) = 0;
   virtual HRESULT UpdateSurface(IDirect3DSurface9 *source, const D3DRECT9 *sourceRect,
                                 IDirect3DSurface9 *destination, const D3DPOINT9 *point) = 0;
   virtual HRESULT GetRenderTargetData(IDirect3DSurface9 *renderTarget,
                                       IDirect3DSurface9 *destination) = 0;
   virtual HRESULT StretchRect(IDirect3DSurface9 *source, const D3DRECT9 *sourceRect,
                               IDirect3DSurface9 *destination, const D3DRECT9 *destRect,
                               uint32_t filter) = 0;
   virtual HRESULT CreateStateBlock(uint32_t type, IDirect3DStateBlock9 **block) = 0;
   virtual HRESULT CreateQuery(uint32_t type, IDirect3DQuery9 **query) = 0;
   virtual HRESULT CreateVertexDeclaration(const D3DVERTEXELEMENT9 *elements,
                                           IDirect3DVertexDeclaration9 **declaration) = 0;
   virtual HRESULT SetVertexDeclaration(IDirect3DVertexDeclaration9 *declaration) = 0;
   virtual HRESULT CreateVertexShader(const uint32_t *tokens, IDirect3DVertexShader9 **shader) = 0;
   virtual HRESULT CreatePixelShader(const uint32_t *tokens, IDirect3DPixelShader9 **shader) = 0;
   virtual HRESULT SetStreamSource(uint32_t stream, IDirect3DVertexBuffer9 *buffer,
                                   uint32_t offset, uint32_t stride) = 0;
   virtual HRESULT SetStreamSourceFreq(uint32_t stream, uint32_t divider) = 0;
   virtual HRESULT SetIndices(IDirect3DIndexBuffer9 *indices) = 0;
   virtual HRESULT DrawPrimitive(uint32_t type, uint32_t startVertex, uint32_t count) = 0;
   virtual HRESULT DrawIndexedPrimitive(uint32_t type, int32_t baseVertex, uint32_t minVertex,
                                        uint32_t vertices, uint32_t startIndex,
                                        uint32_t count) = 0;
   virtual HRESULT DrawPrimitiveUP(uint32_t type, uint32_t count, const void *vertices,
                                   uint32_t stride) = 0;
   virtual HRESULT SetFVF(uint32_t fvf) = 0;
   virtual HRESULT GetDeviceCaps(D3DCAPS9 *caps) = 0;
   virtual HRESULT TestCooperativeLevel() = 0;
   virtual HRESULT Reset(D3DPRESENT_PARAMETERS *params) = 0;
   virtual HRESULT Present(const D3DRECT9 *sourceRect, const D3DRECT9 *destRect, uintptr_t window,
                           const void *region) = 0;
   virtual HRESULT CreateAdditionalSwapChain(D3DPRESENT_PARAMETERS *params,
                                             IDirect3DSwapChain9 **swapChain) = 0;
   virtual HRESULT BeginScene() = 0;
   virtual HRESULT EndScene() = 0;
   virtual HRESULT SetRenderTarget(uint32_t index, IDirect3DSurface9 *surface) = 0;
   virtual HRESULT GetRenderTarget(uint32_t index, IDirect3DSurface9 **surface) = 0;
   virtual HRESULT SetDepthStencilSurface(IDirect3DSurface9 *surface) = 0;
   virtual HRESULT GetDepthStencilSurface(IDirect3DSurface9 **surface) = 0;
   virtual HRESULT SetRenderState(uint32_t state, uint32_t value) = 0;
   virtual HRESULT SetTextureStageState(uint32_t stage, uint32_t type, uint32_t value) = 0;
   virtual HRESULT SetSamplerState(uint32_t sampler, uint32_t type, uint32_t value) = 0;
   virtual HRESULT SetTexture(uint32_t stage, IPlatD3dUnknown *texture) = 0;
   virtual HRESULT SetTransform(uint32_t type, const D3DMATRIX *matrix) = 0;
   virtual HRESULT SetLight(uint32_t index, const D3DLIGHT9 *light) = 0;
   virtual HRESULT LightEnable(uint32_t index, int32_t enable) = 0;
   virtual HRESULT SetMaterial(const D3DMATERIAL9 *material) = 0;
   virtual HRESULT SetClipPlane(uint32_t index, const float *plane) = 0;
   virtual HRESULT SetViewport(const D3DVIEWPORT9 *viewport) = 0;
   virtual HRESULT SetScissorRect(const D3DRECT9 *rect) = 0;
   virtual HRESULT SetVertexShader(IDirect3DVertexShader9 *shader) = 0;
   virtual HRESULT SetPixelShader(IDirect3DPixelShader9 *shader) = 0;
   /* kind: 'F', 'I' or 'B'; pixel: the pixel shader's registers. */
   virtual HRESULT SetShaderConstant(bool pixel, char kind, uint32_t start, const void *data,
                                     uint32_t count) = 0;
   virtual HRESULT Clear(uint32_t count, const D3DRECT9 *rects, uint32_t flags, uint32_t colour,
                         float z, uint32_t stencil) = 0;
   virtual HRESULT ColorFill(IDirect3DSurface9 *surface, const D3DRECT9 *rect,
                             uint32_t colour) = 0;
};
/* The extended device: the same calls here. */
class IDirect3DDevice9Ex : public IDirect3DDevice9 {};

class IDirect3D9 : public IPlatD3dUnknown {
public:
   virtual HRESULT CheckDeviceFormat(uint32_t adapter, uint32_t deviceType,
                                     D3DFORMAT adapterFormat, uint32_t usage, uint32_t resourceType,
                                     D3DFORMAT format) = 0;
   virtual HRESULT CheckDeviceFormatConversion(uint32_t adapter, uint32_t deviceType,
                                               D3DFORMAT source, D3DFORMAT target) = 0;
   virtual HRESULT GetDeviceCaps(uint32_t adapter, uint32_t deviceType, D3DCAPS9 *caps) = 0;
   virtual HRESULT CreateDevice(uint32_t adapter, uint32_t deviceType, uintptr_t window,
                                uint32_t behaviour, D3DPRESENT_PARAMETERS *params,
                                IDirect3DDevice9 **device) = 0;
   virtual HRESULT GetAdapterDisplayMode(uint32_t adapter, D3DDISPLAYMODE *mode) = 0;
};
/* The extended Direct3D object: its device creator beside the plain calls. */
class IDirect3D9Ex : public IDirect3D9 {
public:
   virtual HRESULT CreateDeviceEx(uint32_t adapter, uint32_t deviceType, uintptr_t window,
                                  uint32_t behaviour, D3DPRESENT_PARAMETERS *params,
                                  void *fullscreenMode, IDirect3DDevice9Ex **device) = 0;
};

typedef IDirect3D9 *(*PlatDirect3DCreate9Fn)(uint32_t sdkVersion);
typedef HRESULT (*PlatDirect3DCreate9ExFn)(uint32_t sdkVersion, IDirect3D9Ex **object);
typedef HRESULT (*PlatD3dxLoadSurfaceFn)(IDirect3DSurface9 *destination, const void *dstPalette,
                                         const D3DRECT9 *dstRect, IDirect3DSurface9 *source,
                                         const void *srcPalette, const D3DRECT9 *srcRect,
                                         uint32_t filter, uint32_t colourKey);

IDirect3D9 *PlatD3d9_Create(uint32_t sdkVersion);
HRESULT PlatD3d9_CreateEx(uint32_t sdkVersion, IDirect3D9Ex **object);
HRESULT PlatD3d9_LoadSurfaceFromSurface(IDirect3DSurface9 *destination, const void *dstPalette,
                                        const D3DRECT9 *dstRect, IDirect3DSurface9 *source,
                                        const void *srcPalette, const D3DRECT9 *srcRect,
                                        uint32_t filter, uint32_t colourKey);
/* The module resolvers of platDynLib.cpp. */
void *PlatD3d9_ResolveD3d9(const char *name);
void *PlatD3d9_ResolveD3dx(const char *name);

/* Bytes per block and block edge (1, or 4 for the block-compressed formats) of a format. */
bool PlatD3d9_FormatLayout(D3DFORMAT format, uint32_t *bytesPerBlock, uint32_t *blockEdge);

/* Converts rows between two formats for the surface load; false when it cannot. */
typedef bool (*PlatD3d9LoadConverter)(D3DFORMAT dstFormat, uint8_t *dst, uint32_t dstPitch,
                                      D3DFORMAT srcFormat, const uint8_t *src, uint32_t srcPitch,
                                      uint32_t width, uint32_t height);

/*
 * The test script. Format answers: CheckDeviceFormat answers D3D_OK unless
 * the (format, usage, resource type) triple is refused; a usage of
 * UINT32_MAX in a refusal matches every usage.
 */
struct PlatD3d9FormatRefusal {
   D3DFORMAT format;
   uint32_t usage;
   uint32_t resourceType;
};
struct PlatD3d9Script {
   D3DCAPS9 caps;
   D3DFORMAT displayFormat;
   uint32_t displayWidth, displayHeight;
   std::vector<PlatD3d9FormatRefusal> refusedFormats;
   std::vector<D3DFORMAT> refusedConversions;   /* sources CheckDeviceFormatConversion refuses */
   /* Calls that fail with D3DERR_INVALIDCALL: "CreateTexture", or "CreateTexture 35" for one
      format's creations ("CreatePixelShader 4294902272" for one version token). */
   std::vector<std::string> failingCalls;
   uint32_t queryPendingAnswers;   /* S_FALSE answers of GetData before each result */
   uint32_t queryResult;           /* the occlusion count a query reports */
   /* Behaviour flags CreateDevice and CreateDeviceEx refuse (D3DERR_NOTAVAILABLE). */
   std::vector<uint32_t> refusedBehaviours;
   /* Presents (of the device and its swap chains) that answer D3DERR_DEVICELOST; each lost
      present sets cooperativeLevel to D3DERR_DEVICELOST. */
   uint32_t lostPresents;
   /* What TestCooperativeLevel answers; a successful Reset sets it to D3D_OK. */
   HRESULT cooperativeLevel;
   /* Resets that fail (D3DERR_DEVICELOST) before one succeeds. */
   uint32_t failingResets;
};

/* Resets the log, the objects' statistics and the script to its defaults. */
void PlatD3d9_Reset(void);
PlatD3d9Script *PlatD3d9_GetScript(void);
const std::vector<std::string> &PlatD3d9_Log(void);
void PlatD3d9_ClearLog(void);
/* Lines of the log that start with prefix (a call name, with or without arguments). */
std::vector<std::string> PlatD3d9_LogLines(const char *prefix);
/* Objects created and not yet released to 0. */
uint32_t PlatD3d9_LiveObjects(void);
void PlatD3d9_SetLoadConverter(PlatD3d9LoadConverter converter);

/* Test access to a resource's memory (level surfaces, plain surfaces, render targets). */
bool PlatD3d9_SurfaceBytes(IDirect3DSurface9 *surface, uint8_t **bits, uint32_t *pitch,
                           uint32_t *width, uint32_t *height);
bool PlatD3d9_BufferBytes(IPlatD3dUnknown *buffer, uint8_t **bits, uint32_t *size);
/* The reference count of an object (without changing it). */
uint32_t PlatD3d9_RefCount(IPlatD3dUnknown *object);
/* The format, usage and pool an object was created with. */
bool PlatD3d9_Describe(IPlatD3dUnknown *object, D3DFORMAT *format, uint32_t *usage, uint32_t *pool);
