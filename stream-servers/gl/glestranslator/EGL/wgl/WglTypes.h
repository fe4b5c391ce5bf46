/*
 * Redeclares a Win32-style GL and window interface as plain C++ types, constants and
 * function-pointer signatures, so that code can be compiled against it without a Windows header.
 * It holds no state and makes no calls: a caller fetches an entry point by address at run time and
 * casts it to the matching PFN_ type. The compiler cannot check that cast, so a changed signature,
 * layout or value here has to be matched by the library behind it. The handles are all void*,
 * which means that an HDC passed where an HWND is expected also compiles.
 */
#pragma once

// The WGL, GDI and window-system types and entry points the WGL back-end is written against.
// On this platform they come from the project's stand-in library (libnimbrel_wgl.so), which the
// back-end loads at run time; this header is all the two share besides the stand-in's test
// controls.

#include <cstdint>

namespace wgl {

using BOOL = int;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = unsigned int;
using ATOM = WORD;
using LONG = int32_t;
using LRESULT = intptr_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;

// Opaque handles, carried as pointer-sized values.
using HANDLE = void*;
using HWND = void*;
using HDC = void*;
using HGLRC = void*;
using HPBUFFER = void*;
using HMODULE = void*;
using HINSTANCE = void*;
using HMENU = void*;
using PROC = void (*)();

// As in Win32, right and bottom lie one past the last pixel, so the width is right - left: 0, 0,
// 640, 480 describes an area of 640 by 480.
struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

// The 40-byte pixel format descriptor.
struct PIXELFORMATDESCRIPTOR {
    // By Win32 convention nSize is set to the size of the structure, 40, and nVersion to 1 before
    // a descriptor is handed over.
    WORD nSize;
    WORD nVersion;
    DWORD dwFlags;
    BYTE iPixelType;
    BYTE cColorBits;
    BYTE cRedBits;
    // A shift is the position of the channel's lowest bit in the pixel: 8 bits of red at shift 16
    // occupy bits 16 to 23.
    BYTE cRedShift;
    BYTE cGreenBits;
    BYTE cGreenShift;
    BYTE cBlueBits;
    BYTE cBlueShift;
    BYTE cAlphaBits;
    BYTE cAlphaShift;
    BYTE cAccumBits;
    BYTE cAccumRedBits;
    BYTE cAccumGreenBits;
    BYTE cAccumBlueBits;
    BYTE cAccumAlphaBits;
    BYTE cDepthBits;
    BYTE cStencilBits;
    BYTE cAuxBuffers;
    BYTE iLayerType;
    BYTE bReserved;
    DWORD dwLayerMask;
    DWORD dwVisibleMask;
    DWORD dwDamageMask;
};
// Two WORDs and a DWORD take 8 bytes, the twenty BYTEs 20 and the three masks 12. The masks start
// at offset 28, a multiple of 4, so no padding appears; a BYTE added or dropped would shift them
// and break the layout shared across the library boundary.
static_assert(sizeof(PIXELFORMATDESCRIPTOR) == 40);

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

// The class name registered here is what PFN_CreateWindowExA later takes as its second argument to
// find the class. The strings are narrow, as the A suffix says.
struct WNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HANDLE hIcon;
    HANDLE hCursor;
    HANDLE hbrBackground;
    const char* lpszMenuName;
    const char* lpszClassName;
};

// Descriptor flags and pixel types.
constexpr DWORD PFD_DOUBLEBUFFER = 0x1;
constexpr DWORD PFD_DRAW_TO_WINDOW = 0x4;
constexpr DWORD PFD_SUPPORT_OPENGL = 0x20;
// In Win32 this flag marks a format served by GDI's own software renderer or a generic driver
// rather than by the vendor's.
constexpr DWORD PFD_GENERIC_FORMAT = 0x40;
constexpr DWORD PFD_NEED_PALETTE = 0x80;
constexpr BYTE PFD_TYPE_RGBA = 0;
constexpr BYTE PFD_TYPE_COLORINDEX = 1;

// Window classes and windows.
constexpr UINT CS_VREDRAW = 0x1;
constexpr UINT CS_HREDRAW = 0x2;
// Gives a window a device context of its own, so the pixel format and other DC state set on it
// last as long as the window.
constexpr UINT CS_OWNDC = 0x20;
constexpr DWORD WS_POPUP = 0x80000000u;
constexpr DWORD WS_EX_CLIENTEDGE = 0x200;
constexpr int SM_REMOTESESSION = 0x1000;

