/*
 * Answers host name, address, echo, environment and client name queries through the Windows APIs.
 * Values are byte strings in which 0x01 opens a list, 0x03 separates its elements, 0x02 closes it
 * and a lone 0x00 is nil. The built-ins wrap the caller's buffer in Answer and clear it first, so
 * an early return leaves the empty value; failed list lookups in AN and HN answer nil instead.
 * Functions that need Winsock hold a SocketLibrary object until they return. GetClientNameText
 * falls back on GetSessionInfoText.
 */
#include "net/net_queries.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>
#include <wtsapi32.h>

#include <cstring>

#include "eval/raise.h"
#include "io_failure.h"
#include "session/session_info.h"
#include "values/decimal.h"

namespace vorka {

namespace {

constexpr uint32_t kHostNameLimit = 256;     // AN's host, terminator included
constexpr uint32_t kOwnHostLimit = 1024;     // HN's own host
constexpr uint32_t kAnsweredNameLimit = 1025;
constexpr uint32_t kIpv6TextLimit = 46;
constexpr uint32_t kEchoReplySize = 1024;
constexpr uint32_t kEnvironmentValueLimit = 32767;

// Appends to the answer buffer; a buffer that cannot grow raises error 72
// as every answer buffer does.
struct Answer {
  ReserveBuffer* buffer;
  void Clear() { buffer->used = 0; }
  void Put(const void* bytes, uint32_t n) {
    // Without this test, adding nothing to an empty buffer would ask ReserveBufferSpace for size
    // 0, which frees the block.
    if (!n) return;
    ReserveBufferSpace(buffer, buffer->used + n, 0);
    std::memcpy(static_cast<uint8_t*>(buffer->block) + buffer->used, bytes, n);
    buffer->used += n;
  }
  void Byte(uint8_t b) { Put(&b, 1); }
  void Text(const char* s) { Put(s, static_cast<uint32_t>(std::strlen(s))); }
  // Closes a list whose elements were each followed by 0x03.
  void CloseList() {
    uint8_t* b = static_cast<uint8_t*>(buffer->block);
    // With elements, the last separator becomes the closer: 01 a 03 turns into 01 a 02. An empty
    // list holds only 01 and gets 02 appended.
    if (buffer->used > 1 && b[buffer->used - 1] == 0x03) b[buffer->used - 1] = 0x02;
    else Byte(0x02);
  }
};

void AnswerNil(Answer* a) {
  a->Clear();
  a->Byte(0x00);
}

// The socket library for the length of one built-in.
struct SocketLibrary {
  // WSACleanup must pair with a successful startup, hence the flag.
  bool ok;
  SocketLibrary() {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 0), &data) == 0;
  }
  ~SocketLibrary() {
    if (ok) WSACleanup();
  }
};

// The bytes as a zero-terminated text of at most limit - 1 bytes; false
// when they do not fit.
bool CopyName(const uint8_t* p, uint32_t n, char* out, uint32_t limit, bool dropQuotes) {
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (dropQuotes && p[i] == '"') continue;
    // One byte is kept for the terminator, so a limit of 256 takes 255 bytes; dropped quotes do
    // not count.
    if (k + 1 >= limit) return false;
    out[k++] = static_cast<char>(p[i]);
  }
  out[k] = 0;
  return true;
}

void PutDottedAddress(Answer* a, const uint8_t* address) {
  uint8_t text[16];
  uint8_t* o = text;
  for (int i = 0; i < 4; ++i) {
    if (i) *o++ = '.';
    o = EmitDecimal(address[i], o);
  }
  a->Put(text, static_cast<uint32_t>(o - text));
}

void AnswerNumber(Answer* a, uint32_t n) {
  uint8_t text[12];
  a->Put(text, static_cast<uint32_t>(EmitDecimal(n, text) - text));
}

}  // namespace

void FunAN(const uint8_t* value, uint32_t length, ReserveBuffer* buffer) {
  Answer a{buffer};
  a.Clear();
  bool all, own;
  const uint8_t* host = value;
  uint32_t hostLength = length;
  // The argument's form picks host and answer. Empty means this machine, one address; plain text
  // names a host, one address; nil or the empty list means this machine, all addresses; a list
  // with a name wants all addresses of that host. For 01 s r v 02, length 5, the host starts at
  // value + 1 and has 3 bytes.
  if (length == 0) {
    own = true, all = false;
  } else if (value[0] > 0x01) {
    own = false, all = false;
  } else if (value[0] == 0x00 || length < 3) {
    own = true, all = true;
  } else {
    own = false, all = true;
    host = value + 1;
    hostLength = length - 2;
  }
  char name[kHostNameLimit];
  SocketLibrary sockets;
  bool named = sockets.ok && (own ? gethostname(name, sizeof name) == 0
                                  : CopyName(host, hostLength, name, sizeof name, true));
  // The hostent belongs to Winsock: it is not freed here and must be read before `sockets` goes
  // out of scope.
  hostent* h = named ? gethostbyname(name) : nullptr;
  if (!h || h->h_addrtype != AF_INET || h->h_length != 4) {
    if (all) AnswerNil(&a);
    return;
  }
  if (!all) {
    if (h->h_addr_list[0]) PutDottedAddress(&a, reinterpret_cast<const uint8_t*>(h->h_addr_list[0]));
    return;
  }
  a.Byte(0x01);
  for (char** p = h->h_addr_list; *p; ++p) {
    PutDottedAddress(&a, reinterpret_cast<const uint8_t*>(*p));
    a.Byte(0x03);
  }
  a.CloseList();
}

