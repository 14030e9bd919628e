// Text conversion built-ins: the working value as text, folded, quoted,
// trimmed, split into lists, joined, grouped and summed.
#include <cstring>

#include "builtins.h"
#include "char_tables.h"
#include "display_state.h"
#include "dispatch/dispatch.h"
#include "eval/raise.h"
#include "output.h"
#include "values/decimal.h"
#include "values/text.h"
#include "vorka/display_codes.h"

namespace vorka {

namespace {

// Replaces the working value by a folded, trimmed, split, joined or formatted form of itself, with
// one routine per built-in that InstallTextBuiltins registers. Each routine takes its input from
// WorkingValue and ends in one of three ways. Output that cannot grow goes to the place chosen by
// OneForOnePlace; quote and space trimming just narrows the range without moving bytes; the rest
// is built through ResultWriter and handed over by FinishResult. Raw stores through w.p rely on an
// earlier need call, so that bound must cover the longest output. Code behind RaiseError relies on
// it not returning.
constexpr Byte kSpace = 0x20;
constexpr Byte kQuote = '"';

// In place when the working value lies at the top (it is ours to rewrite),
// else a copy at DataStackTop.
Byte* OneForOnePlace(ValueRange v) {
  // Comparing addresses alone is not enough: a value in other memory may also lie above
  // DataStackTop, and it must not be overwritten.
  if (v.start >= DataStackTop && OnDataStack(v.start)) return v.start;
  ReserveDataStackBytes(DataStackTop, v.length());
  return DataStackTop;
}

void Translate(const uint8_t* table) {
  ValueRange v = WorkingValue;
  Byte* out = OneForOnePlace(v);
  // Source and destination may be the same bytes. That works because each output byte depends only
  // on the input byte at the same offset.
  TranslateBytes(v.start, v.end, table, out);
  WorkingValue = {out, out + v.length()};
}

void RunAA(uint32_t) { Translate(CharTables.accentFold); }
void RunHA(uint32_t) { Translate(CharTables.plainFold); }
void RunLA(uint32_t) { Translate(CharTables.lowerCase); }
void RunUA(uint32_t) { Translate(CharTables.upperCase); }

void RunGA(uint32_t) {
  ValueRange v = WorkingValue;
  const uint8_t* second = CharTables.twoLetterFold;
  uint32_t extra = 0;
  // Counts the bytes that fold to two letters, which gives the exact output size: 0xC6 folding to
  // AE adds one. If there are none, the one-for-one fold of HA gives the same result without a
  // writer.
  for (const Byte* p = v.start; p < v.end; ++p) extra += second[*p] != 0;
  if (!extra) return RunHA(0);
  OutputWriter w = ResultWriter(v);
  w.need(v.length() + extra);
  w.p = TranslateBytesExpanding(v.start, v.end, CharTables.plainFold, second, w.p);
  FinishResult(v, w);
}

// ---- BA: binary and decimal ----
void RunBA(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) return SetResultFalse();
  // The last byte picks the direction: a trailing b means binary to decimal, anything else must be
  // all decimal digits. So 1x takes the decimal path and fails at the x.
  Byte last = v.end[-1];
  if (last == 'b' || last == 'B') {
    // Leading zeros go before the length is checked, so the limit of 32 counts significant digits
    // only and the shifts below cannot lose a bit.
    const Byte* p = SkipLeadingZeros(v.start, v.end - 1);
    const Byte* e = v.end - 1;
    if (e - p > 32) return SetResultFalse();
    uint32_t n = 0;
    for (; p < e; ++p) {
      if (*p != '0' && *p != '1') return SetResultFalse();
      n = n << 1 | (*p - '0');
    }
    return SetResultNumber(v, n);
  }
  uint64_t n = 0;
  for (const Byte* p = v.start; p < v.end; ++p) {
    if (*p < '0' || *p > '9') return SetResultFalse();
    n = n * 10 + (*p - '0');
    // Testing after each digit keeps n within 32 bits before the next step, so n * 10 + 9 cannot
    // overflow the 64-bit variable however long the input is.
    if (n > 0xFFFFFFFFull) return SetResultFalse();
  }
  Byte digits[33];
  int k = 0;
  uint32_t x = static_cast<uint32_t>(n);
  // Digits come out lowest first and are written back in reverse: 10 stores 0, 1, 0, 1 and gives
  // 1010b. The body runs at least once, so 0 gives 0b and not a bare b.
  do {
    digits[k++] = static_cast<Byte>('0' + (x & 1));
    x >>= 1;
  } while (x);
  OutputWriter w = ResultWriter(v);
  w.need(k + 1);
  while (k) *w.p++ = digits[--k];
  *w.p++ = 'b';
  FinishResult(v, w);
}

// ---- CA: elements joined ----
void RunCA(uint32_t) {
  ValueRange v = WorkingValue;
  if (IsNil(v)) return SetResultFalse();
  if (!IsListStart(v)) RaiseError(3);
  OutputWriter w = ResultWriter(v);
  w.need(v.length());
  uint32_t depth = 0;
  for (const Byte* p = v.start + 1; p < v.end; ++p) {
    Byte b = *p;
    if (depth == 0 && (b == kListSeparator)) continue;
    // The outer close ends the loop before the decrement below is reached, so the unsigned depth
    // cannot drop under zero. Marks inside a sublist are kept: {a|{b|c}|d} gives a{b|c}d.
    if (depth == 0 && b == kListClose) break;
    if (b == kListOpen) ++depth;
    if (b == kListClose) --depth;
    *w.p++ = b;
  }
  FinishResult(v, w);
}

// ---- Quotes and trimming: ranges of the input ----
void RunDA(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.start < v.end && *v.start == kQuote) ++v.start;
  // Tests the range as already shortened, so a lone quote is removed once and leaves an empty
  // value, not an end before its start.
  if (v.start < v.end && v.end[-1] == kQuote) --v.end;
  WorkingValue = v;
}

