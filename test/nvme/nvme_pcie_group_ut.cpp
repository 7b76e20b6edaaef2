/* Poll groups and their statistics, and the transport's registration: the
 * operations table, its small operations and the start-up order. */
#include "test/nvme/nvme_pcie_fixture.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace {

/* Start-up: each observer runs between two registration steps. */
struct startup_seen {
	bool group_at_transport;  /* tracepoint group linked right after the transport */
	bool group_before_flags;  /* ... and before the log flags */
	bool flag_before_flags;   /* "nvme" registered before the log-flag step */
	bool flag_after_flags;
};

startup_seen g_startup;

bool nvme_flag_registered(void)
{
	for (struct velk_log_flag *f = velk_log_get_first_flag(); f != NULL;
	     f = velk_log_get_next_flag(f)) {
		if (f == &VELK_LOG_nvme) {
			return true;
		}
	}
	return false;
}

bool group_registered(void)
{
	return velk_trace_get_first_register_fn() == &reg_nvme_pcie;
}

__attribute__((constructor(VELK_INIT_PRIO_TRANSPORT + 1))) void observe_after_transport(void)
{
	g_startup.group_at_transport = group_registered();
}

__attribute__((constructor(VELK_INIT_PRIO_LOG_FLAG - 1))) void observe_before_flags(void)
{
	g_startup.group_before_flags = group_registered();
	g_startup.flag_before_flags = nvme_flag_registered();
}

__attribute__((constructor)) void observe_after_flags(void)
{
	g_startup.flag_after_flags = nvme_flag_registered();
}

void test_startup_order(void)
{
	CU_ASSERT_FALSE(g_startup.group_at_transport);
	CU_ASSERT_TRUE(g_startup.group_before_flags);
	CU_ASSERT_FALSE(g_startup.flag_before_flags);
	CU_ASSERT_TRUE(g_startup.flag_after_flags);
}

struct nvme_pcie_poll_group *pgroup(struct velk_nvme_transport_poll_group *tgroup)
{
	return (struct nvme_pcie_poll_group *)tgroup;
}

bool stat_zero(const struct velk_nvme_pcie_stat &s)
{
	static const struct velk_nvme_pcie_stat zero = {};

	return memcmp(&s, &zero, sizeof(s)) == 0;
}

bool stat_equal(const struct velk_nvme_pcie_stat &a, const struct velk_nvme_pcie_stat &b)
{
	return memcmp(&a, &b, sizeof(a)) == 0;
}

void test_group_create(void)
{
	static const struct {
		const char *id;
		bool calloc_fails;
	} cases[] = {
		{"allocated", false},
		{"calloc null", true},
	};

	for (const auto &c : cases) {
		log_capture_reset();
		if (c.calloc_fails) {
			ut_override_set(calloc, NULL);
		}
		struct velk_nvme_transport_poll_group *tgroup = nvme_pcie_poll_group_create();
		ut_override_clear(calloc);

		if (c.calloc_fails) {
			CHECK_ROW(c.id, tgroup == NULL);
			CHECK_ROW(c.id, logged_once("Unable to allocate poll group.\n"));
			continue;
		}
		VELK_UT_FATAL_CHECK(tgroup != NULL);
		CHECK_ROW(c.id, (void *)tgroup == (void *)pgroup(tgroup));
		CHECK_ROW(c.id, stat_zero(pgroup(tgroup)->stats));
		CHECK_ROW(c.id, STAILQ_EMPTY(&tgroup->connected_qpairs));
		CHECK_ROW(c.id, g_log_capture.calls == 0);
		CHECK_ROW(c.id, nvme_pcie_poll_group_destroy(tgroup) == 0);
	}
}

/* An I/O queue pair of the fixture's controller counting into stat, its
 * completion doorbell in host memory. */
void group_qpair(struct velk_nvme_pcie_stat *stat, bool shared)
{
	fixture_ctrlr();
	fixture_qpair(1, 16);
	g_fx.pqpair->stat = stat;
	g_fx.pqpair->shared_stats = shared;
	g_fx.pqpair->cq_hdbl = &g_fx.doorbells[3];
}

