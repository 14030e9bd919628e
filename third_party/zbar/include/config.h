/* The configuration ZBar's library sources read, for the i686 MinGW build
   of the library alone: image scanning with every decoder, no video, no
   window system, no threads of its own. */
#ifndef VORKA_ZBAR_CONFIG_H
#define VORKA_ZBAR_CONFIG_H
#define ZBAR_VERSION_MAJOR 0
#define ZBAR_VERSION_MINOR 23
#define ZBAR_VERSION_PATCH 92
#define LIB_VERSION_MAJOR 0
#define LIB_VERSION_MINOR 3
#define LIB_VERSION_REVISION 0
#define PACKAGE_VERSION "0.23.92"
#define VERSION "0.23.92"
#define ENABLE_EAN 1
#define ENABLE_DATABAR 1
#define ENABLE_CODE128 1
#define ENABLE_CODE93 1
#define ENABLE_CODE39 1
#define ENABLE_CODABAR 1
#define ENABLE_I25 1
#define ENABLE_QRCODE 1
#define ENABLE_SQCODE 1
#define ENABLE_PDF417 0
#define HAVE_ERRNO_H 1
#define HAVE_INTTYPES_H 1
#define HAVE_STDINT_H 1
#define HAVE_STDLIB_H 1
#define HAVE_STRING_H 1
#define HAVE_SYS_TIME_H 1
#define HAVE_UNISTD_H 1
#define HAVE_ICONV 1
#define ICONV_CONST
#define NO_STATS 1
#endif