void RunEA(uint32_t) {
  ValueRange v = WorkingValue;
  uint32_t n = v.length();
  // A lone double quote is the opening one.
  bool front = n == 0 || *v.start != kQuote;
  // With fewer than two bytes a closing quote is added in any case, so a lone quote becomes an
  // empty quoted text. The length test also keeps an empty value from being read at v.end[-1].
  bool back = n < 2 || v.end[-1] != kQuote;
  if (n == 1 && front) back = true;
  if (!front && !back) return;
  OutputWriter w = ResultWriter(v);
  w.need(n + 2);
  if (front) *w.p++ = kQuote;
  w.bytes(v.start, n);
  if (back) *w.p++ = kQuote;
  FinishResult(v, w);
}

// Only 0x20 counts, so tabs at either end stay and also shield the spaces behind them. A value of
// nothing but spaces becomes an empty range.
ValueRange TrimSpaces(ValueRange v) {
  while (v.start < v.end && *v.start == kSpace) ++v.start;
  while (v.start < v.end && v.end[-1] == kSpace) --v.end;
  return v;
}

void RunSA(uint32_t) { WorkingValue = TrimSpaces(WorkingValue); }

void RunTA(uint32_t) {
  ValueRange v = WorkingValue;
  // Rewriting in place is possible because bytes are only dropped: q never gets ahead of p, so no
  // unread byte is overwritten.
  Byte* out = OneForOnePlace(v);
  Byte* q = out;
  for (const Byte* p = v.start; p < v.end; ++p) {
    Byte b = *p;
    if (b >= 0x20 || b == 0x09 || b == 0x0A || b == 0x0D) *q++ = b;
  }
  WorkingValue = {out, q};
}

