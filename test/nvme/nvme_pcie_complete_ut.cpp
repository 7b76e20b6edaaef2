/* Transport paths the suite does not reach: tracker completion, aborts and
 * queue-pair destruction. */
#include "test/nvme/nvme_pcie_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct velk_nvme_cpl error_cpl(const struct nvme_tracker *tr)
{
	struct velk_nvme_cpl cpl = {};

	cpl.cid = tr->cid;
	cpl.status.sct = VELK_NVME_SCT_GENERIC;
	cpl.status.sc = VELK_NVME_SC_DATA_TRANSFER_ERROR;
	return cpl;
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

	fixture_stub_reset(nvme_completion_is_retry, false);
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

		fixture_stub_reset(nvme_completion_is_retry, false);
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

	fixture_stub_reset(nvme_completion_is_retry, false);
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

		fixture_stub_reset(nvme_ctrlr_get_process, NULL);
		fixture_qpair_free();
	}
}

/* The command is printed only for an error the caller and the controller
 * both want logged; the completion also whenever the nvme flag is on. */
void test_complete_prints(void)
{
	const struct {
		const char *id;
		bool error, print_on_error, disable_error_logging, flag;
		int want_command, want_completion;
	} cases[] = {
		{"ok", false, false, false, false, 0, 0},
		{"ok flag", false, false, false, true, 0, 1},
		{"ok nolog", false, false, true, false, 0, 0},
		{"ok nolog flag", false, false, true, true, 0, 1},
		{"ok print", false, true, false, false, 0, 0},
		{"ok print flag", false, true, false, true, 0, 1},
		{"ok print nolog", false, true, true, false, 0, 0},
		{"ok print nolog flag", false, true, true, true, 0, 1},
		{"err", true, false, false, false, 0, 0},
		{"err flag", true, false, false, true, 0, 1},
		{"err nolog", true, false, true, false, 0, 0},
		{"err nolog flag", true, false, true, true, 0, 1},
		{"err print", true, true, false, false, 1, 1},
		{"err print flag", true, true, false, true, 1, 1},
		{"err print nolog", true, true, true, false, 0, 0},
		{"err print nolog flag", true, true, true, true, 0, 1},
	};
	const bool saved_flag = VELK_LOG_nvme.enabled;

	for (const auto &c : cases) {
		fixture_ready(1, 8);
		g_fx.pqpair->retry_count = 0;
		g_fx.pctrlr.ctrlr.opts.disable_error_logging = c.disable_error_logging;
		request_init(&g_req, VELK_NVME_OPC_READ, 0);
		struct nvme_tracker *tr = bind_request(&g_req);
		struct velk_nvme_cpl cpl = {};
		if (c.error) {
			cpl = error_cpl(tr);
		}
		cpl.cid = tr->cid;

		VELK_LOG_nvme.enabled = c.flag;
		g_print_command_calls = 0;
		g_print_completion_calls = 0;
		g_cb_count = 0;
		nvme_pcie_qpair_complete_tracker(g_fx.qpair, tr, &cpl, c.print_on_error);
		VELK_LOG_nvme.enabled = saved_flag;

		CHECK_ROW(c.id, g_print_command_calls == c.want_command);
		CHECK_ROW(c.id, g_print_completion_calls == c.want_completion);
		CHECK_ROW(c.id, g_cb_count == 1);
		fixture_qpair_free();
	}
}

/* Aborts */

struct nvme_request g_reqs[4];

/* Completed requests in order, as indexes into g_reqs, with their entries. */
int g_done[8];
struct velk_nvme_cpl g_done_cpl[8];
int g_num_done;

void record_cb(void *arg, const struct velk_nvme_cpl *cpl)
{
	VELK_UT_FATAL_CHECK(g_num_done < 8);
	g_done[g_num_done] = (int)((struct nvme_request *)arg - g_reqs);
	g_done_cpl[g_num_done++] = *cpl;
}

struct nvme_tracker *bind_recorded(int i, uint8_t opc, velk_nvme_cmd_cb cb_fn = record_cb)
{
	request_init(&g_reqs[i], opc, 0);
	g_reqs[i].cb_fn = cb_fn;
	g_reqs[i].cb_arg = &g_reqs[i];
	return bind_request(&g_reqs[i]);
}

