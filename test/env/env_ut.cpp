/* The environment doubles. */
#include "velk/env.h"
#include "velk_internal/cunit.h"
#include "velk_internal/mock.h"
#include "test/common/capture.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

// Works by testing the low address bits against align - 1, so align must be a power of two. For
// 4096 the mask is 0xfff, and an address ending in 0x040 fails.
bool aligned(const void *p, size_t align)
{
	return ((uintptr_t)p & (align - 1)) == 0;
}

// Stops at the first differing byte. With n equal to 0 the loop does not run and the answer is
// true, so callers pass the full length they mean to check.
bool all_bytes(const void *p, size_t n, unsigned char v)
{
	const auto *b = static_cast<const unsigned char *>(p);
	for (size_t i = 0; i < n; i++) {
		if (b[i] != v) {
			return false;
		}
	}
	return true;
}

/* Checks that fn stops through an assertion that names want on stderr. */
void check_assert_stop(void (*fn)(void), const char *want)
{
	char err[1024];

	// The function runs in a child, so the abort ends that process and not the test program.
	// Overrides that fn sets inside the child need no clearing here.
	CU_ASSERT_EQUAL(run_in_child(fn, err, sizeof(err)), SIGABRT);
	CU_ASSERT_PTR_NOT_NULL(strstr(err, want));
}

// Each row is one request, and want_align doubles as the verdict: 0 expects a refusal, another
// value is the alignment the block must have. The refused rows are a zero size, an alignment that
// is no power of two, and one smaller than a pointer. An alignment of 0 is accepted and still
// gives 8-byte alignment.
void test_malloc(void)
{
	struct row {
		size_t size, align;
		int socket;
		uint32_t flags;
		size_t want_align; /* 0: null expected */
	};
	const row rows[] = {
		{0, 64, VELK_ENV_ANY_SOCKET, 0, 0},
		{100, 0, 3, VELK_MEM_SHARED, 8},
		{100, 4096, VELK_ENV_ANY_SOCKET, VELK_MEM_DMA_CAPABLE, 4096},
		{100, 3, VELK_ENV_ANY_SOCKET, 0, 0},
		{100, 4, VELK_ENV_ANY_SOCKET, 0, 0}, /* below the pointer size */
	};
	for (const row &r : rows) {
		// Seeded with a recognisable value so that a refused request can be shown to leave the
		// caller's address variable alone.
		uint64_t pa = 0x1234;
		void *buf = velk_malloc(r.size, r.align, &pa, r.socket, r.flags);
		if (r.want_align == 0) {
			CU_ASSERT_PTR_NULL(buf);
			CU_ASSERT_EQUAL(pa, 0x1234);
			continue;
		}
		CU_ASSERT_FATAL(buf != NULL);
		CU_ASSERT(aligned(buf, r.want_align));
		// The double reports the block's own virtual address as its bus address, so code under
		// test can compare the two directly.
		CU_ASSERT_EQUAL(pa, (uint64_t)(uintptr_t)buf);
		memset(buf, 0xAA, r.size);
		velk_free(buf);
	}
}

// Checks the order in which answers are looked up: a value queued for velk_zmalloc wins, then one
// queued for velk_malloc, then a real allocation. Only the last two are zeroed.
void test_zmalloc(void)
{
	char inner[64];
	char own[64];

	/* whatever velk_malloc answers is zeroed over exactly size bytes */
	memset(inner, 0xAA, sizeof(inner));
	ut_override_queue(velk_malloc, inner);
	uint64_t pa = 7;
	CU_ASSERT_PTR_EQUAL(velk_zmalloc(32, 64, &pa, VELK_ENV_ANY_SOCKET, 0), inner);
	CU_ASSERT(all_bytes(inner, 32, 0));
	// The buffer is twice the requested 32 bytes. The second half keeping 0xAA shows that the
	// clearing stops at the requested size and not at the alignment of 64.
	CU_ASSERT(all_bytes(inner + 32, 32, 0xAA));
	CU_ASSERT_EQUAL(pa, 7); /* an answered value reports no bus address */

	/* its own queued value comes back untouched, without velk_malloc */
	memset(own, 0xAA, sizeof(own));
	ut_override_queue(velk_zmalloc, own);
	ut_override_queue(velk_malloc, inner);
	CU_ASSERT_PTR_EQUAL(velk_zmalloc(32, 64, NULL, VELK_ENV_ANY_SOCKET, 0), own);
	CU_ASSERT(all_bytes(own, sizeof(own), 0xAA));
	// The value is still at the head of the queue, which proves that the previous call did not
	// reach velk_malloc.
	CU_ASSERT_PTR_EQUAL(ut_mqh_velk_malloc.tqh_first->val, inner);
	// Drops that leftover. Otherwise the 4096-byte request below would be answered with the
	// 64-byte stack buffer and zeroed far past its end.
	ut_override_clear(velk_malloc);

	/* then it allocates again */
	unsigned char *buf = static_cast<unsigned char *>(
		velk_zmalloc(4096, 4096, &pa, VELK_ENV_ANY_SOCKET, VELK_MEM_SHARED));
	CU_ASSERT_FATAL(buf != NULL);
	CU_ASSERT(aligned(buf, 4096));
	CU_ASSERT(all_bytes(buf, 4096, 0));
	CU_ASSERT_EQUAL(pa, (uint64_t)(uintptr_t)buf);
	velk_free(buf);
}

