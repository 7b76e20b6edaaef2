/* Transport paths the suite does not reach: queue-pair construction, the
 * submission ring and its doorbells, request submission. */
#include "test/nvme/nvme_pcie_fixture.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Exercises a PCIe NVMe queue pair from construction to submission, with ordinary memory playing
// the device's doorbell registers. The tests share the global fixture g_fx, which holds the
// controller, the queue pair, its counters and the doorbell array, so a test that builds a pair
// sets the fixture up first and frees the pair before the next case. Construction tests steer the
// allocator and the address translation through queued or fixed override answers, which have to be
// cleared again. Submission tests then follow a request from a free tracker to the outstanding
// list, into a ring slot and on to the doorbell, checking list order, tail, counters and lock
// depth on the way.
size_t page_size(void)
{
	return (size_t)sysconf(_SC_PAGESIZE);
}

/* Construction */

void test_construct_sizes(void)
{
	// The expected values follow one rule: cap is a quarter of the entries, held between 1 and
	// 128, and the trackers are what remains. For 8 entries that is 2 and 6; for 2 entries the
	// quarter is 0, raised to 1, which leaves 1 tracker; for 1024 the quarter of 256 is cut to
	// 128, which leaves 896.
	const struct {
		uint16_t num_entries;
		uint16_t cap;
		uint16_t trackers;
	} cases[] = {
		{2, 1, 1}, {4, 1, 3}, {8, 2, 6}, {256, 64, 192}, {1024, 128, 896},
	};

	for (const auto &c : cases) {
		fixture_ctrlr();
		g_fx.pctrlr.ctrlr.opts.transport_retry_count = 3;
		fixture_qpair(1, c.num_entries);
		CU_ASSERT_EQUAL(nvme_pcie_qpair_construct(g_fx.qpair, NULL), 0);

		struct nvme_pcie_qpair *pqpair = g_fx.pqpair;
		CU_ASSERT_EQUAL(pqpair->max_completions_cap, c.cap);
		CU_ASSERT_EQUAL(pqpair->retry_count, 3);

		/* every tracker free, the highest cid first, each with the bus
		 * address of its own list */
		uint32_t n = 0;
		// The list walk folds its checks into two flags, so that a long list such as 896 trackers
		// yields one assertion per property instead of one per tracker.
		bool order_ok = true;
		bool trackers_ok = true;
		struct nvme_tracker *tr;
		TAILQ_FOREACH(tr, &pqpair->free_tr, tq_list) {
			// The walk starts at the highest cid: with 6 trackers, n = 0 expects cid 5 and n = 5
			// expects cid 0. A list longer than expected wraps this unsigned value, which the
			// order check and the count below then catch.
			uint32_t cid = c.trackers - 1u - n;
			order_ok = order_ok && tr == &pqpair->tr[cid] && tr->cid == cid;
			trackers_ok = trackers_ok && tr->req == NULL && !tr->bad_vtophys &&
				      tr->prp_sgl_bus_addr == (uintptr_t)tr + 72;
			n++;
		}
		CU_ASSERT_EQUAL(n, c.trackers);
		CU_ASSERT(order_ok);
		CU_ASSERT(trackers_ok);
		CU_ASSERT(TAILQ_EMPTY(&pqpair->outstanding_tr));
		CU_ASSERT_EQUAL(g_fx.qpair->queue_depth, 0);
		CU_ASSERT_EQUAL((uintptr_t)pqpair->tr % 4096, 0);

		/* rings aligned to a page and to their power-of-two size */
		size_t sq_align = std::max(page_size(), (size_t)velk_align32pow2(c.num_entries * 64));
		size_t cq_align = std::max(page_size(), (size_t)velk_align32pow2(c.num_entries * 16));
		CU_ASSERT_EQUAL((uintptr_t)pqpair->cmd % sq_align, 0);
		CU_ASSERT_EQUAL((uintptr_t)pqpair->cpl % cq_align, 0);
		CU_ASSERT_EQUAL(pqpair->cmd_bus_addr, (uintptr_t)pqpair->cmd);
		CU_ASSERT_EQUAL(pqpair->cpl_bus_addr, (uintptr_t)pqpair->cpl);
		CU_ASSERT(!pqpair->sq_in_cmb);

		// The completion entries start out zeroed, so their phase bit is 0. Expecting 1 on the
		// first pass keeps them from being taken for completions.
		CU_ASSERT_EQUAL(pqpair->flags.phase, 1);
		CU_ASSERT_EQUAL(pqpair->sq_tail, 0);
		CU_ASSERT_EQUAL(pqpair->cq_head, 0);
		fixture_qpair_free();
	}
}

/* Under the "nvme" flag, one informational line. */
void test_construct_info_line(void)
{
	fixture_ctrlr();
	fixture_qpair(1, 8);
	// The flag is global, so it is raised only around the call. Left on, it would add lines to
	// what later tests capture.
	VELK_LOG_nvme.enabled = true;
	log_capture_reset();
	CU_ASSERT_EQUAL(nvme_pcie_qpair_construct(g_fx.qpair, NULL), 0);
	VELK_LOG_nvme.enabled = false;
	// The numbers are those of an 8-entry queue: 8 / 4 = 2 completions and 8 - 2 = 6 trackers.
	CU_ASSERT(logged_once("max_completions_cap = 2 num_trackers = 6\n"));
	fixture_qpair_free();
}

// A ring keeps one slot free to tell full from empty, so a single entry could hold no command at
// all. Sizes 0 and 1 are refused with -EINVAL before a ring or a tracker array is attached, which
// the two NULL checks show.
void test_construct_too_small(void)
{
	for (uint16_t num_entries : {0, 1}) {
		char msg[64];

		fixture_ctrlr();
		fixture_qpair(1, num_entries);
		log_capture_reset();
		CU_ASSERT_EQUAL(nvme_pcie_qpair_construct(g_fx.qpair, NULL), -EINVAL);
		snprintf(msg, sizeof(msg), "queue of %u entries is too small\n", num_entries);
		CU_ASSERT(logged_once(msg));
		CU_ASSERT_PTR_NULL(g_fx.pqpair->cmd);
		CU_ASSERT_PTR_NULL(g_fx.pqpair->tr);
		fixture_qpair_free();
	}
}

// The index of a submission doorbell is 2 * id * stride and that of the completion doorbell (2 *
// id + 1) * stride, in 32-bit words. Queue 3 with stride 4 therefore gets 24 and 28.
void test_construct_doorbells(void)
{
	const struct {
		uint16_t id;
		uint32_t stride;
		uint32_t sq;
		uint32_t cq;
	} cases[] = {
		{0, 1, 0, 1},
		{3, 4, 24, 28},
		{1, 1, 2, 3},
	};

	for (const auto &c : cases) {
		fixture_ctrlr();
		g_fx.pctrlr.doorbell_stride_u32 = c.stride;
		fixture_qpair(c.id, 8);
		CU_ASSERT_EQUAL(nvme_pcie_qpair_construct(g_fx.qpair, NULL), 0);
		CU_ASSERT(g_fx.pqpair->sq_tdbl == &g_fx.doorbells[c.sq]);
		CU_ASSERT(g_fx.pqpair->cq_hdbl == &g_fx.doorbells[c.cq]);
		fixture_qpair_free();
	}
}