uint32_t free_trackers(void)
{
	uint32_t n = 0;
	struct nvme_tracker *tr;

	TAILQ_FOREACH(tr, &g_fx.pqpair->free_tr, tq_list) {
		n++;
	}
	return n;
}

/* Nothing outstanding, or a record whose construction stopped before its
 * lists were made: nothing happens. */
void test_abort_none(void)
{
	for (bool constructed : {true, false}) {
		const char *id = constructed ? "constructed" : "zeroed record";

		fixture_ctrlr();
		fixture_qpair(0, 8);
		if (constructed) {
			CU_ASSERT_EQUAL(nvme_pcie_qpair_construct(g_fx.qpair, NULL), 0);
		}
		log_capture_reset();
		nvme_pcie_qpair_abort_trackers(g_fx.qpair, 1);
		nvme_pcie_qpair_abort_reqs(g_fx.qpair, 0);
		nvme_pcie_admin_qpair_abort_aers(g_fx.qpair);
		CHECK_ROW(id, g_log_capture.calls == 0);
		CHECK_ROW(id, TAILQ_EMPTY(&g_fx.pqpair->outstanding_tr));
		CHECK_ROW(id, free_trackers() == (constructed ? 6u : 0u));
		fixture_qpair_free();
	}
}

/* Oldest first, each aborted by request with the caller's do-not-retry,
 * logged and printed unless the controller's error logging is off. */
void test_abort_trackers(void)
{
	const struct {
		const char *id;
		uint32_t dnr;
		bool via_reqs;
		bool no_logging;
	} cases[] = {
		{"dnr 0", 0, false, false},
		{"dnr 1", 1, false, false},
		{"reqs, dnr 1", 1, true, false},
		{"error logging off", 1, false, true},
	};

	for (const auto &c : cases) {
		fixture_ready(1, 8);
		g_fx.pctrlr.ctrlr.opts.disable_error_logging = c.no_logging;
		struct nvme_tracker *trs[3];
		for (int i = 0; i < 3; i++) {
			trs[i] = bind_recorded(i, VELK_NVME_OPC_READ);
		}

		g_num_done = 0;
		g_print_command_calls = 0;
		log_capture_reset();
		if (c.via_reqs) {
			nvme_pcie_qpair_abort_reqs(g_fx.qpair, c.dnr);
		} else {
			nvme_pcie_qpair_abort_trackers(g_fx.qpair, c.dnr);
		}

		CHECK_ROW(c.id, g_num_done == 3);
		for (int i = 0; i < std::min(g_num_done, 3); i++) {
			CHECK_ROW(c.id, g_done[i] == i);
			CHECK_ROW(c.id, g_done_cpl[i].cid == trs[i]->cid);
			CHECK_ROW(c.id, g_done_cpl[i].status.sct == VELK_NVME_SCT_GENERIC);
			CHECK_ROW(c.id, g_done_cpl[i].status.sc == VELK_NVME_SC_ABORTED_BY_REQUEST);
			CHECK_ROW(c.id, g_done_cpl[i].status.dnr == c.dnr);
		}
		if (c.no_logging) {
			CHECK_ROW(c.id, g_log_capture.calls == 0);
		} else {
			CHECK_ROW(c.id, g_log_capture.calls == 3);
			CHECK_ROW(c.id,
				  strcmp(g_log_capture.last, "aborting outstanding command\n") == 0);
		}
		CHECK_ROW(c.id, g_print_command_calls == (c.no_logging ? 0 : 3));
		CHECK_ROW(c.id, TAILQ_EMPTY(&g_fx.pqpair->outstanding_tr));
		CHECK_ROW(c.id, g_fx.qpair->queue_depth == 0);
		CHECK_ROW(c.id, g_fx.qpair->num_outstanding_reqs == 0);
		g_fx.pctrlr.ctrlr.opts.disable_error_logging = false;
		fixture_qpair_free();
	}
}

bool g_resubmitted;

void resubmit_cb(void *arg, const struct velk_nvme_cpl *cpl)
{
	record_cb(arg, cpl);
	if (!g_resubmitted) {
		g_resubmitted = true;
		request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
		g_req.pid = getpid();
		/* as allocation counts it */
		g_fx.qpair->num_outstanding_reqs++;
		CU_ASSERT_EQUAL(nvme_pcie_qpair_submit_request(g_fx.qpair, &g_req), 0);
	}
}

