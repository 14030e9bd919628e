/*
 * Wraps SQLite's internal B-tree layer, below SQL, in a small C interface of environments, files
 * and cursors. An in-memory connection lends its mutex and file system layer to the B-tree files
 * opened on it. Callers open an environment, a file, a transaction and then cursors, and close
 * them in reverse, because the inner objects keep plain pointers to the outer ones. Tables map
 * integer keys to bytes, while index keys are wrapped as one-field records for writing and seeking
 * and unwrapped on reading.
 */
#include "sqlite_options.h"
#include "sqlite_internal.h"
#include "store_btree.h"

#include <stdlib.h>
#include <string.h>

struct VkStoreEnv {
  sqlite3* db; /* supplies the mutex and connection every B-tree of it needs */
};

struct VkStoreFile {
  VkStoreEnv* env;
  Btree* bt;
};

/* keyInfo points at the coll inside this struct, so the struct must stay at its address until
   keyInfo is released. */
struct VkStoreCursor {
  VkStoreFile* file;
  BtCursor* cur;
  KeyInfo* keyInfo; /* index cursors: one text field ordered by coll */
  CollSeq coll;
};

/* The connection mutex must be held before the B-tree is entered, and LEAVE undoes both in
   reverse. Each macro is two statements, so it needs braces under an if, and every return after
   ENTER needs its own LEAVE. */
#define ENTER(f) sqlite3_mutex_enter((f)->env->db->mutex); sqlite3BtreeEnter((f)->bt)
#define LEAVE(f) sqlite3BtreeLeave((f)->bt); sqlite3_mutex_leave((f)->env->db->mutex)

int vk_store_env_open(VkStoreEnv** out) {
  VkStoreEnv* e = (VkStoreEnv*)calloc(1, sizeof *e);
  int rc;
  *out = 0;
  if (!e) return SQLITE_NOMEM;
  rc = sqlite3_open_v2(":memory:", &e->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0);
  if (rc) {
    /* SQLite can hand back a connection even when opening fails, so it is closed here too. */
    sqlite3_close(e->db);
    free(e);
    return rc;
  }
  *out = e;
  return SQLITE_OK;
}

void vk_store_env_close(VkStoreEnv* env) {
  if (!env) return;
  /* This does not close the environment's files. They must be closed before, since closing a file
     locks this connection's mutex. */
  sqlite3_close(env->db);
  free(env);
}

int vk_store_file_open(VkStoreEnv* env, const char* path, int openFlags, VkStoreFile** out) {
  VkStoreFile* f = (VkStoreFile*)calloc(1, sizeof *f);
  int rc;
  *out = 0;
  if (!f) return SQLITE_NOMEM;
  f->env = env;
  /* Only the access, creation and deletion bits reach the library: its bits
     0x20000 and 0x40000 now choose shared or private caches. */
  openFlags &= SQLITE_OPEN_READONLY | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
               SQLITE_OPEN_DELETEONCLOSE;
  /* ENTER cannot be used, as there is no B-tree yet to enter. By now flags such as 0x20006 have
     been cut to 6, read-write plus create. */
  sqlite3_mutex_enter(env->db->mutex);
  rc = sqlite3BtreeOpen(env->db->pVfs, path, env->db, &f->bt, 0, openFlags | SQLITE_OPEN_MAIN_DB);
  sqlite3_mutex_leave(env->db->mutex);
  if (rc) {
    free(f);
    return rc;
  }
  *out = f;
  return SQLITE_OK;
}

int vk_store_file_close(VkStoreFile* f) {
  int rc;
  if (!f) return SQLITE_OK;
  sqlite3_mutex_enter(f->env->db->mutex);
  /* LEAVE cannot follow because the B-tree is gone, so only the mutex is taken. An open
     transaction is rolled back. */
  rc = sqlite3BtreeClose(f->bt);
  sqlite3_mutex_leave(f->env->db->mutex);
  free(f);
  return rc;
}

/* Returns 0 for no transaction, 1 for a read and 2 for a write transaction. */
int vk_store_txn_state(VkStoreFile* f) {
  int s;
  ENTER(f);
  s = sqlite3BtreeTxnState(f->bt);
  LEAVE(f);
  return s;
}

