/* Transport paths the suite does not reach: controller construction,
 * enabling and teardown over a register record handed out as every BAR,
 * and discovery and hot plug beyond the suite's one pass. */
#include "test/nvme/nvme_pcie_fixture.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

/* Zeroed: no CMB, no PMR, CAP.DSTRD 0. */
volatile struct velk_nvme_registers g_regs;
static_assert(sizeof(g_regs) == 4104);
struct dev_mem_resource g_bar;
struct velk_nvme_transport_id g_trid;
struct velk_nvme_ctrlr_opts g_opts;

const char *const ADDR = "0000:05:00.0";

/* Every double construction reaches answers as by default, and its records
 * start empty. Fixed-value stubs keep a set value after a clear, so each
 * is set back. */
void ctrlr_fresh(void)
{
	memset((void *)&g_regs, 0, sizeof(g_regs));
	g_bar = {0xFC000000, sizeof(g_regs), (void *)&g_regs};
	g_trid = {};
	g_trid.trtype = VELK_NVME_TRANSPORT_PCIE;
	snprintf(g_trid.traddr, sizeof(g_trid.traddr), "%s", ADDR);
	g_opts = {};
	g_opts.num_io_queues = 7;
	g_opts.admin_queue_size = 32;
	g_sigset = true;

	fixture_stub_reset(velk_pci_device_claim, 0);
	fixture_stub_reset(nvme_ctrlr_construct, 0);
	fixture_stub_reset(nvme_ctrlr_get_cap, 0);
	fixture_stub_reset(nvme_ctrlr_add_process, 0);
	fixture_stub_reset(velk_pci_register_error_handler, 0);
	fixture_stub_reset(nvme_ctrlr_proc_get_devhandle, NULL);
	fixture_stub_reset(velk_process_is_primary, true);
	fixture_stub_reset(velk_pci_device_cfg_read16, 0);
	ut_override_clear(velk_pci_device_unmap_bar);
	ut_override_clear(velk_zmalloc);
	g_cfg_write16_calls = {};
	g_map_bar_calls = {};
	g_unmap_bar_calls = {};
	g_unclaim_calls = 0;
	g_detach_calls = 0;
	g_ctrlr_destruct_calls = 0;
	g_ut_zmalloc_num_calls = 0;
	g_ut_free_num_calls = 0;
	log_capture_reset();
}

struct velk_nvme_ctrlr *construct(void)
{
	return nvme_pcie_ctrlr_construct(&g_trid, &g_opts, &g_bar);
}

/* The windows' BARs; each maps the register record again, as every BAR
 * does. */
constexpr uint32_t CMB_BAR = 3;
constexpr uint32_t PMR_BAR = 4;

/* A CMB of one 4 KiB unit at the start of its BAR, and a PMR. */
void announce_windows(void)
{
	g_regs.cmbsz.bits.sz = 1;
	g_regs.cmbloc.bits.bir = CMB_BAR;
	g_regs.cap.bits.pmrs = 1;
	g_regs.pmrcap.bits.bir = PMR_BAR;
}

/* Construction */

void test_admin_queue_size(void)
{
	const struct {
		const char *id;
		uint16_t asked;
		uint16_t built;
	} cases[] = {
		{"0", 0, 256}, {"32", 32, 256}, {"256", 256, 256}, {"257", 257, 257}, {"4096", 4096, 4096},
		/* AQA cannot tell the device more */
		{"4097", 4097, 4096}, {"65535", 65535, 4096},
	};

	for (const auto &c : cases) {
		ctrlr_fresh();
		g_opts.admin_queue_size = c.asked;
		struct velk_nvme_ctrlr *ctrlr = construct();
		VELK_UT_FATAL_CHECK(ctrlr != NULL);
		struct nvme_pcie_ctrlr *pctrlr = nvme_pcie_ctrlr(ctrlr);

		CHECK_ROW(c.id, ctrlr->opts.admin_queue_size == c.built);
		CHECK_ROW(c.id, nvme_pcie_qpair(ctrlr->adminq)->num_entries == c.built);
		/* the rest of the options and the transport id copied whole */
		CHECK_ROW(c.id, ctrlr->opts.num_io_queues == 7);
		CHECK_ROW(c.id, strcmp(ctrlr->trid.traddr, ADDR) == 0);
		CHECK_ROW(c.id, pctrlr->devhandle == (struct velk_pci_device *)&g_bar);
		CHECK_ROW(c.id, pctrlr->regs == &g_regs && pctrlr->regs_size == sizeof(g_regs));
		CHECK_ROW(c.id, (volatile uint8_t *)pctrlr->doorbell_base ==
					(volatile uint8_t *)&g_regs + 0x1000);
		CHECK_ROW(c.id, pctrlr->doorbell_stride_u32 == 1);
		CHECK_ROW(c.id, g_ut_zmalloc_calls[0].size == sizeof(struct nvme_pcie_ctrlr) &&
					g_ut_zmalloc_calls[0].flags == VELK_MEM_SHARED);
		CHECK_ROW(c.id, logged(NULL));
		nvme_pcie_ctrlr_destruct(ctrlr);
	}
}

