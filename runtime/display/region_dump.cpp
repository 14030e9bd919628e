// BZ: a dump of a region's layout data for diagnostics and tests: the
// committed image and the other-object lists from the window work set, the
// hit map and the paint items from the main thread's caches.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>

#include <vector>

#include "display.h"
#include "plugins/plugins.h"
#include "dispatch/dispatch.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/value.h"
#include "gui_request.h"
#include "region_text.h"
#include "render/hit_map_format.h"
#include "render/render.h"
#include "sets/set_registry.h"

namespace vorka {

// Gives the evaluator one built-in that reads a region's layout data, BZ, and one that edits its
// option lists, Wo. BZ parses a short selector, then either copies a list member out of a set or
// sends a DumpRequest to the main thread, which fills the request's string from the region's
// cache. Wo finds one entry in a member of the window work set and stores the rewritten list while
// it holds DisplayMutex. Both build their text in std::string copies and answer through
// WorkingValue.
extern HANDLE DisplayMutex;

namespace {

// An empty string gives an empty working value, which is a different answer from the single nil
// byte of AnswerNil.
void Answer(const std::string& s) {
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, static_cast<uint32_t>(s.size()));
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  WorkingValue = {out, out + s.size()};
}

void AnswerNil() { Answer(std::string(1, static_cast<char>(kNilByte))); }

void Put(std::string& s, long long v) {
  char t[24];
  snprintf(t, sizeof t, "%lld", v);
  s += t;
}

constexpr char kOpen = static_cast<char>(kListOpen), kSep = static_cast<char>(kListSeparator),
               kClose = static_cast<char>(kListClose);

struct DumpRequest {
  int32_t id;
  char letter;
  bool hitMap;  // else the paint items
  std::string out;
};

// The hit map behind its five-word header: each box record with its path,
// the root with the region letter alone.
void DumpHitMap(const RegionCache& c, DumpRequest* r) {
  const std::vector<uint32_t>& h = c.hitMap;
  if (h.size() <= 5) return;
  std::string& o = r->out;
  std::vector<uint32_t> path;
  uint32_t index = 0;
  int depth = 0;
  bool any = false;
  for (size_t k = 5; k < h.size();) {
    uint32_t w = h[k];
    if (w == hit_map::kEnd) break;
    if (w == hit_map::kOpen) {
      // The outermost open has no parent index to save, so path stays one shorter than depth. With
      // letter B, a record before any open prints {B}, the first one inside it {B|0}, the one
      // after a next mark {B|1}, and the first one nested in that {B|1|0}.
      if (depth > 0) path.push_back(index);
      ++depth;
      index = 0;
      ++k;
      continue;
    }
    if (w == hit_map::kNext) {
      ++index;
      ++k;
      continue;
    }
    if (w == hit_map::kClose) {
      // Mirrors the open: the outermost close restores nothing because nothing was pushed for it.
      if (--depth > 0 && !path.empty()) {
        index = path.back();
        path.pop_back();
      }
      ++k;
      continue;
    }
    if (k + hit_map::kRecordWords > h.size()) break;
    // The outer list is opened by the first record, so a map without records leaves the string
    // empty and FunBZ answers nil.
    o += any ? kSep : kOpen;
    any = true;
    o += kOpen;
    o += kOpen;
    o += r->letter;
    if (depth > 0) {
      for (uint32_t p : path) {
        o += kSep;
        Put(o, p);
      }
      o += kSep;
      Put(o, index);
    }
    o += kClose;
    o += kSep;
    o += kOpen;
    constexpr long long bias = hit_map::kCoordinateBias;
    // The third word is masked before the bias comes off, as only its kLeftCoordinate bits count
    // here. A stored word below the bias prints as a negative number.
    const long long words[4] = {static_cast<int32_t>(h[k]) - bias, static_cast<int32_t>(h[k + 1]) - bias,
                                static_cast<long long>(h[k + 2] & hit_map::kLeftCoordinate) - bias,
                                static_cast<int32_t>(h[k + 3]) - bias};
    for (int q = 0; q < 4; ++q) {
      if (q) o += kSep;
      Put(o, words[q]);
    }
    o += kClose;
    o += kClose;
    k += 5;
  }
  if (any) o += kClose;
}

int32_t RunDump(void* argument) {
  auto* r = static_cast<DumpRequest*>(argument);
  try {
    const RegionCache& c = RegionCacheFor(r->id);
    if (r->hitMap) DumpHitMap(c, r);
    else r->out = PaintItemDump(c);
  } catch (...) {
    // A dump that fails halfway is dropped whole, so the caller sees nil and not a list that never
    // closes.
    r->out.clear();
  }
  return 1;
}

// A whole list member of the set, or false when it is missing, not a plain
// list or empty.
bool MemberBytes(uint32_t set, uint32_t member, std::string* out) {
  if (set == kNoSet || !SetExists(set)) return false;
  SetMember* m = GetSetMember(set, member);
  if (!m || m->kind != 'L' || !m->data || m->length == 0) return false;
  out->assign(reinterpret_cast<const char*>(m->data), m->length);
  return true;
}

void FunBZ(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) return Answer("");
  uint32_t set = WindowWorkSet;
  const Byte* which = v.start;
  const Byte* end = v.end;
  if (*v.start == kListOpen) {
    const Byte* p = v.start + 1;
    while (p < end && *p != kListSeparator && *p != kListClose) ++p;
    if (p >= end || *p != kListSeparator) return Answer("");
    set = static_cast<uint32_t>(std::strtoul(std::string(reinterpret_cast<const char*>(v.start + 1), p - v.start - 1).c_str(),
                                             nullptr, 10));
    which = p + 1;
    const Byte* q = which;
    while (q < end && *q != kListSeparator && *q != kListClose) ++q;
    // Ends the selector before the list's closing mark, which would otherwise count as a second
    // character after the letter: {12|b} must read as b alone.
    end = q;
  }
  if (which >= end) return AnswerNil();
  static const char kLetters[] = "BHNFMA";
  static const int32_t kIds[] = {4, 8, 20, 12, 16, 24};
  char upper = static_cast<char>(*which >= 'a' && *which <= 'z' ? *which - 32 : *which);
  const char* at = std::strchr(kLetters, upper);
  if (!at || !*at) return AnswerNil();
  int32_t id = kIds[at - kLetters];
  bool lower = *which >= 'a';
  std::string out;
  // An upper-case letter selects the paint items whatever follows it; a lower-case one gets here
  // only with the digit 0, so lower doubles as the hitMap flag.
  if (!lower || (end - which > 1 && which[1] == '0')) {
    DumpRequest r = {id, upper, lower, {}};
    RequestGuiRoutine(RunDump, &r);
    if (r.out.empty()) return AnswerNil();
    return Answer(r.out);
  }
  if (end - which > 1) {
    if (which[1] < '1' || which[1] > '5') return AnswerNil();
    // Six consecutive members per digit, one per region: f2 has id 12 and reads member 31 + 6 + 3
    // = 40.
    uint32_t member = static_cast<uint32_t>(31 + 6 * (which[1] - '1') + id / 4);
    if (!MemberBytes(set, member, &out)) return AnswerNil();
    return Answer(out);
  }
  if (!MemberBytes(set, static_cast<uint32_t>(id + 3), &out)) return AnswerNil();
  // The image is answered without its last byte; MemberBytes succeeds only with at least one byte,
  // so there is one to remove.
  out.pop_back();
  Answer(out);
}

