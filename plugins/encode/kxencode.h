// Public interface of KxEncode.dll: coder classes, the flat buffer interface
// and the list interface. The flat functions are stdcall and exported by name;
// the C++ classes carry GCC's name mangling and bind only from this toolchain.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifndef __stdcall
#define __stdcall __attribute__((__stdcall__))
#endif

extern "C" {

typedef enum KxEncode_Encoding {
  KxEncode_Json = 0,
  KxEncode_Base64 = 1,
  KxEncode_Url = 2,
  KxEncode_HtmlChars = 3,
  KxEncode_Deflate = 4
} KxEncode_Encoding;

// UTC time of a report, laid out as the platform's SYSTEMTIME.
typedef struct KxEncode_Time {
  uint16_t year, month, dayOfWeek, day, hour, minute, second, milliseconds;
} KxEncode_Time;

typedef void(__stdcall* KxEncode_LoggingCallback)(int level, const char* module,
                                                  const char* function, int line,
                                                  const KxEncode_Time* time, const char* text);

// Error codes (KxEncodeError); texts live in the DLL's message table.
enum {
  KxEncodeError_MalformedList = 0xC0021000u,
  KxEncodeError_MalformedJson = 0xC0021001u,
  KxEncodeError_DataStackExceeded = 0xC0021002u,
  KxEncodeError_DataStackReserve = 0xC0021003u,
  KxEncodeError_UnknownEncoder = 0xC0021004u,
  KxEncodeError_StateStackOverflow = 0xC0021005u,
  KxEncodeError_JsonEncode = 0xC0021006u,
  KxEncodeError_JsonDecode = 0xC0021007u,
  KxEncodeError_DataStackCommit = 0xC0021008u
};

uint32_t __stdcall KxEncode_JXEncode(uint8_t* buffer, uint32_t length);
uint32_t __stdcall KxEncode_JXDecode(uint8_t* buffer, uint32_t length);
uint32_t __stdcall KxEncode_JXGetlastError(uint8_t* buffer, uint32_t length);
uint32_t __stdcall KxEncode_GetLastError(void);
uint32_t __stdcall KxEncode_GetMaxEncoding(void);
int __stdcall KxEncode_SetLogLevel(int level);
KxEncode_LoggingCallback __stdcall KxEncode_SetLoggingCallback(KxEncode_LoggingCallback cb);

uint32_t __stdcall KxEncode_Encode(const KxEncode_Encoding* ids, uint32_t count,
                                   const uint8_t* data, uint32_t length, uint8_t** result);
uint32_t __stdcall KxEncode_Decode(const KxEncode_Encoding* ids, uint32_t count,
                                   const uint8_t* data, uint32_t length, uint8_t** result);
void __stdcall KxEncode_Free(void* buffer);
}

namespace KxEncode {

struct OutBuf;
struct json_common_impl;

class Encoder {
 public:
  Encoder();
  Encoder(const Encoder&);
  Encoder& operator=(const Encoder&);
  virtual ~Encoder();
  virtual bool encode(const uint8_t* in, size_t len, uint8_t* out, size_t& outLen) = 0;
  virtual KxEncode_Encoding type() const = 0;
};

class Decoder {
 public:
  Decoder();
  Decoder(const Decoder&);
  Decoder& operator=(const Decoder&);
  virtual ~Decoder();
  virtual bool decode(const uint8_t* in, size_t len, uint8_t* out, size_t& outLen) = 0;
  virtual KxEncode_Encoding type() const = 0;
};

#define KXENCODE_DECLARE_CODER(Name)                                              \
  class Name : public Encoder, public Decoder {                                   \
   public:                                                                        \
    Name();                                                                       \
    Name(const Name&);                                                            \
    Name& operator=(const Name&);                                                 \
    ~Name() override;                                                             \
    bool encode(const uint8_t* in, size_t len, uint8_t* out, size_t& outLen) override; \
    bool decode(const uint8_t* in, size_t len, uint8_t* out, size_t& outLen) override; \
    KxEncode_Encoding type() const override;                                      \
    bool encodeInto(const uint8_t* in, size_t len, OutBuf& out);                  \
    bool decodeInto(const uint8_t* in, size_t len, OutBuf& out);

KXENCODE_DECLARE_CODER(Base64Coder)
};
KXENCODE_DECLARE_CODER(UrlCoder)
};
KXENCODE_DECLARE_CODER(HtmlCoder)
};
KXENCODE_DECLARE_CODER(DeflateCoder)
};
KXENCODE_DECLARE_CODER(JsonCoder)
 private:
  json_common_impl* context_;
};
#undef KXENCODE_DECLARE_CODER

// The calling thread's data stack.
void DataStackInit();  // throws "KxEncode Fatal Exception" when it cannot commit
void DataStackShrink();
uint8_t* GetDataStackBeg();
uint8_t* GetDataStackEnd();

}  // namespace KxEncode
