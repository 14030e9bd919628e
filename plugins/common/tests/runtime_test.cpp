// The plug-in in a real runtime process: a program packed from source loads
// common.dll into a slot and calls a JSON verb, store verbs and a pattern
// verb by name; a second runtime process reads the store file it wrote.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "brace.h"
#include "process.h"

namespace {

// Turns an absolute path such as /a/b into Z:\a\b, relying on drive Z: standing for the Unix root,
// as it does by default under Wine. Without the leading slash the result would be relative to the
// drive's current folder.
std::string WinPath(std::string unixPath) {
  for (char& c : unixPath)
    if (c == '/') c = '\\';
  return "Z:" + unixPath;
}

// Source text escapes for bytes the packer would read otherwise.
std::string Src(const std::string& bytes) {
  std::string out;
  char t[8];
  for (unsigned char c : bytes) {
    // A quote would end the literal and a backslash would start an escape. The byte is unsigned so
    // that 0xE9 counts as high and prints as \xE9, not sign-extended.
    if (c < 0x20 || c == '\\' || c == '"' || c >= 0x7F) {
      snprintf(t, sizeof t, "\\x%02X", c);
      out += t;
    } else {
      out.push_back((char)c);
    }
  }
  return out;
}

// Encodes first and escapes second, since the literal must carry the encoded bytes. No separator
// follows: the caller adds "," or, to print the answer, "@Px,".
std::string Verb(const std::string& brace) { return "\"" + Src(ct::B(brace)) + "\"@cC"; }

vtest::ProcessResult RunSource(const std::string& name, const std::string& code) {
  std::string source = ct::TempFolder() + name + ".txt", codeset = ct::TempFolder() + name + ".vks";
  FILE* f = fopen(source.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  std::string text = "0 C " + code + "\n";
  fwrite(text.data(), 1, text.size(), f);
  // The packer is another process, so the text must be flushed to the file before it starts.
  fclose(f);
  vtest::ProcessOptions pack;
  pack.commandLine = vtest::QuoteArgument(WinPath(VORKA_PACK_EXE)) + " --digest " + vtest::QuoteArgument(codeset) +
                     " --source " + vtest::QuoteArgument(source);
  vtest::ProcessResult p = vtest::RunProcess(pack);
  // A fatal assertion cannot stand in a function that returns a value, so a failed pack is
  // recorded and the run still goes ahead.
  EXPECT_EQ(p.exitCode, 0u) << p.err;
  vtest::ProcessOptions run;
  run.commandLine = vtest::QuoteArgument(WinPath(VORKA_EXE)) + " " + vtest::QuoteArgument(codeset);
  run.timeoutMs = 30000;
  return vtest::RunProcess(run);
}

TEST(CommonRuntime, ProgramCallsJsonStoreAndPatternVerbsBySlot) {
  std::string store = ct::TempFolder() + ct::UniqueName("runtime_store") + ".ndb";
  DeleteFileA(store.c_str());
  std::string load = "\"" + Src(ct::CommonDll()) + "\"@Xc,";
  // The handles are written in as numbers: OpenEnv answers 1, OpenBtree 2 and CursorOpen 3, so
  // another opening verb placed earlier would shift them. Only answers followed by "@Px" reach the
  // output.
  std::string code = load +
      Verb("{JsonEncode|{{{a|b}}}}") + "@Px,\"|\"@Px," +
      Verb("{OpenEnv}") + "@Px,\"|\"@Px," +
      Verb("{OpenBtree|{1|" + store + "}}") + "@Px,\"|\"@Px," +
      Verb("{BeginTrans|{2}}") + "," + Verb("{StoreCreate|{2|s}}") + "," +
      Verb("{CursorOpen|{2|s|write}}") + "@Px,\"|\"@Px," +
      Verb("{CursorWrite|{2|3|5|five}}") + "," + Verb("{CursorFetchData|{2|3}}") + "@Px,\"|\"@Px," +
      Verb("{CommitTrans|{2}}") + "," + Verb("{CloseBtree|{2}}") + "," +
      Verb("{PatternSub|{hello world|o|0}}") + "@Px;";
  vtest::ProcessResult r = RunSource(ct::UniqueName("common_runtime"), code);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  for (const vtest::MessageBoxSeen& b : r.boxes) ADD_FAILURE() << b.title << ": " << b.text;
  // The program prints raw answer bytes, so the list from PatternSub is compared in its encoded
  // form.
  EXPECT_EQ(r.out, "{\"a\":\"b\"}|1|2|3|five|" + ct::B("{hell0 w0rld|2}"));

  // Another runtime process reads what the first one committed.
  std::string reader = load + Verb("{OpenEnv}") + "," + Verb("{OpenBtree|{1|" + store + "|{read_only}}}") + "," +
                       Verb("{CursorOpen|{2|s}}") + "," + Verb("{CursorMoveEq|{2|3|5}}") + "," +
                       Verb("{CursorFetchData|{2|3}}") + "@Px;";
  // The first process has ended by now, so "five" can only come from the file.
  r = RunSource(ct::UniqueName("common_runtime_reader"), reader);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, "five");
  DeleteFileA(store.c_str());
}

}  // namespace
