// The optional engines through the plug-in's DllLoad entry and its start:
// stand-in engine DLLs under their real file names (whole, and with one
// entry missing) loaded from given paths and from beside the plug-in.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures.h"
#include "plughost.h"
#include "process.h"

using namespace zit;

namespace {

const std::string kEngines = VORKA_ENGINES_DIR;

// Takes its argument by value and changes the copy.
std::string Win(std::string p) {
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}
std::string Engine(const std::string& file) { return Win(kEngines + "/" + file); }
std::string Broken(const std::string& file) { return Win(kEngines + "/broken/" + file); }

// Builds the plug-in's list form: byte 1 opens, byte 3 separates and byte 2 closes. An empty item
// still gets its separator, so {"PDF", ""} is a list of two.
std::string List(std::initializer_list<std::string> items) {
  std::string o = "\x01";
  bool first = true;
  for (const std::string& i : items) {
    if (!first) o += '\x03';
    o += i;
    first = false;
  }
  return o + "\x02";
}
// The length is given because a plain literal would end at its zero byte and yield an empty
// string. The tests need both: nil means no engine is loaded, while an empty answer means the
// request was refused.
const std::string kNil("\0", 1);

std::unique_ptr<vplug::PluginHost> Host(const std::string& dll) {
  std::unique_ptr<vplug::PluginHost> h(new vplug::PluginHost());
  std::string error;
  // ASSERT_TRUE cannot be used in a function that returns a value, so after a failed load the host
  // is still returned.
  EXPECT_TRUE(h->Load(dll, &error)) << error;
  return h;
}

// What a stand-in was called with: the test holds its own reference, so
// the record stays readable after the plug-in has unloaded it.
struct Calls {
  HMODULE module;
  // Loading the same path again gives the module the plug-in uses, with its reference count
  // raised, so both share one record of calls.
  explicit Calls(const std::string& path) : module(LoadLibraryA(path.c_str())) {}
  ~Calls() {
    if (module) FreeLibrary(module);
  }
  std::string get() const {
    auto f = (int(__stdcall*)(char*, int))(void*)GetProcAddress(module, "StandinCalls");
    // Zeroed, so a DLL without the StandinCalls entry yields an empty string.
    char t[1024] = {};
    if (f) f(t, sizeof t);
    return t;
  }
};

// Writes the log settings to the registry and removes them at the end of the scope. It must be
// created before the host, so that the plug-in finds them when it loads.
struct LogSettings {
  LogSettings(DWORD level, const std::string& path) {
    HKEY k;
    RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Talvorin\\ZIMAGE", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr);
    RegSetValueExA(k, "DebugLevel", 0, REG_DWORD, (const BYTE*)&level, 4);
    // The size of a REG_SZ value includes the terminating zero, hence the + 1.
    RegSetValueExA(k, "DebugLog", 0, REG_SZ, (const BYTE*)path.c_str(), DWORD(path.size() + 1));
    RegCloseKey(k);
  }
  ~LogSettings() { RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Talvorin\\ZIMAGE"); }
};

// The steps build on one another in a single host: each empty DllLoad lists the engines that the
// steps before it left loaded.
TEST(ZimageEngines, DllLoadListsLoadsAndReloadsEngines) {
  auto h = Host(vtest::ExecutableFolder() + "ZImageDLL.dll");
  auto load = [&](const std::string& v) { return h->CallByName("DllLoad", v).result; };
  EXPECT_EQ(kNil, load("")) << "no engine beside the test's plug-in";
  // Refused are a bare keyword, nil, a query for an engine that is not loaded, an empty path, an
  // unknown keyword, a missing file and a list without its closing byte.
  for (const std::string& refused :
       {std::string("ZBAR"), kNil, List({"ZBAR", "?"}), List({"PDF", "?"}), List({"OPENCV", "?"}),
        List({"PDF", ""}), List({"GIF", Engine("Kovi.dll")}), List({"ZBAR", Win(kEngines + "/none.dll")}),
        std::string("\x01ZBAR\x03?")})
    EXPECT_EQ("", load(refused)) << vplug::ToBraces(refused);

  Calls kovi(Engine("Kovi.dll"));
  std::string zbar = List({"ZBAR", Engine("libzbar-0.dll")});
  // Success is answered with the request itself.
  EXPECT_EQ(zbar, load(zbar));
  EXPECT_EQ(List({"zbar", "?"}), load(List({"zbar", "?"}))) << "keywords either case";
  EXPECT_EQ(List({"ZBAR"}), load(""));
  std::string pdf = List({"PDF", Engine("QalTool.ZEditor.PDF.dll")});
  EXPECT_EQ(pdf, load(pdf));
  std::string k = List({"Kovi", Engine("Kovi.dll")});
  EXPECT_EQ(k, load(k));
  EXPECT_EQ("KoviInit;SetLogging(0);", kovi.get());
  // The list has a fixed order and not that of loading, which was ZBAR, PDF, Kovi.
  EXPECT_EQ(List({"PDF", "Kovi", "ZBAR"}), load(""));

  // A reload unloads first: from a DLL that lacks an entry the engine is off.
  EXPECT_EQ("", load(List({"ZBAR", Broken("libzbar-0.dll")})));
  EXPECT_EQ("", load(List({"Kovi", Broken("Kovi.dll")})));
  // KoviCleanup on the first DLL proves that the old engine was shut down although the new one
  // could not be used.
  EXPECT_EQ("KoviInit;SetLogging(0);KoviCleanup;", kovi.get());
  // A bound PDF writer stays; an unbound one is not bound from a broken DLL.
  std::string brokenPdf = List({"PDF", Broken("QalTool.ZEditor.PDF.dll")});
  EXPECT_EQ(brokenPdf, load(brokenPdf));
  EXPECT_EQ(List({"PDF"}), load(""));

  // The face finder answers its settings.
  Calls face(Engine("ZOpenCV.dll"));
  std::string f = Engine("ZOpenCV.dll");
  // The items after the path are the minimum face size and the OpenCL switch. The answer leaves
  // out what is not in force: "0", "0" comes back as "0" alone, and without settings only the path
  // returns.
  EXPECT_EQ(List({f, "25", "1"}), load(List({"OPENCV", f, "25", "1"})));
  EXPECT_EQ("SetLogging(0);SetMinSize(25);UseOpenCL(1);", face.get());
  EXPECT_EQ(List({f, "0"}), load(List({"OPENCV", f, "0", "0"})));
  EXPECT_EQ(List({f, "100"}), load(List({"OPENCV", f, "250"}))) << "cut to 100";
  EXPECT_EQ(List({f}), load(List({"OPENCV", f})));
  EXPECT_EQ(List({f}), load(List({"OPENCV", "?"})));
  EXPECT_EQ(List({"PDF", "OPENCV"}), load(""));
  // Each of these also leaves the engine unloaded, which is why the list afterwards has only PDF.
  for (const std::string& bad : {List({"OPENCV", Broken("ZOpenCV.dll")}), List({"OPENCV", f, "x"}),
                                 List({"OPENCV", f, "1", "1", "extra"})})
    EXPECT_EQ("", load(bad)) << vplug::ToBraces(bad);
  EXPECT_EQ(List({"PDF"}), load(""));
}

TEST(ZimageEngines, InfoLoadsEnginesInAdvancedModeOnly) {
  auto h = Host(vtest::ExecutableFolder() + "ZImageDLL.dll");
  auto info = [&](const std::string& v) { return h->Call('I', v).result; };
  std::string pdf = List({"PDF", Engine("QalTool.ZEditor.PDF.dll")});
  const std::string rectangle = List({"0", "0", "0", "0"});
  EXPECT_EQ(rectangle, info(pdf)) << "basic mode: the gesture rectangle";
  EXPECT_EQ(kNil, h->CallByName("DllLoad", "").result);
  // "A" switches to advanced mode. Before it, Info answers an engine list with the rectangle and
  // loads nothing, as the nil from DllLoad shows.
  ASSERT_EQ("A", info("A"));
  EXPECT_EQ(pdf, info(pdf));
  std::string k = List({"Kovi", Engine("Kovi.dll")});
  EXPECT_EQ(k, info(k));
  EXPECT_EQ("", info(List({"Kovi", Broken("Kovi.dll")}))) << "unloaded, then not loaded";
  // Info knows the PDF, Kovi and OPENCV lists only, so a ZBAR list gets the rectangle even in
  // advanced mode.
  EXPECT_EQ(rectangle, info(List({"ZBAR", Engine("libzbar-0.dll")}))) << "no engine list of Info";
  std::string f = Engine("ZOpenCV.dll");
  EXPECT_EQ(List({f, "25", "1"}), info(List({"OPENCV", f, "25", "1"})));
  EXPECT_EQ(List({f, "25", "1"}), info(List({"OPENCV", "?"})));
  EXPECT_EQ(List({"PDF", "OPENCV"}), h->CallByName("DllLoad", "").result);
}

// A copy of the plug-in with engines beside it: Kovi and the face finder
// come up with it, and the log says which.
TEST(ZimageEngines, EnginesBesideThePlugInStartWithIt) {
  // The copy gets its own folder because the plug-in looks for engines beside itself, and the
  // test's own folder must stay without any.
  std::string folder = TempDir() + "with_engines\\";
  CreateDirectoryA(folder.c_str(), nullptr);
  ASSERT_TRUE(CopyFileA((vtest::ExecutableFolder() + "ZImageDLL.dll").c_str(), (folder + "ZImageDLL.dll").c_str(), FALSE));
  for (const char* file : {"Kovi.dll", "ZOpenCV.dll"})
    ASSERT_TRUE(CopyFileA(Engine(file).c_str(), (folder + file).c_str(), FALSE)) << file;
  std::string log = TempDir() + "engines.log";
  DeleteFileA(log.c_str());
  {
    // Declared before the host, so it is destroyed after it: the plug-in unloads, and writes its
    // last lines, while the settings still exist. The log is read only after this scope, since it
    // must contain the unload message.
    LogSettings s(1, log);
    auto h = Host(folder + "ZImageDLL.dll");
    Calls kovi(folder + "Kovi.dll");
    EXPECT_EQ(List({"Kovi", "OPENCV"}), h->CallByName("DllLoad", "").result);
    EXPECT_EQ(List({folder + "ZOpenCV.dll"}), h->CallByName("DllLoad", List({"OPENCV", "?"})).result);
    EXPECT_EQ("KoviInit;SetLogging(1);", kovi.get()) << "told that logging is on";
  }
  std::string text = ReadBytes(log);
  EXPECT_NE(std::string::npos, text.find("Message: ZImageDLL Version 2.24.0.0 x86 Running with Kovi 1.14.0.0"));
  EXPECT_NE(std::string::npos, text.find("Warning: Could not find CreateDIBforFrameEx in Kovi.dll."));
  EXPECT_NE(std::string::npos,
            text.find("Message: ZIMAGE: Loaded ZOPENCV version 4.5.1 with default minimum face area without OpenCL."));
  EXPECT_NE(std::string::npos, text.find("Message: ZIMAGE: Unloaded OPENCV"));

  // Without engines beside it the plug-in says so and runs on.
  std::string plain = TempDir() + "without.log";
  DeleteFileA(plain.c_str());
  {
    LogSettings s(1, plain);
    auto h = Host(vtest::ExecutableFolder() + "ZImageDLL.dll");
    EXPECT_EQ(kNil, h->CallByName("DllLoad", "").result);
  }
  text = ReadBytes(plain);
  EXPECT_NE(std::string::npos, text.find("Message: ZImageDLL Version 2.24.0.0 x86 Running without Kovi \r\n"));
  EXPECT_NE(std::string::npos, text.find("Message: ZIMAGE: Failed to load OPENCV"));
}

}  // namespace
