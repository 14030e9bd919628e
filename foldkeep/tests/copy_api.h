// What the test DLLs hand out: the entry points of their own library copy.
#pragma once
#include <windows.h>

#include <cstdint>

struct FkCopyApi {
  int (*initialize)(int);
  int (*cleanup)(void);
  HANDLE (*createFileW)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL (*readFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL (*writeFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL (*setFilePointerEx)(HANDLE, LARGE_INTEGER, PLARGE_INTEGER, DWORD);
  BOOL (*getFileSizeEx)(HANDLE, PLARGE_INTEGER);
  BOOL (*closeHandle)(HANDLE);
  int (*isKxEFHandle)(HANDLE);
  int (*isKxEFFileW)(LPCWSTR);
  DWORD (*managerThreadId)(void);
  uint32_t (*generation)(void);
};

typedef const FkCopyApi* (*FkGetCopyApiFn)(void);
