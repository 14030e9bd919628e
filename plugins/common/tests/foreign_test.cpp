// Foreign calls through the test host: our own DLL of stdcall and cdecl
// functions with 0 to 16 arguments, pointer arguments written back, pointer
// results, and user32.
#include <windows.h>

#include <gtest/gtest.h>

#include "brace.h"
#include "process.h"

using ct::B;
using ct::Show;

namespace {

// Each test starts with a fresh host in which vcforeign.dll is loaded under the name f.
// LoadLibrary and DefineFunction answer with the command itself on success and with nothing on
// failure, which is what SetUp and Define compare against.
class CommonForeign : public testing::Test {
 protected:
  void SetUp() override {
    h_.reset(new ct::Host);
    std::string load = "{LoadLibrary|{f|" + vtest::ExecutableFolder() + "vcforeign.dll}}";
    ASSERT_EQ(h_->C(load), Show(B(load)));
  }
  std::string C(const std::string& c) { return h_->C(c); }
  void Define(const std::string& args) {
    std::string d = "{DefineFunction|{f|" + args + "}}";
    ASSERT_EQ(C(d), Show(B(d))) << d;
  }
  std::unique_ptr<ct::Host> h_;
};

// Each argument is multiplied by its position, so swapped or shifted arguments change the sum. For
// n = 2 the values are 42 and 79, the sum is 42 + 2 * 79 = 200, and StdSum2 must answer 1200,
// CSum2 2200.
TEST_F(CommonForeign, BothConventionsWithZeroToSixteenArguments) {
  for (int n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16}) {
    std::string types = "{", args = "{";
    uint32_t sum = 0;
    for (int i = 1; i <= n; ++i) {
      uint32_t v = (uint32_t)(i * 37 + 5);
      sum += (uint32_t)i * v;
      // Alternating spellings show that type names are matched without regard to case.
      types += std::string(i > 1 ? "|" : "") + (i % 2 ? "uinteger" : "Integer");
      args += std::string(i > 1 ? "|" : "") + std::to_string(v);
    }
    types += "}";
    args += "}";
    for (const char* conv : {"StdSum", "CSum"}) {
      std::string fn = conv + std::to_string(n);
      // The fourth element asks for write-back, which adds the argument list as a third element of
      // the answer. These arguments are plain values, so they must return unchanged.
      Define(fn + "|UINTEGER|" + types + "|wb");
      uint32_t want = (conv[0] == 'S' ? 1000 : 2000) + sum;
      std::string back = args;
      EXPECT_EQ(C("{InvokeFunction|{f|" + fn + "|" + args + "}}"), "{1|" + std::to_string(want) + "|" + back + "}")
          << fn;
    }
  }
  // A function declared with none is called without a third element.
  Define("StdSum0|UINTEGER");
  EXPECT_EQ(C("{InvokeFunction|{f|StdSum0}}"), "{1|1000}");
  // An empty argument list and a missing one mean the same for a function without parameters.
  EXPECT_EQ(C("{InvokeFunction|{f|StdSum0|{}}}"), "{1|1000}");
}

// A cdecl caller removes the arguments itself. Leaving five 4-byte arguments behind would lose 20
// bytes a call, 200000 over the loop. The stdcall function, which removes its own, is mixed in at
// every hundredth round.
TEST_F(CommonForeign, CdeclCallsLeaveTheStackBalanced) {
  Define("CSum5|uinteger|{uinteger|uinteger|uinteger|uinteger|uinteger}");
  Define("StdSum5|uinteger|{uinteger|uinteger|uinteger|uinteger|uinteger}");
  for (int i = 0; i < 10000; ++i) {
    std::string a = std::to_string(i);
    // The position weights 1 to 5 add up to 15, so i = 10 gives 2150.
    std::string want = std::to_string(2000 + 15 * i);
    ASSERT_EQ(C("{InvokeFunction|{f|CSum5|{" + a + "|" + a + "|" + a + "|" + a + "|" + a + "}}}"), "{1|" + want + "}")
        << i;
    if (i % 100 == 0) {
      ASSERT_EQ(C("{InvokeFunction|{f|StdSum5|{" + a + "|" + a + "|" + a + "|" + a + "|" + a + "}}}"),
                "{1|" + std::to_string(1000 + 15 * i) + "}");
    }
  }
}