/* Each step's failure leaves what was built attached, for destruction. */
void test_construct_failures(void)
{
	// Construction allocates the command ring, the completion ring and then the trackers, and
	// translates in the same order, one translation per tracker. The number of successes before
	// the failure thus selects the step: 4 good translations cover both rings and trackers 0 and
	// 1, so tracker 2 fails.
	const struct {
		int allocs_ok; /* allocations before the failing one, -1: none fails */
		int xlates_ok; /* translations before the failing one, -1: none fails */
		int rc;
		const char *msg;
	} cases[] = {
		{0, -1, -ENOMEM, "alloc qpair_cmd failed\n"},
		{1, -1, -ENOMEM, "alloc qpair_cpl failed\n"},
		{2, -1, -ENOMEM, "nvme_tr failed\n"},
		{-1, 0, -EFAULT, "velk_vtophys(pqpair->cmd) failed\n"},
		{-1, 1, -EFAULT, "velk_vtophys(pqpair->cpl) failed\n"},
		{-1, 2, -EFAULT, "velk_vtophys(tr) failed\n"},
		{-1, 4, -EFAULT, "velk_vtophys(tr) failed\n"},
	};

	for (const auto &c : cases) {
		fixture_ctrlr();
		fixture_qpair(1, 8);
		void *bufs[2];
		// The buffers for the successful steps are real allocations, because they end up attached
		// to the queue pair and are freed with it.
		for (int i = 0; i < c.allocs_ok; i++) {
			bufs[i] = velk_zmalloc(32768, 32768, NULL, VELK_ENV_ANY_SOCKET, 0);
		}
		// Queuing has to wait until all the buffers exist. In a single loop the second
		// velk_zmalloc would be answered with the first queued buffer instead of a new one.
		for (int i = 0; i < c.allocs_ok; i++) {
			ut_override_queue(velk_zmalloc, bufs[i]);
		}
		if (c.allocs_ok >= 0) {
			ut_override_queue(velk_zmalloc, NULL);
		}
		// Each good translation gets its own address, 0x10000 for the command ring, 0x20000 for
		// the completion ring and 0x30000 for tracker 0, so a mixed-up order shows in the results.
		for (int i = 0; i < c.xlates_ok; i++) {
			ut_override_queue(velk_vtophys, 0x10000ull * (i + 1));
		}
		if (c.xlates_ok >= 0) {
			ut_override_queue(velk_vtophys, VELK_VTOPHYS_FAILED);
		}

		log_capture_reset();
		CU_ASSERT_EQUAL(nvme_pcie_qpair_construct(g_fx.qpair, NULL), c.rc);
		CU_ASSERT(logged_once(c.msg));
		/* every queued answer was asked for */
		CU_ASSERT(called(ut_mqh_velk_zmalloc));
		CU_ASSERT(called(ut_mqh_velk_vtophys));

		if (c.xlates_ok >= 2) {
			/* the trackers before the failing one are free, none
			 * carries an address from the failed translation */
			struct nvme_pcie_qpair *pqpair = g_fx.pqpair;
			// The first two translations belong to the rings; the rest went to trackers. With 4
			// good ones, cids 0 and 1 are on the free list, and with 2 the list is empty.
			uint16_t good = (uint16_t)(c.xlates_ok - 2);
			uint32_t n = 0;
			struct nvme_tracker *tr;
			TAILQ_FOREACH(tr, &pqpair->free_tr, tq_list) {
				CU_ASSERT(tr->cid < good);
				// Tracker 0 took the third answer, hence cid + 3: cid 1 must hold 0x40000 + 72,
				// where 72 is the offset of the list inside the tracker.
				CU_ASSERT_EQUAL(tr->prp_sgl_bus_addr, 0x10000ull * (tr->cid + 3) + 72);
				n++;
			}
			CU_ASSERT_EQUAL(n, good);
			// The tracker whose translation failed keeps the zero it was allocated with, rather
			// than VELK_VTOPHYS_FAILED plus 72.
			CU_ASSERT_EQUAL(pqpair->tr[good].prp_sgl_bus_addr, 0);
		}
		// Overrides outlive the case. Both are cleared before the next row, so that a leftover
		// answer cannot shift its sequence.
		ut_override_clear(velk_zmalloc);
		ut_override_clear(velk_vtophys);
		fixture_qpair_free();
	}
}

// Rings supplied by the caller are used in place of allocated ones. Whether they are translated
// depends on paddr: a nonzero bus address is taken as it is, and 0 means that it has to be looked
// up from the virtual address.
void test_construct_caller_rings(void)
{
	alignas(4096) static struct velk_nvme_cmd sq_ring[8];
	alignas(4096) static struct velk_nvme_cpl cq_ring[8];
	struct velk_nvme_io_qpair_opts opts = {};

	opts.sq.vaddr = sq_ring;
	opts.cq.vaddr = cq_ring;
	opts.disable_pcie_sgl_merge = true;

	/* bus addresses given: the rings are not translated, so the first
	 * translation is tracker 0's */
	fixture_ctrlr();
	fixture_qpair(1, 8);
	opts.sq.paddr = 0xA0000;
	opts.cq.paddr = 0xB0000;
	// A single answer is queued. If construction translated a ring first, the ring would use it up
	// and tracker 0 would not end up with 0x1000 + 72.
	ut_override_queue(velk_vtophys, 0x1000);
	CU_ASSERT_EQUAL(nvme_pcie_qpair_construct(g_fx.qpair, &opts), 0);
	CU_ASSERT(g_fx.pqpair->cmd == sq_ring);
	CU_ASSERT(g_fx.pqpair->cpl == cq_ring);
	CU_ASSERT_EQUAL(g_fx.pqpair->cmd_bus_addr, 0xA0000);
	CU_ASSERT_EQUAL(g_fx.pqpair->cpl_bus_addr, 0xB0000);
	CU_ASSERT_EQUAL(g_fx.pqpair->tr[0].prp_sgl_bus_addr, 0x1000 + 72);
	CU_ASSERT_EQUAL(g_fx.pqpair->flags.disable_pcie_sgl_merge, 1);
	fixture_qpair_free();

	/* virtual addresses only: translated */
	fixture_qpair(1, 8);
	opts.sq.paddr = 0;
	opts.cq.paddr = 0;
	// The answers are consumed in order, so the command ring must get 0xC0000 and the completion
	// ring 0xD0000.
	ut_override_queue(velk_vtophys, 0xC0000);
	ut_override_queue(velk_vtophys, 0xD0000);
	CU_ASSERT_EQUAL(nvme_pcie_qpair_construct(g_fx.qpair, &opts), 0);
	CU_ASSERT(g_fx.pqpair->cmd == sq_ring);
	CU_ASSERT_EQUAL(g_fx.pqpair->cmd_bus_addr, 0xC0000);
	CU_ASSERT_EQUAL(g_fx.pqpair->cpl_bus_addr, 0xD0000);
	fixture_qpair_free();
	ut_override_clear(velk_vtophys);
}

/* Only PCIe controllers translate; for others memory is its own bus address. */
void test_construct_not_pcie(void)
{
	fixture_ctrlr();
	// Any transport type other than PCIe will do here; the cast supplies such a value without
	// needing a named one.
	g_fx.pctrlr.ctrlr.trid.trtype = (enum velk_nvme_transport_type)0;
	fixture_qpair(1, 8);
	// Unlike a queued answer, this one holds for each call until it is cleared. Construction can
	// therefore only succeed if it asks for no translation.
	ut_override_set(velk_vtophys, VELK_VTOPHYS_FAILED);
	CU_ASSERT_EQUAL(nvme_pcie_qpair_construct(g_fx.qpair, NULL), 0);
	CU_ASSERT_EQUAL(g_fx.pqpair->cmd_bus_addr, (uintptr_t)g_fx.pqpair->cmd);
	CU_ASSERT_EQUAL(g_fx.pqpair->cpl_bus_addr, (uintptr_t)g_fx.pqpair->cpl);
	// Tracker 5 is the last of the six that 8 entries give, so the loop over the trackers is
	// checked at its far end.
	CU_ASSERT_EQUAL(g_fx.pqpair->tr[5].prp_sgl_bus_addr, (uintptr_t)&g_fx.pqpair->tr[5] + 72);
	ut_override_clear(velk_vtophys);
	fixture_qpair_free();
}

/* Submission rings in the controller memory buffer: a bump allocator. The
 * CMB is never written here, so its address need not be mapped. */