void test_group_noops(void)
{
	struct velk_nvme_transport_poll_group *tgroup = nvme_pcie_poll_group_create();

	VELK_UT_FATAL_CHECK(tgroup != NULL);
	group_qpair(&g_fx.stat, false);
	struct velk_nvme_pcie_stat *before = g_fx.pqpair->stat;

	CU_ASSERT_EQUAL(nvme_pcie_poll_group_add(tgroup, g_fx.qpair), 0);
	CU_ASSERT_EQUAL(nvme_pcie_poll_group_connect_qpair(g_fx.qpair), 0);
	CU_ASSERT_EQUAL(nvme_pcie_poll_group_disconnect_qpair(g_fx.qpair), 0);
	CU_ASSERT(g_fx.pqpair->stat == before);
	CU_ASSERT_FALSE(g_fx.pqpair->shared_stats);
	fixture_qpair_free();
	CU_ASSERT_EQUAL(nvme_pcie_poll_group_destroy(tgroup), 0);
}

/* Removal from whatever the queue pair counted into; the own record must
 * be freed (the leak checkers see it otherwise), a shared one must not. */
void test_group_remove(void)
{
	enum from { OWN, GROUP, DUMMY };
	static const struct {
		const char *id;
		from was;
	} cases[] = {
		{"own record", OWN},
		{"group record", GROUP},
		{"already dummy", DUMMY},
	};

	for (const auto &c : cases) {
		struct velk_nvme_transport_poll_group *tgroup = nvme_pcie_poll_group_create();

		VELK_UT_FATAL_CHECK(tgroup != NULL);
		switch (c.was) {
		case OWN:
			group_qpair((struct velk_nvme_pcie_stat *)calloc(1, sizeof(struct velk_nvme_pcie_stat)),
				    false);
			break;
		case GROUP:
			group_qpair(&pgroup(tgroup)->stats, true);
			break;
		case DUMMY:
			group_qpair(&g_dummy_stat, true);
			break;
		}
		uint64_t dummy_before = g_dummy_stat.cq_mmio_doorbell_updates;

		CHECK_ROW(c.id, nvme_pcie_poll_group_remove(tgroup, g_fx.qpair) == 0);
		CHECK_ROW(c.id, g_fx.pqpair->stat == &g_dummy_stat);
		CHECK_ROW(c.id, g_fx.pqpair->shared_stats);

		g_fx.pqpair->cq_head = 5;
		nvme_pcie_qpair_ring_cq_doorbell(g_fx.qpair);
		CHECK_ROW(c.id, g_fx.doorbells[3] == 5);
		CHECK_ROW(c.id, g_dummy_stat.cq_mmio_doorbell_updates == dummy_before + 1);
		CHECK_ROW(c.id, stat_zero(pgroup(tgroup)->stats));

		fixture_qpair_free();
		CHECK_ROW(c.id, nvme_pcie_poll_group_destroy(tgroup) == 0);
	}
}

/* The pass's queue pairs: disconnected ones first in the array. */
constexpr int MAXQ = 4;
struct velk_nvme_qpair g_disc[MAXQ];
struct velk_nvme_qpair g_conn[MAXQ];
struct velk_nvme_poll_group g_user_group;

struct report {
	struct velk_nvme_qpair *qpair;
	void *ctx;
	int polls_left; /* answers not yet taken when the report was made */
};

struct report g_reports[2 * MAXQ];
int g_nreports;
bool g_unlink;
struct velk_nvme_transport_poll_group *g_tgroup;

int polls_left(void)
{
	return (int)queued(ut_mqh_velk_nvme_qpair_process_completions);
}

/* The driver core's reaction may take the queue pair out of its list; a
 * cleared link makes a pass that reads it afterwards stop early. */