TEST_F(CommonForeign, PointerArgumentsResultsAndWindows) {
  Define("AddToInt|INTEGER|{integerp|uinteger}|yes");
  // The 40 is passed by address; the function's addition shows up both as the result and in the
  // written-back argument.
  EXPECT_EQ(C("{InvokeFunction|{f|AddToInt|{40|2}}}"), "{1|42|{42|2}}");
  Define("AddToInt|INTEGER|{integerp|uinteger}");  // redefined without write-back
  EXPECT_EQ(C("{InvokeFunction|{f|AddToInt|{40|2}}}"), "{1|42}");
  Define("IncrementByte|UINTEGER|{bytep}|yes");
  // The byte wraps from 255 to 0 and must not carry into a wider value.
  EXPECT_EQ(C("{InvokeFunction|{f|IncrementByte|{255}}}"), "{1|0|{0}}");
  Define("NegateShort|UINTEGER|{shortp}|yes");
  // The result is -5 as 16 bits, 65531. The written-back short is sign-extended to 32 bits first
  // and so reads 4294967291.
  EXPECT_EQ(C("{InvokeFunction|{f|NegateShort|{5}}}"), "{1|65531|{4294967291}}");
  Define("Upcase|STRING|{string}|yes");
  EXPECT_EQ(C("{InvokeFunction|{f|Upcase|{abc}}}"), "{1|ABC|{ABC}}");
  Define("BytePointer|BYTEP");
  // A byte behind a result pointer is widened without sign, so 200 stays 200; the short below is
  // widened with sign, and -2 becomes 4294967294.
  EXPECT_EQ(C("{InvokeFunction|{f|BytePointer}}"), "{1|200}");
  Define("ShortPointer|SHORTP");
  EXPECT_EQ(C("{InvokeFunction|{f|ShortPointer}}"), "{1|4294967294}");
  Define("IntPointer|INTEGERP");
  EXPECT_EQ(C("{InvokeFunction|{f|IntPointer}}"), "{1|123456}");
  Define("TextPointer|string");
  EXPECT_EQ(C("{InvokeFunction|{f|TextPointer}}"), "{1|static text}");
  // A NULL result is an empty element, not a read at address 0.
  for (const char* t : {"BYTEP", "SHORTP", "INTEGERP", "STRING"}) {
    Define(std::string("NullPointer|") + t);
    EXPECT_EQ(C("{InvokeFunction|{f|NullPointer}}"), "{1|}") << t;
  }
  Define("LowWord|VOID|{uinteger}");
  // A VOID function still reports success with 1, followed by an empty element.
  EXPECT_EQ(C("{InvokeFunction|{f|LowWord|{70000}}}"), "{1|}");
  // The runtime's main window, whatever the element holds.
  std::string window = std::to_string(h_->host->envBlock().mainWindow);
  ASSERT_NE(window, "0");
  Define("EchoWindow|UINTEGER|{hwnd}|yes");
  EXPECT_EQ(C("{InvokeFunction|{f|EchoWindow|{not a number}}}"), "{1|" + window + "|{" + window + "}}");
}

// A failed InvokeFunction answers an empty first element and then the reason. The counting
// function in the DLL shows whether a refused call got through anyway.
TEST_F(CommonForeign, FailuresCallNothing) {
  EXPECT_EQ(C("{InvokeFunction|{zz|Nope}}"), "{|library not found (zz)}");
  EXPECT_EQ(C("{InvokeFunction|{f|Nope|{}}}"), "{|function not found (Nope)}");
  EXPECT_EQ(C("{DefineFunction|{f|Nope|INTEGER|{}}}"), "");  // not exported
  EXPECT_EQ(C("{DefineFunction|{zz|StdSum0|INTEGER}}"), "");
  Define("StdSum2|UINTEGER|{uinteger|uinteger}");
  EXPECT_EQ(C("{InvokeFunction|{f|StdSum2|{1|2|3}}}"), "{|wrong number of supplied arguments}");
  EXPECT_EQ(C("{InvokeFunction|{f|StdSum2}}"), "{|wrong number of supplied arguments}");
  // An unknown type passes at definition and is refused when the function is invoked.
  Define("Counted|UINTEGER|{uinteger|float}");
  EXPECT_EQ(C("{InvokeFunction|{f|Counted|{1|2}}}"), "{|unknown argument type}");
  Define("CountSoFar|UINTEGER");
  // Still 0: the refused call above never entered the function, and the first accepted one below
  // answers 1.
  EXPECT_EQ(C("{InvokeFunction|{f|CountSoFar}}"), "{1|0}");
  Define("Counted|UINTEGER|{uinteger|uinteger}");
  EXPECT_EQ(C("{InvokeFunction|{f|Counted|{1|2}}}"), "{1|1}");
  EXPECT_EQ(C("{FreeLibrary|{f}}"), "{FreeLibrary|{f}}");
  EXPECT_EQ(C("{FreeLibrary|{f}}"), "");
  // Freeing the library also ends the use of functions defined in it, and the library is what gets
  // reported as missing.
  EXPECT_EQ(C("{InvokeFunction|{f|Counted|{1|2}}}"), "{|library not found (f)}");
}

// kernel32 by full path and ntdll by bare name are refused just like a file that does not exist,
// while user32 loads.
TEST_F(CommonForeign, SystemLibraries) {
  EXPECT_EQ(C("{LoadLibrary|{k|C:\\Windows\\System32\\kernel32.dll}}"), "");
  EXPECT_EQ(C("{LoadLibrary|{n|ntdll.dll}}"), "");
  EXPECT_EQ(C("{LoadLibrary|{x|no_such_library_here.dll}}"), "");
  EXPECT_EQ(C("{LoadLibrary|{u|user32.dll}}"), "{LoadLibrary|{u|user32.dll}}");
  EXPECT_EQ(C("{DefineFunction|{u|MessageBeep|INTEGER|{uinteger}}}"), "{DefineFunction|{u|MessageBeep|INTEGER|{uinteger}}}");
  // What user32 answers when called directly, the verb answers too.
  BOOL queued = MessageBeep(0);
  EXPECT_EQ(C("{InvokeFunction|{u|MessageBeep|{0}}}"), "{1|" + std::to_string(queued) + "}");
  EXPECT_EQ(C("{InvokeFunction|{u|Nope|{}}}"), "{|function not found (Nope)}");
}

}  // namespace
