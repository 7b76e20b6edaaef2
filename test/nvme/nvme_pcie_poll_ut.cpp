/* Transport paths the suite does not reach: completion processing, the
 * work a poll does after the ring, and the walk over outstanding requests. */
#include "test/nvme/nvme_pcie_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

/* 16 entries: at most 4 completions a pass, 12 trackers. */
constexpr uint16_t ENTRIES = 16;
constexpr uint16_t CAP = 4;
constexpr uint16_t TRACKERS = 12;

struct nvme_request g_reqs[TRACKERS];
struct nvme_tracker *g_trs[TRACKERS];

/* What each callback saw, in call order. */
struct seen {
	int req; /* index in g_reqs */
	struct velk_nvme_cpl cpl;
	uint32_t lock_depth;
	uint16_t cq_head;
	uint8_t phase;
};

struct seen g_seen[2 * TRACKERS];
int g_nseen;

void record_cb(void *arg, const struct velk_nvme_cpl *cpl)
{
	VELK_UT_FATAL_CHECK(g_nseen < (int)(sizeof(g_seen) / sizeof(g_seen[0])));
	g_seen[g_nseen++] = {(int)((struct nvme_request *)arg - g_reqs), *cpl,
			     g_fx.pctrlr.ctrlr.lock_depth, g_fx.pqpair->cq_head,
			     g_fx.pqpair->flags.phase};
}

/* Whether the callbacks saw exactly these requests, in this order. */
bool seen_in_order(std::initializer_list<int> reqs)
{
	int i = 0;

	for (int r : reqs) {
		if (i >= g_nseen || g_seen[i].req != r) {
			return false;
		}
		i++;
	}
	return i == g_nseen;
}

/* The current process of the admin queue. */
struct velk_nvme_ctrlr_process g_proc;

/* Queue pair qid of ENTRIES entries; the admin queue with g_proc as the
 * current process. */
void poll_ready(uint16_t qid)
{
	fixture_ready(qid, ENTRIES);
	g_proc = {};
	STAILQ_INIT(&g_proc.active_reqs);
	if (qid == 0) {
		ut_override_set(nvme_ctrlr_get_current_process, &g_proc);
	}
	g_process_completions_calls = {};
	g_process_completions_hook = NULL;
	g_check_timeout_calls = {};
	g_nseen = 0;
	log_capture_reset();
}

void poll_free(void)
{
	fixture_stub_reset(nvme_ctrlr_get_current_process, (struct velk_nvme_ctrlr_process *)1);
	fixture_qpair_free();
}

/* n requests outstanding, oldest first, completing into record_cb. */
void submit(int n)
{
	for (int i = 0; i < n; i++) {
		request_init(&g_reqs[i], VELK_NVME_OPC_READ, 0);
		g_reqs[i].cb_fn = record_cb;
		g_reqs[i].cb_arg = &g_reqs[i];
		g_trs[i] = bind_request(&g_reqs[i]);
	}
}

/* The device's write of one entry: a success for cid. */
void post(uint16_t slot, uint16_t cid, uint16_t sqhd, uint8_t phase)
{
	struct velk_nvme_cpl *cpl = &g_fx.pqpair->cpl[slot];

	memset(cpl, 0, sizeof(*cpl));
	cpl->sqid = g_fx.qpair->id;
	cpl->cid = cid;
	cpl->sqhd = sqhd;
	cpl->status.p = phase & 1;
}

/* The ring */

/* Nothing new: counted as an idle poll, and the device is not told. */
void test_poll_empty(void)
{
	for (uint16_t qid : {1, 0}) {
		unsigned int failures = CU_get_number_of_failures();

		poll_ready(qid);
		submit(2);
		CU_ASSERT_EQUAL(nvme_pcie_qpair_process_completions(g_fx.qpair, 0), 0);
		CU_ASSERT_EQUAL(g_fx.stat.polls, 1);
		CU_ASSERT_EQUAL(g_fx.stat.idle_polls, 1);
		CU_ASSERT_EQUAL(g_fx.stat.completions, 0);
		CU_ASSERT_EQUAL(g_fx.stat.cq_mmio_doorbell_updates, 0);
		CU_ASSERT_EQUAL(g_fx.doorbells[2 * qid + 1], DOORBELL_UNTOUCHED);
		CU_ASSERT_EQUAL(g_fx.pqpair->cq_head, 0);
		CU_ASSERT_EQUAL(g_nseen, 0);
		CU_ASSERT_EQUAL(g_fx.qpair->queue_depth, 2);
		CU_ASSERT_EQUAL(g_fx.pctrlr.ctrlr.lock_depth, 0);
		report_row(qid == 0 ? "admin" : "io", failures);
		poll_free();
	}
}