void record_disconnected(struct velk_nvme_qpair *qpair, void *ctx)
{
	VELK_UT_FATAL_CHECK(g_nreports < (int)(sizeof(g_reports) / sizeof(g_reports[0])));
	g_reports[g_nreports++] = {qpair, ctx, polls_left()};
	if (g_unlink) {
		if (qpair >= g_disc && qpair < g_disc + MAXQ) {
			STAILQ_REMOVE(&g_tgroup->disconnected_qpairs, qpair, velk_nvme_qpair,
				      poll_group_stailq);
		} else {
			STAILQ_REMOVE(&g_tgroup->connected_qpairs, qpair, velk_nvme_qpair,
				      poll_group_stailq);
		}
		qpair->poll_group_stailq.stqe_next = NULL;
	}
}

void test_group_pass(void)
{
	/* Reports name queue pairs: 0.. disconnected, 10.. connected. */
	static const struct {
		const char *id;
		int ndisc;
		std::initializer_list<int32_t> answers;
		bool unlink;
		bool untied; /* not yet tied to a user poll group */
		int64_t rc;
		std::initializer_list<int> reported;
	} cases[] = {
		{"empty", 0, {}, false, false, 0, {}},
		{"empty, untied", 0, {}, false, true, 0, {}},
		{"3 and 5", 0, {3, 5}, false, false, 8, {}},
		{"-1 and 5", 0, {-1, 5}, false, false, -ENXIO, {10}},
		{"5 and -1", 0, {5, -1}, false, false, -ENXIO, {11}},
		{"-1, 5, -2", 0, {-1, 5, -2}, false, false, -ENXIO, {10, 12}},
		{"past 32 bits", 0, {INT32_MAX, INT32_MAX, 2}, false, false, 2LL * INT32_MAX + 2, {}},
		{"disconnected first", 2, {3}, false, false, 3, {0, 1}},
		{"unlinked in callback", 2, {-1, 4}, true, false, -ENXIO, {0, 1, 10}},
	};

	for (const auto &c : cases) {
		struct velk_nvme_transport_poll_group *tgroup = nvme_pcie_poll_group_create();

		VELK_UT_FATAL_CHECK(tgroup != NULL);
		memset(g_disc, 0, sizeof(g_disc));
		memset(g_conn, 0, sizeof(g_conn));
		g_user_group = {};
		g_user_group.ctx = &g_user_group;
		tgroup->group = c.untied ? NULL : &g_user_group;
		STAILQ_INIT(&tgroup->connected_qpairs);
		STAILQ_INIT(&tgroup->disconnected_qpairs);
		for (int i = 0; i < c.ndisc; i++) {
			STAILQ_INSERT_TAIL(&tgroup->disconnected_qpairs, &g_disc[i], poll_group_stailq);
		}
		int nconn = 0;
		for (int32_t a : c.answers) {
			STAILQ_INSERT_TAIL(&tgroup->connected_qpairs, &g_conn[nconn], poll_group_stailq);
			nconn++;
			ut_override_queue(velk_nvme_qpair_process_completions, a);
		}
		/* A poll beyond the queued answers fails the row. */
		ut_override_set(velk_nvme_qpair_process_completions, -1000);
		g_nreports = 0;
		g_unlink = c.unlink;
		g_tgroup = tgroup;

		int64_t rc = nvme_pcie_poll_group_process_completions(tgroup, 7, record_disconnected);

		CHECK_ROW(c.id, rc == c.rc);
		CHECK_ROW(c.id, polls_left() == 0);
		CHECK_ROW(c.id, g_nreports == (int)c.reported.size());
		int i = 0;
		for (int r : c.reported) {
			if (i >= g_nreports) {
				break;
			}
			struct velk_nvme_qpair *want = r >= 10 ? &g_conn[r - 10] : &g_disc[r];
			CHECK_ROW(c.id, g_reports[i].qpair == want);
			CHECK_ROW(c.id, g_reports[i].ctx == &g_user_group);
			/* every disconnected one before the first poll */
			CHECK_ROW(c.id, r >= 10 || g_reports[i].polls_left == nconn);
			i++;
		}
		fixture_stub_reset(velk_nvme_qpair_process_completions, 0);
		STAILQ_INIT(&tgroup->connected_qpairs);
		STAILQ_INIT(&tgroup->disconnected_qpairs);
		CHECK_ROW(c.id, nvme_pcie_poll_group_destroy(tgroup) == 0);
	}
}