void FunHN(const uint8_t* value, uint32_t length, ReserveBuffer* buffer) {
  Answer a{buffer};
  a.Clear();
  char name[kOwnHostLimit];
  SocketLibrary sockets;
  bool named = sockets.ok && (length == 0 ? gethostname(name, sizeof name) == 0
                                          : CopyName(value, length, name, sizeof name, false));
  addrinfo* results = nullptr;
  // A failed lookup answers nil, whereas a host known only by IPv4 addresses gets past this and
  // answers the empty list 01 02.
  if (!named || getaddrinfo(name, nullptr, nullptr, &results) != 0) return AnswerNil(&a);
  a.Byte(0x01);
  // The platform answers each address once per socket type; each is listed
  // once.
  for (addrinfo* r = results; r; r = r->ai_next) {
    if (r->ai_family != AF_INET6) continue;
    const in6_addr& address = reinterpret_cast<sockaddr_in6*>(r->ai_addr)->sin6_addr;
    bool seen = false;
    // Looks back over the results already passed instead of keeping a separate set; with A, A, B
    // the second A meets the first and is skipped.
    for (addrinfo* q = results; q != r && !seen; q = q->ai_next)
      seen = q->ai_family == AF_INET6 &&
             std::memcmp(&reinterpret_cast<sockaddr_in6*>(q->ai_addr)->sin6_addr, &address, sizeof address) == 0;
    if (seen) continue;
    char text[kIpv6TextLimit];
    if (!inet_ntop(AF_INET6, const_cast<in6_addr*>(&address), text, sizeof text)) continue;
    a.Text(text);
    a.Byte(0x03);
  }
  freeaddrinfo(results);
  a.CloseList();
}

void FunIN(const uint8_t* value, uint32_t length, ReserveBuffer* buffer) {
  Answer a{buffer};
  a.Clear();
  BeginIoBuiltin("IN");
  if (length == 0) return;
  char text[64];
  if (!CopyName(value, length, text, sizeof text, false)) return;
  SocketLibrary sockets;
  if (!sockets.ok) return;
  sockaddr_storage address = {};
  int size;
  // The family goes by the length alone.
  if (length < 16) {
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    if (inet_pton(AF_INET, text, &v4->sin_addr) != 1) return;
    size = sizeof *v4;
  } else {
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, text, &v6->sin6_addr) != 1) return;
    size = sizeof *v6;
  }
  char host[kAnsweredNameLimit];
  // NI_NAMEREQD makes an address without a name fail instead of coming back as digits, and
  // NI_NOFQDN shortens local names to the host part.
  int rc = getnameinfo(reinterpret_cast<sockaddr*>(&address), size, host, sizeof host, nullptr, 0,
                       NI_NOFQDN | NI_NAMEREQD);
  if (rc != 0) {
    // Of the failures in this function only this one goes to AddIoFailure. The return code stands
    // in when the socket error is 0.
    int error = WSAGetLastError();
    AddIoFailure(kIoLookupFailed, static_cast<uint32_t>(error ? error : rc));
    return;
  }
  a.Text(host);
}

void FunEN(const uint8_t* value, uint32_t length, ReserveBuffer* buffer) {
  Answer a{buffer};
  a.Clear();
  // Exactly {a.b.c.d|timeout}.
  if (length < 5 || value[0] != 0x01 || value[length - 1] != 0x02) return;
  const uint8_t* end = value + length - 1;
  const uint8_t* p = value + 1;
  const uint8_t* bar = static_cast<const uint8_t*>(std::memchr(p, 0x03, end - p));
  if (!bar) return;
  // A mark other than the found separator would mean a nested list or a third element.
  for (const uint8_t* q = p; q < end; ++q)
    if (q != bar && (*q == 0x01 || *q == 0x02 || *q == 0x03)) return;
  uint8_t address[4];
  for (int i = 0; i < 4; ++i) {
    address[i] = ParseDecimalByte(&p, bar);
    while (p < bar && *p != '.') ++p;  // what follows the digits counts for nothing
    // The first three numbers must be followed by a dot and the fourth by the separator, so 1.2.3
    // and 1.2.3.4.5 are both refused.
    if (i < 3) {
      if (p == bar) return;
      ++p;
    } else if (p != bar) {
      return;
    }
  }
  uint32_t timeout = ParseDecimal(bar + 1, end);
  HANDLE icmp = IcmpCreateFile();
  if (icmp == INVALID_HANDLE_VALUE) return;
  // The low 16 bits of the process id serve as the payload, and the reply must bring the same two
  // bytes back.
  uint16_t payload = static_cast<uint16_t>(GetCurrentProcessId());
  alignas(8) uint8_t reply[kEchoReplySize];
  IPAddr destination;
  // The four bytes are already in network order, so they are copied without swapping.
  std::memcpy(&destination, address, 4);
  DWORD replies = IcmpSendEcho(icmp, destination, &payload, sizeof payload, nullptr, reply, sizeof reply, timeout);
  IcmpCloseHandle(icmp);
  if (replies == 0) return;
  // An unreachable-host reply carries no data: only a real echo counts.
  const ICMP_ECHO_REPLY* first = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply);
  if (first->Status != IP_SUCCESS || first->DataSize < sizeof payload || !first->Data) return;
  if (std::memcmp(first->Data, &payload, sizeof payload) != 0) return;
  // A round trip under a millisecond answers 0, which stays distinct from the empty value of a
  // failure.
  AnswerNumber(&a, first->RoundTripTime);
}