void RunXA(uint32_t) {
  ValueRange v = WorkingValue;
  // The bytes are combined with exclusive or, so the result stays within 0 to 255 and is 0 for an
  // empty value: ab gives 0x61 ^ 0x62 = 3.
  uint32_t x = 0;
  for (const Byte* p = v.start; p < v.end; ++p) x ^= *p;
  SetResultNumber(v, x);
}

// ---- IA: adjacent lists into one ----
void RunIA(uint32_t) {
  ValueRange v = WorkingValue;
  OutputWriter w = ResultWriter(v);
  w.need(v.length() + 2);
  *w.p++ = kListOpen;
  if (!IsListStart(v)) {
    w.bytes(v.start, v.length());
  } else {
    uint32_t extra = 0;
    // Counts the places where a close mark is directly followed by an open one, since each gains a
    // separator. {a}{b|c}{d} has two.
    for (const Byte* p = v.start + 1; p < v.end; ++p) extra += p[-1] == kListClose && *p == kListOpen;
    // The outer open mark is already written, so the room left to ask for is the text, the added
    // separators and the final close.
    w.need(v.length() + extra + 1);
    for (const Byte* p = v.start; p < v.end; ++p) {
      if (p > v.start && p[-1] == kListClose && *p == kListOpen) *w.p++ = kListSeparator;
      *w.p++ = *p;
    }
  }
  w.byte(kListClose);
  FinishResult(v, w);
}

// ---- JA: {{e1|e2|...}|separator} joined ----
void RunJA(uint32_t) {
  ValueRange v = WorkingValue;
  if (!IsListStart(v)) RaiseError(3);
  ElementSpan inner, sep;
  // A span's end points at the mark that stopped the element. That is why it can be tested below
  // and also serves as the starting point for the next element.
  if (!NextElementSpan(v.start, v.end, &inner)) RaiseError(3);
  if (inner.start < inner.end && *inner.start == kNilByte) return SetResultFalse();
  if (inner.start == inner.end || *inner.start != kListOpen) RaiseError(3);
  if (*inner.end != kListSeparator) RaiseError(4);
  // The separator must be the last element: in {{a|b}|-|x} its span stops at another separator
  // mark, which raises error 4.
  if (!NextElementSpan(inner.end, v.end, &sep) || *sep.end != kListClose) RaiseError(4);
  uint32_t sepLen = static_cast<uint32_t>(sep.end - sep.start);
  if (sepLen == 0 || *sep.start < 0x20) RaiseError(4);
  // The inner list: one level of elements, each copied with the separator
  // between. A sublist inside it is error 4.
  Byte* close = nullptr;
  uint32_t count = 1;
  for (Byte* p = inner.start + 1; p < inner.end; ++p) {
    if (*p == kListOpen) RaiseError(4);
    if (*p == kListClose) {
      close = p;
      break;
    }
    count += *p == kListSeparator;
  }
  if (!close) RaiseError(11);
  // Text bytes alone, without the inner separators: {a|b|c} has 5 bytes between its marks, less 2,
  // so 3. With a two-byte separator the result needs 3 + 2 * 2 = 7.
  uint32_t bytes = static_cast<uint32_t>(close - inner.start - 1) - (count - 1);
  OutputWriter w = ResultWriter(v);
  w.need(bytes + (count - 1) * sepLen);
  const Byte* s = inner.start + 1;
  for (const Byte* p = s;; ++p) {
    // The close mark ends an element just as a separator does, so the last element is copied
    // before the loop stops and no joiner follows it.
    if (*p == kListSeparator || p == close) {
      uint32_t n = static_cast<uint32_t>(p - s);
      std::memcpy(w.p, s, n);
      w.p += n;
      if (p == close) break;
      if (sepLen == 1) {
        *w.p++ = *sep.start;
      } else {
        std::memcpy(w.p, sep.start, sepLen);
        w.p += sepLen;
      }
      s = p + 1;
    }
  }
  FinishResult(v, w);
}

