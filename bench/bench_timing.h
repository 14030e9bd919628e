// The clock every benchmark reads, and the best of several runs of one
// measured step (the least disturbed by the rest of the machine).
#pragma once
#include <windows.h>

namespace bench {

inline double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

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

}  // namespace bench
