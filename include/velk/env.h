/* The environment layer: device-visible memory, memzones, cores, ticks,
 * process role, memory pools, rings and PCI addresses.
 *
 * In the test programs every function here is a test double
 * (doubles/test_env.cpp); the ut_declare lines give tests the globals through
 * which they steer the doubles' answers.
 */
#ifndef VELK_ENV_H
#define VELK_ENV_H

#include "velk_internal/mock.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

/* No environment core: the caller runs on none, or a core walk is over. */
inline constexpr uint32_t VELK_ENV_NO_CORE = UINT32_MAX;
/* Memory from any NUMA socket. */
inline constexpr int VELK_ENV_ANY_SOCKET = -1;

/* Allocation flags. */
inline constexpr uint32_t VELK_MEM_DMA_CAPABLE = 0x1; /* a device may access it */
inline constexpr uint32_t VELK_MEM_SHARED = 0x2;      /* shared between processes */

struct velk_pci_addr {
	uint32_t domain;
	uint8_t bus;  /* 0 to 0xFF */
	uint8_t dev;  /* 0 to 0x1F */
	uint8_t func; /* 0 to 7 */
};

/* A driver's identifier table ends with an all-zero entry. */
struct velk_pci_id {
	uint32_t class_id; /* base class, subclass, programming interface */
	uint16_t vendor_id;
	uint16_t device_id;
	uint16_t subvendor_id;
	uint16_t subdevice_id;
};

struct velk_pci_driver;
struct velk_pci_device;
struct velk_mempool;
struct velk_ring;

enum velk_ring_type {
	VELK_RING_TYPE_SP_SC = 0,
	VELK_RING_TYPE_MP_SC = 1,
	VELK_RING_TYPE_MP_MC = 2,
};

typedef int (*thread_start_fn)(void *);

struct velk_env_opts {
	const char *name;
	const char *core_mask;
	const char *lcore_map;
	int shm_id;
	int mem_channel;
	int main_core;
	int mem_size;
	bool no_pci;
	bool hugepage_single_segments;
	bool unlink_hugepage;
	bool no_huge;
	uint32_t reserved;
	size_t num_pci_addr;
	const char *hugedir;
	struct velk_pci_addr *pci_blocked;
	struct velk_pci_addr *pci_allowed;
	const char *iova_mode;
	uint64_t base_virtaddr;
	void *env_context;
	const char *vf_token;
};

/* Device-visible memory. Bus addresses equal virtual addresses. */
void *velk_malloc(size_t size, size_t align, uint64_t *phys_addr, int socket_id, uint32_t flags);
void *velk_zmalloc(size_t size, size_t align, uint64_t *phys_addr, int socket_id, uint32_t flags);
void *velk_dma_malloc(size_t size, size_t align, uint64_t *phys_addr);
void *velk_dma_zmalloc(size_t size, size_t align, uint64_t *phys_addr);
void *velk_dma_malloc_socket(size_t size, size_t align, uint64_t *phys_addr, int socket_id);
void *velk_dma_zmalloc_socket(size_t size, size_t align, uint64_t *phys_addr, int socket_id);
void *velk_realloc(void *buf, size_t size, size_t align);
void *velk_dma_realloc(void *buf, size_t size, size_t align, uint64_t *phys_addr);
void velk_free(void *buf);
void velk_dma_free(void *buf);

/* What the velk_zmalloc double was asked for since a test last zeroed
 * g_ut_zmalloc_num_calls, calls answered from the queue included: the
 * first UT_ZMALLOC_CALLS_KEPT in order, the count going on past them. */
struct ut_zmalloc_call {
	size_t size;
	uint32_t flags;
};
inline constexpr size_t UT_ZMALLOC_CALLS_KEPT = 16;
extern struct ut_zmalloc_call g_ut_zmalloc_calls[UT_ZMALLOC_CALLS_KEPT];
extern size_t g_ut_zmalloc_num_calls;

/* What the velk_free double was given since a test last zeroed
 * g_ut_free_num_calls, NULL included: the first UT_FREE_CALLS_KEPT
 * pointers in order, the count going on past them. */
inline constexpr size_t UT_FREE_CALLS_KEPT = 16;
extern const void *g_ut_free_calls[UT_FREE_CALLS_KEPT];
extern size_t g_ut_free_num_calls;

/* Memzones. */
void *velk_memzone_reserve(const char *name, size_t len, int socket_id, unsigned int flags);
void *velk_memzone_reserve_aligned(const char *name, size_t len, int socket_id,
				   unsigned int flags, unsigned int align);
void *velk_memzone_lookup(const char *name);
int velk_memzone_free(const char *name);
void velk_memzone_dump(FILE *f);