/* Five entries: a pass takes at most the limit (0 and anything above the
 * cap mean the cap), oldest first, each with the head already past it, and
 * tells the device once; the next pass takes the rest; then the ring is
 * empty. */
void test_poll_limit(void)
{
	const struct {
		const char *id;
		uint32_t max;
		int first;
	} cases[] = {
		{"max 3", 3, 3},
		{"max 1", 1, 1},
		{"max 0 is the cap", 0, CAP},
		{"above the cap", CAP + 1, CAP},
	};

	for (const auto &c : cases) {
		unsigned int failures = CU_get_number_of_failures();

		poll_ready(1);
		submit(5);
		for (uint16_t i = 0; i < 5; i++) {
			post(i, g_trs[i]->cid, (uint16_t)(10 + i), 1);
		}

		CU_ASSERT_EQUAL(nvme_pcie_qpair_process_completions(g_fx.qpair, c.max), c.first);
		CU_ASSERT_EQUAL(g_fx.pqpair->cq_head, c.first);
		CU_ASSERT_EQUAL(g_fx.pqpair->sq_head, 10 + c.first - 1);
		CU_ASSERT_EQUAL(g_fx.doorbells[3], (uint32_t)c.first);
		CU_ASSERT_EQUAL(g_fx.stat.cq_mmio_doorbell_updates, 1);
		CU_ASSERT_EQUAL(g_fx.stat.completions, (uint64_t)c.first);
		CU_ASSERT_EQUAL(g_fx.stat.idle_polls, 0);
		CU_ASSERT_EQUAL(g_nseen, c.first);
		CU_ASSERT_EQUAL(g_fx.qpair->queue_depth, 5 - c.first);

		CU_ASSERT_EQUAL(nvme_pcie_qpair_process_completions(g_fx.qpair, 0), 5 - c.first);
		CU_ASSERT_EQUAL(g_fx.pqpair->cq_head, 5);
		CU_ASSERT_EQUAL(g_fx.pqpair->sq_head, 14);
		CU_ASSERT_EQUAL(g_fx.doorbells[3], 5);
		CU_ASSERT_EQUAL(g_fx.stat.cq_mmio_doorbell_updates, 2);
		CU_ASSERT_EQUAL(g_fx.stat.completions, 5);
		CU_ASSERT(seen_in_order({0, 1, 2, 3, 4}));
		for (int i = 0; i < g_nseen; i++) {
			CU_ASSERT_EQUAL(g_seen[i].cpl.cid, g_trs[i]->cid);
			CU_ASSERT_EQUAL(g_seen[i].cpl.sqhd, 10 + i);
			CU_ASSERT_EQUAL(g_seen[i].cq_head, i + 1);
		}
		CU_ASSERT_EQUAL(g_fx.qpair->queue_depth, 0);

		CU_ASSERT_EQUAL(nvme_pcie_qpair_process_completions(g_fx.qpair, 0), 0);
		CU_ASSERT_EQUAL(g_fx.stat.polls, 3);
		CU_ASSERT_EQUAL(g_fx.stat.idle_polls, 1);
		CU_ASSERT_EQUAL(g_fx.stat.cq_mmio_doorbell_updates, 2);
		report_row(c.id, failures);
		poll_free();
	}
}

/* Across the last slot the expected phase flips; every slot still holds
 * the previous lap's entry (phase 1), naming a request that stays
 * outstanding, so a stale entry taken for new completes the wrong one. */
void test_poll_wrap(void)
{
	const struct {
		const char *id;
		uint16_t start; /* cq_head before the pass */
		int posted;     /* new entries from start on */
		int first, second;
		uint16_t head; /* after the first pass */
		uint8_t phase;
	} cases[] = {
		{"across the last slot", 14, 4, 4, 0, 2, 0},
		{"stale entry at slot 0", 14, 2, 2, 0, 0, 0},
		{"limit at the last slot", 12, 5, 4, 1, 0, 0},
		{"last slot alone", 15, 1, 1, 0, 0, 0},
	};

	for (const auto &c : cases) {
		unsigned int failures = CU_get_number_of_failures();

		poll_ready(1);
		submit(c.posted + 1);
		const int decoy = c.posted;
		for (uint16_t s = 0; s < ENTRIES; s++) {
			post(s, g_trs[decoy]->cid, 99, 1);
		}
		g_fx.pqpair->cq_head = c.start;
		for (int i = 0; i < c.posted; i++) {
			uint16_t slot = (uint16_t)((c.start + i) % ENTRIES);
			uint8_t lap_phase = c.start + i < ENTRIES ? 1 : 0;
			post(slot, g_trs[i]->cid, (uint16_t)(20 + i), lap_phase);
		}

		CU_ASSERT_EQUAL(nvme_pcie_qpair_process_completions(g_fx.qpair, 0), c.first);
		CU_ASSERT_EQUAL(g_fx.pqpair->cq_head, c.head);
		CU_ASSERT_EQUAL(g_fx.pqpair->flags.phase, c.phase);
		CU_ASSERT_EQUAL(g_fx.doorbells[3], c.head);
		CU_ASSERT_EQUAL(g_fx.pqpair->sq_head, 20 + c.first - 1);
		CU_ASSERT_EQUAL(nvme_pcie_qpair_process_completions(g_fx.qpair, 0), c.second);
		CU_ASSERT_EQUAL(g_nseen, c.posted);
		for (int i = 0; i < g_nseen; i++) {
			int next = c.start + i + 1;
			CU_ASSERT_EQUAL(g_seen[i].req, i);
			CU_ASSERT_EQUAL(g_seen[i].cq_head, next % ENTRIES);
			CU_ASSERT_EQUAL(g_seen[i].phase, next < ENTRIES ? 1 : 0);
		}
		CU_ASSERT(g_trs[decoy]->req == &g_reqs[decoy]);
		CU_ASSERT_EQUAL(g_fx.qpair->queue_depth, 1);
		report_row(c.id, failures);
		poll_free();
	}
}

