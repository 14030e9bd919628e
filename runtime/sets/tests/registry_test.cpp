#include <cstring>

#include "sets/evaluator_links.h"
#include "sets_fixture.h"

namespace sets_test {
namespace {

using namespace vorka;

class RegistryTest : public SetsTest {};

TEST_F(RegistryTest, NumbersAreReusedLowestFirst) {
  uint32_t a = CreateSet('L'), b = CreateSet('L'), c = CreateSet('L');
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(c, 2u);
  DeleteSet(b);
  EXPECT_EQ(CreateSet('C'), b);
  DeleteSet(a);
  DeleteSet(c);
  EXPECT_EQ(CreateSet('L'), a);
  EXPECT_EQ(CreateSet('L'), c);
  EXPECT_EQ(CreateSet('L'), 3u);  // no free number: the registry grows by one
  EXPECT_EQ(SetRegistryCount(), 4u);
}

TEST_F(RegistryTest, NewSetHeader) {
  uint32_t n = CreateSet('W');
  Set* s = GetSet(n);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->kind, 'W');
  EXPECT_EQ(s->slotCount, 0u);
  EXPECT_EQ(s->usedBytes, kSetFixedSize);
  EXPECT_EQ(s->allocatedBytes, RuntimeHeapSize(s));
  EXPECT_GE(s->allocatedBytes, kSetFixedSize + 32 * 4);
}

TEST_F(RegistryTest, LookupsOfFreeAndUnknownNumbers) {
  uint32_t a = CreateSet('L');
  uint32_t b = CreateSet('L');
  DeleteSet(a);
  EXPECT_EQ(ErrorOf([&] { GetSet(7); }), 38u);
  EXPECT_EQ(GetSet(a), nullptr);  // inside the range: the caller decides
  EXPECT_NE(GetSet(b), nullptr);
  EXPECT_EQ(FindSet(7), kSetOutOfRange);
  EXPECT_EQ(FindSet(a), nullptr);
  EXPECT_EQ(ErrorOf([&] { DeleteSet(a); }), 38u);
  EXPECT_EQ(ErrorOf([&] { DeleteSet(9); }), 38u);
  EXPECT_EQ(ErrorOf([&] { StoreSetPointer(9, nullptr); }), 38u);
  CodeMemberRef ref;
  EXPECT_FALSE(FindCodeMember(a, 0, &ref));
  EXPECT_FALSE(FindCodeMember(9, 0, &ref));
  EXPECT_EQ(GetSetMember(9, 0), nullptr);
  RecoverSetLock();
}

TEST_F(RegistryTest, FindCodeMemberTreatsEmptySlotsAsNone) {
  uint32_t s = CreateSet('C');
  AddSetMember(s, 3, 'C', 4, nullptr);
  std::memcpy(GetSetMember(s, 3)->data, "AB;x", 4);
  CodeMemberRef ref;
  EXPECT_FALSE(FindCodeMember(s, 1, &ref));  // inside the range, empty
  EXPECT_FALSE(FindCodeMember(s, 4, &ref));  // beyond the slot count
  ASSERT_TRUE(FindCodeMember(s, 3, &ref));
  EXPECT_EQ(ref.kind, 'C');
  EXPECT_EQ(ref.length, 4u);
  EXPECT_EQ(std::memcmp(ref.data, "AB;x", 4), 0);
  EXPECT_EQ(CurrentListmember.member, GetSetMember(s, 3));
}

TEST_F(RegistryTest, AddingMember1000GrowsTheHeaderOnceTo4096) {
  uint32_t n = CreateSet('L');
  UpperListsetStack.wildCursorMember = reinterpret_cast<SetMember*>(0x1234);
  SetMember* m = nullptr;
  EXPECT_EQ(AddSetMember(n, 1000, -1, 16, &m), 1000u);
  Set* s = GetSet(n);
  EXPECT_EQ(s->slotCount, 1001u);
  EXPECT_EQ(s->usedBytes, kSetFixedSize + 4 * 1001);
  EXPECT_EQ(s->allocatedBytes, 4096u);
  EXPECT_EQ(s->allocatedBytes, RuntimeHeapSize(s));
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(s->slots[i], nullptr) << i;
  ASSERT_EQ(s->slots[1000], m);
  EXPECT_EQ(m->kind, 'L');
  EXPECT_EQ(m->length, 1u);  // a nil listmember
  EXPECT_EQ(m->data[0], 0x00);
  EXPECT_EQ(UpperListsetStack.wildCursorMember, nullptr);  // the header moved
  // Within the grown block no further reallocation happens.
  AddSetMember(n, 1010, -1, 16, nullptr);
  EXPECT_EQ(GetSet(n), s);
  EXPECT_EQ(ErrorOf([&] { AddSetMember(n, 1000, -1, 16, nullptr); }), 57u);
  RecoverSetLock();
}

TEST_F(RegistryTest, AddingAMemberDropsTheMemberNameIndex) {
  uint32_t n = CreateSet('C');
  Set* s = GetSet(n);
  s->memberNameIndex = RuntimeHeapAlloc(64, nullptr);
  AddSetMember(n, -1, 'C', 2, nullptr);
  EXPECT_EQ(GetSet(n)->memberNameIndex, nullptr);
  GetSet(n)->memberNameIndex = kNoMemberNames;
  AddSetMember(n, -1, 'M', 2, nullptr);
  EXPECT_EQ(GetSet(n)->memberNameIndex, nullptr);
}

TEST_F(RegistryTest, VariableSetsAndStartNumbering) {
  CreateVariableSets();
  EXPECT_EQ(UpperVariableSet, 0u);
  EXPECT_EQ(LowerVariableSet, 1u);
  for (uint32_t set : {UpperVariableSet, LowerVariableSet}) {
    Set* s = GetSet(set);
    EXPECT_EQ(s->kind, 'L');
    EXPECT_EQ(s->slotCount, 26u);
    for (uint32_t i = 0; i < 26; ++i) EXPECT_EQ(s->slots[i], nullptr);
  }
  EXPECT_GE(UpperFrameStack.capacity, 4096u);
  EXPECT_GE(CodeMemberCallStack.capacity, 1024u);
  EXPECT_GE(ArgumentStack.capacity, 1024u);
  EXPECT_EQ(CreateSet('C'), 2u);  // where the start codeset goes
  // A variable-set member made as nil has length 0 (addressed through frames).
  SetMember* m = nullptr;
  AddSetMember(UpperVariableSet, 3, -1, 8, &m);
  EXPECT_EQ(m->length, 0u);
}

TEST_F(RegistryTest, WindowWorkSet) {
  CreateWindowWorkSet();
  ASSERT_NE(WindowWorkSet, kNoSet);
  EXPECT_EQ(GetSet(WindowWorkSet)->kind, 'W');
  SetMember* m = GetSetMember(WindowWorkSet, 63);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->length, 1u);
  EXPECT_EQ(m->data[0], 0x00);
  uint32_t n = WindowWorkSet;
  DeleteWindowWorkSet();
  EXPECT_EQ(WindowWorkSet, kNoSet);
  EXPECT_FALSE(SetExists(n));
  DeleteWindowWorkSet();  // nothing to delete
}