/* Every outer form goes through the doubles it is built on. */
void *call_dma_malloc(void)
{
	return velk_dma_malloc(64, 64, NULL);
}
// The outer forms differ in their parameters, so each gets a wrapper without arguments that fits
// the call column of the table in test_chain.
void *call_dma_zmalloc(void)
{
	return velk_dma_zmalloc(64, 64, NULL);
}
void *call_dma_malloc_socket(void)
{
	return velk_dma_malloc_socket(64, 64, NULL, 1);
}
void *call_dma_zmalloc_socket(void)
{
	return velk_dma_zmalloc_socket(64, 64, NULL, 1);
}

// Queues an answer at one level of the call chain and checks that it surfaces through the outer
// form. The longest chain runs from velk_dma_zmalloc_socket through velk_dma_zmalloc and
// velk_zmalloc to velk_malloc.
void test_chain(void)
{
	enum inner { MALLOC, ZMALLOC, DMA_MALLOC, DMA_ZMALLOC };
	struct row {
		void *(*call)(void);
		inner answering;
		// True when the answer comes from velk_malloc beneath a zeroing form, because velk_zmalloc
		// clears what it gets from there. An answer queued at velk_zmalloc or above is passed on
		// with its bytes unchanged.
		bool zeroed;
	};
	const row rows[] = {
		{call_dma_malloc, MALLOC, false},
		{call_dma_zmalloc, ZMALLOC, false},
		{call_dma_zmalloc, MALLOC, true},
		{call_dma_malloc_socket, DMA_MALLOC, false},
		{call_dma_malloc_socket, MALLOC, false},
		{call_dma_zmalloc_socket, DMA_ZMALLOC, false},
		{call_dma_zmalloc_socket, ZMALLOC, false},
		{call_dma_zmalloc_socket, MALLOC, true},
	};
	char buf[64];
	for (const row &r : rows) {
		// Refilled for each row, since a zeroing row leaves the buffer cleared and would spoil the
		// 0xAA check of the next one.
		memset(buf, 0xAA, sizeof(buf));
		switch (r.answering) {
		case MALLOC: ut_override_queue(velk_malloc, buf); break;
		case ZMALLOC: ut_override_queue(velk_zmalloc, buf); break;
		case DMA_MALLOC: ut_override_queue(velk_dma_malloc, buf); break;
		case DMA_ZMALLOC: ut_override_queue(velk_dma_zmalloc, buf); break;
		}
		CU_ASSERT_PTR_EQUAL(r.call(), buf);
		CU_ASSERT(all_bytes(buf, sizeof(buf), r.zeroed ? 0 : 0xAA));
	}
	/* a set value answers as well, and nothing set anywhere allocates */
	ut_override_set(velk_dma_zmalloc, buf);
	CU_ASSERT_PTR_EQUAL(call_dma_zmalloc_socket(), buf);
	ut_override_clear(velk_dma_zmalloc);
	void *p = call_dma_zmalloc_socket();
	// Being different from buf shows that the cleared override no longer answers and that the
	// whole chain reached a real allocation.
	CU_ASSERT_FATAL(p != NULL && p != buf);
	CU_ASSERT(aligned(p, 64) && all_bytes(p, 64, 0));
	velk_dma_free(p);
}