/* What each failure leaves: the record's memory is the test's, so that a
 * path that neither frees nor unclaims can be seen. */
void test_construct_failures(void)
{
	const struct {
		const char *id;
		int claim = 0;
		bool no_record = false;
		int core = 0;
		bool bar_null = false;
		bool windows = false;
		int cap = 0;
		bool no_adminq = false;
		int add_process = 0;
		bool built = false;
		int unclaims = 1;
		bool freed = true;     /* the record */
		int core_destructs = 0;
		int releases = 0; /* BAR 0 last */
		const char *log = NULL;
	} cases[] = {
		{.id = "claim -ENODEV", .claim = -ENODEV, .unclaims = 0, .freed = false,
		 .log = "could not claim device 0000:05:00.0 (No such device)\n"},
		{.id = "claim 1", .claim = 1, .built = true, .unclaims = 0, .freed = false},
		{.id = "no record", .no_record = true, .freed = false, .log = "could not allocate ctrlr\n"},
		{.id = "core construct", .core = -1},
		{.id = "bar without address", .bar_null = true,
		 .log = "nvme_pcicfg_map_bar failed with rc 0 or bar (nil)\n"},
		{.id = "cap", .cap = -1, .releases = 1, .log = "get_cap() failed\n"},
		{.id = "cap, cmb and pmr", .windows = true, .cap = -1, .releases = 3,
		 .log = "get_cap() failed\n"},
		{.id = "admin queue pair", .no_adminq = true, .unclaims = 0, .freed = false,
		 .core_destructs = 1},
		{.id = "add process", .add_process = -1, .unclaims = 0, .freed = false,
		 .core_destructs = 1},
	};

	for (const auto &c : cases) {
		ctrlr_fresh();
		void *record = NULL;
		VELK_UT_FATAL_CHECK(posix_memalign(&record, 64, sizeof(struct nvme_pcie_ctrlr)) == 0);
		memset(record, 0, sizeof(struct nvme_pcie_ctrlr));
		ut_override_queue(velk_zmalloc, c.no_record ? NULL : record);
		if (c.no_adminq) {
			ut_override_queue(velk_zmalloc, NULL);
		}
		ut_override_queue(velk_pci_device_claim, c.claim);
		ut_override_queue(nvme_ctrlr_construct, c.core);
		ut_override_queue(nvme_ctrlr_get_cap, c.cap);
		ut_override_queue(nvme_ctrlr_add_process, c.add_process);
		if (c.bar_null) {
			g_bar.addr = NULL;
		}
		if (c.windows) {
			announce_windows();
		}

		struct velk_nvme_ctrlr *ctrlr = construct();

		CHECK_ROW(c.id, ctrlr == (c.built ? (struct velk_nvme_ctrlr *)record : NULL));
		CHECK_ROW(c.id, g_unclaim_calls == c.unclaims);
		CHECK_ROW(c.id, g_ut_free_num_calls == (c.freed ? 1U : 0U));
		CHECK_ROW(c.id, !c.freed || g_ut_free_calls[0] == record);
		CHECK_ROW(c.id, g_ctrlr_destruct_calls == c.core_destructs);
		CHECK_ROW(c.id, g_unmap_bar_calls.calls == c.releases);
		CHECK_ROW(c.id, c.releases == 0 ||
					(g_unmap_bar_calls.bar == 0 && g_unmap_bar_calls.addr == &g_regs));
		CHECK_ROW(c.id, logged(c.log));
		if (!c.freed && g_ut_zmalloc_num_calls > 0 && !c.no_record) {
			/* what the core's teardown would do */
			nvme_pcie_ctrlr_destruct((struct velk_nvme_ctrlr *)record);
		} else if (!c.freed) {
			free(record);
		}
		ut_override_clear(velk_zmalloc);
		g_bar.addr = (void *)&g_regs;
	}
}

