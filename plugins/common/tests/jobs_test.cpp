// Jobs, named mutexes and printers through the test host, with a job program
// of our own and a second host process for the mutexes.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winspool.h>

#include <gtest/gtest.h>

#include <thread>

#include "brace.h"
#include "common.h"
#include "process.h"

using ct::B;
using ct::Show;

namespace {

std::string JobLine(const std::string& event) {
  return "\"" + vtest::ExecutableFolder() + "vcjob.exe\" " + event;
}

void Signal(const std::string& event) {
  HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, event.c_str());
  ASSERT_NE(e, nullptr) << event;
  SetEvent(e);
  CloseHandle(e);
}

// Polls a command until it answers `want`, for at most ten seconds.
bool Eventually(ct::Host& h, const std::string& command, const std::string& want) {
  for (int i = 0; i < 200; ++i) {
    if (h.C(command) == want) return true;
    Sleep(50);
  }
  return false;
}

bool EventExists(const std::string& name) {
  HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
  if (e) CloseHandle(e);
  return e != nullptr;
}

TEST(CommonJobs, StartQueryFocusAndForget) {
  ct::Host h;
  std::string ev = ct::UniqueName("vcjob_a");
  std::string create = "{CreateJob|{j|" + JobLine(ev) + "}}";
  EXPECT_EQ(h.C(create), Show(B(create)));
  EXPECT_EQ(h.C("{QueryJob|{j}}"), "1");
  // The job's window comes up a little later: it is shown and brought forward.
  EXPECT_TRUE(Eventually(h, "{SetFocusJob|{j}}", "{SetFocusJob|{j}}"));
  HWND w = FindWindowA("VcJobWindow", ev.c_str());
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(IsWindowVisible(w));
  ASSERT_TRUE(Eventually(h, "{QueryJob|{j}}", "1"));
  Signal(ev);
  // "0" once when it has ended, then the job is forgotten.
  EXPECT_TRUE(Eventually(h, "{QueryJob|{j}}", "0"));
  EXPECT_EQ(h.C("{QueryJob|{j}}"), "");
  EXPECT_EQ(h.C("{SetFocusJob|{j}}"), "");
  EXPECT_EQ(h.C("{TerminateJob|{j}}"), "");
  EXPECT_EQ(h.C("{CloseJob|{j}}"), "");
  EXPECT_EQ(h.C("{CreateJob|{bad|Z:\\no\\such\\program.exe}}"), "");
  EXPECT_EQ(h.C("{QueryJob|{bad}}"), "");
}

TEST(CommonJobs, TerminateReplaceAndClose) {
  ct::Host h;
  std::string first = ct::UniqueName("vcjob_b"), second = ct::UniqueName("vcjob_c");
  ASSERT_NE(h.C("{CreateJob|{k|" + JobLine(first) + "}}"), "");
  ASSERT_NE(h.C("{CreateJob|{k|" + JobLine(second) + "}}"), "");  // replaces the record
  for (int i = 0; i < 100 && !(EventExists(first) && EventExists(second)); ++i) Sleep(50);
  EXPECT_EQ(h.C("{TerminateJob|{k}}"), Show(B("{TerminateJob|{k}}")));
  EXPECT_EQ(h.C("{QueryJob|{k}}"), "");
  // The second process was the one terminated; the first still runs.
  for (int i = 0; i < 100 && EventExists(second); ++i) Sleep(50);
  EXPECT_FALSE(EventExists(second));
  EXPECT_TRUE(EventExists(first));
  Signal(first);
  // CloseJob forgets the job and leaves the process running.
  std::string third = ct::UniqueName("vcjob_d");
  ASSERT_NE(h.C("{CreateJob|{m|" + JobLine(third) + "}}"), "");
  for (int i = 0; i < 100 && !EventExists(third); ++i) Sleep(50);
  EXPECT_EQ(h.C("{CloseJob|{m}}"), Show(B("{CloseJob|{m}}")));
  EXPECT_EQ(h.C("{QueryJob|{m}}"), "");
  EXPECT_TRUE(EventExists(third));
  Signal(third);
  // Clean-up closes the handles of jobs still known; the processes go on.
  std::string fourth = ct::UniqueName("vcjob_e");
  ASSERT_NE(h.C("{CreateJob|{n|" + JobLine(fourth) + "}}"), "");
  for (int i = 0; i < 100 && !EventExists(fourth); ++i) Sleep(50);
  h.host->Unload();
  EXPECT_TRUE(EventExists(fourth));
  Signal(fourth);
}

