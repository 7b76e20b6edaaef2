/* Test doubles of the environment layer: heap memory stands in for
 * device-visible memory, a counter for the tick clock, and the core set is
 * whatever a test makes it.
 *
 * The doubles call one another through the doubles, never through their
 * bodies, so a value queued for an inner double answers an outer call. This
 * file is also compiled into other programs' units: helpers stay file-local.
 */
#include "velk/env.h"
#include "velk/util.h"

#include <pthread.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

/* Device-visible memory */

ut_overridable(velk_malloc, void *)
void *velk_malloc(size_t size, size_t align, uint64_t *phys_addr, [[maybe_unused]] int socket_id,
		  [[maybe_unused]] uint32_t flags)
{
	ut_override_check(velk_malloc);

	if (size == 0) {
		return NULL;
	}
	if (align == 0) {
		align = 8;
	}
	/* posix_memalign would refuse these too; refusing them here keeps the
	 * sanitizer's allocator from treating the request as a crash. */
	if ((align & (align - 1)) != 0 || align < sizeof(void *)) {
		return NULL;
	}
	void *buf;
	if (posix_memalign(&buf, align, size) != 0) {
		return NULL;
	}
	if (phys_addr != NULL) {
		*phys_addr = (uint64_t)(uintptr_t)buf;
	}
	return buf;
}

struct ut_zmalloc_call g_ut_zmalloc_calls[UT_ZMALLOC_CALLS_KEPT];
size_t g_ut_zmalloc_num_calls;

ut_overridable(velk_zmalloc, void *)
void *velk_zmalloc(size_t size, size_t align, uint64_t *phys_addr, [[maybe_unused]] int socket_id,
		   uint32_t flags)
{
	if (g_ut_zmalloc_num_calls < UT_ZMALLOC_CALLS_KEPT) {
		g_ut_zmalloc_calls[g_ut_zmalloc_num_calls] = {size, flags};
	}
	g_ut_zmalloc_num_calls++;
	ut_override_check(velk_zmalloc);

	void *buf = velk_malloc(size, align, phys_addr, VELK_ENV_ANY_SOCKET, VELK_MEM_DMA_CAPABLE);
	if (buf != NULL) {
		memset(buf, 0, size);
	}
	return buf;
}

ut_overridable(velk_dma_malloc, void *)
void *velk_dma_malloc(size_t size, size_t align, uint64_t *phys_addr)
{
	ut_override_check(velk_dma_malloc);
	return velk_malloc(size, align, phys_addr, VELK_ENV_ANY_SOCKET, VELK_MEM_DMA_CAPABLE);
}

ut_overridable(velk_dma_zmalloc, void *)
void *velk_dma_zmalloc(size_t size, size_t align, uint64_t *phys_addr)
{
	ut_override_check(velk_dma_zmalloc);
	return velk_zmalloc(size, align, phys_addr, VELK_ENV_ANY_SOCKET, VELK_MEM_DMA_CAPABLE);
}

ut_overridable(velk_dma_malloc_socket, void *)
void *velk_dma_malloc_socket(size_t size, size_t align, uint64_t *phys_addr,
			     [[maybe_unused]] int socket_id)
{
	ut_override_check(velk_dma_malloc_socket);
	return velk_dma_malloc(size, align, phys_addr);
}

ut_overridable(velk_dma_zmalloc_socket, void *)
void *velk_dma_zmalloc_socket(size_t size, size_t align, uint64_t *phys_addr,
			      [[maybe_unused]] int socket_id)
{
	ut_override_check(velk_dma_zmalloc_socket);
	return velk_dma_zmalloc(size, align, phys_addr);
}

ut_overridable(velk_realloc, void *)
void *velk_realloc(void *buf, size_t size, [[maybe_unused]] size_t align)
{
	ut_override_check(velk_realloc);
	return realloc(buf, size);
}

ut_overridable(velk_dma_realloc, void *)
void *velk_dma_realloc(void *buf, size_t size, [[maybe_unused]] size_t align,
		       [[maybe_unused]] uint64_t *phys_addr)
{
	ut_override_check(velk_dma_realloc);
	return realloc(buf, size);
}

