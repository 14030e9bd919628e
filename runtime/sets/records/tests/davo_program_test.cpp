// The DAVO 3 engine as programs meet it: the runtime started with the marker
// file beside it says so in the event log, record-set files pass between the
// two engines, and a member that fails inside an engine walk leaves an engine
// that works after the restart.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorka_program.h"
#include "wine_stderr.h"

namespace {

// A copy of the runtime in a folder of its own, with or without the marker.
struct RuntimeCopy {
  std::string folder, exe;
  RuntimeCopy(const std::string& name, bool marker) {
    folder = vtest::TempFolder() + name + "_" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(folder.c_str(), nullptr);
    exe = folder + "Vorka.exe";
    CopyFileA(vtest::WinePath(VORKA_EXE_FOR_TESTS).c_str(), exe.c_str(), FALSE);
    if (marker) {
      HANDLE h = CreateFileA((folder + "davo3on").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      CloseHandle(h);
    }
  }
  ~RuntimeCopy() {
    DeleteFileA((folder + "davo3on").c_str());
    DeleteFileA(exe.c_str());
    RemoveDirectoryA(folder.c_str());
  }
  vtest::ProcessResult Run(const std::string& name, const std::string& source,
                           const std::vector<std::string>& environment = {}) const {
    std::string codeset = vtest::PackProgram(name, source);
    EXPECT_FALSE(codeset.empty());
    vtest::ProcessOptions o;
    o.commandLine = vtest::QuoteArgument(exe) + " " + vtest::QuoteArgument(codeset);
    o.timeoutMs = 60000;
    o.environment = environment;
    return vtest::RunProcess(o);
  }
};

const RuntimeCopy& Davo3() {
  static RuntimeCopy copy("vorka_davo3prog", true);
  return copy;
}
const RuntimeCopy& InRuntime() {
  static RuntimeCopy copy("vorka_xsetprog", false);
  return copy;
}

TEST(Davo3Switch, TheMarkerSelectsTheEngineAndTheEventLogSaysSo) {
  // ZC 5 answers the compaction mode on the in-runtime engine, nothing on
  // DAVO 3.
  const std::string probe = "0 C \"?\"@ZC(5)@LE@Px;\n";
  vtest::ProcessResult plain = InRuntime().Run("vorka_davo3_probe_plain", probe);
  ASSERT_TRUE(plain.started);
  EXPECT_EQ(vtest::Notation(plain.out), "A");
  if (!vtest::WineStderrCaptured()) GTEST_SKIP() << "Wine's stderr is not captured for this run";
  uint64_t from = vtest::WineStderrEnd();
  vtest::ProcessResult r = Davo3().Run("vorka_davo3_probe", probe, {vtest::kEventLogWineDebug});
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(vtest::Notation(r.out), "\r\n");
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  std::vector<vtest::EventLogEntry> entries = vtest::EventLogEntriesSince(from);
  bool found = false;
  for (const vtest::EventLogEntry& e : entries) {
    if (e.text.compare(0, 14, "Using DAVO 3\r\n") != 0) continue;
    found = true;
    EXPECT_EQ(e.kind, 'I');
    // The arguments (the codeset's path) and the process id follow.
    EXPECT_NE(e.text.find("vorka_davo3_probe"), std::string::npos) << e.text;
    EXPECT_NE(e.text.find("\r\nPID "), std::string::npos) << e.text;
  }
  EXPECT_TRUE(found) << entries.size() << " entries";
  // Without the marker no such entry.
  from = vtest::WineStderrEnd();
  InRuntime().Run("vorka_davo3_probe_plain", probe, {vtest::kEventLogWineDebug});
  for (const vtest::EventLogEntry& e : vtest::EventLogEntriesSince(from))
    EXPECT_NE(e.text.compare(0, 12, "Using DAVO 3"), 0) << e.text;
}

std::string FileFolder() {
  static std::string f = [] {
    std::string d = vtest::TempFolder() + "vorka_davofiles_" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(d.c_str(), nullptr);
    return d;
  }();
  return f;
}
std::string Literal(const std::string& path) {
  std::string s;
  for (char c : path) s += c == '\\' ? std::string("\\x5c") : std::string(1, c);
  return s;
}

// Two tags with flags, nil data, nested data and a deleted record's key
// taken again, saved as set 4.
const std::string kWrite =
    "{4,\"T\",2,\"meta\"}@TC(0)^A,{4,\"K\",1}@TC(0)^B,{{\"a\",\"1\"},{\"x\",{\"n\",\"m\"}}}@CC(A,3),"
    "{{\"b\",\"2\"},\"\\x00\"}@CC(A,12),{{\"c\",\"3\"},{\"y\"}}@CC(A,4),{{\"a\",\"9\"},{\"z\"}}@CC(A,8),"
    "{\"c\",\"3\"}@FC(A),{{\"c\",\"3\"},{\"back\"}}@CC(A,1),{{\"k\"},{\"v\"}}@CC(B),";
// What a reader shows of set 7 after loading: every record with its flags,
// in set order and in key order, the other tag and the tag list. The tags
// come back numbered in file order: the in-runtime engine writes them in
// name order (K first), DAVO 3 in number order (T first).
std::string Show(int t, int k) {
  std::string T = std::to_string(t), K = std::to_string(k);
  return "{7," + T + "}^C,{7," + K + "}^D,\"\\x00\"@EC(C,64)@LE@Px,\"|\"@Px,\"\\x00\"@EC(C,1)@LE@Px,\"|\"@Px,"
         "{\"a\",\"1\"}@BC(C)@LE@Px,{\"b\",\"2\"}@BC(C)@LE@Px,{\"c\",\"3\"}@BC(C)@LE@Px,{\"a\",\"9\"}@BC(C)@LE@Px,"
         "\"|\"@Px,\"\\x00\"@EC(D,64)@LE@Px,\"|\"@Px,7@TC(3)@LE@Px,\"|\"@Px,{7,\"T\"}@TC(1)@LE@Px";
}
std::string Expected(int t, int k) {
  std::string T = std::to_string(t), K = std::to_string(k);
  return "{{{a|1}|{x|{n|m}}}|{{b|2}|~}|{{a|9}|{z}}|{{c|3}|{back}}}|{{a|1}|{a|9}|{b|2}|{c|3}}|"
         "{0|0|0}{1|1|2}{0|0|1}{1|1|1}|{{{k}|{v}}}|{{K|" + K + "}|{T|" + T + "}}|{7|" + T + "|meta}";
}

TEST(Davo3Files, EitherEngineReadsWhatTheOtherWrote) {
  struct Way {
    const char* name;
    const RuntimeCopy& writer;
    const RuntimeCopy& reader;
  };
  for (const Way& w : {Way{"xset_to_davo", InRuntime(), Davo3()}, Way{"davo_to_xset", Davo3(), InRuntime()},
                       Way{"davo_to_davo", Davo3(), Davo3()}}) {
    std::string path = FileFolder() + w.name + ".rs";
    DeleteFileA(path.c_str());
    vtest::ProcessResult saved =
        w.writer.Run(std::string("vorka_df_w_") + w.name,
                     "0 C 1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px," + kWrite + "{4,\"" + Literal(path) + "\"}@ZC(3)@LE@Px;\n");
    ASSERT_TRUE(saved.started);
    EXPECT_EQ(saved.exitCode, 0u) << w.name << saved.err;
    EXPECT_EQ(vtest::Notation(saved.out), "{0}|{4|" + path + "}") << w.name;
    bool nameOrder = &w.writer == &InRuntime();
    int t = nameOrder ? 1 : 0, k = nameOrder ? 0 : 1;
    vtest::ProcessResult loaded = w.reader.Run(std::string("vorka_df_r_") + w.name,
                                               "0 C 1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px,{7,\"" + Literal(path) + "\"}@ZC(4)," + Show(t, k) + ";\n");
    ASSERT_TRUE(loaded.started);
    // "{0}|": the error list of the first run, empty.
    EXPECT_EQ(vtest::Notation(loaded.out), "{0}|" + Expected(t, k)) << w.name;
    EXPECT_EQ(loaded.exitCode, 0u) << w.name << loaded.err;
  }
}

TEST(Davo3Files, RefusedAndMalformedFiles) {
  std::string path = FileFolder() + "refused.rs";
  DeleteFileA(path.c_str());
  std::string p = Literal(path);
  // Nothing to save; a load over a set with tags; a missing file.
  vtest::ProcessResult r = Davo3().Run(
      "vorka_df_refused", "0 C {3,\"" + p + "\"}@ZC(3)@LE@Px,\"|\"@Px,@Zo@LE@Px,\"|\"@Px,{0,\"T\",1}@TC(0)^A," +
                              "{{\"k\"},{1}}@CC(A),{0,\"" + p + "\"}@ZC(3),{0,\"" + p + "\"}@ZC(4)@LE@Px,\"|\"@Px," +
                              "@Zo@LE@Px,\"|\"@Px,{4,\"" + Literal(FileFolder() + "missing.rs") +
                              "\"}@ZC(4)@LE@Px,\"|\"@Px,@Zo@LE@Px;\n");
  ASSERT_TRUE(r.started);
  EXPECT_EQ(vtest::Notation(r.out), "\r\n|{ZC|2|0}|\r\n|{ZC|2|0}|\r\n|{ZC|1|2}");
  // A file cut inside its last record: error 69, and nothing of it stays.
  std::string good = FileFolder() + "good.rs";
  DeleteFileA(good.c_str());
  r = Davo3().Run("vorka_df_good", "0 C " + kWrite + "{4,\"" + Literal(good) + "\"}@ZC(3);\n");
  ASSERT_TRUE(r.started);
  HANDLE h = CreateFileA(good.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string bytes(GetFileSize(h, nullptr), '\0');
  DWORD got = 0;
  ReadFile(h, &bytes[0], static_cast<DWORD>(bytes.size()), &got, nullptr);
  CloseHandle(h);
  for (size_t cut : {bytes.size() - 5, bytes.size() / 2, size_t(12)}) {
    std::string bad = FileFolder() + "cut.rs";
    h = CreateFileA(bad.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD done = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(cut), &done, nullptr);
    CloseHandle(h);
    r = Davo3().Run("vorka_df_cut", "0 C 1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px,\"\\x00\"@ZC(2)@LE@Px,\"|\"@Px,{7,\"" +
                                        Literal(bad) + "\"}@ZC(4);\n");
    ASSERT_TRUE(r.started);
    EXPECT_EQ(vtest::Notation(r.out), "{0}|{}|{69}|{}|") << cut;
  }
}

// A member run by a walk fails with a runtime error: the walk never comes
// back, the tag it held busy is gone with the context at the restart, and
// the restarted run stores, walks and changes as on a fresh start. Again
// and again: the restart is the recovery each time.
TEST(Davo3Recovery, AMemberFailingInsideAWalkLeavesAWorkingEngine) {
  const std::string body =
      "\"\\x00\"@ZC(2)@LE@Px,\"|\"@Px,{0,\"T\",1}@TC(0)^A,{{\"k\"},{1}}@CC(A),{{\"j\"},{2}}@CC(A),"
      "{{\"k\"},{3}}@CC(A,16)@LE@Px,\"|\"@Px,\"\\x00\"@EC(A,1)@LE@Px,\"|\"@Px,";
  for (const char* walk : {"\"\\x00\"@EC(A,0,1)", "\"\\x00\"@FC(A,1)", "\"\\x00\"@SC(A,1)", "{\"q\"}@GC(A,1)"}) {
    vtest::ProcessResult r = Davo3().Run("vorka_davo3_recovery", "0 C 1@Zi," + body + walk + ";\n1 c @QQ;\n");
    ASSERT_TRUE(r.started);
    ASSERT_FALSE(r.timedOut);
    // Both runs see the same fresh engine: no sets at first, a change to
    // the walked tag allowed.
    std::string run = "{}|{{k}|{3}}|{{j}|{k}}|";
    EXPECT_EQ(vtest::Notation(r.out), run + run) << walk;
    EXPECT_NE(r.exitCode, 0u);
  }
}

// An error writes the DAVO 3 sets into the dump folder as list files: one
// record per tag number (an empty entry for a deleted tag), each tag as
// {{key count|name|metadata}|{{record value|{b3|b0|s}}|...}} or nil. A set
// whose only tag was deleted still gets its file; a number that never held
// a set gets none.
TEST(Davo3Dumps, RecordSetListFilesAtAnError) {
  std::string folder = vtest::TempFolder() + "vorka_davo3_dumps_" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(folder.c_str(), nullptr);
  std::string file = folder + "\\x2.vks", emptied = folder + "\\x3.vks", never = folder + "\\x1.vks";
  for (const std::string& f : {file, emptied, never}) DeleteFileA(f.c_str());
  std::string source = "0 C IF{\"1\"@Zi {\"" + Literal(folder) +
                       "\",\"\",\"C\"}@Zf,{2,\"T\",2}@TC(0)^d,{2,\"gone\",1}@TC(0),{2,\"E\",1,\"m\"}@TC(0),"
                       "{2,1}@TC(2),{3,\"only\",1}@TC(0),{3,0}@TC(2),{{\"a\",\"b\"},{\"x\"}}@CC(d,8),@1;1 "
                       "\"r\"@Px}\n1 C @QQ;\n";
  vtest::ProcessResult r = Davo3().Run("vorka_davo3_dumps", source);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "r") << r.err;
  HANDLE h = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << file;
  std::string bytes(GetFileSize(h, nullptr), '\0');
  DWORD got = 0;
  ReadFile(h, &bytes[0], static_cast<DWORD>(bytes.size()), &got, nullptr);
  CloseHandle(h);
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8 |
                                 static_cast<uint8_t>(bytes[at + 2]) << 16 | static_cast<uint8_t>(bytes[at + 3]) << 24);
  };
  // Tag 0: key count 2, one record with flags b3 = 1 (CC option 8), b0 = 1, s = 1.
  ASSERT_GE(bytes.size(), 5u);
  uint32_t first = u32(0);
  EXPECT_EQ(first, 32u);
  EXPECT_EQ(bytes[4], 'L');
  ASSERT_GE(bytes.size(), 5 + first + 5u);
  EXPECT_EQ(vtest::Notation(bytes.substr(5, first)), "{{2|T|}|{{{{a|b}|{x}}|{1|1|1}}}}");
  // Tag 1, deleted: u32 0 and kind 0. Tag 2: no records, nil.
  size_t at = 5 + first;
  EXPECT_EQ(u32(at), 0u);
  EXPECT_EQ(bytes[at + 4], '\0');
  at += 5;
  ASSERT_GE(bytes.size(), at + 5);
  uint32_t third = u32(at);
  EXPECT_EQ(bytes[at + 4], 'L');
  EXPECT_EQ(vtest::Notation(bytes.substr(at + 5, third)), "{{1|E|m}|~}");
  EXPECT_EQ(bytes.size(), at + 5 + third);
  HANDLE e = CreateFileA(emptied.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(e, INVALID_HANDLE_VALUE) << emptied;
  if (e != INVALID_HANDLE_VALUE) {
    char entry[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    DWORD n = 0;
    ReadFile(e, entry, sizeof entry, &n, nullptr);
    CloseHandle(e);
    EXPECT_EQ(std::string(entry, n), std::string(5, '\0'));  // the deleted tag 0 alone
  }
  EXPECT_EQ(GetFileAttributesA(never.c_str()), INVALID_FILE_ATTRIBUTES);
  for (const std::string& f : {file, emptied, never}) DeleteFileA(f.c_str());
}

// A parent on DAVO 3 hands its record set over to the child runtime it
// starts (the same runtime, so the same engine, whose ZC 5 answers nothing):
// the child finds the tag and the records under the same numbers.
TEST(Davo3HandOver, TheChildFindsTheParentsRecords) {
  std::string child = vtest::PackMember0(
      "vorka_davo3_child", "\"[\"@Px,{0,0}^D,{\"a\",\"b\"}@BC(D)@LE@Px,\"|\"@Px,{0,\"T\"}@TC(1)@LE@Px,\"|\"@Px,"
                           "\"\\x00\"@EC(D,64)@LE@Px,\"|\"@Px,\"?\"@ZC(5)@LE@Px,\"]\"@Px;");
  vtest::ProcessResult r = Davo3().Run(
      "vorka_davo3_parent",
      "0 C {0,\"T\",2}@TC(0)^D,{{\"a\",\"b\"},{\"x\"}}@CC(D,8),{{\"c\",\"d\"},\"\\x00\"}@CC(D),\"<\"@Px,"
      "{\"a\",\"b\"}@BC(D)@LE@Px,\">\"@Px,{\"\",\"" + Literal(child) +
          "\",1,\"\",\"\",\"\",\"\",\"\",{0}}@OX^r,DO{1@QX 50@PT},\"p\"@Px;\n");
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(vtest::Notation(r.out), "<{1|1|1}>[{1|1|1}|{0|0|}|{{{a|b}|{x}}|{{c|d}|~}}|\r\n]p");
}

// Memory runs out while the engine stores: the program gets error 71, and
// the restarted run starts from a fresh engine (and runs out again).
TEST(Davo3Recovery, RunningOutOfMemoryIsError71) {
  // 16 MB values under 160 keys: more than the address space holds.
  std::string code = "0 C 1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px,{0,\"T\",1}@TC(0)^A,\"x\":\"16777216\"^V,";
  for (int i = 0; i < 160; ++i) code += "{{\"k" + std::to_string(i) + "\"},{V}}@CC(A),";
  code += "\"all stored\"@Px;\n";
  vtest::ProcessResult r = Davo3().Run("vorka_davo3_memory", code);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(vtest::Notation(r.out), "{0}|{71}|");
  EXPECT_NE(r.exitCode, 0u);
}

}  // namespace
