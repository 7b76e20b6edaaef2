/* Transport paths the suite does not reach: tracker completion. */
#include "test/nvme/nvme_pcie_fixture.h"

#include <unistd.h>

#include <cstdio>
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
			    });
}
