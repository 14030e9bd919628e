// The JSON coder: one-pass state machines over a fixed stack of one-byte
// states, writing straight to the output. Not a general JSON library: the
// accepted inputs, the results, the texts and the offsets are this coder's own.
#include <stdarg.h>
#include <stdio.h>

#include "internal.h"

namespace KxEncode {

namespace {
// Bounds nesting as well as memory. A nested array takes one more slot and a nested object two
// (property, then key or value), so objects reach the limit at about half the depth of arrays.
constexpr int kStackSize = 1024;
constexpr uint32_t kCodeEncode = KxEncodeError_JsonEncode;
constexpr uint32_t kCodeDecode = KxEncodeError_JsonDecode;
// Used by tryPushState, so running out of state slots carries this code in both directions instead
// of the direction's own code.
constexpr uint32_t kCodeStack = KxEncodeError_StateStackOverflow;

// The value of one stack slot. A slot often changes state in place: kKey becomes kValue once the
// key is written, and kValue becomes the container or literal it turns out to hold. kInitial must
// stay 0, because reset clears the whole stack with memset and relies on slot 0 then meaning the
// start state. kCast and kArrayDeep are set by the encoder alone.
enum State : uint8_t {
  kInitial = 0,
  kValue = 'V',
  kObject = 'O',
  kProperty = 'P',
  kKey = 'K',
  kArray = 'A',
  kArrayDeep = 'R',
  kCast = 'C',
  kLiteral = 'L'
};

// What a handler asks of its driving loop: kAdvance steps over the current byte, kStay calls the
// handler of the current state again on the same byte, kDone pops a finished state whose input is
// already consumed, and kFail ends the run. Any report has been made before kFail is returned,
// since the loops add none.
enum Step { kAdvance, kStay, kDone, kFail };

// Unicode characters of Windows-1252 0x80..0x9F; the five undefined bytes map
// to their own number.
const uint16_t kCp1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

const char kHex[] = "0123456789abcdef";

bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsWhite(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Returns -1 for anything that is not a hex digit, including the -1 that marks the end of input.
int Hex(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// A byte shown in a message; the end of the input shows as 00 (the runtime's
// command buffer carries a NUL after the value).
unsigned Shown(int c) { return c < 0 ? 0u : (unsigned)c; }
}  // namespace

// The parser context shared by both directions of one JsonCoder.
struct json_common_impl {
  // The input byte at the cursor, or -1 at the end. It is an int so that -1 stays distinct from
  // the byte 0xFF. sync keeps it and previous in step with cursor, so code that moves the cursor
  // goes through next or moveTo.
  int current = -1;
  // The input byte before the cursor, or -1 at the start. It is a byte of the input, not of the
  // output, and the number parsers use it to check that a digit came before.
  int previous = -1;
  uint8_t* top = nullptr;
  // True when the state on top has not handled a byte yet. It tells a container's opening from the
  // return to it after a child was popped, which the state byte alone can't show.
  bool first = true;
  // The last usable slot, not one past it: top may equal limit, but no push is possible from
  // there.
  uint8_t* limit = nullptr;
  uint8_t states[kStackSize];
  const uint8_t* inputStart = nullptr;
  const uint8_t* inputEnd = nullptr;
  const uint8_t* cursor = nullptr;
  uint8_t* outputStart = nullptr;
  uint8_t* outputCursor = nullptr;
  OutBuf* out = nullptr;
  // Number of live states, counting the one at top. It reaches 0 when the outermost value is
  // finished, which is how both loops know that the input should end.
  int depth = 0;

  // Must run before each use, because states has no initial value and the context is reused
  // between calls. The run starts with one live state, the kInitial in slot 0, hence depth 1.
  void reset(const uint8_t* in, size_t len, OutBuf& o) {
    memset(states, 0, sizeof states);
    top = states;
    limit = states + kStackSize - 1;
    depth = 1;
    first = true;
    inputStart = cursor = in;
    inputEnd = in + len;
    out = &o;
    outputStart = outputCursor = o.cur;
    sync();
  }
  // Recomputes both cached bytes after cursor moved. The bounds tests let the cursor rest on
  // either end of the input without a read outside it.
  void sync() {
    current = cursor < inputEnd ? *cursor : -1;
    previous = cursor > inputStart ? cursor[-1] : -1;
  }
  bool atEnd() const { return cursor >= inputEnd; }
  // Looks n bytes past the cursor, so peek(0) equals current. It gives -1 beyond the end: with one
  // byte left, peek(1) compares 1 > 1 and answers -1.
  int peek(size_t n) const { return (size_t)(inputEnd - cursor) > n ? cursor[n] : -1; }
  // Does nothing at the end of the input, so an extra call there can't move the cursor out of
  // range.
  void next() {
    if (cursor < inputEnd) ++cursor;
    sync();
  }
  void moveTo(const uint8_t* p) {
    cursor = p;
    sync();
  }
  unsigned offset() const { return (unsigned)(cursor - inputStart); }
  unsigned offsetOf(const uint8_t* p) const { return (unsigned)(p - inputStart); }
  // The state below the top one, or kInitial when there is none. The encoder asks this to learn
  // whether a value sits directly in a kArrayDeep array.
  uint8_t enclosing() const { return depth >= 2 ? top[-1] : (uint8_t)kInitial; }
  // Returns to the parent state. Clearing first makes the parent continue after its child instead
  // of expecting its opening byte again. When the last state goes, top stays on slot 0 so that it
  // doesn't point below the array.
  void pop() {
    *top = 0;
    --depth;
    if (depth > 0) --top;
    first = false;
  }
  // Enters a child state and arms first for it. With 1024 slots and one in use from the start,
  // 1023 nested pushes succeed and the next one is reported and refused.
  bool tryPushState(uint8_t s) {
    if (top >= limit) {
      LogEncoderMessage("JsonCoder", "KxEncode::json_common_impl::tryPushState", __LINE__,
                        kLogError, kCodeStack,
                        "JsonEncode Error - reached maximum state stack depth of StackSize at "
                        "offset %u",
                        offset());
      return false;
    }
    ++top;
    ++depth;
    *top = s;
    first = true;
    return true;
  }
  // False means that the writer refused the bytes at its bound. Callers pass this on as a failure
  // without a message of their own.
  bool put(uint8_t b) { return out->put(b); }
  bool write(const char* s, size_t n) { return out->write(s, n); }
};

namespace {

// Reports at level 0 with the direction's code and fails.
#define JSON_FAIL(code, fn, ...)                                                   \
  do {                                                                             \
    LogEncoderMessage("JsonCoder", fn, __LINE__, kLogError, code, __VA_ARGS__);    \
    return kFail;                                                                  \
  } while (0)

}  // namespace

// ---- list value to JSON -------------------------------------------------------

class json_encoder_impl {
 public:
  explicit json_encoder_impl(json_common_impl& c) : c_(c) {}

  // Drives the state machine until the outermost value is popped or the input runs out. For
  // example 07 'm' 01 01 'k' 03 'v' 02 02 becomes {"k":"v"}: the cast selects an object, the inner
  // 01 opens a property, 03 separates key from value, the first 02 closes the property and the
  // last one the object.
  bool encode() {
#define FN "KxEncode::json_encoder_impl::encode"
    for (;;) {
      Step s = handle();
      if (s == kFail) return false;
      if (s == kAdvance) c_.next();
      if (s == kDone) {
        c_.pop();
        if (c_.depth == 0) break;
      }
      // Reached with states still open, so running out of input here leaves depth above 0 and
      // leads to the "unexpected end of data" report below.
      if (c_.atEnd()) break;
    }
    // Success needs both an empty stack and no input left. A complete value with bytes behind it,
    // such as a cast literal followed by a stray 02, is refused.
    if (c_.depth == 0 && c_.atEnd()) return true;
    if (c_.depth == 0) {
      LogEncoderMessage("JsonCoder", FN, __LINE__, kLogError, kCodeEncode,
                        "JsonEncode Error - expected end of data but encountered 0x%02xh at "
                        "offset %u",
                        Shown(c_.current), c_.offset());
      return false;
    }
    LogEncoderMessage("JsonCoder", FN, __LINE__, kLogError, kCodeEncode,
                      "JsonEncode Error - unexpected end of data at offset %u", c_.offset());
    return false;
#undef FN
  }

 private:
  json_common_impl& c_;

  // Dispatches on the top state. first is read and cleared before the switch because handlers set
  // it again when they push or switch to a container; clearing it afterwards would lose that.
  Step handle() {
    bool first = c_.first;
    c_.first = false;
    switch (*c_.top) {
      case kInitial:
      case kValue: return parseValue();
      case kCast: return parseCast();
      case kObject: return parseObject(first);
      case kProperty: return parseProperty(first);
      case kKey: return parseKey();
      case kArray:
      case kArrayDeep: return parseArray(first);
    }
    return kFail;
  }

  // Pairs a push with kAdvance: the child starts on the byte after the delimiter that opened it.
  Step push(uint8_t s) { return c_.tryPushState(s) ? kAdvance : kFail; }

  // Decides from the first byte what an element is: @NL or an opening 01 is a container, 07
  // introduces a cast, and anything else is a string. Numbers, true, false and null therefore need
  // a cast; a plain 12 is written as "12".
  Step parseValue() {
#define FN "KxEncode::json_encoder_impl::encode"
    int b = c_.current;
    if (b == 0x00) {
      // Without a cast, @NL is accepted as an empty array just where the parent is a kArrayDeep
      // array. The handler is called directly with true, since the cursor is already on the byte
      // it has to see.
      if (c_.enclosing() == kArrayDeep) {
        *c_.top = kArray;
        return parseArray(true);
      }
      JSON_FAIL(kCodeEncode, FN, "JsonEncode Error - unexpected @NL at offset %u", c_.offset());
    }
    if (b == 0x01) {
      // Arrays inside a kArrayDeep array inherit that state, so the rule holds at any depth of
      // directly nested arrays. It doesn't pass through an object, whose values have kProperty as
      // their enclosing state. Elsewhere an uncast 01 opens an object.
      if (c_.enclosing() == kArrayDeep) {
        *c_.top = kArrayDeep;
        return parseArray(true);
      }
      *c_.top = kObject;
      return parseObject(true);
    }
    if (b == 0x07) {
      *c_.top = kCast;
      // Steps over the 07 so that parseCast sees the letter as current and peek(1) is the byte
      // after it.
      c_.next();
      return parseCast();
    }
    return encodeString() ? kDone : kFail;
#undef FN
  }

  // Handles the letter after 07. '0', 't' and 'f' are complete values; 'n' hands the rest of the
  // element to encodeNumber; 'm', 'a' and 'A' pick the container whose opening byte comes next.
  // With 'A', the list 01 01 '1' 02 02 gives [["1"]]; with 'a' the inner 01 would be taken as an
  // object and fail.
  Step parseCast() {
#define FN "KxEncode::json_encoder_impl::parseCast"
    int b = c_.current;
    switch (b) {
      case '0':
      case 't':
      case 'f': {
        // The word casts carry no data, so the letter has to be followed by '|', '}' or the end of
        // the input. This is checked before writing, and reported at the offset of the letter.
        int after = c_.peek(1);
        if (after != 0x02 && after != 0x03 && after != -1)
          JSON_FAIL(kCodeEncode, FN,
                    "JsonEncode Error - expected '|' or '}' delimiter but encountered 0x%02xh "
                    "at offset %u",
                    Shown(after), c_.offset());
        bool ok = b == '0' ? c_.write("null", 4) : b == 't' ? c_.write("true", 4)
                                                             : c_.write("false", 5);
        if (!ok) return kFail;
        c_.next();
        return kDone;
      }
      case 'n':
        c_.next();
        return encodeNumber() ? kDone : kFail;
      case 'm':
      case 'a':
      case 'A':
        *c_.top = b == 'm' ? kObject : b == 'a' ? kArray : kArrayDeep;
        // handle has already cleared first, so it is set again here; the container handler would
        // otherwise take the opening byte for one that follows a child.
        c_.first = true;
        return kAdvance;
    }
    JSON_FAIL(kCodeEncode, FN, "JsonEncode Error - unknown cast 0x%02xh at offset %u", Shown(b),
              c_.offset());
#undef FN
  }

  // Runs once on the opening 01 and then again after each property is popped, when the cursor is
  // on the delimiter behind that property's closing 02.
  Step parseObject(bool first) {
#define FN "KxEncode::json_encoder_impl::parseObject"
    int b = c_.current;
    if (first) {
      if (b != 0x01)
        JSON_FAIL(kCodeEncode, FN,
                  "JsonEncode Error - expected '{' delimiter but encountered 0x%02xh at offset %u",
                  Shown(b), c_.offset());
      if (!c_.put('{')) return kFail;
      // 01 02 is an object without properties. Both bytes are consumed here, because parseProperty
      // would insist on an 01 for its first byte. The same two bytes under an array state give
      // [""] instead.
      if (c_.peek(1) == 0x02) {
        if (!c_.put('}')) return kFail;
        c_.next();
        c_.next();
        return kDone;
      }
      return push(kProperty);
    }
    switch (b) {
      case 0x01:
        JSON_FAIL(kCodeEncode, FN, "JsonEncode Error - unexpected '{' delimiter at offset %u",
                  c_.offset());
      case 0x02:
        if (c_.previous == 0x03)
          JSON_FAIL(kCodeEncode, FN, "JsonEncode Error - unexpected nil value at offset %u",
                    c_.offset());
        if (!c_.put('}')) return kFail;
        c_.next();
        return kDone;
      case 0x03:
        if (!c_.put(',')) return kFail;
        // The 01 is only looked at. The push steps over the 03 and leaves the cursor on the 01,
        // which parseProperty then checks as its own opening.
        if (c_.peek(1) == 0x01) return push(kProperty);
        JSON_FAIL(kCodeEncode, FN,
                  "JsonEncode Error - expected '{' delimiter but encountered 0x%02xh at offset %u",
                  Shown(b), c_.offset());
    }
    JSON_FAIL(kCodeEncode, FN,
              "JsonEncode Error - expected delimiter but encountered 0x%02xh at offset %u",
              Shown(b), c_.offset());
#undef FN
  }

  // A property is a two-element list, key and value. The first visit steps over its 01 and pushes
  // the key; the second comes after the value was popped and accepts nothing but the closing 02.
  Step parseProperty(bool first) {
#define FN "KxEncode::json_encoder_impl::parseProperty"
    int b = c_.current;
    if (first) {
      if (b == 0x01) return push(kKey);
      JSON_FAIL(kCodeEncode, FN,
                "JsonEncode Error - expected '{' delimiter but encountered 0x%02xh at offset %u",
                Shown(b), c_.offset());
    }
    switch (b) {
      // Writes nothing, as JSON has no mark for the end of a single pair; the comma or closing
      // brace comes from parseObject.
      case 0x02:
        c_.next();
        return kDone;
      case 0x00:
        JSON_FAIL(kCodeEncode, FN, "JsonEncode Error - unexpected @NL at offset %u", c_.offset());
      case 0x01:
        JSON_FAIL(kCodeEncode, FN, "JsonEncode Error - unexpected '{' delimiter at offset %u",
                  c_.offset());
      case 0x03:
        JSON_FAIL(kCodeEncode, FN, "JsonEncode Error - unexpected '|' delimiter at offset %u",
                  c_.offset());
    }
    JSON_FAIL(kCodeEncode, FN,
              "JsonEncode Error - expected '}' delimiter but encountered 0x%02xh at offset %u",
              Shown(b), c_.offset());
#undef FN
  }

  Step parseKey() {
#define FN "KxEncode::json_encoder_impl::parseKey"
    if (!encodeString()) return kFail;
    if (c_.current != 0x03)
      JSON_FAIL(kCodeEncode, FN,
                "JsonEncode Error - expected '|' delimiter but encountered 0x%02xh at offset %u",
                Shown(c_.current), c_.offset());
    *c_.top = kValue;
    c_.first = true;
    if (!c_.put(':')) return kFail;
    return kAdvance;
#undef FN
  }

  // Serves both array states. On the first visit @NL gives [] and 01 opens the array; later visits
  // stand on the delimiter after an element. Every 03 starts another element, even an empty one,
  // so 01 03 02 gives ["",""].
  Step parseArray(bool first) {
#define FN "KxEncode::json_encoder_impl::parseArray"
    int b = c_.current;
    if (first) {
      if (b == 0x00) {
        if (!c_.write("[]", 2)) return kFail;
        c_.next();
        return kDone;
      }
      if (b == 0x01) {
        if (!c_.put('[')) return kFail;
        return push(kValue);
      }
      JSON_FAIL(kCodeEncode, FN,
                "JsonEncode Error - expected '{' or @NL but encountered 0x%02xh at offset %u",
                Shown(b), c_.offset());
    }
    switch (b) {
      case 0x00:
        JSON_FAIL(kCodeEncode, FN, "JsonEncode Error - unexpected @NL at offset %u", c_.offset());
      case 0x01:
        JSON_FAIL(kCodeEncode, FN, "JsonEncode Error - unexpected '{' delimiter at offset %u",
                  c_.offset());
      case 0x02:
        if (!c_.put(']')) return kFail;
        c_.next();
        return kDone;
      case 0x03:
        if (!c_.put(',')) return kFail;
        return push(kValue);
    }
    JSON_FAIL(kCodeEncode, FN,
              "JsonEncode Error - expected delimiter but encountered 0x%02xh at offset %u",
              Shown(b), c_.offset());
#undef FN
  }

  // Writes the element at the cursor as a JSON string; stops on its end.
  bool encodeString() {
// Scans with a local pointer and moves the cursor at the end, or before a report so that its
// offset names the offending byte. The closing 02 or 03 is left for the caller, and running into
// the end of the input also ends the string. The output is plain ASCII, as bytes outside 0x20 to
// 0x7E are escaped.
#define FN "KxEncode::json_encoder_impl::encodeString"
    if (!c_.put('"')) return false;
    const uint8_t* p = c_.cursor;
    const uint8_t* end = c_.inputEnd;
    OutBuf& o = *c_.out;
    for (; p < end; ++p) {
      uint8_t b = *p;
      if (b == 0x02 || b == 0x03) break;
      if (b >= 0x20 && b <= 0x7E && b != '"' && b != '\\') {
        if (!o.put(b)) return false;
        continue;
      }
      char e[6];
      size_t n = 2;
      e[0] = '\\';
      switch (b) {
        case 0x00:
          c_.moveTo(p);
          LogEncoderMessage("JsonCoder", FN, __LINE__, kLogError, kCodeEncode,
                            "JsonEncode Error - unexpected @NL at offset %u", c_.offset());
          return false;
        case 0x01:
          c_.moveTo(p);
          LogEncoderMessage("JsonCoder", FN, __LINE__, kLogError, kCodeEncode,
                            "JsonEncode Error - unexpected '{' delimiter at offset %u",
                            c_.offset());
          return false;
        case 0x09: e[1] = 't'; break;
        case 0x0A: e[1] = 'n'; break;
        case 0x0D:
          // CR LF is written as a single \n, and both bytes are consumed. The decoder turns \n
          // back into CR LF, so such line ends survive a round trip.
          if (p + 1 < end && p[1] == 0x0A) {
            ++p;
            e[1] = 'n';
          } else {
            e[1] = 'r';
          }
          break;
        case '"': e[1] = '"'; break;
        case '\\': e[1] = '\\'; break;
        default: {
          unsigned u = (b >= 0x80 && b <= 0x9F) ? kCp1252[b - 0x80] : b;
          e[1] = 'u';
          e[2] = kHex[(u >> 12) & 15];
          e[3] = kHex[(u >> 8) & 15];
          e[4] = kHex[(u >> 4) & 15];
          e[5] = kHex[u & 15];
          n = 6;
        }
      }
      if (!o.write(e, n)) return false;
    }
    c_.moveTo(p);
    return c_.put('"');
#undef FN
  }

  // Copies the number after the 'n' cast while checking its form: an optional minus, digits, and
  // at most one point with a digit on both sides. Exponents are refused. The cursor ends on the
  // delimiter, which the parent handles. On failure the digits already written stay in the output,
  // so the result is valid only when true is returned.
  bool encodeNumber() {
#define FN "KxEncode::json_encoder_impl::encodeNumber"
#define NUM_FAIL(...)                                                                     \
  do {                                                                                    \
    LogEncoderMessage("JsonCoder", FN, __LINE__, kLogError, kCodeEncode, __VA_ARGS__);    \
    return false;                                                                         \
  } while (0)
    auto ends = [](int c) { return c == 0x02 || c == 0x03 || c == -1; };
    if (c_.current == '-') {
      if (!c_.put('-')) return false;
      c_.next();
      if (ends(c_.current))
        NUM_FAIL("JsonEncode Error - expected data after '-' but encountered end of number at "
                 "offset %u",
                 c_.offset());
    }
    if (!IsDigit(c_.current))
      NUM_FAIL("JsonEncode Error - found unexpected character 0x%02xh in number at offset %u",
               Shown(c_.current), c_.offset());
    // JSON allows no leading zeros, so they are dropped and one is put back if no digit follows:
    // 007 gives 7, 000 gives 0, and 0.5 keeps its zero.
    if (c_.current == '0') {
      while (c_.current == '0') c_.next();
      if (!IsDigit(c_.current) && !c_.put('0')) return false;
    }
    bool period = false;
    while (!ends(c_.current)) {
      int b = c_.current;
      if (IsDigit(b)) {
        if (!c_.put((uint8_t)b)) return false;
      } else if (b == '.') {
        if (period)
          NUM_FAIL("JsonEncode Error - number with second period found at offset %u",
                   c_.offset());
        // previous is read from the input, so a zero dropped above still counts as the digit
        // before the point.
        if (!IsDigit(c_.previous))
          NUM_FAIL("JsonEncode Error - decimal point encountered without preceeding digit at "
                   "offset %u",
                   c_.offset());
        period = true;
        if (!c_.put('.')) return false;
      } else {
        NUM_FAIL("JsonEncode Error - found unexpected character 0x%02xh in number at offset %u",
                 Shown(b), c_.offset());
      }
      c_.next();
    }
    // Catches a number that stops right after its point, such as "5.".
    if (!IsDigit(c_.previous))
      NUM_FAIL("JsonEncode Error - encountered end of number without preceeding digit at "
               "offset %u",
               c_.offset());
    return true;
#undef NUM_FAIL
#undef FN
  }
};

// ---- JSON to list value --------------------------------------------------------

class json_decoder_impl {
 public:
  explicit json_decoder_impl(json_common_impl& c) : c_(c) {}

  // Same scheme as the encoder's loop, but the end of the input is tested before each step, so
  // blank input is reported as an unexpected end. {"a":1} becomes 01 01 'a' 03 '1' 02 02: the
  // object and the property each write an opening 01 and a closing 02.
  bool decode() {
#define FN "KxEncode::json_decoder_impl::decode"
    // Handlers expect the cursor on a byte that is not white space. This call establishes that for
    // the first one; advance, decodeString, parseLiteral and decodeNumber keep it afterwards.
    skipWhite();
    while (c_.depth > 0 && !c_.atEnd()) {
      Step s = handle();
      if (s == kFail) return false;
      if (s == kAdvance) advance();
      if (s == kDone) c_.pop();
    }
    if (c_.depth == 0 && c_.atEnd()) return true;
    if (c_.depth == 0) {
      LogEncoderMessage("JsonCoder", FN, __LINE__, kLogError, kCodeDecode,
                        "JsonDecode Error - expected end of data but encountered 0x%02xh at "
                        "offset %u",
                        Shown(c_.current), c_.offset());
      return false;
    }
    LogEncoderMessage("JsonCoder", FN, __LINE__, kLogError, kCodeDecode,
                      "JsonDecode Error - unexpected end of data at offset %u", c_.offset());
    return false;
#undef FN
  }

 private:
  json_common_impl& c_;

  void skipWhite() {
    const uint8_t* p = c_.cursor;
    while (p < c_.inputEnd && IsWhite(*p)) ++p;
    c_.moveTo(p);
  }
  static bool Structural(int c) {
    return c == '[' || c == ']' || c == '{' || c == '}' || c == ':' || c == ',';
  }
  // Steps over one byte, and over the white space behind it if that byte was structural.
  void advance() {
    int c = c_.current;
    c_.next();
    if (Structural(c)) skipWhite();
  }
  Step push(uint8_t s) { return c_.tryPushState(s) ? kAdvance : kFail; }
  // The byte a \u or \x escape produced, in the list encoding's transport form.
  bool putEscaped(uint8_t b) {
    static const uint8_t kTransport[4] = {'~', '{', '}', '|'};
    if (b <= 0x03) return c_.put(0x1B) && c_.put(kTransport[b]);
    if (b == 0x1B) return c_.put(0x1B) && c_.put(0x1B);
    return c_.put(b);
  }

  // Like the encoder's handle, it clears first before dispatching. A value other than a string is
  // classified by its first byte, the slot is changed in place, and kStay brings the same byte to
  // the new state's handler.
  Step handle() {
    bool first = c_.first;
    c_.first = false;
    int ch = c_.current;
    switch (*c_.top) {
      case kInitial:
      case kValue:
        if (ch == '"') return decodeString() ? kDone : kFail;
        *c_.top = ch == '[' ? kArray : ch == '{' ? kObject : kLiteral;
        // The new state must see its opening byte as a first visit, and handle has already cleared
        // the flag.
        c_.first = true;
        return kStay;
      case kLiteral: return parseLiteral();
      case kObject: return parseObject(first);
      case kProperty:
        if (first) {
          // For {} the object pushed a property before looking at the next byte. Leaving without
          // output or consuming the brace lets parseObject close the list, which gives 01 02.
          if (ch == '}') return kDone;
          if (!c_.put(0x01)) return kFail;
          // The opening quotation mark belongs to parseKey, so the state is pushed without moving
          // the cursor.
          return c_.tryPushState(kKey) ? kStay : kFail;
        }
        // Reached when the value was popped. It writes the property's closing 02 but consumes no
        // input; the comma or brace at the cursor is for parseObject.
        return c_.put(0x02) ? kDone : kFail;
      case kKey: return parseKey();
      case kArray: return parseArray(first);
    }
    return kFail;
  }

  // Handles every value that is not a string, array or object. Letters lead to an "unknown
  // literal" report and other bytes to "expected literal", so a missing value as in [1,] is
  // reported at the bracket.
  Step parseLiteral() {
#define FN "KxEncode::json_decoder_impl::parseLiteral"
    int ch = c_.current;
    if (ch == '-' || IsDigit(ch)) return decodeNumber() ? kDone : kFail;
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) {
      // The first letter selects the one word to compare with. Case matters: True has no candidate
      // and is refused.
      const char* word = ch == 't' ? "true" : ch == 'f' ? "false" : ch == 'n' ? "null" : nullptr;
      if (word) {
        size_t n = strlen(word);
        const uint8_t* p = c_.cursor;
        if ((size_t)(c_.inputEnd - p) >= n && memcmp(p, word, n) == 0) {
          const uint8_t* q = p + n;
          while (q < c_.inputEnd && IsWhite(*q)) ++q;
          // The word has to end here, so "trueish" is refused. White space is skipped before the
          // test, and the cursor then moves to the byte found.
          if (q == c_.inputEnd || *q == ',' || *q == ':' || *q == ']' || *q == '}') {
            // true is written as the byte 7F, while false and null write nothing and become empty
            // elements: [true,null] gives 01 7F 03 02.
            if (ch == 't' && !c_.put(0x7F)) return kFail;
            c_.moveTo(q);
            return kDone;
          }
        }
      }
      JSON_FAIL(kCodeDecode, FN, "JsonDecode Error - unknown literal at offset %u", c_.offset());
    }
    JSON_FAIL(kCodeDecode, FN, "JsonDecode Error - expected literal but found 0x%02xh at offset %u",
              Shown(ch), c_.offset());
#undef FN
  }

  // On the first visit it opens the list; later visits come after a property closed, with the
  // cursor on the comma or brace that follows.
  Step parseObject(bool first) {
#define FN "KxEncode::json_decoder_impl::parseObject"
    int ch = c_.current;
    if (first) {
      if (ch != '{')
        JSON_FAIL(kCodeDecode, FN, "JsonDecode Error - expected '{' but found 0x%02xh at offset %u",
                  Shown(ch), c_.offset());
      if (!c_.put(0x01)) return kFail;
      return push(kProperty);
    }
    if (ch == ',') {
      if (!c_.put(0x03)) return kFail;
      return push(kProperty);
    }
    if (ch == '}') {
      if (!c_.put(0x02)) return kFail;
      advance();
      return kDone;
    }
    JSON_FAIL(kCodeDecode, FN,
              "JsonDecode Error - expected '}' or ',' but found 0x%02xh at offset %u", Shown(ch),
              c_.offset());
#undef FN
  }

  // Decodes the key, writes the 03 between key and value, and reuses its own slot for the value.
  // decodeString has skipped any white space before the colon, so "a" : 1 is accepted.
  Step parseKey() {
#define FN "KxEncode::json_decoder_impl::parseKey"
    if (c_.current != '"')
      JSON_FAIL(kCodeDecode, FN,
                "JsonDecode Error - expected quoted string but found 0x%02xh at offset %u",
                Shown(c_.current), c_.offset());
    if (!decodeString()) return kFail;
    if (c_.current != ':')
      JSON_FAIL(kCodeDecode, FN, "JsonDecode Error - expected ':' but found 0x%02xh at offset %u",
                Shown(c_.current), c_.offset());
    if (!c_.put(0x03)) return kFail;
    *c_.top = kValue;
    c_.first = true;
    return kAdvance;
#undef FN
  }

  // Looks past white space for a closing bracket before writing anything, because an empty array
  // is the single byte 00 and not an 01 02 pair. For example [1,[]] gives 01 '1' 03 00 02.
  Step parseArray(bool first) {
#define FN "KxEncode::json_decoder_impl::parseArray"
    int ch = c_.current;
    if (first) {
      if (ch != '[')
        JSON_FAIL(kCodeDecode, FN, "JsonDecode Error - expected '[' but found 0x%02xh at offset %u",
                  Shown(ch), c_.offset());
      const uint8_t* q = c_.cursor + 1;
      while (q < c_.inputEnd && IsWhite(*q)) ++q;
      if (q < c_.inputEnd && *q == ']') {
        if (!c_.put(0x00)) return kFail;
        // Puts the cursor on the closing bracket so that advance steps over it and the white space
        // behind it.
        c_.moveTo(q);
        advance();
        return kDone;
      }
      if (!c_.put(0x01)) return kFail;
      return push(kValue);
    }
    if (ch == ',') {
      if (!c_.put(0x03)) return kFail;
      return push(kValue);
    }
    if (ch == ']') {
      if (!c_.put(0x02)) return kFail;
      advance();
      return kDone;
    }
    JSON_FAIL(kCodeDecode, FN,
              "JsonDecode Error - expected ']' or ',' but found 0x%02xh at offset %u", Shown(ch),
              c_.offset());
#undef FN
  }

  // The cursor is on the opening quotation mark.
  bool decodeString() {
// Copies the string while resolving escapes, and leaves the cursor on the next byte that is not
// white space. Bytes of 0x80 and above are copied as they are, with no conversion from UTF-8. An
// escape can span several bytes, so p moves by its full length in each branch.
#define FN "KxEncode::json_decoder_impl::decodeString"
    const uint8_t* p = c_.cursor + 1;
    const uint8_t* end = c_.inputEnd;
    for (;;) {
      if (p >= end) return false;  // unterminated: fails without a report
      uint8_t b = *p;
      if (b == '"') {
        c_.moveTo(p + 1);
        skipWhite();
        return true;
      }
      if (b == '\\') {
        if (p + 1 >= end) return false;
        uint8_t e = p[1];
        uint8_t single = 0;
        switch (e) {
          case '"': case '\'': case '\\': case '/': single = e; break;
          case 'b': single = 0x08; break;
          case 'f': single = 0x0C; break;
          case 't': single = 0x09; break;
          case 'v': single = 0x0B; break;
          case 'n':
            // A newline escape becomes CR LF in the list.
            if (!c_.put(0x0D) || !c_.put(0x0A)) return false;
            p += 2;
            continue;
          case 'r':
            if (!c_.put(0x0D)) return false;
            p += 2;
            // \r\n is taken as one unit. Left to the case above, the \n would add a CR of its own
            // and give CR CR LF.
            if (end - p >= 2 && p[0] == '\\' && p[1] == 'n') {
              if (!c_.put(0x0A)) return false;
              p += 2;
            }
            continue;
          case 'u':
            if (!decodeUEscape(p)) return false;
            continue;
          case 'x':
            if (!decodeXEscape(p)) return false;
            continue;
          default:
            LogEncoderMessage("JsonCoder", FN, __LINE__, kLogWarning, 0,
                              "JsonDecode Error - unknown escape character 0x%02xh at offset %u",
                              e, c_.offsetOf(p));
            // An unknown escape is no failure. The backslash is kept and p moves by one, so the
            // next character passes through the ordinary checks: \q comes out as \q.
            if (!c_.put('\\')) return false;
            ++p;
            continue;
        }
        if (!c_.put(single)) return false;
        p += 2;
        continue;
      }
      // A raw byte from 00 to 03 would read as a list delimiter in the result, so it ends the run.
      // Control bytes above that draw a warning and are still copied.
      if (b <= 0x03) {
        LogEncoderMessage("JsonCoder", FN, __LINE__, kLogError, kCodeDecode,
                          "JsonDecode Error - unexpected byte value 0x%02xh found at offset %u", b,
                          c_.offsetOf(p));
        return false;
      }
      if (b <= 0x1E)
        LogEncoderMessage("JsonCoder", FN, __LINE__, kLogWarning, 0,
                          "JsonDecode Error - unexpected byte value 0x%02xh found at offset %u", b,
                          c_.offsetOf(p));
      if (!c_.put(b)) return false;
      ++p;
    }
#undef FN
  }

  // p is on the backslash; on success it moves past the escape.
  bool decodeUEscape(const uint8_t*& p) {
#define FN "KxEncode::json_decoder_impl::decodeUEscape"
    const uint8_t* backslash = p;
    unsigned v = 0;
    // A letter beyond f doesn't stop the loop; it clears this flag, and the escape is refused
    // below as not convertible, at the offset of the backslash. Other characters fail at their own
    // offset.
    bool hex = true;
    for (int i = 0; i < 4; ++i) {
      const uint8_t* q = p + 2 + i;
      if (q >= c_.inputEnd) {
        LogEncoderMessage("JsonCoder", FN, __LINE__, kLogInfo, 0,
                          "JsonDecode Error - unexpected end of data at offset %u", c_.offsetOf(q));
        return false;
      }
      int ch = *q;
      bool alnum = IsDigit(ch) || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
      if (!alnum) {
        LogEncoderMessage("JsonCoder", FN, __LINE__, kLogInfo, 0,
                          "JsonDecode Error - expected hexideciaml value in \\u escape but found "
                          "0x%02xh at offset %u",
                          ch, c_.offsetOf(q));
        return false;
      }
      int h = Hex(ch);
      if (h < 0) hex = false;
      v = v << 4 | (unsigned)(h < 0 ? 0 : h);
    }
    int byte = -1;
    if (hex) {
      if (v <= 0xFF && !(v >= 0x80 && v <= 0x9F)) {
        byte = (int)v;
      } else {
        for (int i = 0; i < 32; ++i)
          if (kCp1252[i] == v) byte = 0x80 + i;
      }
    }
    if (byte < 0) {
      LogEncoderMessage("JsonCoder", FN, __LINE__, kLogInfo, 0,
                        "JsonDecode Error - could not convert unicode escape at offset %u",
                        c_.offsetOf(backslash));
      return false;
    }
    p += 6;
    return putEscaped((uint8_t)byte);
#undef FN
  }

  bool decodeXEscape(const uint8_t*& p) {
#define FN "KxEncode::json_decoder_impl::decodeXEscape"
    unsigned v = 0;
    for (int i = 0; i < 2; ++i) {
      const uint8_t* q = p + 2 + i;
      if (q >= c_.inputEnd) {
        LogEncoderMessage("JsonCoder", FN, __LINE__, kLogInfo, 0,
                          "JsonDecode Error - unexpected end of data at offset %u", c_.offsetOf(q));
        return false;
      }
      int h = Hex(*q);
      if (h < 0) {
        LogEncoderMessage("JsonCoder", FN, __LINE__, kLogError, kCodeDecode,
                          "JsonDecode Error - expected hexidecimal value in \\x escape but found "
                          "0x%02xh at offset %u",
                          *q, c_.offsetOf(q));
        return false;
      }
      v = v << 4 | (unsigned)h;
    }
    p += 4;
    return putEscaped((uint8_t)v);
#undef FN
  }

  // Checks the number and copies it unchanged, so leading zeros and the exponent stay as written:
  // 1.5e+3 is copied byte for byte. It stops at a comma, a closing bracket or brace, white space
  // or the end of the input.
  bool decodeNumber() {
#define FN "KxEncode::json_decoder_impl::decodeNumber"
#define NUM_FAIL(...)                                                                     \
  do {                                                                                    \
    LogEncoderMessage("JsonCoder", FN, __LINE__, kLogError, kCodeDecode, __VA_ARGS__);    \
    return false;                                                                         \
  } while (0)
    if (c_.current == '-') {
      if (!c_.put('-')) return false;
      c_.next();
    }
    if (c_.atEnd()) NUM_FAIL("JsonDecode Error - unexpected end of data at offset %u", c_.offset());
    if (!IsDigit(c_.current))
      NUM_FAIL("JsonDecode Error - expected digit but found 0x%02xh at offset %u",
               Shown(c_.current), c_.offset());
    bool period = false, exponent = false;
    for (;;) {
      int ch = c_.current;
      if (ch == -1 || ch == ',' || ch == ']' || ch == '}' || IsWhite(ch)) break;
      int before = c_.previous;
      if (IsDigit(ch)) {
      } else if (ch == '.') {
        if (exponent)
          NUM_FAIL("JsonDecode Error - unexpected decimal point in exponent of number at offset %u",
                   c_.offset());
        if (period)
          NUM_FAIL("JsonDecode Error - number with second period found at offset %u", c_.offset());
        if (!IsDigit(before))
          NUM_FAIL("JsonDecode Error - expected digit but found 0x%02xh at offset %u", ch,
                   c_.offset());
        period = true;
      } else if (ch == 'e' || ch == 'E') {
        if (exponent)
          NUM_FAIL("JsonDecode Error - found unexpected character 0x%02xh in number at offset %u",
                   ch, c_.offset());
        if (!IsDigit(before))
          NUM_FAIL("JsonDecode Error - expected digit but found 0x%02xh at offset %u", ch,
                   c_.offset());
        exponent = true;
      } else if ((ch == '+' || ch == '-') && (before == 'e' || before == 'E')) {
      } else {
        NUM_FAIL("JsonDecode Error - found unexpected character 0x%02xh in number at offset %u",
                 ch, c_.offset());
      }
      if (!c_.put((uint8_t)ch)) return false;
      c_.next();
    }
    // Refuses numbers that stop on a point, an e or a sign, such as 1. or 2e+.
    if (!IsDigit(c_.previous)) {
      if (c_.atEnd())
        NUM_FAIL("JsonDecode Error - unexpected end of data at offset %u", c_.offset());
      NUM_FAIL("JsonDecode Error - expected digit but found 0x%02xh at offset %u",
               Shown(c_.current), c_.offset());
    }
    skipWhite();
    return true;
#undef NUM_FAIL
#undef FN
  }
};

// ---- the class ---------------------------------------------------------------

JsonCoder::JsonCoder() : context_(nullptr) {}
// Each coder frees its own context, so a copy starts without one.
JsonCoder::JsonCoder(const JsonCoder& other) : Encoder(other), Decoder(other), context_(nullptr) {}
// Assignment keeps this coder's own context. Taking over the other's pointer would make both
// destructors delete the same object.
JsonCoder& JsonCoder::operator=(const JsonCoder&) { return *this; }
JsonCoder::~JsonCoder() { delete context_; }
KxEncode_Encoding JsonCoder::type() const { return KxEncode_Json; }

// The context is created on first use and kept for later calls in either direction. It holds the
// parser's whole state, so one JsonCoder can't run two conversions at the same time.
bool JsonCoder::encodeInto(const uint8_t* in, size_t len, OutBuf& out) {
  if (len == 0) return out.write("\"\"", 2);
  if (!context_) context_ = new json_common_impl;
  context_->reset(in, len, out);
  json_encoder_impl impl(*context_);
  return impl.encode() && out.length() > 0;
}

bool JsonCoder::decodeInto(const uint8_t* in, size_t len, OutBuf& out) {
  if (len == 0) return false;
  if (!context_) context_ = new json_common_impl;
  context_->reset(in, len, out);
  json_decoder_impl impl(*context_);
  // A run that wrote nothing counts as failure too. With a writer that starts empty, a bare null,
  // false or "" therefore gives false even though it parsed.
  return impl.decode() && out.length() > 0;
}

// The caller has to provide enough room, as this writer has no bound; a single input byte can grow
// to six when escaped. outLen is set on success and left alone on failure.
bool JsonCoder::encode(const uint8_t* in, size_t len, uint8_t* out, size_t& outLen) {
  OutBuf o = OutBuf::Unbounded(out);
  if (!encodeInto(in, len, o)) return false;
  outLen = o.length();
  return true;
}

bool JsonCoder::decode(const uint8_t* in, size_t len, uint8_t* out, size_t& outLen) {
  OutBuf o = OutBuf::Unbounded(out);
  if (!decodeInto(in, len, o)) return false;
  outLen = o.length();
  return true;
}

}  // namespace KxEncode