/* Process role and environment lifecycle. */
bool velk_process_is_primary(void);
int velk_env_thread_launch_pinned(uint32_t core, thread_start_fn fn, void *arg);
void velk_env_thread_wait_all(void);
void velk_env_opts_init(struct velk_env_opts *opts);
int velk_env_init(const struct velk_env_opts *opts);
void velk_env_fini(void);

/* Cores. The set is empty unless a test fills it. */
extern uint32_t g_ut_num_cores; /* core slots, present or not */
extern bool *g_ut_cores;        /* one entry per slot: present */
void allocate_cores(uint32_t num_cores);
void free_cores(void);
uint32_t velk_env_get_first_core(void);
uint32_t velk_env_get_next_core(uint32_t prev_core);
uint32_t velk_env_get_core_count(void);
uint32_t velk_env_get_last_core(void);
uint32_t velk_env_get_current_core(void);
uint32_t velk_env_get_socket_id(uint32_t core);

/* Ticks. The clock moves only when a test sets it or delays. */
uint64_t velk_get_ticks(void);
uint64_t velk_get_ticks_hz(void);
void velk_delay_us(unsigned int us);

/* Memory pools. A null pool is unlimited, with 65536-byte elements. */
struct velk_mempool *velk_mempool_create(const char *name, size_t count, size_t ele_size,
					 size_t cache_size, int socket_id);
void velk_mempool_free(struct velk_mempool *mp);
void *velk_mempool_get(struct velk_mempool *mp);
int velk_mempool_get_bulk(struct velk_mempool *mp, void **ele_arr, size_t count);
void velk_mempool_put(struct velk_mempool *mp, void *ele);
void velk_mempool_put_bulk(struct velk_mempool *mp, void **ele_arr, size_t count);
size_t velk_mempool_count(const struct velk_mempool *mp);

/* Rings: unbounded queues of object pointers. */
struct velk_ring *velk_ring_create(enum velk_ring_type type, size_t count, int socket_id);
void velk_ring_free(struct velk_ring *ring);
size_t velk_ring_enqueue(struct velk_ring *ring, void **objs, size_t count, size_t *free_space);
size_t velk_ring_dequeue(struct velk_ring *ring, void **objs, size_t count);
size_t velk_ring_count(struct velk_ring *ring);

/* PCI addresses and drivers. */
int velk_pci_addr_parse(struct velk_pci_addr *addr, const char *bdf);
int velk_pci_addr_fmt(char *bdf, size_t sz, const struct velk_pci_addr *addr);
int velk_pci_addr_compare(const struct velk_pci_addr *a1, const struct velk_pci_addr *a2);
struct velk_pci_driver *velk_pci_nvme_get_driver(void);
struct velk_pci_driver *velk_pci_ioat_get_driver(void);
struct velk_pci_driver *velk_pci_virtio_get_driver(void);
void velk_pci_driver_register(const char *name, struct velk_pci_id *id_table, uint32_t flags);

/* The doubles' mock globals. */
ut_declare(velk_malloc, void *);
ut_declare(velk_zmalloc, void *);
ut_declare(velk_dma_malloc, void *);
ut_declare(velk_dma_zmalloc, void *);
ut_declare(velk_dma_malloc_socket, void *);
ut_declare(velk_dma_zmalloc_socket, void *);
ut_declare(velk_realloc, void *);
ut_declare(velk_dma_realloc, void *);
ut_declare(velk_memzone_reserve, void *);
ut_declare(velk_memzone_reserve_aligned, void *);
ut_declare(velk_memzone_lookup, void *);
ut_declare(velk_memzone_free, int);

ut_declare(velk_process_is_primary, bool);
ut_declare(velk_env_thread_launch_pinned, int);
ut_declare(velk_env_init, int);
ut_declare(velk_env_get_current_core, uint32_t);
ut_declare(velk_env_get_socket_id, uint32_t);
ut_declare(velk_get_ticks, uint64_t);
ut_declare(velk_get_ticks_hz, uint64_t);

ut_declare(velk_mempool_create, struct velk_mempool *);
ut_declare(velk_mempool_get, void *);
ut_declare(velk_mempool_count, size_t);
ut_declare(velk_ring_create, struct velk_ring *);
ut_declare(velk_ring_enqueue, size_t);
ut_declare(velk_ring_dequeue, size_t);
ut_declare(velk_ring_count, size_t);

ut_declare(velk_pci_addr_parse, int);
ut_declare(velk_pci_addr_fmt, int);
ut_declare(velk_pci_addr_compare, int);
ut_declare(velk_pci_nvme_get_driver, struct velk_pci_driver *);
ut_declare(velk_pci_ioat_get_driver, struct velk_pci_driver *);
ut_declare(velk_pci_virtio_get_driver, struct velk_pci_driver *);

#endif /* VELK_ENV_H */