void test_group_destroy(void)
{
	static const struct {
		const char *id;
		bool connected;
		bool disconnected;
		int rc;
	} cases[] = {
		{"empty", false, false, 0},
		{"connected", true, false, -EBUSY},
		{"disconnected", false, true, -EBUSY},
		{"both", true, true, -EBUSY},
	};

	for (const auto &c : cases) {
		struct velk_nvme_transport_poll_group *tgroup = nvme_pcie_poll_group_create();
		struct velk_nvme_qpair qpairs[2] = {};

		VELK_UT_FATAL_CHECK(tgroup != NULL);
		STAILQ_INIT(&tgroup->connected_qpairs);
		STAILQ_INIT(&tgroup->disconnected_qpairs);
		if (c.connected) {
			STAILQ_INSERT_TAIL(&tgroup->connected_qpairs, &qpairs[0], poll_group_stailq);
		}
		if (c.disconnected) {
			STAILQ_INSERT_TAIL(&tgroup->disconnected_qpairs, &qpairs[1], poll_group_stailq);
		}
		pgroup(tgroup)->stats.polls = 9;
		log_capture_reset();

		int rc = nvme_pcie_poll_group_destroy(tgroup);

		CHECK_ROW(c.id, rc == c.rc);
		CHECK_ROW(c.id, g_log_capture.calls == 0);
		if (rc == 0) {
			continue;
		}
		/* still usable, and gone once empty */
		CHECK_ROW(c.id, pgroup(tgroup)->stats.polls == 9);
		STAILQ_INIT(&tgroup->connected_qpairs);
		STAILQ_INIT(&tgroup->disconnected_qpairs);
		CHECK_ROW(c.id, nvme_pcie_poll_group_destroy(tgroup) == 0);
	}
}

void test_group_stats(void)
{
	static const struct {
		const char *id;
		bool null_group;
		bool null_out;
		bool calloc_fails;
		int rc;
		const char *log;
	} cases[] = {
		{"snapshot", false, false, false, 0, NULL},
		{"null group", true, false, false, -EINVAL, "Invalid stats or group pointer\n"},
		{"null out", false, true, false, -EINVAL, "Invalid stats or group pointer\n"},
		{"calloc null", false, false, true, -ENOMEM, "Can't allocate memory for stats\n"},
	};
	static const struct velk_nvme_pcie_stat counts = {1, 2, 3, 4, 5, 6, 7, 8, 9};

	for (const auto &c : cases) {
		struct velk_nvme_transport_poll_group *tgroup = nvme_pcie_poll_group_create();
		struct velk_nvme_transport_poll_group_stat untouched = {};
		struct velk_nvme_transport_poll_group_stat *snap = &untouched;

		VELK_UT_FATAL_CHECK(tgroup != NULL);
		pgroup(tgroup)->stats = counts;
		log_capture_reset();
		if (c.calloc_fails) {
			ut_override_set(calloc, NULL);
		}
		int rc = nvme_pcie_poll_group_get_stats(c.null_group ? NULL : tgroup,
							c.null_out ? NULL : &snap);
		ut_override_clear(calloc);

		CHECK_ROW(c.id, rc == c.rc);
		if (rc != 0) {
			CHECK_ROW(c.id, snap == &untouched);
			CHECK_ROW(c.id, logged_once(c.log));
		} else {
			CHECK_ROW(c.id, snap != &untouched && snap != NULL);
			CHECK_ROW(c.id, g_log_capture.calls == 0);
			CHECK_ROW(c.id, snap->trtype == 256);
			CHECK_ROW(c.id, stat_equal(snap->pcie, counts));
			/* a copy: later counting leaves it alone */
			pgroup(tgroup)->stats.completions += 100;
			CHECK_ROW(c.id, snap->pcie.completions == counts.completions);
			nvme_pcie_poll_group_free_stats(tgroup, snap);
		}
		CHECK_ROW(c.id, nvme_pcie_poll_group_destroy(tgroup) == 0);
	}
}