/* A failed read gives nothing to write back: writing a guess would clear
 * memory-space enable (0x0002). The read double never writes its value, so
 * a successful read leaves the zeroed word. */
void test_command_word(void)
{
	const struct {
		const char *id;
		int read_rc;
		int writes;
		uint16_t written;
	} cases[] = {
		{"read fails", -1, 0, 0},
		{"read succeeds", 0, 1, 0x0404},
	};

	for (const auto &c : cases) {
		ctrlr_fresh();
		ut_override_set(velk_pci_device_cfg_read16, c.read_rc);
		struct velk_nvme_ctrlr *ctrlr = construct();
		VELK_UT_FATAL_CHECK(ctrlr != NULL);

		CHECK_ROW(c.id, g_cfg_write16_calls.calls == c.writes);
		CHECK_ROW(c.id, c.writes == 0 || (g_cfg_write16_calls.value == c.written &&
						  g_cfg_write16_calls.offset == 4));
		nvme_pcie_ctrlr_destruct(ctrlr);
	}
	ctrlr_fresh();
}

/* Once per process, even when the registration failed. */
void test_error_handler_once(void)
{
	ctrlr_fresh();
	g_sigset = false;
	ut_override_queue(velk_pci_register_error_handler, -1);
	ut_override_queue(velk_pci_register_error_handler, -1);

	struct velk_nvme_ctrlr *first = construct();
	struct velk_nvme_ctrlr *second = construct();
	VELK_UT_FATAL_CHECK(first != NULL && second != NULL);

	CU_ASSERT(g_sigset);
	CU_ASSERT(queued(ut_mqh_velk_pci_register_error_handler) == 1);
	nvme_pcie_ctrlr_destruct(first);
	nvme_pcie_ctrlr_destruct(second);
	ctrlr_fresh();
}

void test_enable(void)
{
	const struct {
		const char *id;
		uint16_t entries;
		uint32_t aqa;
	} cases[] = {
		{"256", 256, 0x00FF00FF},
		{"4096", 4096, 0x0FFF0FFF},
	};

	for (const auto &c : cases) {
		ctrlr_fresh();
		g_opts.admin_queue_size = c.entries;
		struct velk_nvme_ctrlr *ctrlr = construct();
		VELK_UT_FATAL_CHECK(ctrlr != NULL);
		struct nvme_pcie_qpair *padminq = nvme_pcie_qpair(ctrlr->adminq);

		CHECK_ROW(c.id, nvme_pcie_ctrlr_enable(ctrlr) == 0);
		CHECK_ROW(c.id, g_regs.asq == padminq->cmd_bus_addr);
		CHECK_ROW(c.id, g_regs.acq == padminq->cpl_bus_addr);
		CHECK_ROW(c.id, g_regs.aqa.raw == c.aqa);
		/* nothing else: CC and the rest are the core's */
		CHECK_ROW(c.id, g_regs.cc.raw == 0 && g_regs.cap.raw == 0);
		nvme_pcie_ctrlr_destruct(ctrlr);
	}
}

/* Teardown */

