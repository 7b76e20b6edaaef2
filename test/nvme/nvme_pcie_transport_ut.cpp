/* Transport paths the suite does not reach: queue-pair construction, the
 * submission ring and its doorbells, tracker completion, request building,
 * register access and the bus-error handler. One unit with the transport and
 * the suite's doubles, like the suite. */
#include "velk_internal/cunit.h"
#include "velk_internal/mock.h"

#include "lib/nvme/nvme_pcie.cpp"

#include "doubles/test_env.cpp"
#include "doubles/nvme/common_stubs.h"
#include "suite/nvme_pcie_doubles.h"
#include "test/common/capture.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

/* Exactly one line was logged since the last reset, and it was text. */
bool logged_once(const char *text)
{
	return g_log_capture.calls == 1 && strcmp(g_log_capture.last, text) == 0;
}

size_t page_size(void)
{
	return (size_t)sysconf(_SC_PAGESIZE);
}

/* Whether fn dies of a failed assertion. */
bool dies_by_assertion(void (*fn)(void))
{
	char err[1024];

	return run_in_child(fn, err, sizeof(err)) == SIGABRT && strstr(err, "Assertion") != NULL;
}

/* A PCIe controller with a doorbell array in host memory, and one queue
 * pair record allocated as the transport allocates its own. */
struct fixture {
	struct nvme_pcie_ctrlr pctrlr;
	uint32_t doorbells[64];
	struct velk_nvme_pcie_stat stat;
	struct nvme_pcie_qpair *pqpair;
	struct velk_nvme_qpair *qpair;
};

struct fixture g_fx;

constexpr uint32_t DOORBELL_UNTOUCHED = 0xA5A5A5A5;

void fixture_ctrlr(void)
{
	memset(&g_fx, 0, sizeof(g_fx));
	g_fx.pctrlr.ctrlr.trid.trtype = VELK_NVME_TRANSPORT_PCIE;
	g_fx.pctrlr.doorbell_base = g_fx.doorbells;
	g_fx.pctrlr.doorbell_stride_u32 = 1;
	std::fill(std::begin(g_fx.doorbells), std::end(g_fx.doorbells), DOORBELL_UNTOUCHED);
}

void fixture_qpair(uint16_t id, uint16_t num_entries)
{
	g_fx.pqpair = (struct nvme_pcie_qpair *)velk_zmalloc(
		sizeof(struct nvme_pcie_qpair), 64, NULL, VELK_ENV_ANY_SOCKET, VELK_MEM_SHARED);
	g_fx.qpair = &g_fx.pqpair->qpair;
	g_fx.qpair->ctrlr = &g_fx.pctrlr.ctrlr;
	g_fx.qpair->id = id;
	g_fx.pqpair->num_entries = num_entries;
	g_fx.pqpair->stat = &g_fx.stat;
}

/* What queue-pair destruction would free. */
void fixture_qpair_free(void)
{
	struct nvme_pcie_qpair *pqpair = g_fx.pqpair;

	if (pqpair->sq_vaddr == NULL && !pqpair->sq_in_cmb) {
		velk_free(pqpair->cmd);
	}
	if (pqpair->cq_vaddr == NULL) {
		velk_free(pqpair->cpl);
	}
	velk_free(pqpair->tr);
	velk_free(pqpair);
	g_fx.pqpair = NULL;
	g_fx.qpair = NULL;
}

/* A constructed queue pair of the fixture's controller. */
void fixture_ready(uint16_t id, uint16_t num_entries)
{
	fixture_ctrlr();
	fixture_qpair(id, num_entries);
	VELK_UT_FATAL_CHECK(nvme_pcie_qpair_construct(g_fx.qpair, NULL) == 0);
}

/* What request submission does before the ring: the tracker freed last
 * becomes outstanding with the request. */
struct nvme_tracker *bind_request(struct nvme_request *req)
{
	struct nvme_pcie_qpair *pqpair = g_fx.pqpair;
	struct nvme_tracker *tr = TAILQ_FIRST(&pqpair->free_tr);

	VELK_UT_FATAL_CHECK(tr != NULL);
	TAILQ_REMOVE(&pqpair->free_tr, tr, tq_list);
	TAILQ_INSERT_TAIL(&pqpair->outstanding_tr, tr, tq_list);
	tr->req = req;
	tr->cb_fn = req->cb_fn;
	tr->cb_arg = req->cb_arg;
	req->cmd.cid = tr->cid;
	req->qpair = g_fx.qpair;
	req->pid = getpid();
	g_fx.qpair->queue_depth++;
	g_fx.qpair->num_outstanding_reqs++;
	return tr;
}

int g_cb_count;
struct velk_nvme_cpl g_cb_cpl;

void count_cb(void * /* arg */, const struct velk_nvme_cpl *cpl)
{
	g_cb_count++;
	g_cb_cpl = *cpl;
}

struct velk_nvme_cpl error_cpl(const struct nvme_tracker *tr)
{
	struct velk_nvme_cpl cpl = {};

	cpl.cid = tr->cid;
	cpl.status.sct = VELK_NVME_SCT_GENERIC;
	cpl.status.sc = VELK_NVME_SC_DATA_TRANSFER_ERROR;
	return cpl;
}

/* Construction */

