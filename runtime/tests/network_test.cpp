// Host, network and environment queries in a real runtime. Every expected
// answer is computed here, at test time, from the same platform calls the
// runtime makes: names and addresses depend on the machine.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vorka_program.h"

namespace {

// Keeps Winsock started for one scope. Startups are counted per process, so each helper can hold
// its own without ending another's.
struct Sockets {
  Sockets() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 0), &d);
  }
  ~Sockets() { WSACleanup(); }
};

// The bytes are in network order, so the first is the leftmost number. The cast to unsigned
// matters where char is signed: byte 0xC0 must print as 192, not -64.
std::string Dotted(const char* a) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(a);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

// Writes items in the runtime's list notation: a and b give {a|b}. A single empty item gives {}.
std::string List(const std::vector<std::string>& items) {
  std::string s = "{";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? "|" : "") + items[i];
  return s + "}";
}

// What AN answers for a host: the first address, or every address.
std::string ExpectedAN(const std::string& host, bool all) {
  // Must outlive the lookups below. The hostent belongs to Winsock, so its addresses are turned
  // into strings before this goes out of scope.
  Sockets s;
  std::string name = host;
  // An empty name asks about this machine. Failure is nil when every address was wanted and empty
  // when one was.
  if (name.empty()) {
    char own[256];
    if (gethostname(own, sizeof own) != 0) return all ? "~" : "\r\n";
    name = own;
  }
  hostent* h = gethostbyname(name.c_str());
  if (!h) return all ? "~" : "\r\n";
  if (!all) return h->h_addr_list[0] ? Dotted(h->h_addr_list[0]) : "\r\n";
  std::vector<std::string> items;
  // The address list ends with a null pointer, and gethostbyname gives IPv4 only, so each entry
  // has the four bytes that Dotted reads.
  for (char** p = h->h_addr_list; *p; ++p) items.push_back(Dotted(*p));
  if (items.empty()) items.push_back("");
  return List(items);
}

// What HN answers: the host's IPv6 addresses in the platform's order, without repeats. A failed
// lookup is nil, while a host that has only IPv4 addresses gives {}.
std::string ExpectedHN(const std::string& host) {
  Sockets s;
  std::string name = host;
  if (name.empty()) {
    char own[1024];
    if (gethostname(own, sizeof own) != 0) return "~";
    name = own;
  }
  addrinfo* r = nullptr;
  // With no hints the platform returns every family and may repeat an address for each socket
  // type, hence the family filter and the search for repeats below.
  if (getaddrinfo(name.c_str(), nullptr, nullptr, &r) != 0) return "~";
  std::vector<std::string> items;
  for (addrinfo* q = r; q; q = q->ai_next) {
    if (q->ai_family != AF_INET6) continue;
    // Room for the longest IPv6 text, 45 characters with an IPv4 tail, and its terminator.
    char text[46];
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(q->ai_addr)->sin6_addr, text, sizeof text);
    bool seen = false;
    for (const auto& i : items) seen = seen || i == text;
    if (!seen) items.push_back(text);
  }
  freeaddrinfo(r);
  if (items.empty()) items.push_back("");
  return List(items);
}

// IN's answer and the failure record Zo shows after it.
std::string ExpectedIN(const std::string& text, int family) {
  Sockets s;
  // Large enough and aligned for either address family, so one getnameinfo call serves both
  // branches.
  sockaddr_storage a = {};
  int size;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    // Text that is no address gives an empty answer and leaves no failure record, unlike a lookup
    // that fails.
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) != 1) return "\r\n;\r\n";
    size = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    v6->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) != 1) return "\r\n;\r\n";
    size = sizeof *v6;
  }
  char host[1025];
  // NI_NAMEREQD makes an address without a name an error; otherwise its digits would come back as
  // if they were a name.
  int rc = getnameinfo(reinterpret_cast<sockaddr*>(&a), size, host, sizeof host, nullptr, 0, NI_NOFQDN | NI_NAMEREQD);
  if (rc != 0) {
    // Read before another call can change it, with rc used if it is zero. Error 11001 would give
    // {IN|9|11001}.
    int e = WSAGetLastError();
    return "\r\n;{IN|9|" + std::to_string(e ? e : rc) + "}";
  }
  return std::string(host) + ";\r\n";
}

// Runs a program that is expected to end cleanly. It returns a value, so it can use only EXPECT
// checks, and a caller gets the result even after one has failed.
vtest::ProcessResult RunProgram(const std::string& name, const std::string& code, const std::string& tail = "",
                         const std::vector<std::string>& environment = {}) {
  std::string codeset = vtest::PackMember0("vorka_net_" + name, code);
  EXPECT_FALSE(codeset.empty());
  vtest::ProcessResult r = vtest::RunVorka(codeset, tail, environment);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  return r;
}

