// The common plug-in's verbs as ratios against references measured in the
// same run, at 10x steps of input size:
// - PatternFind of a literal at the end of the text and PatternSub of one
//   byte by another, against a plain memchr/memcmp search and a copy loop;
//   PatternGlobalMatch of "%d+" against std::regex "[0-9]+" iterated;
// - store puts and gets through the verbs against the same B-tree calls made
//   directly;
// - JsonDecode and JsonEncode through the verbs against KxEncode's flat
//   interface called directly.
// A ratio of 2.0 means twice the reference's time.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "kxencode.h"
#include "store_btree.h"
#include "vorka/plugin_abi.h"

namespace {

double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return (double)c.QuadPart / (double)f.QuadPart;
}

// Keeps the smallest time of `runs` calls. With one run it is a plain timing, which suits steps
// that change state and cannot be repeated alike.
template <class F>
double Best(int runs, F f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    double t = Now();
    f();
    t = Now() - t;
    if (t < best) best = t;
  }
  return best;
}

// Null until main has loaded the plug-in; the benchmarks must run after that.
VorkaDllCommandFn gDispatch = nullptr;
// Holds the command on the way in and the result on the way out. Each verb overwrites it, so a
// result has to be copied before the next call.
std::vector<uint8_t> gBuffer;

// One verb through the plug-in's letter C; the command is built in place.
uint32_t Verb(const std::string& command) {
  // Three times the command plus 64 bytes leaves room for results longer than the command: 100
  // bytes get at least 364. The buffer never shrinks.
  if (gBuffer.size() < command.size() * 3 + 64) gBuffer.resize(command.size() * 3 + 64);
  memcpy(gBuffer.data(), command.data(), command.size());
  gBuffer[command.size()] = 0;
  // Returns the result's length, which callers use to read the result from the start of gBuffer.
  return gDispatch(gBuffer.data(), (uint32_t)command.size());
}

// Turns readable { } | into the list bytes 1, 2 and 3. It converts every such character, so data
// that may contain them, such as JSON, is joined on outside the call.
std::string L(const std::string& s) {
  std::string o;
  for (char c : s) o.push_back(c == '{' ? '\x01' : c == '}' ? '\x02' : c == '|' ? '\x03' : c);
  return o;
}

std::string Text(size_t n) {
  std::string t;
  t.reserve(n + 16);
  static const char* words[] = {"lorem ", "ipsum ", "dolor ", "sit ", "amet ", "42 ", "1999 ", "of "};
  // A fixed word order, the same in each run: the indexes begin 0, 7, 6, 6, 5, giving "lorem of
  // 1999 1999 42 ". The number words supply the matches for the digit pattern.
  for (size_t i = 0; t.size() < n; ++i) t += words[(i * 7 + i / 3) % 8];
  t.resize(n);
  return t;
}

// Jumps to each occurrence of the first byte with memchr and compares the rest there. The needle
// must not be empty. The result is an offset, or npos.
size_t PlainFind(const std::string& hay, const std::string& needle) {
  const char* p = hay.data();
  const char* end = p + hay.size();
  while (p + needle.size() <= end) {
    const char* hit = (const char*)memchr(p, needle[0], (size_t)(end - p));
    // A hit too close to the end cannot hold the needle, and later hits would be closer still, so
    // the search stops.
    if (!hit || hit + needle.size() > end) return std::string::npos;
    if (memcmp(hit, needle.data(), needle.size()) == 0) return (size_t)(hit - hay.data());
    p = hit + 1;
  }
  return std::string::npos;
}