int vk_store_begin(VkStoreFile* f, int write) {
  int rc;
  ENTER(f);
  /* Asking for a level already held changes nothing; asking for write while reading upgrades the
     transaction. */
  rc = sqlite3BtreeBeginTrans(f->bt, write ? 1 : 0, 0);
  LEAVE(f);
  return rc;
}

int vk_store_commit(VkStoreFile* f) {
  int rc;
  ENTER(f);
  /* Phase one brings the changes to the database file, and phase two finishes the journal, which
     makes them final. If either fails the caller has to roll back. A read transaction simply ends. */
  rc = sqlite3BtreeCommitPhaseOne(f->bt, 0);
  if (rc == SQLITE_OK) rc = sqlite3BtreeCommitPhaseTwo(f->bt, 0);
  LEAVE(f);
  return rc;
}

int vk_store_rollback(VkStoreFile* f) {
  int rc;
  ENTER(f);
  /* SQLITE_OK as the trip code asks for open cursors to have their positions saved instead of
     being put into an error state. */
  rc = sqlite3BtreeRollback(f->bt, SQLITE_OK, 0);
  LEAVE(f);
  return rc;
}

int vk_store_create(VkStoreFile* f, int index, uint32_t* root) {
  Pgno pg = 0;
  int rc;
  ENTER(f);
  rc = sqlite3BtreeCreateTable(f->bt, &pg, index ? BTREE_BLOBKEY : BTREE_INTKEY);
  LEAVE(f);
  *root = (uint32_t)pg;
  return rc;
}

int vk_store_clear(VkStoreFile* f, uint32_t root) {
  int rc;
  ENTER(f);
  /* Only the entries go; the root page stays, so the root number remains usable, unlike after
     vk_store_drop. */
  rc = sqlite3BtreeClearTable(f->bt, (int)root, 0);
  LEAVE(f);
  return rc;
}

int vk_store_drop(VkStoreFile* f, uint32_t root) {
  int rc, moved = 0;
  ENTER(f);
  rc = sqlite3BtreeDropTable(f->bt, (int)root, &moved);
  LEAVE(f);
  return rc;
}

/* Needs an open transaction, and a write transaction if write is set. context is kept as a pointer
   and passed to compare, so it must outlive the cursor. */
int vk_store_cursor_open(VkStoreFile* f, uint32_t root, int write, int index,
                         VkStoreCompare compare, void* context, VkStoreCursor** out) {
  VkStoreCursor* c;
  int rc;
  *out = 0;
  c = (VkStoreCursor*)calloc(1, sizeof *c);
  if (!c) return SQLITE_NOMEM;
  c->file = f;
  /* BtCursor is opaque here, so its size is asked for at run time. */
  c->cur = (BtCursor*)calloc(1, (size_t)sqlite3BtreeCursorSize());
  if (!c->cur) {
    free(c);
    return SQLITE_NOMEM;
  }
  sqlite3BtreeCursorZero(c->cur);
  ENTER(f);
  if (index) {
    c->keyInfo = sqlite3KeyInfoAlloc(f->env->db, 1, 0);
    if (!c->keyInfo) {
      LEAVE(f);
      free(c->cur);
      free(c);
      return SQLITE_NOMEM;
    }
    c->coll.zName = (char*)"store";
    /* This matches the connection's default encoding, so key bytes reach compare unconverted. A
       collation applies only to text values, which is why keys are stored as text. */
    c->coll.enc = SQLITE_UTF8;
    c->coll.pUser = context;
    c->coll.xCmp = compare;
    c->keyInfo->aColl[0] = &c->coll;
    c->keyInfo->aSortFlags[0] = 0;
  }
  rc = sqlite3BtreeCursor(f->bt, (Pgno)root, write ? BTREE_WRCSR : 0, c->keyInfo, c->cur);
  LEAVE(f);
  if (rc) {
    if (c->keyInfo) sqlite3KeyInfoUnref(c->keyInfo);
    free(c->cur);
    free(c);
    return rc;
  }
  *out = c;
  return SQLITE_OK;
}

void vk_store_cursor_close(VkStoreCursor* c) {
  VkStoreFile* f;
  if (!c) return;
  f = c->file;
  ENTER(f);
  /* Closing unlinks the cursor from the B-tree's own list and must come before its memory and
     keyInfo are released. */
  sqlite3BtreeCloseCursor(c->cur);
  if (c->keyInfo) sqlite3KeyInfoUnref(c->keyInfo);
  LEAVE(f);
  free(c->cur);
  free(c);
}