struct InUseCase {
  const char* name;
  void (*place)(uint32_t set);
  uint32_t error;
};

class SetInUseTest : public SetsTest, public ::testing::WithParamInterface<InUseCase> {};

TEST_P(SetInUseTest, DeleteSetCheckedRefuses) {
  uint32_t other = CreateSet('L');
  uint32_t set = CreateSet('L');
  GetParam().place(set);
  EXPECT_EQ(ErrorOf([&] { DeleteSetChecked(set); }), GetParam().error);
  EXPECT_TRUE(SetExists(set));
  DeleteSetChecked(other);  // an unrelated set goes
  EXPECT_FALSE(SetExists(other));
  ResetOpenedListsetStacks();
  CurrentCodeset = UpperVariableSet = LowerVariableSet = WindowWorkSet = kNoSet;
  NamedMemberSet = SharedExchangeSet = kNoSet;
}

const InUseCase kInUseCases[] = {
    {"CurrentLowerListset", [](uint32_t s) { LowerListsetStack.currentListset = s; }, 43},
    {"CurrentUpperListset", [](uint32_t s) { UpperListsetStack.currentListset = s; }, 43},
    {"SavedOnUpperStack",
     [](uint32_t s) {
       UpperListsetStack.saved[0] = kNoSet;
       UpperListsetStack.saved[1] = s;
       UpperListsetStack.savedCount = 2;
     },
     43},
    {"SavedOnLowerStack",
     [](uint32_t s) {
       LowerListsetStack.saved[0] = s;
       LowerListsetStack.savedCount = 1;
     },
     43},
    {"CurrentCodeset", [](uint32_t s) { CurrentCodeset = s; }, 42},
    {"UpperVariableSet", [](uint32_t s) { UpperVariableSet = s; }, 42},
    {"LowerVariableSet", [](uint32_t s) { LowerVariableSet = s; }, 42},
    {"WindowWorkSet", [](uint32_t s) { WindowWorkSet = s; }, 42},
    {"NamedMemberSet", [](uint32_t s) { NamedMemberSet = s; }, 42},
    {"SharedExchangeSet", [](uint32_t s) { SharedExchangeSet = s; }, 42},
};