const void *g_ut_free_calls[UT_FREE_CALLS_KEPT];
size_t g_ut_free_num_calls;

void velk_free(void *buf)
{
	assert((uintptr_t)buf != UINTPTR_MAX);
	if (g_ut_free_num_calls < UT_FREE_CALLS_KEPT) {
		g_ut_free_calls[g_ut_free_num_calls] = buf;
	}
	g_ut_free_num_calls++;
	free(buf);
}

void velk_dma_free(void *buf)
{
	velk_free(buf);
}

/* Memzones: nothing is recorded, so a reserved zone is never found. */

ut_overridable(velk_memzone_reserve, void *)
void *velk_memzone_reserve([[maybe_unused]] const char *name, size_t len,
			   [[maybe_unused]] int socket_id, [[maybe_unused]] unsigned int flags)
{
	ut_override_check(velk_memzone_reserve);
	return malloc(len);
}

ut_overridable(velk_memzone_reserve_aligned, void *)
void *velk_memzone_reserve_aligned([[maybe_unused]] const char *name, size_t len,
				   [[maybe_unused]] int socket_id,
				   [[maybe_unused]] unsigned int flags,
				   [[maybe_unused]] unsigned int align)
{
	ut_override_check(velk_memzone_reserve_aligned);
	return malloc(len);
}

ut_stub_fixed(velk_memzone_lookup, void *, NULL, (const char *name))

ut_overridable(velk_memzone_free, int)
int velk_memzone_free([[maybe_unused]] const char *name)
{
	ut_override_check(velk_memzone_free);
	return 0;
}

ut_stub_void(velk_memzone_dump, (FILE *f))

/* Process role and environment lifecycle: nothing starts, nothing runs. */

ut_stub_fixed(velk_process_is_primary, bool, true, (void))
ut_stub_fixed(velk_env_thread_launch_pinned, int, 0, (uint32_t core, thread_start_fn fn, void *arg))
ut_stub_void(velk_env_thread_wait_all, (void))
ut_stub_void(velk_env_opts_init, (struct velk_env_opts *opts))
ut_stub_fixed(velk_env_init, int, 0, (const struct velk_env_opts *opts))
ut_stub_void(velk_env_fini, (void))

/* Cores */

uint32_t g_ut_num_cores;
bool *g_ut_cores;

void allocate_cores(uint32_t num_cores)
{
	g_ut_num_cores = num_cores;
	g_ut_cores = static_cast<bool *>(calloc(num_cores, sizeof(bool)));
	assert(g_ut_cores != NULL);
	for (uint32_t i = 0; i < num_cores; i++) {
		g_ut_cores[i] = true;
	}
}

void free_cores(void)
{
	free(g_ut_cores);
	g_ut_cores = NULL;
	g_ut_num_cores = 0;
}

/* The next present core after i; UINT32_MAX wraps to the first slot. */
static uint32_t ut_get_next_core(uint32_t i)
{
	uint32_t j = i + 1;
	while (j < g_ut_num_cores && !g_ut_cores[j]) {
		j++;
	}
	return j < g_ut_num_cores ? j : VELK_ENV_NO_CORE;
}

uint32_t velk_env_get_first_core(void)
{
	return ut_get_next_core(UINT32_MAX);
}

uint32_t velk_env_get_next_core(uint32_t prev_core)
{
	return ut_get_next_core(prev_core);
}

uint32_t velk_env_get_core_count(void)
{
	return g_ut_num_cores;
}

uint32_t velk_env_get_last_core(void)
{
	uint32_t last = VELK_ENV_NO_CORE;
	for (uint32_t i = velk_env_get_first_core(); i < UINT32_MAX; i = velk_env_get_next_core(i)) {
		last = i;
	}
	return last;
}

ut_overridable(velk_env_get_current_core, uint32_t)
uint32_t velk_env_get_current_core(void)
{
	ut_override_check(velk_env_get_current_core);
	return VELK_ENV_NO_CORE;
}