// Runs in a child through check_assert_stop. An all-ones pointer trips the assertion in velk_free,
// whereas a null pointer is accepted.
void free_all_ones(void)
{
	velk_free((void *)UINTPTR_MAX);
}

void test_realloc_free_memzone(void)
{
	char *buf = static_cast<char *>(velk_malloc(16, 16, NULL, VELK_ENV_ANY_SOCKET, 0));
	CU_ASSERT_FATAL(buf != NULL);
	// Fifteen characters and the terminator fill the 16-byte block exactly, so the later string
	// comparisons also show that the terminator survived each move.
	memcpy(buf, "0123456789abcde", 16);
	buf = static_cast<char *>(velk_realloc(buf, 8192, 4096));
	CU_ASSERT_FATAL(buf != NULL);
	CU_ASSERT_STRING_EQUAL(buf, "0123456789abcde");
	// Writes the whole grown part, from byte 16 to byte 8191, to show that the block really has
	// the new size. The first 16 bytes stay for the next check.
	memset(buf + 16, 0, 8192 - 16);
	// Shrinking to 32 bytes still keeps the 16 bytes of text, now through the DMA form, which also
	// takes an address pointer that may be null.
	buf = static_cast<char *>(velk_dma_realloc(buf, 32, 64, NULL));
	CU_ASSERT_FATAL(buf != NULL);
	CU_ASSERT_STRING_EQUAL(buf, "0123456789abcde");
	velk_dma_free(buf);
	velk_free(NULL);
	check_assert_stop(free_all_ones, "(uintptr_t)buf != UINTPTR_MAX");

	/* memzones are recorded nowhere */
	char *mz = static_cast<char *>(velk_memzone_reserve("mz", 4096, VELK_ENV_ANY_SOCKET, 0));
	CU_ASSERT_FATAL(mz != NULL);
	memset(mz, 1, 4096);
	CU_ASSERT_PTR_NULL(velk_memzone_lookup("mz"));
	// Reports success without releasing the memory. The test therefore still owns the block and
	// must give it back through velk_free.
	CU_ASSERT_EQUAL(velk_memzone_free("mz"), 0);
	mz[4095] = 2; /* still ours */
	velk_free(mz);
	mz = static_cast<char *>(velk_memzone_reserve_aligned("mz", 100, 0, 0, 64));
	CU_ASSERT_FATAL(mz != NULL);
	memset(mz, 1, 100);
	velk_free(mz);
	velk_memzone_dump(stdout);
}

// Walks three core layouts: none, four enabled, and four with the outer two disabled. Each row
// repeats the first, last and count checks and adds one call of velk_env_get_next_core.
void test_cores(void)
{
	struct row {
		uint32_t first, last, count;
		uint32_t prev, next; /* one step of the walk */
	};
	const uint32_t NO = VELK_ENV_NO_CORE;
	const row empty[] = {{NO, NO, 0, NO, NO}, {NO, NO, 0, 0, NO}, {NO, NO, 0, 5, NO}};
	// Passing NO as the previous core starts the walk, so it gives core 0 here. Core 3 is the last
	// and core 10 lies outside the map, so both give NO.
	const row four[] = {
		{0, 3, 4, 0, 1}, {0, 3, 4, 3, NO}, {0, 3, 4, NO, 0}, {0, 3, 4, 10, NO},
	};
	// With cores 0 and 3 off, the walk runs from 1 to 2, yet the count stays 4: it is the size of
	// the map, not the number of enabled cores.
	const row holes[] = {{1, 2, 4, 1, 2}, {1, 2, 4, 2, NO}, {1, 2, 4, NO, 1}};
	// The order matters. The holes case clears entries in the array that the preceding case
	// allocated, and the final free_cores leaves an empty map for later tests.
	struct {
		const row *rows;
		size_t n;
		void (*setup)(void);
	} const cases[] = {
		{empty, 3, free_cores},
		{four, 4, [] { allocate_cores(4); }},
		{holes, 3, [] { g_ut_cores[0] = g_ut_cores[3] = false; }},
		{empty, 3, free_cores},
	};
	for (const auto &c : cases) {
		c.setup();
		for (size_t i = 0; i < c.n; i++) {
			const row &r = c.rows[i];
			CU_ASSERT_EQUAL(velk_env_get_first_core(), r.first);
			CU_ASSERT_EQUAL(velk_env_get_last_core(), r.last);
			CU_ASSERT_EQUAL(velk_env_get_core_count(), r.count);
			CU_ASSERT_EQUAL(velk_env_get_next_core(r.prev), r.next);
		}
	}
	check_assert_stop(
		[] {
			// Makes the allocation of the map fail so that the assertion in allocate_cores fires.
			// The override is set in the child only, so calloc keeps working for the tests that
			// follow.
			ut_override_set(calloc, NULL);
			allocate_cores(4);
		},
		"g_ut_cores != NULL");
}

