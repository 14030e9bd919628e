// Writes a codeset file from members given on the command line, through the
// runtime's own set storage and writer.
//
//   vorka_pack [--digest] <output> <record>...
//     <kind>:<file>   a member of that kind holding the file's bytes
//     <kind>=<text>   a member of that kind holding the text
//     -               an empty slot (trailing empty slots are not written)
//   kinds: 'A'..'Z', 'c' (code without a frame), 'r' (records: the bytes
//   must be a list value or nil), 'a' (atomic).
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "eval/raise.h"
#include "host/memory.h"
#include "sets/codeset_io.h"
#include "sets/set_registry.h"

namespace {

[[noreturn]] void OnError(uint32_t number, uint32_t extra) {
  std::fprintf(stderr, "vorka_pack: runtime error %u (%u)\n", number, extra);
  std::fflush(stderr);
  ExitProcess(2);
}

bool ReadWholeFile(const char* path, vorka::Byte** data, uint32_t* size) {
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = GetFileSize(h, nullptr);
  auto* p = static_cast<vorka::Byte*>(HeapAlloc(GetProcessHeap(), 0, n ? n : 1));
  DWORD got = 0;
  bool ok = p && (n == 0 || (ReadFile(h, p, n, &got, nullptr) && got == n));
  CloseHandle(h);
  if (!ok) return false;
  *data = p;
  *size = n;
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: vorka_pack [--digest] <output> (<kind>:<file> | <kind>=<text> | -)...\n");
  return 1;
}

bool ValidKind(char k) { return (k >= 'A' && k <= 'Z' && k != 'H') || k == 'c' || k == 'r' || k == 'a'; }

}  // namespace

int main(int argc, char** argv) {
  vorka::SetRaiseErrorHandler(OnError);
  int arg = 1;
  bool digest = false;
  if (arg < argc && std::strcmp(argv[arg], "--digest") == 0) {
    digest = true;
    ++arg;
  }
  if (arg >= argc) return Usage();
  const char* output = argv[arg++];
  vorka::EnsureRuntimeHeap();
  uint32_t set = vorka::CreateSet('C');
  uint32_t slot = 0;
  for (; arg < argc; ++arg, ++slot) {
    const char* item = argv[arg];
    if (std::strcmp(item, "-") == 0) {
      vorka::EnsureSetSlot(set, slot);
      continue;
    }
    if (std::strlen(item) < 2 || !ValidKind(item[0]) || (item[1] != ':' && item[1] != '=')) return Usage();
    const vorka::Byte* bytes;
    uint32_t size;
    vorka::Byte* loaded = nullptr;
    if (item[1] == '=') {
      bytes = reinterpret_cast<const vorka::Byte*>(item + 2);
      size = static_cast<uint32_t>(std::strlen(item + 2));
    } else {
      if (!ReadWholeFile(item + 2, &loaded, &size)) {
        std::fprintf(stderr, "vorka_pack: cannot read %s\n", item + 2);
        return 1;
      }
      bytes = loaded;
    }
    char kind = item[0];
    if (kind == 'r') {
      vorka::Set* s = nullptr;
      vorka::StoreSetMember(set, slot, 'L', bytes, size);
      s = vorka::GetSet(set);
      if (!s->slots[slot] || !vorka::ConvertToRecordMember(&s->slots[slot])) {
        std::fprintf(stderr, "vorka_pack: record member %u is not a list value\n", slot);
        return 1;
      }
    } else {
      vorka::StoreSetMember(set, slot, static_cast<uint8_t>(kind), bytes, size);
    }
    if (loaded) HeapFree(GetProcessHeap(), 0, loaded);
  }
  vorka::CodesetDigestOptions = digest ? vorka::kDigestWriteOnListsetWrite : 0;
  uint32_t osError = 0;
  if (vorka::ListsetWrite(1, set, reinterpret_cast<const vorka::Byte*>(output),
                          static_cast<uint32_t>(std::strlen(output)), &osError) != 0) {
    std::fprintf(stderr, "vorka_pack: cannot write %s (error %u)\n", output, osError);
    return 1;
  }
  return 0;
}
