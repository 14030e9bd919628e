// Random code and random values, placed so that their last byte is followed by
// an inaccessible page: any read past the end faults and ends the test program.
// A fixed seed keeps the run repeatable.
#include <windows.h>

#include <cstring>
#include <random>
#include <string>

#include "eval/listvalue.h"
#include "eval/set_store.h"
#include "eval_fixture.h"

namespace vorka {
namespace testing_support {
namespace {

// Two pages: read/write, then no access. Bytes are placed to end at the boundary.
class FencedBuffer {
 public:
  FencedBuffer() {
    base_ = static_cast<Byte*>(VirtualAlloc(nullptr, 2 * 65536, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    VirtualProtect(base_ + 65536, 65536, PAGE_NOACCESS, &old);
  }
  ~FencedBuffer() { VirtualFree(base_, 0, MEM_RELEASE); }
  ValueRange Place(const std::string& bytes) {
    Byte* start = base_ + 65536 - bytes.size();
    std::memcpy(start, bytes.data(), bytes.size());
    return {start, base_ + 65536};
  }

 private:
  Byte* base_;
};

const char kAlphabet[] =
    "\x00\x01\x02\x03\x04\x05\x06\x07 ,;(){}[]\"`'^_@~+-*=&!|#$%<>?:.0123456789ABCDIFOXZabcxyz";

std::string RandomCode(std::mt19937& rng, size_t length) {
  std::string s;
  for (size_t i = 0; i < length; ++i) {
    uint32_t r = rng();
    s += (r % 5 == 0) ? static_cast<char>(r >> 8) : kAlphabet[(r >> 8) % (sizeof kAlphabet - 1)];
  }
  // A DO whose condition stays true is an endless program, not a fault.
  for (size_t p; (p = s.find("DO")) != std::string::npos;) s[p] = 'E';
  return s;
}

class Fuzz : public EvalTest {};

TEST_F(Fuzz, RandomCodeEndsInNumberedErrors) {
  FencedBuffer fence;
  std::mt19937 rng(4107);
  int raised = 0, finished = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string code = RandomCode(rng, 1 + rng() % 48);
    ValueRange placed = fence.Place(code);
    for (uint32_t n = 0; n < 3; ++n) {
      // Member 0 runs the fenced bytes; 1 and 2 are small random helpers.
      SetMember* m = StoreSetMember(CurrentCodeset, n, n == 2 ? 'c' : 'C', nullptr, 0);
      if (n == 0) {
        m->data = placed.start;
        m->length = placed.length();
        m->flags |= kMemberShared;  // not ours to free
      } else {
        std::string helper = RandomCode(rng, rng() % 12) + ";";
        StoreSetMember(CurrentCodeset, n, m->kind, reinterpret_cast<const Byte*>(helper.data()),
                       static_cast<uint32_t>(helper.size()));
      }
    }
    ResetEvaluatorState();
    WorkingValue = PutOnStack(round % 2 ? "\x01" "1\x03" "2\x02" : "7");
    Outcome o = Guard([] { RunInitialCodeset(); });
    if (o.raised) {
      ++raised;
      ASSERT_LE(o.number, 112u) << round;
      BuildErrorStatementText();  // bounded by the code's end too
    } else {
      ++finished;
    }
  }
  EXPECT_GT(raised, 0);
  EXPECT_GT(finished, 0);
}

TEST_F(Fuzz, WalkersOnRandomBytesStayInsideTheValue) {
  FencedBuffer fence;
  std::mt19937 rng(1101);
  void (*const operations[])() = {FunCV, FunFV, FunTV, FunYV, FunBV, FunLE, FunEE, FunEI};
  for (int round = 0; round < 4000; ++round) {
    std::string bytes(1 + rng() % 40, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng() % 3 ? rng() % 5 : 'a' + rng() % 4);
    if (round % 2) bytes[0] = '\x01';
    ValueRange v = fence.Place(bytes);
    Outcome o = Guard([&] {
      Byte* c = v.start;
      for (int i = 0; i < 8; ++i) c = NextElement(c, v.end);
      PrevElements(v.end - 1, v.start, 8);
      SkipElements(v.start, v.end, 8);
      ElementEnd(v.start, v.end);
      SelectElement(v, rng() % 5);
    });
    if (o.raised) {
      ASSERT_EQ(o.number, 11u);
    }
    for (auto op : operations) {
      v = fence.Place(bytes);  // operations may rewrite their input
      WorkingValue = v;
      o = Guard([&] { op(); });
      if (o.raised) {
      ASSERT_TRUE(o.number == 3 || o.number == 4 || o.number == 11) << o.number;
    }
    }
  }
}

}  // namespace
}  // namespace testing_support
}  // namespace vorka