// Would set the flag behind arg if it were called. test_current_core_and_role uses this to prove
// that launching a thread on the double runs nothing.
int never_run(void *arg)
{
	*static_cast<bool *>(arg) = true;
	return 1;
}

void test_current_core_and_role(void)
{
	CU_ASSERT_EQUAL(velk_env_get_current_core(), VELK_ENV_NO_CORE);
	// A queued value answers one call, after which the default returns. The two checks below see 2
	// and then VELK_ENV_NO_CORE.
	ut_override_queue(velk_env_get_current_core, 2u);
	CU_ASSERT_EQUAL(velk_env_get_current_core(), 2);
	CU_ASSERT_EQUAL(velk_env_get_current_core(), VELK_ENV_NO_CORE);
	CU_ASSERT_EQUAL(velk_env_get_socket_id(0), UINT32_MAX);
	CU_ASSERT_EQUAL(velk_env_get_socket_id(7), UINT32_MAX);

	CU_ASSERT_TRUE(velk_process_is_primary());
	ut_override_queue(velk_process_is_primary, false);
	CU_ASSERT_FALSE(velk_process_is_primary());
	CU_ASSERT_TRUE(velk_process_is_primary());

	bool ran = false;
	// Launching reports success although the function is not run, so code that depends on the
	// thread's work must call that function itself under these doubles.
	CU_ASSERT_EQUAL(velk_env_thread_launch_pinned(1, never_run, &ran), 0);
	velk_env_thread_wait_all();
	CU_ASSERT_FALSE(ran);
	struct velk_env_opts opts;
	// A fill other than zero reveals any write by velk_env_opts_init, even one that stores 0. The
	// double leaves every byte as it was.
	memset(&opts, 0x5A, sizeof(opts));
	velk_env_opts_init(&opts);
	CU_ASSERT(all_bytes(&opts, sizeof(opts), 0x5A));
	CU_ASSERT_EQUAL(velk_env_init(&opts), 0);
	velk_env_fini();
}

// The steps share one clock, held in ut_velk_get_ticks, and each expectation builds on the value
// left by the step before. The first check needs it at 0, which is why the test puts it back at
// the end.
void test_ticks(void)
{
	CU_ASSERT_EQUAL(velk_get_ticks(), 0);
	CU_ASSERT_EQUAL(velk_get_ticks(), 0); /* it never moves by itself */
	velk_delay_us(5);
	CU_ASSERT_EQUAL(velk_get_ticks(), 5);
	// A queued reading hides the clock for one call without changing it, so the next reading is 5
	// again. Setting a value, as done further down, writes the clock itself.
	ut_override_queue(velk_get_ticks, 100u);
	CU_ASSERT_EQUAL(velk_get_ticks(), 100);
	CU_ASSERT_EQUAL(velk_get_ticks(), 5);
	ut_override_set(velk_get_ticks, 50u);
	CU_ASSERT_EQUAL(velk_get_ticks(), 50);
	ut_override_clear(velk_get_ticks); /* the clock stays where it was */
	CU_ASSERT_EQUAL(velk_get_ticks(), 50);
	// The sum is 4294967345, which does not fit in 32 bits, so this also checks that the clock is
	// 64 bits wide.
	velk_delay_us(UINT32_MAX);
	CU_ASSERT_EQUAL(velk_get_ticks(), 50 + (uint64_t)UINT32_MAX);

	CU_ASSERT_EQUAL(velk_get_ticks_hz(), 1000000);
	ut_override_queue(velk_get_ticks_hz, 7u);
	CU_ASSERT_EQUAL(velk_get_ticks_hz(), 7);
	ut_override_set(velk_get_ticks_hz, 2000u);
	CU_ASSERT_EQUAL(velk_get_ticks_hz(), 2000);
	ut_velk_get_ticks = 0;
	velk_delay_us(3); /* not scaled by the rate */
	CU_ASSERT_EQUAL(velk_get_ticks(), 3);
	// Unlike the clock, the rate does return to its default of 1000000 when its override is
	// cleared.
	ut_override_clear(velk_get_ticks_hz);
	CU_ASSERT_EQUAL(velk_get_ticks_hz(), 1000000);
	ut_velk_get_ticks = 0;
}

