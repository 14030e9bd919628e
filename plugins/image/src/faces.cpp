// Face areas on a page through the face-finder engine: the page goes to it
// as a JPEG of quality 100, and its boxes come back in 1/7200 inch.
#include "image.h"
#include "recognition.h"
#include "vorka/image_engines.h"

namespace zimage {

namespace {
typedef int32_t(__stdcall* GetCoordinatesFn)(const uint8_t* jpeg, uint32_t length, int32_t** faces);

void FreePendingFaces() {
  if (!g_engines.faceResult) return;
  auto release = reinterpret_cast<VorkaFaceFreeCoordinatesFn>(
      reinterpret_cast<void*>(g_engines.face.entries[VORKA_FACE_FREE_COORDINATES]));
  release(g_engines.faceResult);
  g_engines.faceResult = nullptr;
}
}  // namespace

uint32_t QueryFaceArea(uint8_t* answer, size_t room, uint32_t page) {
  if (!room) return 0;
  if (!g_engines.face.module || !g_doc || page >= g_doc->count) {
    answer[0] = 0;
    return 1;
  }
  const PageRecord& r = g_doc->pages[page];
  MemoryOutput jpeg;
  int32_t count = 0;
  if (EncodePageToMemory(jpeg, page, kSaveJpg, 100)) {
    FreePendingFaces();
    auto find = reinterpret_cast<GetCoordinatesFn>(
        reinterpret_cast<void*>(g_engines.face.entries[VORKA_FACE_GET_COORDINATES]));
    count = find(jpeg.block, jpeg.length, &g_engines.faceResult);
    ReleaseMemoryOutput(jpeg);
  }
  const int32_t* faces = g_engines.faceResult;
  if (count <= 0 || !faces) {  // a negative count from outside is none
    answer[0] = 0;
    return 1;
  }
  // The count comes from outside: no more records are read than the
  // answer can hold (each element takes at least 9 bytes).
  uint64_t readable = room / 9;
  if (uint64_t(count) > readable) count = int32_t(readable);
  AnswerList out(answer, room);
  if (!out.open()) {
    FreePendingFaces();
    return 0;
  }
  for (int32_t i = 0; i < count && !out.full(); ++i) {
    const int32_t* f = faces + 4 * size_t(i);
    out.beginElement();
    out.number(MulDiv(f[1], 7200, int(r.piy)));
    out.number(MulDiv(f[0], 7200, int(r.pix)));
    out.number(MulDiv(f[3], 7200, int(r.piy)));
    out.number(MulDiv(f[2], 7200, int(r.pix)));
    out.endElement();
  }
  uint32_t length = out.close();
  FreePendingFaces();
  return length;
}

}  // namespace zimage