void test_construct_sizes(void)
{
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
		bool order_ok = true;
		bool trackers_ok = true;
		struct nvme_tracker *tr;
		TAILQ_FOREACH(tr, &pqpair->free_tr, tq_list) {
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
	VELK_LOG_nvme.enabled = true;
	log_capture_reset();
	CU_ASSERT_EQUAL(nvme_pcie_qpair_construct(g_fx.qpair, NULL), 0);
	VELK_LOG_nvme.enabled = false;
	CU_ASSERT(logged_once("max_completions_cap = 2 num_trackers = 6\n"));
	fixture_qpair_free();
}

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
		for (int i = 0; i < c.allocs_ok; i++) {
			bufs[i] = velk_zmalloc(32768, 32768, NULL, VELK_ENV_ANY_SOCKET, 0);
		}
		for (int i = 0; i < c.allocs_ok; i++) {
			ut_override_queue(velk_zmalloc, bufs[i]);
		}
		if (c.allocs_ok >= 0) {
			ut_override_queue(velk_zmalloc, NULL);
		}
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
		CU_ASSERT(TAILQ_EMPTY(&ut_mqh_velk_zmalloc));
		CU_ASSERT(TAILQ_EMPTY(&ut_mqh_velk_vtophys));

		if (c.xlates_ok >= 2) {
			/* the trackers before the failing one are free, none
			 * carries an address from the failed translation */
			struct nvme_pcie_qpair *pqpair = g_fx.pqpair;
			uint16_t good = (uint16_t)(c.xlates_ok - 2);
			uint32_t n = 0;
			struct nvme_tracker *tr;
			TAILQ_FOREACH(tr, &pqpair->free_tr, tq_list) {
				CU_ASSERT(tr->cid < good);
				CU_ASSERT_EQUAL(tr->prp_sgl_bus_addr, 0x10000ull * (tr->cid + 3) + 72);
				n++;
			}
			CU_ASSERT_EQUAL(n, good);
			CU_ASSERT_EQUAL(pqpair->tr[good].prp_sgl_bus_addr, 0);
		}
		ut_override_clear(velk_zmalloc);
		ut_override_clear(velk_vtophys);
		fixture_qpair_free();
	}
}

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
	g_fx.pctrlr.ctrlr.trid.trtype = (enum velk_nvme_transport_type)0;
	fixture_qpair(1, 8);
	ut_override_set(velk_vtophys, VELK_VTOPHYS_FAILED);
	CU_ASSERT_EQUAL(nvme_pcie_qpair_construct(g_fx.qpair, NULL), 0);
	CU_ASSERT_EQUAL(g_fx.pqpair->cmd_bus_addr, (uintptr_t)g_fx.pqpair->cmd);
	CU_ASSERT_EQUAL(g_fx.pqpair->cpl_bus_addr, (uintptr_t)g_fx.pqpair->cpl);
	CU_ASSERT_EQUAL(g_fx.pqpair->tr[5].prp_sgl_bus_addr, (uintptr_t)&g_fx.pqpair->tr[5] + 72);
	ut_override_clear(velk_vtophys);
	fixture_qpair_free();
}

/* Submission rings in the controller memory buffer: a bump allocator. The
 * CMB is never written here, so its address need not be mapped. */
void test_construct_cmb(void)
{
	const uint64_t bar_va = 0x7f0000000000;
	const uint64_t bar_pa = 0xFC000000;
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
		g_fx.pctrlr.cmb.mem_register_addr = c.registered ? (void *)0xDEADBEEF : NULL;
		fixture_qpair(1, 64);
		log_capture_reset();
		CU_ASSERT_EQUAL(nvme_pcie_qpair_construct(g_fx.qpair, NULL), 0);
		CU_ASSERT_EQUAL(g_fx.pqpair->sq_in_cmb, c.in_cmb);
		if (c.in_cmb) {
			CU_ASSERT_EQUAL((uintptr_t)g_fx.pqpair->cmd, bar_va + c.start);
			CU_ASSERT_EQUAL(g_fx.pqpair->cmd_bus_addr, bar_pa + c.start);
			CU_ASSERT_EQUAL(g_fx.pctrlr.cmb.current_offset, c.start + ring);
		} else {
			CU_ASSERT_EQUAL(g_fx.pqpair->cmd_bus_addr, (uintptr_t)g_fx.pqpair->cmd);
			CU_ASSERT_EQUAL(g_fx.pctrlr.cmb.current_offset, c.offset);
		}
		CU_ASSERT(c.msg == NULL ? g_log_capture.calls == 0 : logged_once(c.msg));
		fixture_qpair_free();
	}
}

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

void admin_qpair_free(struct velk_nvme_qpair *adminq)
{
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(adminq);

	velk_free(pqpair->cmd);
	velk_free(pqpair->cpl);
	velk_free(pqpair->tr);
	velk_free(pqpair->stat);
	velk_free(pqpair);
}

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
	CU_ASSERT_EQUAL(pqpair->max_completions_cap, 8);
	admin_qpair_free(ctrlr->adminq);

	/* the counters: the controller already owns the queue pair */
	void *record = velk_zmalloc(sizeof(struct nvme_pcie_qpair), 64, NULL, VELK_ENV_ANY_SOCKET, 0);
	fixture_ctrlr();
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

/* Submission ring and doorbells */

struct nvme_request g_req;
struct nvme_request g_req2;

void request_init(struct nvme_request *req, uint8_t opc, uint32_t fuse)
{
	memset(req, 0, sizeof(*req));
	req->cmd.opc = opc;
	req->cmd.fuse = fuse & 0x3;
	req->cmd.cdw10 = 0x12345678;
	req->cmd.cdw12 = 0x9abcdef0;
	req->cmd.dptr.prp.prp1 = 0x100000;
	req->cb_fn = count_cb;
}

/* g_thread_mmio_ctrlr is NULL after every operation. */
void test_submit_tail_wrap(void)
{
	const uint16_t tails[] = {1, 2, 3, 0, 1};

	fixture_ready(1, 4);
	request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
	struct nvme_tracker *tr = bind_request(&g_req);

	for (uint32_t i = 0; i < sizeof(tails) / sizeof(tails[0]); i++) {
		uint16_t slot = g_fx.pqpair->sq_tail;

		nvme_pcie_qpair_submit_tracker(g_fx.qpair, tr);
		CU_ASSERT_EQUAL(g_fx.pqpair->sq_tail, tails[i]);
		CU_ASSERT_EQUAL(g_fx.doorbells[2], tails[i]);
		CU_ASSERT_EQUAL(g_fx.stat.sq_mmio_doorbell_updates, i + 1);
		CU_ASSERT(memcmp(&g_fx.pqpair->cmd[slot], &g_req.cmd, sizeof(g_req.cmd)) == 0);
		CU_ASSERT_PTR_NULL(g_thread_mmio_ctrlr);
	}
	CU_ASSERT_EQUAL(g_fx.stat.sq_shadow_doorbell_updates, 0);
	CU_ASSERT_EQUAL(g_fx.qpair->queue_depth, 1);
	fixture_qpair_free();
}