void test_free_bars(void)
{
	const struct {
		const char *id;
		bool removed = false;
		bool primary = true;
		bool regs = true;
		bool pmr = false;
		bool cmb = false;
		int unmap_rc = 0;
		int rc = 0;
		int releases = 0;
		int last_bar = 0;
		const char *log = NULL;
	} cases[] = {
		{.id = "primary", .releases = 1},
		{.id = "primary, pmr", .pmr = true, .releases = 2},
		{.id = "removed", .removed = true, .pmr = true},
		{.id = "secondary", .primary = false, .pmr = true, .releases = 1, .last_bar = 2},
		{.id = "no regs", .regs = false},
		{.id = "bar 0 fails", .unmap_rc = -ENXIO, .rc = -ENXIO, .releases = 1},
		{.id = "pmr fails", .pmr = true, .unmap_rc = -ENXIO, .rc = -1, .releases = 1,
		 .last_bar = 2, .log = "nvme_ctrlr_unmap_pmr failed with error code -6\n"},
		{.id = "primary, cmb", .cmb = true, .releases = 2},
		{.id = "secondary, cmb", .primary = false, .cmb = true, .releases = 1,
		 .last_bar = CMB_BAR},
		{.id = "cmb fails", .cmb = true, .unmap_rc = -ENXIO, .rc = -1, .releases = 1,
		 .last_bar = CMB_BAR, .log = "nvme_ctrlr_unmap_cmb failed with error code -6\n"},
	};

	for (const auto &c : cases) {
		ctrlr_fresh();
		fixture_ctrlr();
		struct nvme_pcie_ctrlr *pctrlr = &g_fx.pctrlr;
		pctrlr->devhandle = (struct velk_pci_device *)&g_bar;
		pctrlr->regs = c.regs ? &g_regs : NULL;
		pctrlr->ctrlr.is_removed = c.removed;
		if (c.pmr) {
			g_regs.pmrcap.bits.bir = 2;
			pctrlr->pmr.bar_va = (void *)0x7f7c00e00000;
		}
		if (c.cmb) {
			g_regs.cmbloc.bits.bir = CMB_BAR;
			pctrlr->cmb.bar_va = (void *)0x7f7c01000000;
		}
		ut_override_set(velk_process_is_primary, c.primary);
		ut_override_set(velk_pci_device_unmap_bar, c.unmap_rc);

		CHECK_ROW(c.id, nvme_pcie_ctrlr_free_bars(pctrlr) == c.rc);
		CHECK_ROW(c.id, g_unmap_bar_calls.calls == c.releases);
		CHECK_ROW(c.id, c.releases == 0 || g_unmap_bar_calls.bar == (uint32_t)c.last_bar);
		CHECK_ROW(c.id, logged(c.log));
	}
	ctrlr_fresh();
}

/* Everything construction allocated comes back, the record last. */
void test_destruct(void)
{
	const struct {
		const char *id;
		bool devhandle;
		int lets_go; /* unclaim and detach each */
		bool windows;
		int bars; /* mapped, then released */
	} cases[] = {
		{"devhandle", true, 1, false, 1},
		{"no devhandle", false, 0, false, 1},
		{"cmb and pmr", true, 1, true, 3},
	};

	for (const auto &c : cases) {
		ctrlr_fresh();
		if (c.windows) {
			announce_windows();
		}
		struct velk_nvme_ctrlr *ctrlr = construct();
		VELK_UT_FATAL_CHECK(ctrlr != NULL);
		struct nvme_pcie_ctrlr *pctrlr = nvme_pcie_ctrlr(ctrlr);
		void *window = c.windows ? (void *)&g_regs : NULL;
		CHECK_ROW(c.id, g_map_bar_calls.calls == c.bars);
		CHECK_ROW(c.id, pctrlr->cmb.bar_va == window && pctrlr->pmr.bar_va == window);
		size_t allocated = g_ut_zmalloc_num_calls;
		ut_override_set(nvme_ctrlr_proc_get_devhandle,
				c.devhandle ? (struct velk_pci_device *)&g_bar : NULL);

		CHECK_ROW(c.id, nvme_pcie_ctrlr_destruct(ctrlr) == 0);
		CHECK_ROW(c.id, g_ut_free_num_calls >= allocated && g_ut_free_num_calls > 0 &&
					g_ut_free_calls[g_ut_free_num_calls - 1] == ctrlr);
		CHECK_ROW(c.id, g_unmap_bar_calls.calls == c.bars && g_unmap_bar_calls.bar == 0 &&
					g_unmap_bar_calls.addr == &g_regs);
		CHECK_ROW(c.id, g_unclaim_calls == c.lets_go && g_detach_calls == c.lets_go);
	}
	ctrlr_fresh();
}

/* Hot plug. The caller of a pass or a scan holds the driver lock. */

struct nvme_driver g_driver;
struct velk_event_entry g_entry;
struct velk_nvme_probe_ctx g_probe_ctx;
struct nvme_pcie_ctrlr g_hp[2];
int g_hp_dev[2]; /* their device handles, only compared */