void test_construct_cmb(void)
{
	// The virtual and bus addresses of the BAR differ, so using one where the other belongs shows
	// up in the checks.
	const uint64_t bar_va = 0x7f0000000000;
	const uint64_t bar_pa = 0xFC000000;
	// 64 commands of 64 bytes make a ring of 4096 bytes, exactly one 4 KiB page.
	const uint64_t ring = 64 * sizeof(struct velk_nvme_cmd);
	const char *past = "Tried to allocate past valid CMB range!\n";
	const uint64_t cmb_size = 0x200000;
	struct nvme_pcie_cmb_case {
		uint64_t size;
		uint64_t offset;
		bool registered;
		bool in_cmb;     /* where the ring goes */
		uint64_t start;  /* its offset in the BAR */
		const char *msg; /* logged, or NULL */
	};
	// A ring starts at the next page boundary from the current offset and must end within the CMB.
	// With 4 KiB pages an offset of 4104 moves to 8192. Offset 0x1FF000 ends exactly at 0x200000
	// and fits; one byte more rounds up to 0x200000 and overruns, and so does a CMB that is one
	// byte shorter.
	const nvme_pcie_cmb_case cases[] = {
		{cmb_size, 0, false, true, 0, NULL},
		{cmb_size, ring, false, true, ring, NULL},
		/* the alignment gap is skipped */
		{cmb_size, page_size() + 8, false, true, 2 * page_size(), NULL},
		/* the last ring that fits ends at the CMB's end */
		{cmb_size, cmb_size - ring, false, true, cmb_size - ring, NULL},
		{cmb_size, cmb_size - ring + 1, false, false, 0, past},
		{cmb_size - 1, cmb_size - ring, false, false, 0, past},
		/* the CMB serves as an I/O window */
		{cmb_size, 0, true, false, 0, NULL},
	};

	for (const auto &c : cases) {
		fixture_ctrlr();
		g_fx.pctrlr.ctrlr.opts.use_cmb_sqs = true;
		g_fx.pctrlr.cmb.bar_va = (void *)bar_va;
		g_fx.pctrlr.cmb.bar_pa = bar_pa;
		g_fx.pctrlr.cmb.size = c.size;
		g_fx.pctrlr.cmb.current_offset = c.offset;
		// Only NULL or not matters: a registered buffer is already in use for I/O, so rings stay
		// out of it and no message is logged.
		g_fx.pctrlr.cmb.mem_register_addr = c.registered ? (void *)0xDEADBEEF : NULL;
		fixture_qpair(1, 64);
		log_capture_reset();
		CU_ASSERT_EQUAL(nvme_pcie_qpair_construct(g_fx.qpair, NULL), 0);
		CU_ASSERT_EQUAL(g_fx.pqpair->sq_in_cmb, c.in_cmb);
		if (c.in_cmb) {
			CU_ASSERT_EQUAL((uintptr_t)g_fx.pqpair->cmd, bar_va + c.start);
			CU_ASSERT_EQUAL(g_fx.pqpair->cmd_bus_addr, bar_pa + c.start);
			// The offset moves to the end of the new ring, gap included, so the next ring cannot
			// overlap this one.
			CU_ASSERT_EQUAL(g_fx.pctrlr.cmb.current_offset, c.start + ring);
		} else {
			// A ring that finds no place in the CMB is no error. It is put in host memory, where
			// the bus address equals the virtual one under the fixture, and the CMB offset stays
			// where it was.
			CU_ASSERT_EQUAL(g_fx.pqpair->cmd_bus_addr, (uintptr_t)g_fx.pqpair->cmd);
			CU_ASSERT_EQUAL(g_fx.pctrlr.cmb.current_offset, c.offset);
		}
		CU_ASSERT(logged(c.msg));
		fixture_qpair_free();
	}
}

// Reset returns the indices to 0 and the expected phase to 1. Entries left from before the reset
// could carry phase 1 and pass for new completions, so the phase bit of each entry has to be
// cleared as well.
void test_qpair_reset(void)
{
	fixture_ready(1, 8);
	struct nvme_pcie_qpair *pqpair = g_fx.pqpair;

	memset(pqpair->cpl, 0xFF, 8 * sizeof(struct velk_nvme_cpl));
	pqpair->sq_tail = 3;
	pqpair->sq_head = 2;
	pqpair->cq_head = 5;
	pqpair->last_sq_tail = 1;
	pqpair->flags.phase = 0;
	// The state is set to a value other than ready to show that reset leaves it alone; moving it
	// on is not the job of reset.
	pqpair->pcie_state = NVME_PCIE_QPAIR_WAIT_FOR_SQ;

	CU_ASSERT_EQUAL(nvme_pcie_qpair_reset(g_fx.qpair), 0);
	CU_ASSERT_EQUAL(pqpair->sq_tail, 0);
	CU_ASSERT_EQUAL(pqpair->sq_head, 0);
	CU_ASSERT_EQUAL(pqpair->cq_head, 0);
	CU_ASSERT_EQUAL(pqpair->last_sq_tail, 0);
	CU_ASSERT_EQUAL(pqpair->flags.phase, 1);
	CU_ASSERT_EQUAL(pqpair->pcie_state, NVME_PCIE_QPAIR_WAIT_FOR_SQ);
	for (int i = 0; i < 8; i++) {
		/* only the phase bit is cleared */
		CU_ASSERT_EQUAL(pqpair->cpl[i].status_raw, 0xFFFE);
		CU_ASSERT_EQUAL(pqpair->cpl[i].cdw0, 0xFFFFFFFF);
		CU_ASSERT_EQUAL(pqpair->cpl[i].cid, 0xFFFF);
	}
	fixture_qpair_free();
}

// Releases an admin queue pair made by nvme_pcie_ctrlr_construct_admin_qpair, which the fixture's
// own cleanup does not cover. It owns its counters, so they are freed too, and the record goes
// last because the other pointers are read from it.
void admin_qpair_free(struct velk_nvme_qpair *adminq)
{
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(adminq);

	velk_free(pqpair->cmd);
	velk_free(pqpair->cpl);
	velk_free(pqpair->tr);
	velk_free(pqpair->stat);
	velk_free(pqpair);
}

// Builds the admin queue pair once in full and then fails its first two allocations in turn: the
// queue pair record, and the counters that follow it. What matters after a failure is whether
// ctrlr->adminq is set, as that tells the caller if there is something to tear down.
void test_admin_qpair(void)
{
	struct velk_nvme_ctrlr *ctrlr = &g_fx.pctrlr.ctrlr;

	fixture_ctrlr();
	CU_ASSERT_EQUAL(nvme_pcie_ctrlr_construct_admin_qpair(ctrlr, 32), 0);
	VELK_UT_FATAL_CHECK(ctrlr->adminq != NULL);
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(ctrlr->adminq);
	CU_ASSERT_EQUAL(ctrlr->adminq->id, 0);
	CU_ASSERT(ctrlr->adminq->ctrlr == ctrlr);
	CU_ASSERT_EQUAL(pqpair->num_entries, 32);
	CU_ASSERT_EQUAL(pqpair->pcie_state, NVME_PCIE_QPAIR_READY);
	CU_ASSERT_EQUAL(pqpair->flags.delay_cmd_submit, 0);
	CU_ASSERT(pqpair->stat != NULL);
	CU_ASSERT(!pqpair->shared_stats);
	CU_ASSERT(pqpair->sq_tdbl == &g_fx.doorbells[0]);
	CU_ASSERT(pqpair->cq_hdbl == &g_fx.doorbells[1]);
	// 32 entries give a cap of 32 / 4 = 8.
	CU_ASSERT_EQUAL(pqpair->max_completions_cap, 8);
	admin_qpair_free(ctrlr->adminq);

	/* the counters: the controller already owns the queue pair */
	void *record = velk_zmalloc(sizeof(struct nvme_pcie_qpair), 64, NULL, VELK_ENV_ANY_SOCKET, 0);
	fixture_ctrlr();
	// The first answer becomes the queue pair record and the second fails the counters. The record
	// was allocated before the queue was filled, so the test can compare its address and free it
	// itself.
	ut_override_queue(velk_zmalloc, record);
	ut_override_queue(velk_zmalloc, NULL);
	log_capture_reset();
	CU_ASSERT_EQUAL(nvme_pcie_ctrlr_construct_admin_qpair(ctrlr, 32), -ENOMEM);
	CU_ASSERT(ctrlr->adminq == &((struct nvme_pcie_qpair *)record)->qpair);
	CU_ASSERT(logged_once("Failed to allocate admin qpair statistics\n"));
	velk_free(record);

	/* the record itself: nothing to tear down, nothing logged */
	fixture_ctrlr();
	ut_override_queue(velk_zmalloc, NULL);
	log_capture_reset();
	CU_ASSERT_EQUAL(nvme_pcie_ctrlr_construct_admin_qpair(ctrlr, 32), -ENOMEM);
	CU_ASSERT_PTR_NULL(ctrlr->adminq);
	CU_ASSERT_EQUAL(g_log_capture.calls, 0);
	ut_override_clear(velk_zmalloc);
}

