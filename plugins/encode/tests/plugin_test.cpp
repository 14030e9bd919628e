// KxEncode as a runtime plug-in: entries by ordinal through the test host, the
// highWaterMark bound, and the vplughost program end to end.
#include <windows.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include "plughost.h"
#include "process.h"
#include "test_util.h"

using namespace kxt;

namespace {

std::string DllPath() { return vtest::ExecutableFolder() + "KxEncode.dll"; }

// Forgets the data-area end that a host handed over, so that later tests in
// this program see the library as the common plug-in does.
void ForgetHighWaterMark() {
  auto init = (uint32_t(__stdcall*)(void*, uint32_t))(void*)GetProcAddress(GetModuleHandleA("KxEncode.dll"),
                                                                     MAKEINTRESOURCEA(27));
  VorkaDllEnvBlock zero = {};
  init(&zero, sizeof zero);
}

class Plugin : public testing::Test {
 protected:
  void SetUp() override {
    vplug::HostOptions o;
    o.dataAreaSize = 256 * 1024;
    host_.reset(new vplug::PluginHost(o));
    std::string error;
    ASSERT_TRUE(host_->Load(DllPath(), &error)) << error;
  }
  void TearDown() override {
    host_.reset();
    ForgetHighWaterMark();
  }
  std::unique_ptr<vplug::PluginHost> host_;
};

TEST_F(Plugin, InitialiseFlagsAndStubs) {
  EXPECT_EQ(host_->initAnswer(), 76u);
  EXPECT_TRUE(host_->initialized());
  EXPECT_EQ(host_->threadFlags(), 0u);
  for (uint32_t ord = 1; ord <= 39; ++ord) {
    if (ord == 4 || ord == 5 || ord == 12 || ord == 27 || ord == 28) continue;
    vplug::CallResult r = host_->CallOrdinal(ord, L("{base64|Man}"));
    EXPECT_TRUE(r.exported) << ord;
    EXPECT_EQ(r.answer, 0u) << ord;
  }
  EXPECT_FALSE(host_->CallOrdinal(999, "").exported);
  // Ordinal 28 answers its second argument, like 27.
  EXPECT_EQ(host_->CallOrdinal(28, "").answer, 0u);
  // The only host service the library uses: the current bound (23), after
  // asking at load whether the host offers it.
  std::vector<vplug::ServiceCall> calls = host_->services();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].service, 0u);
  EXPECT_EQ(calls[0].a, 23);
}

TEST_F(Plugin, LettersEncodeDecodeAndLastError) {
  struct {
    char letter;
    std::string in, out;
  } cases[] = {
      {'E', L("{base64|Man}"), "TWFu"},
      {'D', L("{base64|TWFu}"), "Man"},
      {'E', L("{json|{{a|^n007.50}}}"), "{\"a\":7.50}"},
      {'D', L("{json|[]}"), L("~")},
      {'E', L("{{json}"), ""},
  };
  for (auto& c : cases) {
    vplug::CallResult r = host_->Call(c.letter, c.in);
    EXPECT_EQ(Hex(r.result), Hex(c.out)) << c.letter << " " << Hex(c.in);
    EXPECT_FALSE(r.onGuiThread);
  }
  // L on a thread of its own: first no error, then the list of the last one.
  struct Run {
    vplug::PluginHost* host;
    std::string before, after;
  } run{host_.get(), "", ""};
  OnWorkerThread([](void* p) {
    auto* r = (Run*)p;
    r->before = r->host->Call('L', "").result;
    r->host->Call('E', L("{{json}"));
    r->after = r->host->Call('L', "").result;
  }, &run);
  EXPECT_EQ(Hex(run.before), Hex("\x01" "0\x02"));
  EXPECT_EQ(run.after, L("{3221360640|The list is malformed or invalid.\r\n}"));
}