/* With delayed submission the poll announces new commands, once. */
void test_poll_delayed_doorbell(void)
{
	const struct {
		const char *id;
		bool delay;
		int before_first, before_second; /* commands submitted */
		uint64_t updates_first, updates_second;
		uint32_t doorbell; /* at the end */
	} cases[] = {
		{"delayed, two then none", true, 2, 0, 1, 1, 2},
		{"delayed, two then one", true, 2, 1, 1, 2, 3},
		{"delayed, none", true, 0, 0, 0, 0, DOORBELL_UNTOUCHED},
		{"at once", false, 2, 1, 2, 3, 3},
	};

	for (const auto &c : cases) {
		unsigned int failures = CU_get_number_of_failures();

		poll_ready(1);
		g_fx.pqpair->flags.delay_cmd_submit = c.delay;
		submit(c.before_first + c.before_second);
		for (int i = 0; i < c.before_first; i++) {
			nvme_pcie_qpair_submit_tracker(g_fx.qpair, g_trs[i]);
		}
		if (c.delay) {
			CU_ASSERT_EQUAL(g_fx.doorbells[2], DOORBELL_UNTOUCHED);
		}
		CU_ASSERT_EQUAL(nvme_pcie_qpair_process_completions(g_fx.qpair, 0), 0);
		CU_ASSERT_EQUAL(g_fx.stat.sq_mmio_doorbell_updates, c.updates_first);
		if (c.delay) {
			CU_ASSERT_EQUAL(g_fx.pqpair->last_sq_tail, c.before_first);
		}
		for (int i = c.before_first; i < c.before_first + c.before_second; i++) {
			nvme_pcie_qpair_submit_tracker(g_fx.qpair, g_trs[i]);
		}
		CU_ASSERT_EQUAL(nvme_pcie_qpair_process_completions(g_fx.qpair, 0), 0);
		CU_ASSERT_EQUAL(g_fx.stat.sq_mmio_doorbell_updates, c.updates_second);
		CU_ASSERT_EQUAL(g_fx.doorbells[2], c.doorbell);
		if (c.delay) {
			CU_ASSERT_EQUAL(g_fx.pqpair->last_sq_tail, g_fx.pqpair->sq_tail);
		}
		CU_ASSERT_EQUAL(g_fx.doorbells[3], DOORBELL_UNTOUCHED);
		report_row(c.id, failures);
		poll_free();
	}
}

/* What the admin queue's completions do to a queue pair being created:
 * its creation fails. */
void fail_creation(struct velk_nvme_qpair * /* adminq */)
{
	g_fx.pqpair->pcie_state = NVME_PCIE_QPAIR_FAILED;
}

/* A failed queue pair is refused before anything else; a connecting one
 * is driven by the admin queue, all of whose completions are taken, and
 * its own ring is left alone. */