/* Logged and otherwise ignored: trackers are fewer than ring slots. */
void test_submit_passing_head(void)
{
	fixture_ready(1, 4);
	request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
	struct nvme_tracker *tr = bind_request(&g_req);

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

	nvme_pcie_qpair_submit_tracker(g_fx.qpair, first);
	CU_ASSERT_EQUAL(g_fx.pqpair->sq_tail, 1);
	CU_ASSERT_EQUAL(g_fx.qpair->last_fuse, VELK_NVME_CMD_FUSE_FIRST);
	CU_ASSERT_EQUAL(g_fx.doorbells[2], DOORBELL_UNTOUCHED);
	CU_ASSERT_EQUAL(g_fx.stat.sq_mmio_doorbell_updates, 0);
	CU_ASSERT(memcmp(&g_fx.pqpair->cmd[0], &g_req.cmd, sizeof(g_req.cmd)) == 0);

	nvme_pcie_qpair_submit_tracker(g_fx.qpair, second);
	CU_ASSERT_EQUAL(g_fx.pqpair->sq_tail, 2);
	CU_ASSERT_EQUAL(g_fx.qpair->last_fuse, VELK_NVME_CMD_FUSE_SECOND);
	CU_ASSERT_EQUAL(g_fx.doorbells[2], 2);
	CU_ASSERT_EQUAL(g_fx.stat.sq_mmio_doorbell_updates, 1);

	/* an unfused command leaves the marker alone */
	request_init(&g_req, VELK_NVME_OPC_READ, 0);
	nvme_pcie_qpair_submit_tracker(g_fx.qpair, first);
	CU_ASSERT_EQUAL(g_fx.qpair->last_fuse, VELK_NVME_CMD_FUSE_SECOND);
	CU_ASSERT_EQUAL(g_fx.doorbells[2], 3);
	fixture_qpair_free();
}

/* Only controller memory with the quirk takes the 8-byte copy; the ring
 * holds the command either way. */
void test_submit_copy_paths(void)
{
	const struct {
		bool quirk;
		bool in_cmb;
	} cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};

	for (const auto &c : cases) {
		fixture_ready(1, 8);
		g_fx.pctrlr.ctrlr.quirks = c.quirk ? NVME_QUIRK_CMB_8BYTE_ACCESS : 0;
		g_fx.pqpair->sq_in_cmb = c.in_cmb;
		request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
		for (uint32_t i = 0; i < sizeof(g_req.cmd); i++) {
			((uint8_t *)&g_req.cmd)[i] = (uint8_t)(i * 7 + 1);
		}
		struct nvme_tracker *tr = bind_request(&g_req);
		nvme_pcie_qpair_submit_tracker(g_fx.qpair, tr);
		CU_ASSERT(memcmp(&g_fx.pqpair->cmd[0], &g_req.cmd, sizeof(g_req.cmd)) == 0);
		g_fx.pqpair->sq_in_cmb = false; /* the ring is host memory, free it */
		fixture_qpair_free();
	}
}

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
 * device's event index lies on the way. */
void test_shadow_doorbells(void)
{
	const struct {
		bool sq;
		uint16_t old;
		uint16_t value;
		uint16_t event_idx;
		bool mmio;
	} cases[] = {
		{true, 0, 1, 0, true},
		{true, 0, 1, 1, true},
		{true, 0, 1, 5, false},
		{false, 2, 3, 3, true},
		{false, 2, 3, 7, false},
	};

	for (const auto &c : cases) {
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
			pqpair->sq_tail = c.old;
			nvme_pcie_qpair_submit_tracker(g_fx.qpair, bind_request(&g_req));
		} else {
			pqpair->cq_head = c.value;
			nvme_pcie_qpair_ring_cq_doorbell(g_fx.qpair);
		}

		CU_ASSERT_EQUAL(shadow[c.sq ? 0 : 1], c.value);
		CU_ASSERT_EQUAL(shadow[c.sq ? 1 : 0], c.old);
		CU_ASSERT_EQUAL(g_fx.doorbells[db], c.mmio ? c.value : DOORBELL_UNTOUCHED);
		CU_ASSERT_EQUAL(c.sq ? g_fx.stat.sq_shadow_doorbell_updates
				     : g_fx.stat.cq_shadow_doorbell_updates, 1);
		CU_ASSERT_EQUAL(c.sq ? g_fx.stat.sq_mmio_doorbell_updates
				     : g_fx.stat.cq_mmio_doorbell_updates, c.mmio ? 1 : 0);
		CU_ASSERT_PTR_NULL(g_thread_mmio_ctrlr);
		fixture_qpair_free();
	}
}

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

/* Tracker completion */

/* Finished: the tracker is free again, at the head, and the request is back
 * on its queue pair. */
void check_finished(struct nvme_tracker *tr, struct nvme_request *req)
{
	CU_ASSERT(TAILQ_FIRST(&g_fx.pqpair->free_tr) == tr);
	CU_ASSERT_PTR_NULL(tr->req);
	CU_ASSERT(TAILQ_EMPTY(&g_fx.pqpair->outstanding_tr));
	CU_ASSERT_EQUAL(g_fx.qpair->queue_depth, 0);
	CU_ASSERT(STAILQ_FIRST(&g_fx.qpair->free_req) == req);
	CU_ASSERT_EQUAL(g_fx.qpair->num_outstanding_reqs, 0);
}

/* Neither do-not-retry nor more nor phase make a completion an error. */
void test_complete_success(void)
{
	fixture_ready(1, 8);
	g_fx.pqpair->retry_count = 2;
	ut_override_set(nvme_completion_is_retry, true);
	request_init(&g_req, VELK_NVME_OPC_READ, 0);
	struct nvme_tracker *tr = bind_request(&g_req);
	struct velk_nvme_cpl cpl = {};
	cpl.cid = tr->cid;
	cpl.status.p = 1;
	cpl.status.m = 1;
	cpl.status.dnr = 1;

	g_cb_count = 0;
	nvme_pcie_qpair_complete_tracker(g_fx.qpair, tr, &cpl, true);
	CU_ASSERT_EQUAL(g_cb_count, 1);
	CU_ASSERT_EQUAL(g_cb_cpl.status_raw, cpl.status_raw);
	CU_ASSERT_EQUAL(g_fx.pqpair->sq_tail, 0);
	CU_ASSERT_EQUAL(g_req.retries, 0);
	check_finished(tr, &g_req);

	ut_override_set(nvme_completion_is_retry, false);
	ut_override_clear(nvme_completion_is_retry);
	fixture_qpair_free();
}

/* A retry resubmits the same tracker unchanged: no callback, the depth
 * stays; after retry_count of them the error completes. */