void hp_fresh(void)
{
	ctrlr_fresh();
	memset(&g_driver, 0, sizeof(g_driver));
	pthread_mutex_init(&g_driver.lock, NULL);
	TAILQ_INIT(&g_driver.shared_attached_ctrlrs);
	g_driver.hotplug_fd = 5;
	g_velk_nvme_driver = &g_driver;
	pthread_mutex_lock(&g_driver.lock);
	memset(&g_hp, 0, sizeof(g_hp));
	for (int i = 0; i < 2; i++) {
		g_hp[i].ctrlr.trid.trtype = VELK_NVME_TRANSPORT_PCIE;
		g_hp[i].devhandle = (struct velk_pci_device *)&g_hp_dev[i];
		pthread_mutex_init(&g_hp[i].ctrlr.ctrlr_lock, NULL);
	}
	g_is_removed_calls = {};
	g_lookup_calls = {};
	g_allow_calls = {};
	g_ctrlr_fail_calls = {};
	g_probe_ctx = {};
	g_entry = {};
	g_device_allowed = false;
	velk_nvme_pcie_set_hotplug_filter(NULL);
}

void hp_done(void)
{
	pthread_mutex_unlock(&g_driver.lock);
	pthread_mutex_destroy(&g_driver.lock);
	for (auto &p : g_hp) {
		pthread_mutex_destroy(&p.ctrlr.ctrlr_lock);
	}
	g_velk_nvme_driver = NULL;
	/* nothing queued may point into a test's records */
	STAILQ_INIT(&g_events);
	velk_nvme_pcie_set_hotplug_filter(NULL);
	fixture_stub_reset(nvme_get_ctrlr_by_trid_unsafe, NULL);
	fixture_stub_reset(velk_pci_device_is_removed, false);
	ut_velk_pci_device_get_addr = {};
	ut_override_clear(velk_pci_device_get_addr);
	ut_override_clear(velk_pci_enumerate);
	ut_override_clear(velk_pci_device_attach);
	ut_override_clear(nvme_ctrlr_probe);
	ctrlr_fresh();
}

void queue_event(enum velk_pci_event_type action, struct velk_event_entry *entry = &g_entry,
		 const char *addr = ADDR)
{
	entry->event.action = action;
	velk_pci_addr_parse(&entry->event.traddr, addr);
	VELK_UT_FATAL_CHECK(ut_event_append(entry) == 0);
}

void attach(struct nvme_pcie_ctrlr *pctrlr)
{
	TAILQ_INSERT_TAIL(&g_driver.shared_attached_ctrlrs, &pctrlr->ctrlr, tailq);
}

int g_filter_calls;
struct velk_pci_addr g_filter_addr;

bool filter_no(const struct velk_pci_addr *addr)
{
	g_filter_calls++;
	g_filter_addr = *addr;
	return false;
}

bool filter_yes(const struct velk_pci_addr *addr)
{
	filter_no(addr);
	return true;
}

void test_added_device(void)
{
	const struct {
		const char *id;
		velk_nvme_pcie_hotplug_filter_cb filter;
		bool primary;
		bool allowed;
		int filter_calls;
	} cases[] = {
		{"no filter", NULL, true, true, 0},
		{"filter false", filter_no, true, false, 1},
		{"filter true", filter_yes, true, true, 1},
		{"secondary", filter_yes, false, false, 0},
	};

	for (const auto &c : cases) {
		hp_fresh();
		g_filter_calls = 0;
		g_filter_addr = {};
		velk_nvme_pcie_set_hotplug_filter(c.filter);
		ut_override_set(velk_process_is_primary, c.primary);
		queue_event(VELK_UEVENT_ADD);

		CHECK_ROW(c.id, _nvme_pcie_hotplug_monitor(&g_probe_ctx) == 0);
		CHECK_ROW(c.id, STAILQ_EMPTY(&g_events));
		CHECK_ROW(c.id, g_device_allowed == c.allowed);
		CHECK_ROW(c.id, g_filter_calls == c.filter_calls);
		CHECK_ROW(c.id, c.filter_calls == 0 ||
					velk_pci_addr_compare(&g_filter_addr, &g_entry.event.traddr) == 0);
		CHECK_ROW(c.id, g_allow_calls.calls == (c.allowed ? 1 : 0));
		CHECK_ROW(c.id, !c.allowed || velk_pci_addr_compare(&g_allow_calls.addr,
								     &g_entry.event.traddr) == 0);
		hp_done();
	}
}

int g_remove_calls;
void *g_remove_ctx[4];
bool g_remove_driver_lock_free;
bool g_remove_ctrlr_lock_free;
bool g_remove_frees;

