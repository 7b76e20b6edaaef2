/* The life of an I/O queue pair on the device: creation of the object,
 * connection with its statistics binding, the creation callbacks (driven
 * with synthesised completions, since the admin stubs never complete),
 * disconnection and the synchronous deletion. */
#include "test/nvme/nvme_pcie_fixture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int ADMIN_REQS = 4;

/* The admin queue pair: its request pool is all the builders take from,
 * in array order, so request k carries the k-th command. */
struct velk_nvme_qpair g_adminq;
struct nvme_request g_admin_reqs[ADMIN_REQS];

uint32_t g_shadow[64];
uint32_t g_eventidx[64];

constexpr uint32_t SHADOW_UNTOUCHED = 0x5A5A5A5A;

/* The fixture's controller with an admin queue of n free requests. */
void ioq_ctrlr(int n)
{
	fixture_ctrlr();
	memset(&g_adminq, 0, sizeof(g_adminq));
	memset(g_admin_reqs, 0, sizeof(g_admin_reqs));
	STAILQ_INIT(&g_adminq.free_req);
	for (int i = 0; i < n; i++) {
		STAILQ_INSERT_TAIL(&g_adminq.free_req, &g_admin_reqs[i], stailq);
	}
	g_adminq.ctrlr = &g_fx.pctrlr.ctrlr;
	g_fx.pctrlr.ctrlr.adminq = &g_adminq;
	std::fill(std::begin(g_shadow), std::end(g_shadow), SHADOW_UNTOUCHED);
	std::fill(std::begin(g_eventidx), std::end(g_eventidx), SHADOW_UNTOUCHED);
	g_cb_count = 0;
	g_process_completions_calls = {};
	g_process_completions_hook = NULL;
	log_capture_reset();
}

int taken(void)
{
	return (int)g_adminq.num_outstanding_reqs;
}

struct velk_nvme_io_qpair_opts io_opts(uint32_t entries)
{
	struct velk_nvme_io_qpair_opts opts = {};

	opts.qprio = VELK_NVME_QPRIO_MEDIUM;
	opts.io_queue_size = entries;
	opts.io_queue_requests = entries;
	return opts;
}

/* A constructed I/O queue pair of 256 entries, out of any poll group, that
 * the fixture's helpers act on. */
struct velk_nvme_qpair *ioq_create(uint16_t qid)
{
	struct velk_nvme_io_qpair_opts opts = io_opts(256);
	struct velk_nvme_qpair *qpair =
		nvme_pcie_ctrlr_create_io_qpair(&g_fx.pctrlr.ctrlr, qid, &opts);

	VELK_UT_FATAL_CHECK(qpair != NULL);
	/* the stubbed initialisation leaves a marker there */
	qpair->poll_group = NULL;
	g_fx.qpair = qpair;
	g_fx.pqpair = nvme_pcie_qpair(qpair);
	log_capture_reset();
	return qpair;
}

struct velk_nvme_cpl status_cpl(uint32_t sct, uint32_t sc)
{
	struct velk_nvme_cpl cpl = {};

	cpl.status.sct = sct & 0x7;
	cpl.status.sc = sc & 0xff;
	return cpl;
}

/* A success whatever the phase, more and do-not-retry bits say. */
struct velk_nvme_cpl p_m_dnr_cpl(void)
{
	struct velk_nvme_cpl cpl = {};

	cpl.status.p = 1;
	cpl.status.m = 1;
	cpl.status.dnr = 1;
	return cpl;
}

void test_create(void)
{
	/* zmalloc_null: the allocation fails, which shows whether the size
	 * passed the bounds without building a ring that large */
	static const struct {
		const char *id;
		uint32_t entries;
		bool delay;
		bool zmalloc_null;
		bool created;
		const char *log;
	} rows[] = {
		{"256-delay", 256, true, false, true, NULL},
		{"256", 256, false, false, true, NULL},
		{"size-0", 0, false, false, false, "Invalid I/O queue size 0\n"},
		{"size-1", 1, false, false, false, "Invalid I/O queue size 1\n"},
		{"size-2", 2, false, false, true, NULL},
		{"size-65535", 65535, false, true, false, NULL},
		{"size-65536", 65536, false, true, false, "Invalid I/O queue size 65536\n"},
		{"alloc-fails", 256, false, true, false, NULL},
	};

	for (const auto &r : rows) {
		struct velk_nvme_io_qpair_opts opts = io_opts(r.entries);

		ioq_ctrlr(ADMIN_REQS);
		opts.delay_cmd_submit = r.delay;
		if (r.zmalloc_null) {
			ut_override_set(velk_zmalloc, NULL);
		}
		auto zmallocs = g_ut_zmalloc_num_calls;
		struct velk_nvme_qpair *qpair =
			nvme_pcie_ctrlr_create_io_qpair(&g_fx.pctrlr.ctrlr, 3, &opts);
		ut_override_clear(velk_zmalloc);

		CHECK_ROW(r.id, (qpair != NULL) == r.created);
		CHECK_ROW(r.id, logged(r.log));
		/* refused sizes never reach the allocator */
		CHECK_ROW(r.id, (g_ut_zmalloc_num_calls != zmallocs) == (r.log == NULL));
		CHECK_ROW(r.id, taken() == 0);
		if (qpair != NULL) {
			struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);

			CHECK_ROW(r.id, pqpair->num_entries == r.entries);
			CHECK_ROW(r.id, pqpair->flags.delay_cmd_submit == r.delay);
			CHECK_ROW(r.id, pqpair->pcie_state == 0);
			CHECK_ROW(r.id, qpair->id == 3);
			CHECK_ROW(r.id, qpair->ctrlr == &g_fx.pctrlr.ctrlr);
			CHECK_ROW(r.id, qpair->qprio == VELK_NVME_QPRIO_MEDIUM);
			CHECK_ROW(r.id, pqpair->cmd != NULL && pqpair->cpl != NULL);
			nvme_pcie_qpair_destroy(qpair);
		}
	}
}