void test_complete_retry_count(void)
{
	for (uint8_t retry_count : {0, 1, 2}) {
		fixture_ready(1, 8);
		g_fx.pqpair->retry_count = retry_count;
		ut_override_set(nvme_completion_is_retry, true);
		request_init(&g_req, VELK_NVME_OPC_READ, 0);
		struct nvme_tracker *tr = bind_request(&g_req);
		struct velk_nvme_cpl cpl = error_cpl(tr);

		g_cb_count = 0;
		for (uint8_t i = 1; i <= retry_count; i++) {
			nvme_pcie_qpair_complete_tracker(g_fx.qpair, tr, &cpl, true);
			CU_ASSERT_EQUAL(g_req.retries, i);
			CU_ASSERT_EQUAL(g_fx.pqpair->sq_tail, i);
			CU_ASSERT_EQUAL(g_fx.doorbells[2], i);
			CU_ASSERT_EQUAL(g_cb_count, 0);
			CU_ASSERT_EQUAL(g_fx.qpair->queue_depth, 1);
			CU_ASSERT(TAILQ_FIRST(&g_fx.pqpair->outstanding_tr) == tr);
			CU_ASSERT(tr->req == &g_req);
		}
		nvme_pcie_qpair_complete_tracker(g_fx.qpair, tr, &cpl, true);
		CU_ASSERT_EQUAL(g_cb_count, 1);
		CU_ASSERT_EQUAL(g_cb_cpl.status.sc, VELK_NVME_SC_DATA_TRANSFER_ERROR);
		CU_ASSERT_EQUAL(g_req.retries, retry_count);
		CU_ASSERT_EQUAL(g_fx.pqpair->sq_tail, retry_count);
		check_finished(tr, &g_req);

		ut_override_set(nvme_completion_is_retry, false);
		ut_override_clear(nvme_completion_is_retry);
		fixture_qpair_free();
	}
}

/* A request whose data description failed to build never goes back to the
 * device, and the next request on the tracker starts unmarked. */
void test_complete_bad_vtophys(void)
{
	fixture_ready(1, 8);
	g_fx.pqpair->retry_count = 2;
	ut_override_set(nvme_completion_is_retry, true);
	request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
	struct nvme_tracker *tr = bind_request(&g_req);
	tr->bad_vtophys = 1;

	g_cb_count = 0;
	nvme_pcie_qpair_manual_complete_tracker(g_fx.qpair, tr, VELK_NVME_SCT_GENERIC,
						VELK_NVME_SC_ABORTED_BY_REQUEST, 0, true);
	CU_ASSERT_EQUAL(g_cb_count, 1);
	CU_ASSERT_EQUAL(g_req.retries, 0);
	CU_ASSERT_EQUAL(g_fx.pqpair->sq_tail, 0);
	CU_ASSERT_EQUAL(tr->bad_vtophys, 0);
	check_finished(tr, &g_req);

	ut_override_set(nvme_completion_is_retry, false);
	ut_override_clear(nvme_completion_is_retry);
	fixture_qpair_free();
}

/* The synthesised entry: the queue, the tracker's cid and the low bits of
 * the status arguments, nothing else. */
void test_manual_complete(void)
{
	const struct {
		uint32_t sct, sc, dnr;
		uint32_t want_sct, want_sc, want_dnr;
	} cases[] = {
		{0, 7, 1, 0, 7, 1},
		{0, 8, 0, 0, 8, 0},
		{0, 2, 1, 0, 2, 1},
		{0xF, 0x1FF, 3, 7, 0xFF, 1},
	};

	for (const auto &c : cases) {
		fixture_ready(5, 8);
		request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
		struct nvme_tracker *tr = bind_request(&g_req);

		g_cb_count = 0;
		nvme_pcie_qpair_manual_complete_tracker(g_fx.qpair, tr, c.sct, c.sc, c.dnr, false);
		CU_ASSERT_EQUAL(g_cb_count, 1);
		CU_ASSERT_EQUAL(g_cb_cpl.sqid, 5);
		CU_ASSERT_EQUAL(g_cb_cpl.cid, tr->cid);
		CU_ASSERT_EQUAL(g_cb_cpl.status.sct, c.want_sct);
		CU_ASSERT_EQUAL(g_cb_cpl.status.sc, c.want_sc);
		CU_ASSERT_EQUAL(g_cb_cpl.status.dnr, c.want_dnr);
		CU_ASSERT_EQUAL(g_cb_cpl.status.p, 0);
		CU_ASSERT_EQUAL(g_cb_cpl.status.m, 0);
		CU_ASSERT_EQUAL(g_cb_cpl.status.crd, 0);
		CU_ASSERT_EQUAL(g_cb_cpl.cdw0, 0);
		CU_ASSERT_EQUAL(g_cb_cpl.sqhd, 0);
		check_finished(tr, &g_req);
		fixture_qpair_free();
	}
}

/* An admin completion of another process is parked on that process's
 * record, or dropped when the process is gone; I/O completions and one's
 * own are completed at once. */
void test_complete_owner(void)
{
	enum outcome { CALLED, PARKED, DROPPED };
	const struct {
		uint16_t qid;
		bool other_pid;
		bool has_record;
		enum outcome outcome;
	} cases[] = {
		{0, false, true, CALLED},
		{0, true, true, PARKED},
		{0, true, false, DROPPED},
		{1, true, false, CALLED},
	};

	for (const auto &c : cases) {
		struct velk_nvme_ctrlr_process proc = {};
		char msg[128];

		STAILQ_INIT(&proc.active_reqs);
		fixture_ready(c.qid, 8);
		request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
		struct nvme_tracker *tr = bind_request(&g_req);
		if (c.other_pid) {
			g_req.pid = getpid() + 1;
		}
		ut_override_set(nvme_ctrlr_get_process, c.has_record ? &proc : NULL);
		struct velk_nvme_cpl cpl = {};
		cpl.cid = tr->cid;
		cpl.cdw0 = 0x5a5a;

		g_cb_count = 0;
		log_capture_reset();
		nvme_pcie_qpair_complete_tracker(g_fx.qpair, tr, &cpl, true);

		CU_ASSERT_EQUAL(g_cb_count, c.outcome == CALLED ? 1 : 0);
		CU_ASSERT(TAILQ_FIRST(&g_fx.pqpair->free_tr) == tr);
		CU_ASSERT_PTR_NULL(tr->req);
		CU_ASSERT_EQUAL(g_fx.qpair->queue_depth, 0);
		if (c.outcome == PARKED) {
			CU_ASSERT(STAILQ_FIRST(&proc.active_reqs) == &g_req);
			CU_ASSERT(memcmp(&g_req.cpl, &cpl, sizeof(cpl)) == 0);
			/* still allocated, for its owner to complete */
			CU_ASSERT_EQUAL(g_fx.qpair->num_outstanding_reqs, 1);
			CU_ASSERT_EQUAL(g_log_capture.calls, 0);
		} else {
			CU_ASSERT(STAILQ_EMPTY(&proc.active_reqs));
			CU_ASSERT(STAILQ_FIRST(&g_fx.qpair->free_req) == &g_req);
			CU_ASSERT_EQUAL(g_fx.qpair->num_outstanding_reqs, 0);
		}
		if (c.outcome == DROPPED) {
			snprintf(msg, sizeof(msg),
				 "The owning process (pid %d) is not found. Dropping the request.\n",
				 g_req.pid);
			CU_ASSERT(logged_once(msg));
		}

		ut_override_set(nvme_ctrlr_get_process, NULL);
		ut_override_clear(nvme_ctrlr_get_process);
		fixture_qpair_free();
	}
}

