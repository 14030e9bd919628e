/* The exchange between a runtime program and the word processor's macros:
 * one named shared-memory block and three global atoms. ZAUTO (both sides)
 * and the word-processor stand-in of the tests include this one definition.
 * Free of windows.h. */
#ifndef VORKA_TALOLE_H
#define VORKA_TALOLE_H

#include <stdint.h>

/* The page-file mapping, read and write, created by the runtime side when a
 * session starts; the macro side opens it by name for every access. */
#define TALOLE_MAPPING_NAME "TALOLE"
#define TALOLE_DEFAULT_SIZE 65535u

/* Block layout: topic at 0 (at most 63 bytes and a zero; empty = no question
 * pending), value from 64 to the end of the block (zero-terminated). */
#define TALOLE_TOPIC_OFFSET 0u
#define TALOLE_TOPIC_FIELD 64u
#define TALOLE_TOPIC_MAX 63u
#define TALOLE_VALUE_OFFSET 64u
/* Longest value a block of the given size holds (its zero follows it). */
#define TALOLE_VALUE_MAX(size) ((size) > TALOLE_VALUE_OFFSET ? (size) - TALOLE_VALUE_OFFSET - 1u : 0u)

/* Global atoms: a session exists / a macro waits for the runtime / the
 * runtime waits for the macros. Atoms compare without regard to case and
 * count references: each add needs its own delete. */
#define TALOLE_ATOM_SESSION "TALOLE"
#define TALOLE_ATOM_WORD_WAITS "WordHung"
#define TALOLE_ATOM_RUNTIME_WAITS "VorkaHung"

/* Topics the runtime-side wait leaves when it ends abnormally. */
#define TALOLE_TOPIC_TIMED_OUT "TIMED OUT"
#define TALOLE_TOPIC_ERROR "ERROR"
/* A topic asking the runtime side to wipe the files named by the value. */
#define TALOLE_TOPIC_DESTROY_FILE "ZAUTODESTROYFILE"

/* Time-out byte of the runtime-side wait: b >= 0x80 limits it to b - 127
 * minutes (0x80 one minute, 0xFE 127); any lower byte means no limit. */
#define TALOLE_TIMEOUT_NONE 0u
#define TALOLE_TIMEOUT_IS_LIMIT(b) ((uint8_t)(b) >= 0x80u)
#define TALOLE_TIMEOUT_SECONDS(b) (((uint32_t)(uint8_t)(b) - 127u) * 60u)
/* The byte for a limit of n minutes, 1 <= n <= 127. */
#define TALOLE_TIMEOUT_BYTE(minutes) ((uint8_t)((minutes) + 127))

/* The protocol's pace while either side waits, in milliseconds. */
#define TALOLE_POLL_MS 50u

/* The exports the macros call (stdcall, exported undecorated at these
 * ordinals), as function types for a caller that resolves them by name. The
 * answer buffers must hold the block's value area (size - 64 bytes). A
 * macro-side wait has no limit: it ends when the runtime side answers or
 * closes the session (the mapping goes away). */
enum {
  TALOLE_ORD_WAIT_REQ = 50,
  TALOLE_ORD_REQUEST = 51,
  TALOLE_ORD_POST_POKE = 52,
  TALOLE_ORD_WAIT_POKE = 53,
  TALOLE_ORD_IS_VORKA = 54,
  TALOLE_ORD_QUERY = 55
};
#if !defined(__stdcall) && !defined(_MSC_VER) && !defined(__MINGW32__)
#define __stdcall __attribute__((__stdcall__))
#endif
typedef void(__stdcall* TaloleWaitReqFn)(const char* topic, char* answer);
typedef void(__stdcall* TaloleRequestFn)(const char* topic, char* answer);
typedef void(__stdcall* TalolePostPokeFn)(const char* topic, const char* value);
typedef void(__stdcall* TaloleWaitPokeFn)(const char* topic, const char* value);
typedef uint32_t(__stdcall* TaloleIsVorkaFn)(void);
/* buffer holds {topic|value} (list bytes or braces) in at most length bytes;
 * it receives 0x01 answer 0x02 (cut to length); answers that list's length. */
typedef uint32_t(__stdcall* TaloleQueryFn)(char* buffer, uint32_t length);

#endif /* VORKA_TALOLE_H */