// Splits at semicolons and keeps empty pieces, so n semicolons give n + 1 parts. The programs
// print ";" between answers, which works as long as no answer contains one.
std::vector<std::string> Parts(const std::string& out) {
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    size_t semi = out.find(';', at);
    parts.push_back(out.substr(at, semi - at));
    if (semi == std::string::npos) return parts;
    at = semi + 1;
  }
}

const std::string kLongName(300, 'a');

// Plain text asks for one address; a list or a nil asks for all of them. The program prints ten
// answers in the order of p[0] to p[9].
TEST(NetworkInRuntime, AddressesOfHostNames) {
  vtest::ProcessResult r = RunProgram(
      "an", "@AN@Px,\";\"@Px,\"\\x00\"@AN@Px,\";\"@Px,{\"\"}@AN@Px,\";\"@Px,\"localhost\"@AN@Px,\";\"@Px,"
            "{\"localhost\"}@AN@Px,\";\"@Px,{\"x\"}@AN@Px,\";\"@Px,\"no-such-host.invalid\"@AN@Px,\";\"@Px,"
            "{\"no-such-host.invalid\"}@AN@Px,\";\"@Px,\"" + kLongName + "\"@AN@Px,\";\"@Px,{\"" + kLongName +
            "\"}@AN@Px;");
  std::vector<std::string> p = Parts(vtest::Notation(r.out));
  // Stops here on a wrong count, because the indexes below would read past the end.
  ASSERT_EQ(p.size(), 10u) << vtest::Notation(r.out);
  EXPECT_EQ(p[0], ExpectedAN("", false));
  EXPECT_EQ(p[1], ExpectedAN("", true));
  EXPECT_EQ(p[2], ExpectedAN("", true));  // {""}: a list of fewer than three bytes
  EXPECT_EQ(p[3], ExpectedAN("localhost", false));
  // A fixed value beside the computed one, so that a mistake shared by helper and runtime still
  // shows.
  EXPECT_EQ(p[3], "127.0.0.1");
  EXPECT_EQ(p[4], ExpectedAN("localhost", true));
  EXPECT_EQ(p[5], ExpectedAN("x", true));  // {x} names the host x
  // The top-level name "invalid" is reserved and never resolves, so these answers can be written
  // out.
  EXPECT_EQ(p[6], "\r\n");
  EXPECT_EQ(p[7], "~");
  // A name longer than the name buffer is no host.
  EXPECT_EQ(p[8], "\r\n");
  EXPECT_EQ(p[9], "~");
}

TEST(NetworkInRuntime, DoubleQuotesInAHostNameAreDropped) {
  // The command-line tail is the first working value, quotes and all.
  vtest::ProcessResult r = RunProgram("an_quoted", "@AN@Px;", " \"local\"host\"");
  EXPECT_EQ(r.out, ExpectedAN("localhost", false));
  EXPECT_EQ(r.out, "127.0.0.1");
}

TEST(NetworkInRuntime, Ipv6AddressesOfHostNames) {
  vtest::ProcessResult r = RunProgram("hn", "\"\"@HN@Px,\";\"@Px,\"localhost\"@HN@Px,\";\"@Px,\"::1\"@HN@Px,\";\"@Px,"
                                     "\"no-such-host.invalid\"@HN@Px;");
  std::vector<std::string> p = Parts(vtest::Notation(r.out));
  ASSERT_EQ(p.size(), 4u) << vtest::Notation(r.out);
  EXPECT_EQ(p[0], ExpectedHN(""));
  EXPECT_EQ(p[1], ExpectedHN("localhost"));
  EXPECT_EQ(p[2], ExpectedHN("::1"));
  EXPECT_EQ(p[2], "{::1}");  // listed once, though the platform answers it per socket type
  EXPECT_EQ(p[3], "~");
}

