// File calls of the set loaders and writer. They go through the
// encrypted-file library so that set files may be encrypted temporary files
// (the "KxEF\" prefix); on plain files they are the platform calls.
#pragma once
#include <windows.h>

#include <foldkeep/ztool.h>
