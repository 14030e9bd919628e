// Live progress items in programs run by Vorka.exe: region B shows the
// position (UO), the total (WO), an element of the data list (ZO) and a
// progress bar (JO) of the progress that Wu or the plug-ins' host services
// report; the program reads B back into files after each step (on the GUI
// thread, through the test plug-in's read-back), and the test compares the
// pixels with those of plain texts shown the same way.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "vorka_program.h"

namespace {

std::string Quote(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return "\"" + s + "\"";
}

std::string Plugin() {
  std::string path = vtest::TempFolder() + "vpgui_live.dll";
  vtest::PlacePluginCopy(vtest::WinePath(VORKA_TEST_PLUGIN_DLL), path);
  return path;
}

std::string ShotFile(int k) { return vtest::TempFolder() + "vorka_live_shot" + std::to_string(k) + ".bin"; }

// Program text: region B read back into shot file k; "<w>,<h>;" printed.
std::string Shot(int k) { return Quote("b|" + ShotFile(k)) + "@aY@Px,\";\"@Px,"; }

struct Shot32 {
  int w = 0, h = 0;
  std::vector<uint32_t> rgb;
  bool operator==(const Shot32& o) const { return w == o.w && h == o.h && rgb == o.rgb; }
  bool operator!=(const Shot32& o) const { return !(*this == o); }
};

Shot32 ReadShot(int k, const std::string& size) {
  Shot32 s;
  if (sscanf(size.c_str(), "%d,%d", &s.w, &s.h) != 2 || s.w <= 0 || s.h <= 0) return Shot32();
  s.rgb.resize(static_cast<size_t>(s.w) * s.h);
  FILE* f = fopen(ShotFile(k).c_str(), "rb");
  if (!f) return Shot32();
  size_t got = fread(s.rgb.data(), 4, s.rgb.size(), f);
  fclose(f);
  if (got != s.rgb.size()) return Shot32();
  return s;
}

std::vector<std::string> Split(const std::string& out) {
  std::vector<std::string> parts;
  size_t k = 0;
  for (size_t e; (e = out.find(';', k)) != std::string::npos; k = e + 1) parts.push_back(out.substr(k, e - k));
  parts.push_back(out.substr(k));
  return parts;
}

vtest::ProcessResult RunLive(const std::string& name, const std::string& code) {
  for (int k = 0; k < 16; ++k) DeleteFileA(ShotFile(k).c_str());
  std::string codeset = vtest::PackMember0("vorka_live_" + name, code);
  EXPECT_FALSE(codeset.empty());
  return vtest::RunVorka(codeset, "", {}, 60000);
}

// One image in B, then a read-back.
std::string Show(const std::string& image, int k) { return image + "@Wb,@TW," + Shot(k); }

// The numbers and texts drawn by live items are exactly the texts they
// stand for, measured as those texts (the red background shows the box),
// and a report after the image was shown repaints the region:
// no new image is published between the second Wu and its read-back.
TEST(LiveItems, RepaintedWithEachReportAndDrawnAsTheirTexts) {
  std::string code = Quote(Plugin()) + "@Xa,@OW,{3,10,{\"a\",\"b\"}}@Wu," +
                     Show("\"\"@UO@Br", 0) + Show("\"3\"@Br", 1) + Show("\"\"@UO@Br", 2) +
                     "{47,10,{\"a\",\"b\"}}@Wu," + Shot(3) + Show("\"47\"@Br", 4) +
                     Show("\"\"@WO@Br", 5) + Show("\"10\"@Br", 6) + Show("\"1\"@ZO@Br", 7) + Show("\"b\"@Br", 8) +
                     // Without an element number the item shows the data's first run.
                     Show("\"\"@ZO@Br", 9) + Show("\"a\"@Br", 10) +
                     // A missing element is an empty text.
                     Show("\"7\"@ZO@Br", 11) + Show("\"\"@Br", 12) + "@CW,\"end\"@Px;";
  vtest::ProcessResult r = RunLive("repaint", code);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::vector<std::string> parts = Split(r.out);
  ASSERT_EQ(parts.size(), 14u) << r.out;
  EXPECT_EQ(parts[13], "end");
  std::vector<Shot32> shots;
  for (int k = 0; k < 13; ++k) {
    shots.push_back(ReadShot(k, parts[k]));
    ASSERT_GT(shots.back().w, 0) << k << ": " << parts[k];
  }
  EXPECT_TRUE(shots[0] == shots[1]) << "UO shows 3";
  EXPECT_TRUE(shots[2] == shots[1]);
  EXPECT_TRUE(shots[3] == shots[4]) << "the report repainted UO as 47";
  EXPECT_TRUE(shots[3] != shots[2]);
  EXPECT_TRUE(shots[5] == shots[6]) << "WO shows 10";
  EXPECT_TRUE(shots[7] == shots[8]) << "ZO 1 shows b";
  EXPECT_TRUE(shots[9] == shots[10]) << "ZO alone shows a";
  EXPECT_TRUE(shots[11] == shots[12]) << "ZO 7 shows nothing";
  EXPECT_TRUE(shots[8] != shots[10]);
}

// A data list whose brackets do not balance gives empty live texts, from
// the program (Wu) and from a plug-in (service 5); the position still
// comes through. Service 5 takes 4096 bytes and refuses 4097.
TEST(LiveItems, UnbalancedDataShowsEmptyTextsAndServiceFiveIsBounded) {
  std::string code = Quote(Plugin()) + "@Xa,@OW,{3,10,{\"a\",\"b\"}}@Wu," + Show("\"0\"@ZO", 0) +
                     // {3|10|{{a} without the closes.
                     "\"\\x013\\x0310\\x03\\x01\\x01a\\x02\"@Wu," + Shot(1) + Show("\"\"", 2) +
                     Show("\"\"@UO", 3) + Show("\"3\"", 4) +
                     // The plug-ins' data in force: balanced, then not.
                     "\"\"@Wu,\"\\x01x\\x03b\\x02\"@.A[ProgressData]@Px,\";\"@Px," + Show("\"1\"@ZO", 5) +
                     Show("\"b\"", 6) + Show("\"1\"@ZO", 7) + "\"\\x01x\\x03\\x01b\\x02\"@.A[ProgressData]@Px,\";\"@Px," +
                     Shot(8) + Show("\"\"", 9) +
                     "\"#4096\"@.A[ProgressData]@Px,\";\"@Px,\"#4097\"@.A[ProgressData]@Px,\";\"@Px,"
                     "\"2,5,-1,0\"@aH@Px,\";\"@Px,@CW,\"end\"@Px;";
  vtest::ProcessResult r = RunLive("unbalanced", code);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::vector<std::string> parts = Split(r.out);
  ASSERT_EQ(parts.size(), 16u) << r.out;
  // Shots 0-4, the first service answer, shots 5-7, the second, shots 8-9.
  std::vector<int> at = {0, 1, 2, 3, 4, 6, 7, 8, 10, 11};
  std::vector<Shot32> shots;
  for (int k = 0; k < 10; ++k) {
    shots.push_back(ReadShot(k, parts[at[k]]));
    ASSERT_GT(shots.back().w, 0) << k << ": " << parts[at[k]];
  }
  EXPECT_TRUE(shots[1] == shots[2]) << "unbalanced program data shows nothing";
  EXPECT_TRUE(shots[1] != shots[0]);
  EXPECT_TRUE(shots[3] == shots[4]) << "the position of the unbalanced report";
  EXPECT_EQ(parts[5], "1");
  EXPECT_TRUE(shots[5] == shots[6]) << "the plug-ins' element 1";
  EXPECT_EQ(parts[9], "1");
  EXPECT_TRUE(shots[8] == shots[9]) << "unbalanced plug-in data shows nothing";
  EXPECT_TRUE(shots[8] != shots[7]);
  EXPECT_EQ(parts[12], "1");
  EXPECT_EQ(parts[13], "0");
  EXPECT_EQ(parts[14], "1");
  EXPECT_EQ(parts[15], "end");
}

// The progress bar fills position / total of its width, rounded, and the
// whole width when the total is 0; repainted by each report.
TEST(LiveItems, ProgressBarFillsItsShare) {
  std::string code = Quote(Plugin()) + "@Xa,@OW,{0,4}@Wu," + Show("\"\"@JO", 0) + "{1,4}@Wu," + Shot(1) +
                     "{3,4}@Wu," + Shot(2) + "{4,4}@Wu," + Shot(3) + "{5,0}@Wu," + Shot(4) +
                     "\"\"@Wu,\"2,1,4,-1\"@aH," + Shot(5) + "\"2,-1,2,-1\"@aH," + Shot(6) + "\"\"@JO@SZ@Px,@CW;";
  vtest::ProcessResult r = RunLive("bar", code);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::vector<std::string> parts = Split(r.out);
  ASSERT_EQ(parts.size(), 8u) << r.out;
  std::vector<Shot32> shots;
  for (int k = 0; k < 7; ++k) {
    shots.push_back(ReadShot(k, parts[k]));
    ASSERT_GT(shots.back().w, 0) << k << ": " << parts[k];
  }
  // The widest run of changed pixels in any row against the empty bar.
  auto filled = [&](const Shot32& s) {
    int best = 0;
    for (int y = 0; y < s.h; ++y) {
      int n = 0;
      for (int x = 0; x < s.w; ++x) n += s.rgb[y * s.w + x] != shots[0].rgb[y * s.w + x];
      best = std::max(best, n);
    }
    return best;
  };
  int quarter = filled(shots[1]), three = filled(shots[2]), whole = filled(shots[3]), none = filled(shots[4]);
  ASSERT_GT(quarter, 0);
  EXPECT_EQ(whole, none) << "total 0 fills the whole bar";
  EXPECT_EQ(quarter, (whole + 2) / 4);
  EXPECT_EQ(three, (3 * whole + 2) / 4);
  EXPECT_EQ(filled(shots[5]), quarter) << "service 2 from a plug-in";
  EXPECT_EQ(filled(shots[6]), (whole + 1) / 2) << "-1 keeps the position";
  int w = 0, h = 0;
  ASSERT_EQ(sscanf(vtest::Notation(parts[7]).c_str(), "{%d|%d}", &w, &h), 2) << vtest::Notation(parts[7]);
  EXPECT_EQ(whole, w) << "the bar is as wide as it measures";
  EXPECT_GT(h, 0);
}

// The wait window's region B with live items: the report made while it was
// prepared shows once it appears, and a report while it is shown repaints
// it; the live items look as the plain texts published the same way.
TEST(LiveItems, ShownWaitWindowRepaintsItsLiveItems) {
  std::string items = "{\"\"@UO,\"\"@WO,\"1\"@ZO}@Av", plain3 = "{\"3\",\"10\",\"b\"}@Av",
              plain4 = "{\"4\",\"10\",\"c\"}@Av";
  // The window shows 1 s after UW (timing P) at 30 %, with the live items
  // as region B's image, queued while the window was prepared.
  std::string code = Quote(Plugin()) + "@Xa,@OW,\"main\"@Wb,@TW," + Shot(0) + "{\"\",\"P\"}@UW," + items + "@Wb," +
                     "{3,10,{\"a\",\"b\"}}@Wu,1000@PT,1000@PT," + Shot(1) + "{4,10,{\"a\",\"c\"}}@Wu," + Shot(2) +
                     Show(plain3, 3) + Show(plain4, 4) + "\"\"@UW,@CW,\"end\"@Px;";
  vtest::ProcessResult r = RunLive("shown", code);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::vector<std::string> parts = Split(r.out);
  ASSERT_EQ(parts.size(), 6u) << r.out;
  std::vector<Shot32> shots;
  for (int k = 0; k < 5; ++k) {
    shots.push_back(ReadShot(k, parts[k]));
    ASSERT_GT(shots.back().w, 0) << k << ": " << parts[k];
  }
  ASSERT_TRUE(shots[1] != shots[0]) << "the wait window was not shown";
  EXPECT_TRUE(shots[1] == shots[3]) << "3, 10 and b";
  EXPECT_TRUE(shots[2] == shots[4]) << "4, 10 and c after the report";
  EXPECT_TRUE(shots[2] != shots[1]);
}

// Live items beneath a modal window go on following the reports once it
// has closed: the region keeps its live window across the modal level.
TEST(LiveItems, ItemsBeneathAModalWindowFollowReportsAfterItCloses) {
  std::string code = Quote(Plugin()) + "@Xa,@OW,{3,10}@Wu," + Show("\"\"@UO", 0) + "{200,300}@AW," +
                     Show("\"modal\"", 1) + "\"\"@AW,@TW,{47,10}@Wu," + Shot(2) + Show("\"47\"", 3) +
                     Show("\"3\"", 4) + "@CW,\"end\"@Px;";
  vtest::ProcessResult r = RunLive("beneath", code);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::vector<std::string> parts = Split(r.out);
  ASSERT_EQ(parts.size(), 6u) << r.out;
  std::vector<Shot32> shots;
  for (int k = 0; k < 5; ++k) {
    shots.push_back(ReadShot(k, parts[k]));
    ASSERT_GT(shots.back().w, 0) << k << ": " << parts[k];
  }
  EXPECT_TRUE(shots[0] == shots[4]) << "3 before the modal window";
  EXPECT_TRUE(shots[2] == shots[3]) << "47 after it closed";
}

// A progress bar is the H percentage of the main window's width (60 by
// default) and no wider than region B less 4; a marker slot after the code
// leaves the size alone.
TEST(LiveItems, ProgressBarWidthFollowsItsHCode) {
  std::string code = "@OW,\"main\"@Wb,@TW,\"b\"@DW@Px,\";\"@Px,\"\"@JO@SZ@Px,\";\"@Px,\"\"@JO@Hi@SZ@Px,\";\"@Px,"
                     "\"\"@JO@Hz@SZ@Px,\";\"@Px,\"\"@JO@Hy@SZ@Px,\";\"@Px,\"5\"@JO@SZ@Px,\";\"@Px,\"x\"@SZ@Px,@CW;";
  vtest::ProcessResult r = RunLive("barwidth", code);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::vector<std::string> parts = Split(vtest::Notation(r.out));
  ASSERT_EQ(parts.size(), 7u) << vtest::Notation(r.out);
  int bodyH = 0, bodyW = 0;
  ASSERT_EQ(sscanf(parts[0].c_str(), "{%d|%d}", &bodyH, &bodyW), 2) << parts[0];
  std::vector<int> w(6), h(6);
  for (int k = 1; k < 7; ++k) ASSERT_EQ(sscanf(parts[k].c_str(), "{%d|%d}", &w[k - 1], &h[k - 1]), 2) << parts[k];
  ASSERT_GT(bodyW, 100);
  // B fills the main window's width here.
  EXPECT_EQ(w[0], bodyW * 60 / 100);
  EXPECT_EQ(w[1], bodyW * 50 / 100);
  EXPECT_EQ(w[2], bodyW / 100);
  EXPECT_EQ(w[3], bodyW - 4) << "within B less 4";
  EXPECT_EQ(w[4], w[0]);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(h[k], h[5]) << "a text run's height";
}

// The marker slot written after JO (a 10 x 10 red picture rendered by Pi)
// is drawn centred on the fill's right end and kept inside the bar.
TEST(LiveItems, ProgressMarkerSitsAtTheFillsEnd) {
  std::string bar = "{10,10}@IO@Br@Pi@JO";
  std::string code = Quote(Plugin()) + "@Xa,@OW,{0,4}@Wu," + Show(bar, 0) + "{2,4}@Wu," + Shot(1) + "{4,4}@Wu," +
                     Shot(2) + "@CW;";
  vtest::ProcessResult r = RunLive("marker", code);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::vector<std::string> parts = Split(r.out);
  ASSERT_EQ(parts.size(), 4u) << r.out;
  struct Box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  } boxes[3];
  for (int k = 0; k < 3; ++k) {
    Shot32 s = ReadShot(k, parts[k]);
    ASSERT_GT(s.w, 0) << k << ": " << parts[k];
    for (int y = 0; y < s.h; ++y)
      for (int x = 0; x < s.w; ++x)
        if (s.rgb[y * s.w + x] == 0xFFD4D4u) {
          boxes[k].left = std::min(boxes[k].left, x);
          boxes[k].top = std::min(boxes[k].top, y);
          boxes[k].right = std::max(boxes[k].right, x + 1);
          boxes[k].bottom = std::max(boxes[k].bottom, y + 1);
        }
    ASSERT_EQ(boxes[k].right - boxes[k].left, 10) << k;
    ASSERT_EQ(boxes[k].bottom - boxes[k].top, 10) << k;
  }
  // At 0 % the marker starts at the bar's left edge, at 100 % it ends at
  // its right edge; at 50 % its centre is the fill's end.
  int left = boxes[0].left, width = boxes[2].right - left;
  ASSERT_GT(width, 20);
  EXPECT_EQ(boxes[1].left, left + (2 * width + 2) / 4 - 5);
  EXPECT_EQ(boxes[1].top, boxes[0].top);
}

}  // namespace