TEST(NetworkInRuntime, NamesOfAddresses) {
  // The same address as ::1, long enough to be taken as IPv6.
  const char* kLongLoopback = "0000:0000:0000:0000:0000:0000:0000:0001";
  vtest::ProcessResult r = RunProgram("in", "\"127.0.0.1\"@IN@Px,\";\"@Px,@Zo@Px,\";\"@Px,\"::1\"@IN@Px,\";\"@Px,@Zo@Px,\";\"@Px,\"" +
                                         std::string(kLongLoopback) + "\"@IN@Px,\";\"@Px,@Zo@Px,\";\"@Px,"
                                         "\"1.2.3\"@IN@Px,\";\"@Px,@Zo@Px,\";\"@Px,\"192.0.2.222\"@IN@Px,\";\"@Px,"
                                         "@Zo@Px,\";\"@Px,\"\"@IN@Px;");
  std::string out = vtest::Notation(r.out);
  // Follows the program's order, with two pieces for each address, the name and then Zo. The last
  // query, an empty text, prints no Zo after it.
  std::string expected = ExpectedIN("127.0.0.1", AF_INET) + ";" +
                         // Three bytes: parsed as IPv4, which it is not.
                         "\r\n;\r\n;" + ExpectedIN(kLongLoopback, AF_INET6) + ";" + "\r\n;\r\n;" +
                         ExpectedIN("192.0.2.222", AF_INET) + ";\r\n";
  EXPECT_EQ(out, expected);
  // Nine letters, the semicolon and the \r that begins an empty Zo answer: the name was found and
  // no failure was recorded.
  EXPECT_EQ(out.substr(0, 11), "localhost;\r");
}

// One echo as the runtime sends it; "" when no echo of the payload came.
std::string Echo(const char* address, DWORD timeout, bool* replied) {
  // Without a handle the function leaves *replied untouched, so the caller has to initialise it.
  HANDLE h = IcmpCreateFile();
  if (h == INVALID_HANDLE_VALUE) return "";
  uint16_t payload = 0x1234;
  // Read below as an ICMP_ECHO_REPLY, which contains pointers, hence the alignment. The echoed
  // data lands in the same buffer.
  alignas(8) unsigned char reply[1024];
  IPAddr to;
  inet_pton(AF_INET, address, &to);
  DWORD n = IcmpSendEcho(h, to, &payload, sizeof payload, nullptr, reply, sizeof reply, timeout);
  IcmpCloseHandle(h);
  auto* first = reinterpret_cast<ICMP_ECHO_REPLY*>(reply);
  *replied = n > 0;
  // The order matters: with no reply the buffer was never filled, and the data may be compared
  // only once its size is known to cover two bytes. An unreachable-host reply ends here too, with
  // *replied already true.
  if (n == 0 || first->Status != IP_SUCCESS || first->DataSize < 2 || memcmp(first->Data, &payload, 2) != 0) return "";
  return "echo";
}

// Tells a round-trip time from an empty answer. A time of 0 counts as a reply.
bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

TEST(NetworkInRuntime, EchoRoundTrips) {
  bool replied = false;
  // Where the platform cannot echo even to the loopback, the runtime cannot either, so the test is
  // skipped.
  if (Echo("127.0.0.1", 1000, &replied).empty())
    GTEST_SKIP() << "no ICMP echo from 127.0.0.1 here (the platform's echo needs raw sockets)";
  // 300 is taken modulo 256: the request goes to 127.0.0.44, which the
  // loopback answers.
  std::string loop44 = Echo("127.0.0.44", 1000, &replied);
  // 0.0.0.0 gets no reply at all; an unreachable-host reply (off this
  // subnet) comes with no data.
  std::string none = Echo("0.0.0.0", 300, &replied);
  // Must come before the next Echo, which overwrites the flag.
  EXPECT_FALSE(replied);
  // Whether this address answers depends on the network, so the runtime is compared with this
  // probe and not with a fixed result.
  std::string off = Echo("203.0.113.7", 300, &replied);
  vtest::ProcessResult r = RunProgram(
      "en", "{\"127.0.0.1\",\"1000\"}@EN@Px,\";\"@Px,{\"127.0.0.300\",\"1000\"}@EN@Px,\";\"@Px,{\"0.0.0.0\",\"300\"}@EN@Px,"
            "\";\"@Px,{\"203.0.113.7\",\"300\"}@EN@Px,\";\"@Px,{\"127.0.0.1\"}@EN@Px,\";\"@Px,"
            "{\"127.0.0\",\"100\"}@EN@Px,\";\"@Px,\"127.0.0.1\"@EN@Px,\";\"@Px,{\"127.0.0.1.5\",\"100\"}@EN@Px;");
  std::vector<std::string> p = Parts(r.out);
  ASSERT_EQ(p.size(), 8u) << vtest::Notation(r.out);
  EXPECT_TRUE(AllDigits(p[0])) << p[0];
  EXPECT_EQ(AllDigits(p[1]), !loop44.empty()) << p[1];
  EXPECT_EQ(p[2], "\r\n");  // no answer: empty, not 0
  EXPECT_EQ(AllDigits(p[3]), !off.empty()) << p[3];
  // In order: no timeout, three address parts, plain text in place of a list, and five address
  // parts.
  for (size_t i = 4; i < 8; ++i) EXPECT_EQ(p[i], "\r\n") << i;  // not the layout {a.b.c.d|timeout}
}

