// Date conversions through the date built-ins (parse the list, convert,
// write the answer) against the platform's conversions called directly on
// ready-made records, over the same random dates, at 10^4, 10^5 and 10^6.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "clock.h"

using namespace vorka;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Takes the shortest run, since other activity on the machine can only add time.
template <class F>
double Best(int runs, F&& f) {
  double best = 1e30;
  for (int k = 0; k < runs; ++k) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, Seconds(t0, Clock::now()));
  }
  return best;
}

}  // namespace

int main() {
  // A fixed seed gives the same dates on every run, which keeps results comparable.
  std::mt19937 rng(2026);
  const size_t kMax = 1000000;
  std::vector<std::string> values;
  std::vector<SYSTEMTIME> records;
  std::vector<int64_t> seconds;
  values.reserve(kMax);
  records.reserve(kMax);
  for (size_t i = 0; i < kMax; ++i) {
    SYSTEMTIME st = {};
    // With years 1700 to 2299 and shifts under two years, results stay clear of 1601, where
    // FILETIME begins.
    st.wYear = static_cast<WORD>(1700 + rng() % 600);
    st.wMonth = static_cast<WORD>(1 + rng() % 12);
    // Stopping at 28 makes the day valid in every month.
    st.wDay = static_cast<WORD>(1 + rng() % 28);
    st.wHour = static_cast<WORD>(rng() % 24);
    st.wMinute = static_cast<WORD>(rng() % 60);
    st.wSecond = static_cast<WORD>(rng() % 60);
    // Gives -50000000 to 49999999; the cast comes before the subtraction so that the result can be
    // negative.
    int64_t s = static_cast<int64_t>(rng() % 100000000) - 50000000;
    char b[96];
    // Writes the same six date fields and shift as text that the record and seconds hold as
    // numbers, so both sides do equal work.
    snprintf(b, sizeof b, "\x01\x01%u\x03%u\x03%u\x03%u\x03%u\x03%u\x02\x03%lld\x02", st.wYear, st.wMonth, st.wDay,
             st.wHour, st.wMinute, st.wSecond, static_cast<long long>(s));
    values.emplace_back(b);
    records.push_back(st);
    seconds.push_back(s);
  }
  ReserveBuffer answer = {nullptr, 0, 0};
  // Space is reserved before timing, and one buffer serves all calls.
  ReserveBufferSpace(&answer, 64, 0);
  printf("AT (move a date by seconds) against SystemTimeToFileTime + FileTimeToSystemTime\n");
  printf("%10s %14s %14s %8s\n", "dates", "built-in ns", "direct ns", "ratio");
  // Being volatile, it keeps the compiler from dropping results nobody else reads.
  volatile uint32_t sink = 0;
  for (size_t n = 10000; n <= kMax; n *= 10) {
    double ours = Best(3, [&] {
      for (size_t i = 0; i < n; ++i) {
        FunAT(reinterpret_cast<const uint8_t*>(values[i].data()), static_cast<uint32_t>(values[i].size()), &answer);
        sink = sink + answer.used;
      }
    });
    double direct = Best(3, [&] {
      for (size_t i = 0; i < n; ++i) {
        FILETIME ft;
        SystemTimeToFileTime(&records[i], &ft);
        // FILETIME counts units of 100 ns, so 60 seconds add 600000000. Joining the halves lets
        // carries cross between them, and a negative shift wraps to the correct unsigned
        // difference.
        uint64_t v = (uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) + seconds[i] * 10000000LL;
        ft.dwLowDateTime = static_cast<DWORD>(v);
        ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
        SYSTEMTIME out;
        FileTimeToSystemTime(&ft, &out);
        sink = sink + out.wDay;
      }
    });
    // Scales to nanoseconds per date: 0.002 s for 10000 dates prints as 200.0.
    printf("%10zu %14.1f %14.1f %8.2f\n", n, ours * 1e9 / n, direct * 1e9 / n, ours / direct);
  }
  return sink == 0xFFFFFFFF;
}
