// Pattern verbs: the pattern language and backtracking matcher of Lua 5.1's
// string library, with 0-based positions, list results, and malformed
// patterns failing the verb instead of raising.
#include <cstring>

#include "common.h"

namespace common {

namespace {

const int kMaxCaptures = 32;
const int kMaxDepth = 200;  // nested matcher calls before the match fails
// Both marks are negative, so a length of 0 or more means a closed capture.
const ptrdiff_t kCapUnfinished = -1;
const ptrdiff_t kCapPosition = -2;

// One attempt's state: level counts the captures in use, and slots from level on are stale. error
// separates a failed verb from a plain mismatch, and the backtracking loops stop on it.
struct MatchState {
  const uint8_t* srcInit;
  const uint8_t* srcEnd;
  const uint8_t* patEnd;
  int level = 0;
  int depth = 0;
  bool error = false;  // malformed pattern, too many captures, too deep
  struct {
    const uint8_t* init;
    ptrdiff_t len;
  } capture[kMaxCaptures];
};

// The character tests of the C locale, on ASCII only.
bool ClassTest(uint8_t c, uint8_t cl) {
  bool r;
  // Setting 0x20 folds the class letter to lower case, and an upper-case letter inverts the answer
  // below: %D on '7' finds a digit and returns false. Any other byte stands for itself, so %.
  // matches a dot.
  switch (cl | 0x20) {
    case 'a': r = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); break;
    case 'c': r = c < 32 || c == 127; break;
    case 'd': r = c >= '0' && c <= '9'; break;
    case 'l': r = c >= 'a' && c <= 'z'; break;
    case 'p': r = (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126); break;
    case 's': r = c == ' ' || (c >= 9 && c <= 13); break;
    case 'u': r = c >= 'A' && c <= 'Z'; break;
    case 'w': r = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); break;
    case 'x': r = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); break;
    case 'z': r = c == 0; break;
    default: return cl == c;
  }
  return (cl >= 'A' && cl <= 'Z') ? !r : r;
}

// The end of the single item at p, or nullptr for a malformed one.
const uint8_t* ClassEnd(MatchState& ms, const uint8_t* p) {
  // p must be before patEnd, as this byte is read unchecked. For "[a-z]+" the result stands on
  // '+'.
  uint8_t c = *p++;
  if (c == '%') {
    if (p >= ms.patEnd) return nullptr;  // '%' at the end
    return p + 1;
  }
  if (c == '[') {
    if (p < ms.patEnd && *p == '^') ++p;
    do {  // the first byte of the set is a member even when it is ']'
      // The loop condition sends p back here when the pattern runs out, so an unclosed set is
      // malformed and no byte past the end is tested.
      if (p >= ms.patEnd) return nullptr;
      c = *p++;
      if (c == '%') {
        if (p >= ms.patEnd) return nullptr;
        ++p;
      }
    } while (p >= ms.patEnd || *p != ']');
    return p + 1;
  }
  return p;
}

bool MatchClassSet(uint8_t c, const uint8_t* p, const uint8_t* ec) {
  // p at '[', ec at the closing ']'
  bool sig = true;
  if (p[1] == '^') {
    sig = false;
    ++p;
  }
  while (++p < ec) {
    if (*p == '%') {
      ++p;
      if (ClassTest(c, *p)) return sig;
    } else if (p[1] == '-' && p + 2 < ec) {
      // In a-z, p lands on 'z' and p[-2] is 'a'. A '-' just before ']' fails the p + 2 < ec test
      // and is an ordinary member.
      p += 2;
      if (p[-2] <= c && c <= *p) return sig;
    } else if (*p == c) {
      return sig;
    }
  }
  return !sig;
}

bool SingleMatch(uint8_t c, const uint8_t* p, const uint8_t* ep) {
  switch (*p) {
    case '.': return true;
    case '%': return ClassTest(c, p[1]);
    case '[': return MatchClassSet(c, p, ep - 1);
    default: return *p == c;
  }
}

const uint8_t* Match(MatchState& ms, const uint8_t* s, const uint8_t* p);

