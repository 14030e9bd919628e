/*
 * Acts as a TWAIN data source whose answers a test can script. DS_Entry hands each request to
 * Entry, which moves through the source states, refuses requests that come out of order and stores
 * a condition code for DAT_STATUS. Images are computed from the settings in cfg, which come from
 * the VTDS_CONFIG variable or from VtdsSet, while VtdsGet lets a test read back state and
 * counters. Everything is kept in globals, so there is one session per loaded library.
 */
#include <windows.h>

#include "vtwainds.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "vorka/twain_defs.h"

namespace {

// Each field is set by its own name through Apply. A negative height makes a bitmap with its top
// row first. first_bpp is off at 0 but first_dpi at -1, so that a resolution of 0 can be asked
// for.
struct Config {
  int refuse_open = 0, cancel_enable = 0, pending = 1, close_hang_ms = 0;
  int width = 3, height = -2, bpp = 24, size_image = 0, close_request = 0;
  int malformed_cap = 0, malformed_dib = 0;
  int dpi = 300, first_bpp = 0, first_dpi = -1, fail_imageinfo = 0;
};

Config cfg;
int state = 3;  // 3 manager open (source closed) ... 7 transferring
int left = 0;   // images left in this acquire
uint16_t cc = TWCC_SUCCESS;
// -1 in showUi and fileFormat means that no request has set them since the last Reset.
int calls = 0, showUi = -1, fileFormat = -1, capSets = 0, transfers = 0;
uint16_t mech = TWSX_NATIVE;
uint16_t threshold = 5;
TW_FIX32 brightness = {0, 0};
char author[130] = "Vorka";
TW_IMAGELAYOUT layout;
TW_SETUPFILEXFER fileSetup;
HWND eventWindow = nullptr;
// Registered at the first PostEvent. While it is 0, DAT_EVENT claims no message as its own.
UINT eventMessage = 0;

void DefaultLayout() {
  memset(&layout, 0, sizeof layout);
  layout.Frame.Right.Whole = 8;
  // The fraction counts in 65536ths: 32768 is a half, so the default frame is 8.5 wide and 11
  // high.
  layout.Frame.Right.Frac = 32768;
  layout.Frame.Bottom.Whole = 11;
  layout.DocumentNumber = layout.PageNumber = layout.FrameNumber = 1;
}

void Apply(const char* name, int v) {
  std::string n(name);
// Each K adds one "else if" to the chain that if (false) opens, and the field's name serves as the
// setting's name. A new Config field needs an entry in this list, since unknown names are ignored.
#define K(x) else if (n == #x) cfg.x = v;
  if (false) {}
  K(refuse_open) K(cancel_enable) K(pending) K(close_hang_ms) K(width) K(height) K(bpp) K(size_image)
  K(close_request) K(malformed_cap) K(malformed_dib) K(dpi) K(first_bpp) K(first_dpi) K(fail_imageinfo)
#undef K
}

void Reset() {
  cfg = Config();
  state = 3;
  left = 0;
  cc = TWCC_SUCCESS;
  calls = transfers = capSets = 0;
  showUi = fileFormat = -1;
  mech = TWSX_NATIVE;
  threshold = 5;
  brightness = TW_FIX32{0, 0};
  strcpy(author, "Vorka");
  DefaultLayout();
  memset(&fileSetup, 0, sizeof fileSetup);
}

// Reads settings such as "width=4;bpp=8". Items without an equals sign are skipped, and a text
// that does not fit the buffer is ignored as a whole.
void LoadEnvironmentConfig() {
  char text[1024];
  DWORD n = GetEnvironmentVariableA("VTDS_CONFIG", text, sizeof text);
  if (n == 0 || n >= sizeof text) return;
  char* save = nullptr;
  for (char* item = strtok_r(text, ";", &save); item; item = strtok_r(nullptr, ";", &save)) {
    char* eq = strchr(item, '=');
    if (!eq) continue;
    *eq = 0;
    Apply(item, atoi(eq + 1));
  }
}

// Gives the usual failure return and leaves the reason in cc for the DAT_STATUS request that
// follows.
TW_UINT16 Fail(uint16_t code) {
  cc = code;
  return TWRC_FAILURE;
}

// ---- Images -------------------------------------------------------------

// The first image of an acquire may differ from the rest (first_bpp,
// first_dpi): 4 bits with 16 colours, or another resolution.
bool FirstImage() { return left == cfg.pending; }
// left equals cfg.pending only until the first MSG_ENDXFER counts it down. With pending = 3 the
// images see left as 3, 2 and 1, and only the first takes the special depth.
int Bpp() { return cfg.first_bpp && FirstImage() ? cfg.first_bpp : cfg.bpp; }
int Dpi() { return cfg.first_dpi >= 0 && FirstImage() ? cfg.first_dpi : cfg.dpi; }

// Rows are padded to whole 32-bit words: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
// words, so 12 bytes.
uint32_t RowBytes() { return ((uint32_t)cfg.width * Bpp() + 31) / 32 * 4; }

// Lays out header, palette and rows in one global block, the form a native transfer hands over.
// The block is returned unlocked and belongs to the caller.
HGLOBAL MakeDib() {
  int rows = cfg.height < 0 ? -cfg.height : cfg.height;
  int bpp = Bpp();
  uint32_t colours = bpp == 8 ? 256 : bpp == 4 ? 16 : 0;
  uint32_t bytes = RowBytes() * (uint32_t)rows;
  // GHND clears the block. The 4-bit rows depend on that because they are filled with OR, and so
  // do the header fields not set below.
  HGLOBAL h = GlobalAlloc(GHND, 40 + 4 * colours + bytes);
  if (!h) return nullptr;
  uint8_t* p = (uint8_t*)GlobalLock(h);
  BITMAPINFOHEADER* bh = (BITMAPINFOHEADER*)p;
  bh->biSize = 40;
  bh->biWidth = cfg.width;
  bh->biHeight = cfg.height;
  bh->biPlanes = 1;
  bh->biBitCount = (WORD)bpp;
  bh->biCompression = BI_RGB;
  bh->biSizeImage = cfg.size_image ? bytes : 0;
  bh->biXPelsPerMeter = bh->biYPelsPerMeter = 11811;
  RGBQUAD* pal = (RGBQUAD*)(p + 40);
  for (uint32_t i = 0; i < colours; ++i)
    pal[i] = bpp == 4 ? VtdsColour16(int(i)) : RGBQUAD{(BYTE)i, (BYTE)i, (BYTE)i, 0};
  uint8_t* px = p + 40 + 4 * colours;
  for (int row = 0; row < rows; ++row) {
    // With two rows and a positive height, memory row 0 holds image row 1, as bitmaps stored
    // bottom-up require.
    int y = cfg.height < 0 ? row : rows - 1 - row;  // memory row -> image row
    uint8_t* line = px + (size_t)row * RowBytes();
    for (int x = 0; x < cfg.width; ++x) {
      if (bpp == 4) {
        // Two pixels share a byte, the even x in the upper half.
        line[x / 2] = (uint8_t)(line[x / 2] | (x % 2 ? VtdsIndex16(x, y) : VtdsIndex16(x, y) << 4));
      } else if (bpp == 8) {
        line[x] = VtdsGrey(x, y);
      } else {
        VtdsPixel(x, y, &line[3 * x], &line[3 * x + 1], &line[3 * x + 2]);
      }
    }
  }
  // The header is falsified only after the pixels are written, so the block keeps its true size
  // and just the description of it is wrong.
  if (cfg.malformed_dib == 1) bh->biHeight = cfg.height < 0 ? cfg.height * 4 : cfg.height * 4;
  if (cfg.malformed_dib == 2) bh->biSize = 12;
  if (cfg.malformed_dib == 3) bh->biClrUsed = 300;
  if (cfg.malformed_dib == 4) bh->biWidth = bh->biHeight = 32768;  // 2^30 pixels in a small block
  GlobalUnlock(h);
  return h;
}

bool WriteFileImage(const char* path, uint16_t format) {
  FILE* f = fopen(path, "wb");
  if (!f) return false;
  if (format == TWFF_BMP) {
    HGLOBAL h = MakeDib();
    SIZE_T size = GlobalSize(h);
    uint8_t* p = (uint8_t*)GlobalLock(h);
    uint32_t colours = cfg.bpp == 8 ? 256 : 0;
    // The file header takes 14 bytes and is written field by field, so no structure padding can
    // slip in. For 24 bits the pixels start at 14 + 40 = 54.
    uint32_t off = 14 + 40 + 4 * colours, total = 14 + (uint32_t)size, zero = 0;
    fwrite("BM", 1, 2, f);
    fwrite(&total, 4, 1, f);
    fwrite(&zero, 4, 1, f);
    fwrite(&off, 4, 1, f);
    fwrite(p, 1, size, f);
    GlobalUnlock(h);
    GlobalFree(h);
  } else {
    // Other formats get one line of text instead of an image, enough for a test to see which
    // format and size arrived.
    fprintf(f, "VTDS image format %u %dx%d\r\n", format, cfg.width, cfg.height);
  }
  fclose(f);
  return true;
}

// ---- Capabilities -------------------------------------------------------

HGLOBAL Container(const void* data, size_t size) {
  HGLOBAL h = GlobalAlloc(GHND, size);
  if (!h) return nullptr;
  memcpy(GlobalLock(h), data, size);
  GlobalUnlock(h);
  return h;
}

// Builds the container in a byte buffer, low byte first, because values follow the 16-bit item
// type directly at offset 2. The malformed_cap setting replaces or bends the answer; otherwise the
// capability asked for decides the container.
TW_UINT16 GetCap(TW_CAPABILITY* c) {
  uint8_t b[512] = {};
  auto put16 = [&](size_t at, uint32_t v) { b[at] = (uint8_t)v; b[at + 1] = (uint8_t)(v >> 8); };
  auto put32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = (uint8_t)(v >> (8 * i)); };
  size_t size = 0;
  switch (cfg.malformed_cap) {
    // The question itself is swapped here, so whichever capability was asked for, the answer is
    // the one that is falsified further down.
    case 1: c->Cap = CAP_SUPPORTEDCAPS; break;
    case 6: c->Cap = ICAP_PIXELTYPE; break;
    default: break;
  }
  // Reports success without handing over a container.
  if (cfg.malformed_cap == 5) {
    c->ConType = TWON_ONEVALUE;
    c->hContainer = nullptr;
    return TWRC_SUCCESS;
  }
  if (cfg.malformed_cap == 3) {
    c->ConType = TWON_ONEVALUE;
    put16(0, TWTY_STR32);
    // Fills all 34 bytes of the string, leaving no terminating zero.
    memset(b + 2, 'A', 34);
    c->hContainer = Container(b, 2 + 34);
    return TWRC_SUCCESS;
  }
  if (cfg.malformed_cap == 4) {
    // A range with a string item type, a pairing that has no sensible meaning.
    c->ConType = TWON_RANGE;
    put16(0, TWTY_STR32);
    c->hContainer = Container(b, 22);
    return TWRC_SUCCESS;
  }
  switch (c->Cap) {
    case ICAP_XFERMECH:
      c->ConType = TWON_ONEVALUE;
      put16(0, TWTY_UINT16);
      put32(2, mech);
      size = 6;
      break;
    case ICAP_BRIGHTNESS:
      c->ConType = TWON_ONEVALUE;
      put16(0, TWTY_FIX32);
      put16(2, (uint16_t)brightness.Whole);
      put16(4, brightness.Frac);
      size = 6;
      break;
    case CAP_AUTHOR:
      c->ConType = TWON_ONEVALUE;
      put16(0, TWTY_STR128);
      memcpy(b + 2, author, 130);
      size = 2 + 130;
      break;
    case ICAP_THRESHOLD:
      c->ConType = TWON_RANGE;
      put16(0, TWTY_UINT16);
      // Lowest value, highest value, step, default and current value, each 32 bits wide: 2 + 5 * 4
      // = 22 bytes.
      put32(2, 1);
      put32(6, 10);
      put32(10, 1);
      put32(14, 5);
      put32(18, threshold);
      size = 22;
      break;
    case ICAP_PIXELTYPE:
      c->ConType = TWON_ENUMERATION;
      put16(0, TWTY_UINT16);
      // Item count, then the indexes of the current and the default item, then the items from
      // offset 14: 14 + 3 * 2 = 20 bytes. The falsified count promises far more items than the
      // block holds.
      put32(2, cfg.malformed_cap == 6 ? 100000 : 3);
      put32(6, 2);
      put32(10, 2);
      put16(14, 0);
      put16(16, 1);
      put16(18, 2);
      size = 20;
      break;
    case CAP_SUPPORTEDCAPS: {
      static const uint16_t caps[] = {ICAP_PIXELTYPE, ICAP_XFERMECH, CAP_AUTHOR, CAP_SUPPORTEDCAPS,
                                      ICAP_BRIGHTNESS, ICAP_THRESHOLD};
      c->ConType = TWON_ARRAY;
      put16(0, TWTY_UINT16);
      // The count must agree with the array above and the loop below; with malformed_cap 1 it
      // claims 1000 items for a block of six.
      put32(2, cfg.malformed_cap == 1 ? 1000 : 6);
      for (int i = 0; i < 6; ++i) put16(6 + 2 * i, caps[i]);
      size = 6 + 12;
      break;
    }
    default: return Fail(TWCC_BADCAP);
  }
  // 9 is a container type that no case above uses, while the contents remain well formed.
  if (cfg.malformed_cap == 2) c->ConType = 9;
  c->hContainer = Container(b, size);
  return c->hContainer ? TWRC_SUCCESS : Fail(TWCC_LOWMEMORY);
}