/* A one-field record holding the key as text: header size, serial type,
   then the bytes. */
static unsigned char* make_record(const void* key, uint32_t n, int* len) {
  unsigned char hdr[12];
  /* Text of n bytes has serial type 2n + 13. The key "abc" gives type 19 and header size 2, so the
     record is 02 13 61 62 63. From n = 58 the type needs two bytes and the header grows to 3. */
  int t = sqlite3PutVarint(hdr + 1, (u64)n * 2 + 13);
  int h = 1 + t;
  unsigned char* r;
  hdr[0] = (unsigned char)h; /* at most 10 bytes: one-byte varint */
  r = (unsigned char*)malloc((size_t)h + n + 1);
  if (!r) return 0;
  memcpy(r, hdr, (size_t)h);
  if (n) memcpy(r + h, key, n);
  *len = h + (int)n;
  return r;
}

int vk_store_insert_int(VkStoreCursor* c, int64_t key, const void* data, uint32_t n) {
  BtreePayload p;
  int rc, res = 0;
  memset(&p, 0, sizeof p);
  p.nKey = key;
  p.pData = data;
  p.nData = (int)n;
  ENTER(c->file);
  /* An existing entry with this key is replaced. The final 0 says that the cursor's position is no
     hint, so the insert seeks by itself. */
  rc = sqlite3BtreeInsert(c->cur, &p, 0, 0);
  /* A rebalance leaves the cursor nowhere; it should stand on the entry. */
  if (rc == SQLITE_OK && !sqlite3BtreeCursorIsValidNN(c->cur)) rc = sqlite3BtreeTableMoveto(c->cur, key, 0, &res);
  LEAVE(c->file);
  return rc;
}

/* The caller must hold the lock. The unpacked record points into rec instead of copying it, so rec
   must live until the move is done. */
static int seek_record(VkStoreCursor* c, const unsigned char* rec, int len, int* res) {
  UnpackedRecord* u = sqlite3VdbeAllocUnpackedRecord(c->keyInfo);
  int rc;
  if (!u) return SQLITE_NOMEM;
  sqlite3VdbeRecordUnpack(c->keyInfo, len, rec, u);
  /* With 0, a key whose field compares equal counts as an exact match. */
  u->default_rc = 0;
  rc = sqlite3BtreeIndexMoveto(c->cur, u, res);
  sqlite3DbFreeNN(c->keyInfo->db, u);
  return rc;
}

int vk_store_insert_key(VkStoreCursor* c, const void* key, uint32_t n) {
  BtreePayload p;
  int rc, len = 0, res = 0;
  unsigned char* rec;
  if (!c->keyInfo) return SQLITE_MISUSE;
  rec = make_record(key, n, &len);
  if (!rec) return SQLITE_NOMEM;
  memset(&p, 0, sizeof p);
  p.pKey = rec;
  p.nKey = len;
  ENTER(c->file);
  /* Equality is what compare says, so a key that differs only in parts it ignores replaces the old
     entry. */
  rc = sqlite3BtreeInsert(c->cur, &p, 0, 0);
  if (rc == SQLITE_OK && !sqlite3BtreeCursorIsValidNN(c->cur)) rc = seek_record(c, rec, len, &res);
  LEAVE(c->file);
  free(rec);
  return rc;
}

int vk_store_delete(VkStoreCursor* c) {
  int rc;
  ENTER(c->file);
  /* BTREE_SAVEPOSITION lets a later next or previous reach the neighbours of the deleted entry. A
     second delete without a move is refused, as the cursor is no longer valid. */
  rc = sqlite3BtreeCursorIsValidNN(c->cur) ? sqlite3BtreeDelete(c->cur, BTREE_SAVEPOSITION) : SQLITE_MISUSE;
  LEAVE(c->file);
  return rc;
}

int vk_store_first(VkStoreCursor* c, int* empty) {
  int rc;
  *empty = 1;
  ENTER(c->file);
  rc = sqlite3BtreeFirst(c->cur, empty);
  LEAVE(c->file);
  return rc;
}