const uint8_t* MatchBalance(MatchState& ms, const uint8_t* s, const uint8_t* p) {
  if (p + 1 >= ms.patEnd) {  // "%b" needs two characters
    ms.error = true;
    return nullptr;
  }
  if (s >= ms.srcEnd || *s != *p) return nullptr;
  uint8_t b = p[0], e = p[1];
  int cont = 1;
  while (++s < ms.srcEnd) {
    // The closer is tested first, so with equal delimiters the second one closes. For "%b()" on
    // "(a(b))c" cont goes 1, 2, 1, 0 and the match ends at offset 6.
    if (*s == e) {
      if (--cont == 0) return s + 1;
    } else if (*s == b) {
      ++cont;
    }
  }
  return nullptr;
}

// ep stands on the quantifier, so ep + 1 is the rest of the pattern. "a*a" on "aaa" takes three,
// fails at the end, gives one back and matches.
const uint8_t* MaxExpand(MatchState& ms, const uint8_t* s, const uint8_t* p, const uint8_t* ep) {
  ptrdiff_t i = 0;
  while (s + i < ms.srcEnd && SingleMatch(s[i], p, ep)) ++i;
  // Longest run first, then shorter ones.
  while (i >= 0) {
    const uint8_t* res = Match(ms, s + i, ep + 1);
    if (res || ms.error) return res;
    --i;
  }
  return nullptr;
}

// The rest is tried before each further item: "a-b" on "aab" tries 'b' at offsets 0, 1 and 2.
const uint8_t* MinExpand(MatchState& ms, const uint8_t* s, const uint8_t* p, const uint8_t* ep) {
  for (;;) {
    const uint8_t* res = Match(ms, s, ep + 1);
    if (res || ms.error) return res;
    if (s < ms.srcEnd && SingleMatch(*s, p, ep))
      ++s;
    else
      return nullptr;
  }
}

const uint8_t* StartCapture(MatchState& ms, const uint8_t* s, const uint8_t* p, ptrdiff_t what) {
  if (ms.level >= kMaxCaptures) {
    ms.error = true;
    return nullptr;
  }
  ms.capture[ms.level].init = s;
  ms.capture[ms.level].len = what;
  ++ms.level;
  const uint8_t* res = Match(ms, s, p);
  if (!res) --ms.level;  // undo the capture
  return res;
}

const uint8_t* EndCapture(MatchState& ms, const uint8_t* s, const uint8_t* p) {
  int l = -1;
  // The innermost open capture closes first: in "((a)b)" the first ')' ends the second capture.
  for (int i = ms.level - 1; i >= 0; --i)
    if (ms.capture[i].len == kCapUnfinished) {
      l = i;
      break;
    }
  if (l < 0) {  // ')' without an open capture
    ms.error = true;
    return nullptr;
  }
  ms.capture[l].len = s - ms.capture[l].init;
  const uint8_t* res = Match(ms, s, p);
  // Open again, so that backtracking can close it at another place.
  if (!res) ms.capture[l].len = kCapUnfinished;
  return res;
}

const uint8_t* MatchCapture(MatchState& ms, const uint8_t* s, uint8_t digit) {
  int l = digit - '1';
  // A capture that does not exist, is open, or is a position matches nothing.
  if (l < 0 || l >= ms.level || ms.capture[l].len < 0) return nullptr;
  size_t len = (size_t)ms.capture[l].len;
  // The length is compared first to keep memcmp inside the subject.
  if ((size_t)(ms.srcEnd - s) >= len && memcmp(ms.capture[l].init, s, len) == 0) return s + len;
  return nullptr;
}

