// A second process with its own library copy, driven by the tests.
//   write <path> <text>      create (CREATE_ALWAYS), write, close
//   read <path>              print the file's content
//   hold <event> [<path> <text>]  start, optionally create a file, signal
//                            "<event>.ready", wait for <event>, clean up
//   edition                  print workstation or server
//   stress <path> <first> <count> <stride> [<size>]  records of <size> bytes
//                            (256 unless given) k = first + i*stride
//   delete <path>            delete the file through the library
//   trace <src> <dst>        with the trace on, copy src to dst
//   monitor                  print the parent's monitor handle (0 when none)
//   holdopen <event> <path> <text> <out>  as hold, keeping the new file's
//                            handle open; its value goes into <out>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foldkeep/ztool.h"

namespace {
int WriteText(const wchar_t* path, const wchar_t* text) {
  HANDLE h = ZToolCreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 10;
  std::string bytes;
  for (const wchar_t* p = text; *p; ++p) bytes += char(*p);
  DWORD put = 0;
  BOOL ok = ZToolWriteFile(h, bytes.data(), DWORD(bytes.size()), &put, nullptr);
  ZToolCloseHandle(h);
  return ok && put == bytes.size() ? 0 : 11;
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::wstring cmd = argv[1];
  if (cmd == L"edition") {
    OSVERSIONINFOEXA v{};
    v.dwOSVersionInfoSize = sizeof(v);
    GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&v));
    fputs(v.wProductType == VER_NT_WORKSTATION ? "workstation" : "server", stdout);
    return 0;
  }
  if (!ZToolInitialize(0)) return 3;
  int rc = 0;
  if (cmd == L"write" && argc >= 4) {
    rc = WriteText(argv[2], argv[3]);
  } else if (cmd == L"read" && argc >= 3) {
    HANDLE h = ZToolCreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      rc = 20;
    } else {
      char buf[4096];
      DWORD got = 0;
      while (ZToolReadFile(h, buf, sizeof(buf), &got, nullptr) && got) fwrite(buf, 1, got, stdout);
      ZToolCloseHandle(h);
    }
  } else if (cmd == L"hold" && argc >= 3) {
    if (argc >= 5) rc = WriteText(argv[3], argv[4]);
    std::wstring ready = std::wstring(argv[2]) + L".ready";
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, argv[2]);
    HANDLE r = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
    SetEvent(r);
    WaitForSingleObject(go, 120000);
    CloseHandle(r);
    CloseHandle(go);
  } else if (cmd == L"stress" && argc >= 6) {
    HANDLE h = ZToolCreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      rc = 30;
    } else {
      int first = _wtoi(argv[3]), count = _wtoi(argv[4]), stride = _wtoi(argv[5]);
      int size = argc >= 7 ? _wtoi(argv[6]) : 256;
      if (size <= 0) size = 256;
      std::vector<unsigned char> rec(size);
      for (int i = 0; i < count && rc == 0; ++i) {
        int k = first + i * stride;
        for (int j = 0; j < size; ++j) rec[j] = (unsigned char)(k * 7 + j);
        LARGE_INTEGER at;
        at.QuadPart = int64_t(k) * size;
        DWORD put = 0;
        if (!ZToolSetFilePointerEx(h, at, nullptr, FILE_BEGIN) ||
            !ZToolWriteFile(h, rec.data(), DWORD(size), &put, nullptr) || put != DWORD(size))
          rc = 31;
      }
      ZToolCloseHandle(h);
    }
  } else if (cmd == L"holdopen" && argc >= 6) {
    HANDLE h = ZToolCreateFileW(argv[3], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string bytes;
    for (const wchar_t* p = argv[4]; *p; ++p) bytes += char(*p);
    DWORD put = 0;
    if (h == INVALID_HANDLE_VALUE || !ZToolWriteFile(h, bytes.data(), DWORD(bytes.size()), &put, nullptr))
      rc = 50;
    FILE* out = _wfopen(argv[5], L"w");
    if (out) {
      fprintf(out, "%lu", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h)));
      fclose(out);
    }
    std::wstring ready = std::wstring(argv[2]) + L".ready";
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, argv[2]);
    HANDLE r = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
    SetEvent(r);
    WaitForSingleObject(go, 120000);
    CloseHandle(r);
    CloseHandle(go);
    // The handle may have been taken over and closed here by the taker.
    ZToolCloseHandle(h);
  } else if (cmd == L"trace" && argc >= 4) {
    ZToolInitialize(1);
    rc = ZToolCopyFileW(argv[2], argv[3], FALSE) ? 0 : 60;
  } else if (cmd == L"monitor") {
    printf("%lu", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(FKPFindProcessWindows())));
  } else if (cmd == L"delete" && argc >= 3) {
    rc = ZToolDeleteFileW(argv[2]) ? 0 : 40;
  } else {
    rc = 2;
  }
  ZToolCleanup();
  fflush(stdout);
  return rc;
}