// Follows one pool of two elements through emptying, overfilling and bulk calls. The element count
// is checked after each step because the bulk checks rely on exactly three elements being present.
void test_mempool(void)
{
	struct velk_mempool *mp = velk_mempool_create("p", 2, 100, 0, VELK_ENV_ANY_SOCKET);
	CU_ASSERT_FATAL(mp != NULL);
	void *a = velk_mempool_get(mp);
	void *b = velk_mempool_get(mp);
	CU_ASSERT_FATAL(a != NULL && b != NULL);
	CU_ASSERT(a != b && aligned(a, 64) && aligned(b, 64));
	// The 100 bytes asked for become a block of 128, so writing that many must stay inside each
	// element.
	memset(a, 1, 128); /* blocks are rounded up to a power of two */
	memset(b, 1, 128);
	CU_ASSERT_PTR_NULL(velk_mempool_get(mp));
	CU_ASSERT_EQUAL(velk_mempool_count(mp), 0);
	velk_mempool_put(mp, a);
	CU_ASSERT_EQUAL(velk_mempool_count(mp), 1);
	velk_mempool_put(mp, b);
	velk_mempool_put(mp, velk_malloc(8, 8, NULL, 0, 0)); /* no upper bound */
	CU_ASSERT_EQUAL(velk_mempool_count(mp), 3);

	/* all or nothing when the count is short */
	void *arr[5] = {&arr, &arr, &arr, &arr, &arr};
	// Four are wanted and three are there, so the call fails before taking anything: the count
	// stays 3 and the array keeps its marker values.
	CU_ASSERT_EQUAL(velk_mempool_get_bulk(mp, arr, 4), -1);
	CU_ASSERT_EQUAL(velk_mempool_count(mp), 3);
	CU_ASSERT_PTR_EQUAL(arr[0], &arr);

	/* a failed element ends the bulk; what came before stays taken */
	char first[8];
	// The bulk call fetches each element through velk_mempool_get, so two queued answers decide
	// its first two slots. The null ends the loop, which leaves the third slot with its marker.
	ut_override_queue(velk_mempool_get, first);
	ut_override_queue(velk_mempool_get, NULL);
	CU_ASSERT_EQUAL(velk_mempool_get_bulk(mp, arr, 3), -1);
	CU_ASSERT_PTR_EQUAL(arr[0], first);
	CU_ASSERT_PTR_NULL(arr[1]);
	CU_ASSERT_PTR_EQUAL(arr[2], &arr);
	CU_ASSERT_PTR_NULL(ut_mqh_velk_mempool_get.tqh_first);

	// All three elements are still available, because the queued answers above did not draw on the
	// pool.
	CU_ASSERT_EQUAL(velk_mempool_get_bulk(mp, arr, 3), 0);
	CU_ASSERT_EQUAL(velk_mempool_count(mp), 0);
	velk_mempool_put_bulk(mp, arr, 3);
	CU_ASSERT_EQUAL(velk_mempool_count(mp), 3);
	velk_mempool_free(mp);

	/* a one-byte element still gets a two-byte block */
	mp = velk_mempool_create("p", 1, 1, 0, 0);
	CU_ASSERT_FATAL(mp != NULL);
	a = velk_mempool_get(mp);
	CU_ASSERT_FATAL(a != NULL);
	memset(a, 1, 2);
	velk_mempool_put(mp, a);
	velk_mempool_free(mp);
}

