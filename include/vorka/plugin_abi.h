/* The runtime's plug-in calling interface: what the runtime and every plug-in
 * DLL agree on. C-compatible and free of windows.h so that any deliverable
 * (runtime, plug-ins, test host) includes the same definitions.
 *
 * All entry points and callbacks use the stdcall convention; every argument
 * and every word is 32 bits wide (the system is 32-bit x86 only). */
#ifndef VORKA_PLUGIN_ABI_H
#define VORKA_PLUGIN_ABI_H

#include <stdint.h>

#if !defined(__stdcall) && !defined(_MSC_VER) && !defined(__MINGW32__)
#define __stdcall __attribute__((__stdcall__))
#endif

#ifdef __cplusplus
#define VORKA_ABI_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define VORKA_ABI_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- Entry points by ordinal (DllOrdinal) ------------------------------- */
enum {
  VORKA_DLL_ORD_COMMAND_A = 1,   /* 1..26: command letters 'A'..'Z' */
  VORKA_DLL_ORD_COMMAND_Z = 26,
  VORKA_DLL_ORD_INITIALIZE = 27, /* f(env block, size) -> nonzero ok, 0 refused, -1 hard failure */
  VORKA_DLL_ORD_CLEANUP = 28,    /* f(buffer, 0), answer ignored */
  VORKA_DLL_ORD_THREAD_FLAGS = 29, /* f(buffer, 0) -> DllThreadFlags */
  VORKA_DLL_ORD_LAST_CACHED = 34 /* the runtime caches entries 1..34 */
};
#define VORKA_DLL_ORDINAL_OF_LETTER(letter) ((uint32_t)((letter) - 'A' + 1))

/* Answers of Initialize. */
#define VORKA_DLL_INIT_REFUSED 0u
#define VORKA_DLL_INIT_HARD_FAILURE 0xFFFFFFFFu

/* ---- DllThreadFlags ----------------------------------------------------- */
/* Bit k (0..25): command 'A'+k runs on the GUI (main) thread. */
#define VORKA_DLL_FLAG_COMMAND(letter) (1u << ((letter) - 'A'))
#define VORKA_DLL_FLAG_INIT_ON_GUI (1u << 26)
#define VORKA_DLL_FLAG_CLEANUP_ON_GUI (1u << 27)
#define VORKA_DLL_FLAGS_MASK 0x0FFFFFFFu /* the runtime keeps answer & mask */

/* ---- Calling forms ------------------------------------------------------ */
/* DllCommand: the command value starts at buffer, with a NUL byte after it
 * (not counted); the plug-in writes its result over the buffer from its start
 * and answers the result's length (0 = empty value). The result must end
 * before the environment block's highWaterMark. */
typedef uint32_t(__stdcall* VorkaDllCommandFn)(uint8_t* buffer, uint32_t length);
/* Call by name with a modifier: the modifier bytes lie directly after the
 * value (no NUL byte is written then). */
typedef uint32_t(__stdcall* VorkaDllCommandModFn)(uint8_t* buffer, uint32_t length,
                                                  uint32_t modifierLength);
typedef uint32_t(__stdcall* VorkaDllInitializeFn)(void* envBlock, uint32_t size);
/* Export "VorkaJX_GetDispatchTableX": f(34, host service stub) -> table of 34
 * entry addresses (index i = ordinal i+1); 0 or -1 is a failure. */
typedef const uint32_t*(__stdcall* VorkaDllDispatchTableFn)(uint32_t count, void* hostService);
#define VORKA_DLL_DISPATCH_EXPORT "VorkaJX_GetDispatchTableX"
#define VORKA_DLL_DUMP_ALERT_EXPORT "VorkaJX_JXDumpAlert"

/* ---- DllEnvBlock: 19 little-endian words (76 bytes) --------------------- */
enum {
  VORKA_ENV_MAIN_WINDOW = 0,
  VORKA_ENV_WINDOW_H = 1,
  VORKA_ENV_WINDOW_B = 2,
  VORKA_ENV_WINDOW_M = 3,
  VORKA_ENV_WINDOW_F = 4,
  VORKA_ENV_INSTANCE = 5,
  VORKA_ENV_HIGH_WATER_MARK = 7,
  VORKA_ENV_PLUGIN_KEY = 8,
  VORKA_ENV_ACTIVITY_FLAG = 11,
  VORKA_ENV_CHILD_SHARED_BLOCK = 12,
  VORKA_ENV_BACKGROUND_COLOUR = 13,
  VORKA_ENV_KEYBOARD_MESSAGE = 14,
  VORKA_ENV_HOST_SERVICE = 18,
  VORKA_ENV_WORDS = 19
};
#define VORKA_ENV_BLOCK_SIZE 76u
#define VORKA_PLUGIN_KEY_BASE 300u /* pluginKey = 300 + slot number (0..25) */
#define VORKA_DLL_KEYBOARD_MESSAGE_NAME "VORKA.DLLKBMSG"