using any_fn = void (*)(void);

template <typename F> any_fn as_any(F f)
{
	return reinterpret_cast<any_fn>(f);
}

void test_ops_table(void)
{
	using ops = struct velk_nvme_transport_ops;
	struct slot {
		const char *id;
		size_t offset;
		any_fn got;
		any_fn want; /* NULL: not offered */
	};
#define SLOT(member, fn) slot{#member, offsetof(ops, member), as_any(pcie_ops.member), as_any(fn)}
#define NO_SLOT(member) slot{#member, offsetof(ops, member), as_any(pcie_ops.member), NULL}
	const slot slots[] = {
		SLOT(ctrlr_construct, nvme_pcie_ctrlr_construct),
		SLOT(ctrlr_scan, nvme_pcie_ctrlr_scan),
		SLOT(ctrlr_destruct, nvme_pcie_ctrlr_destruct),
		SLOT(ctrlr_enable, nvme_pcie_ctrlr_enable),
		SLOT(ctrlr_set_reg_4, nvme_pcie_ctrlr_set_reg_4),
		SLOT(ctrlr_set_reg_8, nvme_pcie_ctrlr_set_reg_8),
		SLOT(ctrlr_get_reg_4, nvme_pcie_ctrlr_get_reg_4),
		SLOT(ctrlr_get_reg_8, nvme_pcie_ctrlr_get_reg_8),
		NO_SLOT(ctrlr_set_reg_4_async),
		NO_SLOT(ctrlr_set_reg_8_async),
		NO_SLOT(ctrlr_get_reg_4_async),
		NO_SLOT(ctrlr_get_reg_8_async),
		SLOT(ctrlr_get_max_xfer_size, nvme_pcie_ctrlr_get_max_xfer_size),
		SLOT(ctrlr_get_max_sges, nvme_pcie_ctrlr_get_max_sges),
		SLOT(ctrlr_reserve_cmb, nvme_pcie_ctrlr_reserve_cmb),
		SLOT(ctrlr_map_cmb, nvme_pcie_ctrlr_map_io_cmb),
		SLOT(ctrlr_unmap_cmb, nvme_pcie_ctrlr_unmap_io_cmb),
		SLOT(ctrlr_enable_pmr, nvme_pcie_ctrlr_enable_pmr),
		SLOT(ctrlr_disable_pmr, nvme_pcie_ctrlr_disable_pmr),
		SLOT(ctrlr_map_pmr, nvme_pcie_ctrlr_map_io_pmr),
		SLOT(ctrlr_unmap_pmr, nvme_pcie_ctrlr_unmap_io_pmr),
		SLOT(ctrlr_create_io_qpair, nvme_pcie_ctrlr_create_io_qpair),
		SLOT(ctrlr_delete_io_qpair, nvme_pcie_ctrlr_delete_io_qpair),
		SLOT(ctrlr_connect_qpair, nvme_pcie_ctrlr_connect_qpair),
		SLOT(ctrlr_disconnect_qpair, nvme_pcie_ctrlr_disconnect_qpair),
		SLOT(qpair_abort_reqs, nvme_pcie_qpair_abort_reqs),
		SLOT(qpair_reset, nvme_pcie_qpair_reset),
		SLOT(qpair_submit_request, nvme_pcie_qpair_submit_request),
		SLOT(qpair_process_completions, nvme_pcie_qpair_process_completions),
		SLOT(qpair_iterate_requests, nvme_pcie_qpair_iterate_requests),
		SLOT(admin_qpair_abort_aers, nvme_pcie_admin_qpair_abort_aers),
		SLOT(poll_group_create, nvme_pcie_poll_group_create),
		NO_SLOT(qpair_get_optimal_poll_group),
		SLOT(poll_group_add, nvme_pcie_poll_group_add),
		SLOT(poll_group_remove, nvme_pcie_poll_group_remove),
		SLOT(poll_group_connect_qpair, nvme_pcie_poll_group_connect_qpair),
		SLOT(poll_group_disconnect_qpair, nvme_pcie_poll_group_disconnect_qpair),
		SLOT(poll_group_process_completions, nvme_pcie_poll_group_process_completions),
		SLOT(poll_group_destroy, nvme_pcie_poll_group_destroy),
		SLOT(poll_group_get_stats, nvme_pcie_poll_group_get_stats),
		SLOT(poll_group_free_stats, nvme_pcie_poll_group_free_stats),
		NO_SLOT(ctrlr_get_memory_domains),
		NO_SLOT(ctrlr_ready),
		SLOT(ctrlr_get_registers, nvme_pcie_ctrlr_get_registers),
	};
#undef SLOT
#undef NO_SLOT

	CU_ASSERT_STRING_EQUAL(pcie_ops.name, "PCIE");
	CU_ASSERT_EQUAL(pcie_ops.type, 256);
	CU_ASSERT_EQUAL(sizeof(slots) / sizeof(slots[0]), 44);
	/* the slots in this order, one pointer each, nothing after them */
	size_t first = offsetof(ops, ctrlr_construct);
	size_t n = 0;
	for (const auto &s : slots) {
		CHECK_ROW(s.id, s.offset == first + n * sizeof(any_fn));
		CHECK_ROW(s.id, s.got == s.want);
		n++;
	}
	CU_ASSERT_EQUAL(sizeof(ops), first + n * sizeof(any_fn));
}