/* Unlinks its controller, as an owner that detaches it would; one that
 * frees it leaves no successor to be read through its link. */
void remove_cb(void *cb_ctx, struct velk_nvme_ctrlr *ctrlr)
{
	if (g_remove_calls < 4) {
		g_remove_ctx[g_remove_calls] = cb_ctx;
	}
	g_remove_calls++;
	g_remove_driver_lock_free = pthread_mutex_trylock(&g_driver.lock) == 0;
	if (g_remove_driver_lock_free) {
		pthread_mutex_unlock(&g_driver.lock);
	}
	g_remove_ctrlr_lock_free = pthread_mutex_trylock(&ctrlr->ctrlr_lock) == 0;
	if (g_remove_ctrlr_lock_free) {
		pthread_mutex_unlock(&ctrlr->ctrlr_lock);
	}
	TAILQ_REMOVE(&g_driver.shared_attached_ctrlrs, ctrlr, tailq);
	if (g_remove_frees) {
		memset(&ctrlr->tailq, 0, sizeof(ctrlr->tailq));
	}
}

/* A removal, by its event or by the sweep, in either process; the callback
 * gets the controller's own context, not the probe's. */
void test_removed_device(void)
{
	const struct {
		const char *id;
		bool by_event;
		bool primary;
		int hotplug_fd;
		int attached; /* controllers on the list, each reported removed */
		int rc;
		bool queued_after; /* the event was not read */
		bool failed_before = false; /* by an earlier pass */
		bool frees = false;         /* the callback frees its controller */
	} cases[] = {
		{"event", true, true, 5, 0, 0, false},
		{"event, fd 0", true, true, 0, 0, 0, false},
		{"event, secondary", true, false, 5, 0, 0, false},
		{"sweep, one", false, true, 5, 1, 1, false},
		{"sweep, two unlinked", false, true, 5, 2, 1, false},
		{"sweep, fd -1", false, true, -1, 1, 1, true},
		{"sweep, failed before", false, true, 5, 1, 1, false, true},
		{"sweep, two freed", false, true, 5, 2, 1, false, false, true},
	};
	int probe_ctx_cb;
	int own_ctx[2];

	for (const auto &c : cases) {
		hp_fresh();
		g_remove_calls = 0;
		g_remove_driver_lock_free = g_remove_ctrlr_lock_free = false;
		g_remove_frees = c.frees;
		g_driver.hotplug_fd = c.hotplug_fd;
		g_probe_ctx.cb_ctx = &probe_ctx_cb;
		ut_override_set(velk_process_is_primary, c.primary);
		for (int i = 0; i < 2; i++) {
			g_hp[i].ctrlr.remove_cb = remove_cb;
			g_hp[i].ctrlr.cb_ctx = &own_ctx[i];
			g_hp[i].ctrlr.is_failed = g_hp[i].ctrlr.is_removed = c.failed_before;
		}
		if (c.by_event || c.queued_after) {
			queue_event(VELK_UEVENT_REMOVE);
		}
		if (c.by_event) {
			ut_override_set(nvme_get_ctrlr_by_trid_unsafe, &g_hp[0].ctrlr);
			attach(&g_hp[0]);
		}
		for (int i = 0; i < c.attached; i++) {
			attach(&g_hp[i]);
		}
		ut_override_set(velk_pci_device_is_removed, c.attached > 0);
		int expect_calls = c.by_event ? 1 : c.attached;

		CHECK_ROW(c.id, _nvme_pcie_hotplug_monitor(&g_probe_ctx) == c.rc);
		CHECK_ROW(c.id, STAILQ_EMPTY(&g_events) == !c.queued_after);
		CHECK_ROW(c.id, g_remove_calls == expect_calls);
		for (int i = 0; i < expect_calls; i++) {
			CHECK_ROW(c.id, g_hp[i].ctrlr.is_failed && g_hp[i].ctrlr.is_removed);
			CHECK_ROW(c.id, g_remove_ctx[i] == &own_ctx[i]);
			CHECK_ROW(c.id, g_hp[i].ctrlr.lock_depth == 0);
		}
		/* failed under its own lock, taken once */
		CHECK_ROW(c.id, g_ctrlr_fail_calls.calls == expect_calls);
		CHECK_ROW(c.id, expect_calls == 0 ||
					(g_ctrlr_fail_calls.ctrlr == &g_hp[expect_calls - 1].ctrlr &&
					 g_ctrlr_fail_calls.hot_remove &&
					 g_ctrlr_fail_calls.lock_depth == 1));
		/* each controller's own device asked about; the event's own
		 * address looked up */
		CHECK_ROW(c.id, g_is_removed_calls.calls == c.attached);
		CHECK_ROW(c.id, c.attached == 0 ||
					g_is_removed_calls.dev == g_hp[c.attached - 1].devhandle);
		CHECK_ROW(c.id, g_lookup_calls.calls == (c.by_event ? 1 : 0));
		CHECK_ROW(c.id, !c.by_event || (strcmp(g_lookup_calls.trid.traddr, ADDR) == 0 &&
						g_lookup_calls.hostnqn == NULL));
		CHECK_ROW(c.id, g_remove_driver_lock_free && g_remove_ctrlr_lock_free);
		/* held again after the callback */
		CHECK_ROW(c.id, pthread_mutex_trylock(&g_driver.lock) == EBUSY);
		CHECK_ROW(c.id, TAILQ_EMPTY(&g_driver.shared_attached_ctrlrs));
		hp_done();
	}
	g_remove_frees = false;
}