typedef struct VorkaDllEnvBlock {
  uint32_t mainWindow;       /* 0: the runtime's current main (or modal) window */
  uint32_t windowH;          /* 1: region H */
  uint32_t windowB;          /* 2: region B, the plug-ins' default parent */
  uint32_t windowM;          /* 3: region M */
  uint32_t windowF;          /* 4: region F */
  uint32_t instance;         /* 5: the runtime's module handle */
  uint32_t reserved6;        /* 6: 0 */
  uint32_t highWaterMark;    /* 7: end of the runtime's data area; results end before it */
  uint32_t pluginKey;        /* 8: 300 + slot */
  uint32_t reserved9;        /* 9: 0 */
  uint32_t reserved10;       /* 10: 0 */
  uint32_t activityFlag;     /* 11: address of the runtime's u32 inactivity flag */
  uint32_t childSharedBlock; /* 12: address of the inherited-data pointer, or 0 */
  uint32_t backgroundColour; /* 13: COLORREF 0x00BBGGRR, or 0xFFFFFFFF for none */
  uint32_t keyboardMessage;  /* 14: registered message "VORKA.DLLKBMSG" */
  uint32_t reserved15;       /* 15..17: 0 */
  uint32_t reserved16;
  uint32_t reserved17;
  uint32_t hostService;      /* 18: VorkaDllHostServiceFn of the slot; 0 or -1 when absent */
} VorkaDllEnvBlock;

VORKA_ABI_ASSERT(sizeof(VorkaDllEnvBlock) == VORKA_ENV_BLOCK_SIZE, "DllEnvBlock is 76 bytes");
VORKA_ABI_ASSERT(VORKA_ENV_WORDS * 4 == VORKA_ENV_BLOCK_SIZE, "19 words");

/* A word beyond the size handed to Initialize counts as absent. */
#define VORKA_ENV_HAS_WORD(size, word) ((uint32_t)(size) >= ((uint32_t)(word) + 1u) * 4u)

/* ---- Host services (DllHostServiceNumber) ------------------------------- */
/* stdcall i32 hostService(u32 service, i32 a, i32 b, i32 c) */
typedef int32_t(__stdcall* VorkaDllHostServiceFn)(uint32_t service, int32_t a, int32_t b,
                                                  int32_t c);
enum {
  VORKA_HS_QUERY = 0,            /* a=0 -> 31; a=11, 28, >=31 -> 0; else a */
  VORKA_HS_POST_EVENT = 1,       /* a=value, c: -1 or the plug-in key */
  VORKA_HS_PROGRESS_POSITION = 2, /* a=position, b=total; -1 keeps a value */
  VORKA_HS_INTERRUPT_EVENT = 3,
  VORKA_HS_QUEUE_VALUE = 4,      /* a=address, b=length */
  VORKA_HS_PROGRESS_DATA = 5,   /* a=address, b=length (at most 4096) */
  VORKA_HS_REGION_WINDOW = 6,    /* a=letter or 0 */
  VORKA_HS_BITMAP_SLOT_DC = 7,
  VORKA_HS_SELECT_SLOT_BITMAP = 8,
  VORKA_HS_TEXT_OBJECT_HANDLER = 9,
  VORKA_HS_VERSION_BLOCK = 10,
  VORKA_HS_NOTIFY_HANDLER = 12,
  VORKA_HS_DISPLAY_SHOWN = 13,
  VORKA_HS_FOCUS = 14,
  VORKA_HS_ERROR_STATE = 15,
  VORKA_HS_MEMBER_READ = 16,
  VORKA_HS_MEMBER_APPEND = 17,
  VORKA_HS_WEB_SERVICE = 18,
  VORKA_HS_WEB_SERVICE2 = 19,
  VORKA_HS_EDIT_ACTIVITY = 20,
  VORKA_HS_FOLDER_TEXT = 21,     /* a=letter, b=buffer of at least 520 bytes; no NUL */
  VORKA_HS_CHILD_SHARED_BLOCK = 22,
  VORKA_HS_HIGH_WATER_MARK = 23,
  VORKA_HS_EVALUATOR_THREAD = 24,
  VORKA_HS_BUSY_CURSOR = 25,
  VORKA_HS_RECORD_BUFFER = 26,
  VORKA_HS_MEMBER_ATTACH = 27,
  VORKA_HS_ERROR_CALLBACK = 29,
  VORKA_HS_ENV_VALUE = 30,
  VORKA_HS_COUNT = 31            /* one past the highest number */
};
/* Member selector of services 16/17: the calling plug-in's own member. */
#define VORKA_HS_OWN_MEMBER (-1)
/* Limits of service 4. */
#define VORKA_HS_QUEUE_VALUE_MAX 65536u
#define VORKA_HS_QUEUE_LIST_MAX 4194304u
/* Service 5 refuses longer data. */
#define VORKA_HS_PROGRESS_DATA_MAX 4096u