void FunGe(const uint8_t* value, uint32_t length, ReserveBuffer* buffer) {
  Answer a{buffer};
  a.Clear();
  if (length == 0) return;
  // Lists are refused; a lone 0x00 asks for the names of all variables, and other text for the
  // value of that variable.
  if (value[0] == 0x01) RaiseError(4);
  if (length == 1 && value[0] == 0x00) {
    char* block = GetEnvironmentStringsA();
    if (!block) return;
    a.Byte(0x01);
    for (const char* e = block; *e; e += std::strlen(e) + 1) {
      // Entries of no name ("=C:=C:\") are the platform's folders per drive.
      const char* eq = std::strchr(e, '=');
      uint32_t n = eq ? static_cast<uint32_t>(eq - e) : static_cast<uint32_t>(std::strlen(e));
      if (n == 0) continue;
      a.Put(e, n);
      a.Byte(0x03);
    }
    FreeEnvironmentStringsA(block);
    a.CloseList();
    return;
  }
  char name[kEnvironmentValueLimit + 1];
  if (!CopyName(value, length, name, sizeof name, false)) return;
  // The platform writes straight into the buffer, so the space is reserved up front. A request of
  // 32767 rounds to 32768 both on first allocation and on growth.
  ReserveBufferSpace(buffer, kEnvironmentValueLimit, 0);
  DWORD n = GetEnvironmentVariableA(name, static_cast<char*>(buffer->block), kEnvironmentValueLimit);
  // A length at or above the buffer is the size needed, not bytes read.
  buffer->used = n < kEnvironmentValueLimit ? n : 0;
}

void FunOe(const uint8_t* value, uint32_t length, ReserveBuffer* buffer) {
  Answer a{buffer};
  a.Clear();
  if (length < 3 || value[0] != 0x01 || value[length - 1] != 0x02) RaiseError(4);
  const uint8_t* end = value + length - 1;
  const uint8_t* p = value + 1;
  const uint8_t* bar = p;
  while (bar < end && *bar > 0x1F) ++bar;
  if (bar == end || *bar != 0x03) RaiseError(4);
  const uint8_t* v = bar + 1;
  // 01 A 03 00 02 removes A, while 01 A 03 02 has no value bytes and sets it to an empty text.
  bool remove = end - v == 1 && *v == 0x00;
  if (!remove)
    for (const uint8_t* q = v; q < end; ++q)
      if (*q <= 0x1F) RaiseError(4);
  char name[kEnvironmentValueLimit + 1];
  // The argument checks that raise come first, so a raise there cannot leave this block unfreed.
  char* text = static_cast<char*>(LocalAlloc(LMEM_FIXED, end - v + 1));
  if (!text || !CopyName(p, static_cast<uint32_t>(bar - p), name, sizeof name, false)) {
    if (text) LocalFree(text);
    return;
  }
  std::memcpy(text, v, end - v);
  text[end - v] = 0;
  BOOL ok = SetEnvironmentVariableA(name, remove ? nullptr : text);
  LocalFree(text);
  if (ok) a.Put(value, length);
}

uint32_t GetSessionInfoText(uint8_t* out, uint32_t capacity) {
  char* name = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSClientName, &name, &bytes))
    return 0;
  uint32_t n = 0;
  if (name) {
    // strnlen stops at the reported byte count even without a terminator, and longer names are cut
    // to the capacity.
    n = static_cast<uint32_t>(strnlen(name, bytes));
    if (n > capacity) n = capacity;
    std::memcpy(out, name, n);
    WTSFreeMemory(name);
  }
  return n;
}

void GetClientNameText(const uint8_t*, uint32_t, ReserveBuffer* buffer) {
  Answer a{buffer};
  a.Clear();
  char name[kAnsweredNameLimit];
  int32_t n = SIIsClientName(name, sizeof name);
  if (n > 0) {
    // Only the sign of n matters; the length is measured in the text and bounded by the buffer.
    a.Put(name, static_cast<uint32_t>(strnlen(name, sizeof name)));
    return;
  }
  uint8_t session[kAnsweredNameLimit];
  a.Put(session, GetSessionInfoText(session, sizeof session));
}

}  // namespace vorka