/* A request that an abort callback submits comes after the last tracker
 * the abort set out to end, and stays outstanding. */
void test_abort_spares_new_submission(void)
{
	fixture_ready(1, 8);
	bind_recorded(0, VELK_NVME_OPC_READ, resubmit_cb);
	bind_recorded(1, VELK_NVME_OPC_READ, resubmit_cb);
	g_resubmitted = false;
	g_num_done = 0;
	g_cb_count = 0;

	nvme_pcie_qpair_abort_trackers(g_fx.qpair, 0);
	CU_ASSERT_EQUAL(g_num_done, 2);
	CU_ASSERT_EQUAL(g_cb_count, 0);
	struct nvme_tracker *tr = TAILQ_FIRST(&g_fx.pqpair->outstanding_tr);
	CU_ASSERT(tr != NULL && tr->req == &g_req && TAILQ_NEXT(tr, tq_list) == NULL);
	CU_ASSERT_EQUAL(g_fx.qpair->queue_depth, 1);
	CU_ASSERT_EQUAL(g_fx.pqpair->sq_tail, 1);
	fixture_qpair_free();
}

/* Only asynchronous event requests, oldest first, ended as by deletion of
 * the queue, retryable, and silently. */
void test_abort_aers(void)
{
	const uint8_t aer = VELK_NVME_OPC_ASYNC_EVENT_REQUEST;
	const uint8_t opcs[] = {aer, VELK_NVME_OPC_IDENTIFY, aer, aer};
	const int aers[] = {0, 2, 3};
	struct nvme_tracker *trs[4];

	fixture_ready(0, 8);
	for (int i = 0; i < 4; i++) {
		trs[i] = bind_recorded(i, opcs[i]);
	}
	g_num_done = 0;
	g_print_command_calls = 0;
	g_print_completion_calls = 0;
	log_capture_reset();

	nvme_pcie_admin_qpair_abort_aers(g_fx.qpair);
	CU_ASSERT_EQUAL(g_num_done, 3);
	for (int i = 0; i < std::min(g_num_done, 3); i++) {
		CU_ASSERT_EQUAL(g_done[i], aers[i]);
		CU_ASSERT_EQUAL(g_done_cpl[i].cid, trs[aers[i]]->cid);
		CU_ASSERT_EQUAL(g_done_cpl[i].status.sct, VELK_NVME_SCT_GENERIC);
		CU_ASSERT_EQUAL(g_done_cpl[i].status.sc, VELK_NVME_SC_ABORTED_SQ_DELETION);
		CU_ASSERT_EQUAL(g_done_cpl[i].status.dnr, 0);
	}
	CU_ASSERT_EQUAL(g_print_command_calls, 0);
	CU_ASSERT_EQUAL(g_print_completion_calls, 0);
	CU_ASSERT_EQUAL(g_log_capture.calls, 0);
	CU_ASSERT(TAILQ_FIRST(&g_fx.pqpair->outstanding_tr) == trs[1]);
	CU_ASSERT_PTR_NULL(TAILQ_NEXT(trs[1], tq_list));
	CU_ASSERT(trs[1]->req == &g_reqs[1]);
	CU_ASSERT_EQUAL(g_fx.qpair->queue_depth, 1);
	fixture_qpair_free();
}

/* Destruction */

int pointers_freed(void)
{
	return (int)g_ut_free_num_calls - times_freed(NULL);
}

/* Statistics the queue pair does not own: a poll group's, or those of the
 * process that created it. Not heap memory, so a free of it fails loudly. */
struct velk_nvme_pcie_stat g_foreign_stat;

/* Statistics the queue pair owns, allocated as the transport allocates
 * them: the admin queue's in shared environment memory, an I/O queue's on
 * the C heap. */
struct velk_nvme_pcie_stat *own_stat(bool admin)
{
	const size_t size = sizeof(struct velk_nvme_pcie_stat);
	void *stat = admin ? velk_zmalloc(size, 64, NULL, VELK_ENV_ANY_SOCKET, VELK_MEM_SHARED)
			   : calloc(1, size);

	return (struct velk_nvme_pcie_stat *)stat;
}

/* What the transport gives back, whatever construction got to: never rings
 * it was handed or placed in the controller memory buffer, nor statistics
 * it does not own; the admin queue's statistics are environment memory, an
 * I/O queue's the C heap (freed there, as leak checking shows). */
