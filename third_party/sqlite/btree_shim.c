/*
 * Works on a B-tree file below SQL, holding SQLite's own locks around each operation. Every handle
 * pairs the tree with an in-memory connection that holds none of the stored data. Entry operations
 * take a table's root page and open a cursor for that one call. Creating, putting and deleting
 * need a write transaction from vk_btree_begin, ended by commit or rollback.
 */
#include "sqlite_options.h"
#include "sqlite_internal.h"
#include "btree_shim.h"

#include <stdlib.h>
#include <string.h>

struct VkBtree {
  sqlite3* db; /* supplies the mutex and the connection the B-tree needs */
  Btree* bt;
};

int vk_btree_open(const char* path, VkBtree** out) {
  VkBtree* b = (VkBtree*)calloc(1, sizeof *b);
  int rc;
  *out = 0;
  if (!b) return SQLITE_NOMEM;
  rc = sqlite3_open_v2(":memory:", &b->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0);
  if (rc) { free(b); return rc; }
  sqlite3_mutex_enter(b->db->mutex);
  rc = sqlite3BtreeOpen(b->db->pVfs, path, b->db, &b->bt, 0,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB);
  sqlite3_mutex_leave(b->db->mutex);
  if (rc) { sqlite3_close(b->db); free(b); return rc; }
  *out = b;
  return SQLITE_OK;
}

/* The tree is closed before the connection whose mutex it uses, and uncommitted work is rolled
   back. A null handle is accepted. */
int vk_btree_close(VkBtree* b) {
  int rc;
  if (!b) return SQLITE_OK;
  sqlite3_mutex_enter(b->db->mutex);
  rc = sqlite3BtreeClose(b->bt);
  sqlite3_mutex_leave(b->db->mutex);
  sqlite3_close(b->db);
  free(b);
  return rc;
}

/* The connection mutex is taken first, and LEAVE releases in reverse. Each macro expands to two
   statements, so it cannot be the unbraced body of an if. */
#define ENTER(b) sqlite3_mutex_enter((b)->db->mutex); sqlite3BtreeEnter((b)->bt)
#define LEAVE(b) sqlite3BtreeLeave((b)->bt); sqlite3_mutex_leave((b)->db->mutex)

int vk_btree_begin(VkBtree* b, int write) {
  int rc;
  ENTER(b);
  rc = sqlite3BtreeBeginTrans(b->bt, write ? 1 : 0, 0);
  LEAVE(b);
  return rc;
}

int vk_btree_commit(VkBtree* b) {
  int rc;
  ENTER(b);
  rc = sqlite3BtreeCommitPhaseOne(b->bt, 0);
  /* Phase two makes the commit final, so it runs only after phase one succeeds. */
  if (rc == SQLITE_OK) rc = sqlite3BtreeCommitPhaseTwo(b->bt, 0);
  LEAVE(b);
  return rc;
}

int vk_btree_rollback(VkBtree* b) {
  int rc;
  ENTER(b);
  rc = sqlite3BtreeRollback(b->bt, SQLITE_OK, 0);
  LEAVE(b);
  return rc;
}

int vk_btree_create_table(VkBtree* b, int* root) {
  Pgno pg = 0;
  int rc;
  ENTER(b);
  rc = sqlite3BtreeCreateTable(b->bt, &pg, BTREE_INTKEY);
  LEAVE(b);
  *root = (int)pg;
  return rc;
}

/* Callers must already hold ENTER, and must hand the cursor to close_cursor on success. */
static int open_cursor(VkBtree* b, int root, int write, BtCursor** out) {
  BtCursor* c = (BtCursor*)calloc(1, sqlite3BtreeCursorSize());
  int rc;
  if (!c) return SQLITE_NOMEM;
  sqlite3BtreeCursorZero(c);
  rc = sqlite3BtreeCursor(b->bt, (Pgno)root, write ? BTREE_WRCSR : 0, 0, c);
  if (rc) { free(c); return rc; }
  *out = c;
  return SQLITE_OK;
}

static void close_cursor(BtCursor* c) {
  sqlite3BtreeCloseCursor(c);
  free(c);
}

int vk_btree_put(VkBtree* b, int root, int64_t key, const void* data, int len) {
  BtCursor* c = 0;
  BtreePayload p;
  int rc;
  ENTER(b);
  rc = open_cursor(b, root, 1, &c);
  if (rc == SQLITE_OK) {
    /* Fields left unset, such as the count of trailing zero bytes, must be zero. An existing entry
       with this key is replaced. */
    memset(&p, 0, sizeof p);
    p.nKey = key;
    p.pData = data;
    p.nData = len;
    rc = sqlite3BtreeInsert(c, &p, 0, 0);
    close_cursor(c);
  }
  LEAVE(b);
  return rc;
}

int vk_btree_get(VkBtree* b, int root, int64_t key, void* buf, int cap, int* len) {
  BtCursor* c = 0;
  int rc, res = 0;
  *len = -1;
  ENTER(b);
  rc = open_cursor(b, root, 0, &c);
  if (rc == SQLITE_OK) {
    rc = sqlite3BtreeTableMoveto(c, key, 0, &res);
    /* A search for an absent key can stop on a neighbour; only a zero res is an exact match. */
    if (rc == SQLITE_OK && res == 0 && sqlite3BtreeCursorIsValidNN(c)) {
      u32 n = sqlite3BtreePayloadSize(c);
      *len = (int)n;
      /* The reported length stays whole: 10 stored bytes with cap 4 give a length of 10 and 4
         bytes copied. */
      if (n > (u32)cap) n = (u32)cap;
      if (n) rc = sqlite3BtreePayload(c, 0, n, buf);
    }
    close_cursor(c);
  }
  LEAVE(b);
  return rc;
}

int vk_btree_delete(VkBtree* b, int root, int64_t key) {
  BtCursor* c = 0;
  int rc, res = 0;
  ENTER(b);
  rc = open_cursor(b, root, 1, &c);
  if (rc == SQLITE_OK) {
    rc = sqlite3BtreeTableMoveto(c, key, 0, &res);
    /* Deleting an absent key changes nothing and returns SQLITE_OK. */
    if (rc == SQLITE_OK && res == 0) rc = sqlite3BtreeDelete(c, 0);
    close_cursor(c);
  }
  LEAVE(b);
  return rc;
}

int vk_btree_count(VkBtree* b, int root, int64_t* count) {
  BtCursor* c = 0;
  int rc, empty = 0;
  *count = 0;
  ENTER(b);
  rc = open_cursor(b, root, 0, &c);
  if (rc == SQLITE_OK) {
    rc = sqlite3BtreeFirst(c, &empty);
    while (rc == SQLITE_OK && !empty && sqlite3BtreeCursorIsValidNN(c)) {
      (*count)++;
      rc = sqlite3BtreeNext(c, 0);
    }
    /* Stepping past the last entry gives SQLITE_DONE, the normal end of the scan. */
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
    close_cursor(c);
  }
  LEAVE(b);
  return rc;
}
