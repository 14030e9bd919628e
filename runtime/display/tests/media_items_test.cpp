// Media items in programs run by Vorka.exe: sound and video files of a
// display image opened through MCI, one device per window and item, closed
// when their window is refreshed or closed. The runtime's open devices are
// counted by the program itself ("sysinfo all quantity open" through WY).
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media_files.h"
#include "process.h"
#include "program_output.h"
#include "vorka_program.h"
#include "wine_stderr.h"

namespace {

using vtest::Shown;

// A folder whose ALSA configuration is one null device: sound "plays"
// without a sound card.
std::vector<std::string> NullSoundDevice() {
  std::string home = "/tmp/vorka_media_home_" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(vtest::WinePath(home).c_str(), nullptr);
  vtest::WriteText(vtest::WinePath(home + "/.asoundrc"), "pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
  return {"HOME=" + home};
}

vtest::ProcessResult RunMedia(const std::string& name, const std::string& code) {
  std::string codeset = vtest::PackMember0("vorka_media_" + name, code);
  EXPECT_FALSE(codeset.empty());
  return vtest::RunVorka(codeset, "", NullSoundDevice(), 30000);
}

std::vector<std::string> Split(const std::string& out) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = out.find(';', from)) != std::string::npos; from = at + 1) parts.push_back(out.substr(from, at - from));
  parts.push_back(out.substr(from));
  return parts;
}

// The number of devices the runtime has open, then the name of the first.
const char kCount[] = "\"sysinfo all quantity open\"@WY@Px,\";\"@Px,";
const char kFirstName[] = "\"sysinfo all name 1 open\"@WY@Px,\";\"@Px,";
// Waits for the painted event of a GO element and prints its number.
const char kPainted[] = "274@JK,@VK@Px,\";\"@Px,";

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// Measured without a window (SZ renders off-window) a sound reserves 1 x 1
// and a video its size; a missing file and a name beyond a path reserve
// 1 x 1; a name is cut at 259 characters. Every device is closed again.
TEST(Media, ItemsMeasuredWithoutAWindowAreClosedAgain) {
  std::string wav = vtest::WriteWave("media_alone.wav", 200);
  std::string avi = vtest::WriteAvi("media_alone.avi", 64, 48, 5);
  // An AVI whose path has 259 characters: with one more character the name
  // still opens it.
  std::string folder = vtest::ForwardSlashes(vtest::TempFolder());
  std::string longAvi = folder + std::string(259 - folder.size() - 4, 'v') + ".avi";
  ASSERT_EQ(longAvi.size(), 259u);
  std::string written = vtest::WriteAvi(longAvi.substr(folder.size()), 32, 16, 2);
  ASSERT_EQ(written, longAvi);
  std::string code;
  for (const std::string& name : {wav, avi, folder + "media_missing.wav", std::string(300, 'n'), longAvi + "x"})
    code += Quote(name) + "@AO@SZ@Px,\";\"@Px,";
  code += Quote(avi) + "@RO@SZ@Px,\";\"@Px,";
  vtest::ProcessResult r = RunMedia("alone", code + kCount + "\"end\"@Px;");
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::vector<std::string> parts = Split(Shown(r.out));
  ASSERT_EQ(parts.size(), 8u) << Shown(r.out);
  EXPECT_EQ(parts[0], "{1|1}");
  EXPECT_EQ(parts[1], "{64|48}");
  EXPECT_EQ(parts[2], "{1|1}");
  EXPECT_EQ(parts[3], "{1|1}");
  EXPECT_EQ(parts[4], "{32|16}");
  EXPECT_EQ(parts[5], "{64|48}");
  EXPECT_EQ(parts[6], "0");
  EXPECT_EQ(parts[7], "end");
}

