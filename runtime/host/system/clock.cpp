// Clocks, dates and times. Every tick and file-time sum here is exact 64-bit
// arithmetic; numbers read from programs saturate instead of wrapping, so an
// over-long amount can never pass a limit check as a small wrapped value.
#include "clock.h"
#include "paths.h"

#include <windows.h>

#include <cstring>

namespace vorka {

uint64_t IoTimingTotal = ~uint64_t(0);
volatile long* PauseRefusedFlag = nullptr;

namespace {

uint64_t g_frequency = 1;
uint64_t g_first_counter = 0;
uint64_t g_first_tick = 0;
uint64_t g_previous_lap = 0;

constexpr uint64_t kTicksPerSecond = 10000000;  // file-time units
constexpr uint64_t kTimingOff = 0xFFFFFFFF00000000ull;
const char* const kDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

uint64_t Counter() {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<uint64_t>(c.QuadPart);
}

void Answer(ReserveBuffer* answer, const void* data, uint32_t length) {
  answer->used = 0;
  if (length == 0) return;
  ReserveBufferSpace(answer, length, 0);
  std::memcpy(answer->block, data, length);
  answer->used = length;
}

void AnswerText(ReserveBuffer* answer, const char* text) {
  Answer(answer, text, static_cast<uint32_t>(std::strlen(text)));
}

// Date fields fit 32 bits; 64-bit division is a library call on this
// processor, so they take the short road.
uint8_t* Emit32(uint32_t v, uint8_t* out) {
  uint8_t tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<uint8_t>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *out++ = tmp[--n];
  return out;
}

uint8_t* Emit64(uint64_t v, uint8_t* out) {
  if (v <= 0xFFFFFFFFu) return Emit32(static_cast<uint32_t>(v), out);
  uint8_t tmp[20];
  int n = 0;
  do {
    tmp[n++] = static_cast<uint8_t>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *out++ = tmp[--n];
  return out;
}

void AnswerNumber(ReserveBuffer* answer, uint64_t v) {
  uint8_t b[24];
  Answer(answer, b, static_cast<uint32_t>(Emit64(v, b) - b));
}

// Leading digits, saturating at `cap` + 1.
uint64_t ReadDigits(const uint8_t*& p, const uint8_t* end, uint64_t cap) {
  uint64_t n = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    if (n > cap) n = cap + 1;
  }
  return n;
}

bool AllDigits(const uint8_t* p, uint32_t n) {
  if (n == 0) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

struct DateFields {
  SYSTEMTIME st;
  uint64_t fileTime;  // st as a file time
  const uint8_t* field[6];  // the digits of each field as written
  uint32_t fieldLength[6];
};

// A date list at p: `count` numbers, each followed by a separator (the last
// by a separator or the close); later elements are skipped to the close.
// Answers the position after the list, null when it is malformed or the date
// is not a real one.
const uint8_t* ParseDate(const uint8_t* p, const uint8_t* end, int count, DateFields* d) {
  if (p >= end || *p != 0x01) return nullptr;
  ++p;
  WORD f[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < count; ++i) {
    const uint8_t* start = p;
    uint64_t n = ReadDigits(p, end, 0xFFFF);
    if (n > 0xFFFF || p >= end) return nullptr;
    f[i] = static_cast<WORD>(n);
    d->field[i] = start;
    d->fieldLength[i] = static_cast<uint32_t>(p - start);
    bool last = i == count - 1;
    if (*p == 0x03) {
      ++p;
      if (last) {
        // Extra elements, nested lists included, up to this list's close.
        uint32_t depth = 0;
        for (;; ++p) {
          if (p >= end) return nullptr;
          if (*p == 0x01) ++depth;
          else if (*p == 0x02) {
            if (depth == 0) break;
            --depth;
          }
        }
        ++p;
      }
    } else if (*p == 0x02 && last) {
      ++p;
    } else {
      return nullptr;
    }
  }
  std::memset(&d->st, 0, sizeof d->st);
  d->st.wYear = f[0];
  d->st.wMonth = f[1];
  d->st.wDay = f[2];
  d->st.wHour = f[3];
  d->st.wMinute = f[4];
  d->st.wSecond = f[5];
  // Windows refuses a day past the month's end; some platform versions roll
  // it into the next month instead, so the rule is checked here as well.
  static const uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (count >= 3 && f[1] >= 1 && f[1] <= 12) {
    bool leap = (f[0] % 4 == 0 && f[0] % 100 != 0) || f[0] % 400 == 0;
    uint32_t last = kDays[f[1] - 1] + (f[1] == 2 && leap ? 1 : 0);
    if (f[2] > last) return nullptr;
  }
  FILETIME ft;
  if (!SystemTimeToFileTime(&d->st, &ft)) return nullptr;
  d->fileTime = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return p;
}

uint64_t ToU64(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME ToFileTime(uint64_t v) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}


uint8_t* EmitDate(const SYSTEMTIME& st, bool withMilliseconds, uint8_t* out) {
  const WORD f[7] = {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
  *out++ = 0x01;
  int n = withMilliseconds ? 7 : 6;
  for (int i = 0; i < n; ++i) {
    if (i) *out++ = 0x03;
    out = Emit32(f[i], out);
  }
  *out++ = 0x02;
  return out;
}

// An offset of `bias` minutes (positive west of UTC) as a sign, hours and
// minutes: -0500 for 300; zero has no sign of its own.
uint8_t* EmitOffset(int32_t bias, bool blankForZero, uint8_t* out) {
  if (bias == 0) {
    if (blankForZero) *out++ = ' ';
  } else {
    *out++ = bias > 0 ? '-' : '+';
  }
  uint32_t a = static_cast<uint32_t>(bias < 0 ? -bias : bias);
  uint32_t h = a / 60 % 100, m = a % 60;
  *out++ = static_cast<uint8_t>('0' + h / 10);
  *out++ = static_cast<uint8_t>('0' + h % 10);
  *out++ = static_cast<uint8_t>('0' + m / 10);
  *out++ = static_cast<uint8_t>('0' + m % 10);
  return out;
}

uint8_t* EmitZoneName(const WCHAR* name, uint8_t* out) {
  for (int i = 0; i < 32 && name[i]; ++i) {
    uint8_t c = static_cast<uint8_t>(name[i]);
    // A low byte that is a list mark would change the answer's shape.
    *out++ = c <= 0x03 ? '?' : c;
  }
  return out;
}

}  // namespace

void InitializeProcessClocks() {
  LARGE_INTEGER f;
  g_frequency = QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? static_cast<uint64_t>(f.QuadPart) : 1;
  g_first_counter = Counter();
  g_first_tick = GetTickCount64();
}

void ResetIoTiming() { IoTimingTotal = kTimingOff; }
void SetIoTimingEnabled(bool on) { IoTimingTotal = on ? 0 : kTimingOff; }
bool IoTimingEnabled() { return (IoTimingTotal >> 32) != 0xFFFFFFFFu; }

uint64_t StartIoTiming() { return IoTimingEnabled() ? Counter() : 0; }

void StopIoTiming(uint64_t started) {
  if (IoTimingEnabled()) IoTimingTotal += Counter() - started;
}

uint32_t GetDateTimeList(bool local, uint8_t* out) {
  SYSTEMTIME st;
  if (local) GetLocalTime(&st);
  else GetSystemTime(&st);
  return static_cast<uint32_t>(EmitDate(st, true, out) - out);
}

uint32_t FileTimeToLocalText(uint64_t fileTime, bool withMilliseconds, uint8_t* out) {
  FILETIME utc = ToFileTime(fileTime), local;
  SYSTEMTIME st;
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) return 0;
  return static_cast<uint32_t>(EmitDate(st, withMilliseconds, out) - out);
}

uint64_t AddSecondsToFileTime(uint64_t fileTime, uint32_t seconds) {
  return fileTime + static_cast<uint64_t>(seconds) * kTicksPerSecond;
}

uint64_t SubtractUptime(uint64_t fileTime) { return fileTime - GetTickCount64() * 10000ull; }

// ---- Built-ins ----

void FunGT(const uint8_t*, uint32_t, ReserveBuffer* answer) {
  uint8_t b[64];
  Answer(answer, b, GetDateTimeList(false, b));
}

void FunRT(const uint8_t*, uint32_t, ReserveBuffer* answer) {
  uint8_t b[64];
  Answer(answer, b, GetDateTimeList(true, b));
}

void FunET(const uint8_t*, uint32_t, ReserveBuffer* answer) {
  AnswerNumber(answer, GetTickCount64() - g_first_tick);
}

void FunMT(const uint8_t*, uint32_t, ReserveBuffer* answer) {
  // Split so that the product never leaves 64 bits: the remainder is below
  // the frequency, and frequencies are far below 2^64 / 10^6.
  uint64_t delta = Counter() - g_first_counter;
  uint64_t q = delta / g_frequency, r = delta % g_frequency;
  AnswerNumber(answer, q * 1000000ull + r * 1000000ull / g_frequency);
}

void FunBT(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  if (length == 0) {
    AnswerNumber(answer, static_cast<uint32_t>(g_frequency));
  } else if (value[0] == 'F') {
    if (!IoTimingEnabled()) {
      answer->used = 0;
      return;
    }
    uint64_t q = IoTimingTotal / g_frequency, r = IoTimingTotal % g_frequency;
    AnswerNumber(answer, q * 1000000ull + r * 1000000ull / g_frequency);
  } else if (length == 1 && value[0] == 0x00) {
    AnswerText(answer, "F");
  } else {
    answer->used = 0;
  }
}

void FunAT(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  answer->used = 0;
  const uint8_t* end = value + length;
  if (length < 2 || value[0] != 0x01) return;
  DateFields d;
  const uint8_t* p = ParseDate(value + 1, end, 6, &d);
  if (!p || p >= end || *p != 0x03) return;
  ++p;
  bool back = p < end && *p == '-';
  if (back) ++p;
  const uint8_t* digits = p;
  // 430 * 2^32 seconds and more are refused.
  constexpr uint64_t kLimit = 430ull << 32;
  uint64_t seconds = ReadDigits(p, end, kLimit);
  if (p == digits || p >= end || *p != 0x02 || seconds >= kLimit) return;
  if (seconds == 0) {
    uint32_t total = 7;
    for (int i = 0; i < 6; ++i) total += d.fieldLength[i];
    ReserveBufferSpace(answer, total, 0);
    uint8_t* o = static_cast<uint8_t*>(answer->block);
    *o++ = 0x01;
    for (int i = 0; i < 6; ++i) {
      if (i) *o++ = 0x03;
      std::memcpy(o, d.field[i], d.fieldLength[i]);
      o += d.fieldLength[i];
    }
    *o++ = 0x02;
    answer->used = total;
    return;
  }
  uint8_t out[96];
  uint64_t base = d.fileTime;
  // The top of the accepted range would pass 2^64 ticks; no such move can
  // land on a date, so it answers empty rather than a wrapped one.
  if (seconds > ~uint64_t(0) / kTicksPerSecond) return;
  uint64_t delta = seconds * kTicksPerSecond;
  uint64_t moved;
  if (back) {
    if (delta > base) return;
    moved = base - delta;
  } else {
    moved = base + delta;
    if (moved < base) return;
  }
  FILETIME ft = ToFileTime(moved);
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(&ft, &st)) return;
  Answer(answer, out, static_cast<uint32_t>(EmitDate(st, false, out) - out));
}

void FunVT(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  answer->used = 0;
  const uint8_t* end = value + length;
  if (length < 2 || value[0] != 0x01) return;
  DateFields a, b;
  const uint8_t* p = ParseDate(value + 1, end, 6, &a);
  if (!p || p >= end || *p != 0x03) return;
  p = ParseDate(p + 1, end, 6, &b);
  if (!p) return;
  uint64_t fa = a.fileTime, fb = b.fileTime;
  bool earlier = fa < fb;
  uint64_t diff = (earlier ? fb - fa : fa - fb) / kTicksPerSecond;
  uint8_t out[24];
  uint8_t* o = out;
  if (earlier) *o++ = '-';
  o = Emit64(diff, o);
  Answer(answer, out, static_cast<uint32_t>(o - out));
}

void FunDT(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  answer->used = 0;
  if (length == 0) return;
  if (value[0] == 0x01) {
    DateFields d;
    if (!ParseDate(value, value + length, 3, &d)) return;
    FILETIME ft = ToFileTime(d.fileTime);
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&ft, &st)) return;
    AnswerNumber(answer, st.wDayOfWeek);
    return;
  }
  if (!AllDigits(value, length)) return;
  const uint8_t* p = value;
  uint64_t n = ReadDigits(p, value + length, 7);
  if (n < 7) AnswerText(answer, kDayNames[n]);
}