/* Request building */

/* A scattered payload of up to four elements; the element callback fails
 * at element fail_at. */
struct sg_payload {
	struct {
		uintptr_t addr;
		uint32_t len;
	} el[4];
	int pos;
	int fail_at;
};

struct sg_payload g_sg;

void sg_reset(void *arg, uint32_t offset)
{
	struct sg_payload *sg = (struct sg_payload *)arg;

	VELK_UT_FATAL_CHECK(offset == 0);
	sg->pos = 0;
}

int sg_next(void *arg, void **address, uint32_t *length)
{
	struct sg_payload *sg = (struct sg_payload *)arg;

	VELK_UT_FATAL_CHECK(sg->pos < 4);
	if (sg->pos == sg->fail_at) {
		return -1;
	}
	*address = (void *)sg->el[sg->pos].addr;
	*length = sg->el[sg->pos].len;
	sg->pos++;
	return 0;
}

/* buf 0 stands for g_sg. */
struct nvme_payload payload_of(uintptr_t buf)
{
	if (buf == 0) {
		return nvme_payload_from_sgl_callbacks(sg_reset, sg_next, &g_sg, NULL);
	}
	return nvme_payload_from_buffer((void *)buf, NULL);
}

/* The builder that submission picks for the payload without SGLs. */
int build(struct velk_nvme_qpair *qpair, struct nvme_request *req, struct nvme_tracker *tr)
{
	if (nvme_payload_type(&req->payload) == NVME_PAYLOAD_TYPE_SGL) {
		return nvme_pcie_qpair_build_prps_sgl_request(qpair, req, tr, false);
	}
	return nvme_pcie_qpair_build_contig_request(qpair, req, tr, true);
}

/* Outside completion context a failed build only marks the tracker and the
 * queue pair: the request stays outstanding, nothing completes, and the
 * failure path logs nothing of its own. */
void test_build_fail_marks(void)
{
	const struct {
		uintptr_t buf;
		uint32_t size;
		uint32_t len0;
		uintptr_t addr1;
		uint32_t len1;
		int fail_at;
		const char *log; /* the builder's own line, or NULL */
	} cases[] = {
		{0x100001, 0x1000, 0, 0, 0, -1, "virt_addr 0x100001 not dword aligned\n"},
		{0x100000, (NVME_MAX_PRP_LIST_ENTRIES + 2) * 0x1000, 0, 0, 0, -1,
		 "out of PRP entries\n"},
		/* the element callback fails: no line at all */
		{0, 0x2000, 0x1000, 0x101000, 0x1000, 1, NULL},
		/* an element that ends inside a page before the transfer ends:
		 * PRP entries would send the rest of its page to the device */
		{0, 0x2000, 0x800, 0x200000, 0x1800, -1,
		 "element 0x100000 of 2048 bytes ends inside a page\n"},
		/* an element after the first that starts inside a page */
		{0, 0x1800, 0x1000, 0x101800, 0x800, -1, "PRP 1 not page aligned (0x101800)\n"},
	};

	for (const auto &c : cases) {
		fixture_ready(1, 8);
		g_fx.pctrlr.ctrlr.page_size = 0x1000;
		g_sg = {};
		g_sg.el[0] = {0x100000, c.len0};
		g_sg.el[1] = {c.addr1, c.len1};
		g_sg.fail_at = c.fail_at;
		request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
		g_req.payload = payload_of(c.buf);
		g_req.payload_size = c.size;
		struct nvme_tracker *tr = bind_request(&g_req);

		g_cb_count = 0;
		log_capture_reset();
		CU_ASSERT_EQUAL(build(g_fx.qpair, &g_req, tr), -EFAULT);
		CU_ASSERT_EQUAL(tr->bad_vtophys, 1);
		CU_ASSERT_EQUAL(g_fx.pqpair->flags.has_pending_vtophys_failures, 1);
		CU_ASSERT(TAILQ_FIRST(&g_fx.pqpair->outstanding_tr) == tr);
		CU_ASSERT(tr->req == &g_req);
		CU_ASSERT_EQUAL(g_fx.qpair->queue_depth, 1);
		CU_ASSERT_EQUAL(g_cb_count, 0);
		if (c.log != NULL) {
			CU_ASSERT(logged_once(c.log));
		} else {
			CU_ASSERT_EQUAL(g_log_capture.calls, 0);
		}
		fixture_qpair_free();
	}
}

/* Inside completion context the request completes at once with generic
 * status, invalid field and do-not-retry; a retry rule that says yes does
 * not send the half-built command back to the device. */
void test_build_fail_in_completion_context(void)
{
	fixture_ready(1, 8);
	g_fx.pctrlr.ctrlr.page_size = 0x1000;
	g_fx.qpair->in_completion_context = 1;
	g_fx.pqpair->retry_count = 2;
	ut_override_set(nvme_completion_is_retry, true);
	request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
	g_req.payload = payload_of(0x100001);
	g_req.payload_size = 0x1000;
	struct nvme_tracker *tr = bind_request(&g_req);

	g_cb_count = 0;
	log_capture_reset();
	CU_ASSERT_EQUAL(build(g_fx.qpair, &g_req, tr), -EFAULT);
	CU_ASSERT_EQUAL(g_log_capture.calls, 2);
	CU_ASSERT_STRING_EQUAL(g_log_capture.last, "vtophys or other payload buffer related error\n");
	CU_ASSERT_EQUAL(g_cb_count, 1);
	CU_ASSERT_EQUAL(g_cb_cpl.cid, tr->cid);
	CU_ASSERT_EQUAL(g_cb_cpl.status.sct, VELK_NVME_SCT_GENERIC);
	CU_ASSERT_EQUAL(g_cb_cpl.status.sc, VELK_NVME_SC_INVALID_FIELD);
	CU_ASSERT_EQUAL(g_cb_cpl.status.dnr, 1);
	CU_ASSERT_EQUAL(g_req.retries, 0);
	CU_ASSERT_EQUAL(g_fx.pqpair->sq_tail, 0);
	CU_ASSERT_EQUAL(tr->bad_vtophys, 0);
	CU_ASSERT_EQUAL(g_fx.pqpair->flags.has_pending_vtophys_failures, 0);
	check_finished(tr, &g_req);

	ut_override_set(nvme_completion_is_retry, false);
	ut_override_clear(nvme_completion_is_retry);
	fixture_qpair_free();
}