/* The flags of the one recorded allocation of size bytes; UINT32_MAX when
 * there is none or more than one. */
uint32_t zmalloc_flags(size_t size)
{
	uint32_t flags = UINT32_MAX;
	int found = 0;

	// The loop below reads one kept record per counted call, so a count above the number kept
	// would take it past the end of the array.
	VELK_UT_FATAL_CHECK(g_ut_zmalloc_num_calls <= UT_ZMALLOC_CALLS_KEPT);
	for (size_t i = 0; i < g_ut_zmalloc_num_calls; i++) {
		if (g_ut_zmalloc_calls[i].size == size) {
			flags = g_ut_zmalloc_calls[i].flags;
			found++;
		}
	}
	// Calls are told apart by size alone, so two of the same size cannot be attributed. UINT32_MAX
	// equals none of the expected flag sets, which turns both a missing and an ambiguous call into
	// a failed check.
	return found == 1 ? flags : UINT32_MAX;
}

/* Other processes reach the admin queue, so all of its memory is shared;
 * an I/O queue's rings are its process's own. */
void test_construct_alloc_flags(void)
{
	const uint32_t dma = VELK_MEM_DMA_CAPABLE;
	const uint32_t shared = VELK_MEM_SHARED;
	const struct {
		const char *id;
		bool admin;
		uint32_t rings;
	} cases[] = {
		{"admin", true, dma | shared},
		{"io", false, dma},
	};
	/* 32 entries: rings of 2048 and 512 bytes, 24 trackers */
	const size_t sq_size = 32 * sizeof(struct velk_nvme_cmd);
	const size_t cq_size = 32 * sizeof(struct velk_nvme_cpl);
	const size_t tr_size = 24 * sizeof(struct nvme_tracker);

	for (const auto &c : cases) {
		// The failure count from before the row lets report_row tell whether a check of this row
		// failed, as the checks themselves do not name the row.
		unsigned int failures = CU_get_number_of_failures();

		fixture_ctrlr();
		if (c.admin) {
			g_ut_zmalloc_num_calls = 0;
			CU_ASSERT_EQUAL(nvme_pcie_ctrlr_construct_admin_qpair(&g_fx.pctrlr.ctrlr, 32), 0);
			CU_ASSERT_EQUAL(zmalloc_flags(sizeof(struct nvme_pcie_qpair)), shared);
			CU_ASSERT_EQUAL(zmalloc_flags(sizeof(struct velk_nvme_pcie_stat)), shared);
		} else {
			fixture_qpair(1, 32);
			// The record is emptied after the fixture has set up the queue pair, so only
			// allocations made by construction are counted.
			g_ut_zmalloc_num_calls = 0;
			CU_ASSERT_EQUAL(nvme_pcie_qpair_construct(g_fx.qpair, NULL), 0);
		}
		CU_ASSERT_EQUAL(zmalloc_flags(sq_size), c.rings);
		CU_ASSERT_EQUAL(zmalloc_flags(cq_size), c.rings);
		// The trackers are asked for as shared memory on both kinds of queue, without the DMA
		// flag; only the flags of the rings differ.
		CU_ASSERT_EQUAL(zmalloc_flags(tr_size), shared);
		report_row(c.id, failures);
		if (c.admin) {
			admin_qpair_free(g_fx.pctrlr.ctrlr.adminq);
		} else {
			fixture_qpair_free();
		}
	}
}

/* Submission ring and doorbells */

struct nvme_request g_req2;

/* g_thread_mmio_ctrlr is NULL after every operation. */
void test_submit_tail_wrap(void)
{
	// In a ring of 4 slots the tail runs 1, 2, 3 and back to 0, and the fifth submission reuses
	// slot 0.
	const uint16_t tails[] = {1, 2, 3, 0, 1};

	fixture_ready(1, 4);
	request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
	struct nvme_tracker *tr = bind_request(&g_req);

	for (uint32_t i = 0; i < sizeof(tails) / sizeof(tails[0]); i++) {
		// The command goes into the slot the tail points at before it advances, so the slot has to
		// be noted before the call.
		uint16_t slot = g_fx.pqpair->sq_tail;

		nvme_pcie_qpair_submit_tracker(g_fx.qpair, tr);
		CU_ASSERT_EQUAL(g_fx.pqpair->sq_tail, tails[i]);
		CU_ASSERT_EQUAL(g_fx.doorbells[2], tails[i]);
		CU_ASSERT_EQUAL(g_fx.stat.sq_mmio_doorbell_updates, i + 1);
		CU_ASSERT(memcmp(&g_fx.pqpair->cmd[slot], &g_req.cmd, sizeof(g_req.cmd)) == 0);
		CU_ASSERT_PTR_NULL(g_thread_mmio_ctrlr);
	}
	CU_ASSERT_EQUAL(g_fx.stat.sq_shadow_doorbell_updates, 0);
	// The same tracker is submitted five times, yet the depth stays 1: it counts bound trackers,
	// and submitting one does not add to it.
	CU_ASSERT_EQUAL(g_fx.qpair->queue_depth, 1);
	fixture_qpair_free();
}

/* Logged and otherwise ignored: trackers are fewer than ring slots. */
void test_submit_passing_head(void)
{
	fixture_ready(1, 4);
	request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
	struct nvme_tracker *tr = bind_request(&g_req);

	// The tail moves from 1 to 2 and meets the head, the condition that is logged. The command is
	// still written and announced.
	g_fx.pqpair->sq_head = 2;
	g_fx.pqpair->sq_tail = 1;
	log_capture_reset();
	nvme_pcie_qpair_submit_tracker(g_fx.qpair, tr);
	CU_ASSERT(logged_once("sq_tail is passing sq_head!\n"));
	CU_ASSERT_EQUAL(g_fx.pqpair->sq_tail, 2);
	CU_ASSERT_EQUAL(g_fx.doorbells[2], 2);
	fixture_qpair_free();
}

void test_submit_delayed(void)
{
	fixture_ready(1, 8);
	request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
	struct nvme_tracker *tr = bind_request(&g_req);

	// With this flag a submission fills its slot and advances the tail but leaves the doorbell
	// alone. One later write of the tail, here 2, announces both commands, which saves a register
	// write.
	g_fx.pqpair->flags.delay_cmd_submit = 1;
	nvme_pcie_qpair_submit_tracker(g_fx.qpair, tr);
	nvme_pcie_qpair_submit_tracker(g_fx.qpair, tr);
	CU_ASSERT_EQUAL(g_fx.pqpair->sq_tail, 2);
	CU_ASSERT_EQUAL(g_fx.doorbells[2], DOORBELL_UNTOUCHED);
	CU_ASSERT_EQUAL(g_fx.stat.sq_mmio_doorbell_updates, 0);

	/* what the completion pass does for them */
	nvme_pcie_qpair_ring_sq_doorbell(g_fx.qpair);
	CU_ASSERT_EQUAL(g_fx.doorbells[2], 2);
	CU_ASSERT_EQUAL(g_fx.stat.sq_mmio_doorbell_updates, 1);
	CU_ASSERT_PTR_NULL(g_thread_mmio_ctrlr);
	fixture_qpair_free();
}