void FunWT(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  answer->used = 0;
  DateFields d;
  if (!ParseDate(value, value + length, 6, &d)) return;
  FILETIME local, utc, back;
  SYSTEMTIME st;
  if (!SystemTimeToFileTime(&d.st, &local) || !LocalFileTimeToFileTime(&local, &utc) ||
      !FileTimeToSystemTime(&utc, &st) || !SetSystemTime(&st))
    return;
  // Set the local time as well, so that the zone rules in force after the
  // change are the ones applied.
  if (!FileTimeToLocalFileTime(&utc, &back) || !FileTimeToSystemTime(&back, &st) || !SetLocalTime(&st)) return;
  BroadcastTimeChange();
  Answer(answer, value, length);
}

void FunZT(const uint8_t*, uint32_t, ReserveBuffer* answer) {
  TIME_ZONE_INFORMATION tz;
  DWORD state = GetTimeZoneInformation(&tz);
  if (state == TIME_ZONE_ID_INVALID) {
    answer->used = 0;
    return;
  }
  int32_t standard = tz.Bias + (state == TIME_ZONE_ID_UNKNOWN ? 0 : tz.StandardBias);
  bool daylight = state == TIME_ZONE_ID_DAYLIGHT;
  int32_t current = daylight ? tz.Bias + tz.DaylightBias : standard;
  uint8_t out[128];
  uint8_t* o = out;
  *o++ = 0x01;
  o = EmitOffset(current, true, o);
  *o++ = 0x03;
  o = EmitZoneName(daylight ? tz.DaylightName : tz.StandardName, o);
  *o++ = 0x03;
  o = EmitOffset(standard, false, o);
  *o++ = 0x03;
  o = EmitZoneName(tz.StandardName, o);
  *o++ = 0x02;
  Answer(answer, out, static_cast<uint32_t>(o - out));
}