/* A construction that fails part-way leaves nothing behind: every block
 * the creation took from the environment goes back, the queue-pair record
 * among them. */
void test_create_construct_fails(void)
{
	static const struct {
		const char *id;
		int mapped; /* translations that succeed before one fails */
		size_t allocated; /* record, rings, trackers taken by then */
		const char *log;
	} rows[] = {
		{"sq-unmapped", 0, 2, "velk_vtophys(pqpair->cmd) failed\n"},
		{"cq-unmapped", 1, 3, "velk_vtophys(pqpair->cpl) failed\n"},
		{"tracker-unmapped", 2, 4, "velk_vtophys(tr) failed\n"},
	};

	for (const auto &r : rows) {
		struct velk_nvme_io_qpair_opts opts = io_opts(256);

		ioq_ctrlr(ADMIN_REQS);
		for (int i = 0; i < r.mapped; i++) {
			ut_override_queue(velk_vtophys, 0x100000u * (i + 1));
		}
		ut_override_set(velk_vtophys, VELK_VTOPHYS_FAILED);
		g_ut_zmalloc_num_calls = 0;
		g_ut_free_num_calls = 0;
		struct velk_nvme_qpair *qpair =
			nvme_pcie_ctrlr_create_io_qpair(&g_fx.pctrlr.ctrlr, 3, &opts);
		ut_override_clear(velk_vtophys);

		CHECK_ROW(r.id, qpair == NULL);
		CHECK_ROW(r.id, logged(r.log));
		CHECK_ROW(r.id, g_ut_zmalloc_num_calls == r.allocated);
		CHECK_ROW(r.id, g_ut_free_num_calls == r.allocated && times_freed(NULL) == 0);
	}
}

void test_create_no_ctrlr_child(void)
{
	struct velk_nvme_io_qpair_opts opts = io_opts(256);

	nvme_pcie_ctrlr_create_io_qpair(NULL, 1, &opts);
}

void test_delete_no_ctrlr_child(void)
{
	ioq_ctrlr(0);
	nvme_pcie_ctrlr_delete_io_qpair(NULL, ioq_create(1));
}

void test_null_ctrlr(void)
{
	CU_ASSERT(dies_by_assertion(test_create_no_ctrlr_child));
	CU_ASSERT(dies_by_assertion(test_delete_no_ctrlr_child));
}

/* Create I/O Completion Queue for queue 3, 256 entries, as the device reads
 * it; cdw11 has no interrupt bits. */
void check_create_cq(const char *id, const struct nvme_request *req,
		     struct velk_nvme_qpair *qpair)
{
	const struct velk_nvme_cmd *cmd = &req->cmd;

	CHECK_ROW(id, cmd->opc == VELK_NVME_OPC_CREATE_IO_CQ);
	CHECK_ROW(id, cmd->cdw10 == ((255u << 16) | 3u));
	CHECK_ROW(id, cmd->cdw11 == 1u);
	CHECK_ROW(id, cmd->dptr.prp.prp1 == nvme_pcie_qpair(qpair)->cpl_bus_addr);
	CHECK_ROW(id, cmd->dptr.prp.prp2 == 0 && cmd->nsid == 0 && cmd->cdw12 == 0);
	CHECK_ROW(id, req->cb_fn == nvme_completion_create_cq_cb);
	CHECK_ROW(id, req->cb_arg == qpair);
}