void Patterns() {
  printf("%-34s %10s %10s %10s\n", "patterns", "bytes", "verb ms", "ratio");
  for (size_t n : {100000u, 1000000u, 10000000u}) {
    std::string text = Text(n) + "NEEDLE!";
    std::string find = L("{PatternFind|{") + text + L("|NEEDLE!}}");
    // The volatile sum keeps the compiler from dropping work whose result is otherwise unused.
    volatile size_t sink = 0;
    double ref = Best(3, [&] { sink = sink + PlainFind(text, "NEEDLE!"); });
    // The command is built outside the timing, but Verb's copy of it into gBuffer is inside. That
    // copy is needed in each run because the previous result replaced the command.
    double verb = Best(3, [&] { sink = sink + Verb(find); });
    printf("%-34s %10zu %10.2f %10.2f\n", "find literal / memchr+memcmp", n, verb * 1e3, verb / ref);

    std::string sub = L("{PatternSub|{") + text + L("|o|0}}");
    std::string out(text.size(), 0);
    ref = Best(3, [&] {
      size_t count = 0;
      for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == 'o') ++count;
        out[i] = c == 'o' ? '0' : c;
      }
      sink = sink + count;
    });
    verb = Best(3, [&] { sink = sink + Verb(sub); });
    printf("%-34s %10zu %10.2f %10.2f\n", "substitute byte / copy loop", n, verb * 1e3, verb / ref);

    // The std::regex comparison stops at 1,000,000 bytes, and its reference is run once rather
    // than three times.
    if (n <= 1000000u) {
      std::string gm = L("{PatternGlobalMatch|{") + text + L("|%d+}}");
      std::regex digits("[0-9]+");
      ref = Best(1, [&] {
        size_t count = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), digits), e; it != e; ++it) ++count;
        sink = sink + count;
      });
      verb = Best(3, [&] { sink = sink + Verb(gm); });
      printf("%-34s %10zu %10.2f %10.2f\n", "global %d+ / std::regex [0-9]+", n, verb * 1e3, verb / ref);
    }
  }
}

// The process id keeps concurrent runs apart, and deleting a leftover file makes each store start
// from nothing.
std::string TempPath(const char* stem) {
  char t[MAX_PATH];
  GetTempPathA(sizeof t, t);
  std::string p = std::string(t) + stem + std::to_string(GetCurrentProcessId()) + ".ndb";
  DeleteFileA(p.c_str());
  return p;
}

