/*
 * Builds codeset files from random records, damages some of them and loads them by name, from
 * memory and through the cache. An independent restatement of the format rules decides which files
 * the by-name reader must accept. Images are also placed so that their last byte touches
 * inaccessible memory, which turns an overread into a fault. After a load the tests delete the
 * set, so that the live-set count can be compared with its starting value. Two further tests run
 * separate programs: the packer, and a child that takes over a set. The generators have constant
 * seeds, so a reported iteration can be repeated.
 */
#include <cstring>
#include <random>

#include "process.h"
#include "sets/evaluator_links.h"
#include "sets_fixture.h"

namespace sets_test {
namespace {

using namespace vorka;
using namespace vorka::codeset_file;

// Nil is exactly one zero byte. An empty body or two zero bytes do not match that case and are
// left to IsWellFormedList.
bool WellFormedOrNil(const uint8_t* p, uint32_t n) { return (n == 1 && p[0] == 0) || IsWellFormedList(p, n); }

// The file reader's rules, restated independently: answers whether the file
// must load.
bool FileMustLoad(const Bytes& b) {
  size_t pos = 0, records = 0, empties = 0;
  bool digest = false;
  size_t digestAt = 0;
  while (pos < b.size()) {
    if (b.size() - pos < 5) return false;
    uint32_t len = ReadLength(&b[pos]);
    uint8_t k = b[pos + 4];
    // The length is compared with the bytes left after the 5-byte header, a subtraction the check
    // above keeps from wrapping; pos + 5 + len could wrap for a huge len where size_t has 32 bits.
    // Testing digest here refuses whatever record follows an 'H' record, so a digest can only come
    // last.
    if (len > b.size() - pos - 5 || !IsRecordKind(k) || (k == 0 && len) || digest) return false;
    if ((k == 'r' || k == 'd') && !WellFormedOrNil(&b[pos + 5], len)) return false;
    if (k == 'H') {
      digest = true;
      digestAt = pos;
    }
    ++records;
    if (k == 0) ++empties;
    pos += 5 + len;
  }
  // A file of nothing but empty slots is refused, while a file of zero bytes has no records and
  // passes. Five zero bytes, for instance, are one empty slot and must not load.
  if (records && records == empties) return false;
  if (digest) {
    // The length has to be 32 before the comparison below reads 32 bytes. The hash covers the
    // bytes ahead of the digest record, headers included, but not the digest's own header.
    if (ReadLength(&b[digestAt]) != 32) return false;
    uint8_t d[32];
    Sha256Soft(b.data(), static_cast<uint32_t>(digestAt), d);
    if (std::memcmp(d, &b[digestAt + 5], 32) != 0) return false;
  }
  return true;
}

// An image placed right before an inaccessible page: a read past its end
// faults instead of passing unnoticed.
class GuardedImage {
 public:
  GuardedImage() {
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, kSize + 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    VirtualProtect(base_ + kSize, 4096, PAGE_NOACCESS, &old);
  }
  ~GuardedImage() { VirtualFree(base_, 0, MEM_RELEASE); }
  // The image is right-aligned: 10 bytes start at offset 65526 and end where the protected page
  // begins. An empty image yields the address of that page itself, so even a one-byte read faults.
  // The next call may overwrite the bytes, and b must not exceed kSize.
  const uint8_t* Place(const Bytes& b) {
    uint8_t* at = base_ + kSize - b.size();
    if (!b.empty()) std::memcpy(at, b.data(), b.size());
    return at;
  }
  // A whole number of pages, because protection applies to whole pages and must not reach into the
  // image. The largest file generated here is far smaller: six records of 44 bytes and a 37-byte
  // digest make 301.
  static constexpr size_t kSize = 64 * 1024;