// A null pool acts as an endless one: elements come 64-byte aligned with room for 65536 bytes, and
// the count reads 1024 before and after a put.
void test_mempool_null_and_refused(void)
{
	void *arr[5];
	void *e = velk_mempool_get(NULL);
	CU_ASSERT_FATAL(e != NULL);
	CU_ASSERT(aligned(e, 64));
	memset(e, 1, 65536);
	CU_ASSERT_EQUAL(velk_mempool_count(NULL), 1024);
	velk_mempool_put(NULL, e);
	CU_ASSERT_EQUAL(velk_mempool_count(NULL), 1024);
	CU_ASSERT_EQUAL(velk_mempool_get_bulk(NULL, arr, 5), 0);
	for (void *p : arr) {
		CU_ASSERT(p != NULL && aligned(p, 64));
	}
	velk_mempool_put_bulk(NULL, arr, 5);

	/* element sizes no 32-bit power of two can hold are refused */
	struct row {
		// The limit is 2^31, the largest power of two in 32 bits. One byte more would round up to
		// 2^32, and 2^32 + 100 would look like a valid 100 if it were cut to 32 bits.
		size_t ele_size;
		bool created;
	};
	const row rows[] = {
		{0, false},
		{(size_t)1 << 31, true},
		{((size_t)1 << 31) + 1, false},
		{((size_t)1 << 32) + 100, false},
		{SIZE_MAX, false},
	};
	for (const row &r : rows) {
		struct velk_mempool *mp = velk_mempool_create("p", 1, r.ele_size, 0, 0);
		CU_ASSERT_EQUAL(mp != NULL, r.created);
		// For refused sizes mp is null here, so this also checks that freeing a null pool is
		// harmless.
		velk_mempool_free(mp);
	}
	ut_override_set(calloc, NULL);
	CU_ASSERT_PTR_NULL(velk_mempool_create("p", 1, 64, 0, 0));
	// A set override answers until it is cleared. Left in place, it would make the allocations of
	// the next tests fail.
	ut_override_clear(calloc);
}

void test_ring(void)
{
	int objs[3];
	void *in[3] = {&objs[0], &objs[1], &objs[2]};
	void *out[4] = {};
	size_t free_space = 77;

	// The requested size of 2 is no limit in this double: the enqueue below accepts three objects.
	struct velk_ring *ring = velk_ring_create(VELK_RING_TYPE_MP_SC, 2, VELK_ENV_ANY_SOCKET);
	CU_ASSERT_FATAL(ring != NULL);
	CU_ASSERT_EQUAL(velk_ring_enqueue(ring, in, 3, &free_space), 3);
	// The marker is unchanged, so the double does not report free space and callers cannot rely on
	// that output.
	CU_ASSERT_EQUAL(free_space, 77);
	CU_ASSERT_EQUAL(velk_ring_count(ring), 3);
	CU_ASSERT_EQUAL(velk_ring_dequeue(ring, out, 2), 2);
	CU_ASSERT(out[0] == in[0] && out[1] == in[1]);
	CU_ASSERT_EQUAL(velk_ring_count(ring), 1);
	CU_ASSERT_EQUAL(velk_ring_dequeue(ring, out, 0), 0);
	// Puts objs[0] behind the remaining objs[2]. The dequeue below asks for four, gets these two,
	// and must return them in that order.
	CU_ASSERT_EQUAL(velk_ring_enqueue(ring, in, 1, NULL), 1);
	CU_ASSERT_EQUAL(velk_ring_dequeue(ring, out, 4), 2);
	CU_ASSERT(out[0] == in[2] && out[1] == in[0]);
	CU_ASSERT_EQUAL(velk_ring_count(ring), 0);

	/* no element record: nothing is appended */
	ut_override_set(calloc, NULL);
	CU_ASSERT_EQUAL(velk_ring_enqueue(ring, in, 3, NULL), 0);
	ut_override_clear(calloc);
	CU_ASSERT_EQUAL(velk_ring_count(ring), 0);
	CU_ASSERT_EQUAL(velk_ring_dequeue(ring, out, 4), 0);

	/* freeing releases the records, not the (stack) objects */
	CU_ASSERT_EQUAL(velk_ring_enqueue(ring, in, 2, NULL), 2);
	velk_ring_free(ring);
	velk_ring_free(NULL);

	ut_override_set(calloc, NULL);
	CU_ASSERT_PTR_NULL(velk_ring_create(VELK_RING_TYPE_SP_SC, 0, 0));
	ut_override_clear(calloc);
	// The allocation succeeds this time and the lock setup fails, which must also make the
	// creation return null.
	ut_override_set(pthread_mutex_init, EAGAIN);
	CU_ASSERT_PTR_NULL(velk_ring_create(VELK_RING_TYPE_MP_MC, 0, 0));
	ut_override_clear(pthread_mutex_init);
}