TW_UINT16 SetCap(TW_CAPABILITY* c) {
  // The transfer mechanism may still change while an image waits (states 5
  // and 6), as the plug-in's file transfer asks; the others only in state 4.
  if (state != 4 && !(c->Cap == ICAP_XFERMECH && state <= 6)) return Fail(TWCC_SEQERROR);
  if (c->ConType != TWON_ONEVALUE || !c->hContainer) return Fail(TWCC_BADVALUE);
  const uint8_t* p = (const uint8_t*)GlobalLock(c->hContainer);
  if (!p) return Fail(TWCC_BADVALUE);
  uint16_t type = (uint16_t)(p[0] | p[1] << 8);
  // Put together from single bytes, as the value at offset 2 is not aligned for a 32-bit read.
  uint32_t item = (uint32_t)p[2] | (uint32_t)p[3] << 8 | (uint32_t)p[4] << 16 | (uint32_t)p[5] << 24;
  TW_UINT16 rc = TWRC_SUCCESS;
  switch (c->Cap) {
    case ICAP_XFERMECH:
      if (type != TWTY_UINT16 || (item & 0xFFFF) > TWSX_FILE) rc = Fail(TWCC_BADVALUE);
      else mech = (uint16_t)item;
      break;
    case ICAP_THRESHOLD:
      if (type != TWTY_UINT16 || (item & 0xFFFF) < 1 || (item & 0xFFFF) > 10) rc = Fail(TWCC_BADVALUE);
      else threshold = (uint16_t)item;
      break;
    case ICAP_BRIGHTNESS:
      // The whole part sits in the low half and the fraction in the high half: 1.5 arrives as
      // 0x80000001.
      if (type != TWTY_FIX32) rc = Fail(TWCC_BADVALUE);
      else brightness = TW_FIX32{(int16_t)(item & 0xFFFF), (uint16_t)(item >> 16)};
      break;
    case CAP_AUTHOR:
      if (type != TWTY_STR128) rc = Fail(TWCC_BADVALUE);
      else memcpy(author, p + 2, 130);
      break;
    default: rc = Fail(TWCC_BADCAP);
  }
  // Every case ends here, refused values included, so the container is unlocked again. Only
  // accepted changes are counted.
  GlobalUnlock(c->hContainer);
  if (rc == TWRC_SUCCESS) ++capSets;
  return rc;
}