 private:
  uint8_t* base_;
};

// The same file behind a leading filler record that makes it exactly total
// bytes long, so that its end meets a page end or the end of a buffer.
Bytes PaddedTo(const Bytes& b, size_t total) {
  // The total must be at least b.size() + 5, or the unsigned subtraction wraps. For 20 bytes
  // padded to 4096 the filler body is 4071 bytes, and 5 + 4071 + 20 gives 4096.
  Bytes out = Rec('A', std::string(total - 5 - b.size(), 'p'));
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

void WriteWhole(const std::string& path, const Bytes& b) {
  // CREATE_ALWAYS empties an existing file, so the tail of a longer file from an earlier round
  // cannot survive behind a shorter one.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD n;
  if (!b.empty()) WriteFile(h, b.data(), static_cast<DWORD>(b.size()), &n, nullptr);
  CloseHandle(h);
}

// The result is not loadable in every case: when only kind 0 is drawn and no digest follows,
// FileMustLoad refuses it.
Bytes RandomValidFile(std::mt19937& rng) {
  static const uint8_t kinds[] = {0, 'C', 'L', 'A', 'c', 'a', 'X', 'P', 'r', 'd'};
  Bytes out;
  int n = 1 + rng() % 6;
  for (int i = 0; i < n; ++i) {
    uint8_t k = kinds[rng() % sizeof kinds];
    std::string body;
    // Kinds 'r' and 'd' need a list body to be valid. An 'L' body is not checked by the rules, so
    // it is a list about half the time and arbitrary bytes otherwise.
    if (k == 'r' || k == 'd' || (k == 'L' && rng() % 2)) {
      body = List({std::string(rng() % 4, 'e'), std::string(1 + rng() % 3, 'f')});
    } else if (k != 0) {
      body.resize(rng() % 40);
      for (char& c : body) c = static_cast<char>(rng());
    }
    Bytes r = Rec(k, body);
    out.insert(out.end(), r.begin(), r.end());
  }
  if (rng() % 3 == 0) out = WithDigest(out);
  return out;
}

Bytes Mutate(Bytes b, std::mt19937& rng) {
  switch (rng() % 5) {
    case 0:  // truncate
      // The remainder is below the old size, so at least one byte goes and the file may become
      // empty.
      if (!b.empty()) b.resize(rng() % b.size());
      break;
    case 1:  // flip bytes
      for (int i = 0, n = 1 + rng() % 3; i < n && !b.empty(); ++i) b[rng() % b.size()] ^= 1u << (rng() % 8);
      break;
    case 2:  // a wild length
      if (b.size() >= 4) b[rng() % 4] = static_cast<uint8_t>(rng());
      break;
    case 3: {  // random garbage
      b.resize(rng() % 64);
      // About seven in eight bytes are 0 to 3, which makes the list control bytes 1, 2 and 3 and
      // the empty-slot kind 0 frequent.
      for (uint8_t& c : b) c = static_cast<uint8_t>(rng() % 8 == 0 ? rng() : rng() % 4);
      break;
    }
    default:  // leave it valid
      break;
  }
  return b;
}

class FuzzTest : public SetsTest {};

TEST_F(FuzzTest, RandomAndTruncatedFilesNeverReadOutsideTheirBytes) {
  std::mt19937 rng(20261220);
  GuardedImage guard;
  std::string path = Path("fuzz.cs");
  uint32_t baseline = LiveSets();
  int loaded = 0, refused = 0;
  for (int iter = 0; iter < 400; ++iter) {
    Bytes b = Mutate(RandomValidFile(rng), rng);
    SCOPED_TRACE(iter);
    {
      HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      DWORD n;
      if (!b.empty()) WriteFile(h, b.data(), static_cast<DWORD>(b.size()), &n, nullptr);
      CloseHandle(h);
    }
    bool must = FileMustLoad(b);
    BeginIoBuiltin("GF");
    int32_t s = LoadByName(path);
    // Equality catches both a valid file that is refused and a bad one that is accepted.
    ASSERT_EQ(s >= 0, must) << "flags " << IoFailureFlags();
    if (s >= 0) {
      ++loaded;
      DeleteSet(static_cast<uint32_t>(s));
    } else {
      ++refused;
      EXPECT_NE(IoFailureFlags() & kIoBadContent, 0u);
    }
    // Memory and image readers: no fault, no leftovers.
    int32_t m = CodesetReadMemory(guard.Place(b), static_cast<uint32_t>(b.size()), 'L');
    // Only acceptance of valid files is asserted for the memory reader. If it makes a set from
    // other bytes, that set is just deleted.
    if (must) {
      EXPECT_GE(m, 0);
    }
    if (m >= 0) DeleteSet(static_cast<uint32_t>(m));
    // The null name asks LoadCached for the one-element list {path}. The cast gives both list
    // elements the type const char*, without which the loop's list type cannot be deduced.
    for (const char* name : {"n", static_cast<const char*>(nullptr)}) {
      int32_t c = LoadCached(path, name);
      if (c >= 0) DeleteSet(static_cast<uint32_t>(c));
      // Windows does not truncate a file that has a mapped section, so an entry still holding its
      // view would make the next round's rewrite of this path fail.
      ASSERT_EQ(SetFileCacheEntries(), 0u);
    }
    ASSERT_EQ(LiveSets(), baseline);
  }
  // Both roads were taken.
  EXPECT_GT(loaded, 40);
  EXPECT_GT(refused, 40);
}

// The file reader and the cache's readers against inaccessible memory: the
// file's last byte is the last byte of the file reader's buffer (the data
// stack's committed end, behind which nothing is committed), and the last
// byte of the {path} cache's view (a page end). A reader that looks past the
// file's bytes faults.
TEST_F(FuzzTest, FileAndCacheReadersNeverReadPastTheFilesEnd) {
  std::mt19937 rng(20261227);
  Byte* buffer;
  uint32_t bufferSize;
  ASSERT_TRUE(AcquireReadBuffer(&buffer, &bufferSize));
  MEMORY_BASIC_INFORMATION behind{};
  ASSERT_TRUE(VirtualQuery(buffer + bufferSize, &behind, sizeof behind));
  ASSERT_NE(behind.State, static_cast<DWORD>(MEM_COMMIT)) << "the buffer must end before uncommitted memory";
  std::string byName = Path("guard_name.cs"), mapped = Path("guard_map.cs");
  uint32_t baseline = LiveSets();
  int loaded = 0, refused = 0;
  for (int iter = 0; iter < 200; ++iter) {
    Bytes b = Mutate(RandomValidFile(rng), rng);
    SCOPED_TRACE(iter);
    Bytes toBuffer = PaddedTo(b, bufferSize);
    WriteWhole(byName, toBuffer);
    int32_t s = LoadByName(byName);
    // The expectation is computed from the padded bytes, because padding changes the answer: the
    // filler makes a file of empty slots loadable, and a digest computed before padding no longer
    // matches the bytes ahead of it.
    ASSERT_EQ(s >= 0, FileMustLoad(toBuffer)) << "flags " << IoFailureFlags();
    if (s >= 0) DeleteSet(static_cast<uint32_t>(s));
    (s >= 0 ? loaded : refused)++;
    // The cache validates and builds on the view in place.
    Bytes toPage = PaddedTo(b, (b.size() + 5 + 4095) / 4096 * 4096 + 4096);
    // For a 100-byte b, (100 + 5 + 4095) / 4096 is 1, so the file has 4096 + 4096 = 8192 bytes.
    // With whole pages no zero fill follows the last byte in the view, where an overread could
    // hide.
    WriteWhole(mapped, toPage);
    int32_t c = LoadCached(mapped, nullptr);
    if (c >= 0) DeleteSet(static_cast<uint32_t>(c));
    ASSERT_EQ(SetFileCacheEntries(), 0u);
    ASSERT_EQ(LiveSets(), baseline);
  }
  EXPECT_GT(loaded, 20);
  EXPECT_GT(refused, 20);
}

TEST_F(FuzzTest, EveryTruncationOfAValidFileIsRefusedOrLoadsItsPrefix) {
  Bytes full = WithDigest(Cat({Rec('C', "main;"), Rec('L', List({"a", "b"})), Rec('r', List({"x"}))}));
  std::string path = Path("cut.cs");
  // The records take 10, 10, 8 and 37 bytes, 65 in all. By FileMustLoad the cuts at 0, 10, 20, 28
  // and 65 load; a cut anywhere else leaves a partial record.
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    Bytes b(full.begin(), full.begin() + cut);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD n;
    if (!b.empty()) WriteFile(h, b.data(), static_cast<DWORD>(b.size()), &n, nullptr);
    CloseHandle(h);
    int32_t s = LoadByName(path);
    EXPECT_EQ(s >= 0, FileMustLoad(b)) << cut;
    if (s >= 0) DeleteSet(static_cast<uint32_t>(s));
  }
}

// A file header split across two buffer fills is read again whole: records
// placed so that a header straddles the end of the first fill.
TEST_F(FuzzTest, HeadersSplitAcrossReadsLoad) {
  Byte* buf;
  uint32_t size;
  ASSERT_TRUE(AcquireReadBuffer(&buf, &size));
  // A header has 5 bytes, so 1 to 4 covers every way to split it. The first record takes 5 + (size
  // - 5 - k) = size - k bytes, leaving room for k bytes of the next header.
  for (uint32_t k = 1; k <= 4; ++k) {
    // The first fill ends k bytes into the second record's header.
    std::string first(size - 5 - k, 'a');
    Bytes file = Cat({Rec('A', first), Rec('L', List({"tail"})), Rec('C', ";")});
    std::string path = WriteFileBytes("split" + std::to_string(k) + ".cs", file);
    int32_t s = LoadByName(path);
    ASSERT_GE(s, 0) << k;
    EXPECT_EQ(MemberBytes(s, 1), List({"tail"}));
    EXPECT_EQ(MemberBytes(s, 2), ";");
    DeleteSet(static_cast<uint32_t>(s));
  }
}

// ---- The packer ----

class PackerTest : public SetsTest {};

TEST_F(PackerTest, WritesCodesetsThatLoad) {
  std::string code = WriteFileBytes("main.bin", Bytes{'m', 'a', 'i', 'n', ';'});
  std::string records = WriteFileBytes("rec.bin", [] {
    std::string l = List({"r1", "r2"});
    return Bytes(l.begin(), l.end());
  }());
  std::string out = Path("packed.cs");
  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(vtest::ExecutableFolder() + "..\\tools\\vorka_pack.exe") + " --digest " +
                  vtest::QuoteArgument(out) + " C:" + vtest::QuoteArgument(code) + " - L=text r:" +
                  vtest::QuoteArgument(records) + " -";
  vtest::ProcessResult r = vtest::RunProcess(o);
  ASSERT_TRUE(r.started) << r.startError;
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  // The "-" in the middle becomes an empty-slot record, but the trailing one is not written, hence
  // four slots and not five.
  Bytes expected = WithDigest(Cat({Rec('C', "main;"), Rec(0, ""), Rec('L', "text"), Rec('r', List({"r1", "r2"}))}));
  EXPECT_TRUE(ReadFileBytes(out) == expected);
  int32_t s = LoadByName(out);
  ASSERT_GE(s, 0);
  EXPECT_EQ(GetSet(s)->slotCount, 4u);
  EXPECT_EQ(reinterpret_cast<RecordMember*>(GetSetMember(s, 3))->recordCount, 2u);

  // This text has no list markers, so the packer's conversion to a record member fails and it
  // exits before writing the output.
  o.commandLine = vtest::QuoteArgument(vtest::ExecutableFolder() + "..\\tools\\vorka_pack.exe") + " " +
                  vtest::QuoteArgument(out) + " r=notalist";
  r = vtest::RunProcess(o);
  EXPECT_NE(r.exitCode, 0u);
}

}  // namespace
}  // namespace sets_test