void Store() {
  printf("%-34s %10s %10s %10s\n", "store", "entries", "verb ms", "ratio");
  for (uint32_t n : {10000u, 100000u, 1000000u}) {
    const char data[] = "value bytes of an entry";
    // Directly.
    std::string p1 = TempPath("bench_direct");
    VkStoreEnv* env = nullptr;
    VkStoreFile* file = nullptr;
    VkStoreCursor* cur = nullptr;
    uint32_t root = 0;
    vk_store_env_open(&env);
    vk_store_file_open(env, p1.c_str(), VK_STORE_OPEN_READWRITE | VK_STORE_OPEN_CREATE, &file);
    double putRef = Best(1, [&] {
      vk_store_begin(file, 1);
      vk_store_create(file, 0, &root);
      vk_store_cursor_open(file, root, 1, 0, nullptr, nullptr, &cur);
      // The multiplier is odd, so the wrapped product gives distinct keys below 2^31 for all i
      // used here, in scattered order: 0, 506952113, 1013904226. The same formula in the later
      // loops finds these keys again. The value is 23 bytes, without its terminator.
      for (uint32_t i = 0; i < n; ++i) vk_store_insert_int(cur, (int64_t)((i * 2654435761u) & 0x7FFFFFFF), data, sizeof data - 1);
      vk_store_cursor_close(cur);
      vk_store_commit(file);
    });
    volatile uint32_t sink = 0, directSink = 0;
    double getRef = Best(1, [&] {
      vk_store_begin(file, 0);
      vk_store_cursor_open(file, root, 0, 0, nullptr, nullptr, &cur);
      for (uint32_t i = 0; i < n; ++i) {
        int res = 0;
        vk_store_seek_int(cur, (int64_t)((i * 2654435761u) & 0x7FFFFFFF), &res);
        void* d = nullptr;
        uint32_t len = 0;
        vk_store_read(cur, &d, &len);
        sink = sink + len;
        // Each read's buffer is released inside the loop, so the reference time includes that
        // cost.
        vk_store_free(d);
      }
      vk_store_cursor_close(cur);
      vk_store_commit(file);
      // Saves the direct sum and clears `sink`, so that the verbs' gets below add up from zero.
      directSink = sink;
      sink = 0;
    });
    vk_store_file_close(file);
    vk_store_env_close(env);
    DeleteFileA(p1.c_str());

    // Through the verbs.
    std::string p2 = TempPath("bench_verbs");
    uint32_t el = Verb(L("{OpenEnv}"));
    // The handle text is copied out at once, as the next verb overwrites gBuffer.
    std::string e((char*)gBuffer.data(), el);
    uint32_t fl = Verb(L("{OpenBtree|{") + e + "\x03" + p2 + L("}}"));
    std::string f((char*)gBuffer.data(), fl);
    char cmd[128];
    double putVerb = Best(1, [&] {
      Verb(L("{BeginTrans|{" + f + "}}"));
      Verb(L("{StoreCreate|{" + f + "|s}}"));
      uint32_t cl = Verb(L("{CursorOpen|{" + f + "|s|write}}"));
      std::string c((char*)gBuffer.data(), cl);
      for (uint32_t i = 0; i < n; ++i) {
        // The literal is split after "\x01" because C is a hexadecimal digit and would otherwise
        // be read as part of the escape. Formatting the command counts towards the verb's time.
        int k = snprintf(cmd, sizeof cmd, "\x01" "CursorWrite\x03\x01%s\x03%s\x03%u\x03%s\x02\x02", f.c_str(), c.c_str(),
                         (i * 2654435761u) & 0x7FFFFFFF, data);
        // Bypasses Verb and its growth check. The buffer is large enough because Patterns has run
        // before and grown it for commands of 10 million bytes.
        memcpy(gBuffer.data(), cmd, (size_t)k + 1);
        gDispatch(gBuffer.data(), (uint32_t)k);
      }
      Verb(L("{CursorClose|{" + f + "|" + c + "}}"));
      Verb(L("{CommitTrans|{" + f + "}}"));
    });
    double getVerb = Best(1, [&] {
      uint32_t cl = Verb(L("{CursorOpen|{" + f + "|s}}"));
      std::string c((char*)gBuffer.data(), cl);
      for (uint32_t i = 0; i < n; ++i) {
        int k = snprintf(cmd, sizeof cmd, "\x01" "CursorMoveEq\x03\x01%s\x03%s\x03%u\x02\x02", f.c_str(), c.c_str(),
                         (i * 2654435761u) & 0x7FFFFFFF);
        memcpy(gBuffer.data(), cmd, (size_t)k + 1);
        gDispatch(gBuffer.data(), (uint32_t)k);
        k = snprintf(cmd, sizeof cmd, "\x01" "CursorFetchData\x03\x01%s\x03%s\x02\x02", f.c_str(), c.c_str());
        memcpy(gBuffer.data(), cmd, (size_t)k + 1);
        // A fetch returns its data's length, so this sum can be compared with the direct one.
        sink = sink + gDispatch(gBuffer.data(), (uint32_t)k);
      }
      Verb(L("{CursorClose|{" + f + "|" + c + "}}"));
    });
    Verb(L("{CloseEnv|{" + e + "}}"));
    DeleteFileA(p2.c_str());
    // Both sums must be 23 bytes per entry, for example 230,000 for 10,000 entries; a key that was
    // not found would change the sum. A mismatch is only printed, and the rows still follow.
    if (sink != directSink || sink != n * (sizeof data - 1)) printf("store results differ: %u %u\n", (unsigned)sink, (unsigned)directSink);
    printf("%-34s %10u %10.2f %10.2f\n", "puts / direct B-tree inserts", n, putVerb * 1e3, putVerb / putRef);
    printf("%-34s %10u %10.2f %10.2f\n", "gets / direct B-tree seeks+reads", n, getVerb * 1e3, getVerb / getRef);
  }
}