// Kind 1 announces an image and kind 2 asks to be closed. The message travels through the
// application's message loop and comes back by DAT_EVENT, where it is translated. Without a window
// nothing is posted.
void PostEvent(int kind) {
  if (!eventMessage) eventMessage = RegisterWindowMessageA("VTDS.EVENT");
  if (eventWindow) PostMessageA(eventWindow, eventMessage, (WPARAM)kind, 0);
}

// Identity requests are handled before the state check, since they have to work while the source
// is closed. Everything after that needs state 4 or higher. Refusals go through Fail, so the
// caller can ask for the reason.
TW_UINT16 Entry(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  if (dg == DG_CONTROL && dat == DAT_IDENTITY) {
    TW_IDENTITY* id = (TW_IDENTITY*)data;
    switch (msg) {
      case MSG_GET: {
        // The Id belongs to the caller's side and has to survive the clearing.
        TW_UINT32 keep = id->Id;
        memset(id, 0, sizeof *id);
        id->Id = keep;
        id->Version.MajorNum = 2;
        id->Version.MinorNum = 3;
        id->Version.Language = 13;
        id->Version.Country = 1;
        strcpy(id->Version.Info, "test source 2.3");
        id->ProtocolMajor = 1;
        id->ProtocolMinor = 7;
        id->SupportedGroups = DG_SUPPORTED_CONTROL_IMAGE;
        strcpy(id->Manufacturer, "Talvorin Test");
        strcpy(id->ProductFamily, "Vorka Test");
        strcpy(id->ProductName, VTDS_PRODUCT_NAME);
        return TWRC_SUCCESS;
      }
      case MSG_OPENDS:
        ++calls;
        if (state != 3) return Fail(TWCC_MAXCONNECTIONS);
        if (cfg.refuse_open) return Fail(TWCC_OPERATIONERROR);
        state = 4;
        // Each opening starts with native transfer again, while threshold, brightness and author
        // keep their values across sessions.
        mech = TWSX_NATIVE;
        return TWRC_SUCCESS;
      case MSG_CLOSEDS:
        ++calls;
        // An enabled source must first be disabled, which leads back to state 4.
        if (state != 4) return Fail(TWCC_SEQERROR);
        if (cfg.close_hang_ms > 0) Sleep((DWORD)cfg.close_hang_ms);
        state = 3;
        return TWRC_SUCCESS;
      default: return Fail(TWCC_BADPROTOCOL);
    }
  }
  ++calls;
  if (state < 4) return Fail(TWCC_SEQERROR);
  if (dg == DG_CONTROL) {
    switch (dat) {
      case DAT_STATUS: {
        TW_STATUS* s = (TW_STATUS*)data;
        s->ConditionCode = cc;
        s->Reserved = 0;
        // Reading the code clears it. Successful requests do not touch it, so until it is read it
        // tells of the last failure.
        cc = TWCC_SUCCESS;
        return TWRC_SUCCESS;
      }
      case DAT_CAPABILITY:
        if (msg == MSG_GET) return GetCap((TW_CAPABILITY*)data);
        if (msg == MSG_SET) return SetCap((TW_CAPABILITY*)data);
        return Fail(TWCC_BADPROTOCOL);
      case DAT_USERINTERFACE: {
        TW_USERINTERFACE* ui = (TW_USERINTERFACE*)data;
        if (msg == MSG_ENABLEDS) {
          if (state != 4) return Fail(TWCC_SEQERROR);
          // The state stays at 4, so after a cancel there is nothing to disable.
          if (cfg.cancel_enable) return TWRC_CANCEL;
          showUi = ui->ShowUI;
          // Must be stored before PostEvent below, which posts to this window.
          eventWindow = (HWND)ui->hParent;
          state = 5;
          left = cfg.pending;
          // A close request leaves the source in state 5, where no transfer is possible. With
          // images pending it goes on to state 6 and announces them; with none it stays in 5 and
          // posts nothing.
          if (cfg.close_request) {
            PostEvent(2);
          } else if (left > 0) {
            state = 6;
            PostEvent(1);
          }
          return TWRC_SUCCESS;
        }
        if (msg == MSG_DISABLEDS) {
          // State 5 is reached only when no image is waiting, so the application has to end or
          // reset its transfers first.
          if (state != 5) return Fail(TWCC_SEQERROR);
          state = 4;
          return TWRC_SUCCESS;
        }
        return Fail(TWCC_BADPROTOCOL);
      }
      case DAT_EVENT: {
        if (msg != MSG_PROCESSEVENT || state < 5) return Fail(TWCC_SEQERROR);
        TW_EVENT* ev = (TW_EVENT*)data;
        const MSG* m = (const MSG*)ev->pEvent;
        // TWRC_NOTDSEVENT tells the application to dispatch the message itself.
        if (!eventMessage || !m || m->message != eventMessage) {
          ev->TWMessage = MSG_NULL;
          return TWRC_NOTDSEVENT;
        }
        ev->TWMessage = m->wParam == 2 ? MSG_CLOSEDSREQ : MSG_XFERREADY;
        return TWRC_DSEVENT;
      }
      case DAT_PENDINGXFERS: {
        TW_PENDINGXFERS* p = (TW_PENDINGXFERS*)data;
        if (msg == MSG_ENDXFER) {
          if (state != 6 && state != 7) return Fail(TWCC_SEQERROR);
          if (left > 0) --left;
          p->Count = (TW_UINT16)left;
          // With two images pending, the first MSG_ENDXFER answers 1 and returns to state 6; the
          // second answers 0 and goes to state 5. It is accepted in state 6 too, which skips an
          // image without transferring it.
          state = left > 0 ? 6 : 5;
          return TWRC_SUCCESS;
        }
        if (msg == MSG_RESET) {
          if (state != 6) return Fail(TWCC_SEQERROR);
          left = 0;
          p->Count = 0;
          state = 5;
          return TWRC_SUCCESS;
        }
        if (msg == MSG_GET) {
          p->Count = (TW_UINT16)left;
          return TWRC_SUCCESS;
        }
        return Fail(TWCC_BADPROTOCOL);
      }
      case DAT_SETUPFILEXFER:
        if (msg == MSG_SET) {
          if (state < 4 || state > 6) return Fail(TWCC_SEQERROR);
          fileSetup = *(TW_SETUPFILEXFER*)data;
          // Ends the name within its field even if the caller filled it completely.
          fileSetup.FileName[255] = 0;
          fileFormat = fileSetup.Format;
          return TWRC_SUCCESS;
        }
        if (msg == MSG_GET) {
          *(TW_SETUPFILEXFER*)data = fileSetup;
          return TWRC_SUCCESS;
        }
        return Fail(TWCC_BADPROTOCOL);
      default: return Fail(TWCC_BADPROTOCOL);
    }
  }
  if (dg == DG_IMAGE) {
    switch (dat) {
      case DAT_IMAGEINFO: {
        if (state < 6) return Fail(TWCC_SEQERROR);
        if (cfg.fail_imageinfo) return Fail(TWCC_BUMMER);
        TW_IMAGEINFO* i = (TW_IMAGEINFO*)data;
        memset(i, 0, sizeof *i);
        i->XResolution.Whole = (TW_INT16)Dpi();
        i->YResolution.Whole = (TW_INT16)Dpi();
        i->ImageWidth = cfg.width;
        // The length is always reported as positive; the sign in cfg only tells the order of rows
        // in memory.
        i->ImageLength = cfg.height < 0 ? -cfg.height : cfg.height;
        i->SamplesPerPixel = Bpp() <= 8 ? 1 : 3;
        for (int k = 0; k < i->SamplesPerPixel; ++k) i->BitsPerSample[k] = (TW_INT16)(Bpp() <= 8 ? Bpp() : 8);
        i->BitsPerPixel = (TW_INT16)Bpp();
        // Pixel types are 3 for palette, 1 for grey and 2 for RGB colour.
        i->PixelType = Bpp() == 4 ? 3 : Bpp() == 8 ? 1 : 2;
        return TWRC_SUCCESS;
      }
      case DAT_IMAGELAYOUT: {
        TW_IMAGELAYOUT* l = (TW_IMAGELAYOUT*)data;
        if (msg == MSG_GET) {
          *l = layout;
          return TWRC_SUCCESS;
        }
        // The layout can be read whenever the source is open, but changed only before it is
        // enabled.
        if (state != 4) return Fail(TWCC_SEQERROR);
        if (msg == MSG_RESET) {
          DefaultLayout();
          *l = layout;
          return TWRC_SUCCESS;
        }
        if (msg == MSG_SET) {
          // Joins both parts into one number so that frames compare exactly: 8.5 becomes 8 * 65536
          // + 32768 = 557056. Empty and reversed frames are refused.
          auto v = [](TW_FIX32 f) { return (int32_t)f.Whole * 65536 + f.Frac; };
          if (v(l->Frame.Right) <= v(l->Frame.Left) || v(l->Frame.Bottom) <= v(l->Frame.Top))
            return Fail(TWCC_BADVALUE);
          layout = *l;
          return TWRC_SUCCESS;
        }
        return Fail(TWCC_BADPROTOCOL);
      }
      case DAT_IMAGENATIVEXFER: {
        if (msg != MSG_GET || state != 6 || mech != TWSX_NATIVE) return Fail(TWCC_SEQERROR);
        // The block passes to the application with its handle and is not freed here.
        HGLOBAL h = MakeDib();
        if (!h) return Fail(TWCC_LOWMEMORY);
        *(TW_UINT32*)data = (TW_UINT32)(uintptr_t)h;
        // State 7 blocks another transfer until MSG_ENDXFER has closed this one.
        state = 7;
        ++transfers;
        return TWRC_XFERDONE;
      }
      case DAT_IMAGEFILEXFER: {
        if (msg != MSG_GET || state != 6 || mech != TWSX_FILE) return Fail(TWCC_SEQERROR);
        // A failed write leaves state 6 and the image pending, so the transfer can be tried again.
        if (!WriteFileImage(fileSetup.FileName, fileSetup.Format)) return Fail(TWCC_OPERATIONERROR);
        state = 7;
        ++transfers;
        return TWRC_XFERDONE;
      }
      default: return Fail(TWCC_BADPROTOCOL);
    }
  }
  return Fail(TWCC_BADPROTOCOL);
}

}  // namespace