void FunTT(const uint8_t*, uint32_t, ReserveBuffer* answer) {
  uint64_t now = GetTickCount64();
  uint64_t lap = now - g_previous_lap;
  g_previous_lap = now;
  AnswerNumber(answer, lap);
}

void FunPT(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  answer->used = 0;
  if (!AllDigits(value, length)) return;
  const uint8_t* p = value;
  uint64_t ms = ReadDigits(p, value + length, 1000);
  if (ms < 1 || ms > 1000) return;
  if (PauseRefusedFlag && *PauseRefusedFlag) return;
  Sleep(static_cast<DWORD>(ms));
  Answer(answer, value, length);
}

void FunLT(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  answer->used = 0;
  if (length < 8 || length > 17) return;
  auto digit = [&](uint32_t i) -> uint32_t {
    return i < length && value[i] >= '0' && value[i] <= '9' ? static_cast<uint32_t>(value[i] - '0') : 0;
  };
  uint8_t out[64];
  uint8_t* o = out;
  *o++ = 0x01;
  std::memcpy(o, value, 4);
  o += 4;
  // Month, day, hour, minute, second: two digits each, a missing second
  // digit counting as 0.
  for (uint32_t at = 4; at <= 12; at += 2) {
    *o++ = 0x03;
    o = Emit64(digit(at) * 10 + digit(at + 1), o);
  }
  *o++ = 0x03;
  // The millisecond digits given are the leading digits of three.
  o = Emit64(digit(14) * 100 + digit(15) * 10 + digit(16), o);
  *o++ = 0x02;
  Answer(answer, out, static_cast<uint32_t>(o - out));
}

