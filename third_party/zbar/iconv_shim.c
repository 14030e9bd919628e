/* iconv over MultiByteToWideChar / WideCharToMultiByte: a conversion reads
   the whole input at once, as ZBar's QR decoder hands it. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "iconv.h"

typedef struct Conversion {
  UINT from, to;
} Conversion;

static UINT CodePage(const char* name) {
  if (!_stricmp(name, "UTF-8") || !_stricmp(name, "UTF8")) return CP_UTF8;
  if (!_strnicmp(name, "ISO8859-", 8) || !_strnicmp(name, "ISO-8859-", 9)) {
    int n = atoi(strrchr(name, '-') + 1);
    return n >= 1 && n <= 16 ? (UINT)(28590 + n) : 0;
  }
  if (!_stricmp(name, "SJIS") || !_stricmp(name, "SHIFT_JIS")) return 932;
  if (!_stricmp(name, "BIG5") || !_stricmp(name, "BIG-5")) return 950;
  if (!_stricmp(name, "GB18030")) return 54936;
  if (!_stricmp(name, "ASCII") || !_stricmp(name, "US-ASCII")) return 20127;
  return 0;
}

iconv_t iconv_open(const char* to, const char* from) {
  UINT t = CodePage(to), f = CodePage(from);
  Conversion* c;
  if (!t || !f) {
    errno = EINVAL;
    return (iconv_t)-1;
  }
  c = (Conversion*)malloc(sizeof *c);
  if (!c) return (iconv_t)-1;
  c->from = f;
  c->to = t;
  return c;
}

/* Big5 as iconv knows it: lead bytes 0xA1-0xF9 only. Code page 950 also
   takes the user-defined leads 0x81-0xA0 (as private-use characters), which
   would make the QR decoder's guess keep Big5 for Shift-JIS text. */
static int StrictBig5(const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b < 0xA1 || b > 0xF9 || i + 1 >= n) return 0;
    b = p[i + 1];
    if (!((b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE))) return 0;
    i += 2;
  }
  return 1;
}

size_t iconv(iconv_t cd, char** in, size_t* inLeft, char** out, size_t* outLeft) {
  Conversion* c = (Conversion*)cd;
  int wide, n;
  WCHAR* w;
  if (!in || !*in || !*inLeft) return 0;
  if (c->from == 950 && !StrictBig5((const unsigned char*)*in, *inLeft)) {
    errno = EILSEQ;
    return (size_t)-1;
  }
  wide = MultiByteToWideChar(c->from, MB_ERR_INVALID_CHARS, *in, (int)*inLeft, NULL, 0);
  if (wide <= 0) {
    errno = EILSEQ;
    return (size_t)-1;
  }
  w = (WCHAR*)malloc(sizeof(WCHAR) * (size_t)wide);
  if (!w) return (size_t)-1;
  MultiByteToWideChar(c->from, 0, *in, (int)*inLeft, w, wide);
  n = WideCharToMultiByte(c->to, 0, w, wide, NULL, 0, NULL, NULL);
  if (n <= 0 || (size_t)n > *outLeft) {
    free(w);
    errno = n <= 0 ? EILSEQ : E2BIG;
    return (size_t)-1;
  }
  WideCharToMultiByte(c->to, 0, w, wide, *out, n, NULL, NULL);
  free(w);
  *in += *inLeft;
  *inLeft = 0;
  *out += n;
  *outLeft -= (size_t)n;
  return 0;
}

int iconv_close(iconv_t cd) {
  free(cd);
  return 0;
}