void test_poll_state(void)
{
	constexpr int ANY = -1;
	const struct {
		const char *id;
		uint16_t qid;
		enum nvme_qpair_state state;
		uint8_t pcie_state;
		int32_t admin_rc;
		bool fails_in_poll; /* the admin queue's completions fail the creation */
		int32_t rc;
		int want_state; /* ANY: not checked */
		bool admin_polled;
	} cases[] = {
		{"failed", 1, NVME_QPAIR_CONNECTED, NVME_PCIE_QPAIR_FAILED, 0, false, -ENXIO,
		 NVME_QPAIR_CONNECTED, false},
		{"failed admin", 0, NVME_QPAIR_CONNECTED, NVME_PCIE_QPAIR_FAILED, 0, false,
		 -ENXIO, NVME_QPAIR_CONNECTED, false},
		{"connecting, failed", 1, NVME_QPAIR_CONNECTING, NVME_PCIE_QPAIR_FAILED, 0, false,
		 -ENXIO, ANY, false},
		{"connecting, ready", 1, NVME_QPAIR_CONNECTING, NVME_PCIE_QPAIR_READY, 0, false, 0,
		 NVME_QPAIR_CONNECTED, false},
		{"connecting, waiting for cq", 1, NVME_QPAIR_CONNECTING,
		 NVME_PCIE_QPAIR_WAIT_FOR_CQ, 0, false, 0, NVME_QPAIR_CONNECTING, true},
		{"connecting, admin completed 3", 1, NVME_QPAIR_CONNECTING,
		 NVME_PCIE_QPAIR_WAIT_FOR_SQ, 3, false, 0, NVME_QPAIR_CONNECTING, true},
		{"connecting, admin failed", 1, NVME_QPAIR_CONNECTING,
		 NVME_PCIE_QPAIR_WAIT_FOR_CQ, -EIO, false, -EIO, NVME_QPAIR_CONNECTING, true},
		{"connecting, not started", 1, NVME_QPAIR_CONNECTING, 0, 0, false, 0,
		 NVME_QPAIR_CONNECTING, true},
		{"connecting, failed by the admin poll", 1, NVME_QPAIR_CONNECTING,
		 NVME_PCIE_QPAIR_WAIT_FOR_SQ, 1, true, -ENXIO, NVME_QPAIR_DISCONNECTED, true},
	};
	/* seen by the driver core's poll (a double) only */
	struct velk_nvme_qpair adminq = {};

	for (const auto &c : cases) {
		unsigned int failures = CU_get_number_of_failures();

		poll_ready(c.qid);
		g_fx.pctrlr.ctrlr.adminq = &adminq;
		submit(1);
		post(0, g_trs[0]->cid, 1, 1);
		nvme_qpair_set_state(g_fx.qpair, c.state);
		g_fx.pqpair->pcie_state = c.pcie_state;
		ut_override_queue(velk_nvme_qpair_process_completions, c.admin_rc);
		g_process_completions_hook = c.fails_in_poll ? fail_creation : NULL;

		CU_ASSERT_EQUAL(nvme_pcie_qpair_process_completions(g_fx.qpair, 0), c.rc);
		if (c.want_state != ANY) {
			CU_ASSERT_EQUAL(nvme_qpair_get_state(g_fx.qpair), c.want_state);
		}
		CU_ASSERT_EQUAL(called(ut_mqh_velk_nvme_qpair_process_completions), c.admin_polled);
		CU_ASSERT_EQUAL(g_process_completions_calls.calls, c.admin_polled ? 1 : 0);
		if (c.admin_polled) {
			CU_ASSERT(g_process_completions_calls.qpair == &adminq);
			CU_ASSERT_EQUAL(g_process_completions_calls.max_completions, 0);
		}
		CU_ASSERT_EQUAL(g_fx.pqpair->cq_head, 0);
		CU_ASSERT_EQUAL(g_nseen, 0);
		CU_ASSERT_EQUAL(g_fx.stat.polls, 0);
		CU_ASSERT_EQUAL(g_fx.stat.idle_polls, 0);
		CU_ASSERT_EQUAL(g_fx.doorbells[2 * c.qid + 1], DOORBELL_UNTOUCHED);
		CU_ASSERT_EQUAL(g_fx.pctrlr.ctrlr.lock_depth, 0);
		report_row(c.id, failures);
		ut_override_clear(velk_nvme_qpair_process_completions);
		g_process_completions_hook = NULL;
		poll_free();
	}
}

/* An entry naming no outstanding command is logged and printed, and
 * counted like the others; the ones around it complete. Its submission
 * head is still the device's latest, even when it is the last entry. */
void test_poll_unmapped_cid(void)
{
	const struct {
		const char *id;
		uint16_t cid;
		uint16_t slot; /* of the three entries */
	} cases[] = {
		{"free tracker", 0, 1},
		{"tracker count", TRACKERS, 1},
		{"ring size", ENTRIES, 1},
		{"highest", 0xFFFF, 1},
		{"free tracker, last", 0, 2},
		{"highest, last", 0xFFFF, 2},
	};

	for (const auto &c : cases) {
		unsigned int failures = CU_get_number_of_failures();

		poll_ready(1);
		submit(2);
		for (uint16_t s = 0, r = 0; s < 3; s++) {
			post(s, s == c.slot ? c.cid : g_trs[r++]->cid, (uint16_t)(s + 1), 1);
		}
		g_print_completion_calls = 0;

		CU_ASSERT_EQUAL(nvme_pcie_qpair_process_completions(g_fx.qpair, 0), 3);
		CU_ASSERT(logged_once("cpl does not map to outstanding cmd\n"));
		CU_ASSERT_EQUAL(g_print_completion_calls, 1);
		CU_ASSERT(seen_in_order({0, 1}));
		CU_ASSERT_EQUAL(g_fx.stat.completions, 3);
		CU_ASSERT_EQUAL(g_fx.pqpair->cq_head, 3);
		CU_ASSERT_EQUAL(g_fx.pqpair->sq_head, 3);
		CU_ASSERT_EQUAL(g_fx.doorbells[3], 3);
		CU_ASSERT(TAILQ_EMPTY(&g_fx.pqpair->outstanding_tr));
		CU_ASSERT_PTR_NULL(g_fx.pqpair->tr[0].req);
		report_row(c.id, failures);
		poll_free();
	}
}