ut_overridable(velk_env_get_socket_id, uint32_t)
uint32_t velk_env_get_socket_id([[maybe_unused]] uint32_t core)
{
	ut_override_check(velk_env_get_socket_id);
	return UINT32_MAX;
}

/* Ticks: the set value of velk_get_ticks is the clock, flag or not. A test
 * may give each read an effect (the hook, run before the answer is taken),
 * such as a device that moves on while the clock stands still. */

void (*g_ticks_hook)(void);

ut_overridable(velk_get_ticks, uint64_t)
uint64_t velk_get_ticks(void)
{
	if (g_ticks_hook != NULL) {
		g_ticks_hook();
	}
	ut_override_check(velk_get_ticks);
	return ut_velk_get_ticks;
}

ut_overridable(velk_get_ticks_hz, uint64_t)
uint64_t velk_get_ticks_hz(void)
{
	ut_override_check(velk_get_ticks_hz);
	return 1000000;
}

/* One tick per microsecond whatever the rate says. */
void velk_delay_us(unsigned int us)
{
	ut_velk_get_ticks += (uint64_t)us;
}

/* Memory pools: a count and an element size; elements are fresh heap
 * blocks. */

namespace {

struct test_mempool {
	size_t count;
	size_t ele_size;
};

constexpr size_t ENV_NULL_POOL_ELE_SIZE = 65536;
constexpr size_t ENV_NULL_POOL_COUNT = 1024;
/* The largest element whose block size a 32-bit power of two can hold. */
constexpr size_t ENV_POOL_MAX_ELE_SIZE = (size_t)1 << 31;

test_mempool *env_pool(struct velk_mempool *mp)
{
	return reinterpret_cast<test_mempool *>(mp);
}

} // namespace

ut_overridable(velk_mempool_create, struct velk_mempool *)
struct velk_mempool *velk_mempool_create([[maybe_unused]] const char *name, size_t count,
					 size_t ele_size, [[maybe_unused]] size_t cache_size,
					 [[maybe_unused]] int socket_id)
{
	ut_override_check(velk_mempool_create);

	/* Blocks are sized as a 32-bit power of two: a size outside that range
	 * would give elements smaller than asked for. */
	if (ele_size == 0 || ele_size > ENV_POOL_MAX_ELE_SIZE) {
		return NULL;
	}
	auto *pool = static_cast<test_mempool *>(calloc(1, sizeof(test_mempool)));
	if (pool == NULL) {
		return NULL;
	}
	pool->count = count;
	pool->ele_size = ele_size;
	return reinterpret_cast<struct velk_mempool *>(pool);
}

void velk_mempool_free(struct velk_mempool *mp)
{
	free(mp);
}

ut_overridable(velk_mempool_get, void *)
void *velk_mempool_get(struct velk_mempool *mp)
{
	ut_override_check(velk_mempool_get);

	test_mempool *pool = env_pool(mp);
	if (pool != NULL && pool->count == 0) {
		return NULL;
	}
	size_t ele_size = pool != NULL ? pool->ele_size : ENV_NULL_POOL_ELE_SIZE;
	void *ele;
	if (posix_memalign(&ele, 64, velk_align32pow2((uint32_t)ele_size)) != 0) {
		return NULL;
	}
	if (pool != NULL) {
		pool->count--;
	}
	return ele;
}

/* A failure part-way leaves the elements already taken in ele_arr. */
int velk_mempool_get_bulk(struct velk_mempool *mp, void **ele_arr, size_t count)
{
	test_mempool *pool = env_pool(mp);
	if (pool != NULL && pool->count < count) {
		return -1;
	}
	for (size_t i = 0; i < count; i++) {
		ele_arr[i] = velk_mempool_get(mp);
		if (ele_arr[i] == NULL) {
			return -1;
		}
	}
	return 0;
}

void velk_mempool_put(struct velk_mempool *mp, void *ele)
{
	test_mempool *pool = env_pool(mp);
	if (pool != NULL) {
		pool->count++;
	}
	free(ele);
}

void velk_mempool_put_bulk(struct velk_mempool *mp, void **ele_arr, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		velk_mempool_put(mp, ele_arr[i]);
	}
}