INSTANTIATE_TEST_SUITE_P(Cases, SetInUseTest, ::testing::ValuesIn(kInUseCases),
                         [](const ::testing::TestParamInfo<InUseCase>& i) { return std::string(i.param.name); });

DWORD WINAPI TakeAndLeaveSetLock(void*) {
  EnterSetLock();
  LeaveSetLock();
  return 0;
}

// A second thread that takes and releases SetLock; answers whether it got it.
bool OtherThreadGetsSetLock() {
  HANDLE t = CreateThread(nullptr, 0, TakeAndLeaveSetLock, nullptr, 0, nullptr);
  bool done = WaitForSingleObject(t, 500) == WAIT_OBJECT_0;
  if (!done) {
    // Let it finish once the lock is free, so it does not outlive the test.
    RecoverSetLock();
    WaitForSingleObject(t, INFINITE);
  }
  CloseHandle(t);
  return done;
}

TEST_F(RegistryTest, AnErrorLeavesSetLockHeldAndTheRestartFreesIt) {
  uint32_t n = CreateSet('L');
  EXPECT_EQ(SetLockDepth(), 0u);
  // Nested: AddSetMember holds the lock while GetSet raises inside it.
  EXPECT_EQ(ErrorOf([&] { AddSetMember(n + 5, 0, -1, 4, nullptr); }), 38u);
  EXPECT_EQ(SetLockDepth(), 2u);
  EXPECT_FALSE(OtherThreadGetsSetLock());
  EXPECT_EQ(ErrorOf([&] { AddSetMember(n + 5, 0, -1, 4, nullptr); }), 38u);  // held again
  RecoverSetLock();
  EXPECT_EQ(SetLockDepth(), 0u);
  EXPECT_TRUE(OtherThreadGetsSetLock());
  EXPECT_EQ(CreateSet('L'), n + 1);  // set operations work again
  RecoverSetLock();  // nothing held: harmless
  EXPECT_TRUE(OtherThreadGetsSetLock());
}

TEST_F(RegistryTest, DeletingASetMovesTheWorkingValueOutOfIt) {
  uint32_t n = CreateSet('L');
  SetMember* m = nullptr;
  AddSetMember(n, 0, 'L', 5, &m);
  std::memcpy(m->data, "\x01" "ab" "\x03" "\x02", 5);
  WorkingValue = {m->data + 1, m->data + 3};
  DeleteSet(n);
  ASSERT_TRUE(OnDataStack(WorkingValue.start));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(WorkingValue.start), WorkingValue.length()), "ab");
}

// A record member whose record pointer is gone: while dumps are written its
// list form shows the text in the record's place (and the sizing pass and
// the writing pass agree), so that V and the set files get past it.
TEST_F(RegistryTest, DumpModeShowsAMissingRecordPointer) {
  uint32_t n = CreateSet('L');
  StoreSetMember(n, 0, 'L', reinterpret_cast<const Byte*>("\x01" "a" "\x03" "bc" "\x03" "d" "\x02"), 8);
  ASSERT_TRUE(ConvertToRecordMember(&GetSet(n)->slots[0]));
  auto* r = reinterpret_cast<RecordMember*>(GetSetMember(n, 0));
  ASSERT_EQ(r->recordCount, 3u);
  Byte* kept = r->records[1];
  r->records[1] = nullptr;
  RecordListDumpMode = 1;
  uint32_t size = RecordListForm(r, nullptr);
  std::string form(size, '?');
  EXPECT_EQ(RecordListForm(r, reinterpret_cast<Byte*>(&form[0])), size);
  RecordListDumpMode = 0;
  r->records[1] = kept;
  EXPECT_EQ(form, std::string("\x01" "a" "\x03") + kImproperRecordText + "\x03" "d" "\x02");
  // Outside dumps the member is as it was.
  std::string whole(RecordListForm(r, nullptr), '?');
  RecordListForm(r, reinterpret_cast<Byte*>(&whole[0]));
  EXPECT_EQ(whole, "\x01" "a" "\x03" "bc" "\x03" "d" "\x02");
  DeleteSet(n);
}

