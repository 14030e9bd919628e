/* TWAIN 1.x declarations used by the scanning plug-in, by its test data
 * source and by the image plug-in's own scanning: the structures, data
 * groups, argument types, messages, return and condition codes, containers
 * and item types that these programs exchange with a source manager and its
 * sources. Written from the public TWAIN standard. Free of windows.h: the
 * handles are plain pointers. Every structure is packed to 2 bytes, as the
 * standard's Windows binaries are. */
#ifndef VORKA_TWAIN_DEFS_H
#define VORKA_TWAIN_DEFS_H

#include <stdint.h>

#if !defined(__stdcall) && !defined(_MSC_VER) && !defined(__MINGW32__)
#define __stdcall __attribute__((__stdcall__))
#endif

#ifdef __cplusplus
#define VORKA_TWAIN_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define VORKA_TWAIN_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

typedef int8_t TW_INT8;
typedef int16_t TW_INT16;
typedef int32_t TW_INT32;
typedef uint8_t TW_UINT8;
typedef uint16_t TW_UINT16;
typedef uint32_t TW_UINT32;
typedef uint16_t TW_BOOL;
typedef void* TW_HANDLE;
typedef void* TW_MEMREF;
typedef char TW_STR32[34];
typedef char TW_STR64[66];
typedef char TW_STR128[130];
typedef char TW_STR255[256];

#pragma pack(push, 2)

typedef struct TW_FIX32 {
  TW_INT16 Whole;
  TW_UINT16 Frac;
} TW_FIX32;

typedef struct TW_FRAME {
  TW_FIX32 Left, Top, Right, Bottom;
} TW_FRAME;

typedef struct TW_VERSION {
  TW_UINT16 MajorNum, MinorNum, Language, Country;
  TW_STR32 Info;
} TW_VERSION;

typedef struct TW_IDENTITY {
  TW_UINT32 Id;
  TW_VERSION Version;
  TW_UINT16 ProtocolMajor, ProtocolMinor;
  TW_UINT32 SupportedGroups;
  TW_STR32 Manufacturer, ProductFamily, ProductName;
} TW_IDENTITY, *pTW_IDENTITY;

typedef struct TW_CAPABILITY {
  TW_UINT16 Cap;
  TW_UINT16 ConType;
  TW_HANDLE hContainer;
} TW_CAPABILITY;

/* Containers: the header, then (array, enumeration) NumItems items packed at
 * their own size; a one-value of a type wider than 4 bytes holds the item in
 * place of Item. */
typedef struct TW_ONEVALUE {
  TW_UINT16 ItemType;
  TW_UINT32 Item;
} TW_ONEVALUE;

typedef struct TW_RANGE {
  TW_UINT16 ItemType;
  TW_UINT32 MinValue, MaxValue, StepSize, DefaultValue, CurrentValue;
} TW_RANGE;

typedef struct TW_ENUMERATION {
  TW_UINT16 ItemType;
  TW_UINT32 NumItems, CurrentIndex, DefaultIndex;
  /* TW_UINT8 ItemList[NumItems * item size] */
} TW_ENUMERATION;

typedef struct TW_ARRAY {
  TW_UINT16 ItemType;
  TW_UINT32 NumItems;
  /* TW_UINT8 ItemList[NumItems * item size] */
} TW_ARRAY;

typedef struct TW_USERINTERFACE {
  TW_BOOL ShowUI;
  TW_BOOL ModalUI;
  TW_HANDLE hParent;
} TW_USERINTERFACE;

typedef struct TW_PENDINGXFERS {
  TW_UINT16 Count;
  TW_UINT32 Reserved;
} TW_PENDINGXFERS;

typedef struct TW_SETUPFILEXFER {
  TW_STR255 FileName;
  TW_UINT16 Format;
  TW_INT16 VRefNum;
} TW_SETUPFILEXFER;

typedef struct TW_IMAGEINFO {
  TW_FIX32 XResolution, YResolution;
  TW_INT32 ImageWidth, ImageLength;
  TW_INT16 SamplesPerPixel;
  TW_INT16 BitsPerSample[8];
  TW_INT16 BitsPerPixel;
  TW_BOOL Planar;
  TW_INT16 PixelType;
  TW_UINT16 Compression;
} TW_IMAGEINFO;

typedef struct TW_IMAGELAYOUT {
  TW_FRAME Frame;
  TW_UINT32 DocumentNumber, PageNumber, FrameNumber;
} TW_IMAGELAYOUT;

typedef struct TW_STATUS {
  TW_UINT16 ConditionCode;
  TW_UINT16 Reserved;
} TW_STATUS;

/* pEvent points at the window message (a Win32 MSG). */
typedef struct TW_EVENT {
  TW_MEMREF pEvent;
  TW_UINT16 TWMessage;
} TW_EVENT;

#pragma pack(pop)

VORKA_TWAIN_ASSERT(sizeof(TW_FIX32) == 4, "TW_FIX32 is 4 bytes");
VORKA_TWAIN_ASSERT(sizeof(TW_FRAME) == 16, "TW_FRAME is 16 bytes");
VORKA_TWAIN_ASSERT(sizeof(TW_IDENTITY) == 156, "TW_IDENTITY is 156 bytes");
VORKA_TWAIN_ASSERT(sizeof(TW_CAPABILITY) == 8, "TW_CAPABILITY is 8 bytes");
VORKA_TWAIN_ASSERT(sizeof(TW_ONEVALUE) == 6, "TW_ONEVALUE is 6 bytes");
VORKA_TWAIN_ASSERT(sizeof(TW_RANGE) == 22, "TW_RANGE is 22 bytes");
VORKA_TWAIN_ASSERT(sizeof(TW_ENUMERATION) == 14, "TW_ENUMERATION header is 14 bytes");
VORKA_TWAIN_ASSERT(sizeof(TW_ARRAY) == 6, "TW_ARRAY header is 6 bytes");
VORKA_TWAIN_ASSERT(sizeof(TW_SETUPFILEXFER) == 260, "TW_SETUPFILEXFER is 260 bytes");
VORKA_TWAIN_ASSERT(sizeof(TW_IMAGEINFO) == 42, "TW_IMAGEINFO is 42 bytes");
VORKA_TWAIN_ASSERT(sizeof(TW_IMAGELAYOUT) == 28, "TW_IMAGELAYOUT is 28 bytes");
VORKA_TWAIN_ASSERT(sizeof(TW_PENDINGXFERS) == 6, "TW_PENDINGXFERS is 6 bytes");

