/*
 * Evaluates a proxy member's code, reads the answer as a target pair or as replacement code text,
 * and runs the member that results. CallProxyMember goes to ResolveProxyMember only when the proxy
 * holds no stored target, so a stored pair saves the evaluation on later calls. LoadCodeMember
 * wraps the same resolution without running the target. Resolution borrows shared evaluator state,
 * such as the working value, the data stack top and the code position, and puts it back before it
 * returns the target.
 */
#include "dispatch/proxy.h"

#include "dispatch/compile.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/raise.h"

namespace vorka {

namespace {

constexpr uint32_t kProxyInvalid = 88;

bool ParseNumber(const Byte* p, const Byte* end, uint32_t* value) {
  if (p == end) return false;
  uint32_t v = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > 65535) v = 65536;  // too big either way
  }
  *value = v;
  return true;
}

// {a|b} with two decimal numbers; false for any other shape.
bool ParseTarget(ValueRange v, uint32_t* a, uint32_t* b) {
  // The shortest pair, such as {1|2}, has five bytes; the length test comes first so that the
  // bracket tests stay inside the value.
  if (v.length() < 5 || v.start[0] != kListOpen || v.end[-1] != kListClose) return false;
  const Byte* sep = nullptr;
  for (const Byte* p = v.start + 1; p < v.end - 1; ++p) {
    if (*p == kListSeparator) {
      if (sep) return false;
      sep = p;
    }
  }
  return sep && ParseNumber(v.start + 1, sep, a) && ParseNumber(sep + 1, v.end - 1, b);
}

Set* LiveSet(uint32_t set) {
  Set* s = FindSet(set);
  // FindSet can answer with a marker that is not null; turning it into null leaves the callers a
  // single test.
  return s == kSetOutOfRange ? nullptr : s;
}

void AddSetFlags(uint32_t set, uint8_t flags) {
  if (Set* s = LiveSet(set)) s->flags |= flags;
}

uint8_t SetKind(uint32_t set) {
  Set* s = LiveSet(set);
  return s ? s->kind : 0;
}

}  // namespace

ProxyTarget ResolveProxyMember(uint32_t mode, uint32_t set, uint32_t member) {
  SetMember* proxy = GetSetMember(set, member);
  if (!proxy) RaiseErrorExtra(16, member);
  if (!WorkingValue.empty() && !OnDataStack(WorkingValue.start)) WorkingValue = MoveValue(DataStackTop);
  ValueRange kept = WorkingValue;
  // The proxy's code may select other listmembers; the caller's current one
  // comes back afterwards.
  ListmemberCursor cursor0 = CurrentListmember;
  Byte* top0 = DataStackTop;
  Byte* codePosition0 = CodePosition;
  Byte* codeEnd0 = CodeEnd;
  if (!kept.empty()) kept = ProtectValue(kept);
  // The proxy starts with an empty working value, so code that yields nothing ends in error 88
  // instead of passing off the caller's value as its answer.
  WorkingValue = {DataStackTop, DataStackTop};

  // Call entry, frame and the ';' check as any code member gets them; after
  // an error the call entry stays for the report.
  ExecuteMember(set, member, 'C', proxy);
  // The entry ExecuteMember just popped still holds {set, member}: it stays
  // until the answer has passed its checks.
  if (!ErrorBeingHandled) CodeMemberCallStack.used += 8;
  ValueRange r = WorkingValue;
  if (r.empty()) RaiseError(kProxyInvalid);

  ProxyTarget target{set, member};
  if (r.start[0] != kListOpen) {
    // Code text: the proxy becomes an ordinary code member for good.
    uint32_t n = r.length();
    Byte* text = ResultPlace(r);
    ReserveDataStackBytes(text, n + 1);
    CopyValueBytes(text, r.start, n);
    if (text[n - 1] != ';') text[n++] = ';';
    // The top moves past the text, so the text lies below the free part of the stack while it is
    // compiled.
    DataStackTop = text + n;
    CompileCodeMember(set, member, text, n, 'C');
  } else {
    uint32_t a, b;
    if (!ParseTarget(r, &a, &b)) RaiseError(kProxyInvalid);
    // A proxy that names itself would lead to no code member. Numbers above 65535 arrive from
    // ParseNumber as 65536 and fail here.
    if ((a == set && b == member) || a > 65535 || b > 65535) RaiseError(kProxyInvalid);
    AddSetFlags(set, kSetHoldsProxies);
    if (mode != 1) {
      uint8_t kind = SetKind(a);
      if (kind != 'C' && kind != 'L') RaiseError(kProxyInvalid);
      AddSetFlags(a, kSetProxyTarget);
      SetMember* t = GetSetMember(a, b);
      if (!t || t->kind == 'X') RaiseError(kProxyInvalid);
    }
    // The proxy's own code has run since the first lookup, so the member is looked up again before
    // it is written.
    proxy = GetSetMember(set, member);
    proxy->flags |= kMemberResolved;
    proxy->proxySet = a;
    proxy->proxyMember = b;
    target = {a, b};
  }
  // Takes off the eight bytes put back after ExecuteMember, under the same condition, so the call
  // stack ends balanced.
  if (!ErrorBeingHandled) CodeMemberCallStack.used -= 8;
  CodePosition = codePosition0;
  CodeEnd = codeEnd0;
  CurrentListmember = cursor0;
  DataStackTop = top0;
  WorkingValue = kept;
  return target;
}

void CallProxyMember(uint32_t set, uint32_t member) {
  SetMember* proxy = GetSetMember(set, member);
  if (!proxy) RaiseErrorExtra(16, member);
  ProxyTarget t = (proxy->kind == 'X' && (proxy->flags & kMemberResolved))
                      ? ProxyTarget{proxy->proxySet, proxy->proxyMember}
                      : ResolveProxyMember(0, set, member);
  uint32_t codeset0 = CurrentCodeset, member0 = CurrentMember;
  CurrentCodeset = t.set;
  CurrentMember = t.member;
  CodeMemberRef ref;
  // A stored pair may name a member that has gone since, so the target is looked up on each call.
  if (!FindCodeMember(t.set, t.member, &ref)) RaiseErrorExtra(16, t.member);
  ExecuteMember(t.set, t.member, ref.kind, GetSetMember(t.set, t.member));
  CurrentCodeset = codeset0;
  CurrentMember = member0;
}

ProxyTarget LoadCodeMember(uint32_t set, uint32_t member, uint32_t mode) {
  uint32_t codeset0 = CurrentCodeset, member0 = CurrentMember;
  uint32_t toolset0[2] = {CurrentToolsetMember[0], CurrentToolsetMember[1]};
  EvaluatorPositionRecord position0 = EvaluatorPosition;
  CurrentCodeset = set;
  CurrentMember = member;
  CurrentToolsetMember[0] = kNoSet;
  CurrentToolsetMember[1] = kNoMember;
  ProxyTarget t = ResolveProxyMember(mode, set, member);
  CurrentCodeset = codeset0;
  CurrentMember = member0;
  CurrentToolsetMember[0] = toolset0[0];
  CurrentToolsetMember[1] = toolset0[1];
  EvaluatorPosition = position0;
  return t;
}

}  // namespace vorka