/* ---- Callbacks the runtime makes ---------------------------------------- */
typedef int32_t(__stdcall* VorkaDllTextObjectFn)(uint32_t op, void* block);
typedef int32_t(__stdcall* VorkaDllNotifyFn)(uint32_t mask, const uint32_t* record);
typedef int32_t(__stdcall* VorkaDllErrorCallbackFn)(uint32_t info, uint32_t willRestart);
typedef int32_t(__stdcall* VorkaDllDumpAlertFn)(void* dumpBuffer, uint32_t flags);
enum {
  VORKA_TEXT_OBJECT_CREATE = 0,  /* {16, text, length, style} -> id or -1 */
  VORKA_TEXT_OBJECT_RELEASE = 1, /* {8, id} */
  VORKA_TEXT_OBJECT_MEASURE = 2, /* {32, text, length, id, dc, height, width, measure} */
  VORKA_TEXT_OBJECT_DRAW = 3,    /* 36-byte block */
  VORKA_TEXT_OBJECT_PLACE = 4,   /* 28-byte block */
  VORKA_TEXT_OBJECT_MOUSE = 5    /* 44-byte block */
};
/* The blocks of the text-object operations. */
typedef struct VorkaTextObjectCreate {
  uint32_t size; /* 16 */
  uint32_t text, length, style;
} VorkaTextObjectCreate;
typedef struct VorkaTextObjectRelease {
  uint32_t size; /* 8 */
  uint32_t id;
} VorkaTextObjectRelease;
typedef struct VorkaTextObjectMeasure {
  uint32_t size; /* 32 */
  uint32_t text, length; /* both 0 when the object has an id */
  uint32_t id, dc;
  uint32_t height, width; /* in: 0; out: the object's size when the answer is 1 */
  uint32_t characterHeight;
} VorkaTextObjectMeasure;
typedef struct VorkaTextObjectDraw {
  uint32_t size; /* 36 */
  uint32_t textStart, textEnd; /* unescaped when id is 0xFFFF */
  uint32_t id, dc;
  uint32_t width, height; /* the box; the viewport origin is at its top-left, the clip is the box */
  uint32_t textColour, backgroundColour; /* COLORREF */
} VorkaTextObjectDraw;
typedef struct VorkaTextObjectPlace {
  uint32_t size; /* 28 */
  uint32_t window, backgroundColour, id, width, height;
  uint32_t mode; /* 1 or 2 */
} VorkaTextObjectPlace;
/* Pointer input over the object: message 0 a move, 28/29 left press and
   release, 30/31 right press and release; offsets in the item, the point in
   the region window. The handler answers 1 and sets result bit 0 (a move:
   show `cursor`, 0 the hand) or bit 1 (a button: paint the region again). */
typedef struct VorkaTextObjectMouse {
  uint32_t size; /* 44 */
  uint32_t id, dc, window, message;
  int32_t xOffset, yOffset;
  uint32_t x, y, result, cursor;
} VorkaTextObjectMouse;
VORKA_ABI_ASSERT(sizeof(VorkaTextObjectCreate) == 16, "create block is 16 bytes");
VORKA_ABI_ASSERT(sizeof(VorkaTextObjectMeasure) == 32, "measure block is 32 bytes");
VORKA_ABI_ASSERT(sizeof(VorkaTextObjectDraw) == 36, "draw block is 36 bytes");
VORKA_ABI_ASSERT(sizeof(VorkaTextObjectPlace) == 28, "place block is 28 bytes");
VORKA_ABI_ASSERT(sizeof(VorkaTextObjectMouse) == 44, "mouse block is 44 bytes");
/* An object word: (slot + 1) << 24 | id; 0xFFFF no object, 0 dropped. */
#define VORKA_TEXT_OBJECT_NONE 0xFFFFu
/* Notification masks (record {12, mainWindow, letter}). */
#define VORKA_NOTIFY_MODAL_OPENING 1u
#define VORKA_NOTIFY_MODAL_CLOSED 2u
#define VORKA_NOTIFY_MODAL_OPENED 4u
#define VORKA_NOTIFY_MODAL_CLOSING 8u

/* ---- RuntimeVersionBlock (36 bytes, service 10) ------------------------- */
typedef struct VorkaRuntimeVersionBlock {
  uint32_t size;         /* 36 */
  uint32_t blockVersion; /* 2 */
  uint32_t buildYear;
  uint8_t buildMonth;
  uint8_t buildDay;
  uint8_t buildHour;
  uint8_t buildMinute;
  uint32_t displayMode;  /* 0 window display; bits 0x30 = web display */
  uint32_t version[4];   /* "8.16.1.0" split at its points */
} VorkaRuntimeVersionBlock;
VORKA_ABI_ASSERT(sizeof(VorkaRuntimeVersionBlock) == 36, "RuntimeVersionBlock is 36 bytes");
#define VORKA_RUNTIME_VERSION_BLOCK_VERSION 2u
#define VORKA_DISPLAY_MODE_WEB_BITS 0x30u

#ifdef __cplusplus
}
#endif
#endif /* VORKA_PLUGIN_ABI_H */
