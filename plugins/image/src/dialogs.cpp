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
// GIF files are read only through the codec library.
const char kOpenFiltersWithGif[] =
    "All Compatible Files\0*.bmp;*.gif;*.jpg;*.jpeg;*.png;*.tif;*.tiff\0"
    "Windows Bitmap (*.bmp)\0*.bmp\0"
    "Jpeg Image (*.jpg,*.jpeg)\0*.jpg;*.jpeg\0"
    "Portable Network Graphics (*.png)\0*.png\0"
    "Tiff Document (*.tif,*.tiff)\0*.tif;*.tiff\0"
    "GIF Image (*.gif)\0*.gif\0";
}  // namespace

uint32_t OpenFileDialog() {
  if (!g_doc || !g_fileDialogs.open) return 0;
  char file[512] = {};
  OPENFILENAMEA o = {};
  o.lStructSize = sizeof o;
  o.hwndOwner = g_plugin.frame;
  o.lpstrFilter = KoviLoaded() ? kOpenFiltersWithGif : kOpenFilters;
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

int32_t SaveAsDialog(uint32_t page) {
  if (!g_doc || page >= g_doc->count || !g_fileDialogs.save) return 0;
  // The filter list names the page from 1; the GIF filters belong to the
  // codec library and are offered only while it is loaded.
  char filters[640];
  BoundedText t(filters, sizeof filters - 2);
  const uint32_t n = page + 1;
  t.str("Page "); t.dec(n); t.str(" as Windows Bitmap (*.bmp)"); t.ch(0); t.str("*.bmp"); t.ch(0);
  t.str("Page "); t.dec(n); t.str(" as Jpeg Image (*.jpg,*.jpeg)"); t.ch(0); t.str("*.jpg;*.jpeg"); t.ch(0);
  t.str("Page "); t.dec(n); t.str(" as Portable Network Graphic (*.png)"); t.ch(0); t.str("*.png"); t.ch(0);
  t.str("Page "); t.dec(n); t.str(" as Tiff Document (*.tif,*.tiff)"); t.ch(0); t.str("*.tif;*.tiff"); t.ch(0);
  t.str("All Pages as Tiff Document (*.tif,*.tiff)"); t.ch(0); t.str("*.tif;*.tiff"); t.ch(0);
  if (KoviLoaded()) {
    t.str("Page "); t.dec(n); t.str(" as Gif Image (*.gif)"); t.ch(0); t.str("*.gif"); t.ch(0);
    t.str("All Pages as an Animated Gif (*.gif)"); t.ch(0); t.str("*.gif"); t.ch(0);
  }
  filters[t.n] = 0;
  filters[t.n + 1] = 0;
  char file[512] = {};
  OPENFILENAMEA o = {};
  o.lStructSize = sizeof o;
  o.hwndOwner = g_plugin.frame;
  o.lpstrFilter = filters;
  o.nFilterIndex = 1;
  o.lpstrFile = file;
  o.nMaxFile = sizeof file;
  o.lpstrDefExt = "bmp";
  o.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST | OFN_EXPLORER |
            OFN_NONETWORKBUTTON | OFN_NOTESTFILECREATE | OFN_LONGNAMES;
  if (!g_fileDialogs.save(&o)) return 0;
  file[sizeof file - 1] = 0;
  // Page names hold 255 characters; a longer name is refused, not cut into
  // another file's name.
  if (!file[0] || strlen(file) > 255) return 0;
  SaveRequest r;
  r.name = file;
  r.page = page;
  r.allPages = o.nFilterIndex == 5 || o.nFilterIndex == 7;
  r.quality = -1;
  return SavePagesToFile(r);
}

}  // namespace zimage