// ---- KA: thousands grouping ----
void RunKA(uint32_t) {
  ValueRange v = WorkingValue;
  bool comma = DecimalCommaFlag != 0;
  Byte group = comma ? '.' : ',';
  const Byte* p = v.start;
  OutputWriter w = ResultWriter(v);
  w.need(v.length() + v.length() / 3 + 1);
  // The sign is copied before counting, otherwise it would be taken for a digit and -123 would
  // become -,123.
  if (p < v.end && *p == '-') *w.p++ = *p++;
  const Byte* intEnd = p;
  while (intEnd < v.end && *intEnd != '.') ++intEnd;
  uint32_t n = static_cast<uint32_t>(intEnd - p);
  for (uint32_t i = 0; i < n; ++i) {
    // A group mark goes where the digits still to come are a multiple of three. With n = 7 that is
    // before i = 1 and i = 4, giving 1,234,567; i > 0 prevents a leading mark for 123456.
    if (n > 3 && i > 0 && (n - i) % 3 == 0) *w.p++ = group;
    *w.p++ = p[i];
  }
  // The fraction is copied without grouping, and only its first byte, the decimal point, is
  // exchanged in comma style.
  for (const Byte* q = intEnd; q < v.end; ++q) *w.p++ = (q == intEnd && comma) ? ',' : *q;
  FinishResult(v, w);
}

// ---- MA: words capitalised with the first set's maps ----
void RunMA(uint32_t) {
  ValueRange v = WorkingValue;
  const CharTableSet& first = DefaultCharTableSet();
  Byte* out = OneForOnePlace(v);
  uint32_t n = v.length();
  // Everything is lowered first, so the loop only has to raise word starts, and its look at the
  // next two bytes sees lowered text.
  TranslateBytes(v.start, v.end, first.lowerCase, out);
  const uint8_t* cls = first.classFlags;
  bool inWord = false;
  for (uint32_t i = 0; i < n; ++i) {
    Byte b = out[i];
    if (cls[b] >= kCharPunctuation) {
      if (b == '\'' && inWord && i + 1 < n && out[i + 1] == 's') {
        // "'s" inside a word continues it; the s is raised only before a
        // lower-case letter (O'Sullivan, but John's).
        if (i + 2 < n && (cls[out[i + 2]] & kCharLower) && !(cls[out[i + 2]] & kCharUpper))
          out[i + 1] = first.upperCase['s'];
        // Steps over the s as well and leaves inWord set, so the letters after it stay lower.
        // Another letter after the apostrophe starts a new word instead, as in O'Brien.
        ++i;
        continue;
      }
      inWord = false;
      continue;
    }
    // A digit also starts a word, although raising it changes nothing visible; this is why 3rd
    // does not become 3Rd.
    if (!inWord && (cls[b] & (kCharLower | kCharUpper | kCharDigitBit))) {
      out[i] = first.upperCase[b];
      inWord = true;
    }
  }
  WorkingValue = {out, out + n};
}

// ---- NA: number with a radix suffix ----
void RunNA(uint32_t) {
  ValueRange v = WorkingValue;
  OutputWriter w = ResultWriter(v);
  // The parser is given no end for its output, so its whole text has to fit in these 32 bytes.
  w.need(32);
  w.p = ParseNumberWithRadix(v.start, v.end, w.p);
  FinishResult(v, w);
}

// ---- OA, PA, QA: splitting into lists ----
void RunOA(uint32_t) {
  ValueRange v = TrimSpaces(WorkingValue);
  if (v.empty()) return SetResultNil();
  ValueRange in = WorkingValue;
  OutputWriter w = ResultWriter(in);
  w.need(v.length() + 2);
  *w.p++ = kListOpen;
  for (const Byte* p = v.start; p < v.end;) {
    Byte b = *p;
    if (b > kSpace) {
      *w.p++ = b;
      ++p;
      continue;
    }
    // Takes the whole run of blanks and control bytes, which yields a single separator at most, so
    // two spaces or a space and a tab do not create empty elements. The output therefore stays
    // within the trimmed length plus the two outer marks.
    const Byte* r = p;
    while (r < v.end && *r <= kSpace) ++r;
    // A single space between two non-blank bytes stays in the element.
    if (r - p == 1 && b == kSpace && p > v.start && r < v.end)
      *w.p++ = kSpace;
    else
      *w.p++ = kListSeparator;
    p = r;
  }
  *w.p++ = kListClose;
  FinishResult(in, w);
}