void test_destroy_ownership(void)
{
	enum built_as { BUILT, CALLER_RINGS, CMB_RING, NO_TRACKERS, RECORD_ONLY };
	enum stats_of { OWN, NO_STATS, POLL_GROUP, OTHER_PROCESS, THIS_PROCESS };
	const struct {
		const char *id;
		uint16_t qid;
		built_as build;
		stats_of stats;
		bool cmd, cpl, tr, stat; /* given back */
	} cases[] = {
		{"io", 1, BUILT, OWN, true, true, true, true},
		{"admin", 0, BUILT, OWN, true, true, true, true},
		{"caller rings", 1, CALLER_RINGS, OWN, false, false, true, true},
		{"cmb ring", 1, CMB_RING, OWN, false, true, true, true},
		{"poll group stats", 1, BUILT, POLL_GROUP, true, true, true, false},
		{"other process", 1, BUILT, OTHER_PROCESS, true, true, true, false},
		{"this process", 1, BUILT, THIS_PROCESS, true, true, true, true},
		{"no trackers", 1, NO_TRACKERS, OWN, true, true, false, true},
		{"record only", 1, RECORD_ONLY, NO_STATS, false, false, false, false},
		{"admin record only", 0, RECORD_ONLY, NO_STATS, false, false, false, false},
	};
	const size_t sq_size = 8 * sizeof(struct velk_nvme_cmd);
	const size_t cq_size = 8 * sizeof(struct velk_nvme_cpl);

	for (const auto &c : cases) {
		struct velk_nvme_ctrlr_process proc = {};
		struct velk_nvme_ctrlr_process other = {};
		struct velk_nvme_io_qpair_opts opts = {};
		bool admin = c.qid == 0;
		void *cmb = NULL;

		fixture_ctrlr();
		fixture_qpair(c.qid, 8);
		struct nvme_pcie_qpair *pqpair = g_fx.pqpair;
		switch (c.stats) {
		case OWN:
		case THIS_PROCESS:
			pqpair->stat = own_stat(admin);
			break;
		case NO_STATS:
			pqpair->stat = NULL;
			break;
		case POLL_GROUP:
		case OTHER_PROCESS:
			pqpair->stat = &g_foreign_stat;
			break;
		}
		pqpair->shared_stats = c.stats == POLL_GROUP;
		if (c.stats == OTHER_PROCESS || c.stats == THIS_PROCESS) {
			g_fx.qpair->active_proc = c.stats == OTHER_PROCESS ? &other : &proc;
			ut_override_set(nvme_ctrlr_get_current_process, &proc);
		}

		switch (c.build) {
		case BUILT:
			CU_ASSERT_EQUAL(nvme_pcie_qpair_construct(g_fx.qpair, NULL), 0);
			break;
		case CALLER_RINGS:
			opts.sq.vaddr = (struct velk_nvme_cmd *)velk_zmalloc(sq_size, 4096, NULL,
									   VELK_ENV_ANY_SOCKET, 0);
			opts.cq.vaddr = (struct velk_nvme_cpl *)velk_zmalloc(cq_size, 4096, NULL,
									   VELK_ENV_ANY_SOCKET, 0);
			CU_ASSERT_EQUAL(nvme_pcie_qpair_construct(g_fx.qpair, &opts), 0);
			break;
		case CMB_RING:
			cmb = velk_zmalloc(4096, 4096, NULL, VELK_ENV_ANY_SOCKET, 0);
			g_fx.pctrlr.ctrlr.opts.use_cmb_sqs = true;
			g_fx.pctrlr.cmb.bar_va = cmb;
			g_fx.pctrlr.cmb.size = 4096;
			CU_ASSERT_EQUAL(nvme_pcie_qpair_construct(g_fx.qpair, NULL), 0);
			CU_ASSERT(pqpair->sq_in_cmb);
			break;
		case NO_TRACKERS: {
			/* allocated before any is queued: a queued answer answers
			 * these calls too */
			void *sq = velk_zmalloc(sq_size, 4096, NULL, VELK_ENV_ANY_SOCKET, 0);
			void *cq = velk_zmalloc(cq_size, 4096, NULL, VELK_ENV_ANY_SOCKET, 0);
			ut_override_queue(velk_zmalloc, sq);
			ut_override_queue(velk_zmalloc, cq);
			ut_override_queue(velk_zmalloc, NULL);
			CU_ASSERT_EQUAL(nvme_pcie_qpair_construct(g_fx.qpair, NULL), -ENOMEM);
			ut_override_clear(velk_zmalloc);
			break;
		}
		case RECORD_ONLY:
			break;
		}
		void *cmd = pqpair->cmd;
		void *cpl = pqpair->cpl;
		void *tr = pqpair->tr;
		void *stat = pqpair->stat;

		g_ut_free_num_calls = 0;
		CHECK_ROW(c.id, nvme_pcie_qpair_destroy(g_fx.qpair) == 0);
		g_fx.pqpair = NULL;
		g_fx.qpair = NULL;

		CHECK_ROW(c.id, times_freed(pqpair) == 1);
		CHECK_ROW(c.id, (cmd != NULL && times_freed(cmd) == 1) == c.cmd);
		CHECK_ROW(c.id, (cpl != NULL && times_freed(cpl) == 1) == c.cpl);
		CHECK_ROW(c.id, (tr != NULL && times_freed(tr) == 1) == c.tr);
		/* an I/O queue's never goes to the environment */
		CHECK_ROW(c.id, (stat != NULL && times_freed(stat) == 1) == (admin && c.stat));
		CHECK_ROW(c.id,
			  pointers_freed() == 1 + c.cmd + c.cpl + c.tr + (admin && c.stat));

		/* what is kept is still usable, and goes back to its owner */
		for (void *kept : {(void *)opts.sq.vaddr, (void *)opts.cq.vaddr, cmb}) {
			if (kept != NULL && times_freed(kept) == 0) {
				memset(kept, 0, cq_size);
				velk_free(kept);
			}
		}
		g_foreign_stat.polls++;
		fixture_stub_reset(nvme_ctrlr_get_current_process, (struct velk_nvme_ctrlr_process *)1);
	}
}