void test_connect(void)
{
	enum stat_before { STAT_NULL, STAT_OWN, STAT_DUMMY };
	static const struct {
		const char *id;
		bool group;
		enum stat_before before;
		bool calloc_null;
		int reqs;
		int submit_rc;
		int rc;
		const char *log;
	} rows[] = {
		{"group", true, STAT_NULL, false, ADMIN_REQS, 0, 0, NULL},
		/* the own record is released before the group's replaces it:
		 * leak checking sees the fault */
		{"group-own-freed", true, STAT_OWN, false, ADMIN_REQS, 0, 0, NULL},
		{"no-group", false, STAT_NULL, false, ADMIN_REQS, 0, 0, NULL},
		{"no-group-own-kept", false, STAT_OWN, false, ADMIN_REQS, 0, 0, NULL},
		{"no-group-dummy-kept", false, STAT_DUMMY, false, ADMIN_REQS, 0, 0, NULL},
		{"stat-alloc-fails", false, STAT_NULL, true, ADMIN_REQS, 0, -ENOMEM,
		 "Failed to allocate qpair statistics\n"},
		{"no-request", false, STAT_NULL, false, 0, 0, -ENOMEM,
		 "Failed to send request to create_io_cq\n"},
		{"submit-fails", true, STAT_NULL, false, ADMIN_REQS, -EIO, -EIO,
		 "Failed to send request to create_io_cq\n"},
	};
	struct nvme_pcie_poll_group group;

	for (const auto &r : rows) {
		ioq_ctrlr(r.reqs);
		struct velk_nvme_qpair *qpair = ioq_create(3);
		struct nvme_pcie_qpair *pqpair = g_fx.pqpair;
		struct velk_nvme_pcie_stat *own = NULL;

		memset(&group, 0, sizeof(group));
		if (r.before == STAT_OWN) {
			own = (struct velk_nvme_pcie_stat *)calloc(1, sizeof(*own));
			pqpair->stat = own;
		} else if (r.before == STAT_DUMMY) {
			pqpair->stat = &g_dummy_stat;
			pqpair->shared_stats = true;
		}
		if (r.group) {
			qpair->poll_group = &group.group;
		}
		nvme_qpair_set_state(qpair, NVME_QPAIR_CONNECTING);
		if (r.submit_rc != 0) {
			ut_override_queue(nvme_ctrlr_submit_admin_request, r.submit_rc);
		}
		if (r.calloc_null) {
			ut_override_set(calloc, NULL);
		}
		int rc = nvme_pcie_ctrlr_connect_qpair(&g_fx.pctrlr.ctrlr, qpair);
		ut_override_clear(calloc);
		ut_override_clear(nvme_ctrlr_submit_admin_request);

		CHECK_ROW(r.id, rc == r.rc);
		CHECK_ROW(r.id, logged(r.log));
		if (rc == 0) {
			CHECK_ROW(r.id, nvme_qpair_get_state(qpair) == NVME_QPAIR_CONNECTING);
			CHECK_ROW(r.id, pqpair->pcie_state == NVME_PCIE_QPAIR_WAIT_FOR_CQ);
			CHECK_ROW(r.id, taken() == 1);
			check_create_cq(r.id, &g_admin_reqs[0], qpair);
		} else {
			CHECK_ROW(r.id, nvme_qpair_get_state(qpair) == NVME_QPAIR_DISCONNECTED);
			CHECK_ROW(r.id, pqpair->pcie_state == 0);
		}
		if (r.group) {
			CHECK_ROW(r.id, pqpair->stat == &group.stats && pqpair->shared_stats);
		} else if (r.before == STAT_NULL) {
			CHECK_ROW(r.id, (pqpair->stat != NULL) == !r.calloc_null);
			CHECK_ROW(r.id, !pqpair->shared_stats);
		} else {
			CHECK_ROW(r.id, pqpair->stat == (r.before == STAT_OWN ? own : &g_dummy_stat));
		}

		/* a second connection outside a group keeps the record */
		if (rc == 0 && !r.group) {
			struct velk_nvme_pcie_stat *first = pqpair->stat;

			CHECK_ROW(r.id, nvme_pcie_ctrlr_connect_qpair(&g_fx.pctrlr.ctrlr, qpair) == 0);
			CHECK_ROW(r.id, pqpair->stat == first && taken() == 2);
		}
		nvme_pcie_qpair_destroy(qpair);
	}
}

void test_connect_admin(void)
{
	ioq_ctrlr(ADMIN_REQS);
	fixture_qpair(0, 32);

	CU_ASSERT_EQUAL(nvme_pcie_ctrlr_connect_qpair(&g_fx.pctrlr.ctrlr, g_fx.qpair), 0);
	CU_ASSERT_EQUAL(nvme_qpair_get_state(g_fx.qpair), NVME_QPAIR_CONNECTED);
	CU_ASSERT_EQUAL(taken(), 0);
	CU_ASSERT(g_fx.pqpair->stat == &g_fx.stat);
	CU_ASSERT_EQUAL(g_fx.pqpair->pcie_state, 0);
	fixture_qpair_free();
}

