// Foreign functions for the common plug-in's call verb: stdcall and cdecl
// functions of 0 to 16 arguments that weigh each argument by its position
// (so order and count both show in the result), functions that change what
// their pointer arguments point at, and results that are pointers.
#include <windows.h>

#include <cctype>
#include <cstdint>

#define EXPORT extern "C" __declspec(dllexport)
typedef uint32_t u;

#define W(i, a) ((u)(i) * (a))
#define SUM_FUNCS(N, PARAMS, BODY)                         \
  EXPORT u __stdcall StdSum##N PARAMS { return 1000 + BODY; } \
  EXPORT u __cdecl CSum##N PARAMS { return 2000 + BODY; }

SUM_FUNCS(0, (void), 0)
SUM_FUNCS(1, (u a), W(1, a))
SUM_FUNCS(2, (u a, u b), W(1, a) + W(2, b))
SUM_FUNCS(3, (u a, u b, u c), W(1, a) + W(2, b) + W(3, c))
SUM_FUNCS(4, (u a, u b, u c, u d), W(1, a) + W(2, b) + W(3, c) + W(4, d))
SUM_FUNCS(5, (u a, u b, u c, u d, u e), W(1, a) + W(2, b) + W(3, c) + W(4, d) + W(5, e))
SUM_FUNCS(6, (u a, u b, u c, u d, u e, u f), W(1, a) + W(2, b) + W(3, c) + W(4, d) + W(5, e) + W(6, f))
SUM_FUNCS(7, (u a, u b, u c, u d, u e, u f, u g),
          W(1, a) + W(2, b) + W(3, c) + W(4, d) + W(5, e) + W(6, f) + W(7, g))
SUM_FUNCS(8, (u a, u b, u c, u d, u e, u f, u g, u h),
          W(1, a) + W(2, b) + W(3, c) + W(4, d) + W(5, e) + W(6, f) + W(7, g) + W(8, h))
SUM_FUNCS(12, (u a, u b, u c, u d, u e, u f, u g, u h, u i, u j, u k, u l),
          W(1, a) + W(2, b) + W(3, c) + W(4, d) + W(5, e) + W(6, f) + W(7, g) + W(8, h) + W(9, i) +
              W(10, j) + W(11, k) + W(12, l))
SUM_FUNCS(16, (u a, u b, u c, u d, u e, u f, u g, u h, u i, u j, u k, u l, u m, u n, u o, u p),
          W(1, a) + W(2, b) + W(3, c) + W(4, d) + W(5, e) + W(6, f) + W(7, g) + W(8, h) + W(9, i) +
              W(10, j) + W(11, k) + W(12, l) + W(13, m) + W(14, n) + W(15, o) + W(16, p))

// Pointer arguments changed in place.
EXPORT u __stdcall AddToInt(int32_t* p, u by) {
  *p += (int32_t)by;
  return (u)*p;
}
EXPORT u __stdcall IncrementByte(uint8_t* p) { return ++*p; }
EXPORT u __stdcall NegateShort(int16_t* p) {
  *p = (int16_t)-*p;
  return (u)(uint16_t)*p;
}
EXPORT char* __stdcall Upcase(char* s) {
  for (char* p = s; *p; ++p) *p = (char)toupper((unsigned char)*p);
  return s;
}

// Results that point at values.
static uint8_t gByte = 200;
static int16_t gShort = -2;
static int32_t gInt = 123456;
static char gText[] = "static text";
EXPORT uint8_t* __stdcall BytePointer(void) { return &gByte; }
EXPORT int16_t* __stdcall ShortPointer(void) { return &gShort; }
EXPORT int32_t* __stdcall IntPointer(void) { return &gInt; }
EXPORT char* __cdecl TextPointer(void) { return gText; }
EXPORT void* __stdcall NullPointer(void) { return nullptr; }
EXPORT u __stdcall EchoWindow(HWND w) { return (u)(uintptr_t)w; }
EXPORT u __stdcall LowWord(u v) { return v & 0xFFFF; }

// Counts its calls, so that a test can see whether a call happened.
static u gCount = 0;
EXPORT u __stdcall Counted(u, u) { return ++gCount; }
EXPORT u __stdcall CountSoFar(void) { return gCount; }