/* The first command of a fused pair is announced with the second. */
void test_submit_fused(void)
{
	fixture_ready(1, 8);
	request_init(&g_req, VELK_NVME_OPC_WRITE, VELK_NVME_CMD_FUSE_FIRST);
	request_init(&g_req2, VELK_NVME_OPC_WRITE, VELK_NVME_CMD_FUSE_SECOND);
	struct nvme_tracker *first = bind_request(&g_req);
	struct nvme_tracker *second = bind_request(&g_req2);

	// The command is in slot 0 and the tail has moved, but the doorbell waits: ringing it now
	// could let the device fetch half of a pair.
	nvme_pcie_qpair_submit_tracker(g_fx.qpair, first);
	CU_ASSERT_EQUAL(g_fx.pqpair->sq_tail, 1);
	CU_ASSERT_EQUAL(g_fx.qpair->last_fuse, VELK_NVME_CMD_FUSE_FIRST);
	CU_ASSERT_EQUAL(g_fx.doorbells[2], DOORBELL_UNTOUCHED);
	CU_ASSERT_EQUAL(g_fx.stat.sq_mmio_doorbell_updates, 0);
	CU_ASSERT(memcmp(&g_fx.pqpair->cmd[0], &g_req.cmd, sizeof(g_req.cmd)) == 0);

	// Writing tail 2 makes both halves visible to the device in one step, so a single register
	// write is counted for the pair.
	nvme_pcie_qpair_submit_tracker(g_fx.qpair, second);
	CU_ASSERT_EQUAL(g_fx.pqpair->sq_tail, 2);
	CU_ASSERT_EQUAL(g_fx.qpair->last_fuse, VELK_NVME_CMD_FUSE_SECOND);
	CU_ASSERT_EQUAL(g_fx.doorbells[2], 2);
	CU_ASSERT_EQUAL(g_fx.stat.sq_mmio_doorbell_updates, 1);

	/* an unfused command takes its own fuse value too */
	request_init(&g_req, VELK_NVME_OPC_READ, 0);
	// The tracker is still bound to g_req, so rewriting that request in place is enough to send a
	// plain read through it.
	nvme_pcie_qpair_submit_tracker(g_fx.qpair, first);
	CU_ASSERT_EQUAL(g_fx.qpair->last_fuse, VELK_NVME_CMD_FUSE_NONE);
	CU_ASSERT_EQUAL(g_fx.doorbells[2], 3);
	fixture_qpair_free();
}

/* A first fused command whose partner never comes must not silence the
 * doorbell: the plain commands after it are announced, the first with them. */
void test_submit_fused_without_partner(void)
{
	fixture_ready(1, 8);
	// The second request is plain, not the matching half, so the doorbell decision must look at
	// the command being submitted and not wait for a FUSE_SECOND.
	request_init(&g_req, VELK_NVME_OPC_WRITE, VELK_NVME_CMD_FUSE_FIRST);
	request_init(&g_req2, VELK_NVME_OPC_READ, VELK_NVME_CMD_FUSE_NONE);
	struct nvme_tracker *first = bind_request(&g_req);
	struct nvme_tracker *plain = bind_request(&g_req2);

	nvme_pcie_qpair_submit_tracker(g_fx.qpair, first);
	CU_ASSERT_EQUAL(g_fx.doorbells[2], DOORBELL_UNTOUCHED);
	for (uint32_t tail = 2; tail <= 3; tail++) {
		nvme_pcie_qpair_submit_tracker(g_fx.qpair, plain);
		CU_ASSERT_EQUAL(g_fx.qpair->last_fuse, VELK_NVME_CMD_FUSE_NONE);
		CU_ASSERT_EQUAL(g_fx.doorbells[2], tail);
		// The first command caused no register write, so the count trails the tail by one: tail 2
		// is the first write and tail 3 the second.
		CU_ASSERT_EQUAL(g_fx.stat.sq_mmio_doorbell_updates, tail - 1);
	}
	fixture_qpair_free();
}

/* Which copy fills the ring: a slot 8 bytes off 16-byte alignment takes
 * the 8-byte stores, while a streaming store there faults. */
struct copy_case {
	// Printed when the row fails. The quirk and in_cmb fields are the inputs, and streams tells
	// whether the copy is expected to use streaming stores, which need a 16-byte aligned slot.
	const char *id;
	bool quirk;
	bool in_cmb;
	bool streams;
};

// The row under test. copy_to_odd_slot takes no arguments when it is run in a child, so the row is
// passed through this global, which must be set before the child starts.
const copy_case *g_copy_case;

void copy_case_submit(void)
{
	g_fx.pctrlr.ctrlr.quirks = g_copy_case->quirk ? NVME_QUIRK_CMB_8BYTE_ACCESS : 0;
	g_fx.pqpair->sq_in_cmb = g_copy_case->in_cmb;
	request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
	// The pattern i * 7 + 1 gives the 64 command bytes distinct, nonzero values (1, 8, 15 and so
	// on), so a missing or swapped 8-byte piece cannot go unnoticed in the comparison.
	for (uint32_t i = 0; i < sizeof(g_req.cmd); i++) {
		((uint8_t *)&g_req.cmd)[i] = (uint8_t)(i * 7 + 1);
	}
	nvme_pcie_qpair_submit_tracker(g_fx.qpair, bind_request(&g_req));
}

/* Run in a child, which says "intact" if it lives to see the command in
 * the odd slot. */
void copy_to_odd_slot(void)
{
	alignas(16) static uint8_t area[sizeof(struct velk_nvme_cmd) + 8];
	struct velk_nvme_cmd *slot = (struct velk_nvme_cmd *)(area + 8);

	fixture_ready(1, 8);
	// The real ring is put aside and restored before the cleanup, which must free the ring and not
	// an address inside a static array.
	struct velk_nvme_cmd *ring = g_fx.pqpair->cmd;
	g_fx.pqpair->cmd = slot;
	copy_case_submit();
	// The result is taken before the cleanup but reported after it, so "intact" also means that
	// the child got through the cleanup.
	bool intact = memcmp(slot, &g_req.cmd, sizeof(g_req.cmd)) == 0;
	g_fx.pqpair->cmd = ring;
	g_fx.pqpair->sq_in_cmb = false;
	fixture_qpair_free();
	if (intact) {
		fputs("intact\n", stderr);
	}
}

/* Only controller memory with the quirk takes the 8-byte copy; the ring
 * holds the command either way. */
void test_submit_copy_paths(void)
{
	const copy_case cases[] = {
		{"host memory", false, false, true},
		{"quirk, host memory", true, false, true},
		{"cmb", false, true, true},
		{"quirk, cmb", true, true, false},
	};

	for (const auto &c : cases) {
		unsigned int failures = CU_get_number_of_failures();
		char err[16384];

		g_copy_case = &c;
		fixture_ready(1, 8);
		copy_case_submit();
		CU_ASSERT(memcmp(&g_fx.pqpair->cmd[0], &g_req.cmd, sizeof(g_req.cmd)) == 0);
		g_fx.pqpair->sq_in_cmb = false; /* the ring is host memory, free it */
		fixture_qpair_free();

		/* the sanitizer reports the fault and exits instead of dying of it */
		int sig = run_in_child(copy_to_odd_slot, err, sizeof(err));
		bool survived = sig == 0 && strstr(err, "intact\n") != NULL;
		bool faulted = sig == SIGSEGV || strstr(err, "SEGV") != NULL;
		// Survival and fault are checked separately: a child that ended for some other reason is
		// neither, and fails the row instead of passing as a fault.
		CU_ASSERT_EQUAL(survived, !c.streams);
		CU_ASSERT_EQUAL(faulted, c.streams);
		if (CU_get_number_of_failures() != failures) {
			printf("  row \"%s\" failed (signal %d)\n", c.id, sig);
		}
	}
}

// The rule behind the rows, in 16-bit arithmetic: an event is needed when new - event_idx is at
// most new - old. From 65534 to 2 the distance is 4; event index 65535 lies 3 behind the new one
// and counts, while 3 gives a distance of 65535 and does not.
void test_need_event(void)
{
	const struct {
		uint16_t event_idx;
		uint16_t new_idx;
		uint16_t old;
		int need;
	} cases[] = {
		{10, 15, 14, 0},
		{14, 15, 14, 1},
		{15, 15, 14, 1},
		{65535, 2, 65534, 1},
		{3, 2, 65534, 0},
		/* no move: only an event index right there */
		{7, 7, 7, 1},
		{6, 7, 7, 0},
	};

	for (const auto &c : cases) {
		CU_ASSERT_EQUAL(nvme_pcie_qpair_need_event(c.event_idx, c.new_idx, c.old), c.need);
	}
}