TEST(NetworkInRuntime, EnvironmentVariables) {
  // The steps build on each other: a variable is set, read, removed with a nil and read again,
  // then another is set to empty text. The names are listed last, so they show the state after all
  // the changes.
  vtest::ProcessResult r = RunProgram(
      "env",
      "\"VORKA_NET_GIVEN\"@Ge@Px,\";\"@Px,\"VORKA_NET_UNSET\"@Ge@Px,\";\"@Px,{\"VORKA_NET_NEW\",\"abc\"}@Oe@Px,\";\"@Px,"
      "\"VORKA_NET_NEW\"@Ge@Px,\";\"@Px,{\"VORKA_NET_NEW\",\"\\x00\"}@Oe@Px,\";\"@Px,\"VORKA_NET_NEW\"@Ge@Px,\";\"@Px,"
      "{\"VORKA_NET_EMPTY\",\"\"}@Oe@Px,\";\"@Px,\"VORKA_NET_EMPTY\"@Ge@Px,\";\"@Px,{\"a=b\",\"c\"}@Oe@Px,\";\"@Px,"
      "\"\"@Ge@Px,\";\"@Px,{\"=X:\",\"X:\"}@Oe,\"\\x00\"@Ge@Px;",
      "", {"VORKA_NET_GIVEN=given value"});
  std::vector<std::string> p = Parts(vtest::Notation(r.out));
  ASSERT_EQ(p.size(), 11u) << vtest::Notation(r.out);
  EXPECT_EQ(p[0], "given value");
  EXPECT_EQ(p[1], "\r\n");
  // Oe answers its own argument when it succeeds, which sets it apart from the empty answer of the
  // refused name below.
  EXPECT_EQ(p[2], "{VORKA_NET_NEW|abc}");
  EXPECT_EQ(p[3], "abc");
  EXPECT_EQ(p[4], "{VORKA_NET_NEW|~}");
  EXPECT_EQ(p[5], "\r\n");
  EXPECT_EQ(p[6], "{VORKA_NET_EMPTY|}");
  // Reads the same as a variable that is not set. Only the list of names shows that this one
  // exists.
  EXPECT_EQ(p[7], "\r\n");
  EXPECT_EQ(p[8], "\r\n");  // refused by the platform: a name holding "="
  EXPECT_EQ(p[9], "\r\n");
  // The names, in the block's order, never a per-drive "=" entry.
  const std::string& names = p[10];
  // Guards front and back, which need a string that is not empty.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.front(), '{');
  EXPECT_EQ(names.back(), '}');
  // The bars on both sides demand the exact name, standing neither first nor last in the list.
  EXPECT_NE(names.find("|VORKA_NET_GIVEN|"), std::string::npos) << names;
  EXPECT_NE(names.find("VORKA_NET_EMPTY"), std::string::npos) << names;
  EXPECT_EQ(names.find("VORKA_NET_NEW"), std::string::npos) << names;
  // An "=" entry could stand first, after the brace, or later, after a bar, so both places are
  // checked. The last check rules out an empty name between two others.
  EXPECT_EQ(names.find("{="), std::string::npos) << names;
  EXPECT_EQ(names.find("|="), std::string::npos) << names;
  EXPECT_EQ(names.find("||"), std::string::npos) << names;
}

// Malformed Ge and Oe arguments raise error 4: the restarted run shows the
// number in the fault-module list.
class MalformedEnvironmentArgument : public ::testing::TestWithParam<const char*> {};

TEST_P(MalformedEnvironmentArgument, RaisesError4) {
  std::string codeset =
      vtest::PackMember0("vorka_net_error4", std::string("1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px,") + GetParam() + ";");
  // Calls RunVorka directly because RunProgram would also demand exit code 0.
  vtest::ProcessResult r = vtest::RunVorka(codeset);
  ASSERT_FALSE(r.timedOut);
  // Keeps the text through the second bar: {0}| from the first run and {4}| from the restarted
  // one. Output with fewer bars is cut to nothing and fails.
  EXPECT_EQ(r.out.substr(0, r.out.find('|', r.out.find('|') + 1) + 1), "{0}|{4}|") << r.out.substr(0, 80);
}

// Ge refuses a list. Oe needs exactly two plain elements, so one, three, a nested name, a nested
// value and bare text are all refused.
INSTANTIATE_TEST_SUITE_P(Forms, MalformedEnvironmentArgument,
                         ::testing::Values("{\"X\"}@Ge", "{\"X\"}@Oe", "{\"X\",\"a\",\"b\"}@Oe", "{{\"X\"},\"a\"}@Oe",
                                           "{\"X\",{\"a\"}}@Oe", "\"X\"@Oe"));

}  // namespace