void RunPA(uint32_t) {
  ValueRange v = TrimSpaces(WorkingValue);
  if (v.empty()) return SetResultNil();
  ValueRange in = WorkingValue;
  OutputWriter w = ResultWriter(in);
  w.need(v.length() + 2);
  *w.p++ = kListOpen;
  for (const Byte* p = v.start; p < v.end;) {
    Byte b = *p;
    // Only a space starts a separator, but the run behind it also takes in control bytes, so a,
    // space, tab, space, b gives {a|b}.
    if (b == kSpace) {
      while (p < v.end && *p <= kSpace) ++p;
      *w.p++ = kListSeparator;
      continue;
    }
    // A control byte that does not follow a space vanishes without splitting. This also keeps list
    // marks in the input from changing the structure of the result.
    if (b > kSpace) *w.p++ = b;
    ++p;
  }
  *w.p++ = kListClose;
  FinishResult(in, w);
}

void RunQA(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) return SetResultNil();
  OutputWriter w = ResultWriter(v);
  // Each byte gets a mark in front and the list one close at the end: ab becomes {a|b}, 2 * 2 + 1
  // = 5 bytes.
  w.need(2 * v.length() + 1);
  Byte mark = kListOpen;
  for (const Byte* p = v.start; p < v.end; ++p) {
    *w.p++ = mark;
    *w.p++ = *p;
    mark = kListSeparator;
  }
  *w.p++ = kListClose;
  FinishResult(v, w);
}

// ---- RA: {text|separator} split ----
void RunRA(uint32_t) {
  ValueRange v = WorkingValue;
  if (!IsListStart(v)) return SetResultFalse();
  // The null pair stands for a missing separator: its length comes out as 0, and the text then
  // becomes the only element.
  ElementSpan text, sep = {nullptr, nullptr};
  if (!NextElementSpan(v.start, v.end, &text)) return SetResultFalse();
  if (*text.end == kListSeparator && !NextElementSpan(text.end, v.end, &sep)) return SetResultFalse();
  uint32_t tLen = static_cast<uint32_t>(text.end - text.start);
  uint32_t sLen = static_cast<uint32_t>(sep.end - sep.start);
  OutputWriter w = ResultWriter(v);
  // A match replaces at least one byte by one separator, so the elements never take more room than
  // the text; 2 covers the outer marks.
  w.need(tLen + 2);
  *w.p++ = kListOpen;
  const Byte* t = text.start;
  if (sLen == 0 || sLen > tLen) {
    std::memcpy(w.p, t, tLen);
    w.p += tLen;
  } else if (sLen == 1) {
    Byte s = *sep.start;
    for (uint32_t i = 0; i < tLen; ++i) *w.p++ = t[i] == s ? kListSeparator : t[i];
  } else {
    // A partial match that fails restarts at the byte that broke it.
    const Byte* s = sep.start;
    // m is how many separator bytes have matched so far. Those bytes are held back and not yet
    // written, so each way out of a partial match has to write them.
    uint32_t m = 0;
    for (uint32_t i = 0; i < tLen; ++i) {
      Byte c = t[i];
      if (c != s[m] && m) {
        // Writes the held bytes before c is tried as a new start. For {aaab|aab} the third a
        // releases aa and begins a new match, then b releases that a, so the text stays aaab.
        std::memcpy(w.p, t + i - m, m);
        w.p += m;
        m = 0;
      }
      if (c == s[m]) {
        if (++m == sLen) {
          *w.p++ = kListSeparator;
          m = 0;
        }
      } else {
        *w.p++ = c;
      }
    }
    // The text may end within a partial match: for {xa|ab} the final a is still held and would be
    // lost without this copy.
    std::memcpy(w.p, t + tLen - m, m);
    w.p += m;
  }
  *w.p++ = kListClose;
  FinishResult(v, w);
}

