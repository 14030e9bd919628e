// Shared test scaffolding: runtime errors become C++ exceptions, every test
// starts from empty set storage, and small helpers build codeset-file bytes.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "eval/datastack.h"
#include "eval/raise.h"
#include "host/memory.h"
#include "sets/codeset_io.h"
#include "sets/set_registry.h"
#include "sets/sha256.h"
#include "vorka/codeset_file.h"

namespace sets_test {

using Bytes = std::vector<uint8_t>;

struct RuntimeError {
  uint32_t number;
  uint32_t extra;
};

// Leaving by exception skips the runtime's own cleanup: SetLock stays held after an error raised
// inside it, until RecoverSetLock is called.
[[noreturn]] inline void ThrowRuntimeError(uint32_t number, uint32_t extra) { throw RuntimeError{number, extra}; }

// Runs f and answers the runtime error number it raised (0 for none).
template <typename F>
uint32_t ErrorOf(F f) {
  try {
    f();
  } catch (const RuntimeError& e) {
    return e.number;
  }
  return 0;
}

// Neither the kind nor the body is checked, so tests can also build records that must be refused.
// Rec('C', ";") gives 6 bytes.
inline Bytes Rec(uint8_t kind, const std::string& body) {
  Bytes r(5 + body.size());
  vorka::codeset_file::WriteHeader(r.data(), static_cast<uint32_t>(body.size()), kind);
  std::copy(body.begin(), body.end(), r.begin() + 5);
  return r;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Apply this last: the hash covers the bytes passed in, and a record after the digest makes the
// file invalid. It adds 37 bytes, 5 of header and 32 of hash.
inline Bytes WithDigest(Bytes file) {
  uint8_t d[32];
  vorka::Sha256Soft(file.data(), static_cast<uint32_t>(file.size()), d);
  Bytes h = Rec('H', std::string(reinterpret_cast<char*>(d), 32));
  file.insert(file.end(), h.begin(), h.end());
  return file;
}
// List value from elements: {a|b|...}.
inline std::string List(std::initializer_list<std::string> elements) {
  // Elements are copied unescaped. {"a", "b"} becomes 01 'a' 03 'b' 02, and an empty list becomes
  // 01 02.
  std::string s(1, '\x01');
  bool first = true;
  for (const std::string& e : elements) {
    if (!first) s += '\x03';
    s += e;
    first = false;
  }
  return s + '\x02';
}

class SetsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorka::SetRaiseErrorHandler(ThrowRuntimeError);
    // The data stack is created once and then shared by the later suites of the process.
    if (!vorka::DataStack.base) {
      ASSERT_TRUE(vorka::CreateDataStack());
    }
  }
  void SetUp() override {
    // An earlier test may have ended with SetLock held, including tests that do not use this
    // fixture, so the lock is recovered before the storage is torn down.
    vorka::RecoverSetLock();
    vorka::DestroySetStorage();
    vorka::EnsureRuntimeHeap();
    vorka::CodesetDigestOptions = 0;
    vorka::Sha256ProviderName = "Microsoft Enhanced RSA and AES Cryptographic Provider";
    vorka::BeginIoBuiltin("GF");
    // Start and end are equal, an empty value, so nothing from an earlier test stays referenced.
    vorka::WorkingValue = {vorka::DataStackTop, vorka::DataStackTop};
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    // The process id keeps test processes running at the same time out of each other's files.
    folder_ = std::string(tmp) + "vorka_sets_" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(folder_.c_str(), nullptr);
  }
  void TearDown() override {
    vorka::RecoverSetLock();
    vorka::DestroySetStorage();
    // Files go first because RemoveDirectoryA only removes an empty folder. A file created without
    // Path would keep the folder in place.
    for (const std::string& f : files_) DeleteFileA(f.c_str());
    RemoveDirectoryA(folder_.c_str());
  }

  // The name is registered for deletion at once, whether or not the file is ever created; deleting
  // a missing or repeated name simply fails.
  std::string Path(const std::string& name) {
    std::string p = folder_ + name;
    files_.push_back(p);
    return p;
  }
  std::string WriteFileBytes(const std::string& name, const Bytes& bytes) {
    std::string p = Path(name);
    HANDLE h = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD n = 0;
    if (!bytes.empty()) WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(h);
    return p;
  }
  static Bytes ReadFileBytes(const std::string& path) {
    Bytes out;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // A file that cannot be opened gives the same empty result as a file of zero bytes.
    if (h == INVALID_HANDLE_VALUE) return out;
    out.resize(GetFileSize(h, nullptr));
    DWORD n = 0;
    if (!out.empty()) ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
    CloseHandle(h);
    return out;
  }
  static int32_t LoadByName(const std::string& path) {
    return vorka::CodesetLoadByName('C', reinterpret_cast<const uint8_t*>(path.data()),
                                    static_cast<uint32_t>(path.size()));
  }
  // A null name gives the list {path}, any other {path|name}.
  static int32_t LoadCached(const std::string& path, const char* name) {
    std::string v = name ? List({path, name}) : List({path});
    return vorka::LoadSetFile(reinterpret_cast<const uint8_t*>(v.data()), static_cast<uint32_t>(v.size()));
  }
  static int32_t Write(uint32_t set, const std::string& path, int mode = 1) {
    return vorka::ListsetWrite(mode, set, reinterpret_cast<const uint8_t*>(path.data()),
                               static_cast<uint32_t>(path.size()), nullptr);
  }
  // The registry keeps the numbers of deleted sets for reuse, so its count alone would include
  // free ones.
  static uint32_t LiveSets() {
    uint32_t n = 0;
    for (uint32_t i = 0; i < vorka::SetRegistryCount(); ++i)
      if (vorka::SetExists(i)) ++n;
    return n;
  }
  static std::string MemberBytes(uint32_t set, uint32_t member) {
    vorka::SetMember* m = vorka::GetSetMember(set, member);
    if (!m) return "<none>";
    // Atomic members keep their bytes in a separate block behind a pointer, while the other kinds
    // read here hold them inside the member. The length is in the common header either way.
    const uint8_t* d = m->kind == 'a' ? reinterpret_cast<vorka::AtomicMember*>(m)->data : m->data;
    return std::string(reinterpret_cast<const char*>(d), m->length);
  }

  std::string folder_;
  std::vector<std::string> files_;
};

}  // namespace sets_test