// Pixel-format attributes.
constexpr int WGL_DRAW_TO_WINDOW_ARB = 0x2001;
// Names for the attribute queries: the caller passes an array of them and gets one value per name,
// in the same order.
constexpr int WGL_TRANSPARENT_ARB = 0x200A;
constexpr int WGL_DRAW_TO_PBUFFER_ARB = 0x202D;
constexpr int WGL_TRANSPARENT_RED_VALUE_ARB = 0x2037;
constexpr int WGL_TRANSPARENT_GREEN_VALUE_ARB = 0x2038;
constexpr int WGL_TRANSPARENT_BLUE_VALUE_ARB = 0x2039;

// Context attributes.
constexpr int WGL_CONTEXT_MAJOR_VERSION_ARB = 0x2091;
constexpr int WGL_CONTEXT_MINOR_VERSION_ARB = 0x2092;
constexpr int WGL_CONTEXT_FLAGS_ARB = 0x2094;
constexpr int WGL_CONTEXT_PROFILE_MASK_ARB = 0x9126;
// These two are values for the profile mask, not names. A context attribute list is a run of name
// and value pairs closed by a 0.
constexpr int WGL_CONTEXT_CORE_PROFILE_BIT_ARB = 0x1;
constexpr int WGL_CONTEXT_COMPATIBILITY_PROFILE_BIT_ARB = 0x2;

// Last-error values.
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_INVALID_PIXEL_FORMAT = 2000;
constexpr DWORD ERROR_INVALID_VERSION_ARB = 0x2095;
constexpr DWORD ERROR_INVALID_PROFILE_ARB = 0x2096;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;

// Entry points of the GL library (and, on the GDI path, of gdi32).
using PFN_wglCreateContext = HGLRC (*)(HDC);
using PFN_wglDeleteContext = BOOL (*)(HGLRC);
using PFN_wglMakeCurrent = BOOL (*)(HDC, HGLRC);
using PFN_wglShareLists = BOOL (*)(HGLRC, HGLRC);
using PFN_wglGetCurrentContext = HGLRC (*)();
using PFN_wglGetCurrentDC = HDC (*)();
using PFN_wglGetProcAddress = PROC (*)(const char*);
using PFN_ChoosePixelFormat = int (*)(HDC, const PIXELFORMATDESCRIPTOR*);
using PFN_SetPixelFormat = BOOL (*)(HDC, int, const PIXELFORMATDESCRIPTOR*);
using PFN_GetPixelFormat = int (*)(HDC);
using PFN_DescribePixelFormat = int (*)(HDC, int, UINT, PIXELFORMATDESCRIPTOR*);
using PFN_SwapBuffers = BOOL (*)(HDC);

// Extension entry points.
using PFN_wglGetExtensionsStringARB = const char* (*)(HDC);
using PFN_wglGetExtensionsStringEXT = const char* (*)();
using PFN_wglGetPixelFormatAttribiv = BOOL (*)(HDC, int, int, UINT, const int*, int*);
using PFN_wglGetPixelFormatAttribfv = BOOL (*)(HDC, int, int, UINT, const int*, float*);
using PFN_wglChoosePixelFormat = BOOL (*)(HDC, const int*, const float*, UINT, int*, UINT*);
using PFN_wglMakeContextCurrent = BOOL (*)(HDC, HDC, HGLRC);
using PFN_wglGetCurrentReadDC = HDC (*)();
using PFN_wglCreatePbuffer = HPBUFFER (*)(HDC, int, int, int, const int*);
using PFN_wglGetPbufferDC = HDC (*)(HPBUFFER);
using PFN_wglReleasePbufferDC = int (*)(HPBUFFER, HDC);
using PFN_wglDestroyPbuffer = BOOL (*)(HPBUFFER);
using PFN_wglCreateContextAttribs = HGLRC (*)(HDC, HGLRC, const int*);
using PFN_wglSwapInterval = BOOL (*)(int);
using PFN_wglGetSwapInterval = int (*)();

// Window-system and process services.
using PFN_RegisterClassA = ATOM (*)(const WNDCLASSA*);
using PFN_CreateWindowExA = HWND (*)(DWORD, const char*, const char*, DWORD, int, int, int, int,
                                     HWND, HMENU, HINSTANCE, void*);
using PFN_DefWindowProcA = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using PFN_DestroyWindow = BOOL (*)(HWND);
using PFN_GetDC = HDC (*)(HWND);
using PFN_ReleaseDC = int (*)(HWND, HDC);
using PFN_IsWindow = BOOL (*)(HWND);
using PFN_GetClientRect = BOOL (*)(HWND, RECT*);
using PFN_GetSystemMetrics = int (*)(int);
using PFN_GetLastError = DWORD (*)();
using PFN_Sleep = void (*)(DWORD);

}  // namespace wgl