/* The shadow word always takes the new index; the register only when the
 * device's event index lies on the way from the shadow word's old value.
 * Delayed submissions leave the shadow word behind the ring's tail. */
void test_shadow_doorbells(void)
{
	// Ring indices wrap at 8 but the comparison works modulo 65536, and the wrapping rows show
	// that this still holds. Going from 6 to 1 gives a distance of 65531, and event index 7 gives
	// 65530, so the register is written. Going from 0 to 1 gives only 1, and the same event index
	// is missed.
	const struct {
		const char *id;
		bool sq;
		uint16_t old;
		uint16_t value;
		uint16_t event_idx;
		bool mmio;
	} cases[] = {
		{"sq, event at old", true, 0, 1, 0, true},
		{"sq, event at new", true, 0, 1, 1, true},
		{"sq, event ahead", true, 0, 1, 5, false},
		{"sq, 2 to 6 crosses 3", true, 2, 6, 3, true},
		{"sq, 4 to 6 misses 3", true, 4, 6, 3, false},
		{"sq, 6 to 1 wraps past 7", true, 6, 1, 7, true},
		{"sq, 0 to 1 misses 7", true, 0, 1, 7, false},
		{"cq, event at new", false, 2, 3, 3, true},
		{"cq, event ahead", false, 2, 3, 7, false},
		{"cq, 2 to 6 crosses 3", false, 2, 6, 3, true},
		{"cq, 4 to 6 misses 3", false, 4, 6, 3, false},
	};

	for (const auto &c : cases) {
		unsigned int failures = CU_get_number_of_failures();
		// Both words start at the old value, so the check on the opposite word shows that ringing
		// one queue leaves the other's shadow alone.
		uint32_t shadow[2] = {c.old, c.old};
		uint32_t eventidx[2] = {c.event_idx, c.event_idx};
		uint32_t db = c.sq ? 2 : 3;

		fixture_ready(1, 8);
		struct nvme_pcie_qpair *pqpair = g_fx.pqpair;
		pqpair->flags.has_shadow_doorbell = 1;
		pqpair->shadow_doorbell.sq_tdbl = &shadow[0];
		pqpair->shadow_doorbell.cq_hdbl = &shadow[1];
		pqpair->shadow_doorbell.sq_eventidx = &eventidx[0];
		pqpair->shadow_doorbell.cq_eventidx = &eventidx[1];
		if (c.sq) {
			request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
			// Starts one slot before the target, modulo 8, because the submission itself advances
			// the tail: value 6 starts at 5, and value 1 at 0. With old at 2 and the tail at 5,
			// three earlier commands are waiting unannounced.
			pqpair->sq_tail = (uint16_t)((c.value + 7) % 8);
			nvme_pcie_qpair_submit_tracker(g_fx.qpair, bind_request(&g_req));
		} else {
			// The completion side publishes cq_head as it stands, so the target is set directly.
			pqpair->cq_head = c.value;
			nvme_pcie_qpair_ring_cq_doorbell(g_fx.qpair);
		}

		CU_ASSERT_EQUAL(shadow[c.sq ? 0 : 1], c.value);
		CU_ASSERT_EQUAL(shadow[c.sq ? 1 : 0], c.old);
		CU_ASSERT_EQUAL(g_fx.doorbells[db], c.mmio ? c.value : DOORBELL_UNTOUCHED);
		// The shadow counter rises whether or not the register is written, and the register
		// counter only with a write.
		CU_ASSERT_EQUAL(c.sq ? g_fx.stat.sq_shadow_doorbell_updates
				     : g_fx.stat.cq_shadow_doorbell_updates, 1);
		CU_ASSERT_EQUAL(c.sq ? g_fx.stat.sq_mmio_doorbell_updates
				     : g_fx.stat.cq_mmio_doorbell_updates, c.mmio ? 1 : 0);
		CU_ASSERT_PTR_NULL(g_thread_mmio_ctrlr);
		report_row(c.id, failures);
		fixture_qpair_free();
	}
}

// Ringing the completion doorbell publishes cq_head as it is, to the odd doorbell of the queue,
// index 3 for queue 1, and counts it on the completion side only. A fused first command as the
// last submission would hold back the submission doorbell but must not matter here.
void test_cq_doorbell(void)
{
	fixture_ready(1, 8);
	g_fx.pqpair->cq_head = 5;
	/* no fuse test on the completion side */
	g_fx.qpair->last_fuse = VELK_NVME_CMD_FUSE_FIRST;
	nvme_pcie_qpair_ring_cq_doorbell(g_fx.qpair);
	CU_ASSERT_EQUAL(g_fx.doorbells[3], 5);
	CU_ASSERT_EQUAL(g_fx.stat.cq_mmio_doorbell_updates, 1);
	CU_ASSERT_EQUAL(g_fx.stat.sq_mmio_doorbell_updates, 0);
	CU_ASSERT_PTR_NULL(g_thread_mmio_ctrlr);
	fixture_qpair_free();
}

/* Request submission */

constexpr uintptr_t DATA = 0x300000;
// Like DATA, an address that the tests only look for in descriptors and never read through. Both
// are 4-byte aligned, so adding 1 or 2 gives the misaligned variants.
constexpr uintptr_t MD = 0x400000;
constexpr uint32_t DATA_SIZE = 0x1000;
constexpr uint32_t MD_SIZE = 16;
// A stale metadata pointer that differs from MD, so the tests can tell a pointer that was written
// from one left alone.
constexpr uint64_t MPTR_UNTOUCHED = 0xDEAD0000;

/* A scattered payload of one page at g_sg_addr; the reset callback notes
 * the lock depth the builder runs under. */
uintptr_t g_sg_addr;
uint32_t g_sg_lock_depth;

void sg_reset(void * /* arg */, uint32_t /* offset */)
{
	g_sg_lock_depth = g_fx.pctrlr.ctrlr.lock_depth;
}

// Hands out the whole payload in one piece: DATA_SIZE equals the payload size of the request, so
// no position has to be kept between calls.
int sg_next(void * /* arg */, void **address, uint32_t *length)
{
	*address = (void *)g_sg_addr;
	*length = DATA_SIZE;
	return 0;
}

/* A request with stale command fields that submission must overwrite or
 * leave alone. */
void submit_request_init(uint8_t opc, uintptr_t data, bool scattered, uintptr_t md)
{
	request_init(&g_req, opc, 0);
	if (scattered) {
		g_sg_addr = data;
		g_req.payload =
			nvme_payload_from_sgl_callbacks(sg_reset, sg_next, NULL, (void *)md);
	} else {
		g_req.payload = nvme_payload_from_buffer((void *)data, (void *)md);
	}
	g_req.payload_size = DATA_SIZE;
	g_req.md_size = MD_SIZE;
	// No tracker of these small queues has cid 0xFFFF, so a cid that was not replaced shows. The
	// psdt value is stale in the same way.
	g_req.cmd.cid = 0xFFFF;
	g_req.cmd.psdt = VELK_NVME_PSDT_SGL_MPTR_SGL;
	g_req.cmd.mptr = MPTR_UNTOUCHED;
	g_req.cb_arg = &g_req;
	g_req.pid = getpid();
}

/* The controller lock refuses a second hold by its holder instead of
 * hanging on it, so a lock left held fails the next submission's checks. */
void submit_ready(uint16_t qid, uint16_t num_entries)
{
	pthread_mutexattr_t attr;

	// Has to come before the mutex setup below, as it prepares the same controller structure that
	// the lock lives in.
	fixture_ready(qid, num_entries);
	g_fx.pctrlr.ctrlr.page_size = 0x1000;
	pthread_mutexattr_init(&attr);
	pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
	pthread_mutex_init(&g_fx.pctrlr.ctrlr.ctrlr_lock, &attr);
	pthread_mutexattr_destroy(&attr);
}

volatile uint32_t *sq_doorbell(uint16_t qid)
{
	// Holds for a doorbell stride of 1, where each queue takes two neighbouring words: queue 0 has
	// index 0 and queue 1 has index 2.
	return &g_fx.doorbells[2 * qid];
}