struct nvme_pcie_qpair g_pq;
struct nvme_pcie_qpair g_pq_before;
struct nvme_tracker g_tr;

/* A successful build writes neither the PCIe record around the queue pair
 * nor the queue pair. Elements are cut to the transfer, and an empty one on
 * a page boundary adds no entry. */
void test_build_success(void)
{
	const struct {
		uintptr_t buf;
		uint32_t size;
		uint32_t offset;
		uint64_t prp1;
		uint64_t prp2; /* UINT64_MAX: the list */
	} cases[] = {
		{0x100000, 0x800, 0x100, 0x100100, 0},
		{0x100000, 0x1000, 0x800, 0x100800, 0x101000},
		/* 0x800 up to the page end, an empty element, then 0x2000 of
		 * an element of 0x3000 */
		{0, 0x2800, 0, 0x100800, UINT64_MAX},
	};

	fixture_ctrlr();
	g_fx.pctrlr.ctrlr.page_size = 0x1000;
	for (const auto &c : cases) {
		g_sg = {};
		g_sg.el[0] = {0x100800, 0x800};
		g_sg.el[1] = {0x300000, 0};
		g_sg.el[2] = {0x200000, 0x3000};
		g_sg.fail_at = -1;
		request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
		g_req.payload = payload_of(c.buf);
		g_req.payload_size = c.size;
		g_req.payload_offset = c.offset;
		g_req.cmd.dptr.prp.prp2 = 0xBAD;
		memset(&g_tr, 0, sizeof(g_tr));
		g_tr.req = &g_req;
		g_tr.prp_sgl_bus_addr = 0x7000;
		memset(&g_pq, 0x5A, sizeof(g_pq));
		memset(&g_pq.qpair, 0, sizeof(g_pq.qpair));
		g_pq.qpair.ctrlr = &g_fx.pctrlr.ctrlr;
		g_pq_before = g_pq;

		CU_ASSERT_EQUAL(build(&g_pq.qpair, &g_req, &g_tr), 0);
		CU_ASSERT(memcmp(&g_pq, &g_pq_before, sizeof(g_pq)) == 0);
		CU_ASSERT_EQUAL(g_req.cmd.psdt, VELK_NVME_PSDT_PRP);
		CU_ASSERT_EQUAL(g_req.cmd.dptr.prp.prp1, c.prp1);
		if (c.prp2 == UINT64_MAX) {
			CU_ASSERT_EQUAL(g_req.cmd.dptr.prp.prp2, 0x7000);
			CU_ASSERT_EQUAL(g_tr.u.prp[0], 0x200000);
			CU_ASSERT_EQUAL(g_tr.u.prp[1], 0x201000);
			CU_ASSERT_EQUAL(g_tr.u.prp[2], 0);
			CU_ASSERT_EQUAL(g_sg.pos, 3);
		} else {
			CU_ASSERT_EQUAL(g_req.cmd.dptr.prp.prp2, c.prp2);
		}
		CU_ASSERT_EQUAL(g_tr.bad_vtophys, 0);
	}
}

/* The first entry's place in its page comes from the virtual address; the
 * later entries are checked on their bus addresses. A failed append leaves
 * the index, psdt and PRP2 as they were. */
void test_prp_append_bus_addresses(void)
{
	struct velk_nvme_ctrlr *ctrlr = &g_fx.pctrlr.ctrlr;
	uint32_t prp_index = 0;

	fixture_ctrlr();
	request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
	memset(&g_tr, 0, sizeof(g_tr));
	g_tr.req = &g_req;

	ut_override_queue(velk_vtophys, 0x200000);
	ut_override_queue(velk_vtophys, 0x300000);
	CU_ASSERT_EQUAL(nvme_pcie_prp_list_append(ctrlr, &g_tr, &prp_index, (void *)0x100800,
						  0x1000, 0x1000), 0);
	CU_ASSERT_EQUAL(prp_index, 2);
	CU_ASSERT_EQUAL(g_req.cmd.dptr.prp.prp1, 0x200000);
	CU_ASSERT_EQUAL(g_req.cmd.dptr.prp.prp2, 0x300000);

	g_req.cmd.psdt = VELK_NVME_PSDT_SGL_MPTR_SGL;
	ut_override_queue(velk_vtophys, 0x500800);
	log_capture_reset();
	CU_ASSERT_EQUAL(nvme_pcie_prp_list_append(ctrlr, &g_tr, &prp_index, (void *)0x900000,
						  0x1000, 0x1000), -EFAULT);
	CU_ASSERT(logged_once("PRP 2 not page aligned (0x900000)\n"));
	CU_ASSERT_EQUAL(prp_index, 2);
	CU_ASSERT_EQUAL(g_req.cmd.psdt, VELK_NVME_PSDT_SGL_MPTR_SGL);
	CU_ASSERT_EQUAL(g_req.cmd.dptr.prp.prp2, 0x300000);
	ut_override_clear(velk_vtophys);
}

void test_build_invariants(void)
{
	/* no payload has the invalid type */
	CU_ASSERT(dies_by_assertion([] {
		nvme_pcie_qpair_build_request_invalid(NULL, NULL, NULL, false);
	}));
	/* the scattered builder needs a scattered payload */
	CU_ASSERT(dies_by_assertion([] {
		fixture_ctrlr();
		g_pq.qpair.ctrlr = &g_fx.pctrlr.ctrlr;
		request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
		g_req.payload = payload_of(0x100000);
		g_req.payload_size = 0x1000;
		nvme_pcie_qpair_build_prps_sgl_request(&g_pq.qpair, &g_req, &g_tr, false);
	}));
}

/* Register access */