/* An error the device reports is printed with its command. */
void test_poll_error_printed(void)
{
	poll_ready(1);
	g_fx.pqpair->retry_count = 0;
	submit(1);
	post(0, g_trs[0]->cid, 1, 1);
	g_fx.pqpair->cpl[0].status.sc = VELK_NVME_SC_DATA_TRANSFER_ERROR;
	g_print_command_calls = 0;
	g_print_completion_calls = 0;

	CU_ASSERT_EQUAL(nvme_pcie_qpair_process_completions(g_fx.qpair, 0), 1);
	CU_ASSERT(seen_in_order({0}));
	CU_ASSERT_EQUAL(g_seen[0].cpl.status.sc, VELK_NVME_SC_DATA_TRANSFER_ERROR);
	CU_ASSERT_EQUAL(g_print_command_calls, 1);
	CU_ASSERT_EQUAL(g_print_completion_calls, 1);
	poll_free();
}

/* Work after the ring */

/* Requests whose buffers failed outside completion context: in it they
 * fail now with both marks gone; outside they stay marked and pending. */
void test_poll_bad_vtophys(void)
{
	const struct {
		const char *id;
		bool in_context;
		bool pending;
		bool failed;
		uint8_t pending_after;
	} cases[] = {
		{"in completion context", true, true, true, 0},
		{"outside completion context", false, true, false, 1},
		{"nothing pending", true, false, false, 0},
	};

	for (const auto &c : cases) {
		unsigned int failures = CU_get_number_of_failures();

		poll_ready(1);
		submit(3);
		g_trs[0]->bad_vtophys = 1;
		g_trs[2]->bad_vtophys = 1;
		g_fx.pqpair->flags.has_pending_vtophys_failures = c.pending;
		g_fx.qpair->in_completion_context = c.in_context;

		CU_ASSERT_EQUAL(nvme_pcie_qpair_process_completions(g_fx.qpair, 0), 0);
		CU_ASSERT_EQUAL(g_fx.pqpair->flags.has_pending_vtophys_failures, c.pending_after);
		if (c.failed) {
			CU_ASSERT(seen_in_order({0, 2}));
			for (int i = 0; i < g_nseen; i++) {
				const struct velk_nvme_status *st = &g_seen[i].cpl.status;
				CU_ASSERT_EQUAL(st->sct, VELK_NVME_SCT_GENERIC);
				CU_ASSERT_EQUAL(st->sc, VELK_NVME_SC_INVALID_FIELD);
				CU_ASSERT_EQUAL(st->dnr, 1);
			}
			CU_ASSERT_PTR_NULL(g_trs[0]->req);
			CU_ASSERT_PTR_NULL(g_trs[2]->req);
			CU_ASSERT_EQUAL(g_trs[0]->bad_vtophys, 0);
			CU_ASSERT_EQUAL(g_trs[2]->bad_vtophys, 0);
			CU_ASSERT_EQUAL(g_fx.qpair->queue_depth, 1);
		} else {
			CU_ASSERT_EQUAL(g_nseen, 0);
			CU_ASSERT_EQUAL(g_trs[0]->bad_vtophys, 1);
			CU_ASSERT_EQUAL(g_trs[2]->bad_vtophys, 1);
			CU_ASSERT_EQUAL(g_fx.qpair->queue_depth, 3);
		}
		CU_ASSERT(g_trs[1]->req == &g_reqs[1]);
		CU_ASSERT_EQUAL(g_trs[1]->bad_vtophys, 0);
		report_row(c.id, failures);
		poll_free();
	}
}

/* On the admin queue everything a poll completes, a failed request's too,
 * runs under the controller lock. */
