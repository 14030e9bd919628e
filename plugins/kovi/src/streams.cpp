// The streams the imaging component reads and writes: files through the
// encrypted-file layer (so "KxEF\" names work like plain ones) and caller
// memory. Every method is an exception boundary: nothing may cross back into
// the platform's codecs.
#include <new>

#include "foldkeep/ztool.h"
#include "kovi.h"

namespace kovi {
namespace {

class StreamBase : public IStream {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IStream) || IsEqualIID(iid, IID_ISequentialStream)) {
      *out = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) {
      try {
        delete this;
      } catch (...) {
      }
    }
    return n;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

 protected:
  virtual ~StreamBase() = default;
  LONG refs_ = 1;
};

class FileStream final : public StreamBase {
 public:
  explicit FileStream(HANDLE file) : file_(file) {}
  HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG count, ULONG* read) override {
    try {
      DWORD got = 0;
      if (!ZToolReadFile(file_, buffer, count, &got, nullptr)) return LastErrorResult();
      if (read) *read = got;
      return S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }
  HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG count, ULONG* written) override {
    try {
      DWORD put = 0;
      if (!ZToolWriteFile(file_, buffer, count, &put, nullptr)) return LastErrorResult();
      if (written) *written = put;
      // A short write (a full disk) must not pass for success.
      return put == count ? S_OK : HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    } catch (...) {
      return E_FAIL;
    }
  }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
    try {
      DWORD method;
      switch (origin) {
        case STREAM_SEEK_SET: method = FILE_BEGIN; break;
        case STREAM_SEEK_CUR: method = FILE_CURRENT; break;
        case STREAM_SEEK_END: method = FILE_END; break;
        default: return STG_E_INVALIDFUNCTION;
      }
      LARGE_INTEGER now{};
      if (!ZToolSetFilePointerEx(file_, move, &now, method)) return LastErrorResult();
      if (position) position->QuadPart = static_cast<ULONGLONG>(now.QuadPart);
      return S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
    try {
      if (!stat) return STG_E_INVALIDPOINTER;
      ZeroMemory(stat, sizeof *stat);
      LARGE_INTEGER size{};
      if (!ZToolGetFileSizeEx(file_, &size)) return LastErrorResult();
      stat->type = STGTY_STREAM;
      stat->cbSize.QuadPart = static_cast<ULONGLONG>(size.QuadPart);
      return S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  ~FileStream() override {
    if (file_ != INVALID_HANDLE_VALUE) ZToolCloseHandle(file_);
  }
  HANDLE file_;
};

// Positions are kept as offsets from the block's start, so a counting stream
// (no block) moves the same way a writing one does.
class MemoryStream final : public StreamBase {
 public:
  MemoryStream(uint8_t* start, uint32_t* size) : start_(start), size_(size) {}
  HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG count, ULONG* read) override {
    try {
      uint64_t end = size_ ? *size_ : 0;
      ULONG n = 0;
      if (position_ < end) n = static_cast<ULONG>(end - position_ < count ? end - position_ : count);
      if (n) {
        // A counting stream has no bytes: what an encoder reads back there
        // is zeros, as on a fresh block.
        if (start_) memcpy(buffer, start_ + position_, n);
        else memset(buffer, 0, n);
      }
      position_ += n;
      if (read) *read = n;
      return S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }
  HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG count, ULONG* written) override {
    try {
      uint64_t end = position_ + count;
      if (end > 0xFFFFFFFFull) return STG_E_MEDIUMFULL;
      if (start_ && count) memcpy(start_ + position_, buffer, count);
      position_ = end;
      // The size is the highest position written: an encoder that seeks back
      // and rewrites its header does not make the data look longer.
      if (size_ && end > *size_) *size_ = static_cast<uint32_t>(end);
      if (written) *written = count;
      return S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
    try {
      int64_t base;
      switch (origin) {
        case STREAM_SEEK_SET: base = 0; break;
        case STREAM_SEEK_CUR: base = static_cast<int64_t>(position_); break;
        // From the end of the data: TIFF encoders seek there to append.
        case STREAM_SEEK_END: base = size_ ? static_cast<int64_t>(*size_) : 0; break;
        default: return STG_E_INVALIDFUNCTION;
      }
      int64_t to = base + move.QuadPart;
      if (to < 0 || to > 0xFFFFFFFFll) return STG_E_INVALIDFUNCTION;
      position_ = static_cast<uint64_t>(to);
      if (position) position->QuadPart = position_;
      return S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    ZeroMemory(stat, sizeof *stat);
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = 0x0FFFFFFF;
    return S_OK;
  }

 private:
  uint64_t position_ = 0;
  uint8_t* start_;
  uint32_t* size_;
};

}  // namespace

IStream* NewFileStream(HANDLE file) { return new (std::nothrow) FileStream(file); }
IStream* NewMemoryStream(uint8_t* start, uint32_t* size) { return new (std::nothrow) MemoryStream(start, size); }

}  // namespace kovi