void test_create_cq_cb(void)
{
	static const struct {
		const char *id;
		struct velk_nvme_cpl cpl;
		int reqs;
		int submit_rc; /* of the Create I/O Submission Queue */
		uint8_t state;
		int taken;
		const char *log; /* the last line */
		int log_calls;
	} rows[] = {
		{"ok", {}, ADMIN_REQS, 0, NVME_PCIE_QPAIR_WAIT_FOR_SQ, 1, NULL, 0},
		{"p-m-dnr-ok", p_m_dnr_cpl(), ADMIN_REQS, 0, NVME_PCIE_QPAIR_WAIT_FOR_SQ, 1, NULL, 0},
		{"sc-1", status_cpl(0, 1), ADMIN_REQS, 0, NVME_PCIE_QPAIR_FAILED, 0,
		 "nvme_create_io_cq failed!\n", 1},
		{"sct-1", status_cpl(1, 0), ADMIN_REQS, 0, NVME_PCIE_QPAIR_FAILED, 0,
		 "nvme_create_io_cq failed!\n", 1},
		/* the clean-up runs, the state waits for it */
		{"sq-unsendable", {}, ADMIN_REQS, -EIO, NVME_PCIE_QPAIR_WAIT_FOR_CQ, 2,
		 "Failed to send request to create_io_sq, deleting cq!\n", 1},
		{"nothing-sendable", {}, 0, 0, NVME_PCIE_QPAIR_FAILED, 0,
		 "Failed to send request to delete_io_cq with rc=-12\n", 2},
	};

	for (const auto &r : rows) {
		ioq_ctrlr(r.reqs);
		struct velk_nvme_qpair *qpair = ioq_create(3);
		struct nvme_pcie_qpair *pqpair = g_fx.pqpair;

		pqpair->pcie_state = NVME_PCIE_QPAIR_WAIT_FOR_CQ;
		if (r.submit_rc != 0) {
			ut_override_queue(nvme_ctrlr_submit_admin_request, r.submit_rc);
		}
		nvme_completion_create_cq_cb(qpair, &r.cpl);
		ut_override_clear(nvme_ctrlr_submit_admin_request);

		CHECK_ROW(r.id, pqpair->pcie_state == r.state);
		CHECK_ROW(r.id, taken() == r.taken);
		CHECK_ROW(r.id, g_log_capture.calls == r.log_calls);
		CHECK_ROW(r.id, r.log == NULL || strcmp(g_log_capture.last, r.log) == 0);
		if (r.taken >= 1) {
			const struct nvme_request *req = &g_admin_reqs[0];

			CHECK_ROW(r.id, req->cmd.opc == VELK_NVME_OPC_CREATE_IO_SQ);
			CHECK_ROW(r.id, req->cmd.cdw10 == ((255u << 16) | 3u));
			/* pc 1, qprio 2 (medium) in bits 1-2, cqid 3 */
			CHECK_ROW(r.id, req->cmd.cdw11 == ((3u << 16) | (2u << 1) | 1u));
			CHECK_ROW(r.id, req->cmd.dptr.prp.prp1 == pqpair->cmd_bus_addr);
			CHECK_ROW(r.id, req->cb_fn == nvme_completion_create_sq_cb);
			CHECK_ROW(r.id, req->cb_arg == qpair);
		}
		if (r.taken == 2) {
			const struct nvme_request *req = &g_admin_reqs[1];

			CHECK_ROW(r.id, req->cmd.opc == VELK_NVME_OPC_DELETE_IO_CQ);
			CHECK_ROW(r.id, req->cmd.cdw10 == 3u && req->cmd.cdw11 == 0);
			CHECK_ROW(r.id, req->cmd.dptr.prp.prp1 == 0);
			CHECK_ROW(r.id, req->cb_fn == nvme_completion_sq_error_delete_cq_cb);
			CHECK_ROW(r.id, req->cb_arg == qpair);
		}
		nvme_pcie_qpair_destroy(qpair);
	}
}

void test_create_sq_cb(void)
{
	static const struct {
		const char *id;
		uint16_t qid;
		uint32_t stride;
		bool shadow;
		bool eventidx;
		struct velk_nvme_cpl cpl;
		int reqs;
		uint8_t state;
		bool has_shadow;
		uint32_t sq_slot; /* expected word index of both buffers */
		uint32_t cq_slot;
		const char *log;
		int log_calls;
	} rows[] = {
		{"no-shadow", 1, 1, false, false, {}, ADMIN_REQS, NVME_PCIE_QPAIR_READY, false, 0, 0,
		 NULL, 0},
		{"stride-1", 1, 1, true, true, {}, ADMIN_REQS, NVME_PCIE_QPAIR_READY, true, 2, 3,
		 NULL, 0},
		{"stride-4", 1, 4, true, true, {}, ADMIN_REQS, NVME_PCIE_QPAIR_READY, true, 8, 12,
		 NULL, 0},
		{"qid-3-stride-4", 3, 4, true, true, {}, ADMIN_REQS, NVME_PCIE_QPAIR_READY, true, 24,
		 28, NULL, 0},
		/* every doorbell decision would read through a null pointer */
		{"no-eventidx", 1, 1, true, false, {}, ADMIN_REQS, NVME_PCIE_QPAIR_READY, false, 0, 0,
		 NULL, 0},
		{"error", 1, 1, true, true, status_cpl(0, 1), ADMIN_REQS, NVME_PCIE_QPAIR_WAIT_FOR_SQ,
		 false, 0, 0, "nvme_create_io_sq failed, deleting cq!\n", 1},
		{"error-unsendable", 1, 1, true, true, status_cpl(0, 1), 0, NVME_PCIE_QPAIR_FAILED,
		 false, 0, 0, "Failed to send request to delete_io_cq with rc=-12\n", 2},
	};

	for (const auto &r : rows) {
		ioq_ctrlr(r.reqs);
		g_fx.pctrlr.doorbell_stride_u32 = r.stride;
		g_fx.pctrlr.ctrlr.shadow_doorbell = r.shadow ? g_shadow : NULL;
		g_fx.pctrlr.ctrlr.eventidx = r.eventidx ? g_eventidx : NULL;
		struct velk_nvme_qpair *qpair = ioq_create(r.qid);
		struct nvme_pcie_qpair *pqpair = g_fx.pqpair;

		pqpair->pcie_state = NVME_PCIE_QPAIR_WAIT_FOR_SQ;
		pqpair->flags.has_shadow_doorbell = 1;
		pqpair->sq_tail = 5;
		pqpair->cq_head = 7;
		pqpair->flags.phase = 0;
		nvme_completion_create_sq_cb(qpair, &r.cpl);

		CHECK_ROW(r.id, pqpair->pcie_state == r.state);
		CHECK_ROW(r.id, g_log_capture.calls == r.log_calls);
		CHECK_ROW(r.id, r.log == NULL || strcmp(g_log_capture.last, r.log) == 0);
		if (r.state == NVME_PCIE_QPAIR_READY) {
			CHECK_ROW(r.id, pqpair->flags.has_shadow_doorbell == r.has_shadow);
			CHECK_ROW(r.id, pqpair->sq_tail == 0 && pqpair->cq_head == 0);
			CHECK_ROW(r.id, pqpair->flags.phase == 1);
			CHECK_ROW(r.id, taken() == 0);
		} else {
			/* rings untouched until the queue exists */
			CHECK_ROW(r.id, pqpair->sq_tail == 5 && pqpair->cq_head == 7);
			CHECK_ROW(r.id, taken() == (r.reqs > 0 ? 1 : 0));
		}
		if (r.has_shadow) {
			CHECK_ROW(r.id, pqpair->shadow_doorbell.sq_tdbl == &g_shadow[r.sq_slot]);
			CHECK_ROW(r.id, pqpair->shadow_doorbell.cq_hdbl == &g_shadow[r.cq_slot]);
			CHECK_ROW(r.id, pqpair->shadow_doorbell.sq_eventidx == &g_eventidx[r.sq_slot]);
			CHECK_ROW(r.id, pqpair->shadow_doorbell.cq_eventidx == &g_eventidx[r.cq_slot]);
		}
		if (taken() == 1) {
			const struct nvme_request *req = &g_admin_reqs[0];

			CHECK_ROW(r.id, req->cmd.opc == VELK_NVME_OPC_DELETE_IO_CQ);
			CHECK_ROW(r.id, req->cmd.cdw10 == r.qid);
			CHECK_ROW(r.id, req->cb_fn == nvme_completion_sq_error_delete_cq_cb);
		}
		nvme_pcie_qpair_destroy(qpair);
	}
}