// In a region window each item keeps one device across repaints (a new H
// image moves B and lays it out again); a refresh of B with a new image
// closes its devices and the next layout opens those it names; closing
// the display closes everything. The place pass records a sound as one
// 1 x 1 item of op 13 whose data marks it as having no video.
TEST(Media, OneDevicePerWindowAndItem) {
  std::string wav = vtest::WriteWave("media_window.wav", 3000);
  std::string avi = vtest::WriteAvi("media_window.avi", 64, 48, 5);
  std::string code = "@OW,{" + Quote(wav) + "@AO,\"1\"@GO}@Wb,@TW," + kPainted + kCount + kFirstName +
                     "\"B\"@BZ@Px,\";\"@Px,"
                     "\"head\"@Wh," + kPainted + kCount +
                     "{\"more\"}@Wh," + kPainted + kCount +
                     "{" + Quote(wav) + "@AO," + Quote(avi) + "@RO,\"2\"@GO}@Wb," + kPainted + kCount +
                     "{\"3\"@GO}@Wb," + kPainted + kCount +
                     "{" + Quote(avi) + "@RO,\"4\"@GO}@Wb," + kPainted + kCount + kFirstName +
                     "@CW," + kCount + "\"end\"@Px;";
  vtest::ProcessResult r = RunMedia("window", code);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::vector<std::string> p = Split(Shown(r.out));
  ASSERT_EQ(p.size(), 17u) << Shown(r.out);
  EXPECT_EQ(p[0], "1");
  EXPECT_EQ(p[1], "1");
  EXPECT_EQ(p[2], wav);
  // {index|left|top|right|bottom|op|arg|background|foreground|data 1|data 2}
  size_t item = p[3].find("|13|");
  ASSERT_NE(item, std::string::npos) << p[3];
  size_t open = p[3].rfind('{', item);
  std::vector<long> f;
  for (size_t k = open + 1; k < p[3].size() && p[3][k] != '}';) {
    f.push_back(std::strtol(p[3].c_str() + k, nullptr, 10));
    k = p[3].find_first_of("|}", k);
    if (k == std::string::npos || p[3][k] == '}') break;
    ++k;
  }
  ASSERT_EQ(f.size(), 11u) << p[3];
  EXPECT_EQ(f[3] - f[1], 1);
  EXPECT_EQ(f[4] - f[2], 1);
  EXPECT_EQ(f[10], 13 + 0x100);
  // Two repaints through new H images: still the one device.
  EXPECT_EQ(p[4], "1");
  EXPECT_EQ(p[5], "1");
  EXPECT_EQ(p[6], "1");
  EXPECT_EQ(p[7], "1");
  // The sound and the video.
  EXPECT_EQ(p[8], "2");
  EXPECT_EQ(p[9], "2");
  // An image without media: both closed.
  EXPECT_EQ(p[10], "3");
  EXPECT_EQ(p[11], "0");
  EXPECT_EQ(p[12], "4");
  EXPECT_EQ(p[13], "1");
  EXPECT_EQ(p[14], avi);
  EXPECT_EQ(p[15], "0");
  EXPECT_EQ(p[16], "end");
}

// A modal window's media go with it; those of the display beneath stay
// open until the display closes.
TEST(Media, ModalCloseClosesOnlyItsDevices) {
  std::string wav = vtest::WriteWave("media_beneath.wav", 3000);
  std::string avi = vtest::WriteAvi("media_modal.avi", 64, 48, 5);
  std::string code = "@OW,{" + Quote(wav) + "@AO,\"1\"@GO}@Wb,@TW," + kPainted + kCount +
                     "{120,160}@MW,{" + Quote(avi) + "@RO,\"2\"@GO}@Wb,@TW," + kPainted + kCount + "\"\"@MW," +
                     kCount + kFirstName + "@CW," + kCount + "\"end\"@Px;";
  vtest::ProcessResult r = RunMedia("modal", code);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(Shown(r.out), "1;1;2;2;1;" + wav + ";0;end");
}

// A repeated video still plays after twice its length, and a sound plays
// after the paint (the null sound device plays it). A program reaches
// the runtime's devices by their file names.
TEST(Media, RepeatedVideoKeepsPlaying) {
  std::string wav = vtest::WriteWave("media_playing.wav", 3000);
  std::string avi = vtest::WriteAvi("media_repeat.avi", 64, 48, 5);
  auto status = [](const std::string& name) {
    return Quote("status " + name + " mode") + "@WY@Px,\";\"@Px,@EY@Px,\";\"@Px,";
  };
  std::string code = "@OW,{" + Quote(wav) + "@AO," + Quote(avi) + "@RO,\"1\"@GO}@Wb,@TW," + kPainted +
                     "1200@PT," + status(avi) + status(wav) + "@CW,\"end\"@Px;";
  vtest::ProcessResult r = RunMedia("repeat", code);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::vector<std::string> p = Split(Shown(r.out));
  ASSERT_EQ(p.size(), 6u) << Shown(r.out);
  if (p[1].empty() && !p[2].empty())
    GTEST_SKIP() << "Wine finds no device by the file name it was opened with: " << p[2];
  EXPECT_EQ(p[1], "playing");
  EXPECT_EQ(p[3], "playing") << p[4];
  EXPECT_EQ(p[5], "end");
}

