// Store verbs through the test host: scripts of commands and answers over
// real files, a second process reading and locking the same file, and
// damaged files.
#include <windows.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "brace.h"
#include "process.h"

using ct::B;
using ct::Show;

namespace {

struct Step {
  std::string command;  // brace notation; $P is the store file's path
  std::string answer;   // brace notation; "=" for the command value itself
};

std::string Fill(const std::string& s, const std::string& path) {
  std::string out = s;
  for (size_t at; (at = out.find("$P")) != std::string::npos;) out.replace(at, 2, path);
  return out;
}

void RunScript(ct::Host& h, const std::vector<Step>& steps, const std::string& path) {
  int line = 0;
  for (const Step& s : steps) {
    ++line;
    std::string command = Fill(s.command, path);
    std::string want = s.answer == "=" ? Show(B(command)) : s.answer;
    EXPECT_EQ(h.C(command), want) << "step " << line << ": " << command;
  }
}

std::string FreshPath(const std::string& stem) {
  std::string p = ct::TempFolder() + ct::UniqueName(stem) + ".ndb";
  DeleteFileA(p.c_str());
  return p;
}

std::string ReadAll(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

TEST(CommonStore, TableStoreCursorsSeeksAndTransactions) {
  std::string path = FreshPath("store_table");
  ct::Host h;
  RunScript(h, {
      {"{OpenEnv}", "1"},
      {"{OpenBtree|{1|$P|{read_only}}}", ""},  // a missing file is not created read-only
      {"{OpenBtree|{1|$P}}", "2"},             // created
      {"{StoreCreate|{2|t}}", ""},             // changes need BeginTrans
      {"{BeginTrans|{2}}", "="},
      {"{BeginTrans|{2}}", ""},
      {"{StoreCreate|{2|t}}", "="},
      {"{StoreCreate|{2|t}}", ""},             // the name exists
      {"{StoreCreate|{2|t|index}}", ""},
      {"{CursorOpen|{2|nope|write}}", ""},
      {"{CursorOpen|{2|t|write}}", "3"},
      {"{CursorFirst|{2|3}}", ""},             // empty
      {"{CursorFetchKey|{2|3}}", ""},
      {"{CursorWrite|{2|3|20|twenty}}", "="},
      {"{CursorWrite|{2|3|10|ten}}", "="},
      {"{CursorFetchKey|{2|3}}", "10"},        // stands on what it wrote
      {"{CursorWrite|{2|3|7|{a|{b}|}}}", "="}, // a list as data
      {"{CursorWrite|{2|3|2147483648|x}}", ""},
      {"{CursorWrite|{2|3|99999999999999999999|x}}", ""},
      {"{CursorWrite|{2|3|2147483647|max}}", "="},
      {"{CursorFirst|{2|3}}", "="},
      {"{CursorFetchKey|{2|3}}", "7"},
      {"{CursorFetchData|{2|3}}", "{a|{b}|}"},
      {"{CursorPrev|{2|3}}", ""},              // before the first
      {"{CursorFetchKey|{2|3}}", ""},
      {"{CursorMoveEq|{2|3|2147483647}}", "="},
      {"{CursorNext|{2|3}}", ""},              // past the last
      {"{CursorMoveLe|{2|3|20}}", "="},
      {"{CursorFetchKey|{2|3}}", "10"},
      {"{CursorMoveLe|{2|3|15}}", "="},
      {"{CursorFetchKey|{2|3}}", "10"},
      {"{CursorMoveGe|{2|3|15}}", "="},
      {"{CursorFetchKey|{2|3}}", "20"},
      {"{CursorFetchData|{2|3}}", "twenty"},
      {"{CursorMoveEq|{2|3|15}}", ""},
      {"{CursorMoveLe|{2|3|7}}", "="},         // off the start: an answer, on no entry
      {"{CursorFetchKey|{2|3}}", ""},
      {"{CursorMoveGe|{2|3|2147483647}}", "="},
      {"{CursorFetchData|{2|3}}", "max"},
      {"{CursorMoveEq|{2|3|10}}", "="},
      {"{CursorDelete|{2|3}}", "="},
      {"{CursorFetchKey|{2|3}}", ""},
      {"{CursorDelete|{2|3}}", ""},            // nothing under the cursor
      {"{CursorNext|{2|3}}", "="},             // the entry after the deleted one
      {"{CursorFetchKey|{2|3}}", "20"},
      {"{CursorWrite|{2|3|20|TWENTY}}", "="},  // an equal key is replaced
      {"{CommitTrans|{2}}", "="},
      {"{CommitTrans|{2}}", ""},
      {"{CursorFetchKey|{2|3}}", ""},          // detached by the commit
      {"{CursorFirst|{2|3}}", ""},             // a writing cursor waits for BeginTrans
      {"{CursorWrite|{2|3|1|x}}", ""},
      {"{CursorOpen|{2|t|write}}", ""},
      {"{CursorOpen|{2|t}}", "4"},             // reading needs no BeginTrans
      {"{CursorFirst|{2|4}}", "="},
      {"{CursorFetchKey|{2|4}}", "7"},
      {"{CursorNext|{2|4}}", "="},
      {"{CursorFetchData|{2|4}}", "TWENTY"},
      {"{CursorWrite|{2|4|1|x}}", ""},         // not a writing cursor
      {"{CursorFirst|{9|4}}", ""},             // a handle of no file
      {"{CursorFirst|{2|2}}", ""},             // a file handle is no cursor
      {"{CursorFirst|{2|}}", ""},
      {"{BeginTrans|{2}}", "="},
      {"{CursorFirst|{2|3}}", "="},            // attached again
      {"{CursorFetchKey|{2|3}}", "7"},
      {"{StoreClear|{2|t}}", "="},
      {"{CursorFirst|{2|4}}", ""},
      {"{StoreClear|{2|nope}}", ""},
      {"{StoreDelete|{2|nope}}", ""},
      {"{StoreDelete|{2|t}}", "="},
      {"{CursorFirst|{2|4}}", ""},             // its store is gone
      {"{CursorOpen|{2|t}}", ""},
      {"{StoreCreate|{2|t}}", "="},            // the name is free again
      {"{CursorFirst|{2|3}}", ""},             // old cursors stay dead
      {"{CommitTrans|{2}}", "="},
      {"{CursorClose|{2|4}}", "="},
      {"{CursorClose|{2|4}}", ""},
      {"{CloseBtree|{2}}", "="},
      {"{CursorFirst|{2|3}}", ""},             // closed with its file
      {"{CloseBtree|{2}}", ""},
      {"{CloseEnv|{1}}", "="},
      {"{CloseEnv|{1}}", ""},
      {"{OpenBtree|{1|$P}}", ""},
  }, path);
  std::string file = ReadAll(path);
  ASSERT_GE(file.size(), 4096u);
  EXPECT_EQ(file.substr(0, 16), "NDB-Version:0100");
  DeleteFileA(path.c_str());
}

TEST(CommonStore, IndexStoreOrderAndFieldCounts) {
  std::string path = FreshPath("store_index");
  ct::Host h;
  RunScript(h, {
      {"{OpenEnv}", "1"},
      {"{OpenBtree|{1|$P|{create}}}", "2"},
      {"{BeginTrans|{2}}", "="},
      {"{StoreCreate|{2|bytes|index}}", "="},
      {"{StoreCreate|{2|pairs|index}}", "="},
      {"{CursorOpen|{2|bytes|write}}", "3"},
      {"{CursorWrite|{2|3|b}}", "="},
      {"{CursorWrite|{2|3|ab}}", "="},
      {"{CursorWrite|{2|3|a}}", "="},
      {"{CursorWrite|{2|3|\xE9}}", "="},      // unsigned bytes: after every ASCII key
      {"{CursorWrite|{2|3|a}}", "="},
      {"{CursorFirst|{2|3}}", "="},
      {"{CursorFetchKey|{2|3}}", "a"},         // the shorter key first
      {"{CursorNext|{2|3}}", "="},
      {"{CursorFetchKey|{2|3}}", "ab"},
      {"{CursorNext|{2|3}}", "="},
      {"{CursorFetchKey|{2|3}}", "b"},
      {"{CursorNext|{2|3}}", "="},
      {"{CursorFetchKey|{2|3}}", "\\xE9"},
      {"{CursorNext|{2|3}}", ""},
      {"{CursorFetchData|{2|3}}", ""},
      {"{CursorMoveGe|{2|3|aa}}", "="},
      {"{CursorFetchKey|{2|3}}", "ab"},
      {"{CursorMoveLe|{2|3|b}}", "="},
      {"{CursorFetchKey|{2|3}}", "ab"},
      {"{CursorMoveEq|{2|3|b}}", "="},
      {"{CursorFetchData|{2|3}}", ""},         // an index has no data
      {"{CursorOpen|{2|pairs|write|1}}", "4"},
      {"{CursorWrite|{2|4|{b|1}}}", "="},
      {"{CursorWrite|{2|4|{b|2}}}", "="},      // equal in the first field: replaced
      {"{CursorWrite|{2|4|{a|9}}}", "="},
      {"{CursorWrite|{2|4|{c}}}", "="},
      {"{CursorFirst|{2|4}}", "="},
      {"{CursorFetchKey|{2|4}}", "{a|9}"},
      {"{CursorNext|{2|4}}", "="},
      {"{CursorFetchKey|{2|4}}", "{b|2}"},
      {"{CursorNext|{2|4}}", "="},
      {"{CursorFetchKey|{2|4}}", "{c}"},
      {"{CursorNext|{2|4}}", ""},
      {"{CursorMoveEq|{2|4|{b|anything}}}", "="},
      {"{CursorFetchKey|{2|4}}", "{b|2}"},
      // Another field count would read the same order differently.
      {"{CursorOpen|{2|pairs||2}}", ""},
      {"{CursorOpen|{2|pairs||1}}", "5"},
      {"{CommitTrans|{2}}", "="},
      {"{CloseBtree|{2}}", "="},
      {"{OpenBtree|{1|$P|{read_only}}}", "6"},
      {"{CursorOpen|{6|pairs|write|1}}", ""},
      {"{BeginTrans|{6}}", ""},                // a read-only file takes no write transaction
      {"{CursorOpen|{6|pairs||2}}", ""},
      {"{CursorOpen|{6|pairs||1}}", "7"},
      {"{CursorMoveGe|{6|7|{b}}}", "="},
      {"{CursorFetchKey|{6|7}}", "{b|2}"},
      {"{CloseEnv|{1}}", "="},                 // closes its files and cursors first
      {"{CursorFetchKey|{6|7}}", ""},
  }, path);
  DeleteFileA(path.c_str());
}

TEST(CommonStore, OptionWords) {
  std::string path = FreshPath("store_options");
  ct::Host h;
  // "omit_log" and "no_read_lock" change nothing; "delete_on_close" removes
  // the file when it is closed; other words are ignored.
  RunScript(h, {
      {"{OpenEnv}", "1"},
      {"{OpenBtree|{1|$P|{delete_on_close|omit_log|no_read_lock|shouting}}}", ""},  // no "create"
      {"{OpenBtree|{1|$P|{create|delete_on_close|omit_log|no_read_lock|shouting}}}", "2"},
      {"{BeginTrans|{2}}", "="},
      {"{StoreCreate|{2|s}}", "="},
      {"{CommitTrans|{2}}", "="},
  }, path);
  EXPECT_NE(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
  RunScript(h, {{"{CloseBtree|{2}}", "="}}, path);
  EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
  RunScript(h, {{"{OpenBtree|{1|$P|{read_only|create}}}", ""}}, path);  // read-only creates nothing
  EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

std::string Hex(const std::string& brace) { return vplug::ToHex(B(brace)); }

// Runs vplughost on common.dll with C steps; answers its printed lines.
std::string OtherProcess(const std::vector<std::string>& commands) {
  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(vtest::ExecutableFolder() + "vplughost.exe") + " " +
                  vtest::QuoteArgument(ct::CommonDll());
  for (const std::string& c : commands) o.commandLine += " C=" + Hex(c);
  o.timeoutMs = 20000;
  vtest::ProcessResult r = vtest::RunProcess(o);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timedOut);
  return r.out;
}

std::string Line(const std::string& answer) {
  return "call C answer " + std::to_string(answer.size()) + " result " + vplug::ToHex(answer) + "\r\n";
}

TEST(CommonStore, AnotherProcessReadsAndMeetsTheWriteLock) {
  std::string path = FreshPath("store_shared");
  ct::Host h;
  RunScript(h, {
      {"{OpenEnv}", "1"},
      {"{OpenBtree|{1|$P}}", "2"},
      {"{BeginTrans|{2}}", "="},
      {"{StoreCreate|{2|s}}", "="},
      {"{CursorOpen|{2|s|write}}", "3"},
      {"{CursorWrite|{2|3|1|one}}", "="},
      {"{CursorClose|{2|3}}", "="},
      {"{CommitTrans|{2}}", "="},
      {"{BeginTrans|{2}}", "="},
      {"{CursorOpen|{2|s|write}}", "4"},
      {"{CursorWrite|{2|4|1|uncommitted}}", "="},
  }, path);
  std::string p = path;
  // The other process sees the committed entry, and its write transaction
  // answers 0 at once instead of waiting for this one.
  std::string out = OtherProcess({"{OpenEnv}", "{OpenBtree|{1|" + p + "}}", "{CursorOpen|{2|s}}",
                                  "{CursorMoveEq|{2|3|1}}", "{CursorFetchData|{2|3}}", "{CursorClose|{2|3}}",
                                  "{BeginTrans|{2}}"});
  EXPECT_NE(out.find(Line("1") + Line("2") + Line("3") + Line(B("{CursorMoveEq|{2|3|1}}")) + Line("one") +
                     Line(B("{CursorClose|{2|3}}")) + Line("")),
            std::string::npos)
      << out;
  RunScript(h, {{"{CursorClose|{2|4}}", "="}, {"{CommitTrans|{2}}", "="}}, path);
  out = OtherProcess({"{OpenEnv}", "{OpenBtree|{1|" + p + "}}", "{CursorOpen|{2|s}}", "{CursorFirst|{2|3}}",
                      "{CursorFetchData|{2|3}}", "{BeginTrans|{2}}"});
  EXPECT_NE(out.find(Line("uncommitted") + Line(B("{BeginTrans|{2}}"))), std::string::npos) << out;
  RunScript(h, {{"{CloseBtree|{2}}", "="}}, path);
  DeleteFileA(path.c_str());
}

TEST(CommonStore, AWriterKilledInsideItsTransactionLosesOnlyThatTransaction) {
  for (int round = 0; round < 3; ++round) {
    std::string path = FreshPath("store_killed");
    ct::Host h;
    std::string block = ct::UniqueName("store_block");
    RunScript(h, {
        {"{OpenEnv}", "1"},
        {"{OpenBtree|{1|$P}}", "2"},
        {"{BeginTrans|{2}}", "="},
        {"{StoreCreate|{2|s}}", "="},
        {"{CursorOpen|{2|s|write}}", "3"},
        {"{CursorWrite|{2|3|1|kept}}", "="},
        {"{CommitTrans|{2}}", "="},
        {"{CloseBtree|{2}}", "="},
    }, path);
    ASSERT_NE(h.C("{AcquireMutex|{" + block + "}}"), "");
    // The other process writes 3 MB inside a transaction (more than the
    // library's page cache, so changed pages reach the file and the journal
    // holds their old content), then waits on a mutex held here and is
    // killed there.
    std::string line = vtest::QuoteArgument(vtest::ExecutableFolder() + "vplughost.exe") + " " +
                       vtest::QuoteArgument(ct::CommonDll());
    std::vector<std::string> steps = {"{OpenEnv}", "{OpenBtree|{1|" + path + "}}", "{BeginTrans|{2}}",
                                      "{CursorOpen|{2|s|write}}"};
    for (int i = 2; i < 250; ++i) steps.push_back("{CursorWrite|{2|3|" + std::to_string(i) + "|" + std::string(12000, 'x') + "}}");
    steps.push_back("{CursorWrite|{2|3|1|changed}}");
    steps.push_back("{AcquireMutex|{" + block + "}}");
    std::string file = ct::TempFolder() + ct::UniqueName("steps") + ".txt";
    // vplughost takes values from files with '@'.
    for (size_t i = 0; i < steps.size(); ++i) {
      std::string f = file + std::to_string(i);
      FILE* out = fopen(f.c_str(), "wb");
      ASSERT_NE(out, nullptr);
      std::string bytes = B(steps[i]);
      fwrite(bytes.data(), 1, bytes.size(), out);
      fclose(out);
      line += " C@" + vtest::QuoteArgument(f);
    }
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::vector<char> mutableLine(line.begin(), line.end());
    mutableLine.push_back(0);
    ASSERT_TRUE(CreateProcessA(nullptr, mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << line.size();
    // Wait until it is blocked on the mutex: its journal then exists.
    std::string journal = path + "-journal";
    for (int i = 0; i < 400 && WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT; ++i) {
      Sleep(50);
      if (i > 20 && GetFileAttributesA(journal.c_str()) != INVALID_FILE_ATTRIBUTES) break;
    }
    Sleep(500);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 0), (DWORD)WAIT_TIMEOUT) << "the writer ended on its own";
    TerminateProcess(pi.hProcess, 9);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    // The next reader finds the journal, puts the old pages back: the killed
    // transaction is gone, what was committed before stays, and the file
    // takes a new write transaction.
    std::string before = ReadAll(path);
    EXPECT_GT(before.size(), 1000000u) << "the writer's pages did not reach the file";
    RunScript(h, {
        {"{OpenBtree|{1|$P}}", "4"},
        {"{CursorOpen|{4|s}}", "5"},
        {"{CursorFirst|{4|5}}", "="},
        {"{CursorFetchData|{4|5}}", "kept"},
        {"{CursorNext|{4|5}}", ""},
        {"{CursorClose|{4|5}}", "="},
        {"{BeginTrans|{4}}", "="},
        {"{CommitTrans|{4}}", "="},
        {"{CloseEnv|{1}}", "="},
    }, path);
    EXPECT_EQ(GetFileAttributesA(journal.c_str()), INVALID_FILE_ATTRIBUTES);
    for (size_t i = 0; i < steps.size(); ++i) DeleteFileA((file + std::to_string(i)).c_str());
    DeleteFileA(path.c_str());
  }
}

// A store file with a few stores and entries, written through the verbs.
void WriteSample(const std::string& path) {
  ct::Host h;
  std::vector<Step> steps = {{"{OpenEnv}", "1"}, {"{OpenBtree|{1|$P}}", "2"}, {"{BeginTrans|{2}}", "="},
                             {"{StoreCreate|{2|t}}", "="}, {"{StoreCreate|{2|i|index}}", "="},
                             {"{CursorOpen|{2|t|write}}", "3"}, {"{CursorOpen|{2|i|write|1}}", "4"}};
  RunScript(h, steps, path);
  for (int i = 0; i < 300; ++i) {
    std::string k = std::to_string(i * 7919 % 100000);
    h.C("{CursorWrite|{2|3|" + k + "|" + std::string(1 + i % 700, 'a' + i % 26) + "}}");
    h.C("{CursorWrite|{2|4|{" + k + "|x}}}");
  }
  RunScript(h, {{"{CommitTrans|{2}}", "="}, {"{CloseEnv|{1}}", "="}}, path);
}

TEST(CommonStore, DamagedFilesAnswerZeroOrEntries) {
  std::string sample = FreshPath("store_sample");
  WriteSample(sample);
  std::string good = ReadAll(sample);
  ASSERT_GT(good.size(), 8192u);
  std::mt19937 rng(20261227);
  ct::Host h;
  int opened = 0, rejected = 0;
  for (int round = 0; round < 60; ++round) {
    std::string bad = good;
    int flips = 1 + (int)(rng() % 40);
    for (int i = 0; i < flips; ++i) bad[rng() % bad.size()] = (char)rng();
    if (round % 10 == 9) bad.resize(rng() % bad.size());
    std::string path = FreshPath("store_damaged");
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bad.data(), 1, bad.size(), f);
    fclose(f);
    std::string env = h.C("{OpenEnv}");
    std::string file = h.C("{OpenBtree|{" + env + "|" + path + "|{read_only}}}");
    ASSERT_FALSE(file.empty());
    for (const char* store : {"t", "i"}) {
      std::string cur = h.C("{CursorOpen|{" + file + "|" + store + "||1}}");
      if (cur.empty()) {
        ++rejected;
        continue;
      }
      ++opened;
      std::string ref = file + "|" + cur;
      int steps = 0;
      for (std::string r = h.C("{CursorFirst|{" + ref + "}}"); !r.empty() && steps < 400;
           r = h.C("{CursorNext|{" + ref + "}}"), ++steps) {
        h.C("{CursorFetchKey|{" + ref + "}}");
        h.C("{CursorFetchData|{" + ref + "}}");
      }
      h.C("{CursorMoveGe|{" + ref + "|500}}");
      h.C("{CursorMoveLe|{" + ref + "|{5|x}}}");
      h.C("{CursorClose|{" + ref + "}}");
    }
    EXPECT_EQ(h.C("{CloseEnv|{" + env + "}}"), "{CloseEnv|{" + env + "}}");
    DeleteFileA(path.c_str());
  }
  // Both outcomes were reached: the damage is neither always fatal nor always harmless.
  EXPECT_GT(opened, 0);
  EXPECT_GT(rejected, 0);
  // Not a store file at all.
  std::string junk = FreshPath("store_junk");
  FILE* f = fopen(junk.c_str(), "wb");
  fputs("this is not a store file, and much too short to be one", f);
  fclose(f);
  std::string env = h.C("{OpenEnv}");
  std::string file = h.C("{OpenBtree|{" + env + "|" + junk + "}}");
  EXPECT_EQ(h.C("{CursorOpen|{" + file + "|t}}"), "");
  EXPECT_EQ(h.C("{BeginTrans|{" + file + "}}"), "");
  DeleteFileA(junk.c_str());
  DeleteFileA(sample.c_str());
}

}  // namespace