ut_overridable(velk_mempool_count, size_t)
size_t velk_mempool_count(const struct velk_mempool *mp)
{
	ut_override_check(velk_mempool_count);

	if (mp == NULL) {
		return ENV_NULL_POOL_COUNT;
	}
	return reinterpret_cast<const test_mempool *>(mp)->count;
}

/* Rings: an unbounded linked queue under a mutex. */

struct velk_ring_ele {
	void *ele;
	TAILQ_ENTRY(velk_ring_ele) link;
};

struct velk_ring {
	TAILQ_HEAD(, velk_ring_ele) elements;
	pthread_mutex_t lock;
	size_t count;
};

ut_overridable(velk_ring_create, struct velk_ring *)
struct velk_ring *velk_ring_create([[maybe_unused]] enum velk_ring_type type,
				   [[maybe_unused]] size_t count, [[maybe_unused]] int socket_id)
{
	ut_override_check(velk_ring_create);

	auto *ring = static_cast<struct velk_ring *>(calloc(1, sizeof(struct velk_ring)));
	if (ring == NULL) {
		return NULL;
	}
	if (pthread_mutex_init(&ring->lock, NULL) != 0) {
		free(ring);
		return NULL;
	}
	TAILQ_INIT(&ring->elements);
	return ring;
}

void velk_ring_free(struct velk_ring *ring)
{
	if (ring == NULL) {
		return;
	}
	struct velk_ring_ele *e, *tmp;
	TAILQ_FOREACH_SAFE(e, &ring->elements, link, tmp) {
		free(e);
	}
	pthread_mutex_destroy(&ring->lock);
	free(ring);
}

/* free_space is left alone: the ring has no capacity to report. */
ut_overridable(velk_ring_enqueue, size_t)
size_t velk_ring_enqueue(struct velk_ring *ring, void **objs, size_t count,
			 [[maybe_unused]] size_t *free_space)
{
	ut_override_check(velk_ring_enqueue);

	size_t n = 0;
	pthread_mutex_lock(&ring->lock);
	for (; n < count; n++) {
		auto *e = static_cast<struct velk_ring_ele *>(calloc(1, sizeof(struct velk_ring_ele)));
		if (e == NULL) {
			break;
		}
		e->ele = objs[n];
		TAILQ_INSERT_TAIL(&ring->elements, e, link);
		ring->count++;
	}
	pthread_mutex_unlock(&ring->lock);
	return n;
}

ut_overridable(velk_ring_dequeue, size_t)
size_t velk_ring_dequeue(struct velk_ring *ring, void **objs, size_t count)
{
	ut_override_check(velk_ring_dequeue);

	if (count == 0) {
		return 0;
	}
	size_t n = 0;
	pthread_mutex_lock(&ring->lock);
	while (n < count && !TAILQ_EMPTY(&ring->elements)) {
		struct velk_ring_ele *e = TAILQ_FIRST(&ring->elements);
		TAILQ_REMOVE(&ring->elements, e, link);
		ring->count--;
		objs[n++] = e->ele;
		free(e);
	}
	pthread_mutex_unlock(&ring->lock);
	return n;
}

ut_overridable(velk_ring_count, size_t)
size_t velk_ring_count(struct velk_ring *ring)
{
	ut_override_check(velk_ring_count);
	return ring->count;
}

/* PCI addresses */