// The MCI commands the runtime sent with their flags, from Wine's trace of
// mciSendCommand: "(device, MCI_PUT, flags, parameters)".
std::vector<std::string> CommandsSent(const std::string& trace, const std::string& command) {
  std::vector<std::string> sent;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("mciSendCommandW (");
    if (at == std::string::npos) continue;
    size_t name = line.find(", " + command + ", ", at);
    if (name != std::string::npos) sent.push_back(line.substr(name + command.size() + 4, 8));
  }
  return sent;
}

// A video is placed once while its item stays where it is, however often
// its window is painted again, and once more when the item moves; each
// paint starts (or continues) it with the repeat flag.
TEST(Media, VideoMovesOnlyWithItsItem) {
  if (!vtest::WineStderrCaptured()) GTEST_SKIP() << "Wine's stderr is not captured for this run";
  std::string avi = vtest::WriteAvi("media_moving.avi", 64, 48, 5);
  std::string code = "@OW,{" + Quote(avi) + "@RO,\"1\"@GO}@Wb,@TW," + kPainted +
                     "\"head\"@Wh," + kPainted + "{\"more\"}@Wh," + kPainted + kCount +
                     "\"end\"@Px;";
  std::string codeset = vtest::PackMember0("vorka_media_moving", code);
  ASSERT_FALSE(codeset.empty());
  std::vector<std::string> environment = NullSoundDevice();
  environment.push_back("WINEDEBUG=-all,trace+mci");
  uint64_t from = vtest::WineStderrEnd();
  vtest::ProcessResult r = vtest::RunVorka(codeset, "", environment, 30000);
  EXPECT_EQ(r.exitCode, 0u) << r.out;
  EXPECT_EQ(Shown(r.out), "1;1;1;1;end");
  // The runtime ended with the video still open: its device was closed.
  std::string trace = vtest::WineStderrSince(from);
  // The one device of the item stays open over every paint (any other
  // open, a measure without a window, is closed again at once) and is
  // closed by itself at the end, before every other device.
  auto devicesOpen = [](const std::string& t) {
    size_t all = 0;
    for (size_t at = 0; (at = t.find("mciSendCommandW (ffffffff, MCI_CLOSE", at)) != std::string::npos; ++at) ++all;
    return static_cast<long>(CommandsSent(t, "MCI_OPEN").size()) -
           static_cast<long>(CommandsSent(t, "MCI_CLOSE").size() - all);
  };
  EXPECT_EQ(devicesOpen(trace.substr(0, trace.rfind("MCI_PLAY"))), 1) << trace;
  EXPECT_EQ(devicesOpen(trace), 0) << trace;
  // Every paint plays it on with the repeat flag; the video was placed
  // only when its box moved, which not every paint did.
  std::vector<std::string> plays = CommandsSent(trace, "MCI_PLAY");
  std::vector<std::string> puts = CommandsSent(trace, "MCI_PUT");
  EXPECT_GE(plays.size(), 3u);
  for (const std::string& flags : plays) EXPECT_EQ(flags, "00010000");
  ASSERT_GE(puts.size(), 1u);
  EXPECT_LT(puts.size(), plays.size());
  for (const std::string& flags : puts) EXPECT_EQ(flags, "00050002");
  EXPECT_EQ(CommandsSent(trace, "MCI_WINDOW").size(), 1u);
}

}  // namespace

namespace {

// A device the program opened itself is closed when the runtime recovers
// from an error: the restarted program finds none open.
TEST(Media, ErrorRecoveryClosesTheProgramsDevices) {
  std::string wav = vtest::WriteWave("media_restart.wav", 3000);
  vtest::ProcessResult r =
      RunMedia("restart", std::string("\"1\"@Zi,") + kCount + Quote("open " + wav + " alias tone") + "@WY," + kCount +
                              "@QQ;");
  // Both runs: none open at the start, one after the open.
  EXPECT_EQ(Shown(r.out), "0;1;0;1;") << r.err;
}

}  // namespace