/* Entries: the manager's DSM_Entry and a source's DS_Entry. */
typedef TW_UINT16(__stdcall* DSMENTRYPROC)(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg,
                                           TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
typedef TW_UINT16(__stdcall* DSENTRYPROC)(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat,
                                          TW_UINT16 msg, TW_MEMREF data);

/* Data groups. */
#define DG_CONTROL 0x0001u
#define DG_IMAGE 0x0002u

/* Data argument types. */
#define DAT_CAPABILITY 0x0001u
#define DAT_EVENT 0x0002u
#define DAT_IDENTITY 0x0003u
#define DAT_PARENT 0x0004u
#define DAT_PENDINGXFERS 0x0005u
#define DAT_SETUPMEMXFER 0x0006u
#define DAT_SETUPFILEXFER 0x0007u
#define DAT_STATUS 0x0008u
#define DAT_USERINTERFACE 0x0009u
#define DAT_NULL 0x0000u
#define DAT_IMAGEINFO 0x0101u
#define DAT_IMAGELAYOUT 0x0102u
#define DAT_IMAGEMEMXFER 0x0103u
#define DAT_IMAGENATIVEXFER 0x0104u
#define DAT_IMAGEFILEXFER 0x0105u

/* Messages. */
#define MSG_NULL 0x0000u
#define MSG_GET 0x0001u
#define MSG_GETCURRENT 0x0002u
#define MSG_GETDEFAULT 0x0003u
#define MSG_GETFIRST 0x0004u
#define MSG_GETNEXT 0x0005u
#define MSG_SET 0x0006u
#define MSG_RESET 0x0007u
#define MSG_XFERREADY 0x0101u
#define MSG_CLOSEDSREQ 0x0102u
#define MSG_CLOSEDSOK 0x0103u
#define MSG_OPENDSM 0x0301u
#define MSG_CLOSEDSM 0x0302u
#define MSG_OPENDS 0x0401u
#define MSG_CLOSEDS 0x0402u
#define MSG_USERSELECT 0x0403u
#define MSG_DISABLEDS 0x0501u
#define MSG_ENABLEDS 0x0502u
#define MSG_PROCESSEVENT 0x0601u
#define MSG_ENDXFER 0x0701u

/* Return codes. */
#define TWRC_SUCCESS 0u
#define TWRC_FAILURE 1u
#define TWRC_CHECKSTATUS 2u
#define TWRC_CANCEL 3u
#define TWRC_DSEVENT 4u
#define TWRC_NOTDSEVENT 5u
#define TWRC_XFERDONE 6u
#define TWRC_ENDOFLIST 7u

/* Condition codes. */
#define TWCC_SUCCESS 0u
#define TWCC_BUMMER 1u
#define TWCC_LOWMEMORY 2u
#define TWCC_NODS 3u
#define TWCC_MAXCONNECTIONS 4u
#define TWCC_OPERATIONERROR 5u
#define TWCC_BADCAP 6u
#define TWCC_BADPROTOCOL 9u
#define TWCC_BADVALUE 10u
#define TWCC_SEQERROR 11u
#define TWCC_BADDEST 12u

/* Containers. */
#define TWON_ARRAY 3u
#define TWON_ENUMERATION 4u
#define TWON_ONEVALUE 5u
#define TWON_RANGE 6u
#define TWON_DONTCARE16 0xFFFFu
#define TWON_PROTOCOLMAJOR 1u
#define TWON_PROTOCOLMINOR 7u

/* Item types 0..12. */
#define TWTY_INT8 0u
#define TWTY_INT16 1u
#define TWTY_INT32 2u
#define TWTY_UINT8 3u
#define TWTY_UINT16 4u
#define TWTY_UINT32 5u
#define TWTY_BOOL 6u
#define TWTY_FIX32 7u
#define TWTY_FRAME 8u
#define TWTY_STR32 9u
#define TWTY_STR64 10u
#define TWTY_STR128 11u
#define TWTY_STR255 12u
#define TWTY_COUNT 13u

/* Capabilities named by the plug-in and its tests. */
#define CAP_AUTHOR 0x1000u
#define CAP_SUPPORTEDCAPS 0x1005u
#define ICAP_PIXELTYPE 0x0101u
#define ICAP_XFERMECH 0x0103u
#define ICAP_BRIGHTNESS 0x1101u
#define ICAP_THRESHOLD 0x1123u

/* Transfer mechanisms and file formats. */
#define TWSX_NATIVE 0u
#define TWSX_FILE 1u
#define TWSX_MEMORY 2u
#define TWFF_TIFF 0u
#define TWFF_BMP 2u
#define TWFF_JFIF 4u

/* Supported groups and language/country codes of an identity. */
#define DG_SUPPORTED_CONTROL_IMAGE 0x0003u

#ifdef __cplusplus
}
#endif
#endif /* VORKA_TWAIN_DEFS_H */