TEST_F(RegistryTest, DeletingFreesEveryMemberKind) {
  // Heap accounting: after deleting, the heap holds what it held before.
  uint32_t n = CreateSet('L');
  Set* s = GetSet(n);
  (void)s;
  StoreSetMember(n, 0, 'L', reinterpret_cast<const Byte*>("\x01" "a" "\x03" "b" "\x02"), 5);
  StoreSetMember(n, 1, 'a', reinterpret_cast<const Byte*>("raw"), 3);
  StoreSetMember(n, 2, 'X', reinterpret_cast<const Byte*>("x"), 1);
  ASSERT_TRUE(ConvertToRecordMember(&GetSet(n)->slots[0]));
  auto* r = reinterpret_cast<RecordMember*>(GetSetMember(n, 0));
  EXPECT_EQ(r->kind, 'r');
  EXPECT_EQ(r->recordCount, 2u);
  PROCESS_HEAP_ENTRY e;
  auto busy = [&] {
    uint32_t count = 0;
    e.lpData = nullptr;
    while (HeapWalk(RuntimeHeapHandle(), &e))
      if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) ++count;
    return count;
  };
  uint32_t with = busy();
  DeleteSet(n);
  uint32_t without = busy();
  // header, 'L'->record member (block, array, cursor, 2 records), atomic
  // (block, data), proxy (block, data)
  EXPECT_EQ(with - without, 1u + 5u + 2u + 2u);
}

}  // namespace
}  // namespace sets_test

namespace sets_test {
namespace {

DWORD WINAPI LeaveLoadLockElsewhere(void*) {
  vorka::LeaveLoadLockIfOwner();  // not the owner: nothing happens
  return 0;
}

DWORD WINAPI TakeAndLeaveLoadLock(void*) {
  vorka::EnterLoadLock();
  vorka::LeaveLoadLock();
  return 0;
}

TEST(LoadLockTest, OnlyTheOwnerLeavesOnRecovery) {
  vorka::EnterLoadLock();
  HANDLE t = CreateThread(nullptr, 0, LeaveLoadLockElsewhere, nullptr, 0, nullptr);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  t = CreateThread(nullptr, 0, TakeAndLeaveLoadLock, nullptr, 0, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 300), static_cast<DWORD>(WAIT_TIMEOUT));  // still held here
  vorka::LeaveLoadLockIfOwner();
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(t);
  vorka::LeaveLoadLockIfOwner();  // free: nothing to leave
}

}  // namespace
}  // namespace sets_test

namespace sets_test {
namespace {

// A thread that dies holding the set and load locks, the way the recovery
// terminates an evaluator; its successor must get both.
HANDLE g_locksTaken = nullptr;

DWORD WINAPI TakeLocksAndWait(void*) {
  vorka::EnterSetLock();
  vorka::EnterSetLock();
  vorka::EnterLoadLock();
  SetEvent(g_locksTaken);
  Sleep(INFINITE);
  return 0;
}

DWORD WINAPI TakeBothLocks(void*) {
  vorka::RecoverSetLock();  // what a restarted evaluator does first
  vorka::EnterSetLock();
  vorka::EnterLoadLock();
  vorka::LeaveLoadLock();
  vorka::LeaveSetLock();
  return 0;
}

TEST(AbandonedLocksTest, ASuccessorGetsThemAfterTheyAreRecreated) {
  for (int round = 0; round < 20; ++round) {
    g_locksTaken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE holder = CreateThread(nullptr, 0, TakeLocksAndWait, nullptr, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(g_locksTaken, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    TerminateThread(holder, 3);
    WaitForSingleObject(holder, INFINITE);
    CloseHandle(holder);
    vorka::RecreateSetLock();
    vorka::RecreateLoadLock();
    EXPECT_EQ(vorka::SetLockDepth(), 0u);
    HANDLE t = CreateThread(nullptr, 0, TakeBothLocks, nullptr, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 20000), static_cast<DWORD>(WAIT_OBJECT_0)) << "round " << round;
    CloseHandle(t);
    CloseHandle(g_locksTaken);
  }
}

}  // namespace
}  // namespace sets_test