void test_poll_admin_lock(void)
{
	for (uint16_t qid : {0, 1}) {
		unsigned int failures = CU_get_number_of_failures();
		const uint32_t depth = qid == 0 ? 1 : 0;

		poll_ready(qid);
		submit(2);
		post(0, g_trs[0]->cid, 1, 1);
		g_trs[1]->bad_vtophys = 1;
		g_fx.pqpair->flags.has_pending_vtophys_failures = 1;
		g_fx.qpair->in_completion_context = 1;

		CU_ASSERT_EQUAL(nvme_pcie_qpair_process_completions(g_fx.qpair, 0), 1);
		CU_ASSERT(seen_in_order({0, 1}));
		CU_ASSERT_EQUAL(g_seen[0].lock_depth, depth);
		CU_ASSERT_EQUAL(g_seen[1].lock_depth, depth);
		CU_ASSERT_EQUAL(g_fx.pctrlr.ctrlr.lock_depth, 0);
		report_row(qid == 0 ? "admin" : "io", failures);
		poll_free();
	}
}

/* Another process's poll parked these for this one: each completes with
 * the entry saved for it, under the lock, and goes back to the queue pair. */
void test_poll_parked_admin(void)
{
	poll_ready(0);
	for (int i = 0; i < 2; i++) {
		struct nvme_request *req = &g_reqs[i];

		request_init(req, VELK_NVME_OPC_GET_LOG_PAGE, 0);
		req->cb_fn = record_cb;
		req->cb_arg = req;
		req->qpair = g_fx.qpair;
		req->pid = getpid();
		req->cpl.cid = (uint16_t)(7 + i);
		req->cpl.cdw0 = 0x1000u + (uint32_t)i;
		req->cpl.status.sc = VELK_NVME_SC_INVALID_FIELD;
		STAILQ_INSERT_TAIL(&g_proc.active_reqs, req, stailq);
		g_fx.qpair->num_outstanding_reqs++;
	}

	CU_ASSERT_EQUAL(nvme_pcie_qpair_process_completions(g_fx.qpair, 0), 0);
	CU_ASSERT(seen_in_order({0, 1}));
	for (int i = 0; i < g_nseen; i++) {
		CU_ASSERT_EQUAL(g_seen[i].cpl.cid, 7 + i);
		CU_ASSERT_EQUAL(g_seen[i].cpl.cdw0, 0x1000u + (uint32_t)i);
		CU_ASSERT_EQUAL(g_seen[i].cpl.status.sc, VELK_NVME_SC_INVALID_FIELD);
		CU_ASSERT_EQUAL(g_seen[i].lock_depth, 1);
	}
	CU_ASSERT(STAILQ_EMPTY(&g_proc.active_reqs));
	CU_ASSERT(STAILQ_FIRST(&g_fx.qpair->free_req) == &g_reqs[1]);
	CU_ASSERT_EQUAL(g_fx.qpair->num_outstanding_reqs, 0);
	CU_ASSERT_EQUAL(g_fx.pctrlr.ctrlr.lock_depth, 0);
	poll_free();
}

/* Bodies for a child process: each dies in the poll. */
void poll_admin_without_process(void)
{
	poll_ready(0);
	ut_override_set(nvme_ctrlr_get_current_process, NULL);
	nvme_pcie_qpair_process_completions(g_fx.qpair, 0);
}

void poll_admin_parked_for_other_pid(void)
{
	poll_ready(0);
	request_init(&g_reqs[0], VELK_NVME_OPC_GET_LOG_PAGE, 0);
	g_reqs[0].qpair = g_fx.qpair;
	g_reqs[0].pid = getpid() + 1;
	STAILQ_INSERT_TAIL(&g_proc.active_reqs, &g_reqs[0], stailq);
	g_fx.qpair->num_outstanding_reqs = 1;
	nvme_pcie_qpair_process_completions(g_fx.qpair, 0);
}

/* The admin queue's poll needs this process's record, and finds only this
 * process's requests parked on it. */
void test_poll_parked_admin_faults(void)
{
	const struct {
		const char *id;
		void (*fn)(void);
	} cases[] = {
		{"no process record", poll_admin_without_process},
		{"another pid parked", poll_admin_parked_for_other_pid},
	};

	for (const auto &c : cases) {
		unsigned int failures = CU_get_number_of_failures();

		CU_ASSERT(dies_by_assertion(c.fn));
		report_row(c.id, failures);
	}
}

/* A disconnecting admin queue is done once disabling the controller no
 * longer asks to be polled again. */