void test_reg_access(void)
{
	const struct {
		int width;
		uint32_t offset;
		uint64_t value;
		int rc;
	} cases[] = {
		{4, 8, 0xFFFFFFFF, -1},
		{4, 8, 0xFFFFFFFE, 0},
		{4, 4100, 0x12345678, 0}, /* the last 4-byte register */
		{8, 0, 0x00000000FFFFFFFF, 0},
		{8, 0, UINT64_MAX, -1},
		{8, 4096, 0x1122334455667788, 0}, /* the last 8-byte register */
	};

	for (const auto &c : cases) {
		volatile struct velk_nvme_registers regs = {};
		struct velk_nvme_ctrlr *ctrlr = &g_fx.pctrlr.ctrlr;
		uint64_t stored = 0;
		uint64_t read = 0;
		int rc;

		fixture_ctrlr();
		g_fx.pctrlr.regs = &regs;
		if (c.width == 4) {
			uint32_t value_4;

			CU_ASSERT_EQUAL(nvme_pcie_ctrlr_set_reg_4(ctrlr, c.offset, (uint32_t)c.value), 0);
			CU_ASSERT_PTR_NULL(g_thread_mmio_ctrlr);
			rc = nvme_pcie_ctrlr_get_reg_4(ctrlr, c.offset, &value_4);
			read = value_4;
		} else {
			CU_ASSERT_EQUAL(nvme_pcie_ctrlr_set_reg_8(ctrlr, c.offset, c.value), 0);
			CU_ASSERT_PTR_NULL(g_thread_mmio_ctrlr);
			rc = nvme_pcie_ctrlr_get_reg_8(ctrlr, c.offset, &read);
		}
		CU_ASSERT_PTR_NULL(g_thread_mmio_ctrlr);
		CU_ASSERT_EQUAL(rc, c.rc);
		/* the out-value holds what was read, all ones included */
		CU_ASSERT_EQUAL(read, c.value);
		memcpy(&stored, (const char *)&regs + c.offset, c.width);
		CU_ASSERT_EQUAL(stored, c.value);
	}
}

volatile struct velk_nvme_registers g_regs;

void bounded_ctrlr(void)
{
	fixture_ctrlr();
	g_fx.pctrlr.regs = &g_regs;
}

void test_reg_bounds(void)
{
	CU_ASSERT(dies_by_assertion([] {
		bounded_ctrlr();
		nvme_pcie_ctrlr_set_reg_4(&g_fx.pctrlr.ctrlr, 4101, 0);
	}));
	CU_ASSERT(dies_by_assertion([] {
		uint32_t value;
		bounded_ctrlr();
		nvme_pcie_ctrlr_get_reg_4(&g_fx.pctrlr.ctrlr, 4104, &value);
	}));
	CU_ASSERT(dies_by_assertion([] {
		bounded_ctrlr();
		nvme_pcie_ctrlr_set_reg_8(&g_fx.pctrlr.ctrlr, 4097, 0);
	}));
	CU_ASSERT(dies_by_assertion([] {
		bounded_ctrlr();
		nvme_pcie_ctrlr_get_reg_8(&g_fx.pctrlr.ctrlr, 0, NULL);
	}));
}

/* Surprise removal */

const size_t WINDOW_SIZE = 8192;

bool window_bytes(const void *win, size_t from, size_t to, uint8_t value)
{
	for (size_t i = from; i < to; i++) {
		if (((const uint8_t *)win)[i] != value) {
			return false;
		}
	}
	return true;
}

void call_handler(struct nvme_pcie_ctrlr *published)
{
	g_thread_mmio_ctrlr = published;
	nvme_sigbus_fault_sighandler(NULL, NULL);
	g_thread_mmio_ctrlr = NULL;
}

void test_sigbus_handler(void)
{
	struct velk_nvme_ctrlr *ctrlr = &g_fx.pctrlr.ctrlr;
	uint32_t value_4;
	uint64_t value_8;

	fixture_ctrlr();
	void *win = mmap(NULL, WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
			 -1, 0);
	VELK_UT_FATAL_CHECK(win != MAP_FAILED);
	memset(win, 0x11, WINDOW_SIZE);
	g_fx.pctrlr.regs = (volatile struct velk_nvme_registers *)win;
	g_fx.pctrlr.regs_size = WINDOW_SIZE;

	/* another fault is being handled */
	g_signal_lock = 1;
	call_handler(&g_fx.pctrlr);
	CU_ASSERT_EQUAL(g_signal_lock, 1);
	CU_ASSERT(!g_fx.pctrlr.is_remapped);
	CU_ASSERT(window_bytes(win, 0, WINDOW_SIZE, 0x11));
	g_signal_lock = 0;

	/* not a fault of ours */
	call_handler(NULL);
	CU_ASSERT_EQUAL(g_signal_lock, 0);
	CU_ASSERT(!g_fx.pctrlr.is_remapped);
	CU_ASSERT(window_bytes(win, 0, WINDOW_SIZE, 0x11));

	/* ours: the window now reads all ones, in place */
	call_handler(&g_fx.pctrlr);
	CU_ASSERT_EQUAL(g_signal_lock, 0);
	CU_ASSERT(g_fx.pctrlr.is_remapped);
	CU_ASSERT(g_fx.pctrlr.regs == win);
	CU_ASSERT(window_bytes(win, 0, sizeof(struct velk_nvme_registers), 0xFF));
	CU_ASSERT(window_bytes(win, sizeof(struct velk_nvme_registers), WINDOW_SIZE, 0));
	CU_ASSERT_EQUAL(nvme_pcie_ctrlr_get_reg_4(ctrlr, 8, &value_4), -1);
	CU_ASSERT_EQUAL(value_4, 0xFFFFFFFF);
	CU_ASSERT_EQUAL(nvme_pcie_ctrlr_get_reg_8(ctrlr, 0, &value_8), -1);
	CU_ASSERT_EQUAL(value_8, UINT64_MAX);
	CU_ASSERT_EQUAL(nvme_pcie_ctrlr_set_reg_4(ctrlr, 8, 0x10203), 0);
	CU_ASSERT_EQUAL(nvme_pcie_ctrlr_get_reg_4(ctrlr, 8, &value_4), 0);
	CU_ASSERT_EQUAL(value_4, 0x10203);

	/* replaced once only: what was written since survives */
	call_handler(&g_fx.pctrlr);
	CU_ASSERT_EQUAL(g_signal_lock, 0);
	CU_ASSERT_EQUAL(nvme_pcie_ctrlr_get_reg_4(ctrlr, 8, &value_4), 0);
	CU_ASSERT_EQUAL(value_4, 0x10203);

	munmap(win, WINDOW_SIZE);
}

/* A window that cannot be replaced stays as it was, for a later fault to
 * try again. MAP_FIXED refuses an address off a page boundary. */
void test_sigbus_mmap_failure(void)
{
	alignas(4096) static uint8_t buf[2 * 4096];

	fixture_ctrlr();
	memset(buf, 0x22, sizeof(buf));
	g_fx.pctrlr.regs = (volatile struct velk_nvme_registers *)(buf + 8);
	g_fx.pctrlr.regs_size = 4096;
	log_capture_reset();
	call_handler(&g_fx.pctrlr);
	CU_ASSERT(logged_once("mmap failed\n"));
	CU_ASSERT(!g_fx.pctrlr.is_remapped);
	CU_ASSERT_EQUAL(g_signal_lock, 0);
	CU_ASSERT(window_bytes(buf, 0, sizeof(buf), 0x22));
}