void test_pci_addr_parse(void)
{
	struct row {
		const char *text;
		int rc;
		struct velk_pci_addr want;
	};
	// The first seven rows spell the same address. Two fields are bus and device. With three,
	// "0:5:0" is domain, bus, device, while "5:0.0" and "5.0.0" are bus, device, function. The
	// range rows allow at most ff for the bus, 1f for the device and 7 for the function. Text
	// after a comma is ignored.
	const row rows[] = {
		{"0000:05:00.0", 0, {0, 5, 0, 0}},
		{"0.5.0.0", 0, {0, 5, 0, 0}},
		{"0:5:0", 0, {0, 5, 0, 0}},
		{"5:0.0", 0, {0, 5, 0, 0}},
		{"5.0.0", 0, {0, 5, 0, 0}},
		{"5:0", 0, {0, 5, 0, 0}},
		{"5.0", 0, {0, 5, 0, 0}},
		{"1:2:3.4", 0, {1, 2, 3, 4}},
		{"0000:01:00.0,extra", 0, {0, 1, 0, 0}},
		{"10000:01:00.0", 0, {0x10000, 1, 0, 0}},
		{"ffffffff:ff:1f.7", 0, {0xffffffff, 0xff, 0x1f, 7}},
		{" 0x0001:0X0a:1F.7", 0, {1, 0xa, 0x1f, 7}},
		{"00000000000a:0000000000ff:00.0", 0, {0xa, 0xff, 0, 0}},
		{"0000:100:00.0", -EINVAL, {}},
		{"0000:01:20.0", -EINVAL, {}},
		{"0000:01:00.8", -EINVAL, {}},
		/* a field wider than its 32 bits is not cut down to fit */
		{"0000:100000001:00.0", -EINVAL, {}},
		{"100000000:01:00.0", -EINVAL, {}},
		{"0:0:0.100000007", -EINVAL, {}},
		{"0:100000000.0", -EINVAL, {}},
		{"zz:yy", -EINVAL, {}},
		{"", -EINVAL, {}},
		{"5", -EINVAL, {}},
	};
	for (const row &r : rows) {
		// Filled with values that no row expects, so a rejected text can be shown to leave every
		// field untouched, including those before the bad one.
		struct velk_pci_addr addr = {0xdead, 0xee, 0xee, 0xee};
		CU_ASSERT_EQUAL(velk_pci_addr_parse(&addr, r.text), r.rc);
		if (r.rc != 0) {
			CU_ASSERT(addr.domain == 0xdead && addr.bus == 0xee && addr.dev == 0xee &&
				  addr.func == 0xee);
			continue;
		}
		CU_ASSERT(addr.domain == r.want.domain && addr.bus == r.want.bus &&
			  addr.dev == r.want.dev && addr.func == r.want.func);
	}
	struct velk_pci_addr addr = {};
	CU_ASSERT_EQUAL(velk_pci_addr_parse(NULL, "0000:05:00.0"), -EINVAL);
	CU_ASSERT_EQUAL(velk_pci_addr_parse(&addr, NULL), -EINVAL);

	/* an answered value leaves the address alone */
	ut_override_queue(velk_pci_addr_parse, 0);
	CU_ASSERT_EQUAL(velk_pci_addr_parse(&addr, "1:2:3.4"), 0);
	// A real parse of this text would make the sum 1 + 2 + 3 + 4 = 10. Zero shows that the queued
	// answer replaced the whole call.
	CU_ASSERT_EQUAL(addr.domain + addr.bus + addr.dev + addr.func, 0);
}