std::string Hex(const std::string& brace) { return vplug::ToHex(B(brace)); }

std::string HostLine(const std::vector<std::string>& commands) {
  std::string line = vtest::QuoteArgument(vtest::ExecutableFolder() + "vplughost.exe") + " " +
                     vtest::QuoteArgument(ct::CommonDll());
  for (const std::string& c : commands) line += " C=" + Hex(c);
  return line;
}

std::string OtherProcess(const std::vector<std::string>& commands) {
  vtest::ProcessOptions o;
  o.commandLine = HostLine(commands);
  o.timeoutMs = 20000;
  vtest::ProcessResult r = vtest::RunProcess(o);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timedOut);
  return r.out;
}

bool MutexExists(const std::string& name) {
  HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
  if (m) CloseHandle(m);
  return m != nullptr;
}

TEST(CommonMutexes, NamesAccessListAndRelease) {
  ct::Host h;
  std::string base = ct::UniqueName("m");
  std::string h1 = h.C("{AcquireMutex|{" + base + "\\b}}");
  ASSERT_NE(h1, "");
  EXPECT_TRUE(MutexExists("Global\\" + base + "/b"));
  std::string h2 = h.C("{AcquireMutex|{" + base + "/b}}");
  ASSERT_NE(h2, "");
  EXPECT_TRUE(MutexExists("Global\\" + base + "//b"));
  // Created with an access list for every authenticated user, waiting and
  // releasing only (Wine stores the list but does not enforce it).
  HANDLE m = OpenMutexA(READ_CONTROL | SYNCHRONIZE, FALSE, ("Global\\" + base + "/b").c_str());
  ASSERT_NE(m, nullptr);
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(GetSecurityInfo(m, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
            (DWORD)ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr) << "a NULL access list would grant everything";
  EXPECT_EQ(dacl->AceCount, 1);
  ACCESS_ALLOWED_ACE* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, (void**)&ace));
  EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(ace->Mask, (DWORD)(SYNCHRONIZE | MUTEX_MODIFY_STATE));
  PSID users = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA("AU", &users));
  EXPECT_TRUE(EqualSid((PSID)&ace->SidStart, users));
  LocalFree(users);
  LocalFree(sd);
  CloseHandle(m);
  // Only handles obtained here are released; the answer is element 1.
  EXPECT_EQ(h.C("{ReleaseMutex|{12345}}"), "");
  EXPECT_EQ(h.C("{ReleaseMutex|{" + h1 + "}}"), "{" + h1 + "}");
  EXPECT_EQ(h.C("{ReleaseMutex|{" + h1 + "}}"), "");
  EXPECT_EQ(h.C("{ReleaseMutex|{" + h2 + "}}"), "{" + h2 + "}");
  EXPECT_EQ(h.C("{GetLastError}"), "");
  // Long names are cut where the system's limit for names (MAX_PATH - 1
  // characters with "Global\\") would be passed.
  std::string longName(300, '/');
  std::string h3 = h.C("{AcquireMutex|{" + longName + "}}");
  ASSERT_NE(h3, "");
  EXPECT_TRUE(MutexExists("Global\\" + std::string(252, '/')));
  EXPECT_FALSE(MutexExists("Global\\" + std::string(251, '/')));
}

TEST(CommonMutexes, ExclusionTimeOutAndWaiting) {
  ct::Host h;
  std::string name = ct::UniqueName("mx");
  std::string held = h.C("{AcquireMutex|{" + name + "}}");
  ASSERT_NE(held, "");
  // Another process gives up after its time-out.
  std::string out = OtherProcess({"{AcquireMutex|{" + name + "|500}}"});
  EXPECT_NE(out.find("call C answer 0 result \r\n"), std::string::npos) << out;
  // Without a time-out it waits until this one releases.
  std::string waited;
  std::thread other([&] { waited = OtherProcess({"{AcquireMutex|{" + name + "}}"}); });
  Sleep(700);
  EXPECT_TRUE(waited.empty()) << "the other process did not wait";
  EXPECT_NE(h.C("{ReleaseMutex|{" + held + "}}"), "");
  other.join();
  EXPECT_EQ(waited.find("call C answer 0 "), std::string::npos) << waited;
  EXPECT_NE(waited.find("call C answer "), std::string::npos) << waited;
}

