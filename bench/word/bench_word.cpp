// Speed of the bridge's list tree (parse and rebuild) as a ratio to a byte
// loop over the three list bytes on the same data, at 10x steps of size; and
// the exchange's round-trip rate between a macro side and a runtime side
// (two threads meeting only through the block and the atoms).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "values.h"
#include "vorka/talole.h"

using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double Best(int runs, F&& f) {
  double best = 1e30;
  for (int k = 0; k < runs; ++k) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// A list of short atoms with a nested list every 50 elements.
std::string MakeList(size_t bytes, std::mt19937& rng) {
  std::string s(1, '\x01');
  size_t k = 0;
  while (s.size() < bytes) {
    if (k) s += '\x03';
    if (++k % 50 == 0) {
      s += "\x01" "in\x03" "ner\x02";
      continue;
    }
    size_t len = 1 + rng() % 12;
    for (size_t j = 0; j < len; ++j) s += char('a' + rng() % 26);
  }
  return s + '\x02';
}

volatile size_t g_sink;

void BenchTree() {
  std::printf("ListNode parse + rebuild against a byte loop over 0x01 0x02 0x03\n");
  std::printf("%10s %12s %12s %8s\n", "bytes", "tree us", "loop us", "ratio");
  std::mt19937 rng(7);
  for (size_t bytes : {655u, 6554u, 65536u, 655360u}) {
    std::string list = MakeList(bytes, rng);
    std::vector<char> out(list.size() + 16);
    int runs = bytes < 100000 ? 200 : 20;
    double tree = Best(runs, [&] {
      zauto::ListNode n;
      n.SetText(list.data(), list.size());
      ZString t = n.Text();
      g_sink = size_t(t.length());
    });
    // The reference walks the same bytes, finds each element's end at a list
    // byte and copies the element and its delimiter to a ready buffer.
    double loop = Best(runs, [&] {
      const char* p = list.data();
      const char* end = p + list.size();
      char* o = out.data();
      size_t elements = 0;
      while (p < end) {
        const char* e = p;
        while (e < end && (uint8_t(*e) > 3 || *e == 0)) ++e;
        memcpy(o, p, size_t(e - p));
        o += e - p;
        if (e < end) {
          *o++ = *e;
          ++elements;
        }
        p = e + 1;
      }
      g_sink = elements + size_t(o - out.data());
    });
    std::printf("%10zu %12.1f %12.1f %8.2f\n", list.size(), tree * 1e6, loop * 1e6, loop / tree);
  }
}

void BenchExchange() {
  HANDLE block = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, TALOLE_DEFAULT_SIZE,
                                    TALOLE_MAPPING_NAME);
  if (!block) return;
  zauto::Session().pid = GetCurrentProcessId();
  const int trips = 20;
  std::thread macro([] {
    for (int i = 0; i < trips; ++i) {
      zauto::CopyToSharedMemory("question", TALOLE_TOPIC_OFFSET);
      zauto::WaitForPartner(TALOLE_TIMEOUT_NONE, TALOLE_ATOM_WORD_WAITS);
    }
  });
  auto t0 = Clock::now();
  std::string topic, value;
  int answered = 0;
  for (int i = 0; i < trips; ++i) {
    zauto::Serve("answer", TALOLE_TIMEOUT_NONE, &topic, &value);
    if (topic == "question") ++answered;
    zauto::Signal("answer");
  }
  macro.join();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("\nexchange round trips (question, Serve, Signal): %d of %d in %.2f s = %.1f per second\n", answered,
              trips, s, trips / s);
  std::printf("(both sides poll every %u ms, the protocol's pace)\n", unsigned(TALOLE_POLL_MS));
  CloseHandle(block);
}

}  // namespace

int main() {
  BenchTree();
  BenchExchange();
  return 0;
}
