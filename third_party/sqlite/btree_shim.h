/* A small C interface to SQLite's B-tree layer: integer-keyed tables of
   byte payloads, enough for a key/value store. The internal headers are C
   only, so C++ callers go through this. */
#ifndef VORKA_BTREE_SHIM_H
#define VORKA_BTREE_SHIM_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

typedef struct VkBtree VkBtree;

/* All answer an SQLite result code (0 = SQLITE_OK). */
int vk_btree_open(const char* path, VkBtree** out);
int vk_btree_close(VkBtree* b);
int vk_btree_begin(VkBtree* b, int write);
int vk_btree_commit(VkBtree* b);
int vk_btree_rollback(VkBtree* b);
/* Creates an integer-keyed table; its root page goes to *root. */
int vk_btree_create_table(VkBtree* b, int* root);
int vk_btree_put(VkBtree* b, int root, int64_t key, const void* data, int len);
/* Copies at most cap bytes into buf; *len gets the stored length, or -1
   when the key is absent. */
int vk_btree_get(VkBtree* b, int root, int64_t key, void* buf, int cap, int* len);
int vk_btree_delete(VkBtree* b, int root, int64_t key);
/* Number of entries of the table. */
int vk_btree_count(VkBtree* b, int root, int64_t* count);

#ifdef __cplusplus
}
#endif
#endif