bool slot_empty(const struct velk_nvme_cmd *slot)
{
	// Ring memory is allocated zeroed, so a slot that is still all zeroes has not been written.
	static const struct velk_nvme_cmd zero = {};

	return memcmp(slot, &zero, sizeof(zero)) == 0;
}

// One request for each tracker of a 4-entry queue, which has 4 - 1 = 3. They are global because
// they stay outstanding across several calls.
struct nvme_request g_held[3];

/* With every tracker taken the request waits, untouched, and the admin
 * queue's lock is given back. */
void test_submit_request_no_tracker(void)
{
	for (uint16_t qid : {0, 1}) {
		const char *id = qid == 0 ? "admin" : "io";

		submit_ready(qid, 4);
		struct nvme_tracker *held[3];
		for (int i = 0; i < 3; i++) {
			request_init(&g_held[i], VELK_NVME_OPC_READ, 0);
			// The head is read before the submission takes it off the free list; the order noted
			// here is compared with the outstanding list further down.
			held[i] = TAILQ_FIRST(&g_fx.pqpair->free_tr);
			CHECK_ROW(id, nvme_pcie_qpair_submit_request(g_fx.qpair, &g_held[i]) == 0);
		}
		submit_request_init(VELK_NVME_OPC_WRITE, DATA, false, MD);
		static struct nvme_request before;
		memcpy(&before, &g_req, sizeof(g_req));

		// The refusal is counted in queued_requests and not as a submission. The request must stay
		// byte for byte as it was, so that the caller can submit it again later.
		CHECK_ROW(id, nvme_pcie_qpair_submit_request(g_fx.qpair, &g_req) == -EAGAIN);
		CHECK_ROW(id, memcmp(&g_req, &before, sizeof(g_req)) == 0);
		CHECK_ROW(id, g_fx.stat.queued_requests == 1);
		CHECK_ROW(id, g_fx.stat.submitted_requests == 3);
		CHECK_ROW(id, TAILQ_EMPTY(&g_fx.pqpair->free_tr));
		// Walks the outstanding list in order of submission. The NULL test inside the loop lets a
		// list that is too short fail its row instead of crashing, and the check after the loop
		// catches one that is too long.
		struct nvme_tracker *tr = TAILQ_FIRST(&g_fx.pqpair->outstanding_tr);
		for (int i = 0; i < 3; i++) {
			CHECK_ROW(id, tr == held[i]);
			tr = tr != NULL ? TAILQ_NEXT(tr, tq_list) : NULL;
		}
		CHECK_ROW(id, tr == NULL);
		CHECK_ROW(id, g_fx.qpair->queue_depth == 3);
		CHECK_ROW(id, g_fx.pqpair->sq_tail == 3);
		CHECK_ROW(id, *sq_doorbell(qid) == 3);
		CHECK_ROW(id, slot_empty(&g_fx.pqpair->cmd[3]));
		CHECK_ROW(id, g_fx.pctrlr.ctrlr.lock_depth == 0);
		fixture_qpair_free();
	}
}

/* The head free tracker joins the tail of the outstanding ones, carrying
 * the request; a request without data goes out with PRP and its metadata
 * pointer as it was, and a mark an earlier request left is dropped. */
void test_submit_request_binds(void)
{
	for (uint16_t qid : {0, 1}) {
		const char *id = qid == 0 ? "admin" : "io";

		submit_ready(qid, 8);
		request_init(&g_held[0], VELK_NVME_OPC_READ, 0);
		// Binding puts this tracker on the outstanding list without a ring slot, a doorbell write
		// or a counted submission. That is why the depth below is 2 while submitted_requests and
		// the doorbell are 1.
		struct nvme_tracker *older = bind_request(&g_held[0]);
		struct nvme_tracker *tr = TAILQ_FIRST(&g_fx.pqpair->free_tr);
		struct nvme_tracker *next_free = TAILQ_NEXT(tr, tq_list);
		tr->bad_vtophys = 1;
		/* metadata off by one: the step would fail had it run */
		submit_request_init(VELK_NVME_OPC_FLUSH, DATA, false, MD + 1);
		// A size of 0 is what makes this a request without data; the payload pointers are still
		// set, and the submission must not look at them.
		g_req.payload_size = 0;

		CHECK_ROW(id, nvme_pcie_qpair_submit_request(g_fx.qpair, &g_req) == 0);
		CHECK_ROW(id, g_fx.stat.submitted_requests == 1);
		CHECK_ROW(id, g_fx.stat.queued_requests == 0);
		CHECK_ROW(id, TAILQ_FIRST(&g_fx.pqpair->free_tr) == next_free);
		CHECK_ROW(id, TAILQ_FIRST(&g_fx.pqpair->outstanding_tr) == older);
		CHECK_ROW(id,
			  TAILQ_LAST(&g_fx.pqpair->outstanding_tr, nvme_outstanding_tr_head) == tr);
		CHECK_ROW(id, g_fx.qpair->queue_depth == 2);
		CHECK_ROW(id, tr->req == &g_req);
		CHECK_ROW(id, tr->cb_fn == count_cb);
		CHECK_ROW(id, tr->cb_arg == &g_req);
		CHECK_ROW(id, tr->bad_vtophys == 0);
		CHECK_ROW(id, g_req.cmd.cid == tr->cid);
		CHECK_ROW(id, g_req.cmd.psdt == VELK_NVME_PSDT_PRP);
		CHECK_ROW(id, g_req.cmd.mptr == MPTR_UNTOUCHED);
		// The payload points to 0x300000, so this value shows that the data pointer was not built
		// from the payload.
		CHECK_ROW(id, g_req.cmd.dptr.prp.prp1 == 0x100000);
		CHECK_ROW(id, memcmp(&g_fx.pqpair->cmd[0], &g_req.cmd, sizeof(g_req.cmd)) == 0);
		CHECK_ROW(id, *sq_doorbell(qid) == 1);
		CHECK_ROW(id, !g_fx.pqpair->flags.has_pending_vtophys_failures);
		CHECK_ROW(id, g_fx.pctrlr.ctrlr.lock_depth == 0);
		fixture_qpair_free();
	}
}

/* Which builder describes the data, with which alignment rule, and how the
 * metadata pointer is written, seen in the command. A failed build leaves
 * the request outstanding and marked, with nothing in the ring. */