void test_cleanup_cb(void)
{
	static const struct {
		const char *id;
		uint8_t before;
		struct velk_nvme_cpl cpl;
		const char *log;
	} rows[] = {
		{"after-cq-ok", NVME_PCIE_QPAIR_WAIT_FOR_CQ, {}, NULL},
		{"after-sq-ok", NVME_PCIE_QPAIR_WAIT_FOR_SQ, {}, NULL},
		{"error", NVME_PCIE_QPAIR_WAIT_FOR_SQ, status_cpl(0, 1), "delete_io_cq failed!\n"},
	};

	for (const auto &r : rows) {
		ioq_ctrlr(ADMIN_REQS);
		struct velk_nvme_qpair *qpair = ioq_create(3);

		g_fx.pqpair->pcie_state = r.before;
		nvme_completion_sq_error_delete_cq_cb(qpair, &r.cpl);
		CHECK_ROW(r.id, g_fx.pqpair->pcie_state == NVME_PCIE_QPAIR_FAILED);
		CHECK_ROW(r.id, logged(r.log));
		CHECK_ROW(r.id, taken() == 0);
		nvme_pcie_qpair_destroy(qpair);
	}
}

/* With destruction deferred, the next creation answer, whichever it is,
 * destroys the queue pair without looking at its status: leak checking
 * sees a queue pair left behind, and nothing else may be sent or logged. */
void test_deferred_destroy(void)
{
	static const struct {
		const char *id;
		velk_nvme_cmd_cb cb;
		uint8_t state;
	} rows[] = {
		{"create-cq", nvme_completion_create_cq_cb, NVME_PCIE_QPAIR_WAIT_FOR_CQ},
		{"create-sq", nvme_completion_create_sq_cb, NVME_PCIE_QPAIR_WAIT_FOR_SQ},
		{"cleanup", nvme_completion_sq_error_delete_cq_cb, NVME_PCIE_QPAIR_WAIT_FOR_SQ},
	};
	const struct velk_nvme_cpl error = status_cpl(0, 1);

	for (const auto &r : rows) {
		ioq_ctrlr(ADMIN_REQS);
		struct velk_nvme_qpair *qpair = ioq_create(3);

		g_fx.pqpair->pcie_state = r.state;
		g_fx.pqpair->flags.defer_destruction = 1;
		r.cb(qpair, &error);
		CHECK_ROW(r.id, taken() == 0);
		CHECK_ROW(r.id, g_log_capture.calls == (r.cb == nvme_completion_sq_error_delete_cq_cb));
	}
}

void test_disconnect(void)
{
	static const struct {
		const char *id;
		uint16_t qid;
		bool disconnecting;
		int done;
	} rows[] = {
		{"admin-disconnecting", 0, true, 0},
		{"admin", 0, false, 1},
		{"io-disconnecting", 2, true, 1},
		{"io", 2, false, 1},
	};

	for (const auto &r : rows) {
		ioq_ctrlr(ADMIN_REQS);
		fixture_qpair(r.qid, 32);
		g_fx.pctrlr.ctrlr.is_disconnecting = r.disconnecting;
		g_disconnect_qpair_done_calls = 0;
		nvme_pcie_ctrlr_disconnect_qpair(&g_fx.pctrlr.ctrlr, g_fx.qpair);
		CHECK_ROW(r.id, g_disconnect_qpair_done_calls == r.done);
		CHECK_ROW(r.id, taken() == 0);
		fixture_qpair_free();
	}
}