// Returns the end of the match or nullptr. Plain items advance in the loop; captures and
// quantifiers call Match again for the rest of the pattern, so depth grows with these and not with
// the length of the subject.
const uint8_t* Match(MatchState& ms, const uint8_t* s, const uint8_t* p) {
  if (++ms.depth > kMaxDepth) {
    ms.error = true;
    --ms.depth;
    return nullptr;
  }
  // Lowers depth on each return below; the limit check above runs before it exists and lowers
  // depth by hand.
  struct Leave {
    MatchState& ms;
    ~Leave() { --ms.depth; }
  } leave{ms};
  for (;;) {
    if (p >= ms.patEnd) return s;
    switch (*p) {
      case '(':
        if (p + 1 < ms.patEnd && p[1] == ')') return StartCapture(ms, s, p + 2, kCapPosition);
        return StartCapture(ms, s, p + 1, kCapUnfinished);
      case ')':
        return EndCapture(ms, s, p + 1);
      case '$':
        if (p + 1 == ms.patEnd) return s == ms.srcEnd ? s : nullptr;
        break;  // a literal '$' elsewhere
      case '%':
        if (p + 1 >= ms.patEnd) {
          ms.error = true;
          return nullptr;
        }
        if (p[1] == 'b') {
          s = MatchBalance(ms, s, p + 2);
          if (!s) return nullptr;
          p += 4;
          continue;
        }
        if (p[1] == 'f') {
          p += 2;
          if (p >= ms.patEnd || *p != '[') {
            ms.error = true;
            return nullptr;
          }
          const uint8_t* ep = ClassEnd(ms, p);
          if (!ep) {
            ms.error = true;
            return nullptr;
          }
          // Outside the subject a byte of 0 is assumed. "%f[%w]" matches at offset 4 of "the cat",
          // where a space precedes 'c', and consumes nothing.
          uint8_t prev = s == ms.srcInit ? 0 : s[-1];
          uint8_t next = s < ms.srcEnd ? *s : 0;
          if (MatchClassSet(prev, p, ep - 1) || !MatchClassSet(next, p, ep - 1)) return nullptr;
          p = ep;
          continue;
        }
        if (p[1] >= '0' && p[1] <= '9') {
          s = MatchCapture(ms, s, p[1]);
          if (!s) return nullptr;
          p += 2;
          continue;
        }
        break;
      default:
        break;
    }
    const uint8_t* ep = ClassEnd(ms, p);
    if (!ep) {
      ms.error = true;
      return nullptr;
    }
    // At the end of the subject m is false, which still lets '?', '*' and '-' match nothing.
    bool m = s < ms.srcEnd && SingleMatch(*s, p, ep);
    uint8_t q = ep < ms.patEnd ? *ep : 0;
    switch (q) {
      case '?': {
        if (m) {
          const uint8_t* res = Match(ms, s + 1, ep + 1);
          if (res || ms.error) return res;
        }
        // Without the item, the loop goes on from the same s.
        p = ep + 1;
        continue;
      }
      case '*':
        return MaxExpand(ms, s, p, ep);
      case '+':
        // One item is required, then the rest is as for '*'.
        return m ? MaxExpand(ms, s + 1, p, ep) : nullptr;
      case '-':
        return MinExpand(ms, s, p, ep);
      default:
        if (!m) return nullptr;
        ++s;
        p = ep;
        continue;
    }
  }
}

// ---- searching ---------------------------------------------------------------------------------

struct Pattern {
  // Owns the subject and pattern; a MatchState points into both, so a Pattern must outlive it
  // unchanged.
  std::string text, pattern;
  const uint8_t* src() const { return (const uint8_t*)text.data(); }
  const uint8_t* pat() const { return (const uint8_t*)pattern.data(); }
};

void InitState(MatchState& ms, const Pattern& pt, const uint8_t* p, const uint8_t* pe) {
  ms.srcInit = pt.src();
  ms.srcEnd = pt.src() + pt.text.size();
  ms.patEnd = pe;
  ms.level = 0;
  ms.depth = 0;
  ms.error = false;
  (void)p;
}

// The byte every match must start with, when the pattern says so.
int FirstByte(const uint8_t* p, const uint8_t* pe) {
  // strchr also finds the terminator, so a pattern starting with a zero byte gives -1 too.
  if (p >= pe || strchr("^$*+?.([%-)", *p)) return -1;
  // These quantifiers allow zero items: "a*b" gives -1, while "a+b" gives 'a'.
  if (p + 1 < pe && (p[1] == '*' || p[1] == '?' || p[1] == '-')) return -1;
  return *p;
}

// Tries positions from s on; answers the match's start and end.
bool Search(MatchState& ms, const Pattern& pt, const uint8_t* s, const uint8_t* p, bool anchor,
            const uint8_t** start, const uint8_t** end) {
  // An anchored search must not jump ahead to a later byte.
  int first = anchor ? -1 : FirstByte(p, ms.patEnd);
  for (;;) {
    if (first >= 0) {
      const void* hit = s < ms.srcEnd ? memchr(s, first, (size_t)(ms.srcEnd - s)) : nullptr;
      if (!hit) return false;
      s = (const uint8_t*)hit;
    }
    ms.level = 0;
    ms.depth = 0;
    const uint8_t* e = Match(ms, s, p);
    if (ms.error) return false;
    if (e) {
      *start = s;
      *end = e;
      return true;
    }
    // The end of the subject is itself a start to try, so an empty match there is found.
    if (anchor || s >= ms.srcEnd) return false;
    ++s;
  }
}