// A result that would pass highWaterMark answers the empty value; the host's
// guard page at highWaterMark ends the process if anything is written there.
TEST_F(Plugin, ResultsStopAtHighWaterMark) {
  const uint32_t area = 256 * 1024;
  std::string fits(area / 4 * 3, 'a');  // base64 result exactly fills the area
  vplug::CallResult r = host_->Call('E', L("{base64|") + fits + L("}"));
  EXPECT_EQ(r.answer, area);
  std::string more(area / 4 * 3 + 1, 'a');
  EXPECT_EQ(host_->Call('E', L("{base64|") + more + L("}")).answer, 0u);
  EXPECT_EQ(host_->Call('E', L("{url|") + std::string(area / 3 + 10, '/') + L("}")).answer, 0u);
  EXPECT_EQ(host_->Call('E', L("{json|") + std::string(area / 6 + 10, '\x05') + L("}")).answer, 0u);
  // A small deflate stream that inflates far past the area.
  std::string zeros(4 * area, '\0');
  z_stream s = {};
  deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string z(deflateBound(&s, (uLong)zeros.size()), '\0');
  s.next_in = (Bytef*)zeros.data();
  s.avail_in = (uInt)zeros.size();
  s.next_out = (Bytef*)&z[0];
  s.avail_out = (uInt)z.size();
  ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  z.resize(s.total_out);
  deflateEnd(&s);
  std::string value = L("{deflate|") + z + L("}");
  EXPECT_EQ(host_->Call('D', value).answer, 0u);
  // The same stream through the flat interface, which has room for it.
  EXPECT_EQ(Decode({KxEncode_Deflate}, z).length, zeros.size());
}

TEST(PluginHostProgram, DrivesTheDllEndToEnd) {
  vtest::ProcessOptions o;
  std::string exe = vtest::ExecutableFolder() + "vplughost.exe";
  o.commandLine = vtest::QuoteArgument(exe) + " " + vtest::QuoteArgument(DllPath()) +
                  " --services E=" + vplug::ToHex(L("{base64|Man}")) + " D=" +
                  vplug::ToHex(L("{url|a+b}")) + " E=" + vplug::ToHex(L("{nosuch|x}")) + " L=" +
                  " Q=00";
  vtest::ProcessResult r = vtest::RunProcess(o);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_NE(r.out.find("init 76 flags 00000000\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("call E answer 4 result " + vplug::ToHex("TWFu")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("call D answer 3 result " + vplug::ToHex("a b")), std::string::npos) << r.out;
  std::string unknown = L("{3221360644|Unknown or unsupported encoder.\r\n}");
  EXPECT_NE(r.out.find("call L answer " + std::to_string(unknown.size()) + " result " +
                       vplug::ToHex(unknown)),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("call Q answer 0 result \r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("service 0 23 0 0 -> 23\r\n"), std::string::npos) << r.out;
  // Every other service call asks for the current bound.
  for (size_t at = r.out.find("service "); at != std::string::npos; at = r.out.find("service ", at + 1))
    EXPECT_TRUE(r.out.compare(at, 12, "service 0 23") == 0 || r.out.compare(at, 12, "service 23 0") == 0)
        << r.out.substr(at, 40);
}

// The runtime may move its data area (Iz re-creates it) after the library
// kept the block's bound: the bound of every command is the host's current
// one, so a result never passes the new area's end (the host's guard page
// would end the process) and one that fits it is answered.
TEST_F(Plugin, ResultsFollowAMovedDataArea) {
  const uint32_t area = 256 * 1024;
  for (int move = 0; move < 4; ++move) {
    ASSERT_TRUE(host_->MoveDataArea());
    std::string fits(area / 4 * 3, 'a');
    EXPECT_EQ(host_->Call('E', L("{base64|") + fits + L("}")).answer, area) << move;
    EXPECT_EQ(host_->Call('E', L("{base64|") + fits + "a" + L("}")).answer, 0u) << move;
    EXPECT_EQ(host_->Call('E', L("{base64|Man}")).result, "TWFu");
  }
}

// A short block (44, 48 or 60 bytes) has no host service word: the library
// keeps the block's bound (word 7) and calls no service.
class ShortBlockPlugin : public testing::TestWithParam<uint32_t> {};

TEST_P(ShortBlockPlugin, BoundFromWordSevenWithoutServices) {
  vplug::HostOptions o;
  o.dataAreaSize = 64 * 1024;
  o.envBlockSize = GetParam();
  {
    vplug::PluginHost host(o);
    ASSERT_TRUE(host.Load(DllPath()));
    EXPECT_EQ(host.initAnswer(), GetParam());
    EXPECT_EQ(host.Call('E', L("{base64|") + std::string(o.dataAreaSize / 4 * 3, 'q') + L("}")).answer,
              o.dataAreaSize);
    EXPECT_EQ(host.Call('E', L("{base64|") + std::string(o.dataAreaSize / 4 * 3 + 1, 'q') + L("}")).answer, 0u);
    EXPECT_TRUE(host.services().empty());
  }
  ForgetHighWaterMark();
}

INSTANTIATE_TEST_SUITE_P(Sizes, ShortBlockPlugin, testing::Values(44u, 48u, 60u));

}  // namespace