/* The deletion's status record, for rows that hand their own to calloc. */
enum status_src {
	STATUS_CALLOC,   /* the real allocator */
	STATUS_NULL,     /* allocation fails */
	STATUS_STATIC,   /* a record deletion must never free */
	STATUS_HEAP_DIRTY, /* from malloc, timed_out set: freed only once zeroed */
};

/* The shadow words as the deletion finds them. */
enum shadow_src {
	SHADOW_SET,        /* pointed at by the creation */
	SHADOW_FLAG_CLEAR, /* pointers left, has_shadow_doorbell clear */
	SHADOW_NO_BUFFER,  /* pointers left, the controller's buffer gone */
};

struct nvme_completion_poll_status g_static_status;

constexpr int MAX_MOVES = 4;
/* A wait loop that never ends would hang the whole run. */
constexpr int POLL_GUARD = 64;

const uint8_t *g_moves;

/* The creation's answers as the admin polls run them: poll i leaves
 * pcie_state at g_moves[i - 1] when that is set. */
void play_creation(struct velk_nvme_qpair * /* adminq */)
{
	int i = g_process_completions_calls.calls;

	if (i <= MAX_MOVES && g_moves[i - 1] != 0) {
		g_fx.pqpair->pcie_state = g_moves[i - 1];
	} else if (i >= POLL_GUARD) {
		g_fx.pqpair->pcie_state = NVME_PCIE_QPAIR_READY;
	}
}

/* pending: the callback of the creation or clean-up command still
 * outstanding at the end of the deletion, which must then leave the queue
 * pair to it; null when the deletion destroys it. */