bool Capture(const MatchState& ms, int i, const uint8_t* s, const uint8_t* e, std::string* out) {
  // With no captures, index 0 is the whole match.
  if (i >= ms.level) {
    if (i != 0) return false;
    out->assign((const char*)s, (size_t)(e - s));
    return true;
  }
  ptrdiff_t l = ms.capture[i].len;
  // The pattern ended with this capture open, as in "(a"; the verb then fails.
  if (l == kCapUnfinished) return false;
  if (l == kCapPosition)
    *out = Decimal((uint64_t)(ms.capture[i].init - ms.srcInit));
  else
    out->assign((const char*)ms.capture[i].init, (size_t)l);
  return true;
}

// The captures as a list, or the whole match when there are none.
bool Captures(const MatchState& ms, const uint8_t* s, const uint8_t* e, std::string* out) {
  // Appends to out, which lets PatternGlobalMatch collect nested lists in one string.
  out->push_back('\x01');
  int n = ms.level == 0 ? 1 : ms.level;
  std::string one;
  for (int i = 0; i < n; ++i) {
    if (i) out->push_back('\x03');
    if (!Capture(ms, i, s, e, &one)) return false;
    *out += one;
  }
  out->push_back('\x02');
  return true;
}

bool ReadTexts(Call& c, Pattern* pt) {
  if (!c.arg(0).present || !c.arg(1).present) return false;
  pt->text = c.arg(0).text();
  pt->pattern = c.arg(1).text();
  return true;
}

uint32_t StartOffset(Call& c, const Pattern& pt) {
  uint32_t s = c.arg(2).decimal();
  return s > pt.text.size() ? (uint32_t)pt.text.size() : s;
}

bool HasSpecials(const std::string& p) { return p.find_first_of("^$*+?.([%-") != std::string::npos; }

uint32_t FindOrMatch(Call& c, bool find) {
  Pattern pt;
  if (!ReadTexts(c, &pt)) return 0;
  uint32_t init = StartOffset(c, pt);
  const uint8_t* src = pt.src();
  if (find && !HasSpecials(pt.pattern)) {
    // A plain substring.
    size_t at = pt.text.find(pt.pattern, init);
    if (at == std::string::npos) return 0;
    // The end is inclusive: "bc" in "abc" gives 1 and 2. An empty pattern at 0 gives an end of -1,
    // hence the signed form.
    return c.Answer(ListOut().add(Decimal(at)).add(SignedDecimal((int64_t)at + (int64_t)pt.pattern.size() - 1)).done());
  }
  const uint8_t* p = pt.pat();
  const uint8_t* pe = p + pt.pattern.size();
  bool anchor = p < pe && *p == '^';
  if (anchor) ++p;
  MatchState ms;
  InitState(ms, pt, p, pe);
  const uint8_t *s, *e;
  // '^' holds the match to init, not to offset 0; reported positions still count from the start of
  // the text.
  if (!Search(ms, pt, src + init, p, anchor, &s, &e)) return 0;
  std::string caps;
  if (!Captures(ms, s, e, &caps)) return 0;
  if (!find) return c.Answer(caps);
  ListOut out;
  out.add(Decimal((uint64_t)(s - src))).add(SignedDecimal((int64_t)(e - src) - 1));
  if (ms.level > 0) out.add(caps);
  return c.Answer(out.done());
}

uint32_t VerbPatternFind(Call& c) { return FindOrMatch(c, true); }
uint32_t VerbPatternMatch(Call& c) { return FindOrMatch(c, false); }