/* The admin queue's event requests end before its trackers go; nothing
 * else does, on either queue: other commands are the caller's to abort
 * first. */
void test_destroy_aborts(void)
{
	const uint8_t aer = VELK_NVME_OPC_ASYNC_EVENT_REQUEST;
	const struct {
		const char *id;
		uint16_t qid;
		uint8_t opcs[2];
		int done; /* the first, or none */
	} cases[] = {
		{"admin event request", 0, {aer, VELK_NVME_OPC_IDENTIFY}, 1},
		{"io", 1, {VELK_NVME_OPC_READ, aer}, 0},
	};

	for (const auto &c : cases) {
		fixture_ready(c.qid, 8);
		g_fx.pqpair->stat = own_stat(c.qid == 0);
		for (int i = 0; i < 2; i++) {
			bind_recorded(i, c.opcs[i]);
		}
		g_num_done = 0;
		log_capture_reset();

		CHECK_ROW(c.id, nvme_pcie_qpair_destroy(g_fx.qpair) == 0);
		g_fx.pqpair = NULL;
		g_fx.qpair = NULL;
		CHECK_ROW(c.id, g_num_done == c.done);
		if (c.done == 1) {
			CHECK_ROW(c.id, g_done[0] == 0);
			CHECK_ROW(c.id, g_done_cpl[0].status.sc == VELK_NVME_SC_ABORTED_SQ_DELETION);
			CHECK_ROW(c.id, g_done_cpl[0].status.dnr == 0);
		}
		CHECK_ROW(c.id, g_log_capture.calls == 0);
	}
}

} // namespace

int main(int argc, char **argv)
{
	return fixture_main(argc, argv, "nvme_pcie_complete",
			    {
				    FIXTURE_TEST(test_complete_success),
				    FIXTURE_TEST(test_complete_retry_count),
				    FIXTURE_TEST(test_complete_bad_vtophys),
				    FIXTURE_TEST(test_manual_complete),
				    FIXTURE_TEST(test_complete_owner),
				    FIXTURE_TEST(test_complete_prints),
				    FIXTURE_TEST(test_abort_none),
				    FIXTURE_TEST(test_abort_trackers),
				    FIXTURE_TEST(test_abort_spares_new_submission),
				    FIXTURE_TEST(test_abort_aers),
				    FIXTURE_TEST(test_destroy_ownership),
				    FIXTURE_TEST(test_destroy_aborts),
			    });
}
