// The plug-in test host itself, driven with the test plug-in: the brace
// notation, short environment blocks, the bitmap-slot and focus services, and
// unloading after a refused or uninitialised load.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "plughost.h"
#include "process.h"

namespace {

std::string WinPath(std::string unixPath) {
  for (char& c : unixPath)
    if (c == '/') c = '\\';
  return "Z:" + unixPath;
}

std::string TempFolder() {
  char t[MAX_PATH];
  GetTempPathA(sizeof t, t);
  return t;
}

// A copy of the test plug-in under another name (the name picks its behaviour).
std::string TestPluginCopy(const std::string& name) {
  std::string path = TempFolder() + name;
  vtest::PlacePluginCopy(WinPath(VORKA_TEST_PLUGIN_DLL), path);
  return path;
}

std::string ReadLog(const std::string& path) {
  std::string text;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char b[256];
    size_t n = fread(b, 1, sizeof b, f);
    text.assign(b, n);
    fclose(f);
  }
  return text;
}

struct BraceCase {
  const char* name;
  std::string text, bytes;
};

class BraceNotation : public ::testing::TestWithParam<BraceCase> {};

TEST_P(BraceNotation, ReadsAndWritesTheSameBytes) {
  const BraceCase& c = GetParam();
  std::string bytes;
  ASSERT_TRUE(vplug::FromBraces(c.text, &bytes));
  EXPECT_EQ(vplug::ToHex(bytes), vplug::ToHex(c.bytes));
  EXPECT_EQ(vplug::ToBraces(c.bytes), c.text);
}

const BraceCase kBraceCases[] = {
    {"list", "{a|b}", "\x01" "a\x03" "b\x02"},
    {"nested", "{{x}|}", "\x01\x01" "x\x02\x03\x02"},
    {"escaped_marks", "\\{\\|\\}\\\\", "{|}\\"},
    {"bytes", "\\x00\\x1b\\xff~", std::string("\x00\x1b\xff~", 4)},
    {"empty", "", ""},
};
INSTANTIATE_TEST_SUITE_P(Host, BraceNotation, ::testing::ValuesIn(kBraceCases),
                         [](const ::testing::TestParamInfo<BraceCase>& i) { return std::string(i.param.name); });

TEST(BraceNotationErrors, RefusesBrokenEscapes) {
  std::string bytes;
  for (const char* bad : {"\\", "\\q", "\\x4", "\\xg0"}) EXPECT_FALSE(vplug::FromBraces(bad, &bytes)) << bad;
}

// The words beyond the size handed to Initialize count as absent: the host
// fills them with junk, and the test plug-in (which keeps only the given
// bytes) reaches no host service without word 18.
class ShortBlock : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ShortBlock, WordsBeyondTheSizeAreAbsent) {
  const uint32_t size = GetParam();
  vplug::HostOptions o;
  o.envBlockSize = size;
  vplug::PluginHost host(o);
  ASSERT_TRUE(host.Load(TestPluginCopy("vpshort.dll")));
  const uint32_t* block = reinterpret_cast<const uint32_t*>(host.buffer());
  (void)block;
  vplug::CallResult r = host.Call('E', "");
  // "size,w0,...,w18" as the plug-in received them.
  std::vector<uint32_t> words;
  for (size_t at = 0; at <= r.result.size();) {
    size_t comma = r.result.find(',', at);
    if (comma == std::string::npos) comma = r.result.size();
    words.push_back(static_cast<uint32_t>(strtoul(r.result.substr(at, comma - at).c_str(), nullptr, 10)));
    at = comma + 1;
  }
  ASSERT_EQ(words.size(), 20u) << r.result;
  EXPECT_EQ(words[0], size);
  const uint32_t* sent = reinterpret_cast<const uint32_t*>(&host.envBlock());
  for (uint32_t w = 0; w < VORKA_ENV_WORDS; ++w) {
    if (VORKA_ENV_HAS_WORD(size, w)) EXPECT_EQ(words[1 + w], sent[w]) << "word " << w;
    else EXPECT_EQ(words[1 + w], 0u) << "word " << w;
  }
  EXPECT_EQ(host.Call('H', "0,0").result, VORKA_ENV_HAS_WORD(size, VORKA_ENV_HOST_SERVICE) ? "31" : "-99");
}

INSTANTIATE_TEST_SUITE_P(Host, ShortBlock, ::testing::Values(44u, 48u, 60u, 76u));

