// Display-offset built-ins (DB, HB, TB) and the display-code token
// built-ins: each puts its display token in front of the working value, as
// the table in vorka/display_codes.h gives it, for the display to read.
#include <cstring>

#include "builtins.h"
#include "display_state.h"
#include "dispatch/dispatch.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "output.h"
#include "values/decimal.h"
#include "vorka/display_codes.h"

namespace vorka {

using namespace display;

namespace {

// The working value becomes prefix + old value.
void PrefixValue(const Byte* prefix, uint32_t k, ValueRange v, const Byte* suffix = nullptr,
                 uint32_t s = 0) {
  uint32_t n = v.length();
  Byte* out;
  if (v.start >= DataStackTop && OnDataStack(v.start)) {
    out = v.start;
    ReserveDataStackBytes(out, k + n + s);
    std::memmove(out + k, v.start, n);
  } else {
    out = DataStackTop;
    ReserveDataStackBytes(out, k + n + s);
    if (n) std::memcpy(out + k, v.start, n);
  }
  std::memcpy(out, prefix, k);
  if (s) std::memcpy(out + k + n, suffix, s);
  WorkingValue = {out, out + k + n + s};
}

void Token(Byte code) {
  const Byte t[2] = {kDisplayToken, code};
  PrefixValue(t, 2, WorkingValue);
}

// The table's row for a slot (filled at registration).
const TokenBuiltin* g_rowOfSlot[opcodes::kBuiltinSlots];

const TokenBuiltin& RowOf(uint32_t slot) { return *g_rowOfSlot[slot]; }

void RunPlain(uint32_t slot) { Token(static_cast<Byte>(RowOf(slot).code)); }

void RunLetter(uint32_t slot) {
  const TokenBuiltin& r = RowOf(slot);
  const Byte t[3] = {kDisplayToken, static_cast<Byte>(r.code), static_cast<Byte>(r.second)};
  PrefixValue(t, 3, WorkingValue);
}

// TO XO LO NO HO, and MO (isMemo).
void TextField(Byte code, bool isMemo) {
  ValueRange v = WorkingValue;
  const Byte t[2] = {kDisplayToken, code};
  const Byte end = kTextArgumentEnd;
  if (v.empty() || (isMemo && *v.start == kNilByte)) return PrefixValue(t, 2, {v.start, v.start}, &end, 1);
  if (v.length() >= (isMemo ? 65536u : 4096u)) RaiseError(55);
  if (v.length() == 2 && *v.start == kDisplayToken) return PrefixValue(t, 2, v, &end, 1);
  PrefixValue(t, 2, v);
}
void RunTextField(uint32_t slot) { TextField(static_cast<Byte>(RowOf(slot).code), false); }
void RunMemoField(uint32_t slot) { TextField(static_cast<Byte>(RowOf(slot).code), true); }

bool AllDigits(const Byte* s, const Byte* e) {
  if (s == e) return false;
  for (; s < e; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

void RunEditLimit(uint32_t slot) {
  ValueRange v = WorkingValue;
  const Byte t[2] = {kDisplayToken, static_cast<Byte>(RowOf(slot).code)};
  uint32_t limit = kDefaultEditTextLimit;
  ValueRange follow = v;
  if (IsListStart(v)) {
    ElementSpan first;
    follow = {v.start, v.start};
    if (NextElementSpan(v.start, v.end, &first)) {
      bool number = AllDigits(first.start, first.end);
      if (number) {
        uint32_t digits = static_cast<uint32_t>(first.end - first.start);
        uint32_t n = digits > 5 ? 65536 : ParseDecimal(first.start, first.end);
        limit = n >= 65536 ? kDefaultEditTextLimit : n;
      }
      if ((number || first.start == first.end) && *first.end == kListSeparator) {
        Byte* rest = first.end + 1;
        Byte* restEnd = v.end;
        if (restEnd > rest && restEnd[-1] == kListClose) --restEnd;
        follow = {rest, restEnd};
      }
    }
  }
  EnterDisplayLock();
  EditTextLimit = limit;
  LeaveDisplayLock();
  PrefixValue(t, 2, follow);
}

void RunEscapedText(uint32_t slot) {
  ValueRange v = WorkingValue;
  uint32_t extra = 0;
  for (const Byte* p = v.start; p < v.end; ++p) extra += *p <= 0x10;
  OutputWriter w = ResultWriter(v);
  w.need(v.length() + extra + 2);
  *w.p++ = kDisplayToken;
  *w.p++ = static_cast<Byte>(RowOf(slot).code);
  for (const Byte* p = v.start; p < v.end; ++p) {
    if (*p <= 0x10) {
      *w.p++ = 0x10;
      *w.p++ = static_cast<Byte>(*p + 0x10);
    } else {
      *w.p++ = *p;
    }
  }
  FinishResult(v, w);
}

void RunMarker(uint32_t) {
  const Byte t = kMarkerToken;
  PrefixValue(&t, 1, WorkingValue);
}

bool IsDToken(ValueRange v) {
  if (v.length() < 2 || v.start[0] != kDisplayToken) return false;
  Byte code = v.start[1];
  if (code >= 165 && code <= 172) return true;
  if (code != kCodeVLetter || v.length() < 3 || !DisplayStateHooks) return false;
  EnterDisplayLock();
  const char* style = DisplayStateHooks->styleDefinition(v.start[2]);
  bool d = style && style[0] == 'D';
  LeaveDisplayLock();
  return d;
}

void RunDMarker(uint32_t) {
  ValueRange v = WorkingValue;
  if (!IsDToken(v)) return;
  // Rewritten in place only on the data stack above the top; a literal or a
  // member's bytes are copied first.
  if (!(v.start >= DataStackTop && OnDataStack(v.start))) v = MoveValue(DataStackTop);
  v.start[0] = kDMarkerToken;
  WorkingValue = v;
}

void RunImageReference(uint32_t) {
  ValueRange v = WorkingValue;
  const Byte* s = v.start;
  const Byte* e = v.end;
  bool list = IsListStart(v);
  if (list) {
    ElementSpan first;
    if (!NextElementSpan(v.start, v.end, &first)) return SetResultFalse();
    s = first.start;
    e = first.end;
  }
  if (!AllDigits(s, e) || e - s > 3) return SetResultFalse();
  uint32_t n = ParseDecimal(s, e);
  if (n >= 240) return SetResultFalse();
  if (list) {
    const Byte t = kImageReference;
    return PrefixValue(&t, 1, v);
  }
  const Byte t[2] = {kImageReference, static_cast<Byte>(n + 16)};
  SetResultBytes(v, t, 2);
}

// r, g and b each followed by its number, in any order.
bool ParseColorTerms(ValueRange v, uint32_t rgb[3]) {
  bool seen[3] = {false, false, false};
  for (const Byte* p = v.start; p < v.end;) {
    Byte c = *p++;
    int k = c == 'r' ? 0 : c == 'g' ? 1 : c == 'b' ? 2 : -1;
    if (k < 0) continue;
    if (p >= v.end || *p < '0' || *p > '9') continue;
    rgb[k] = ParseDecimalAdvance(&p, v.end) & 0xFF;
    seen[k] = true;
  }
  return seen[0] && seen[1] && seen[2];
}

void RunMixedColor(uint32_t) {
  if (CodePosition >= CodeEnd || *CodePosition != '(') RaiseError(111);
  ++CodePosition;
  Byte* top0 = DataStackTop;
  ValueRange old = ProtectValue(WorkingValue);
  OperandTable['(']('(');
  uint32_t rgb[3];
  if (!ParseColorTerms(WorkingValue, rgb)) RaiseError(111);
  uint32_t word = PackMixedColor(rgb[0], rgb[1], rgb[2]);
  Byte* out = WorkingValue.start > old.end ? WorkingValue.start : old.end;
  uint32_t n = old.length();
  ReserveDataStackBytes(out, n + 6);
  out[0] = kDisplayToken;
  out[1] = kCodeMixedColor;
  for (int i = 0; i < 4; ++i) out[2 + i] = static_cast<Byte>(word >> (8 * i));
  std::memcpy(out + 6, old.start, n);
  std::memmove(top0, out, n + 6);
  DataStackTop = top0;
  WorkingValue = {top0, top0 + n + 6};
}

void RunEditKeys(uint32_t slot) {
  ValueRange v = WorkingValue;
  if (v.length() == 1 && *v.start == kNilByte) {
    bool pending = false;
    if (DisplayStateHooks) {
      EnterDisplayLock();
      pending = DisplayStateHooks->editKeyPending();
      LeaveDisplayLock();
    }
    return pending ? SetResultNil() : SetResultFalse();
  }
  Token(static_cast<Byte>(RowOf(slot).code));
}

// ---- PI: pixel maps ----
struct PixelRun {
  bool coloured;
  int colour;  // letter value - 'A' (negative for bytes below 'A')
  uint64_t count;
};

void WriteRun(OutputWriter& w, const PixelRun& r, uint32_t colours) {
  uint64_t n = r.count;
  if (!r.coloured) {
    for (uint64_t i = 0; i < n; ++i) {
      w.need(2);
      if (i) *w.p++ = kListSeparator;
      *w.p++ = kQuoteMarker;
    }
    return;
  }
  int k = r.colour;
  if (k < 0 || k >= static_cast<int>(colours) || colours >= 240) {
    w.need(2);
    if (k >= 26) *w.p++ = static_cast<Byte>('a' + k / 26 - 1);
    *w.p++ = static_cast<Byte>('A' + (k >= 0 ? k % 26 : k));
    RaiseError(89);
  }
  if (colours >= 120) {
    for (uint64_t i = 0; i < n; ++i) w.byte(static_cast<Byte>(k + 16));
    return;
  }
  uint32_t group = colours < 15 ? 16 : colours < 30 ? 8 : colours < 60 ? 4 : 2;
  uint32_t base = (static_cast<uint32_t>(k) + 16 / group) * group;
  for (; n >= group; n -= group) w.byte(static_cast<Byte>(base + group - 1));
  if (n) w.byte(static_cast<Byte>(base + n - 1));
}

bool IsDigitByte(Byte b) { return b >= '0' && b <= '9'; }

void RunPI(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) return;
  EnterDisplayLock();
  uint32_t colours = PixelMapColorCount;
  LeaveDisplayLock();
  OutputWriter w = ResultWriter(v);
  PixelRun run = {false, 0, 0};
  for (const Byte* p = v.start; p < v.end;) {
    Byte b = *p;
    if (IsDigitByte(b)) {
      uint64_t add = 0;
      while (p < v.end && IsDigitByte(*p)) {
        if (add < 0xFFFFFFFFull) add = add * 10 + (*p - '0');
        ++p;
      }
      run.count += add;
      continue;
    }
    ++p;
    if (b == ' ') continue;
    if (b == ';' || b <= 0x03) {
      // A row end or a list byte ends the pending run before it is copied.
      WriteRun(w, run, colours);
      run = {false, 0, 0};
      w.byte(b);
      continue;
    }
    int letter = b;
    if (colours > 26 && b >= 'a' && b <= 'z' && p < v.end && *p >= 'A' && *p <= 'Z') {
      letter = *p++ + (b - 'a' + 1) * 26;
    }
    int k = letter - 'A';
    if (run.coloured && run.colour == k) {
      ++run.count;
      continue;
    }
    WriteRun(w, run, colours);
    run = {true, k, 1};
  }
  WriteRun(w, run, colours);
  FinishResult(v, w);
}

// ---- DB, HB, TB ----
void RunDB(uint32_t) { Token(kCodeDB); }

void RunHB(uint32_t) {
  EnterDisplayLock();
  uint32_t a = RegionMouseOffsets[0], b = RegionMouseOffsets[1];
  LeaveDisplayLock();
  OutputWriter w(DataStackTop);
  w.byte(kListOpen);
  w.decimal(a);
  w.byte(kListSeparator);
  w.decimal(b);
  w.byte(kListClose);
  WorkingValue = {w.start, w.p};
}

void RunTB(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) {
    EnterDisplayLock();
    RegionBPendingScroll[0] = -2;
    LeaveDisplayLock();
  } else if (IsListStart(v)) {
    ElementSpan e[2];
    int count = 0;
    Byte* cursor = v.start;
    while (count < 2 && NextElementSpan(cursor, v.end, &e[count])) {
      cursor = e[count].end;
      ++count;
      if (*cursor == kListClose) break;
    }
    EnterDisplayLock();
    for (int i = 0; i < count; ++i)
      if (e[i].start < e[i].end && IsDigitByte(*e[i].start))
        RegionBPendingScroll[i] = static_cast<int32_t>(ParseDecimal(e[i].start, e[i].end));
    LeaveDisplayLock();
  }
  SetResultFalse();
}

BuiltinRoutine RoutineOf(TokenForm form) {
  switch (form) {
    case kFormPlain: return RunPlain;
    case kFormLetter: return RunLetter;
    case kFormTextField: return RunTextField;
    case kFormMemoField: return RunMemoField;
    case kFormEditLimit: return RunEditLimit;
    case kFormEscapedText: return RunEscapedText;
    case kFormMarker: return RunMarker;
    case kFormDMarker: return RunDMarker;
    case kFormImageReference: return RunImageReference;
    case kFormMixedColor: return RunMixedColor;
    case kFormEditKeys: return RunEditKeys;
    case kFormConverter: return nullptr;
  }
  return nullptr;
}

}  // namespace

uint32_t PackMixedColor(uint32_t red, uint32_t green, uint32_t blue) {
  return ((red & 0xFF) << 5) + ((green & 0xFF) << 14) + ((blue & 0xFF) << 23) + 0x80402010u;
}

void InstallDisplayOffsetBuiltins() {
  RegisterBuiltin('D', 'B', RunDB);
  RegisterBuiltin('H', 'B', RunHB);
  RegisterBuiltin('T', 'B', RunTB);
}

void InstallDisplayTokenBuiltins() {
  for (const TokenBuiltin& row : kTokenBuiltins) {
    BuiltinRoutine r = RoutineOf(row.form);
    // The converters whose bodies are the display's own (WA, CE, CI, PE)
    // stay undefined until the display registers them.
    if (row.first == 'P' && row.second == 'I') r = RunPI;
    if (!r) continue;
    g_rowOfSlot[BuiltinSlotOf(row.first, row.second)] = &row;
    RegisterBuiltin(row.first, row.second, r);
  }
}

}  // namespace vorka