void test_poll_disconnecting(void)
{
	const struct {
		const char *id;
		uint16_t qid;
		enum nvme_qpair_state state;
		int disable_rc;
		bool disable_polled;
		int done;
	} cases[] = {
		{"again", 0, NVME_QPAIR_DISCONNECTING, -EAGAIN, true, 0},
		{"disabled", 0, NVME_QPAIR_DISCONNECTING, 0, true, 1},
		{"disable failed", 0, NVME_QPAIR_DISCONNECTING, -EIO, true, 1},
		{"admin connected", 0, NVME_QPAIR_CONNECTED, 0, false, 0},
		{"io disconnecting", 1, NVME_QPAIR_DISCONNECTING, 0, false, 0},
	};

	for (const auto &c : cases) {
		unsigned int failures = CU_get_number_of_failures();

		poll_ready(c.qid);
		nvme_qpair_set_state(g_fx.qpair, c.state);
		ut_override_queue(nvme_ctrlr_disable_poll, c.disable_rc);
		g_disconnect_qpair_done_calls = 0;

		CU_ASSERT_EQUAL(nvme_pcie_qpair_process_completions(g_fx.qpair, 0), 0);
		CU_ASSERT_EQUAL(called(ut_mqh_nvme_ctrlr_disable_poll), c.disable_polled);
		CU_ASSERT_EQUAL(g_disconnect_qpair_done_calls, c.done);
		report_row(c.id, failures);
		ut_override_clear(nvme_ctrlr_disable_poll);
		poll_free();
	}
}

/* The time-out walk of a ready controller, for the process with a
 * callback: the current one on the admin queue, the queue pair's own on
 * an I/O queue. The clock is read once; the walk stops at the first
 * request reported timed out, the rest being younger. It follows the
 * ring, so a request the device just completed is not reported late; on
 * the admin queue it holds the lock that admin submitters take. */
void test_poll_timeout(void)
{
	enum record { NO_RECORD, NO_CALLBACK, CALLBACK };
	const struct {
		const char *id;
		uint16_t qid;
		bool enabled, ready;
		enum record own, current;
		int late; /* index of the first answer that is non-zero, or -1 */
		int calls;
		int completed; /* oldest requests with an entry in the ring */
	} cases[] = {
		{"io, second late", 1, true, true, CALLBACK, NO_RECORD, 1, 2, 0},
		{"io, first late", 1, true, true, CALLBACK, NO_RECORD, 0, 1, 0},
		{"io, none late", 1, true, true, CALLBACK, NO_RECORD, -1, 4, 0},
		{"io, oldest completed", 1, true, true, CALLBACK, NO_RECORD, -1, 3, 1},
		{"io, disabled", 1, false, true, CALLBACK, NO_RECORD, -1, 0, 0},
		{"io, controller not ready", 1, true, false, CALLBACK, NO_RECORD, -1, 0, 0},
		{"io, no record", 1, true, true, NO_RECORD, CALLBACK, -1, 0, 0},
		{"io, no callback", 1, true, true, NO_CALLBACK, CALLBACK, -1, 0, 0},
		{"admin, third late", 0, true, true, NO_RECORD, CALLBACK, 2, 3, 0},
		{"admin, no callback", 0, true, true, CALLBACK, NO_CALLBACK, -1, 0, 0},
	};
	struct velk_nvme_ctrlr_process own;

	for (const auto &c : cases) {
		unsigned int failures = CU_get_number_of_failures();

		poll_ready(c.qid);
		submit(4);
		own = {};
		STAILQ_INIT(&own.active_reqs);
		const velk_nvme_timeout_cb cb = [](void *, struct velk_nvme_ctrlr *,
						   struct velk_nvme_qpair *, uint16_t) {};
		own.timeout_cb_fn = c.own == CALLBACK ? cb : NULL;
		g_proc.timeout_cb_fn = c.current == CALLBACK ? cb : NULL;
		g_fx.qpair->active_proc = c.own == NO_RECORD ? NULL : &own;
		ut_override_set(nvme_ctrlr_get_current_process,
				c.current == NO_RECORD ? NULL : &g_proc);
		g_fx.pctrlr.ctrlr.timeout_enabled = c.enabled;
		g_fx.pctrlr.ctrlr.state = c.ready ? NVME_CTRLR_STATE_READY : NVME_CTRLR_STATE_INIT;
		for (int i = 0; i < 4; i++) {
			ut_override_queue(nvme_request_check_timeout, i == c.late ? 1 : 0);
		}
		ut_override_queue(velk_get_ticks, 100);
		ut_override_queue(velk_get_ticks, 200);
		for (uint16_t i = 0; i < c.completed; i++) {
			post(i, g_trs[i]->cid, (uint16_t)(i + 1), 1);
		}

		CU_ASSERT_EQUAL(nvme_pcie_qpair_process_completions(g_fx.qpair, 0), c.completed);
		/* of four and two queued answers, those taken */
		CU_ASSERT_EQUAL(4 - (int)queued(ut_mqh_nvme_request_check_timeout), c.calls);
		CU_ASSERT_EQUAL(2 - (int)queued(ut_mqh_velk_get_ticks), c.calls > 0 ? 1 : 0);
		CU_ASSERT_EQUAL(g_check_timeout_calls.calls, c.calls);
		for (int i = 0; i < std::min(g_check_timeout_calls.calls, c.calls); i++) {
			const struct ut_check_timeout_call *call = &g_check_timeout_calls.call[i];

			CU_ASSERT(call->req == &g_reqs[c.completed + i]);
			CU_ASSERT_EQUAL(call->cid, g_trs[c.completed + i]->cid);
			CU_ASSERT(call->active_proc == (c.qid == 0 ? &g_proc : &own));
			CU_ASSERT_EQUAL(call->now_tick, 100);
			CU_ASSERT_EQUAL(call->lock_depth, c.qid == 0 ? 1u : 0u);
		}
		CU_ASSERT_EQUAL(g_fx.qpair->queue_depth, 4 - c.completed);
		report_row(c.id, failures);
		ut_override_clear(nvme_request_check_timeout);
		ut_override_clear(velk_get_ticks);
		poll_free();
	}
}