TEST(CommonMutexes, AbandonedByAKilledHolderAndReleasedAtCleanUp) {
  for (int round = 0; round < 3; ++round) {
  std::string name = ct::UniqueName("ma"), block = ct::UniqueName("mb");
  {
    ct::Host h;
    std::string b = h.C("{AcquireMutex|{" + block + "}}");
    ASSERT_NE(b, "");
    // The other process takes the first mutex, then waits for one held here,
    // and is killed while it holds the first.
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::string line = HostLine({"{AcquireMutex|{" + name + "}}", "{AcquireMutex|{" + block + "}}"});
    std::vector<char> mutableLine(line.begin(), line.end());
    mutableLine.push_back(0);
    ASSERT_TRUE(CreateProcessA(nullptr, mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    for (int i = 0; i < 200 && !MutexExists("Global\\" + name); ++i) Sleep(25);
    Sleep(300);
    TerminateProcess(pi.hProcess, 9);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    // An abandoned mutex counts as obtained.
    std::string a = h.C("{AcquireMutex|{" + name + "|3000}}");
    EXPECT_NE(a, "");
    // Left held: clean-up releases both.
  }
  std::string out = OtherProcess({"{AcquireMutex|{" + name + "|500}}", "{AcquireMutex|{" + block + "|500}}"});
  EXPECT_EQ(out.find("call C answer 0 "), std::string::npos) << round << ": " << out;
  }
}

TEST(CommonPrinters, ListAndConfigAsTheSystemReportsThem) {
  ct::Host h;
  DWORD needed = 0, count = 0;
  EnumPrintersA(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 4, nullptr, 0, &needed, &count);
  std::vector<BYTE> buf(needed ? needed : 1);
  bool listed = needed && EnumPrintersA(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 4, buf.data(),
                                        needed, &needed, &count) && count;
  vplug::CallResult r = h.Raw(B("{EnumPrinters}"));
  if (!listed) {
    EXPECT_EQ(r.answer, 1u);
    EXPECT_EQ(Show(r.result), "~");
  } else {
    char device[512];
    GetProfileStringA("windows", "device", ",,,", device, sizeof device);
    std::string def = std::string(device).substr(0, std::string(device).find(','));
    const PRINTER_INFO_4A* p = (const PRINTER_INFO_4A*)buf.data();
    std::string want = "{";
    for (DWORD i = 0; i < count; ++i) {
      if (i) want += "|";
      std::string name = p[i].pPrinterName;
      want += "{" + name + "|" + (name == def ? "1" : "") + "|" +
              ((p[i].Attributes & PRINTER_ATTRIBUTE_LOCAL) ? "1" : "") + "}";
      std::string config = h.C("{QueryPrinterConfig|{" + name + "}}");
      EXPECT_TRUE(config == "{|{SU}}" || config == "{|{S}}" || config == "{|{DV}}" || config == "{|{DH}}")
          << name << ": " << config;
    }
    EXPECT_EQ(Show(r.result), want + "}");
  }
  EXPECT_EQ(h.C("{QueryPrinterConfig|{}}"), "{no printer specified}");
  EXPECT_EQ(h.C("{QueryPrinterConfig}"), "{no printer specified}");
  EXPECT_EQ(h.C("{QueryPrinterConfig|{No Such Printer " + ct::UniqueName("p") + "}}"), "{unable to open printer}");
}

TEST(CommonPrinters, DuplexCodes) {
  EXPECT_EQ(Show(common::DuplexAnswer(false, 2)), "{|{SU}}");
  EXPECT_EQ(Show(common::DuplexAnswer(true, DMDUP_SIMPLEX)), "{|{S}}");
  EXPECT_EQ(Show(common::DuplexAnswer(true, DMDUP_VERTICAL)), "{|{DV}}");
  EXPECT_EQ(Show(common::DuplexAnswer(true, DMDUP_HORIZONTAL)), "{|{DH}}");
  EXPECT_EQ(Show(common::DuplexAnswer(true, 7)), "{unknown dmDuplex}");
}

}  // namespace
