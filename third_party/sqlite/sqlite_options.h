/* Build options of the project's SQLite, included by the library and by every
   caller (struct layouts depend on them). */
#ifndef VORKA_SQLITE_OPTIONS_H
#define VORKA_SQLITE_OPTIONS_H
#define SQLITE_THREADSAFE 1
#define SQLITE_OMIT_LOAD_EXTENSION 1
/* Exactly 16 bytes and no terminator: the library copies sizeof() bytes into
   the first page, and a 16-character string literal would be 17. */
#define SQLITE_FILE_HEADER {'N','D','B','-','V','e','r','s','i','o','n',':','0','1','0','0'}
#define SQLITE_TEMP_FILE_PREFIX "ndb_"
#endif
