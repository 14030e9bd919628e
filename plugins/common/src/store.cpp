// Key/value store verbs over B-tree files of the store library.
//
// Transactions. The library needs a transaction under every cursor, while the
// verbs let a program read without BeginTrans. So:
// - reads outside BeginTrans run in a read transaction that starts on demand
//   and ends when the file's last attached cursor closes (a catalog lookup
//   ends it at once when no cursor holds it), so no lock is kept between
//   verbs by a program that has closed its cursors;
// - every change (StoreCreate, StoreClear, StoreDelete, CursorWrite,
//   CursorDelete) needs the write transaction of BeginTrans and answers 0
//   outside it, and a writing cursor can only be opened inside it;
// - CommitTrans detaches every cursor of the file from the library; a
//   detached cursor keeps its handle and attaches again on its next verb
//   (a writing one only inside a later write transaction), standing on no
//   entry: fetches answer 0 until a move. A failed commit rolls back, so no
//   lock stays held without a verb to release it.
// The catalog of store names lives in the file's first table (root page 1):
// one entry per store keyed by its root page, holding its kind, the field
// count its index order was first written with, and its name.
#include <map>
#include <memory>
#include <string>

#include <cstdlib>
#include <cstring>

#include "common.h"
#include "store_btree.h"

namespace common {

namespace {

const uint32_t kCatalogRoot = 1;
const uint32_t kFieldsUnset = 0xFFFFFFFFu;
const uint64_t kMaxTableKey = 2147483647u;

struct CompareContext {
  uint32_t fields = 0;
};

struct EnvObj {
  VkStoreEnv* env = nullptr;
};

struct FileObj {
  uint32_t env = 0;
  VkStoreFile* file = nullptr;
  bool writeTxn = false;
};

struct CursorObj {
  uint32_t file = 0;
  uint32_t root = 0;
  bool index = false;
  bool write = false;
  bool dropped = false;  // its store was deleted
  bool onEntry = false;
  CompareContext compare;
  VkStoreCursor* lib = nullptr;
};

struct Store {
  uint32_t nextHandle = 1;
  std::map<uint32_t, EnvObj> envs;
  std::map<uint32_t, FileObj> files;
  std::map<uint32_t, std::unique_ptr<CursorObj>> cursors;
};
Store gStore;

uint32_t NewHandle() {
  uint32_t h = gStore.nextHandle++;
  if (gStore.nextHandle == 0) gStore.nextHandle = 1;
  return h;
}

// ---- comparators -------------------------------------------------------------------------------

int ByteOrder(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb) {
  uint32_t n = na < nb ? na : nb;
  int c = n ? memcmp(a, b, n) : 0;
  if (c) return c;
  return na < nb ? -1 : na > nb ? 1 : 0;
}

// Element i of a key read as a list value (an atom is its own one element).
struct KeyElements {
  const uint8_t* p;
  const uint8_t* limit;
  bool list;
  bool done = false;
  KeyElements(const uint8_t* key, uint32_t n) : p(key), limit(key + n), list(n > 0 && key[0] == 0x01) {
    if (list) {
      const uint8_t* close = ListReader::ElementEnd(key, limit);
      limit = close > key + 1 && close[-1] == 0x02 ? close - 1 : close;
      p = key + 1;
      done = p >= limit;
    }
  }
  // The next element, or an empty one once they are used up.
  void next(const uint8_t** e, uint32_t* n) {
    if (done) {
      *e = nullptr;
      *n = 0;
      return;
    }
    if (!list) {
      *e = p;
      *n = (uint32_t)(limit - p);
      done = true;
      return;
    }
    const uint8_t* end = ListReader::ElementEnd(p, limit);
    *e = p;
    *n = (uint32_t)(end - p);
    if (end < limit && *end == 0x03)
      p = end + 1;
    else
      done = true;
  }
};

int CompareKeys(void* context, int n1, const void* k1, int n2, const void* k2) {
  const CompareContext* c = (const CompareContext*)context;
  const uint8_t* a = (const uint8_t*)k1;
  const uint8_t* b = (const uint8_t*)k2;
  if (!c || c->fields == 0) return ByteOrder(a, (uint32_t)n1, b, (uint32_t)n2);
  KeyElements ea(a, (uint32_t)n1), eb(b, (uint32_t)n2);
  for (uint32_t i = 0; i < c->fields; ++i) {
    const uint8_t *pa, *pb;
    uint32_t la, lb;
    ea.next(&pa, &la);
    eb.next(&pb, &lb);
    int r = ByteOrder(pa, la, pb, lb);
    if (r) return r;
  }
  return 0;
}

// ---- objects and transactions --------------------------------------------------------------------

FileObj* FileOf(const Arg& a) {
  auto it = gStore.files.find(a.decimal());
  return a.present && it != gStore.files.end() ? &it->second : nullptr;
}

CursorObj* CursorOf(const Arg& file, const Arg& cursor) {
  auto it = gStore.cursors.find(cursor.decimal());
  if (!cursor.present || !file.present || it == gStore.cursors.end()) return nullptr;
  return it->second->file == file.decimal() ? it->second.get() : nullptr;
}

bool EnsureTxn(FileObj& f) {
  if (vk_store_txn_state(f.file) != 0) return true;
  return vk_store_begin(f.file, 0) == VK_STORE_OK;
}

// Ends a read transaction that no cursor needs any more.
void SettleTxn(uint32_t handle, FileObj& f) {
  if (f.writeTxn) return;
  for (auto& c : gStore.cursors)
    if (c.second->file == handle && c.second->lib) return;
  if (vk_store_txn_state(f.file) == 1) vk_store_commit(f.file);
}

void Detach(CursorObj& c) {
  if (c.lib) vk_store_cursor_close(c.lib);
  c.lib = nullptr;
  c.onEntry = false;
}

void DetachAll(uint32_t file) {
  for (auto& c : gStore.cursors)
    if (c.second->file == file) Detach(*c.second);
}

bool Attach(CursorObj& c, FileObj& f) {
  if (c.dropped) return false;
  if (c.lib) return true;
  if (c.write && !f.writeTxn) return false;
  if (!EnsureTxn(f)) return false;
  if (vk_store_cursor_open(f.file, c.root, c.write ? 1 : 0, c.index ? 1 : 0, CompareKeys, &c.compare, &c.lib) !=
      VK_STORE_OK) {
    c.lib = nullptr;
    return false;
  }
  c.onEntry = false;
  return true;
}

// ---- catalog -----------------------------------------------------------------------------------

struct CatalogEntry {
  uint32_t root = 0;
  bool index = false;
  uint32_t fields = kFieldsUnset;
  std::string name;
};

std::string EncodeCatalog(const CatalogEntry& e) {
  std::string s;
  s.push_back(e.index ? 'i' : 't');
  for (int i = 0; i < 4; ++i) s.push_back((char)(e.fields >> (8 * i)));
  s += e.name;
  return s;
}

bool DecodeCatalog(int64_t key, const uint8_t* p, uint32_t n, CatalogEntry* e) {
  if (n < 5 || (p[0] != 'i' && p[0] != 't') || key <= 1 || key > 0x7FFFFFFF) return false;
  e->root = (uint32_t)key;
  e->index = p[0] == 'i';
  e->fields = (uint32_t)p[1] | (uint32_t)p[2] << 8 | (uint32_t)p[3] << 16 | (uint32_t)p[4] << 24;
  e->name.assign((const char*)p + 5, n - 5);
  return true;
}

// Looks a store up by name inside the current transaction.
bool CatalogFind(FileObj& f, const std::string& name, CatalogEntry* out) {
  VkStoreCursor* c = nullptr;
  if (vk_store_cursor_open(f.file, kCatalogRoot, 0, 0, nullptr, nullptr, &c) != VK_STORE_OK) return false;
  bool found = false;
  int empty = 1;
  if (vk_store_first(c, &empty) == VK_STORE_OK && !empty) {
    do {
      int64_t key = 0;
      void* data = nullptr;
      uint32_t n = 0;
      if (vk_store_int_key(c, &key) != VK_STORE_OK || vk_store_read(c, &data, &n) != VK_STORE_OK) break;
      CatalogEntry e;
      bool ok = DecodeCatalog(key, (const uint8_t*)data, n, &e);
      vk_store_free(data);
      if (ok && e.name == name) {
        *out = e;
        found = true;
        break;
      }
    } while (vk_store_next(c) == VK_STORE_OK);
  }
  vk_store_cursor_close(c);
  return found;
}

bool CatalogPut(FileObj& f, const CatalogEntry& e) {
  VkStoreCursor* c = nullptr;
  if (vk_store_cursor_open(f.file, kCatalogRoot, 1, 0, nullptr, nullptr, &c) != VK_STORE_OK) return false;
  std::string rec = EncodeCatalog(e);
  bool ok = vk_store_insert_int(c, e.root, rec.data(), (uint32_t)rec.size()) == VK_STORE_OK;
  vk_store_cursor_close(c);
  return ok;
}

bool CatalogRemove(FileObj& f, uint32_t root) {
  VkStoreCursor* c = nullptr;
  if (vk_store_cursor_open(f.file, kCatalogRoot, 1, 0, nullptr, nullptr, &c) != VK_STORE_OK) return false;
  int res = 1;
  bool ok = vk_store_seek_int(c, root, &res) == VK_STORE_OK && res == 0 && vk_store_delete(c) == VK_STORE_OK;
  vk_store_cursor_close(c);
  return ok;
}

// ---- verbs -------------------------------------------------------------------------------------

uint32_t VerbOpenEnv(Call& c) {
  EnvObj e;
  if (vk_store_env_open(&e.env) != VK_STORE_OK) return 0;
  uint32_t h = NewHandle();
  gStore.envs[h] = e;
  return c.Answer(Decimal(h));
}

void CloseFile(uint32_t handle) {
  auto it = gStore.files.find(handle);
  if (it == gStore.files.end()) return;
  for (auto c = gStore.cursors.begin(); c != gStore.cursors.end();) {
    if (c->second->file == handle) {
      Detach(*c->second);
      c = gStore.cursors.erase(c);
    } else {
      ++c;
    }
  }
  vk_store_file_close(it->second.file);  // rolls back an open write transaction
  gStore.files.erase(it);
}

uint32_t VerbCloseEnv(Call& c) {
  uint32_t h = c.arg(0).decimal();
  auto it = gStore.envs.find(h);
  if (!c.arg(0).present || it == gStore.envs.end()) return 0;
  // The files still open on it go first: freeing the environment under them
  // would leave them on a freed connection.
  for (auto f = gStore.files.begin(); f != gStore.files.end();) {
    uint32_t fh = f->first;
    bool mine = f->second.env == h;
    ++f;
    if (mine) CloseFile(fh);
  }
  vk_store_env_close(it->second.env);
  gStore.envs.erase(it);
  return c.Same();
}

uint32_t VerbOpenBtree(Call& c) {
  auto env = gStore.envs.find(c.arg(0).decimal());
  if (!c.arg(0).present || env == gStore.envs.end()) return 0;
  std::string path = c.arg(1).text();
  if (path.empty()) return 0;
  uint32_t flags = 0x20006;
  if (c.arg(2).present) {
    flags = VK_STORE_OPEN_READWRITE;
    ListReader r = c.arg(2).reader();
    for (;;) {
      std::string word;
      if (!r.Text(&word)) break;
      if (word == "create") flags |= VK_STORE_OPEN_CREATE;
      else if (word == "read_only") flags = (flags & ~(uint32_t)VK_STORE_OPEN_READWRITE) | VK_STORE_OPEN_READONLY;
      else if (word == "omit_log") flags |= 0x20000;
      else if (word == "delete_on_close") flags |= VK_STORE_OPEN_DELETEONCLOSE;
      else if (word == "no_read_lock") flags |= 0x40000;
      if (r.Next() != kReadOk) break;
    }
  }
  // Read-only with create is no combination the library accepts: such an
  // open would create the file it may not write.
  if (flags & VK_STORE_OPEN_READONLY) flags &= ~(uint32_t)VK_STORE_OPEN_CREATE;
  // "omit_log" and "no_read_lock" are kept as hints: the journal stays, so a
  // crash during a commit cannot damage the file (the shim drops both bits).
  FileObj f;
  f.env = env->first;
  if (vk_store_file_open(env->second.env, path.c_str(), (int)flags, &f.file) != VK_STORE_OK) return 0;
  uint32_t h = NewHandle();
  gStore.files[h] = f;
  return c.Answer(Decimal(h));
}

uint32_t VerbCloseBtree(Call& c) {
  if (!FileOf(c.arg(0))) return 0;
  CloseFile(c.arg(0).decimal());
  return c.Same();
}

uint32_t VerbBeginTrans(Call& c) {
  FileObj* f = FileOf(c.arg(0));
  if (!f || f->writeTxn) return 0;
  if (vk_store_begin(f->file, 1) != VK_STORE_OK) return 0;
  f->writeTxn = true;
  return c.Same();
}

uint32_t VerbCommitTrans(Call& c) {
  FileObj* f = FileOf(c.arg(0));
  if (!f || !f->writeTxn) return 0;
  DetachAll(c.arg(0).decimal());
  f->writeTxn = false;
  if (vk_store_commit(f->file) != VK_STORE_OK) {
    vk_store_rollback(f->file);
    return 0;
  }
  return c.Same();
}

uint32_t VerbStoreCreate(Call& c) {
  FileObj* f = FileOf(c.arg(0));
  std::string name = c.arg(1).text();
  if (!f || !f->writeTxn || name.empty()) return 0;
  CatalogEntry e;
  if (CatalogFind(*f, name, &e)) return 0;
  e = CatalogEntry();
  e.name = name;
  e.index = c.arg(2).text() == "index";
  if (vk_store_create(f->file, e.index ? 1 : 0, &e.root) != VK_STORE_OK) return 0;
  if (!CatalogPut(*f, e)) {
    vk_store_drop(f->file, e.root);
    return 0;
  }
  return c.Same();
}

uint32_t VerbStoreClear(Call& c) {
  FileObj* f = FileOf(c.arg(0));
  CatalogEntry e;
  if (!f || !f->writeTxn || !CatalogFind(*f, c.arg(1).text(), &e)) return 0;
  if (vk_store_clear(f->file, e.root) != VK_STORE_OK) return 0;
  for (auto& k : gStore.cursors)
    if (k.second->file == c.arg(0).decimal() && k.second->root == e.root) k.second->onEntry = false;
  return c.Same();
}

uint32_t VerbStoreDelete(Call& c) {
  FileObj* f = FileOf(c.arg(0));
  CatalogEntry e;
  if (!f || !f->writeTxn || !CatalogFind(*f, c.arg(1).text(), &e)) return 0;
  // The library drops a table only while no cursor of the file is open.
  uint32_t fh = c.arg(0).decimal();
  DetachAll(fh);
  if (vk_store_drop(f->file, e.root) != VK_STORE_OK || !CatalogRemove(*f, e.root)) return 0;
  for (auto& k : gStore.cursors)
    if (k.second->file == fh && k.second->root == e.root) k.second->dropped = true;
  return c.Same();
}

uint32_t VerbCursorOpen(Call& c) {
  FileObj* f = FileOf(c.arg(0));
  if (!f) return 0;
  uint32_t fh = c.arg(0).decimal();
  bool write = c.arg(2).text() == "write";
  uint32_t fields = c.arg(3).decimal();
  if (write && !f->writeTxn) return 0;
  if (!EnsureTxn(*f)) return 0;
  CatalogEntry e;
  bool found = CatalogFind(*f, c.arg(1).text(), &e);
  // One index has one order: the field count it was first written with.
  bool ok = found && (!e.index || e.fields == kFieldsUnset || e.fields == fields);
  if (ok && e.index && write && e.fields == kFieldsUnset) {
    e.fields = fields;
    ok = CatalogPut(*f, e);
  }
  uint32_t answer = 0;
  if (ok) {
    std::unique_ptr<CursorObj> k(new CursorObj);
    k->file = fh;
    k->root = e.root;
    k->index = e.index;
    k->write = write;
    k->compare.fields = e.index ? fields : 0;
    if (Attach(*k, *f)) {
      uint32_t h = NewHandle();
      gStore.cursors[h] = std::move(k);
      answer = c.Answer(Decimal(h));
      if (!answer) {
        Detach(*gStore.cursors[h]);
        gStore.cursors.erase(h);
      }
    }
  }
  SettleTxn(fh, *f);
  return answer;
}

uint32_t VerbCursorClose(Call& c) {
  FileObj* f = FileOf(c.arg(0));
  CursorObj* k = CursorOf(c.arg(0), c.arg(1));
  if (!f || !k) return 0;
  Detach(*k);
  gStore.cursors.erase(c.arg(1).decimal());
  SettleTxn(c.arg(0).decimal(), *f);
  return c.Same();
}

// The cursor of a verb, attached to the library.
CursorObj* Ready(Call& c, FileObj** file) {
  FileObj* f = FileOf(c.arg(0));
  CursorObj* k = CursorOf(c.arg(0), c.arg(1));
  if (!f || !k || !Attach(*k, *f)) return nullptr;
  *file = f;
  return k;
}

uint32_t VerbCursorWrite(Call& c) {
  FileObj* f;
  CursorObj* k = Ready(c, &f);
  if (!k || !k->write || !f->writeTxn || !c.arg(2).present) return 0;
  int rc;
  if (k->index) {
    rc = vk_store_insert_key(k->lib, c.arg(2).p, c.arg(2).n);
  } else {
    uint64_t key = 0;
    if (!c.arg(2).strictDecimal(kMaxTableKey, &key)) return 0;
    rc = vk_store_insert_int(k->lib, (int64_t)key, c.arg(3).p, c.arg(3).n);
  }
  k->onEntry = rc == VK_STORE_OK && vk_store_valid(k->lib);
  return rc == VK_STORE_OK ? c.Same() : 0;
}

uint32_t VerbCursorDelete(Call& c) {
  FileObj* f;
  CursorObj* k = Ready(c, &f);
  if (!k || !k->write || !f->writeTxn || !k->onEntry) return 0;
  int rc = vk_store_delete(k->lib);
  k->onEntry = false;
  return rc == VK_STORE_OK ? c.Same() : 0;
}

uint32_t VerbCursorFirst(Call& c) {
  FileObj* f;
  CursorObj* k = Ready(c, &f);
  if (!k) return 0;
  int empty = 1;
  k->onEntry = vk_store_first(k->lib, &empty) == VK_STORE_OK && !empty;
  return k->onEntry ? c.Same() : 0;
}

uint32_t Step(Call& c, bool forward) {
  FileObj* f;
  CursorObj* k = Ready(c, &f);
  if (!k) return 0;
  int rc = forward ? vk_store_next(k->lib) : vk_store_prev(k->lib);
  k->onEntry = rc == VK_STORE_OK && vk_store_valid(k->lib);
  return k->onEntry ? c.Same() : 0;
}

uint32_t VerbCursorNext(Call& c) { return Step(c, true); }
uint32_t VerbCursorPrev(Call& c) { return Step(c, false); }

enum SeekKind { kSeekEq, kSeekLe, kSeekGe };

uint32_t Seek(Call& c, SeekKind kind) {
  FileObj* f;
  CursorObj* k = Ready(c, &f);
  if (!k || !c.arg(2).present) return 0;
  int res = 0, rc;
  if (k->index) {
    rc = vk_store_seek_key(k->lib, c.arg(2).p, c.arg(2).n, &res);
  } else {
    uint64_t key = 0;
    if (!c.arg(2).strictDecimal(kMaxTableKey, &key)) return 0;
    rc = vk_store_seek_int(k->lib, (int64_t)key, &res);
  }
  k->onEntry = false;
  if (rc != VK_STORE_OK) return 0;
  bool valid = vk_store_valid(k->lib) != 0;
  if (kind == kSeekEq) {
    k->onEntry = valid;
    return valid && res == 0 ? c.Same() : 0;
  }
  bool step = kind == kSeekLe ? res >= 0 : res < 0;
  if (step && valid) {
    rc = kind == kSeekLe ? vk_store_prev(k->lib) : vk_store_next(k->lib);
    // Off either end: still an answer, on no entry.
    if (rc != VK_STORE_OK && rc != VK_STORE_DONE) return 0;
    valid = rc == VK_STORE_OK && vk_store_valid(k->lib);
  }
  k->onEntry = valid;
  return c.Same();
}

uint32_t VerbCursorMoveEq(Call& c) { return Seek(c, kSeekEq); }
uint32_t VerbCursorMoveLe(Call& c) { return Seek(c, kSeekLe); }
uint32_t VerbCursorMoveGe(Call& c) { return Seek(c, kSeekGe); }

uint32_t VerbCursorFetchKey(Call& c) {
  FileObj* f;
  CursorObj* k = Ready(c, &f);
  if (!k || !k->onEntry || !vk_store_valid(k->lib)) return 0;
  if (!k->index) {
    int64_t key = 0;
    if (vk_store_int_key(k->lib, &key) != VK_STORE_OK) return 0;
    return c.Answer(SignedDecimal(key));
  }
  void* data = nullptr;
  uint32_t n = 0;
  if (vk_store_read(k->lib, &data, &n) != VK_STORE_OK) return 0;
  uint32_t answer = c.Answer(data, n);
  vk_store_free(data);
  return answer;
}

uint32_t VerbCursorFetchData(Call& c) {
  FileObj* f;
  CursorObj* k = Ready(c, &f);
  if (!k || k->index || !k->onEntry || !vk_store_valid(k->lib)) return 0;
  void* data = nullptr;
  uint32_t n = 0;
  if (vk_store_read(k->lib, &data, &n) != VK_STORE_OK) return 0;
  uint32_t answer = c.Answer(data, n);
  vk_store_free(data);
  return answer;
}

}  // namespace

void RegisterStoreVerbs(NameTable<VerbHandler>& t) {
  t.Put("OpenEnv", VerbOpenEnv);
  t.Put("CloseEnv", VerbCloseEnv);
  t.Put("OpenBtree", VerbOpenBtree);
  t.Put("CloseBtree", VerbCloseBtree);
  t.Put("BeginTrans", VerbBeginTrans);
  t.Put("CommitTrans", VerbCommitTrans);
  t.Put("StoreCreate", VerbStoreCreate);
  t.Put("StoreClear", VerbStoreClear);
  t.Put("StoreDelete", VerbStoreDelete);
  t.Put("CursorOpen", VerbCursorOpen);
  t.Put("CursorClose", VerbCursorClose);
  t.Put("CursorWrite", VerbCursorWrite);
  t.Put("CursorDelete", VerbCursorDelete);
  t.Put("CursorFirst", VerbCursorFirst);
  t.Put("CursorNext", VerbCursorNext);
  t.Put("CursorPrev", VerbCursorPrev);
  t.Put("CursorMoveEq", VerbCursorMoveEq);
  t.Put("CursorMoveLe", VerbCursorMoveLe);
  t.Put("CursorMoveGe", VerbCursorMoveGe);
  t.Put("CursorFetchKey", VerbCursorFetchKey);
  t.Put("CursorFetchData", VerbCursorFetchData);
}

}  // namespace common
