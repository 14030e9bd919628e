// Plays the child runtime's side of a set transfer: takes the mapped codeset
// table (hex on the command line), loads entry 0 twice and prints what it got.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "eval/raise.h"
#include "host/memory.h"
#include "sets/codeset_io.h"
#include "sets/set_registry.h"

[[noreturn]] static void OnError(uint32_t number, uint32_t) {
  std::printf("error %u\n", number);
  std::fflush(stdout);
  ExitProcess(2);
}

int main(int argc, char** argv) {
  vorka::SetRaiseErrorHandler(OnError);
  if (argc < 2) return 1;
  std::vector<uint8_t> table;
  for (const char* p = argv[1]; p[0] && p[1]; p += 2) {
    unsigned v;
    std::sscanf(p, "%2x", &v);
    table.push_back(static_cast<uint8_t>(v));
  }
  vorka::EnsureRuntimeHeap();
  vorka::AllocMappedCodesetTable(table.data(), static_cast<uint32_t>(table.size()));
  int32_t first = vorka::CodesetMapLoad(0);
  int32_t second = vorka::CodesetMapLoad(0);
  if (first < 0) {
    std::printf("first -1\n");
    return 0;
  }
  vorka::Set* s = vorka::GetSet(static_cast<uint32_t>(first));
  vorka::SetMember* m = vorka::GetSetMember(static_cast<uint32_t>(first), 0);
  std::printf("kind %c slots %u member0 %.*s second %d\n", s->kind, s->slotCount, m ? static_cast<int>(m->length) : 0,
              m ? reinterpret_cast<char*>(m->data) : "", second);
  return 0;
}