TEST(HostServices, BitmapSlotsAndFocus) {
  vplug::PluginHost host;
  ASSERT_TRUE(host.Load(TestPluginCopy("vpslots.dll")));
  std::string dc = host.Call('H', "7,0").result;
  EXPECT_EQ(dc, std::to_string(reinterpret_cast<uintptr_t>(host.bitmapSlot(0).dc)));
  EXPECT_NE(dc, "0");
  EXPECT_EQ(host.Call('H', "7,5").result, "0");    // a slot without a device context
  EXPECT_EQ(host.Call('H', "7,240").result, "0");  // beyond the slots
  HBITMAP first = CreateBitmap(7, 3, 1, 32, nullptr);
  HBITMAP second = CreateBitmap(2, 9, 1, 32, nullptr);
  std::string n1 = std::to_string(reinterpret_cast<uintptr_t>(first));
  std::string n2 = std::to_string(reinterpret_cast<uintptr_t>(second));
  EXPECT_EQ(host.Call('H', "8,1," + n1).result, n1);
  EXPECT_EQ(host.bitmapSlot(1).width, 7);
  EXPECT_EQ(host.bitmapSlot(1).height, 3);
  EXPECT_EQ(host.Call('H', "8,1," + n2).result, n2);  // replaces (and deletes) the first
  EXPECT_EQ(host.bitmapSlot(1).bitmap, static_cast<void*>(second));
  EXPECT_EQ(host.bitmapSlot(1).height, 9);
  BITMAP info;
  EXPECT_EQ(GetObjectA(first, sizeof info, &info), 0);
  EXPECT_EQ(host.Call('H', "8,6," + n2).result, "0");  // no device context
  EXPECT_EQ(host.Call('H', "8,2,0").result, "0");      // no bitmap
  std::string window = std::to_string(reinterpret_cast<uintptr_t>(host.mainWindow()));
  EXPECT_EQ(host.Call('H', "14," + window + ",1").result, "1");
  EXPECT_EQ(host.Call('H', "14,0,0").result, "1");
  std::vector<vplug::FocusCall> focus = host.focusCalls();
  ASSERT_EQ(focus.size(), 2u);
  EXPECT_EQ(std::to_string(focus[0].window), window);
  EXPECT_EQ(focus[0].keep, 1);
  EXPECT_EQ(focus[1].window, 0u);
}

// A refused or uninitialised load is forgotten without Cleanup and without
// FreeLibrary, as the runtime does; an initialised one is cleaned up and freed.
TEST(Unloading, AfterRefusedUninitialisedAndInitialisedLoads) {
  std::string log = TempFolder() + "vplughost_unload_log.txt";
  DeleteFileA(log.c_str());
  SetEnvironmentVariableA("VORKA_TEST_PLUGIN_LOG", log.c_str());
  {
    vplug::PluginHost host;
    ASSERT_TRUE(host.Load(TestPluginCopy("vprefuse_host.dll")));
    EXPECT_EQ(host.initAnswer(), 0u);
    EXPECT_FALSE(host.initialized());
    host.Unload();
    EXPECT_NE(GetModuleHandleA("vprefuse_host.dll"), nullptr);
    ASSERT_TRUE(host.Load(TestPluginCopy("vprefuse_host.dll")));  // loads again
    EXPECT_EQ(host.initAnswer(), 0u);
  }
  {
    vplug::HostOptions o;
    o.initialize = false;
    vplug::PluginHost host(o);
    ASSERT_TRUE(host.Load(TestPluginCopy("vpnoinit_host.dll")));
    EXPECT_EQ(host.Call('A', "x").result, "x");  // uninitialised slots can still be called
    host.Unload();
    EXPECT_NE(GetModuleHandleA("vpnoinit_host.dll"), nullptr);
  }
  EXPECT_EQ(ReadLog(log), "");
  {
    vplug::PluginHost host;
    ASSERT_TRUE(host.Load(TestPluginCopy("vpinit_host.dll")));
    EXPECT_TRUE(host.initialized());
    host.Unload();
    EXPECT_EQ(GetModuleHandleA("vpinit_host.dll"), nullptr);
  }
  EXPECT_EQ(ReadLog(log), "e");
  SetEnvironmentVariableA("VORKA_TEST_PLUGIN_LOG", nullptr);
}

TEST(PluginHostProgram, BraceNotationAndShortBlocks) {
  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(vtest::ExecutableFolder() + "vplughost.exe") + " " +
                  vtest::QuoteArgument(TestPluginCopy("vpprogram.dll")) +
                  " --braces --env-size 48 --services A:{a|\\{b\\}} H:0,0 A=01610302";
  vtest::ProcessResult r = vtest::RunProcess(o);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_NE(r.out.find("call A answer 7 result {a|\\{b\\}}\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("call H answer 3 result -99\r\n"), std::string::npos) << r.out;  // no word 18
  EXPECT_NE(r.out.find("call A answer 4 result {a|}\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("service "), std::string::npos) << r.out;
}

}  // namespace
