// Calls into other DLLs: libraries loaded under the caller's names, functions
// declared with argument and result types, and calls through a thunk that
// pushes any number of 32-bit arguments.
#include <windows.h>

#include <cstring>
#include <vector>

#include "common.h"

// uint32_t CommonCallForeign(const void* fn, const uint32_t* args, uint32_t count)
// Pushes the arguments so that the first lies at the lowest address, calls,
// and puts the stack pointer back from a callee-saved register, so that it
// does not matter whether the callee (stdcall) or the caller (cdecl) was to
// remove the arguments.
extern "C" uint32_t CommonCallForeign(const void* fn, const uint32_t* args, uint32_t count);
asm(".text\n"
    ".globl _CommonCallForeign\n"
    "_CommonCallForeign:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl 8(%ebp), %eax\n"
    "  movl 12(%ebp), %esi\n"
    "  movl 16(%ebp), %ecx\n"
    "  movl %esp, %ebx\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "1:\n"
    "  pushl -4(%esi,%ecx,4)\n"
    "  decl %ecx\n"
    "  jnz 1b\n"
    "2:\n"
    "  call *%eax\n"
    "  movl %ebx, %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n");

namespace common {

namespace {

enum ForeignType {
  kByte = 0,
  kByteP = 1,
  kUShort = 2,
  kShort = 3,
  kShortP = 4,
  kUInteger = 5,
  kInteger = 6,
  kIntegerP = 7,
  kString = 8,
  kHwnd = 9,
  kPointer = 10,
  kUnknownType = 11
};

// A STRING argument's copy has at least this much room, so that a callee
// that writes a result into it has space to do so.
const size_t kStringRoom = 1024;

int TypeCode(const std::string& name) {
  static const char* names[] = {"BYTE", "BYTEP", "USHORT", "SHORT", "SHORTP", "UINTEGER",
                                "INTEGER", "INTEGERP", "STRING", "HWND", "POINTER"};
  std::string up = name;
  for (char& ch : up)
    if (ch >= 'a' && ch <= 'z') ch = (char)(ch - 'a' + 'A');
  for (int i = 0; i < 11; ++i)
    if (up == names[i]) return i;
  return kUnknownType;
}

struct Function {
  int resultType = kUnknownType;
  std::vector<int> types;
  const void* address = nullptr;
  bool writeBack = false;
};

struct Library {
  HMODULE module = nullptr;
  NameTable<Function> functions{8};
};

NameTable<Library*>* gLibraries = nullptr;

Library* FindLibrary(const std::string& name) {
  Library** l = gLibraries ? gLibraries->Find(name.c_str()) : nullptr;
  return l ? *l : nullptr;
}

// The elements of an argument that is a list; an empty atom is none, any
// other atom is one element.
std::vector<Arg> Elements(const Arg& a) {
  std::vector<Arg> out;
  if (!a.present || (!a.list && a.n == 0)) return out;
  ListReader r = a.reader();
  for (;;) {
    ListReader e;
    if (r.Element(&e) != kReadOk) break;
    Arg x;
    x.p = e.data;
    x.n = e.length;
    x.present = true;
    x.list = e.isList;
    out.push_back(x);
    if (r.Next() != kReadOk) break;
  }
  return out;
}

uint32_t VerbLoadLibrary(Call& c) {
  std::string name = c.arg(0).text();
  std::string path = c.arg(1).text();
  if (!gLibraries || !c.arg(0).present || path.empty()) return 0;
  // Case-sensitive on purpose, as it always was: this keeps honest programs
  // off system DLLs and is no security boundary ("KERNEL32" passes).
  for (const char* refused : {"kernel", "advapi", "winsock", "wsock32", "ntdll"})
    if (path.find(refused) != std::string::npos) return 0;
  HMODULE m = LoadLibraryA(path.c_str());
  if (!m) return 0;
  if (Library* old = FindLibrary(name)) {
    FreeLibrary(old->module);
    delete old;
  }
  Library* l = new Library;
  l->module = m;
  gLibraries->Put(name.c_str(), l);
  return c.Same();
}

uint32_t VerbDefineFunction(Call& c) {
  Library* l = FindLibrary(c.arg(0).text());
  std::string fn = c.arg(1).text();
  if (!l || fn.empty()) return 0;
  const void* address = (const void*)GetProcAddress(l->module, fn.c_str());
  if (!address) return 0;
  Function f;
  f.address = address;
  f.resultType = TypeCode(c.arg(2).text());
  for (const Arg& t : Elements(c.arg(3))) f.types.push_back(TypeCode(t.text()));
  f.writeBack = c.arg(4).present && c.arg(4).n > 0;
  l->functions.Put(fn.c_str(), f);
  return c.Same();
}

std::string Failure(const std::string& message) { return ListOut().add("").add(message).done(); }

std::string Unsigned(uint32_t v) { return Decimal(v); }

uint32_t VerbInvokeFunction(Call& c) {
  std::string libName = c.arg(0).text();
  std::string fnName = c.arg(1).text();
  Library* l = FindLibrary(libName);
  if (!l) return c.Answer(Failure("library not found (" + libName + ")"));
  Function* f = l->functions.Find(fnName.c_str());
  if (!f) return c.Answer(Failure("function not found (" + fnName + ")"));
  std::vector<Arg> given = Elements(c.arg(2));
  if (given.size() != f->types.size()) return c.Answer(Failure("wrong number of supplied arguments"));
  for (int t : f->types)
    if (t == kUnknownType) return c.Answer(Failure("unknown argument type"));

  size_t n = f->types.size();
  std::vector<uint32_t> words(n);
  std::vector<uint32_t> cells(n * 3, 0);  // 12 zeroed bytes per pointer argument
  std::vector<std::vector<char>> copies(n);
  for (size_t i = 0; i < n; ++i) {
    switch (f->types[i]) {
      case kByteP:
      case kShortP:
      case kIntegerP:
        cells[i * 3] = given[i].decimal();
        words[i] = (uint32_t)(uintptr_t)&cells[i * 3];
        break;
      case kString: {
        std::string t = given[i].text();
        copies[i].assign(t.size() + 1 > kStringRoom ? t.size() + 1 : kStringRoom, 0);
        memcpy(copies[i].data(), t.data(), t.size());
        words[i] = (uint32_t)(uintptr_t)copies[i].data();
        break;
      }
      case kHwnd:
        words[i] = TheState().mainWindow;  // whatever the element holds
        break;
      default:
        words[i] = given[i].decimal();
    }
  }
  uint32_t r = CommonCallForeign(f->address, words.data(), (uint32_t)n);

  std::string result;
  const void* at = (const void*)(uintptr_t)r;
  switch (f->resultType) {
    case kByteP: if (at) result = Unsigned(*(const uint8_t*)at); break;
    case kShortP: if (at) result = Unsigned((uint32_t)(int32_t) * (const int16_t*)at); break;
    case kIntegerP: if (at) result = Unsigned(*(const uint32_t*)at); break;
    case kString: if (at) result = (const char*)at; break;
    case kUnknownType: break;
    default: result = Unsigned(r);
  }
  ListOut out;
  out.add("1").add(result);
  if (f->writeBack) {
    ListOut back;
    for (size_t i = 0; i < n; ++i) {
      uint32_t cell = cells[i * 3];
      switch (f->types[i]) {
        case kByteP: back.add(Unsigned(cell & 0xFF)); break;
        case kShortP: back.add(Unsigned((uint32_t)(int32_t)(int16_t)(cell & 0xFFFF))); break;
        case kIntegerP: back.add(Unsigned(cell)); break;
        case kString: back.add(std::string(copies[i].data())); break;
        default: back.add(Unsigned(words[i]));
      }
    }
    out.add(back.done());
  }
  return c.Answer(out.done());
}

uint32_t VerbFreeLibrary(Call& c) {
  std::string name = c.arg(0).text();
  Library* l = FindLibrary(name);
  if (!l) return 0;
  gLibraries->Remove(name.c_str());
  FreeLibrary(l->module);
  delete l;
  return c.Same();
}

}  // namespace

void CreateForeignTable() {
  ReleaseForeignTable();
  gLibraries = new NameTable<Library*>(8);
}

void ReleaseForeignTable() {
  if (!gLibraries) return;
  // The libraries stay loaded until the process ends: their code may still
  // be referenced by what the program handed out.
  gLibraries->ForEach([](const std::string&, Library*& l) { delete l; });
  delete gLibraries;
  gLibraries = nullptr;
}

void RegisterForeignVerbs(NameTable<VerbHandler>& t) {
  t.Put("LoadLibrary", VerbLoadLibrary);
  t.Put("DefineFunction", VerbDefineFunction);
  t.Put("InvokeFunction", VerbInvokeFunction);
  t.Put("FreeLibrary", VerbFreeLibrary);
}

}  // namespace common