void test_pci_addr_fmt_compare(void)
{
	struct velk_pci_addr a = {0, 5, 0, 0};
	char text[16];
	CU_ASSERT_EQUAL(velk_pci_addr_fmt(text, 13, &a), 0);
	CU_ASSERT_STRING_EQUAL(text, "0000:05:00.0");
	// The text has 12 characters and needs 13 bytes. With 12 it loses its last digit but is still
	// terminated, and the result is -1.
	CU_ASSERT_EQUAL(velk_pci_addr_fmt(text, 12, &a), -1);
	CU_ASSERT_STRING_EQUAL(text, "0000:05:00.");
	CU_ASSERT_EQUAL(velk_pci_addr_fmt(NULL, 0, &a), -1);

	struct velk_pci_addr big = {0x10000, 1, 0x1f, 7};
	struct velk_pci_addr back = {};
	CU_ASSERT_EQUAL(velk_pci_addr_fmt(text, sizeof(text), &big), 0);
	CU_ASSERT_STRING_EQUAL(text, "10000:01:1f.7");
	CU_ASSERT_EQUAL(velk_pci_addr_parse(&back, text), 0);
	CU_ASSERT_EQUAL(velk_pci_addr_compare(&back, &big), 0);

	ut_override_queue(velk_pci_addr_fmt, -1);
	memcpy(text, "keep", 5);
	CU_ASSERT_EQUAL(velk_pci_addr_fmt(text, sizeof(text), &a), -1);
	CU_ASSERT_STRING_EQUAL(text, "keep");

	struct row {
		struct velk_pci_addr a1, a2;
		int rc;
	};
	// Fields are compared in the order domain, bus, device, function, and the first difference
	// decides. The row with domain 0x80000000 needs an unsigned comparison: read as signed, it
	// would sort below 1.
	const row rows[] = {
		{{0, 1, 0, 0}, {0, 0, 0x1f, 7}, 1},
		{{0, 0, 0x1f, 7}, {0, 1, 0, 0}, -1},
		{{0, 1, 2, 3}, {0, 1, 2, 3}, 0},
		{{1, 0, 0, 0}, {0, 0xff, 0x1f, 7}, 1},
		{{0x80000000, 0, 0, 0}, {1, 0, 0, 0}, 1},
		{{0, 1, 2, 3}, {0, 1, 2, 4}, -1},
		{{0, 1, 3, 0}, {0, 1, 2, 7}, 1},
	};
	for (const row &r : rows) {
		CU_ASSERT_EQUAL(velk_pci_addr_compare(&r.a1, &r.a2), r.rc);
	}
}

void test_pci_drivers(void)
{
	struct velk_pci_id table[] = {{0x010802, 0xffff, 0xffff, 0xffff, 0xffff}, {}};
	velk_pci_driver_register("nvme", table, 3);
	CU_ASSERT_PTR_NULL(velk_pci_nvme_get_driver());
	CU_ASSERT_PTR_NULL(velk_pci_ioat_get_driver());
	CU_ASSERT_PTR_NULL(velk_pci_virtio_get_driver());

	// Serves only as a distinct address to compare, and is not read as a driver.
	auto *handle = reinterpret_cast<struct velk_pci_driver *>(table);
	ut_override_queue(velk_pci_nvme_get_driver, handle);
	CU_ASSERT_PTR_EQUAL(velk_pci_nvme_get_driver(), handle);
	CU_ASSERT_PTR_NULL(velk_pci_nvme_get_driver());
	ut_override_set(velk_pci_virtio_get_driver, handle);
	ut_override_clear(velk_pci_virtio_get_driver); /* a fixed answer stays */
	CU_ASSERT_PTR_EQUAL(velk_pci_virtio_get_driver(), handle);
	// Clearing did not remove the answer, so null has to be set explicitly to get back to the
	// initial state.
	ut_override_set(velk_pci_virtio_get_driver, NULL);
}

} // namespace

// The result is taken before the registry is cleaned up and becomes the exit status.
int main(int argc, char **argv)
{
	CU_initialize_registry();
	CU_pSuite s = CU_add_suite("env", NULL, NULL);
	CU_add_test(s, "test_malloc", test_malloc);
	CU_add_test(s, "test_zmalloc", test_zmalloc);
	CU_add_test(s, "test_chain", test_chain);
	CU_add_test(s, "test_realloc_free_memzone", test_realloc_free_memzone);
	CU_add_test(s, "test_cores", test_cores);
	CU_add_test(s, "test_current_core_and_role", test_current_core_and_role);
	CU_add_test(s, "test_ticks", test_ticks);
	CU_add_test(s, "test_mempool", test_mempool);
	CU_add_test(s, "test_mempool_null_and_refused", test_mempool_null_and_refused);
	CU_add_test(s, "test_ring", test_ring);
	CU_add_test(s, "test_pci_addr_parse", test_pci_addr_parse);
	CU_add_test(s, "test_pci_addr_fmt_compare", test_pci_addr_fmt_compare);
	CU_add_test(s, "test_pci_drivers", test_pci_drivers);
	int rc = velk_ut_run_tests(argc, argv, NULL);
	CU_cleanup_registry();
	return rc;
}