void FunST(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  answer->used = 0;
  if (length < 2 || value[0] != 0x01) return;
  static const uint32_t kWidth[7] = {4, 2, 2, 2, 2, 2, 3};
  uint8_t out[17];
  std::memset(out, '0', sizeof out);
  const uint8_t* end = value + length;
  const uint8_t* p = value + 1;
  uint32_t at = 0;
  for (int i = 0; i < 7; ++i) {
    uint32_t w = kWidth[i];
    if (p && p < end) {
      // The element's extent at the top level.
      const uint8_t* start = p;
      uint32_t depth = 0;
      while (p < end) {
        uint8_t c = *p;
        if (c == 0x01) ++depth;
        else if (c == 0x02 && depth > 0) --depth;
        else if ((c == 0x03 || c == 0x02) && depth == 0) break;
        ++p;
      }
      uint32_t n = static_cast<uint32_t>(p - start);
      // Right-aligned in its width; a longer field keeps its first characters.
      uint32_t take = n < w ? n : w;
      uint8_t* field = out + at + (w - take);
      for (uint32_t k = 0; k < take; ++k) field[k] = start[k] >= '0' && start[k] <= '9' ? start[k] : '0';
      if (p < end && *p == 0x03) ++p;
      else p = nullptr;  // the list closed: later fields stay zeros
    }
    at += w;
  }
  Answer(answer, out, sizeof out);
}

}  // namespace vorka