// ---- VA: display tokens removed ----
void RunVA(uint32_t) {
  ValueRange v = WorkingValue;
  uint32_t quotes = 0, refs = 0;
  for (const Byte* p = v.start; p < v.end; ++p) {
    quotes += *p == display::kQuoteMarker;
    refs += *p == display::kImageReference;
  }
  OutputWriter w = ResultWriter(v);
  // A quote marker grows from one byte to two. An image byte less 16 lies between -16 and 239, so
  // it prints as at most three characters and the allowance of 4 per reference is ample.
  w.need(v.length() + quotes + refs * 4);
  const Byte* e = v.end;
  for (const Byte* p = v.start; p < e;) {
    Byte b = *p++;
    switch (b) {
      case display::kDisplayToken:
        if (p < e) {
          Byte code = *p++;
          // These two codes carry one argument byte, which is skipped too. The checks against e
          // let a token cut off at the end of the value simply disappear.
          if ((code == display::kCodeVLetter || code == display::kCodeJLetter) && p < e) ++p;
        }
        break;
      case display::kDMarkerToken:
        // The code byte is consumed whichever it is, while the argument is skipped only for the V
        // code: 0x08 0xA5 q leaves q.
        if (p < e && *p++ == display::kCodeVLetter && p < e) ++p;
        break;
      case display::kMarkerToken:
        break;
      case display::kQuoteMarker:
        *w.p++ = kQuote;
        *w.p++ = kQuote;
        break;
      case display::kImageReference:
        if (p >= e) break;
        if (*p == kListOpen) {
          const Byte* q = p;
          while (q < e && *q != kListClose) ++q;
          if (q < e) ++q;
          uint32_t n = static_cast<uint32_t>(q - p);
          // The list is copied whole, from its open mark through the first close mark or to the
          // end of the value if there is none.
          w.need(n);
          std::memcpy(w.p, p, n);
          w.p += n;
          p = q;
        } else {
          int slot = static_cast<int>(*p++) - 16;
          if (slot < 0) {
            *w.p++ = '-';
            slot = -slot;
          }
          w.p = EmitDecimal(static_cast<uint32_t>(slot), w.p);
        }
        break;
      default:
        *w.p++ = b;
    }
  }
  FinishResult(v, w);
}

struct Row {
  char first, second;
  BuiltinRoutine routine;
};

// Connects the two letters of a built-in with its routine; a routine added above is not registered
// until it has a row here.
const Row kTextBuiltins[] = {
    {'A', 'A', RunAA}, {'B', 'A', RunBA}, {'C', 'A', RunCA}, {'D', 'A', RunDA}, {'E', 'A', RunEA},
    {'G', 'A', RunGA}, {'H', 'A', RunHA}, {'I', 'A', RunIA}, {'J', 'A', RunJA}, {'K', 'A', RunKA},
    {'L', 'A', RunLA}, {'M', 'A', RunMA}, {'N', 'A', RunNA}, {'O', 'A', RunOA}, {'P', 'A', RunPA},
    {'Q', 'A', RunQA}, {'R', 'A', RunRA}, {'S', 'A', RunSA}, {'T', 'A', RunTA}, {'U', 'A', RunUA},
    {'V', 'A', RunVA}, {'X', 'A', RunXA},
};

}  // namespace

void InstallTextBuiltins() {
  for (const Row& row : kTextBuiltins) RegisterBuiltin(row.first, row.second, row.routine);
}

}  // namespace vorka