// The top-level elements of a list as byte ranges; false for an atom or a
// list that does not close.
bool SplitList(const std::string& v, std::vector<std::pair<size_t, size_t>>* out) {
  // The ranges leave out the marks around each element: {a|{b|c}|d} gives 1-2, 3-8 and 9-10, end
  // exclusive. An empty list gives one empty range, and bytes after the matching close make the
  // split fail.
  out->clear();
  if (v.empty() || v[0] != kOpen) return false;
  size_t start = 1;
  int depth = 0;
  for (size_t k = 1; k < v.size(); ++k) {
    if (v[k] == kOpen) {
      ++depth;
    } else if (v[k] == kClose) {
      if (depth-- == 0) {
        out->push_back({start, k});
        return k + 1 == v.size();
      }
    } else if (v[k] == kSep && depth == 0) {
      out->push_back({start, k});
      start = k + 1;
    }
  }
  return false;
}

// Wo: {region | h/H tooltips or l/L values | key | new value} replaces the
// value of the first entry {path | value} that the key names: a lowercase
// option letter matches the entry's value, an uppercase one its path.
// Any failure empties the working value; success keeps it.
bool SetRegionOptions() {
  std::string v(reinterpret_cast<const char*>(WorkingValue.start), WorkingValue.length());
  std::vector<std::pair<size_t, size_t>> parts;
  if (!SplitList(v, &parts) || parts.size() != 4) return false;
  auto text = [&](size_t k) { return v.substr(parts[k].first, parts[k].second - parts[k].first); };
  std::string region = text(0), option = text(1);
  static const char kLetters[] = "bhfmna";
  if (region.size() != 1 || option.size() != 1) return false;
  const char* at = std::strchr(kLetters, region[0]);
  if (!at || !*at) return false;
  // The order of kLetters carries the ids: b is 4, n is 20, a is 24, the same as in FunBZ's table.
  int32_t id = static_cast<int32_t>(4 * (at - kLetters + 1));
  char o = option[0];
  uint32_t base = (o == 'h' || o == 'H') ? 31 : (o == 'l' || o == 'L') ? 37 : 0;
  if (!base) return false;
  bool byPath = o == 'H' || o == 'L';
  std::string key = text(2), value = text(3);
  uint32_t member = base + static_cast<uint32_t>(id / 4);
  // The mutex is held from reading the list to storing it, so no other holder can change it in
  // between. An abandoned wait also grants ownership and needs the same release.
  DWORD w = WaitForSingleObject(DisplayMutex, 5000);
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return false;
  bool done = false;
  std::string list;
  if (MemberBytes(WindowWorkSet, member, &list)) {
    std::vector<std::pair<size_t, size_t>> entries, fields;
    if (SplitList(list, &entries)) {
      for (const auto& e : entries) {
        std::string entry = list.substr(e.first, e.second - e.first);
        if (!SplitList(entry, &fields) || fields.size() < 2) continue;
        const auto& match = fields[byPath ? 0 : 1];
        if (entry.compare(match.first, match.second - match.first, key) != 0) continue;
        // Only the second field changes, and later fields survive: {p|v|x} with the new value w
        // becomes {p|w|x}.
        std::string replaced = entry.substr(0, fields[1].first) + value + entry.substr(fields[1].second);
        list.replace(e.first, e.second - e.first, replaced);
        StoreSetMember(WindowWorkSet, member, 'L', reinterpret_cast<const Byte*>(list.data()),
                       static_cast<uint32_t>(list.size()));
        done = true;
        // The remaining ranges in entries were measured on the old list and no longer fit once its
        // length has changed.
        break;
      }
    }
  }
  ReleaseMutex(DisplayMutex);
  return done;
}

void FunWo(uint32_t) {
  // The evaluator lock is taken before DisplayMutex; code that needs both must keep this order to
  // avoid a deadlock.
  auto* lock = static_cast<CRITICAL_SECTION*>(PluginEnv.evaluatorLock);
  if (lock) EnterCriticalSection(lock);
  bool ok = SetRegionOptions();
  if (lock) LeaveCriticalSection(lock);
  if (!ok) WorkingValue = {DataStackTop, DataStackTop};
}

}  // namespace

void InstallRegionDumpBuiltin() {
  RegisterBuiltin('B', 'Z', FunBZ);
  RegisterBuiltin('W', 'o', FunWo);
}

}  // namespace vorka