int vk_store_next(VkStoreCursor* c) {
  int rc;
  ENTER(c->file);
  /* Stepping past the last entry returns SQLITE_DONE, not an error; vk_store_prev does the same
     before the first. */
  rc = sqlite3BtreeNext(c->cur, 0);
  LEAVE(c->file);
  return rc;
}

int vk_store_prev(VkStoreCursor* c) {
  int rc;
  ENTER(c->file);
  rc = sqlite3BtreePrevious(c->cur, 0);
  LEAVE(c->file);
  return rc;
}

int vk_store_seek_int(VkStoreCursor* c, int64_t key, int* res) {
  int rc;
  if (c->keyInfo) return SQLITE_MISUSE;
  ENTER(c->file);
  /* A negative res means the cursor stands on a smaller key or the tree is empty, 0 an exact
     match, positive a larger key. With keys 10 and 20, seeking 15 may land on either, so callers
     step according to the sign. */
  rc = sqlite3BtreeTableMoveto(c->cur, key, 0, res);
  LEAVE(c->file);
  return rc;
}

int vk_store_seek_key(VkStoreCursor* c, const void* key, uint32_t n, int* res) {
  int rc, len = 0;
  unsigned char* rec;
  if (!c->keyInfo) return SQLITE_MISUSE;
  rec = make_record(key, n, &len);
  if (!rec) return SQLITE_NOMEM;
  ENTER(c->file);
  rc = seek_record(c, rec, len, res);
  LEAVE(c->file);
  free(rec);
  return rc;
}

int vk_store_valid(VkStoreCursor* c) {
  int v;
  ENTER(c->file);
  /* A cursor whose position is merely saved, as after a delete, also counts as not valid. */
  v = sqlite3BtreeCursorIsValidNN(c->cur);
  LEAVE(c->file);
  return v;
}

int vk_store_int_key(VkStoreCursor* c, int64_t* key) {
  int rc = SQLITE_OK;
  ENTER(c->file);
  if (!c->keyInfo && sqlite3BtreeCursorIsValidNN(c->cur))
    *key = sqlite3BtreeIntegerKey(c->cur);
  else
    rc = SQLITE_MISUSE;
  LEAVE(c->file);
  return rc;
}

/* On success the caller owns the buffer, which is non-null even for zero bytes, and releases it
   with vk_store_free. */
int vk_store_read(VkStoreCursor* c, void** data, uint32_t* n) {
  int rc = SQLITE_OK;
  u32 size;
  unsigned char* p = 0;
  *data = 0;
  *n = 0;
  ENTER(c->file);
  if (!sqlite3BtreeCursorIsValidNN(c->cur)) {
    LEAVE(c->file);
    return SQLITE_MISUSE;
  }
  size = sqlite3BtreePayloadSize(c->cur);
  /* Zeroed slack behind the bytes: the varint reader below may look up to
     nine bytes ahead of a damaged header. */
  p = (unsigned char*)malloc((size_t)size + 16);
  if (p) memset(p + size, 0, 16);
  if (!p) rc = SQLITE_NOMEM;
  if (rc == SQLITE_OK && size) rc = sqlite3BtreePayload(c->cur, 0, size, p);
  LEAVE(c->file);
  if (rc) {
    free(p);
    return rc;
  }
  if (c->keyInfo) {
    /* The key is the record's one field; a record that does not say so is
       damage in the file. */
    u32 hdr = 0, type = 0, len;
    u8 a, b;
    if (size < 2) goto corrupt;
    a = getVarint32(p, hdr);
    /* The header must have room for its own size and a type, and must fit in the payload. This
       also keeps size - hdr below from wrapping. */
    if (hdr < 2 || hdr > size || a >= hdr) goto corrupt;
    b = getVarint32(p + a, type);
    if (a + b > hdr || type < 12) goto corrupt;
    /* Undoes make_record: type 19 gives (19 - 12) / 2 = 3 bytes. */
    len = (type - 12) / 2;
    if (len > size - hdr) goto corrupt;
    /* The key slides to the start of the buffer so that the returned pointer is the one to free;
       the ranges may overlap, hence memmove. */
    memmove(p, p + hdr, len);
    size = len;
  }
  *data = p;
  *n = size;
  return SQLITE_OK;
corrupt:
  free(p);
  return SQLITE_CORRUPT;
}

void vk_store_free(void* p) { free(p); }