namespace {

enum { ENV_PCI_DOMAIN, ENV_PCI_BUS, ENV_PCI_DEV, ENV_PCI_FUNC, ENV_PCI_NFIELDS };

/* Each form reads consecutive fields; a %n before each field gives its
 * start for the width check. */
struct env_pci_form {
	const char *fmt;
	int first;
	int nfields;
};

constexpr env_pci_form ENV_PCI_FORMS[] = {
	{"%n%x:%n%x:%n%x.%n%x", ENV_PCI_DOMAIN, 4},
	{"%n%x.%n%x.%n%x.%n%x", ENV_PCI_DOMAIN, 4},
	{"%n%x:%n%x:%n%x", ENV_PCI_DOMAIN, 3},
	{"%n%x:%n%x.%n%x", ENV_PCI_BUS, 3},
	{"%n%x.%n%x.%n%x", ENV_PCI_BUS, 3},
	{"%n%x:%n%x", ENV_PCI_BUS, 2},
	{"%n%x.%n%x", ENV_PCI_BUS, 2},
};

/* Whether the digits of the %x field at p fit its 32 bits; the conversion
 * itself would silently drop the excess. */
bool env_pci_field_fits(const char *p)
{
	while (isspace((unsigned char)*p)) {
		p++;
	}
	if (*p == '+' || *p == '-') {
		p++;
	}
	if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
		p += 2;
	}
	uint64_t magnitude = 0;
	for (; isxdigit((unsigned char)*p); p++) {
		int c = tolower((unsigned char)*p);
		magnitude = magnitude * 16 + (uint64_t)(isdigit(c) ? c - '0' : c - 'a' + 10);
		if (magnitude > UINT32_MAX) {
			return false;
		}
	}
	return true;
}

} // namespace

ut_overridable(velk_pci_addr_parse, int)
int velk_pci_addr_parse(struct velk_pci_addr *addr, const char *bdf)
{
	ut_override_check(velk_pci_addr_parse);

	if (addr == NULL || bdf == NULL) {
		return -EINVAL;
	}
	for (const env_pci_form &form : ENV_PCI_FORMS) {
		unsigned int val[ENV_PCI_NFIELDS] = {};
		int pos[ENV_PCI_NFIELDS] = {};
		unsigned int *v = &val[form.first];
		int *p = &pos[form.first];
		int n = sscanf(bdf, form.fmt, &p[0], &v[0], &p[1], &v[1], &p[2], &v[2], &p[3], &v[3]);
		if (n != form.nfields) {
			continue;
		}
		for (int i = 0; i < form.nfields; i++) {
			if (!env_pci_field_fits(bdf + p[i])) {
				return -EINVAL;
			}
		}
		if (val[ENV_PCI_BUS] > 0xFF || val[ENV_PCI_DEV] > 0x1F || val[ENV_PCI_FUNC] > 7) {
			return -EINVAL;
		}
		addr->domain = val[ENV_PCI_DOMAIN];
		addr->bus = (uint8_t)val[ENV_PCI_BUS];
		addr->dev = (uint8_t)val[ENV_PCI_DEV];
		addr->func = (uint8_t)val[ENV_PCI_FUNC];
		return 0;
	}
	return -EINVAL;
}

ut_overridable(velk_pci_addr_fmt, int)
int velk_pci_addr_fmt(char *bdf, size_t sz, const struct velk_pci_addr *addr)
{
	ut_override_check(velk_pci_addr_fmt);

	int rc = snprintf(bdf, sz, "%04x:%02x:%02x.%x", addr->domain, addr->bus, addr->dev,
			  addr->func);
	return rc > 0 && (size_t)rc < sz ? 0 : -1;
}

ut_overridable(velk_pci_addr_compare, int)
int velk_pci_addr_compare(const struct velk_pci_addr *a1, const struct velk_pci_addr *a2)
{
	ut_override_check(velk_pci_addr_compare);

	const uint32_t f1[] = {a1->domain, a1->bus, a1->dev, a1->func};
	const uint32_t f2[] = {a2->domain, a2->bus, a2->dev, a2->func};
	for (size_t i = 0; i < sizeof(f1) / sizeof(f1[0]); i++) {
		if (f1[i] != f2[i]) {
			return f1[i] > f2[i] ? 1 : -1;
		}
	}
	return 0;
}

/* Driver lookups and registration keep nothing. */

ut_stub_fixed(velk_pci_nvme_get_driver, struct velk_pci_driver *, NULL, (void))
ut_stub_fixed(velk_pci_ioat_get_driver, struct velk_pci_driver *, NULL, (void))
ut_stub_fixed(velk_pci_virtio_get_driver, struct velk_pci_driver *, NULL, (void))
ut_stub_void(velk_pci_driver_register,
	     (const char *name, struct velk_pci_id *id_table, uint32_t flags))