/* One pass reads every queued event, and each is handled with its own
 * address, not the one before it. */
void test_events_one_pass(void)
{
	struct velk_event_entry removal = {};

	hp_fresh();
	queue_event(VELK_UEVENT_ADD, &g_entry, "0000:06:00.0");
	queue_event(VELK_UEVENT_REMOVE, &removal, "0000:07:00.0");
	ut_override_set(nvme_get_ctrlr_by_trid_unsafe, &g_hp[0].ctrlr);

	CU_ASSERT(_nvme_pcie_hotplug_monitor(&g_probe_ctx) == 0);
	CU_ASSERT(STAILQ_EMPTY(&g_events));
	CU_ASSERT(g_allow_calls.calls == 1 &&
		  velk_pci_addr_compare(&g_allow_calls.addr, &g_entry.event.traddr) == 0);
	CU_ASSERT(g_lookup_calls.calls == 1 &&
		  strcmp(g_lookup_calls.trid.traddr, "0000:07:00.0") == 0);
	CU_ASSERT(g_ctrlr_fail_calls.calls == 1 && g_hp[0].ctrlr.is_failed);
	hp_done();
}

/* Past a controller whose device is present, the next one is asked about
 * with its own device, not the list head's. */
void test_sweep_after_present(void)
{
	hp_fresh();
	attach(&g_hp[0]);
	attach(&g_hp[1]);
	ut_override_queue(velk_pci_device_is_removed, false);
	ut_override_queue(velk_pci_device_is_removed, true);

	CU_ASSERT(_nvme_pcie_hotplug_monitor(&g_probe_ctx) == 1);
	CU_ASSERT(g_is_removed_calls.calls == 2 &&
		  g_is_removed_calls.dev == g_hp[1].devhandle);
	CU_ASSERT(!g_hp[0].ctrlr.is_failed && g_hp[1].ctrlr.is_failed);
	hp_done();
}

void test_sweep_other_transport(void)
{
	hp_fresh();
	g_hp[0].ctrlr.trid.trtype = VELK_NVME_TRANSPORT_TCP;
	attach(&g_hp[0]);
	ut_override_queue(velk_pci_device_is_removed, true);

	CU_ASSERT(_nvme_pcie_hotplug_monitor(&g_probe_ctx) == 0);
	CU_ASSERT(!called(ut_mqh_velk_pci_device_is_removed));
	CU_ASSERT(!g_hp[0].ctrlr.is_failed);
	ut_override_clear(velk_pci_device_is_removed);
	hp_done();
}