uint32_t VerbPatternGlobalMatch(Call& c) {
  Pattern pt;
  if (!ReadTexts(c, &pt)) return 0;
  const uint8_t* p = pt.pat();  // '^' is a literal here
  MatchState ms;
  InitState(ms, pt, p, p + pt.pattern.size());
  std::string out(1, '\x01');
  bool any = false;
  const uint8_t* s = pt.src();
  while (s <= ms.srcEnd) {
    const uint8_t *ms0, *me;
    if (!Search(ms, pt, s, p, false, &ms0, &me)) {
      if (ms.error) return 0;
      break;
    }
    if (any) out.push_back('\x03');
    any = true;
    if (!Captures(ms, ms0, me, &out)) return 0;
    if (out.size() > c.capacity()) return 0;
    // An empty match moves on by one byte, or the loop would find it forever. "a*" on "baa" gives
    // an empty match at 0, "aa" at 1 and an empty one at 3.
    s = me > ms0 ? me : ms0 + 1;
  }
  if (!any) return 0;
  out.push_back('\x02');
  return c.Answer(out);
}

bool AddReplacement(const MatchState& ms, const std::string& repl, const uint8_t* s, const uint8_t* e,
                    std::string* out) {
  std::string cap;
  for (size_t i = 0; i < repl.size(); ++i) {
    char ch = repl[i];
    if (ch != '%') {
      out->push_back(ch);
      continue;
    }
    if (++i >= repl.size()) break;  // a final '%' adds nothing
    ch = repl[i];
    if (ch == '0') {
      out->append((const char*)s, (size_t)(e - s));
    } else if (ch >= '1' && ch <= '9') {
      int n = ch - '1';
      // Without captures %1 means the whole match, as %0 does; a higher number than there are
      // captures adds nothing.
      if (ms.level == 0 && n == 0) {
        out->append((const char*)s, (size_t)(e - s));
      } else if (n < ms.level) {
        if (!Capture(ms, n, s, e, &cap)) return false;
        *out += cap;
      }
    } else {
      out->push_back(ch);
    }
  }
  return true;
}

uint32_t VerbPatternSub(Call& c) {
  Pattern pt;
  if (!ReadTexts(c, &pt) || !c.arg(2).present) return 0;
  std::string repl = c.arg(2).text();
  uint32_t max = c.arg(3).decimal();
  const uint8_t* p = pt.pat();
  const uint8_t* pe = p + pt.pattern.size();
  bool anchor = p < pe && *p == '^';
  if (anchor) ++p;
  MatchState ms;
  InitState(ms, pt, p, pe);
  int first = anchor ? -1 : FirstByte(p, pe);
  std::string out;
  out.reserve(pt.text.size() + 16);
  out.push_back('\x01');
  const uint8_t* src = pt.src();
  uint64_t n = 0;
  size_t room = c.capacity();
  // A max of 0 sets no limit.
  while (max == 0 || n < max) {
    if (first >= 0) {
      // No match can start before the next such byte: copy up to it at once.
      const void* hit = src < ms.srcEnd ? memchr(src, first, (size_t)(ms.srcEnd - src)) : nullptr;
      const uint8_t* to = hit ? (const uint8_t*)hit : ms.srcEnd;
      out.append((const char*)src, (size_t)(to - src));
      src = to;
      if (!hit) break;
    }
    ms.level = 0;
    ms.depth = 0;
    const uint8_t* e = Match(ms, src, p);
    if (ms.error) return 0;
    if (e) {
      ++n;
      if (!AddReplacement(ms, repl, src, e, &out)) return 0;
      if (out.size() > room) return 0;
    }
    // After an empty match one byte is copied so the scan moves on. Replacing "a*" by "-" in "baa"
    // yields "-b--" with a count of 3.
    if (e && e > src)
      src = e;
    else if (src < ms.srcEnd)
      out.push_back((char)*src++);
    else
      break;
    if (anchor) break;
  }
  // Copies what is left when max, the anchor or the last possible start ended the loop; the answer
  // is the list of new text and count.
  out.append((const char*)src, (size_t)(ms.srcEnd - src));
  out.push_back('\x03');
  out += Decimal(n);
  out.push_back('\x02');
  return c.Answer(out);
}

}  // namespace

void RegisterPatternVerbs(NameTable<VerbHandler>& t) {
  t.Put("PatternFind", VerbPatternFind);
  t.Put("PatternMatch", VerbPatternMatch);
  t.Put("PatternGlobalMatch", VerbPatternGlobalMatch);
  t.Put("PatternSub", VerbPatternSub);
}

}  // namespace common