/* A real bus error: a shared mapping of a file that was then truncated. The
 * signal handler hands the fault to the transport's handler as the PCI
 * layer would, and gives up on a fault the transport did not take. */
sigjmp_buf g_fault_jmp;
volatile sig_atomic_t g_fault_armed;

void on_sigbus(int sig, siginfo_t *info, void * /* uctx */)
{
	nvme_sigbus_fault_sighandler(info->si_addr, NULL);
	if (g_fx.pctrlr.is_remapped) {
		return;
	}
	if (g_fault_armed) {
		g_fault_armed = 0;
		siglongjmp(g_fault_jmp, 1);
	}
	/* a fault outside the access under test: let it kill the process */
	signal(sig, SIG_DFL);
}

void *vanishing_window(void)
{
	int fd = memfd_create("regs", 0);
	void *win;

	VELK_UT_FATAL_CHECK(fd >= 0);
	VELK_UT_FATAL_CHECK(ftruncate(fd, WINDOW_SIZE) == 0);
	win = mmap(NULL, WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	VELK_UT_FATAL_CHECK(win != MAP_FAILED);
	VELK_UT_FATAL_CHECK(ftruncate(fd, 0) == 0);
	close(fd);
	return win;
}

/* The accessors and the doorbell writes publish their controller while the
 * access runs: the fault is taken, the access restarts on the replacement
 * and completes. */
void test_sigbus_real_fault(void)
{
	struct sigaction sa = {};
	struct sigaction old;
	static volatile bool reached;

	sa.sa_sigaction = on_sigbus;
	sa.sa_flags = SA_SIGINFO;
	sigemptyset(&sa.sa_mask);
	VELK_UT_FATAL_CHECK(sigaction(SIGBUS, &sa, &old) == 0);

	/* a register read */
	fixture_ctrlr();
	g_fx.pctrlr.regs = (volatile struct velk_nvme_registers *)vanishing_window();
	g_fx.pctrlr.regs_size = WINDOW_SIZE;
	reached = false;
	if (sigsetjmp(g_fault_jmp, 1) == 0) {
		uint32_t value_4 = 0;

		g_fault_armed = 1;

		CU_ASSERT_EQUAL(nvme_pcie_ctrlr_get_reg_4(&g_fx.pctrlr.ctrlr, 8, &value_4), -1);
		CU_ASSERT_EQUAL(value_4, 0xFFFFFFFF);
		g_fault_armed = 0;
		reached = true;
	}
	CU_ASSERT(reached);
	CU_ASSERT(g_fx.pctrlr.is_remapped);
	CU_ASSERT_PTR_NULL(g_thread_mmio_ctrlr);
	munmap((void *)g_fx.pctrlr.regs, WINDOW_SIZE);

	/* a submission doorbell */
	fixture_ctrlr();
	void *win = vanishing_window();
	g_fx.pctrlr.regs = (volatile struct velk_nvme_registers *)win;
	g_fx.pctrlr.regs_size = WINDOW_SIZE;
	g_fx.pctrlr.doorbell_base = (volatile uint32_t *)((char *)win + 0x1000);
	fixture_qpair(1, 8);
	VELK_UT_FATAL_CHECK(nvme_pcie_qpair_construct(g_fx.qpair, NULL) == 0);
	request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
	reached = false;
	if (sigsetjmp(g_fault_jmp, 1) == 0) {
		g_fault_armed = 1;
		nvme_pcie_qpair_submit_tracker(g_fx.qpair, bind_request(&g_req));
		g_fault_armed = 0;
		reached = true;
	}
	CU_ASSERT(reached);
	/* the window is read only once it is memory again */
	CU_ASSERT(g_fx.pctrlr.is_remapped && *g_fx.pqpair->sq_tdbl == 1);
	CU_ASSERT_PTR_NULL(g_thread_mmio_ctrlr);
	fixture_qpair_free();
	munmap(win, WINDOW_SIZE);

	sigaction(SIGBUS, &old, NULL);
}

} // namespace

int main(int argc, char **argv)
{
	/* Log lines of the whole run go to g_log_capture, not standard error. */
	velk_log_open(log_capture_hook);

	CU_initialize_registry();
	CU_pSuite s = CU_add_suite("nvme_pcie_transport", NULL, NULL);
	CU_ADD_TEST(s, test_construct_sizes);
	CU_ADD_TEST(s, test_construct_info_line);
	CU_ADD_TEST(s, test_construct_too_small);
	CU_ADD_TEST(s, test_construct_doorbells);
	CU_ADD_TEST(s, test_construct_failures);
	CU_ADD_TEST(s, test_construct_caller_rings);
	CU_ADD_TEST(s, test_construct_not_pcie);
	CU_ADD_TEST(s, test_construct_cmb);
	CU_ADD_TEST(s, test_qpair_reset);
	CU_ADD_TEST(s, test_admin_qpair);
	CU_ADD_TEST(s, test_submit_tail_wrap);
	CU_ADD_TEST(s, test_submit_passing_head);
	CU_ADD_TEST(s, test_submit_delayed);
	CU_ADD_TEST(s, test_submit_fused);
	CU_ADD_TEST(s, test_submit_copy_paths);
	CU_ADD_TEST(s, test_need_event);
	CU_ADD_TEST(s, test_shadow_doorbells);
	CU_ADD_TEST(s, test_cq_doorbell);
	CU_ADD_TEST(s, test_complete_success);
	CU_ADD_TEST(s, test_complete_retry_count);
	CU_ADD_TEST(s, test_complete_bad_vtophys);
	CU_ADD_TEST(s, test_manual_complete);
	CU_ADD_TEST(s, test_complete_owner);
	CU_ADD_TEST(s, test_build_fail_marks);
	CU_ADD_TEST(s, test_build_fail_in_completion_context);
	CU_ADD_TEST(s, test_build_success);
	CU_ADD_TEST(s, test_prp_append_bus_addresses);
	CU_ADD_TEST(s, test_build_invariants);
	CU_ADD_TEST(s, test_reg_access);
	CU_ADD_TEST(s, test_reg_bounds);
	CU_ADD_TEST(s, test_sigbus_handler);
	CU_ADD_TEST(s, test_sigbus_mmap_failure);
	CU_ADD_TEST(s, test_sigbus_real_fault);
	int rc = velk_ut_run_tests(argc, argv, NULL);
	CU_cleanup_registry();
	return rc;
}