void test_scan(void)
{
	const struct {
		const char *id;
		const char *traddr;
		bool primary = true;
		bool removed_attached = false;
		int rc;
		bool enumerated = false;
		bool attached = false;
		bool event_read = true;
	} cases[] = {
		{.id = "bad traddr", .traddr = "nope", .rc = -1, .event_read = false},
		{.id = "one address", .traddr = ADDR, .rc = 7, .attached = true},
		{.id = "all", .traddr = "", .rc = 9, .enumerated = true},
		{.id = "removal found", .traddr = "", .removed_attached = true, .rc = 0},
		{.id = "secondary", .traddr = "", .primary = false, .rc = 9, .enumerated = true,
		 .event_read = false},
		{.id = "secondary, one address", .traddr = ADDR, .primary = false, .rc = 7,
		 .attached = true, .event_read = false},
	};

	for (const auto &c : cases) {
		hp_fresh();
		snprintf(g_probe_ctx.trid.traddr, sizeof(g_probe_ctx.trid.traddr), "%s", c.traddr);
		ut_override_set(velk_process_is_primary, c.primary);
		ut_override_queue(velk_pci_enumerate, 9);
		ut_override_queue(velk_pci_device_attach, 7);
		queue_event(VELK_UEVENT_ADD);
		if (c.removed_attached) {
			attach(&g_hp[0]);
			ut_override_set(velk_pci_device_is_removed, true);
		}

		CHECK_ROW(c.id, nvme_pcie_ctrlr_scan(&g_probe_ctx, true) == c.rc);
		CHECK_ROW(c.id, called(ut_mqh_velk_pci_enumerate) == c.enumerated);
		CHECK_ROW(c.id, called(ut_mqh_velk_pci_device_attach) == c.attached);
		CHECK_ROW(c.id, STAILQ_EMPTY(&g_events) == c.event_read);
		CHECK_ROW(c.id, g_hp[0].ctrlr.is_failed == c.removed_attached);
		hp_done();
	}
}

/* The enumeration doubles never call back, so the callback is called here. */
void test_enum_cb(void)
{
	const struct {
		const char *id;
		bool primary = true;
		const char *asked = NULL; /* the scan's requested address */
		const char *device = ADDR;
		bool constructed = false;
		int rc;
		bool probed = false;
		bool joined = false;
		const char *log = NULL;
	} cases[] = {
		{.id = "all", .rc = 5, .probed = true},
		{.id = "same address", .asked = ADDR, .rc = 5, .probed = true},
		{.id = "other address", .asked = ADDR, .device = "0000:06:00.0", .rc = 1},
		{.id = "secondary, constructed", .primary = false, .asked = ADDR,
		 .device = "0000:06:00.0", .constructed = true, .rc = 3, .joined = true},
		{.id = "secondary, none", .primary = false, .rc = -1,
		 .log = "Controller must be constructed in the primary process first.\n"},
	};

	for (const auto &c : cases) {
		hp_fresh();
		struct nvme_pcie_enum_ctx ctx = {};
		struct velk_pci_addr device = {};
		ctx.probe_ctx = &g_probe_ctx;
		if (c.asked != NULL) {
			velk_pci_addr_parse(&ctx.pci_addr, c.asked);
			ctx.has_pci_addr = true;
		}
		velk_pci_addr_parse(&device, c.device);
		ut_override_set(velk_pci_device_get_addr, device);
		ut_override_set(velk_process_is_primary, c.primary);
		ut_override_set(nvme_get_ctrlr_by_trid_unsafe, c.constructed ? &g_hp[0].ctrlr : NULL);
		ut_override_queue(nvme_ctrlr_probe, 5);
		ut_override_queue(nvme_ctrlr_add_process, 3);

		CHECK_ROW(c.id, pcie_nvme_enum_cb(&ctx, (struct velk_pci_device *)&g_bar) == c.rc);
		CHECK_ROW(c.id, called(ut_mqh_nvme_ctrlr_probe) == c.probed);
		CHECK_ROW(c.id, called(ut_mqh_nvme_ctrlr_add_process) == c.joined);
		CHECK_ROW(c.id, logged(c.log));
		hp_done();
	}
}

} // namespace

int main(int argc, char **argv)
{
	return fixture_main(argc, argv, "nvme_pcie_ctrlr",
			    {FIXTURE_TEST(test_admin_queue_size), FIXTURE_TEST(test_construct_failures),
			     FIXTURE_TEST(test_command_word), FIXTURE_TEST(test_error_handler_once),
			     FIXTURE_TEST(test_enable), FIXTURE_TEST(test_free_bars),
			     FIXTURE_TEST(test_destruct), FIXTURE_TEST(test_added_device),
			     FIXTURE_TEST(test_removed_device), FIXTURE_TEST(test_events_one_pass),
			     FIXTURE_TEST(test_sweep_after_present),
			     FIXTURE_TEST(test_sweep_other_transport),
			     FIXTURE_TEST(test_scan), FIXTURE_TEST(test_enum_cb)});
}
