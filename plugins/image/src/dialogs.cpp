// The common file dialogs, behind a small table of the plug-in so that the
// viewer and tests can reach the routines without a modal window.

#include <cstring>

#include "image.h"

namespace zimage {

FileDialogs g_fileDialogs = {GetOpenFileNameA, GetSaveFileNameA};

namespace {
const char kOpenFilters[] =
    "All Compatible Files\0*.bmp;*.jpg;*.jpeg;*.png;*.tif;*.tiff\0"
    "Windows Bitmap (*.bmp)\0*.bmp\0"
    "Jpeg Image (*.jpg,*.jpeg)\0*.jpg;*.jpeg\0"
    "Portable Network Graphics (*.png)\0*.png\0"
    "Tiff Document (*.tif,*.tiff)\0*.tif;*.tiff\0";
}  // namespace

uint32_t OpenFileDialog() {
  if (!g_doc || !g_fileDialogs.open) return 0;
  char file[512] = {};
  OPENFILENAMEA o = {};
  o.lStructSize = sizeof o;
  o.hwndOwner = g_plugin.frame;
  o.lpstrFilter = kOpenFilters;
  o.nFilterIndex = 1;
  o.lpstrFile = file;
  o.nMaxFile = sizeof file;
  o.Flags = OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST | OFN_EXPLORER | OFN_NONETWORKBUTTON |
            OFN_NOTESTFILECREATE | OFN_LONGNAMES | OFN_FILEMUSTEXIST;
  if (!g_fileDialogs.open(&o)) return 0;
  file[sizeof file - 1] = 0;
  // Source texts are at most 255 characters.
  if (strlen(file) > 255) return 0;
  return LoadImageFile(file, g_doc->count ? g_doc->current + 1 : 0, 24);
}

}  // namespace zimage
