/*
 * Exercises the codeset file code end to end: the SHA-256 routines, the writer, the strict file
 * reader, the lenient memory reader, the shared image cache and the transfer of sets to a child.
 * Expected files are put together with Rec, Cat and WithDigest, so a change in the record format
 * shows up as a byte difference. A record in these bytes is a 5-byte header, a 4-byte length and a
 * kind, followed by its body. Rule tables run through parameterised tests, where refused input is
 * checked both for its failure flags and for live sets left behind.
 */
#include <cstring>

#include "sets/path_names.h"
#include "sets_fixture.h"

namespace sets_test {
namespace {

using namespace vorka;

// The pointer is borrowed from the string, so a temporary such as B(List({"a"})) lasts only to the
// end of the full expression. That is enough for StoreSetMember, which copies the bytes.
const Byte* B(const std::string& s) { return reinterpret_cast<const Byte*>(s.data()); }
uint32_t L(const std::string& s) { return static_cast<uint32_t>(s.size()); }

// ---- SHA-256 known answers (FIPS 180) ----

struct KnownAnswer {
  // Also the suffix of the generated test name, so it must be unique within the suite and made of
  // letters and digits.
  const char* name;
  std::string message;
  const char* hex;
};

// Reads exactly 32 bytes and answers 64 lowercase digits; the expected strings must be lowercase
// too, since they are compared as text.
std::string Hex(const uint8_t* d) {
  static const char* x = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    s += x[d[i] >> 4];
    s += x[d[i] & 15];
  }
  return s;
}

class Sha256Test : public ::testing::TestWithParam<KnownAnswer> {};

// Each message is hashed three ways: in one call in-house, in pieces through the platform
// provider, and in pieces with a provider name that cannot open, which forces the fallback inside
// Sha256Begin.
TEST_P(Sha256Test, InHouseAndProviderGiveTheKnownAnswer) {
  const KnownAnswer& k = GetParam();
  uint8_t d[32];
  Sha256Soft(k.message.data(), L(k.message), d);
  EXPECT_EQ(Hex(d), k.hex);
  for (const char* provider : {"Microsoft Enhanced RSA and AES Cryptographic Provider", "No Such Provider"}) {
    Sha256ProviderName = provider;
    Sha256State s;
    Sha256Begin(&s);
    // Uneven pieces cross the 64-byte block boundaries.
    uint32_t pos = 0, step = 1;
    while (pos < k.message.size()) {
      uint32_t n = std::min<uint32_t>(step, L(k.message) - pos);
      Sha256Update(&s, k.message.data() + pos, n);
      pos += n;
      // The steps run 1, 4, 13, 40, 121 and so on, so the running totals are 1, 5, 18, 58, 179.
      // The fifth piece therefore completes a partial block, fills a whole one and leaves 51 bytes
      // over. The empty message skips the loop and tests a finish without any update.
      step = step * 3 + 1;
    }
    Sha256Finish(&s, d);
    EXPECT_EQ(Hex(d), k.hex) << provider;
  }
  // The provider name is a global, so the real one is put back for the tests that run afterwards.
  Sha256ProviderName = "Microsoft Enhanced RSA and AES Cryptographic Provider";
}

// The lengths are chosen for the padding: 0 and 3 bytes fit one block with the length field, 56
// bytes push the length into a second block, and a million bytes run the whole-block loop.
INSTANTIATE_TEST_SUITE_P(
    Fips, Sha256Test,
    ::testing::Values(
        KnownAnswer{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        KnownAnswer{"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        KnownAnswer{"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                    "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        KnownAnswer{"MillionA", std::string(1000000, 'a'),
                    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const ::testing::TestParamInfo<KnownAnswer>& i) { return std::string(i.param.name); });

TEST(Sha256Provider, OpensUnderThisPlatform) {
  Sha256State s;
  Sha256Begin(&s);
  // This has to be asked before Sha256Finish, which sets the provider to 0 and would make the
  // answer false.
  EXPECT_TRUE(Sha256UsedProvider(&s));
  uint8_t d[32];
  // The digest itself is not looked at; the call is needed to release the hash and the provider
  // context.
  Sha256Finish(&s, d);
}

// ---- Writing and reading back ----

class CodesetFileTest : public SetsTest {
 protected:
  // A set with every member kind the writer handles; trailing empty slots.
  uint32_t BuildMixedSet() {
    // The set is created as 'L' on purpose: loading by name answers a 'C' set, so the round trip
    // shows that the file does not carry the set's kind.
    uint32_t s = CreateSet('L');
    StoreSetMember(s, 0, 'C', B(code_), L(code_));
    StoreSetMember(s, 2, 'L', B(list_), L(list_));
    StoreSetMember(s, 3, 'A', nullptr, 0);
    StoreSetMember(s, 4, 'a', B(atomic_), L(atomic_));
    StoreSetMember(s, 5, 'L', B(records_), L(records_));
    // The value goes in as a list first and is then split into records in place. The slot address
    // is fetched anew from GetSet because the header may move when slots are added.
    ConvertToRecordMember(&GetSet(s)->slots[5]);
    StoreSetMember(s, 6, 'L', B(big_), L(big_));
    StoreSetMember(s, 7, 'X', B("p"), 1);
    StoreSetMember(s, 8, 'c', B(huge_), L(huge_));
    // A value of 300000 bytes, far larger than the other members, checks that long bodies survive
    // writing and reading.
    StoreSetMember(s, 9, 'L', B(std::string(1, '\0')), 1);
    // A nil value converts to a record member with no records; it is written back as the single
    // byte 0, as the last record of ExpectedMixedFile shows.
    ConvertToRecordMember(&GetSet(s)->slots[9]);
    // Slots 10 and 11 now exist but stay empty, which gives the set 12 slots of which only 10 may
    // reach the file.
    EnsureSetSlot(s, 11);
    return s;
  }
  // Slot 1 appears as an empty record because members follow it; slots 10 and 11 do not appear at
  // all. Record members are expected in their list form under kind 'r'.
  Bytes ExpectedMixedFile() {
    return Cat({Rec('C', code_), Rec(0, ""), Rec('L', list_), Rec('A', ""), Rec('a', atomic_), Rec('r', records_),
                Rec('L', big_), Rec('X', "p"), Rec('c', huge_), Rec('r', std::string(1, '\0'))});
  }

  std::string code_ = "code;";
  std::string list_ = List({"a", List({"b", "c"})});
  // Begins with 0x01 like a list but does not end in 0x02. The explicit length of 4 covers that
  // first byte and the three letters.
  std::string atomic_ = std::string("\x01raw", 4);
  std::string records_ = List({"x", "yy", List({"z", ""})});
  // A list of one 5000-byte element, 5002 bytes with its two brackets, so it must load without the
  // atomic flag.
  std::string big_ = std::string(1, '\x01') + std::string(5000, 'z') + '\x02';
  std::string huge_ = std::string(300000, 'q');
};

class RoundTripTest : public CodesetFileTest, public ::testing::WithParamInterface<int> {};

// Writes the mixed set, compares the file byte for byte, loads it and checks the members, then
// writes the loaded set again. The second file must equal the first, which also shows that a
// loaded digest is not kept as a member and written twice.
TEST_P(RoundTripTest, WrittenFilesAreByteExactAndLoadBackIdentically) {
  const bool digest = GetParam() == 1;
  CodesetDigestOptions = digest ? kDigestWriteOnListsetWrite : 0;
  uint32_t s = BuildMixedSet();
  std::string path = Path("mixed.cs");
  ASSERT_EQ(Write(s, path), 0);
  Bytes expected = ExpectedMixedFile();
  if (digest) expected = WithDigest(expected);
  Bytes file = ReadFileBytes(path);
  ASSERT_EQ(file.size(), expected.size());
  EXPECT_TRUE(file == expected);

  // Dumps (mode 0) never carry a digest.
  std::string dump = Path("dump.cs");
  ASSERT_EQ(Write(s, dump, 0), 0);
  EXPECT_TRUE(ReadFileBytes(dump) == ExpectedMixedFile());

  int32_t back = LoadByName(path);
  ASSERT_GE(back, 0) << IoFailureFlags();
  Set* b = GetSet(back);
  EXPECT_EQ(b->kind, 'C');
  EXPECT_EQ(b->slotCount, 10u);  // no digest member, no trailing empty slots
  // Ten slots of 4 bytes each, so this figure holds for 32-bit pointers and for a header sized
  // exactly to its slots.
  EXPECT_EQ(b->usedBytes, kSetFixedSize + 40);
  EXPECT_EQ(b->slots[1], nullptr);
  // The atomic flag follows IsAtomicValue: the empty 'A' member counts as atomic, lists and nil do
  // not. Kind 'a' is the exception, as it carries no flag even though its bytes are not a list.
  struct Expect {
    uint32_t member;
    uint8_t kind;
    uint8_t flags;
  } expects[] = {{0, 'C', kMemberAtomic}, {2, 'L', 0},   {3, 'A', kMemberAtomic}, {4, 'a', 0},
                 {5, 'r', 0},             {6, 'L', 0},   {7, 'X', kMemberAtomic}, {8, 'c', kMemberAtomic},
                 {9, 'r', 0}};
  for (const Expect& e : expects) {
    SetMember* m = b->slots[e.member];
    ASSERT_NE(m, nullptr) << e.member;
    EXPECT_EQ(m->kind, e.kind) << e.member;
    EXPECT_EQ(m->flags, e.flags) << e.member;
  }
  EXPECT_EQ(MemberBytes(back, 8), huge_);
  EXPECT_EQ(MemberBytes(back, 4), atomic_);
  // The cast is needed because a record member shares only its leading fields, from length to
  // growthStep, with SetMember; after those the layouts differ.
  auto* r = reinterpret_cast<RecordMember*>(b->slots[5]);
  EXPECT_EQ(r->recordCount, 3u);
  // The length is that of the list the records would form, not the sum of the separate record
  // blocks.
  EXPECT_EQ(r->length, L(records_));
  EXPECT_EQ(reinterpret_cast<RecordMember*>(b->slots[9])->recordCount, 0u);

  std::string again = Path("again.cs");
  ASSERT_EQ(Write(back, again), 0);
  EXPECT_TRUE(ReadFileBytes(again) == expected);
}

INSTANTIATE_TEST_SUITE_P(Digest, RoundTripTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(i.param ? "WithDigest" : "WithoutDigest");
                         });

// Of the 6 slots only the first two hold members, so the file has two records and the set comes
// back with 2 slots.
TEST_F(CodesetFileTest, TrailingEmptySlotsAreNotWritten) {
  uint32_t s = CreateSet('L');
  StoreSetMember(s, 0, 'L', B("a"), 1);
  StoreSetMember(s, 1, 'L', B("b"), 1);
  EnsureSetSlot(s, 5);
  ASSERT_EQ(GetSet(s)->slotCount, 6u);
  std::string path = Path("short.cs");
  ASSERT_EQ(Write(s, path), 0);
  EXPECT_TRUE(ReadFileBytes(path) == Cat({Rec('L', "a"), Rec('L', "b")}));
  int32_t back = LoadByName(path);
  ASSERT_GE(back, 0);
  EXPECT_EQ(GetSet(back)->slotCount, 2u);
}

TEST_F(CodesetFileTest, WriteFailures) {
  uint32_t s = CreateSet('L');
  StoreSetMember(s, 0, 'L', B("a"), 1);
  EXPECT_EQ(Write(s + 1, Path("none.cs")), -1);  // no such set: no flag
  EXPECT_EQ(IoFailureFlags(), 0u);
  uint32_t osError = 0;
  // The folder itself does not exist, which is why Windows reports a missing path here and not a
  // missing file.
  std::string bad = folder_ + "missing\\x.cs";
  EXPECT_EQ(ListsetWrite(1, s, B(bad), L(bad), &osError), -1);
  EXPECT_EQ(IoFailureFlags(), kIoOpenFailed);
  EXPECT_EQ(osError, static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(LastIoFailure.osError, osError);
  // The name is recorded although the open failed, so a caller can still report which file was
  // meant.
  EXPECT_STREQ(LastWrittenSetName, bad.c_str());
}

// ---- Reader validity rules ----

struct FileCase {
  const char* name;
  Bytes bytes;
  // Bits are added together: 2 stands for refused content and 8 for a digest that does not match,
  // so a digest failure shows as 8 | 2, which is 10.
  uint32_t flags;     // 0: loads
  uint32_t slots;     // when it loads
  uint32_t options;   // digest options
};

// A 25-byte file: 10 bytes for "main;", 5 for the empty slot and 10 for the two-element list. The
// cases below cut or extend it, so their meaning depends on these sizes.
Bytes Valid() { return Cat({Rec('C', "main;"), Rec(0, ""), Rec('L', List({"1", "2"}))}); }
Bytes Tampered() {
  Bytes b = WithDigest(Valid());
  // Byte 6 is the second byte of the first body, past the 5-byte header, so "main;" becomes
  // "mAin;". Lengths and kinds stay intact, and only the digest can reveal the change.
  b[6] ^= 0x20;
  return b;
}
// Works on its own copy; cut must not exceed the size, or the unsigned subtraction wraps.
Bytes Truncated(Bytes b, size_t cut) {
  b.resize(b.size() - cut);
  return b;
}
Bytes Plus(Bytes b, size_t zeros) {
  b.insert(b.end(), zeros, 0);
  return b;
}
Bytes LongHeader() {
  Bytes b = Rec('C', "abc");
  // Byte 0 is the low byte of the length, so the record claims 100 body bytes where only 3 follow.
  b[0] = 100;
  return b;
}

// One row for each rule of the file reader. Cutting 2 bytes from Valid leaves 3 of the last body's
// 5, and cutting 3 from the 31-byte file leaves 3 bytes where a header needs 5. An empty file is
// accepted, but a file of nothing except empty slots is refused. A digest has to be the last
// record and is not counted as a slot. The unbalanced body is spelled as separate literals so that
// the letter a is not read as part of the hex escape before it.
std::vector<FileCase> FileCases() {
  return {
      {"EmptyFile", {}, 0, 0, 0},
      {"Valid", Valid(), 0, 3, 0},
      {"ValidWithDigest", WithDigest(Valid()), 0, 3, 0},
      {"TruncatedLastRecord", Truncated(Valid(), 2), 2, 0, 0},
      {"TruncatedHeader", Truncated(Cat({Valid(), Rec('C', "x")}), 3), 2, 0, 0},
      {"RecordPastTheEnd", LongHeader(), 2, 0, 0},
      {"UnknownKindPercent", Cat({Valid(), Rec('%', "x")}), 2, 0, 0},
      {"UnknownKindLowerB", Cat({Rec('b', "x")}), 2, 0, 0},
      {"UnknownKindHigh", Cat({Rec(0xC1, "")}), 2, 0, 0},
      {"EmptySlotWithBody", Cat({Rec('C', "x"), Rec(0, "y")}), 2, 0, 0},
      {"OneLeftoverByte", Plus(Valid(), 1), 2, 0, 0},
      {"FourLeftoverBytes", Plus(Valid(), 4), 2, 0, 0},
      {"OnlyEmptySlots", Cat({Rec(0, ""), Rec(0, ""), Rec(0, "")}), 2, 0, 0},
      {"DigestNotLast", Cat({WithDigest(Valid()), Rec('C', "x")}), 2, 0, 0},
      {"TwoDigests", WithDigest(WithDigest(Valid())), 2, 0, 0},
      {"RecordBodyNotAList", Cat({Rec('r', "abc")}), 2, 0, 0},
      {"RecordBodyUnbalanced", Cat({Rec('d', "\x01" "a" "\x01" "\x02")}), 2, 0, 0},
      {"TamperedUnderDigest", Tampered(), 8 | 2, 0, 0},
      {"ShortDigestBody", Cat({Valid(), Rec('H', std::string(31, 'h'))}), 8 | 2, 0, 0},
      {"TamperedNotVerified", Tampered(), 0, 3, kDigestNoVerify},
      {"EmptySlotsThenMember", Cat({Rec(0, ""), Rec(0, ""), Rec('C', ";")}), 0, 3, 0},
  };
}

class ReaderRuleTest : public SetsTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ReaderRuleTest, FileReader) {
  const FileCase& c = GetParam();
  CodesetDigestOptions = c.options;
  std::string path = WriteFileBytes("case.cs", c.bytes);
  // Counted before the load, so that a set created and then abandoned on a refused file shows up
  // as a difference.
  uint32_t before = LiveSets();
  int32_t set = LoadByName(path);
  EXPECT_EQ(IoFailureFlags(), c.flags);
  if (c.flags) {
    EXPECT_EQ(set, -1);
    EXPECT_EQ(LiveSets(), before);  // nothing half-built is left
  } else {
    ASSERT_GE(set, 0);
    EXPECT_EQ(GetSet(set)->slotCount, c.slots);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderRuleTest, ::testing::ValuesIn(FileCases()),
                         [](const ::testing::TestParamInfo<FileCase>& i) { return std::string(i.param.name); });

TEST_F(CodesetFileTest, DigestIsCheckedWhenTheProviderDoesNotOpen) {
  // A name that cannot open makes both the check on loading and the writer's digest take the
  // in-house road; results must be the same as with the provider.
  Sha256ProviderName = "No Such Provider";
  EXPECT_GE(LoadByName(WriteFileBytes("good.cs", WithDigest(Valid()))), 0);
  EXPECT_EQ(LoadByName(WriteFileBytes("bad.cs", Tampered())), -1);
  EXPECT_EQ(IoFailureFlags(), 8u | 2u);
  // The writer's digest does not depend on the provider either.
  CodesetDigestOptions = kDigestWriteOnListsetWrite;
  uint32_t s = CreateSet('L');
  StoreSetMember(s, 0, 'C', B("main;"), 5);
  std::string path = Path("w.cs");
  ASSERT_EQ(Write(s, path), 0);
  EXPECT_TRUE(ReadFileBytes(path) == WithDigest(Rec('C', "main;")));
}

TEST_F(CodesetFileTest, AFileOpenFailureIsFlagOne) {
  std::string missing = folder_ + "absent.cs";
  EXPECT_EQ(LoadByName(missing), -1);
  EXPECT_EQ(IoFailureFlags(), kIoOpenFailed);
  EXPECT_EQ(LastIoFailure.osError, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
  // The upper 16 bits of the word hold the letters 'G' and 'F', here 0x4746.
  EXPECT_EQ(LastIoFailure.word >> 16, static_cast<uint32_t>('G' << 8 | 'F'));
  EXPECT_STREQ(LastLoadedSetName, missing.c_str());
  // The toolset load raises instead, with the OS error.
  try {
    ToolsetCodesetLoad(B(missing), L(missing));
    // Reached only when nothing was raised, which would otherwise let the test pass unnoticed. The
    // catch is written out because the extra value is checked along with the error number.
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number, 17u);
    EXPECT_EQ(e.extra, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
  }
  EXPECT_STREQ(LastRunCodesetName, missing.c_str());
}

TEST_F(CodesetFileTest, NamesAreNormalised) {
  std::string path = WriteFileBytes("norm.cs", Valid());
  std::string quoted = "\"" + path + "\"";
  // Forward slashes and surrounding quotes are both added here; the recorded name must come out
  // equal to the plain path, with neither left.
  for (char& c : quoted)
    if (c == '\\') c = '/';
  int32_t set = LoadByName(quoted);
  EXPECT_GE(set, 0);
  EXPECT_STREQ(LastLoadedSetName, path.c_str());
  char out[kSetPathBytes + 1];
  // A name of 521 bytes is refused by the normaliser, and a load by such a name reports it as a
  // failed open.
  std::string tooLong(521, 'x');
  EXPECT_FALSE(NormalizeSetPath(B(tooLong), L(tooLong), out));
  EXPECT_EQ(LoadByName(tooLong), -1);
  EXPECT_EQ(IoFailureFlags(), kIoOpenFailed);
}

TEST_F(CodesetFileTest, InitialAndToolsetLoads) {
  std::string path = WriteFileBytes("start.cs", Valid());
  InitialCodesetLoad(path.c_str());
  EXPECT_TRUE(SetExists(CurrentCodeset));
  EXPECT_EQ(GetSet(CurrentCodeset)->slotCount, 3u);
  EXPECT_STREQ(LastRunCodesetName, path.c_str());
  std::string bad = WriteFileBytes("bad.cs", Plus(Valid(), 2));
  // Two leftover bytes make the content invalid. Unlike LoadByName, which answers -1, the initial
  // load raises error 17.
  EXPECT_EQ(ErrorOf([&] { InitialCodesetLoad(bad.c_str()); }), 17u);
  EXPECT_GE(ToolsetCodesetLoad(B(path), L(path)), 0);
  // The global would otherwise keep the number of a set belonging to this test.
  CurrentCodeset = kNoSet;
}

// ---- Memory reader: lenient on purpose ----

struct MemoryCase {
  const char* name;
  Bytes bytes;
  uint32_t flags;
  uint32_t slots;
};

// Same record format as the file reader with looser rules for empty slots: a set made only of them
// loads, and a kind 0 record may have a body. Bad lengths, unknown kinds and digest mismatches are
// still refused.
class MemoryReaderTest : public SetsTest, public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(MemoryReaderTest, Rules) {
  const MemoryCase& c = GetParam();
  uint32_t before = LiveSets();
  // The caller passes the set's kind, since the bytes themselves do not tell it; the check below
  // expects that same kind back.
  int32_t set = CodesetReadMemory(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), 'L');
  EXPECT_EQ(IoFailureFlags(), c.flags);
  if (c.flags) {
    EXPECT_EQ(set, -1);
    EXPECT_EQ(LiveSets(), before);
  } else {
    ASSERT_GE(set, 0);
    EXPECT_EQ(GetSet(set)->kind, 'L');
    EXPECT_EQ(GetSet(set)->slotCount, c.slots);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryReaderTest,
    ::testing::Values(MemoryCase{"Valid", Valid(), 0, 3}, MemoryCase{"Empty", {}, 0, 0},
                      MemoryCase{"OnlyEmptySlots", Cat({Rec(0, ""), Rec(0, "")}), 0, 2},
                      MemoryCase{"EmptySlotWithBody", Cat({Rec(0, "body")}), 0, 1},
                      MemoryCase{"RemainderBelowFive", Plus(Valid(), 3), 2, 0},
                      MemoryCase{"RecordPastTheEnd", LongHeader(), 2, 0},
                      MemoryCase{"UnknownKind", Cat({Valid(), Rec('#', "")}), 2, 0},
                      MemoryCase{"Tampered", Tampered(), 8 | 2, 0}),
    [](const ::testing::TestParamInfo<MemoryCase>& i) { return std::string(i.param.name); });

TEST_F(CodesetFileTest, MemoryReaderKeepsAKindZeroBody) {
  Bytes b = Cat({Rec(0, "body"), Rec('r', List({"a", "b"}))});
  int32_t set = CodesetReadMemory(b.data(), static_cast<uint32_t>(b.size()), 'C');
  ASSERT_GE(set, 0);
  SetMember* m = GetSetMember(set, 0);
  ASSERT_NE(m, nullptr);
  // The slot holds a real member of kind 0 with 4 bytes, so a kind of 0 in memory must not be
  // taken to mean an empty slot; that is a null pointer.
  EXPECT_EQ(m->kind, 0);
  EXPECT_EQ(MemberBytes(set, 0), "body");
  EXPECT_EQ(GetSetMember(set, 1)->kind, 'r');
}

// ---- Record kinds: file reader versus image cache ----

TEST_F(CodesetFileTest, RecordsLoadAsRecordMemberByNameAndAsListmemberThroughTheCache) {
  std::string records = List({"one", List({"t", "w"}), "three"});
  std::string path = WriteFileBytes("rec.cs", Cat({Rec('r', records), Rec('d', List({"x"}))}));
  int32_t byName = LoadByName(path);
  ASSERT_GE(byName, 0);
  // The kind lies in the fields common to the member layouts, so it can be checked through this
  // pointer before the record fields are used.
  auto* r = reinterpret_cast<RecordMember*>(GetSetMember(byName, 0));
  ASSERT_EQ(r->kind, 'r');
  ASSERT_EQ(r->recordCount, 3u);
  uint32_t n;
  // A record block starts with its 4-byte length, and the body follows at offset 4. For a nested
  // list the body keeps its own brackets, here 5 bytes.
  std::memcpy(&n, r->records[1], 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r->records[1] + 4), n), List({"t", "w"}));
  EXPECT_EQ(GetSetMember(byName, 1)->kind, 'r');

  int32_t cached = LoadCached(path, "name");
  ASSERT_GE(cached, 0);
  SetMember* m = GetSetMember(cached, 0);
  // Through the cache the same 'r' and 'd' records stay one run of bytes and show up as list
  // members, so code that expects a RecordMember must not assume one from the file's kind alone.
  EXPECT_EQ(m->kind, 'L');
  EXPECT_EQ(MemberBytes(cached, 0), records);
  EXPECT_EQ(GetSetMember(cached, 1)->kind, 'L');
}

// ---- Image cache ----

TEST_F(CodesetFileTest, TwoLoadsShareOneImageUntilAMemberChanges) {
  std::string path = WriteFileBytes("shared.cs", Cat({Rec('L', List({"a", "b"})), Rec('C', "code;"), Rec('a', "at")}));
  int32_t one = LoadCached(path, "Name");
  int32_t two = LoadCached(path, "NAME");  // the key folds case
  ASSERT_GE(one, 0);
  ASSERT_GE(two, 0);
  Set* s1 = GetSet(one);
  Set* s2 = GetSet(two);
  EXPECT_EQ(s1->kind, 'C');
  EXPECT_EQ(s1->flags, kSetImageBacked);
  EXPECT_EQ(s1->imageIndex, s2->imageIndex);
  // Two sets, one image and one cache entry: the count is of sets using the image, not of files
  // opened.
  EXPECT_EQ(SetImageUseCount(s1->imageIndex), 2u);
  EXPECT_EQ(SetFileCacheEntries(), 1u);
  const Byte* image;
  uint32_t size;
  ASSERT_TRUE(SetImageRange(s1->imageIndex, &image, &size));
  SetMember* a = s1->slots[0];
  SetMember* b = s2->slots[0];
  EXPECT_EQ(a->data, b->data);
  // The member points straight into the image, just past the 5-byte header of the first record.
  EXPECT_EQ(a->data, image + 5);
  EXPECT_EQ(a->flags, kMemberShared);
  EXPECT_EQ(s1->slots[1]->flags, kMemberShared | kMemberAtomic);
  EXPECT_EQ(s1->slots[2]->flags, kMemberShared);  // kind 'a' carries no atomic flag
  Bytes imageBefore(image, image + size);

  // The cursor is moved off the start first, to show that unsharing carries the position over as
  // an offset of 2 into the new block, while the cached element extent is dropped to 0.
  a->position = a->data + 2;
  a->currentElementExtent = 2;
  UnshareMemberData(a);
  EXPECT_EQ(a->flags, 0u);
  EXPECT_NE(a->data, b->data);
  EXPECT_EQ(a->position, a->data + 2);
  EXPECT_EQ(a->currentElementExtent, 0u);
  // Offset 1 is the letter of the first element. Writing there is allowed only after unsharing;
  // before that the change would appear in the other set as well.
  a->data[1] = 'Z';
  EXPECT_EQ(MemberBytes(one, 0), List({"Z", "b"}));
  EXPECT_EQ(MemberBytes(two, 0), List({"a", "b"}));
  EXPECT_EQ(b->flags, kMemberShared);
  EXPECT_EQ(s1->slots[1]->flags, kMemberShared | kMemberAtomic);  // only the changed member was copied
  EXPECT_TRUE(Bytes(image, image + size) == imageBefore);
  UnshareMemberData(s1->slots[2]);
  // The last body is the 2 bytes "at" at the very end of the image, so its shared address was
  // image + size - 2.
  EXPECT_NE(reinterpret_cast<AtomicMember*>(s1->slots[2])->data, image + size - 2);

  // Deleting frees member blocks, not image data, and drops one use.
  uint32_t index = s1->imageIndex;
  DeleteSet(one);
  EXPECT_EQ(SetImageUseCount(index), 1u);
  EXPECT_EQ(MemberBytes(two, 0), List({"a", "b"}));
  DeleteSet(two);
  EXPECT_EQ(SetFileCacheEntries(), 0u);
  // With the last user gone the image is released and its index no longer answers a range; the
  // image pointer obtained earlier is dead from here on.
  EXPECT_FALSE(SetImageRange(index, &image, &size));
}

// The use count of an image is 16 bits wide: the 65,536th set on one image
// is refused, so that the count never wraps to a value that one deletion
// would take to 0 and free the image under the other sets.
TEST_F(CodesetFileTest, AnImageCarriesAtMostSixtyFiveThousandFiveHundredThirtyFiveSets) {
  std::string path = WriteFileBytes("many.cs", Rec('L', List({"a"})));
  // The largest value 16 bits can hold, 0xFFFF.
  const uint32_t kBound = 65535;
  std::vector<int32_t> sets;
  sets.reserve(kBound);
  for (uint32_t i = 0; i < kBound; ++i) {
    int32_t s = LoadCached(path, "n");
    ASSERT_GE(s, 0) << i;
    sets.push_back(s);
  }
  uint32_t index = GetSet(sets[0])->imageIndex;
  EXPECT_EQ(SetImageUseCount(index), kBound);
  BeginIoBuiltin("GL");
  // The refusal must leave the count untouched, which the check after it confirms; a count raised
  // before the test would keep the image alive for ever.
  EXPECT_EQ(LoadCached(path, "n"), -1);
  EXPECT_EQ(IoFailureFlags(), kIoBadContent);
  EXPECT_EQ(SetImageUseCount(index), kBound);
  // One deletion leaves the image to the others; the freed use can be taken.
  DeleteSet(static_cast<uint32_t>(sets[0]));
  EXPECT_EQ(SetImageUseCount(index), kBound - 1);
  EXPECT_EQ(MemberBytes(sets[1], 0), List({"a"}));
  EXPECT_EQ(MemberBytes(sets[kBound - 1], 0), List({"a"}));
  int32_t again = LoadCached(path, "n");
  ASSERT_GE(again, 0);
  // The new set joins the existing image, which stayed loaded because 65534 sets still used it.
  EXPECT_EQ(GetSet(again)->imageIndex, index);
  EXPECT_EQ(SetImageUseCount(index), kBound);
}

TEST_F(CodesetFileTest, CacheKeys) {
  std::string path = WriteFileBytes("keys.cs", Valid());
  std::string slashed = path;
  for (char& c : slashed)
    if (c == '\\') c = '/';
  int32_t a = LoadCached(path, "n");
  int32_t b = LoadCached(slashed, "N");  // same {path|name} key
  // A key without a name is separate even for the same file, so c gets an image of its own. With
  // "n" and "other" that makes three entries for four sets.
  int32_t c = LoadCached(path, nullptr);  // {path}: mapped, its own key
  int32_t d = LoadCached(path, "other");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  ASSERT_GE(d, 0);
  EXPECT_EQ(GetSet(a)->imageIndex, GetSet(b)->imageIndex);
  EXPECT_NE(GetSet(a)->imageIndex, GetSet(c)->imageIndex);
  EXPECT_EQ(SetFileCacheEntries(), 3u);
  EXPECT_EQ(MemberBytes(c, 2), List({"1", "2"}));
  // An empty record in the image leaves a null slot, so member numbers after it keep their place.
  EXPECT_EQ(GetSet(c)->slots[1], nullptr);
  DeleteSet(c);
  EXPECT_EQ(SetFileCacheEntries(), 2u);
  // A freed cache slot is reused first.
  int32_t e = LoadCached(path, nullptr);
  ASSERT_GE(e, 0);
  EXPECT_EQ(SetFileCacheEntries(), 3u);
  // Set storage's end releases every image.
  DestroySetStorage();
  EXPECT_EQ(SetFileCacheEntries(), 0u);
}

struct CacheCase {
  const char* name;
  Bytes bytes;       // empty with missing = true: no file
  bool missing;
  // True loads by path alone, which maps the file; false loads by path and name, which reads it. A
  // missing file reports differently on the two roads: flag 1 when mapped, 4 when read.
  bool mapped;
  uint32_t flags;
};

class CacheStatusTest : public SetsTest, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(CacheStatusTest, Statuses) {
  const CacheCase& c = GetParam();
  std::string path = c.missing ? folder_ + "nothing.cs" : WriteFileBytes("cache.cs", c.bytes);
  uint32_t before = LiveSets();
  int32_t set = LoadCached(path, c.mapped ? nullptr : "n");
  EXPECT_EQ(IoFailureFlags(), c.flags);
  if (c.flags) {
    EXPECT_EQ(set, -1);
    EXPECT_EQ(LiveSets(), before);
    // A refused image must not stay in the cache, or a later load under the same key could find
    // it.
    EXPECT_EQ(SetFileCacheEntries(), 0u);
  } else {
    EXPECT_GE(set, 0);
  }
}

// The 10 of the digest rows is 8 and 2 together. An empty file loads on the mapped road, although
// it has no bytes to map.
INSTANTIATE_TEST_SUITE_P(
    Cases, CacheStatusTest,
    ::testing::Values(CacheCase{"ReadMissing", {}, true, false, 4}, CacheCase{"MapMissing", {}, true, true, 1},
                      CacheCase{"WalkPastEnd", Truncated(Valid(), 1), false, false, 2},
                      CacheCase{"MappedWalkPastEnd", Plus(Valid(), 2), false, true, 2},
                      CacheCase{"BadKind", Cat({Valid(), Rec('#', "")}), false, false, 2},
                      CacheCase{"DigestMismatch", Tampered(), false, false, 10},
                      CacheCase{"MappedDigestMismatch", Tampered(), false, true, 10},
                      CacheCase{"DigestNotLast", Cat({WithDigest(Valid()), Rec('C', "x")}), false, false, 2},
                      CacheCase{"GoodWithDigest", WithDigest(Valid()), false, false, 0},
                      CacheCase{"EmptyMapped", {}, false, true, 0}),
    [](const ::testing::TestParamInfo<CacheCase>& i) { return std::string(i.param.name); });

TEST_F(CodesetFileTest, CacheRefusesValuesOfNeitherForm) {
  // The accepted forms are a list of a path and a list of a path and a name. These are a plain
  // string, three elements, a nested list in place of the path, and an empty path.
  for (std::string v : {std::string("plain"), List({"a", "b", "c"}), List({List({"a"})}), List({""})}) {
    BeginIoBuiltin("GL");
    EXPECT_EQ(LoadSetFile(B(v), L(v)), -1);
    EXPECT_EQ(IoFailureFlags(), 4u);
  }
}

// One entry point, three roads chosen by the value: a plain path goes to the file reader, a list
// to the image cache, and a number to the transfer table.
TEST_F(CodesetFileTest, LoadCodesetDispatch) {
  std::string path = WriteFileBytes("disp.cs", Valid());
  int32_t byName = LoadCodeset(B(path), L(path));
  ASSERT_GE(byName, 0);
  EXPECT_EQ(GetSet(byName)->flags, 0u);
  std::string v = List({path, "n"});
  int32_t cached = LoadCodeset(B(v), L(v));
  ASSERT_GE(cached, 0);
  EXPECT_EQ(GetSet(cached)->flags, kSetImageBacked);
  EXPECT_EQ(LoadCodeset(B("0"), 1), -1);  // no transfer table
}

// ---- Child transfer ----

TEST_F(CodesetFileTest, SetsTravelToAChildOnce) {
  uint32_t s1 = CreateSet('L');
  StoreSetMember(s1, 0, 'L', B(List({"a"})), 3);
  StoreSetMember(s1, 2, 'L', B(List({"x", "y"})), 5);
  ConvertToRecordMember(&GetSet(s1)->slots[2]);
  uint32_t s2 = CreateSet('C');
  StoreSetMember(s2, 0, 'C', B("run;"), 4);
  // The table is a 4-byte count followed by 12-byte entries. There is room for three, but only two
  // are used, so the answer is 28 bytes and not the size of the buffer.
  Byte table[4 + 3 * 12];
  std::memset(table, 0xEE, sizeof table);  // the padding is never written
  std::string list = List({std::to_string(s1), std::to_string(s2)});
  EXPECT_EQ(MapSetFromValue(B(list), L(list), table, sizeof table), 4u + 24u);
  uint32_t count;
  std::memcpy(&count, table, 4);
  EXPECT_EQ(count, 2u);
  // The kind sits at offset 8 of an entry, and the three bytes after it are padding.
  EXPECT_EQ(table[4 + 8], 'L');
  EXPECT_EQ(table[4 + 12 + 8], 'C');
  EXPECT_EQ(table[4 + 9], 0xEE);
  uint32_t size;
  // Entry 0 begins at offset 4 and its size field 4 bytes further on. The 23 bytes expected are 5
  // + 3 for slot 0, 5 for the empty slot 1 and 5 + 5 for the records in list form.
  std::memcpy(&size, table + 8, 4);
  EXPECT_EQ(size, 5u + 3 + 5 + 5 + 5);

  AllocMappedCodesetTable(table, 4 + 24);
  ReserveBuffer answer = {nullptr, 0, 0};
  ListMappedCodesets(&answer);
  std::string listed(static_cast<char*>(answer.block), answer.used);
  EXPECT_EQ(listed.front(), '\x01');

  int32_t child1 = LoadCodeset(B("0"), 1);
  ASSERT_GE(child1, 0);
  EXPECT_EQ(GetSet(child1)->kind, 'L');
  EXPECT_EQ(MemberBytes(child1, 0), List({"a"}));
  EXPECT_EQ(GetSetMember(child1, 1), nullptr);
  EXPECT_EQ(reinterpret_cast<RecordMember*>(GetSetMember(child1, 2))->recordCount, 2u);
  EXPECT_EQ(CodesetMapLoad(0), -1);  // each entry loads once
  int32_t child2 = CodesetMapLoad(1);
  ASSERT_GE(child2, 0);
  EXPECT_EQ(GetSet(child2)->kind, 'C');
  EXPECT_EQ(MemberBytes(child2, 0), "run;");
  // Only entries 0 and 1 exist, so an index beyond the count is answered with -1 and not with an
  // error.
  EXPECT_EQ(CodesetMapLoad(2), -1);
  ListMappedCodesets(&answer);
  // Loaded entries keep their place in the listing but are now empty, which leaves the two
  // brackets and one separator.
  EXPECT_EQ(std::string(static_cast<char*>(answer.block), answer.used), "\x01\x03\x02");
  ReserveBufferSpace(&answer, 0, 1);
  FreeMappedCodesetTable();
  ListMappedCodesets(&answer);
  EXPECT_EQ(answer.used, 0u);
  // Set 77 does not exist, and the parent's side raises error 38 for it instead of answering a
  // failure value.
  EXPECT_EQ(ErrorOf([&] { MapSetFromValue(B("77"), 2, table, sizeof table); }), 38u);
}

// The child reads no further than the view it mapped, whatever size the
// table claims.
TEST_F(CodesetFileTest, AChildReadsATransferredSetNoFurtherThanItsView) {
  uint32_t s = CreateSet('C');
  StoreSetMember(s, 0, 'C', B("run;"), 4);
  Byte table[4 + 12];
  std::string list = List({std::to_string(s)});
  ASSERT_EQ(MapSetFromValue(B(list), L(list), table, sizeof table), 16u);
  const uint32_t claimed = 0x40000000;  // far beyond the one page of records
  // Overwrites the size field of entry 0 after the parent's side has filled it; the mapped records
  // themselves are unchanged.
  std::memcpy(table + 8, &claimed, 4);
  AllocMappedCodesetTable(table, sizeof table);
  BeginIoBuiltin("GF");
  uint32_t live = LiveSets();
  int32_t child = CodesetMapLoad(0);
  // The rest of the view's page reads as zero bytes: after the 9 bytes of
  // records, 817 empty-slot records of 5 bytes and 2 bytes too few for a
  // header, so the load is refused as content instead of reading on.
  EXPECT_EQ(child, -1);
  EXPECT_EQ(IoFailureFlags(), kIoBadContent);
  // Hundreds of empty slots were walked before the refusal, and the set under construction must
  // still be gone.
  EXPECT_EQ(LiveSets(), live);
  FreeMappedCodesetTable();
}

}  // namespace
}  // namespace sets_test