extern "C" TW_UINT16 __stdcall DS_Entry(pTW_IDENTITY, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  try {
    // A C++ exception must not cross this C interface into the calling program, so it is turned
    // into a failure code.
    return Entry(dg, dat, msg, data);
  } catch (...) {
    return Fail(TWCC_BUMMER);
  }
}

// Takes effect at once, without a TWAIN request. The exception is pending, which reaches the image
// counter only at the next MSG_ENABLEDS.
extern "C" void __stdcall VtdsSet(const char* name, int32_t value) { Apply(name, value); }

extern "C" int32_t __stdcall VtdsGet(const char* name) {
  std::string n(name);
  if (n == "calls") return calls;
  if (n == "state") return state;
  if (n == "show_ui") return showUi;
  if (n == "file_format") return fileFormat;
  if (n == "xfer_mech") return mech;
  if (n == "cap_sets") return capSets;
  if (n == "transfers") return transfers;
  // Unknown names also give -1, the same value as a show_ui or file_format not yet set.
  return -1;
}

extern "C" void __stdcall VtdsReset(void) {
  // Reset comes first, as it puts all settings back to their defaults and would wipe out what the
  // environment asks for.
  Reset();
  LoadEnvironmentConfig();
}

extern "C" void __stdcall VtdsPostCloseRequest(void) { PostEvent(2); }

// Points into the stored setup, so the text changes with the next file setup or reset.
extern "C" const char* __stdcall VtdsFileName(void) { return fileSetup.FileName; }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    // The settings are in place before the first request, even in a process that never calls
    // VtdsReset.
    Reset();
    LoadEnvironmentConfig();
  }
  return TRUE;
}