void test_pci_id_table(void)
{
	CU_ASSERT_EQUAL(sizeof(nvme_pci_driver_id) / sizeof(nvme_pci_driver_id[0]), 2);
	CU_ASSERT_EQUAL(nvme_pci_driver_id[0].class_id, 0x010802);
	CU_ASSERT_EQUAL(nvme_pci_driver_id[0].vendor_id, 0xFFFF);
	CU_ASSERT_EQUAL(nvme_pci_driver_id[0].device_id, 0xFFFF);
	CU_ASSERT_EQUAL(nvme_pci_driver_id[0].subvendor_id, 0xFFFF);
	CU_ASSERT_EQUAL(nvme_pci_driver_id[0].subdevice_id, 0xFFFF);

	static const struct velk_pci_id zero = {};
	CU_ASSERT(memcmp(&nvme_pci_driver_id[1], &zero, sizeof(zero)) == 0);
}

void test_ctrlr_limits(void)
{
	static const struct {
		const char *id;
		uint32_t page_size;
		uint32_t max_xfer;
	} cases[] = {
		{"4 KiB pages", 4096, 4096u * 503},
		{"64 KiB pages", 65536, 65536u * 503},
	};

	for (const auto &c : cases) {
		fixture_ctrlr();
		g_fx.pctrlr.ctrlr.page_size = c.page_size;
		volatile struct velk_nvme_registers regs = {};
		g_fx.pctrlr.regs = &regs;

		CHECK_ROW(c.id, pcie_ops.ctrlr_get_max_xfer_size(&g_fx.pctrlr.ctrlr) == c.max_xfer);
		CHECK_ROW(c.id, pcie_ops.ctrlr_get_max_sges(&g_fx.pctrlr.ctrlr) == 250);
		CHECK_ROW(c.id, pcie_ops.ctrlr_get_registers(&g_fx.pctrlr.ctrlr) == &regs);
	}
}

} // namespace

int main(int argc, char **argv)
{
	return fixture_main(argc, argv, "nvme_pcie_group",
			    {
				    FIXTURE_TEST(test_startup_order),
				    FIXTURE_TEST(test_group_create),
				    FIXTURE_TEST(test_group_noops),
				    FIXTURE_TEST(test_group_remove),
				    FIXTURE_TEST(test_group_pass),
				    FIXTURE_TEST(test_group_destroy),
				    FIXTURE_TEST(test_group_stats),
				    FIXTURE_TEST(test_ops_table),
				    FIXTURE_TEST(test_pci_id_table),
				    FIXTURE_TEST(test_ctrlr_limits),
			    });
}
