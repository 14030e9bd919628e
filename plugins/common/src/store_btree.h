/* The key/value store's reach into SQLite's B-tree layer: environments,
   B-tree files, transactions, and cursors over integer-keyed tables and
   byte-keyed indexes whose order a comparator of the caller decides. The
   library's internal header is C only, so the store verbs come through here.
   Every call answers an SQLite result code (0 = SQLITE_OK). */
#ifndef COMMON_STORE_BTREE_H
#define COMMON_STORE_BTREE_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

enum { VK_STORE_OK = 0, VK_STORE_DONE = 101 };
/* Library open flags the store passes on. */
enum {
  VK_STORE_OPEN_READONLY = 0x1,
  VK_STORE_OPEN_READWRITE = 0x2,
  VK_STORE_OPEN_CREATE = 0x4,
  VK_STORE_OPEN_DELETEONCLOSE = 0x8
};

typedef struct VkStoreEnv VkStoreEnv;
typedef struct VkStoreFile VkStoreFile;
typedef struct VkStoreCursor VkStoreCursor;
/* Orders two index keys: <0, 0, >0. */
typedef int (*VkStoreCompare)(void* context, int n1, const void* k1, int n2, const void* k2);

int vk_store_env_open(VkStoreEnv** out);
void vk_store_env_close(VkStoreEnv* env);
int vk_store_file_open(VkStoreEnv* env, const char* path, int openFlags, VkStoreFile** out);
int vk_store_file_close(VkStoreFile* file);

/* 0 none, 1 read, 2 write. */
int vk_store_txn_state(VkStoreFile* file);
int vk_store_begin(VkStoreFile* file, int write);
/* Phase one, then phase two when phase one succeeded. */
int vk_store_commit(VkStoreFile* file);
int vk_store_rollback(VkStoreFile* file);

int vk_store_create(VkStoreFile* file, int index, uint32_t* root);
int vk_store_clear(VkStoreFile* file, uint32_t root);
int vk_store_drop(VkStoreFile* file, uint32_t root);

int vk_store_cursor_open(VkStoreFile* file, uint32_t root, int write, int index,
                         VkStoreCompare compare, void* context, VkStoreCursor** out);
void vk_store_cursor_close(VkStoreCursor* cursor);
int vk_store_insert_int(VkStoreCursor* cursor, int64_t key, const void* data, uint32_t n);
int vk_store_insert_key(VkStoreCursor* cursor, const void* key, uint32_t n);
int vk_store_delete(VkStoreCursor* cursor);
int vk_store_first(VkStoreCursor* cursor, int* empty);
int vk_store_next(VkStoreCursor* cursor);
int vk_store_prev(VkStoreCursor* cursor);
/* res < 0: the cursor stands on a smaller entry (or on none in an empty
   store); 0 equal; > 0 larger. */
int vk_store_seek_int(VkStoreCursor* cursor, int64_t key, int* res);
int vk_store_seek_key(VkStoreCursor* cursor, const void* key, uint32_t n, int* res);
int vk_store_valid(VkStoreCursor* cursor);
int vk_store_int_key(VkStoreCursor* cursor, int64_t* key);
/* The entry's data (table) or key bytes (index), copied into *data
   (vk_store_free it). */
int vk_store_read(VkStoreCursor* cursor, void** data, uint32_t* n);
void vk_store_free(void* p);

#ifdef __cplusplus
}
#endif
#endif