namespace sets_test {
namespace {

class ChildTransferTest : public SetsTest {};

TEST_F(ChildTransferTest, AChildProcessTakesATransferredSetOnce) {
  uint32_t s = CreateSet('W');
  StoreSetMember(s, 0, 'L', reinterpret_cast<const Byte*>("hello"), 5);
  StoreSetMember(s, 1, 'C', reinterpret_cast<const Byte*>("x;"), 2);
  Byte table[4 + 12];
  std::string one = std::to_string(s);
  ASSERT_EQ(MapSetFromValue(reinterpret_cast<const Byte*>(one.data()), static_cast<uint32_t>(one.size()), table,
                            sizeof table),
            16u);
  std::string hex;
  char b[3];
  // The table is binary and may hold zero bytes, so it travels on the command line as 32 hex
  // digits.
  for (Byte c : table) {
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(vtest::ExecutableFolder() + "sets_child_probe.exe") + " " + hex;
  vtest::ProcessResult r = vtest::RunProcess(o);
  ASSERT_TRUE(r.started);
  // The -1 is the result of the child's second attempt: a transferred set can be taken once only.
  EXPECT_EQ(r.out, "kind W slots 2 member0 hello second -1\r\n") << r.err;
  uint32_t handle;
  // The handle stands at offset 4 of the table and is closed only after the child has run.
  std::memcpy(&handle, table + 4, 4);
  CloseHandle(reinterpret_cast<HANDLE>(handle));  // the parent's copy
}

}  // namespace
}  // namespace sets_test
