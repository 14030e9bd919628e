/* The three iconv calls ZBar's QR decoder makes, over the Windows code-page
   conversions (MinGW has no iconv): UTF-8, ISO-8859-n, Shift-JIS, Big5 and
   GB18030 by name. */
#ifndef VORKA_ZBAR_ICONV_H
#define VORKA_ZBAR_ICONV_H
#include <stddef.h>
typedef void* iconv_t;
iconv_t iconv_open(const char* to, const char* from);
size_t iconv(iconv_t cd, char** in, size_t* inLeft, char** out, size_t* outLeft);
int iconv_close(iconv_t cd);
#endif
