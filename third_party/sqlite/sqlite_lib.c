/* The amalgamation with its internal routines given external linkage, so that
   the B-tree layer below SQL can be called. */
#include "sqlite_options.h"
#define SQLITE_PRIVATE
#include "sqlite3.c"