/* The walk over outstanding requests */

int g_iter_answers[TRACKERS];
struct nvme_request *g_iter_seen[TRACKERS];
int g_iter_calls;
int g_iter_completes; /* the visit that ends its own request, or -1 */

int iter_fn(struct nvme_request *req, void *arg)
{
	VELK_UT_FATAL_CHECK(g_iter_calls < TRACKERS);
	CU_ASSERT(arg == &g_iter_calls);
	g_iter_seen[g_iter_calls] = req;
	if (g_iter_calls == g_iter_completes) {
		nvme_pcie_qpair_manual_complete_tracker(g_fx.qpair, &g_fx.pqpair->tr[req->cmd.cid],
							VELK_NVME_SCT_GENERIC,
							VELK_NVME_SC_ABORTED_BY_REQUEST, 1, false);
	}
	return g_iter_answers[g_iter_calls++];
}

/* Oldest first, up to the first non-zero answer, which is returned. A
 * request the callback ends does not end the walk: with every tracker
 * busy, a walk that took the successor after the callback would follow
 * the freed tracker onto the empty free list and stop there. */
void test_iterate_requests(void)
{
	const struct {
		const char *id;
		int outstanding;
		int answers[4];
		int completes;
		int rc;
		int calls;
	} cases[] = {
		{"third answers 7", 4, {0, 0, 7, 0}, -1, 7, 3},
		{"all zero", 4, {0, 0, 0, 0}, -1, 0, 4},
		{"first negative", 4, {-5, 0, 0, 0}, -1, -5, 1},
		{"none outstanding", 0, {1, 0, 0, 0}, -1, 0, 0},
		{"second ends itself", TRACKERS, {0, 0, 0, 0}, 1, 0, TRACKERS},
	};

	for (const auto &c : cases) {
		unsigned int failures = CU_get_number_of_failures();
		const int ended = c.completes >= 0 ? 1 : 0;

		poll_ready(1);
		submit(c.outstanding);
		std::fill(std::begin(g_iter_answers), std::end(g_iter_answers), 0);
		std::copy(std::begin(c.answers), std::end(c.answers), g_iter_answers);
		g_iter_completes = c.completes;
		g_iter_calls = 0;

		int rc = nvme_pcie_qpair_iterate_requests(g_fx.qpair, iter_fn, &g_iter_calls);
		CU_ASSERT_EQUAL(rc, c.rc);
		CU_ASSERT_EQUAL(g_iter_calls, c.calls);
		for (int i = 0; i < g_iter_calls; i++) {
			CU_ASSERT(g_iter_seen[i] == &g_reqs[i]);
		}
		CU_ASSERT_EQUAL(g_nseen, ended);
		if (ended) {
			CU_ASSERT(seen_in_order({c.completes}));
		}
		CU_ASSERT_EQUAL(g_fx.qpair->queue_depth, c.outstanding - ended);
		report_row(c.id, failures);
		poll_free();
	}
}

} // namespace

int main(int argc, char **argv)
{
	return fixture_main(argc, argv, "nvme_pcie_poll",
			    {
				    FIXTURE_TEST(test_poll_empty),
				    FIXTURE_TEST(test_poll_limit),
				    FIXTURE_TEST(test_poll_wrap),
				    FIXTURE_TEST(test_poll_delayed_doorbell),
				    FIXTURE_TEST(test_poll_state),
				    FIXTURE_TEST(test_poll_unmapped_cid),
				    FIXTURE_TEST(test_poll_error_printed),
				    FIXTURE_TEST(test_poll_bad_vtophys),
				    FIXTURE_TEST(test_poll_admin_lock),
				    FIXTURE_TEST(test_poll_parked_admin),
				    FIXTURE_TEST(test_poll_parked_admin_faults),
				    FIXTURE_TEST(test_poll_disconnecting),
				    FIXTURE_TEST(test_poll_timeout),
				    FIXTURE_TEST(test_iterate_requests),
			    });
}