void test_delete(void)
{
	static const struct {
		const char *id;
		bool removed = false;
		bool reset = false;
		uint8_t qstate = NVME_QPAIR_CONNECTED; /* generic */
		uint8_t pcie_state = NVME_PCIE_QPAIR_READY;
		enum shadow_src shadow = SHADOW_SET;
		bool no_notify = false;
		bool own_proc = false; /* active_proc is the current process */
		bool posted = false;   /* a completion waits in the ring */
		int reqs = ADMIN_REQS;
		enum status_src status = STATUS_CALLOC;
		int wait1 = 0, wait2 = 0;
		uint8_t moves[MAX_MOVES] = {}; /* see play_creation */
		int fail_poll = 0; /* the admin poll that answers -ENXIO */
		int polls = 0;
		int taken = 0;
		bool shadow_cleared = false;
		velk_nvme_cmd_cb pending = NULL;
		const char *log = NULL;
	} rows[] = {
		{.id = "success", .taken = 2, .shadow_cleared = true},
		{.id = "reap-own-proc", .own_proc = true, .posted = true, .taken = 2,
		 .shadow_cleared = true},
		{.id = "no-reap-other-proc", .posted = true, .taken = 2, .shadow_cleared = true},
		/* the device is gone or about to be reset: nothing is sent, and a
		 * creation still running owns the queue pair */
		{.id = "removed", .removed = true, .status = STATUS_STATIC},
		{.id = "removed-wait-cq", .removed = true, .qstate = NVME_QPAIR_CONNECTING,
		 .pcie_state = NVME_PCIE_QPAIR_WAIT_FOR_CQ, .status = STATUS_STATIC,
		 .pending = nvme_completion_create_cq_cb},
		{.id = "removed-wait-sq-cleanup", .removed = true, .qstate = NVME_QPAIR_CONNECTING,
		 .pcie_state = NVME_PCIE_QPAIR_WAIT_FOR_SQ, .status = STATUS_STATIC,
		 .pending = nvme_completion_sq_error_delete_cq_cb},
		{.id = "reset-connecting", .reset = true, .qstate = NVME_QPAIR_CONNECTING,
		 .pcie_state = NVME_PCIE_QPAIR_WAIT_FOR_SQ, .status = STATUS_STATIC,
		 .shadow_cleared = true, .pending = nvme_completion_create_sq_cb},
		{.id = "reset-connected-wait-sq", .reset = true,
		 .pcie_state = NVME_PCIE_QPAIR_WAIT_FOR_SQ, .status = STATUS_STATIC,
		 .shadow_cleared = true, .pending = nvme_completion_create_sq_cb},
		{.id = "reset-disconnected-wait-cq-cleanup", .reset = true,
		 .qstate = NVME_QPAIR_DISCONNECTED, .pcie_state = NVME_PCIE_QPAIR_WAIT_FOR_CQ,
		 .status = STATUS_STATIC, .shadow_cleared = true,
		 .pending = nvme_completion_sq_error_delete_cq_cb},
		{.id = "reset-connected", .reset = true, .status = STATUS_STATIC,
		 .shadow_cleared = true},
		/* creation over: no answer is left to end the queue pair */
		{.id = "reset-connecting-ready", .reset = true, .qstate = NVME_QPAIR_CONNECTING,
		 .status = STATUS_STATIC, .shadow_cleared = true},
		{.id = "reset-connecting-failed", .reset = true, .qstate = NVME_QPAIR_CONNECTING,
		 .pcie_state = NVME_PCIE_QPAIR_FAILED, .status = STATUS_STATIC,
		 .shadow_cleared = true},
		/* the wait loop runs until the creation settles */
		{.id = "wait-cq-sq-ready", .qstate = NVME_QPAIR_CONNECTING,
		 .pcie_state = NVME_PCIE_QPAIR_WAIT_FOR_CQ,
		 .moves = {0, NVME_PCIE_QPAIR_WAIT_FOR_SQ, 0, NVME_PCIE_QPAIR_READY}, .polls = 4,
		 .taken = 2, .shadow_cleared = true},
		{.id = "wait-sq-failed", .qstate = NVME_QPAIR_CONNECTING,
		 .pcie_state = NVME_PCIE_QPAIR_WAIT_FOR_SQ, .moves = {0, 0, NVME_PCIE_QPAIR_FAILED},
		 .polls = 3, .taken = 2, .shadow_cleared = true},
		/* or until a poll fails: the creation command is still out */
		{.id = "creating-poll-fails", .qstate = NVME_QPAIR_CONNECTING,
		 .pcie_state = NVME_PCIE_QPAIR_WAIT_FOR_CQ, .fail_poll = 1, .polls = 1, .taken = 2,
		 .shadow_cleared = true, .pending = nvme_completion_create_cq_cb},
		{.id = "creating-later-poll-fails", .qstate = NVME_QPAIR_CONNECTING,
		 .pcie_state = NVME_PCIE_QPAIR_WAIT_FOR_CQ,
		 .moves = {0, NVME_PCIE_QPAIR_WAIT_FOR_SQ}, .fail_poll = 3, .polls = 3, .taken = 2,
		 .shadow_cleared = true, .pending = nvme_completion_create_sq_cb},
		{.id = "no-shadow-flag", .shadow = SHADOW_FLAG_CLEAR, .taken = 2},
		{.id = "no-shadow-buffer", .shadow = SHADOW_NO_BUFFER, .taken = 2},
		{.id = "no-notification", .no_notify = true, .taken = 2, .shadow_cleared = true},
		{.id = "status-alloc-fails", .status = STATUS_NULL,
		 .log = "Failed to allocate status tracker\n"},
		{.id = "sq-unsendable", .reqs = 0,
		 .log = "Failed to send request to delete_io_sq with rc=-12\n"},
		{.id = "sq-wait-fails", .wait1 = -EIO, .taken = 1},
		/* still outstanding with the record: it must stay */
		{.id = "sq-wait-timed-out", .status = STATUS_STATIC, .wait1 = -ETIMEDOUT,
		 .taken = 1},
		{.id = "cq-unsendable", .reqs = 1, .taken = 1,
		 .log = "Failed to send request to delete_io_cq with rc=-12\n"},
		/* zeroed before the second command, so not taken for timed out */
		{.id = "cq-wait-fails-zeroed", .status = STATUS_HEAP_DIRTY, .wait2 = -EIO,
		 .taken = 2},
	};

	for (const auto &r : rows) {
		struct nvme_completion_poll_status *dirty = NULL;
		struct nvme_request req;
		const struct velk_nvme_cpl ok = {};

		ioq_ctrlr(r.reqs);
		g_fx.pctrlr.ctrlr.shadow_doorbell = g_shadow;
		g_fx.pctrlr.ctrlr.eventidx = g_eventidx;
		/* the abort's own line would hide the deletion's */
		g_fx.pctrlr.ctrlr.opts.disable_error_logging = true;
		struct velk_nvme_qpair *qpair = ioq_create(3);
		struct nvme_pcie_qpair *pqpair = g_fx.pqpair;

		/* shared, so that destruction leaves it: the completion pass
		 * counts into it */
		pqpair->stat = &g_fx.stat;
		pqpair->shared_stats = true;
		pqpair->pcie_state = NVME_PCIE_QPAIR_READY;
		nvme_completion_create_sq_cb(qpair, &ok);
		pqpair->pcie_state = r.pcie_state;
		pqpair->flags.has_shadow_doorbell = r.shadow != SHADOW_FLAG_CLEAR;
		if (r.shadow == SHADOW_NO_BUFFER) {
			g_fx.pctrlr.ctrlr.shadow_doorbell = NULL;
		}
		nvme_qpair_set_state(qpair, (enum nvme_qpair_state)r.qstate);
		qpair->no_deletion_notification_needed = r.no_notify;
		qpair->active_proc = r.own_proc ? nvme_ctrlr_get_current_process(qpair->ctrlr) : NULL;
		g_fx.pctrlr.ctrlr.is_removed = r.removed;
		g_fx.pctrlr.ctrlr.prepare_for_reset = r.reset;

		request_init(&req, VELK_NVME_OPC_READ, 0);
		struct nvme_tracker *tr = bind_request(&req);
		if (r.posted) {
			struct velk_nvme_cpl *cpl = &pqpair->cpl[0];

			memset(cpl, 0, sizeof(*cpl));
			cpl->sqid = 3;
			cpl->cid = tr->cid;
			cpl->status.p = 1;
		}

		ut_override_queue(nvme_wait_for_completion, r.wait1);
		ut_override_queue(nvme_wait_for_completion, r.wait2);
		for (int i = 1; i <= r.fail_poll; i++) {
			ut_override_queue(velk_nvme_qpair_process_completions,
					  i == r.fail_poll ? -ENXIO : 0);
		}
		g_moves = r.moves;
		g_process_completions_hook = play_creation;
		g_static_status = {};
		g_static_status.timed_out = true;
		if (r.status == STATUS_HEAP_DIRTY) {
			dirty = (struct nvme_completion_poll_status *)malloc(sizeof(*dirty));
			VELK_UT_FATAL_CHECK(dirty != NULL);
			memset(dirty, 0xff, sizeof(*dirty));
			dirty->timed_out = true;
			ut_override_set(calloc, dirty);
		} else if (r.status == STATUS_STATIC) {
			ut_override_set(calloc, &g_static_status);
		} else if (r.status == STATUS_NULL) {
			ut_override_set(calloc, NULL);
		}
		g_ut_free_num_calls = 0;
		int rc = nvme_pcie_ctrlr_delete_io_qpair(&g_fx.pctrlr.ctrlr, qpair);
		/* nor may the set value keep it reachable */
		fixture_stub_reset(calloc, NULL);
		ut_override_clear(nvme_wait_for_completion);
		ut_override_clear(velk_nvme_qpair_process_completions);

		CHECK_ROW(r.id, rc == 0);
		CHECK_ROW(r.id, taken() == r.taken);
		CHECK_ROW(r.id, logged(r.log));
		CHECK_ROW(r.id, g_process_completions_calls.calls == r.polls);
		if (r.polls > 0) {
			CHECK_ROW(r.id, g_process_completions_calls.qpair == &g_adminq);
			CHECK_ROW(r.id, g_process_completions_calls.max_completions == 0);
		}
		if (r.taken >= 1) {
			const struct nvme_request *sq = &g_admin_reqs[0];

			CHECK_ROW(r.id, sq->cmd.opc == VELK_NVME_OPC_DELETE_IO_SQ);
			CHECK_ROW(r.id, sq->cmd.cdw10 == 3u && sq->cmd.cdw11 == 0);
			CHECK_ROW(r.id, sq->cmd.dptr.prp.prp1 == 0);
			CHECK_ROW(r.id, sq->cb_fn == nvme_completion_poll_cb);
		}
		if (r.taken == 2) {
			const struct nvme_request *cq = &g_admin_reqs[1];

			CHECK_ROW(r.id, cq->cmd.opc == VELK_NVME_OPC_DELETE_IO_CQ);
			CHECK_ROW(r.id, cq->cmd.cdw10 == 3u && cq->cmd.cdw11 == 0);
			CHECK_ROW(r.id, cq->cb_fn == nvme_completion_poll_cb);
			CHECK_ROW(r.id, cq->cb_arg == g_admin_reqs[0].cb_arg);
		}
		/* the static record is never freed, nor used when not allocated */
		if (r.status == STATUS_STATIC && r.taken >= 1) {
			CHECK_ROW(r.id, g_admin_reqs[0].cb_arg == &g_static_status);
		}
		for (uint32_t slot : {6u, 7u}) {
			CHECK_ROW(r.id, (g_shadow[slot] == 0) == r.shadow_cleared);
			CHECK_ROW(r.id, (g_eventidx[slot] == 0) == r.shadow_cleared);
		}
		/* reaped as the device answered, or aborted with do-not-retry */
		CHECK_ROW(r.id, g_cb_count == (r.no_notify && !(r.posted && r.own_proc) ? 0 : 1));
		if (g_cb_count == 1) {
			bool reaped = r.posted && r.own_proc && !r.removed;

			CHECK_ROW(r.id, g_cb_cpl.status.sc ==
						(reaped ? 0 : VELK_NVME_SC_ABORTED_BY_REQUEST));
			CHECK_ROW(r.id, g_cb_cpl.status.dnr == (reaped ? 0 : 1));
		}
		/* destroyed, or left whole to the outstanding command, whose
		 * answer ends it and does nothing else */
		bool kept = g_ut_free_num_calls == 0;

		CHECK_ROW(r.id, r.pending == NULL ? times_freed(pqpair) == 1 : kept);
		if (r.pending != NULL && kept) {
			int logs = g_log_capture.calls;

			CHECK_ROW(r.id, pqpair->flags.defer_destruction == 1);
			r.pending(qpair, &ok);
			CHECK_ROW(r.id, times_freed(pqpair) == 1);
			CHECK_ROW(r.id, taken() == r.taken && g_log_capture.calls == logs);
		}
		/* a kept reference would hide a record left behind from leak
		 * checking */
		memset(g_admin_reqs, 0, sizeof(g_admin_reqs));
	}
}

} // namespace

int main(int argc, char **argv)
{
	return fixture_main(argc, argv, "nvme_pcie_ioq",
			    {FIXTURE_TEST(test_create), FIXTURE_TEST(test_create_construct_fails),
			     FIXTURE_TEST(test_null_ctrlr),
			     FIXTURE_TEST(test_connect), FIXTURE_TEST(test_connect_admin),
			     FIXTURE_TEST(test_create_cq_cb), FIXTURE_TEST(test_create_sq_cb),
			     FIXTURE_TEST(test_cleanup_cb), FIXTURE_TEST(test_deferred_destroy),
			     FIXTURE_TEST(test_disconnect), FIXTURE_TEST(test_delete)});
}
