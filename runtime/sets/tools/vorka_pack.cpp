// Writes a codeset file from members given on the command line or as source
// text, through the runtime's own set storage, code compilation and writer.
//
//   vorka_pack [--digest] <output> <record>...
//     <kind>:<file>   a member of that kind holding the file's bytes
//     <kind>=<text>   a member of that kind holding the text
//     -               an empty slot (trailing empty slots are not written)
//   kinds: 'A'..'Z', 'c' (code without a frame), 'r' (records: the bytes
//   must be a list value or nil), 'a' (atomic).
//
//   vorka_pack [--digest] <output> --source <file>
//     one member a line: "<member> <kind> <body>"; blank lines and lines
//     starting with '#' are skipped. In a body \r, \n, \t and \xHH stand
//     for those bytes. Bodies of the code kinds 'C', 'c' and 'X' are code
//     text, compiled as the runtime compiles code members; others are stored
//     as they are. Members not named are empty slots.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "dispatch/compile.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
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

bool ValidKind(char k) { return (k >= 'A' && k <= 'Z' && k != 'H') || k == 'c' || k == 'r' || k == 'a'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Resolves the escapes of a source body in place; answers the new length.
uint32_t Unescape(char* p, uint32_t n) {
  uint32_t o = 0;
  for (uint32_t i = 0; i < n; ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < n) {
      char e = p[i + 1];
      if (e == 'r' || e == 'n' || e == 't') {
        p[o++] = e == 'r' ? '\r' : e == 'n' ? '\n' : '\t';
        ++i;
        continue;
      }
      if (e == 'x' && i + 3 < n && HexValue(p[i + 2]) >= 0 && HexValue(p[i + 3]) >= 0) {
        p[o++] = static_cast<char>(HexValue(p[i + 2]) * 16 + HexValue(p[i + 3]));
        i += 3;
        continue;
      }
    }
    p[o++] = c;
  }
  return o;
}

bool IsCodeKind(char k) { return k == 'C' || k == 'c' || k == 'X'; }

// Stores one member given as bytes; a record member must be a list value.
bool StoreMemberBytes(uint32_t set, uint32_t member, char kind, const vorka::Byte* bytes, uint32_t length) {
  if (kind != 'r') {
    vorka::StoreSetMember(set, member, static_cast<uint8_t>(kind), bytes, length);
    return true;
  }
  vorka::StoreSetMember(set, member, 'L', bytes, length);
  vorka::Set* s = vorka::GetSet(set);
  if (!s->slots[member] || !vorka::ConvertToRecordMember(&s->slots[member])) {
    std::fprintf(stderr, "vorka_pack: record member %u is not a list value\n", member);
    return false;
  }
  return true;
}

// Members from source text into the set; 0, or the exit code of a failure.
int PackSource(const char* path, uint32_t set) {
  vorka::Byte* text = nullptr;
  uint32_t size = 0;
  if (!ReadWholeFile(path, &text, &size)) {
    std::fprintf(stderr, "vorka_pack: cannot read %s\n", path);
    return 1;
  }
  // Compiling runs on the evaluator's data stack, as in the runtime.
  vorka::InitializeDataStack();
  vorka::InstallDataStackFaultHandler();
  vorka::DataStackTop = vorka::DataStack.base + 1;
  vorka::WorkingValue = {vorka::DataStackTop, vorka::DataStackTop};
  char* p = reinterpret_cast<char*>(text);
  char* end = p + size;
  uint32_t line = 0;
  while (p < end) {
    ++line;
    char* eol = static_cast<char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!eol) eol = end;
    char* next = eol < end ? eol + 1 : end;
    if (eol > p && eol[-1] == '\r') --eol;
    char* q = p;
    while (q < eol && (*q == ' ' || *q == '\t')) ++q;
    if (q == eol || *q == '#') {
      p = next;
      continue;
    }
    uint32_t member = 0;
    char* digits = q;
    while (q < eol && *q >= '0' && *q <= '9' && member <= 65535) member = member * 10 + (*q++ - '0');
    if (q == digits || member > 65535 || q + 2 >= eol + 1 || *q != ' ' || !ValidKind(q[1]) ||
        (q + 2 < eol && q[2] != ' ')) {
      std::fprintf(stderr, "vorka_pack: %s line %u: expected \"<member> <kind> <body>\"\n", path, line);
      return 1;
    }
    char kind = q[1];
    char* body = q + 2 < eol ? q + 3 : eol;
    uint32_t length = Unescape(body, static_cast<uint32_t>(eol - body));
    const auto* bytes = reinterpret_cast<const vorka::Byte*>(body);
    if (IsCodeKind(kind)) {
      // The compiler reads its text from the data stack, as it would a working value.
      vorka::Byte* at = vorka::DataStackTop;
      vorka::ReserveDataStackBytes(at, length);
      if (length) std::memcpy(at, bytes, length);
      vorka::CompileCodeMember(set, member, at, length, static_cast<uint8_t>(kind));
      vorka::DataStackTop = vorka::DataStack.base + 1;
      vorka::WorkingValue = {vorka::DataStackTop, vorka::DataStackTop};
    } else if (!StoreMemberBytes(set, member, kind, bytes, length)) {
      return 1;
    }
    p = next;
  }
  HeapFree(GetProcessHeap(), 0, text);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: vorka_pack [--digest] <output> (<kind>:<file> | <kind>=<text> | -)...\n"
               "       vorka_pack [--digest] <output> --source <file>\n");
  return 1;
}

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
  if (arg < argc && std::strcmp(argv[arg], "--source") == 0) {
    if (arg + 2 != argc) return Usage();
    int failed = PackSource(argv[arg + 1], set);
    if (failed) return failed;
    arg = argc;
  }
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
    if (!StoreMemberBytes(set, slot, item[0], bytes, size)) return 1;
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