void test_submit_request_data_description(void)
{
	// NO_DPTR is for rows where building the data pointer fails, so its content is not checked.
	// UNTOUCHED covers both requests without metadata and builds that failed before the metadata
	// pointer was written.
	enum dptr_shape { PRP, SGL, NO_DPTR };
	enum mptr_shape { PLAIN, MPTR_SGL, UNTOUCHED };
	const uint64_t S = VELK_NVME_CTRLR_SGL_SUPPORTED;
	const uint64_t D = VELK_NVME_CTRLR_SGL_REQUIRES_DWORD_ALIGNMENT;
	const uint64_t M = VELK_NVME_CTRLR_MPTR_SGL_SUPPORTED;
	const uint64_t DSM_Q = NVME_QUIRK_DSM_NO_SGL;
	const uint8_t W = VELK_NVME_OPC_WRITE;
	const uint8_t DSM = VELK_NVME_OPC_DATASET_MANAGEMENT;
	const uint8_t PSDT_PRP = VELK_NVME_PSDT_PRP;
	const uint8_t PSDT_CONTIG = VELK_NVME_PSDT_SGL_MPTR_CONTIG;
	const uint8_t PSDT_SGL = VELK_NVME_PSDT_SGL_MPTR_SGL;
	// The admin queue describes data with PRP whatever the SGL flags say, and so does an I/O queue
	// without S, or with the quirk for a DSM command. The metadata gets a descriptor only on the
	// SGL path with D and M both set. PRP wants 4-byte aligned metadata, so MD + 2 fails after
	// prp1 was written; without D the SGL path accepts an offset of 2.
	const struct {
		const char *id;
		uint16_t qid;
		uint64_t flags;
		uint64_t quirks;
		uint8_t opc;
		uintptr_t data;
		bool scattered;
		uintptr_t md; /* 0: none */
		bool taken;   /* in the ring */
		uint8_t psdt;
		dptr_shape dptr;
		mptr_shape mptr;
	} cases[] = {
		{"admin, sgl flags", 0, S | M, 0, W, DATA, false, MD, true, PSDT_PRP, PRP, PLAIN},
		{"admin, md off by 2", 0, S | M, 0, W, DATA, false, MD + 2, false, PSDT_PRP, PRP,
		 UNTOUCHED},
		{"admin, data off by 1", 0, S | M, 0, W, DATA + 1, false, MD, false, PSDT_PRP,
		 NO_DPTR, UNTOUCHED},
		{"admin, scattered", 0, S | D | M, 0, W, DATA, true, 0, true, PSDT_PRP, PRP,
		 UNTOUCHED},
		{"io, mptr flag only", 1, M, 0, W, DATA, false, MD, true, PSDT_PRP, PRP, PLAIN},
		{"io, no sgl, md off by 2", 1, M, 0, W, DATA, false, MD + 2, false, PSDT_PRP, PRP,
		 UNTOUCHED},
		{"io, no sgl, scattered", 1, 0, 0, W, DATA, true, 0, true, PSDT_PRP, PRP,
		 UNTOUCHED},
		{"io, dsm quirk", 1, S | D | M, DSM_Q, DSM, DATA, false, MD, true, PSDT_PRP, PRP,
		 PLAIN},
		{"io, dsm quirk, write", 1, S | D | M, DSM_Q, W, DATA, false, MD, true, PSDT_SGL,
		 SGL, MPTR_SGL},
		{"io, dsm, no quirk", 1, S | D | M, 0, DSM, DATA, false, MD, true, PSDT_SGL, SGL,
		 MPTR_SGL},
		{"io, sgl, no dword flag, off by 2", 1, S | M, 0, W, DATA + 2, false, MD + 2, true,
		 PSDT_CONTIG, SGL, PLAIN},
		{"io, sgl, dword, mptr sgl", 1, S | D | M, 0, W, DATA, false, MD, true, PSDT_SGL,
		 SGL, MPTR_SGL},
		{"io, sgl, dword, data off by 2", 1, S | D, 0, W, DATA + 2, false, 0, false,
		 PSDT_CONTIG, NO_DPTR, UNTOUCHED},
		{"io, sgl, dword, no mptr flag", 1, S | D, 0, W, DATA, false, MD, true, PSDT_CONTIG,
		 SGL, PLAIN},
		{"io, sgl, scattered", 1, S | D | M, 0, W, DATA, true, MD, true, PSDT_SGL, SGL,
		 MPTR_SGL},
	};

	for (const auto &c : cases) {
		submit_ready(c.qid, 8);
		g_fx.pctrlr.ctrlr.flags = c.flags;
		g_fx.pctrlr.ctrlr.quirks = c.quirks;
		struct nvme_tracker *tr = TAILQ_FIRST(&g_fx.pqpair->free_tr);
		submit_request_init(c.opc, c.data, c.scattered, c.md);
		// No real lock depth has this value, so a scattered row in which the callback never ran
		// fails the check further down.
		g_sg_lock_depth = UINT32_MAX;

		g_cb_count = 0;
		// A build that fails still returns 0. The request has been taken and stays outstanding,
		// and the mark on its tracker and on the queue pair leaves the failure to be dealt with
		// later, so the callback has not run at this point either.
		CHECK_ROW(c.id, nvme_pcie_qpair_submit_request(g_fx.qpair, &g_req) == 0);
		CHECK_ROW(c.id, g_fx.stat.submitted_requests == 1);
		CHECK_ROW(c.id, g_fx.qpair->queue_depth == 1);
		CHECK_ROW(c.id, TAILQ_FIRST(&g_fx.pqpair->outstanding_tr) == tr);
		CHECK_ROW(c.id, tr->req == &g_req);
		CHECK_ROW(c.id, g_cb_count == 0);
		CHECK_ROW(c.id, g_fx.pctrlr.ctrlr.lock_depth == 0);
		if (c.scattered) {
			// On the admin queue the builder runs with the controller lock held once, on an I/O
			// queue without it. A payload callback therefore must not take that lock itself.
			CHECK_ROW(c.id, g_sg_lock_depth == (c.qid == 0 ? 1u : 0u));
		}
		if (c.taken) {
			CHECK_ROW(c.id, g_fx.pqpair->sq_tail == 1);
			CHECK_ROW(c.id, *sq_doorbell(c.qid) == 1);
			CHECK_ROW(c.id,
				  memcmp(&g_fx.pqpair->cmd[0], &g_req.cmd, sizeof(g_req.cmd)) == 0);
			CHECK_ROW(c.id, tr->bad_vtophys == 0);
		} else {
			CHECK_ROW(c.id, g_fx.pqpair->sq_tail == 0);
			CHECK_ROW(c.id, *sq_doorbell(c.qid) == DOORBELL_UNTOUCHED);
			CHECK_ROW(c.id, slot_empty(&g_fx.pqpair->cmd[0]));
			CHECK_ROW(c.id, tr->bad_vtophys == 1);
			CHECK_ROW(c.id, g_fx.pqpair->flags.has_pending_vtophys_failures == 1);
		}
		CHECK_ROW(c.id, g_req.cmd.psdt == c.psdt);
		if (c.dptr == PRP) {
			CHECK_ROW(c.id, g_req.cmd.dptr.prp.prp1 == c.data);
		} else if (c.dptr == SGL) {
			const struct velk_nvme_sgl_descriptor *sgl1 = &g_req.cmd.dptr.sgl1;
			CHECK_ROW(c.id, sgl1->unkeyed.type == VELK_NVME_SGL_TYPE_DATA_BLOCK);
			CHECK_ROW(c.id, sgl1->unkeyed.length == DATA_SIZE);
			CHECK_ROW(c.id, sgl1->address == c.data);
		}
		if (c.mptr == PLAIN) {
			CHECK_ROW(c.id, g_req.cmd.mptr == c.md);
		} else if (c.mptr == MPTR_SGL) {
			// The metadata descriptor is 16 bytes long and sits right before the list in the
			// tracker, at offset 72 - 16 = 56, so its bus address is derived from that of the list
			// without another translation.
			CHECK_ROW(c.id, g_req.cmd.mptr == tr->prp_sgl_bus_addr - 16);
			CHECK_ROW(c.id, tr->meta_sgl.address == c.md);
			CHECK_ROW(c.id, tr->meta_sgl.unkeyed.length == MD_SIZE);
		} else {
			CHECK_ROW(c.id, g_req.cmd.mptr == MPTR_UNTOUCHED);
		}
		fixture_qpair_free();
	}
}

} // namespace

// A test runs only if it is listed here. The tests share one process and one fixture, so overrides
// and flags that a test leaves behind would reach the ones listed after it.
int main(int argc, char **argv)
{
	return fixture_main(argc, argv, "nvme_pcie_ring",
			    {
				    FIXTURE_TEST(test_construct_sizes),
				    FIXTURE_TEST(test_construct_info_line),
				    FIXTURE_TEST(test_construct_too_small),
				    FIXTURE_TEST(test_construct_doorbells),
				    FIXTURE_TEST(test_construct_failures),
				    FIXTURE_TEST(test_construct_caller_rings),
				    FIXTURE_TEST(test_construct_not_pcie),
				    FIXTURE_TEST(test_construct_cmb),
				    FIXTURE_TEST(test_qpair_reset),
				    FIXTURE_TEST(test_admin_qpair),
				    FIXTURE_TEST(test_construct_alloc_flags),
				    FIXTURE_TEST(test_submit_tail_wrap),
				    FIXTURE_TEST(test_submit_passing_head),
				    FIXTURE_TEST(test_submit_delayed),
				    FIXTURE_TEST(test_submit_fused),
				    FIXTURE_TEST(test_submit_fused_without_partner),
				    FIXTURE_TEST(test_submit_copy_paths),
				    FIXTURE_TEST(test_need_event),
				    FIXTURE_TEST(test_shadow_doorbells),
				    FIXTURE_TEST(test_cq_doorbell),
				    FIXTURE_TEST(test_submit_request_no_tracker),
				    FIXTURE_TEST(test_submit_request_binds),
				    FIXTURE_TEST(test_submit_request_data_description),
			    });
}