void Json() {
  printf("%-34s %10s %10s %10s\n", "json", "bytes", "verb ms", "ratio");
  for (size_t target : {100000u, 1000000u, 10000000u}) {
    std::string doc = "[";
    // Whole objects are added until the target is reached, so the text ends slightly above it; the
    // rows print the real size.
    for (size_t i = 0; doc.size() < target; ++i)
      doc += (i ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"name\":\"item " + std::to_string(i) +
             "\",\"tags\":[\"a\",\"b\"],\"ok\":true}";
    doc += "]";
    KxEncode_Encoding chain[1] = {KxEncode_Json};
    volatile uint32_t sink = 0;
    uint8_t* listOut = nullptr;
    // An untimed decode whose length is the expected answer for the verb further down.
    uint32_t listLen = KxEncode_Decode(chain, 1, (const uint8_t*)doc.data(), (uint32_t)doc.size(), &listOut);
    KxEncode_Free(listOut);
    // A list the coder writes as one JSON object: pairs of names and texts.
    std::string list = "\x01";
    for (size_t i = 0; list.size() < target; ++i)
      list += (i ? "\x03" : "") + std::string("\x01k") + std::to_string(i) + "\x03item " + std::to_string(i) + "\x02";
    list += "\x02";
    double ref = Best(3, [&] {
      uint8_t* r = nullptr;
      sink = sink + KxEncode_Decode(chain, 1, (const uint8_t*)doc.data(), (uint32_t)doc.size(), &r);
      KxEncode_Free(r);
    });
    {
      uint8_t* r = nullptr;
      uint32_t a = KxEncode_Encode(chain, 1, (const uint8_t*)list.data(), (uint32_t)list.size(), &r);
      KxEncode_Free(r);
      uint32_t b = Verb(L("{JsonEncode|{") + list + L("}}"));
      uint32_t c = Verb(L("{JsonDecode|{") + doc + L("}}"));
      // Checks before the timing that verb and direct call agree. Only lengths are compared, and a
      // length of zero counts as a failure.
      if (!a || !b || !c || a != b || c != listLen) printf("json results differ: %u %u %u %u\n", a, b, c, listLen);
    }
    // The document is joined on outside L, which would turn its JSON braces into list bytes.
    std::string dec = L("{JsonDecode|{") + doc + L("}}");
    double verb = Best(3, [&] { sink = sink + Verb(dec); });
    printf("%-34s %10zu %10.2f %10.2f\n", "JsonDecode / KxEncode_Decode", doc.size(), verb * 1e3, verb / ref);
    ref = Best(3, [&] {
      uint8_t* r = nullptr;
      sink = sink + KxEncode_Encode(chain, 1, (const uint8_t*)list.data(), (uint32_t)list.size(), &r);
      KxEncode_Free(r);
    });
    std::string enc = L("{JsonEncode|{") + list + L("}}");
    verb = Best(3, [&] { sink = sink + Verb(enc); });
    printf("%-34s %10zu %10.2f %10.2f\n", "JsonEncode / KxEncode_Encode", list.size(), verb * 1e3, verb / ref);
  }
}

}  // namespace

int main() {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, sizeof path);
  std::string dll = path;
  // The plug-in is taken from the executable's own folder, whatever the current directory is.
  dll = dll.substr(0, dll.find_last_of('\\') + 1) + "common.dll";
  HMODULE m = LoadLibraryA(dll.c_str());
  if (!m) {
    fprintf(stderr, "cannot load %s\n", dll.c_str());
    return 1;
  }
  auto init = (VorkaDllInitializeFn)(void*)GetProcAddress(m, MAKEINTRESOURCEA(VORKA_DLL_ORD_INITIALIZE));
  gDispatch = (VorkaDllCommandFn)(void*)GetProcAddress(m, MAKEINTRESOURCEA(3));
  // No data-area end: the benchmark's buffer is sized for every result.
  VorkaDllEnvBlock block = {};
  init(&block, sizeof block);
  // Patterns comes first: it grows gBuffer to the size that Store's direct dispatch calls rely on.
  Patterns();
  Store();
  Json();
  return 0;
}
