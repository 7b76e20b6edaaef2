/* Transport paths the suite does not reach: the persistent memory region's
 * mapping and release, its enabling and disabling against a deadline, and
 * its I/O window. */
#include "test/nvme/nvme_pcie_fixture.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Plain memory that stands in for the register block. pmr_ctrlr clears and refills it, so a test
// can read back what the transport wrote. Only test_pmr_removed uses other registers, since it
// needs a window that faults.
volatile struct velk_nvme_registers g_regs;
// Reset in full by pmr_ctrlr. A test that wants another physical address or a failed mapping
// changes it after that call.
struct dev_mem_resource g_bar;

constexpr uint64_t CAP_PMRS = UINT64_C(1) << 56;
// What a PCI Express read gives once the device no longer answers, so the cases expect a register
// holding it to count as unreadable.
constexpr uint32_t ALL_ONES = 0xFFFFFFFF;
// Bit 8 of PMRSTS, set while the region is not ready: enabling waits for it to clear, disabling
// for it to become set.
constexpr uint32_t NRDY = 0x100;
// Bit 12 of PMRSTS. Mapping with the memory space on logs it but still keeps the region.
constexpr uint32_t CBAI = 0x1000;
/* What the memory space registers hold before a test: not a value the code
 * writes. */
constexpr uint32_t MSC_UNTOUCHED = 0xA5A5A5A5;
// Below 4 GiB and with its low 12 bits zero, so with the memory space enabled the upper register
// gets 0 and the lower one gets this address with bit 1 set, 0xFC800002.
constexpr uint64_t BAR_PA = 0xFC800000;
constexpr uint64_t BAR_LEN = 0x800000;
// A made-up address that the tests only store and compare; nothing here reads or writes through
// it.
void *const BAR_VA = (void *)0x7F7C0080D000;

// Builds a PMRCAP value with only the timeout set. Units 0 count 500 ms and units 1 count minutes,
// so (1, 255) is 15300 s, or 15300000000 ticks at 1000000 per second, more than 32 bits can hold.
uint32_t pmrcap_timeout(uint32_t pmrtu, uint32_t pmrto)
{
	union velk_nvme_pmrcap_register pmrcap = {};

	pmrcap.bits.pmrtu = pmrtu;
	pmrcap.bits.pmrto = pmrto;
	return pmrcap.raw;
}

// Only the BAR number and the memory space bit are set; the data support bits stay zero, which
// mapping does not mind but the I/O window does.
uint32_t pmrcap_bar(uint32_t bir, bool cmss)
{
	union velk_nvme_pmrcap_register pmrcap = {};

	pmrcap.bits.bir = bir;
	pmrcap.bits.cmss = cmss;
	return pmrcap.raw;
}

// Takes the BAR number back out of a row's raw PMRCAP, so the expected BAR cannot drift from the
// value the transport was given.
uint32_t bir_of(uint32_t pmrcap_raw)
{
	union velk_nvme_pmrcap_register pmrcap = {};

	pmrcap.raw = pmrcap_raw;
	return pmrcap.bits.bir;
}

// Says whether the region may be used for data reads and data writes. Either bit is enough for an
// I/O window; with neither there is none.
uint32_t pmrcap_data(bool rds, bool wds)
{
	union velk_nvme_pmrcap_register pmrcap = {};

	pmrcap.bits.rds = rds;
	pmrcap.bits.wds = wds;
	return pmrcap.raw;
}

/* The fixture's controller over g_regs, with the fake BAR as its device. */
void pmr_ctrlr(uint64_t cap, uint32_t pmrcap, uint32_t pmrctl, uint32_t pmrsts)
{
	// This comes first, so that the registers and device set below replace the ones in the
	// fixture's controller.
	fixture_ctrlr();
	memset((void *)&g_regs, 0, sizeof(g_regs));
	g_fx.pctrlr.regs = &g_regs;
	// The cast only dresses the fake BAR up as a device handle: whatever receives it must not look
	// inside it as a real PCI device.
	g_fx.pctrlr.devhandle = (struct velk_pci_device *)&g_bar;
	// Assigning every member also undoes the address changes that an earlier row of test_map_pmr
	// made.
	g_bar = {BAR_PA, BAR_LEN, BAR_VA};
	g_regs.cap.raw = cap;
	g_regs.pmrcap.raw = pmrcap;
	g_regs.pmrctl.raw = pmrctl;
	g_regs.pmrsts.raw = pmrsts;
	// Set after the clearing, to a value other than 0, because releasing a region writes 0 here: a
	// row can then tell a cleared register from one left alone.
	g_regs.pmrmscu = MSC_UNTOUCHED;
	g_regs.pmrmscl.raw = MSC_UNTOUCHED;
	// The call records are emptied for each row, so a count of 1 means one call in that row.
	g_map_bar_calls = {};
	g_unmap_bar_calls = {};
	// Done last, because the rows compare the whole log and anything logged during setup would
	// fail them.
	log_capture_reset();
}

/* Enabling and disabling */

/* The clock once every queued value is taken: past any deadline, so a wait
 * that reads the clock more often than it should ends all the same. */
constexpr uint64_t CLOCK_AFTER_QUEUE = UINT64_C(1) << 62;

/* A status that moves on while the clock stands still: NRDY flips at the
 * given clock read, counting the one that starts the deadline. */
unsigned g_flip_at;
// Set to 0 before each row, since g_flip_at counts from the start of one operation.
unsigned g_clock_reads;

void flip_status_on_clock(void)
{
	// Tested for equality, so the bit flips once and then stays. With g_flip_at 4, read 1 starts
	// the deadline, reads 2 to 4 follow polls that found NRDY set, and the next poll finds it
	// clear.
	if (++g_clock_reads == g_flip_at) {
		g_regs.pmrsts.raw = g_regs.pmrsts.raw ^ NRDY;
	}
}

/* Each row queues the clock values the operation must read and, where it
 * must stop reading, more; ticks_left says how many it leaves. With the
 * double's rate of 1000000 per second, PMRTO 1 in 500 ms units is 500000
 * ticks. */
void test_config_pmr(void)
{
	// One unit of 500 ms. Started at tick 1000, the deadline is 501000: a read of exactly 501000
	// keeps waiting and 501001 times out.
	const uint32_t T01 = pmrcap_timeout(0, 1);
	const struct {
		const char *id;
		uint64_t cap;
		uint32_t pmrcap;
		uint32_t pmrctl;
		bool enable;
		uint32_t pmrsts;
		// At 999 ticks per second a millisecond comes to 0 whole ticks, so the deadline equals the
		// start: 100 still waits and 101 times out. Rows that fail early queue a rate only to show
		// whether it was read.
		uint64_t hz; /* queued once; 0: the double's own rate */
		std::vector<uint64_t> ticks;
		int rc;
		// Rows that start with bit 31 set expect it to survive, so only the enable bit may change.
		// After a timeout the requested bit stays as written.
		uint32_t pmrctl_after;
		// Pins the number of clock reads: a row fails if the operation reads once too often or
		// stops too early.
		size_t ticks_left;
		// Checked only where hz is not 0. It fixes the order of steps: bad time units fail before
		// the rate is read, while an already enabled region fails after it.
		bool hz_read;
		const char *logged;
		unsigned flip_at = 0; /* clock read at which NRDY flips; 0: never */
	} cases[] = {
		{"deadline reached, not passed", CAP_PMRS, T01, 0, true, NRDY, 0,
		 {1000, 501000, 501001}, -ETIMEDOUT, 1, 0, true, "PMR Enable - Timed Out\n"},
		{"deadline passed", CAP_PMRS, T01, 0, true, NRDY, 0, {1000, 501001, 501002},
		 -ETIMEDOUT, 1, 1, true, "PMR Enable - Timed Out\n"},
		{"pmrtu 1: minutes", CAP_PMRS, pmrcap_timeout(1, 1), 0, true, NRDY, 0,
		 {7, 60000007, 60000008}, -ETIMEDOUT, 1, 0, true, "PMR Enable - Timed Out\n"},
		{"pmrtu 1, pmrto 255: past 32 bits", CAP_PMRS, pmrcap_timeout(1, 255), 0, true,
		 NRDY, 0, {7, 15300000007, 15300000008}, -ETIMEDOUT, 1, 0, true,
		 "PMR Enable - Timed Out\n"},
		{"pmrto 0", CAP_PMRS, pmrcap_timeout(0, 0), 0, true, NRDY, 0, {50, 50, 51},
		 -ETIMEDOUT, 1, 0, true, "PMR Enable - Timed Out\n"},
		{"hz 999: no tick a millisecond", CAP_PMRS, T01, 0, true, NRDY, 999,
		 {100, 100, 101, 102}, -ETIMEDOUT, 1, 1, true, "PMR Enable - Timed Out\n"},
		{"pmrtu 2", CAP_PMRS, pmrcap_timeout(2, 1), ALL_ONES, true, NRDY, 999, {5}, -EINVAL,
		 ALL_ONES, 1, false, "PMR Time Units Invalid\n"},
		{"pmrtu 3", CAP_PMRS, pmrcap_timeout(3, 1), ALL_ONES, true, NRDY, 999, {5}, -EINVAL,
		 ALL_ONES, 1, false, "PMR Time Units Invalid\n"},
		{"disable, timed out", CAP_PMRS, T01, 1, false, 0, 0, {1000, 501000, 501001},
		 -ETIMEDOUT, 0, 0, true, "PMR Enable - Timed Out\n"},
		{"enable, ready at once", CAP_PMRS, T01, 0x80000000, true, 0, 999, {5, 6}, 0,
		 0x80000001, 1, true, ""},
		{"disable, not ready at once", CAP_PMRS, T01, 0x80000001, false, NRDY, 0, {5, 6}, 0,
		 0x80000000, 1, true, ""},
		{"already enabled", CAP_PMRS, T01, 1, true, 0, 999, {5}, -EINVAL, 1, 1, true,
		 "PMR is already enabled\n"},
		{"already disabled", CAP_PMRS, T01, 0, false, NRDY, 999, {5}, -EINVAL, 0, 1, true,
		 "PMR is already disabled\n"},
		{"no pmr", 0, T01, 0, true, 0, 999, {5}, -ENOTSUP, 0, 1, false,
		 "PMR is not supported by the controller\n"},
		{"pmrcap unreadable", CAP_PMRS, ALL_ONES, 0, true, 0, 999, {5}, -EIO, 0, 1, false,
		 "get registers failed\n"},
		{"pmrctl unreadable", CAP_PMRS, T01, ALL_ONES, false, 0, 999, {5}, -EIO, ALL_ONES,
		 1, true, "get pmrctl failed\n"},
		{"pmrsts unreadable", CAP_PMRS, T01, 0, true, ALL_ONES, 0, {5, 6}, -EIO, 1, 1, true,
		 "get pmrsts failed\n"},
		/* the status is read on every poll, not only the clock */
		{"nrdy clears after three polls, clock still", CAP_PMRS, T01, 0, true, NRDY, 0,
		 {1000, 1000, 1000, 1000, 1000, 1000}, 0, 1, 2, true, "", 4},
		/* CAP is read without the all-ones test, so all ones is no failure */
		{"cap all ones", UINT64_MAX, T01, 0, true, 0, 0, {5, 6}, 0, 1, 1, true, ""},
	};

	for (const auto &c : cases) {
		pmr_ctrlr(c.cap, c.pmrcap, c.pmrctl, c.pmrsts);
		g_flip_at = c.flip_at;
		g_clock_reads = 0;
		// Set anew for each row, so that only a row asking for a flip has its status changed.
		g_ticks_hook = c.flip_at != 0 ? flip_status_on_clock : NULL;
		for (uint64_t t : c.ticks) {
			ut_override_queue(velk_get_ticks, t);
		}
		ut_velk_get_ticks = CLOCK_AFTER_QUEUE;
		if (c.hz != 0) {
			ut_override_queue(velk_get_ticks_hz, c.hz);
		}

		CHECK_ROW(c.id, nvme_pcie_ctrlr_config_pmr(&g_fx.pctrlr.ctrlr, c.enable) == c.rc);
		CHECK_ROW(c.id, g_regs.pmrctl.raw == c.pmrctl_after);
		// Must come before the queues are cleared below, or the count would be 0 for every row.
		CHECK_ROW(c.id, queued(ut_mqh_velk_get_ticks) == c.ticks_left);
		// With no rate queued there is nothing to count, so these rows say nothing about whether
		// the rate was read.
		if (c.hz != 0) {
			CHECK_ROW(c.id, queued(ut_mqh_velk_get_ticks_hz) == (c.hz_read ? 0u : 1u));
		}
		CHECK_ROW(c.id, strcmp(g_log_capture.all, c.logged) == 0);
		// Left in place, the hook would go on counting and flipping in later tests.
		g_ticks_hook = NULL;

		// Some rows leave values behind on purpose; without this the next row would start with
		// them.
		ut_override_clear(velk_get_ticks);
		ut_override_clear(velk_get_ticks_hz);
		ut_velk_get_ticks = 0;
	}
}

/* The transport operations ask for the change they are named for. */
void test_enable_disable_pmr(void)
{
	// PMRSTS 0 means ready, so the enable ends at its first poll.
	pmr_ctrlr(CAP_PMRS, pmrcap_timeout(0, 1), 0, 0);
	CU_ASSERT_EQUAL(nvme_pcie_ctrlr_enable_pmr(&g_fx.pctrlr.ctrlr), 0);
	CU_ASSERT_EQUAL(g_regs.pmrctl.raw, 1);

	// The status memory does not follow the control bit by itself. NRDY has to be set by hand
	// before the disable, which would otherwise wait instead of succeeding at once.
	g_regs.pmrsts.raw = NRDY;
	CU_ASSERT_EQUAL(nvme_pcie_ctrlr_disable_pmr(&g_fx.pctrlr.ctrlr), 0);
	CU_ASSERT_EQUAL(g_regs.pmrctl.raw, 0);
}

/* Removal while the region is used: the first register read, of CAP,
 * faults; the registers are replaced once, read all ones, and the
 * operation fails at PMRCAP. In a child, since a fault the transport does
 * not take kills it. */
constexpr size_t REGS_WINDOW = 8192;

// What the child saw, copied out because its changes to g_fx and the log stay in its own memory.
// The parent makes all the checks.
struct removal_outcome {
	bool failed; /* with its error result */
	// Must be exactly 1: reads after the registers are replaced must not fault again.
	int faults;
	bool replaced;
	// True if g_thread_mmio_ctrlr is back to NULL when the operation returns, on its error path
	// too.
	bool unpublished;
	char logged[64];
};

struct removal_outcome *g_outcome; /* shared with the child */
// Handed over through a global because use_removed takes no arguments.
bool (*g_removed_op)(struct velk_nvme_ctrlr *ctrlr);

void use_removed(void)
{
	// The operation must run before the lines below, which record the state it leaves behind.
	g_outcome->failed = g_removed_op(&g_fx.pctrlr.ctrlr);
	g_outcome->faults = g_fault_count;
	g_outcome->replaced = g_fx.pctrlr.is_remapped;
	g_outcome->unpublished = g_thread_mmio_ctrlr == NULL;
	/* cut to fit: the record was cleared, so it stays terminated */
	memcpy(g_outcome->logged, g_log_capture.all, sizeof(g_outcome->logged) - 1);
}

void test_pmr_removed(void)
{
	const struct {
		const char *id;
		// The operations report failure differently, by a return code or by NULL and a size of 0,
		// so each row turns its own form into a bool.
		bool (*fails)(struct velk_nvme_ctrlr *ctrlr);
	} cases[] = {
		{"enable",
		 [](struct velk_nvme_ctrlr *ctrlr) {
			 return nvme_pcie_ctrlr_enable_pmr(ctrlr) == -EIO;
		 }},
		{"disable",
		 [](struct velk_nvme_ctrlr *ctrlr) {
			 return nvme_pcie_ctrlr_disable_pmr(ctrlr) == -EIO;
		 }},
		{"map io",
		 [](struct velk_nvme_ctrlr *ctrlr) {
			 // Starts away from 0, so that the 0 tested below can only have been written by the
			 // operation.
			 size_t size = SIZE_MAX;
			 return nvme_pcie_ctrlr_map_io_pmr(ctrlr, &size) == NULL && size == 0;
		 }},
	};

	if (skipped_under_valgrind("removal during PMR access")) {
		return;
	}
	// The mapping must be shared: with a private one the child would write to its own copy and the
	// parent would see only zeros.
	g_outcome = (struct removal_outcome *)mmap(NULL, sizeof(*g_outcome),
						    PROT_READ | PROT_WRITE,
						    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	VELK_UT_FATAL_CHECK(g_outcome != MAP_FAILED);

	for (const auto &c : cases) {
		// pmr_ctrlr is not used here, because it would point the controller at g_regs, which never
		// faults.
		fixture_ctrlr();
		void *win = vanishing_window(REGS_WINDOW);
		g_fx.pctrlr.regs = (volatile struct velk_nvme_registers *)win;
		g_fx.pctrlr.regs_size = REGS_WINDOW;
		/* a mapped region, so that the I/O window asks PMRCAP */
		g_fx.pctrlr.pmr.bar_va = BAR_VA;
		g_fx.pctrlr.pmr.size = BAR_LEN;
		g_fault_count = 0;
		log_capture_reset();
		*g_outcome = {};
		// Set before the child starts, as is everything else the child needs, since it works on a
		// copy of the parent's memory.
		g_removed_op = c.fails;

		int sig = run_fault_child(use_removed);
		CHECK_ROW(c.id, sig == 0);
		// A child that was killed never filled in the outcome, so checking it would only add
		// failures that mean nothing.
		if (sig == 0) {
			CHECK_ROW(c.id, g_outcome->failed);
			CHECK_ROW(c.id, g_outcome->faults == 1);
			CHECK_ROW(c.id, g_outcome->replaced);
			CHECK_ROW(c.id, g_outcome->unpublished);
			CHECK_ROW(c.id, strcmp(g_outcome->logged, "get registers failed\n") == 0);
		}
		munmap(win, REGS_WINDOW);
	}
	munmap(g_outcome, sizeof(*g_outcome));
}

/* Mapping and release */

void test_map_pmr(void)
{
	const char *const BIR_REFUSED = "invalid base indicator register value\n";
	const struct {
		const char *id;
		uint64_t cap;
		uint32_t pmrcap;
		uint64_t bar_pa;
		bool bar_mapped; /* the double hands out an address */
		uint32_t pmrsts;
		// Stands for four values that must agree: the virtual address, physical address and size
		// in the pmr record, and the controller's pmr_size. Either all are set or all are 0.
		bool recorded;
		bool map_called;
		bool unmapped; /* released again */
		// The two halves of the BAR's physical address, with bit 1 set in the lower one:
		// 0x123456000 gives 0x1 and 0x23456002. Rows that never reach this step keep
		// MSC_UNTOUCHED.
		uint32_t mscu;
		uint32_t mscl;
		const char *logged;
	} cases[] = {
		{"bir 2", CAP_PMRS, pmrcap_bar(2, true), BAR_PA, true, 0, true, true, false, 0,
		 0xFC800002, ""},
		{"bir 5", CAP_PMRS, pmrcap_bar(5, true), BAR_PA, true, 0, true, true, false, 0,
		 0xFC800002, ""},
		{"bir 0", CAP_PMRS, pmrcap_bar(0, true), BAR_PA, true, 0, false, false, false,
		 MSC_UNTOUCHED, MSC_UNTOUCHED, BIR_REFUSED},
		{"bir 1", CAP_PMRS, pmrcap_bar(1, true), BAR_PA, true, 0, false, false, false,
		 MSC_UNTOUCHED, MSC_UNTOUCHED, BIR_REFUSED},
		{"bir 6", CAP_PMRS, pmrcap_bar(6, true), BAR_PA, true, 0, false, false, false,
		 MSC_UNTOUCHED, MSC_UNTOUCHED, BIR_REFUSED},
		{"bir 7", CAP_PMRS, pmrcap_bar(7, true), BAR_PA, true, 0, false, false, false,
		 MSC_UNTOUCHED, MSC_UNTOUCHED, BIR_REFUSED},
		/* no memory space: its registers and the status stay unread */
		{"cmss clear", CAP_PMRS, pmrcap_bar(3, false), BAR_PA, true, ALL_ONES, true, true,
		 false, MSC_UNTOUCHED, MSC_UNTOUCHED, ""},
		{"above 4 GiB", CAP_PMRS, pmrcap_bar(4, true), 0x123456000, true, 0, true, true,
		 false, 0x1, 0x23456002, ""},
		{"cbai", CAP_PMRS, pmrcap_bar(2, true), BAR_PA, true, CBAI, true, true, false, 0,
		 0xFC800002,
		 "Controller Memory Space Enable Failure\n"
		 "CBA Invalid - Host Addresses cannot reference PMR\n"},
		{"pmrsts unreadable", CAP_PMRS, pmrcap_bar(2, true), BAR_PA, true, ALL_ONES, false,
		 true, true, 0, 0xFC800002, "get pmrsts failed\n"},
		{"no pmr", 0, pmrcap_bar(2, true), BAR_PA, true, 0, false, false, false,
		 MSC_UNTOUCHED, MSC_UNTOUCHED, ""},
		{"pmrcap unreadable", CAP_PMRS, ALL_ONES, BAR_PA, true, 0, false, false, false,
		 MSC_UNTOUCHED, MSC_UNTOUCHED, "get registers failed\n"},
		{"bar not mapped", CAP_PMRS, pmrcap_bar(2, true), BAR_PA, false, 0, false, true,
		 false, MSC_UNTOUCHED, MSC_UNTOUCHED, "could not map the bar 2\n"},
	};

	for (const auto &c : cases) {
		struct nvme_pcie_ctrlr *pctrlr = &g_fx.pctrlr;
		uint32_t bir = bir_of(c.pmrcap);

		pmr_ctrlr(c.cap, c.pmrcap, 0, c.pmrsts);
		// Changed only now because pmr_ctrlr has just put BAR_PA and BAR_VA back.
		g_bar.phys_addr = c.bar_pa;
		if (!c.bar_mapped) {
			g_bar.addr = NULL;
		}

		// The result is judged by what the call leaves behind: the record, the BAR calls, the
		// registers and the log.
		nvme_pcie_ctrlr_map_pmr(pctrlr);
		CHECK_ROW(c.id, pctrlr->pmr.bar_va == (c.recorded ? BAR_VA : NULL));
		CHECK_ROW(c.id, pctrlr->pmr.bar_pa == (c.recorded ? c.bar_pa : 0));
		CHECK_ROW(c.id, pctrlr->pmr.size == (c.recorded ? BAR_LEN : 0));
		CHECK_ROW(c.id, pctrlr->ctrlr.pmr_size == (c.recorded ? BAR_LEN : 0));
		CHECK_ROW(c.id, g_map_bar_calls.calls == (c.map_called ? 1 : 0));
		// Without a call the record holds a cleared 0, which would not match the row's BAR.
		if (c.map_called) {
			CHECK_ROW(c.id, g_map_bar_calls.bar == bir);
		}
		CHECK_ROW(c.id, g_unmap_bar_calls.calls == (c.unmapped ? 1 : 0));
		if (c.unmapped) {
			CHECK_ROW(c.id, g_unmap_bar_calls.bar == bir);
			// The address released must be the one the mapping handed out, although the record
			// ends up empty.
			CHECK_ROW(c.id, g_unmap_bar_calls.addr == BAR_VA);
		}
		CHECK_ROW(c.id, g_regs.pmrmscu == c.mscu);
		CHECK_ROW(c.id, g_regs.pmrmscl.raw == c.mscl);
		CHECK_ROW(c.id, strcmp(g_log_capture.all, c.logged) == 0);
	}
}

/* A recorded region is released with the BAR that PMRCAP names now; the
 * record stays as it was. */
void test_unmap_pmr(void)
{
	void *const WINDOW = (void *)0x7F7C00A00000;
	const struct {
		const char *id;
		// Whether a region is recorded. Without one the release returns 0 and touches nothing, not
		// even a registered window.
		bool mapped;
		uint32_t pmrcap;
		bool window;
		int unmap_rc;
		int rc;
		bool unmapped;
		// Both registers become 0 when PMRCAP has the memory space bit, even if the BAR release
		// then fails; with the bit clear they are left alone.
		uint32_t mscu;
		uint32_t mscl;
		const char *logged;
	} cases[] = {
		{"no region", false, pmrcap_bar(4, true), true, 0, 0, false, MSC_UNTOUCHED,
		 MSC_UNTOUCHED, ""},
		{"cmss", true, pmrcap_bar(4, true), false, 0, 0, true, 0, 0, ""},
		{"cmss clear", true, pmrcap_bar(4, false), false, 0, 0, true, MSC_UNTOUCHED,
		 MSC_UNTOUCHED, ""},
		{"window registered", true, pmrcap_bar(3, true), true, 0, 0, true, 0, 0, ""},
		{"pmrcap unreadable", true, ALL_ONES, true, 0, -EIO, false, MSC_UNTOUCHED,
		 MSC_UNTOUCHED, "get_pmrcap() failed\n"},
		{"bar release fails", true, pmrcap_bar(5, true), false, -EFAULT, -EFAULT, true, 0,
		 0, ""},
	};

	for (const auto &c : cases) {
		struct nvme_pcie_ctrlr *pctrlr = &g_fx.pctrlr;

		pmr_ctrlr(CAP_PMRS, c.pmrcap, 0, 0);
		if (c.mapped) {
			pctrlr->pmr.bar_va = BAR_VA;
			pctrlr->pmr.bar_pa = BAR_PA;
			pctrlr->pmr.size = BAR_LEN;
			pctrlr->ctrlr.pmr_size = BAR_LEN;
		}
		if (c.window) {
			pctrlr->pmr.mem_register_addr = WINDOW;
			pctrlr->pmr.mem_register_size = 0x200000;
		}
		/* its answer does not matter: only whether it is taken */
		ut_override_queue(velk_mem_unregister, -EBUSY);
		// A failing BAR release must come back as the operation's own result, here -EFAULT.
		if (c.unmap_rc != 0) {
			ut_override_queue(velk_pci_device_unmap_bar, c.unmap_rc);
		}

		CHECK_ROW(c.id, nvme_pcie_ctrlr_unmap_pmr(pctrlr) == c.rc);
		// The queued answer is taken in the unreadable PMRCAP row too, so the window is
		// unregistered before PMRCAP is read.
		CHECK_ROW(c.id,
			  queued(ut_mqh_velk_mem_unregister) == (c.mapped && c.window ? 0u : 1u));
		CHECK_ROW(c.id, g_unmap_bar_calls.calls == (c.unmapped ? 1 : 0));
		if (c.unmapped) {
			CHECK_ROW(c.id, g_unmap_bar_calls.bar == bir_of(c.pmrcap));
			CHECK_ROW(c.id, g_unmap_bar_calls.addr == BAR_VA);
		}
		CHECK_ROW(c.id, g_regs.pmrmscu == c.mscu);
		CHECK_ROW(c.id, g_regs.pmrmscl.raw == c.mscl);
		CHECK_ROW(c.id, pctrlr->pmr.bar_va == (c.mapped ? BAR_VA : NULL));
		CHECK_ROW(c.id, pctrlr->ctrlr.pmr_size == (c.mapped ? BAR_LEN : 0));
		CHECK_ROW(c.id, pctrlr->pmr.mem_register_addr == (c.window ? WINDOW : NULL));
		CHECK_ROW(c.id, strcmp(g_log_capture.all, c.logged) == 0);

		// Rows that never unregister leave their answer queued, and it would spoil the next row's
		// count.
		ut_override_clear(velk_mem_unregister);
		ut_override_clear(velk_pci_device_unmap_bar);
	}
}

/* The I/O window */

/* The 2 MiB pages that lie whole inside the region, registered once. */
void test_map_io_pmr(void)
{
	constexpr size_t SIZE_UNTOUCHED = 0x5A5A;
	// Unlike any window computed from VA, and not 2 MiB aligned, so getting it back proves that
	// the stored window was returned rather than worked out again.
	void *const REGISTERED = (void *)0xDEADBEEF;
	const uint32_t RW = pmrcap_data(true, true);
	// Off a 2 MiB boundary, so both ends get trimmed. With 512 MiB the region ends at
	// 0x7F7C20E30000, which rounds down to 0x7F7C20E00000; less WINDOW that leaves 0x1FE00000.
	const uintptr_t VA = 0x7F7C00E30000;
	const uint64_t MIB_512 = 0x20000000;
	const uintptr_t WINDOW = 0x7F7C01000000; /* the first 2 MiB boundary past VA */
	const struct {
		const char *id;
		uint64_t cap;
		uint32_t pmrcap;
		uintptr_t bar_va;
		// The size itself has a lower limit of 4 MiB. At 0x3FFFFF bytes from VA, rounding alone
		// would still leave one whole 2 MiB page, yet the row expects no window.
		uint64_t size;
		bool registered;
		int register_rc;
		uintptr_t window; /* 0: none */
		// What *size holds afterwards: 0 when there is no window, except without PMR support,
		// where the caller's value stays.
		size_t window_size;
		bool register_called;
		const char *logged;
	} cases[] = {
		/* before the registered window is looked at, and *size left alone */
		{"no pmr", 0, RW, VA, MIB_512, true, 0, 0, SIZE_UNTOUCHED, false,
		 "PMR is not supported by the controller\n"},
		{"registered", CAP_PMRS, RW, VA, MIB_512, true, 0, 0xDEADBEEF, 0x400, false, ""},
		{"no region", CAP_PMRS, RW, 0, MIB_512, false, 0, 0, 0, false, ""},
		{"pmrcap unreadable", CAP_PMRS, ALL_ONES, VA, MIB_512, false, 0, 0, 0, false,
		 "get registers failed\n"},
		{"neither rds nor wds", CAP_PMRS, 0, VA, MIB_512, false, 0, 0, 0, false, ""},
		{"rds only", CAP_PMRS, pmrcap_data(true, false), VA, MIB_512, false, 0, WINDOW,
		 0x1FE00000, true, ""},
		{"wds only", CAP_PMRS, pmrcap_data(false, true), VA, MIB_512, false, 0, WINDOW,
		 0x1FE00000, true, ""},
		{"4 MiB", CAP_PMRS, RW, VA, 0x400000, false, 0, WINDOW, 0x200000, true, ""},
		{"under 4 MiB", CAP_PMRS, RW, VA, 0x3FFFFF, false, 0, 0, 0, false, ""},
		{"aligned region", CAP_PMRS, RW, WINDOW, 0x400000, false, 0, WINDOW, 0x400000, true,
		 ""},
		{"registration fails", CAP_PMRS, RW, VA, MIB_512, false, -ENOMEM, 0, 0, true,
		 "velk_mem_register() failed\n"},
	};

	for (const auto &c : cases) {
		struct nvme_pcie_ctrlr *pctrlr = &g_fx.pctrlr;
		size_t size = SIZE_UNTOUCHED;

		pmr_ctrlr(c.cap, c.pmrcap, 0, 0);
		pctrlr->pmr.bar_va = (void *)c.bar_va;
		pctrlr->pmr.size = c.size;
		if (c.registered) {
			pctrlr->pmr.mem_register_addr = REGISTERED;
			pctrlr->pmr.mem_register_size = 0x400;
		}
		// Queued even when the answer is 0, because an answer left over is how a row shows that
		// nothing was registered.
		ut_override_queue(velk_mem_register, c.register_rc);

		void *window = nvme_pcie_ctrlr_map_io_pmr(&pctrlr->ctrlr, &size);
		CHECK_ROW(c.id, window == (void *)c.window);
		CHECK_ROW(c.id, size == c.window_size);
		CHECK_ROW(c.id, queued(ut_mqh_velk_mem_register) == (c.register_called ? 0u : 1u));
		// Rows that start with a registered window are left out: without PMR support the call
		// returns NULL while the stored window remains, so the two would not match.
		if (!c.registered) {
			// A window is recorded only once its registration succeeds; after -ENOMEM both fields
			// must still be empty.
			CHECK_ROW(c.id, pctrlr->pmr.mem_register_addr == (void *)c.window);
			CHECK_ROW(c.id,
				  pctrlr->pmr.mem_register_size == (c.window ? c.window_size : 0));
		}
		CHECK_ROW(c.id, strcmp(g_log_capture.all, c.logged) == 0);

		ut_override_clear(velk_mem_register);
	}
}

void test_unmap_io_pmr(void)
{
	void *const WINDOW = (void *)0x7F7C01000000;
	const struct {
		const char *id;
		bool registered;
		int unregister_rc;
		int rc;
		// A failed unregistration keeps the address and size, so the window still counts as
		// registered and can be released again later.
		bool kept;
	} cases[] = {
		{"none", false, 0, -ENXIO, false},
		{"registered", true, 0, 0, false},
		{"unregistration fails", true, -EBUSY, -EBUSY, true},
	};

	for (const auto &c : cases) {
		struct nvme_pcie_ctrlr *pctrlr = &g_fx.pctrlr;

		pmr_ctrlr(CAP_PMRS, pmrcap_data(true, true), 0, 0);
		if (c.registered) {
			pctrlr->pmr.mem_register_addr = WINDOW;
			pctrlr->pmr.mem_register_size = 0x200000;
		}
		ut_override_queue(velk_mem_unregister, c.unregister_rc);

		CHECK_ROW(c.id, nvme_pcie_ctrlr_unmap_io_pmr(&pctrlr->ctrlr) == c.rc);
		// With no window the call must give -ENXIO without trying to unregister anything, which
		// leaves the answer queued.
		CHECK_ROW(c.id, queued(ut_mqh_velk_mem_unregister) == (c.registered ? 0u : 1u));
		CHECK_ROW(c.id, pctrlr->pmr.mem_register_addr == (c.kept ? WINDOW : NULL));
		CHECK_ROW(c.id, pctrlr->pmr.mem_register_size == (c.kept ? 0x200000u : 0u));

		ut_override_clear(velk_mem_unregister);
	}
}

} // namespace

int main(int argc, char **argv)
{
	// A new test has to be added to this list to run; defining it above is not enough.
	return fixture_main(argc, argv, "nvme_pcie_pmr",
			    {
				    FIXTURE_TEST(test_config_pmr),
				    FIXTURE_TEST(test_enable_disable_pmr),
				    FIXTURE_TEST(test_pmr_removed),
				    FIXTURE_TEST(test_map_pmr),
				    FIXTURE_TEST(test_unmap_pmr),
				    FIXTURE_TEST(test_map_io_pmr),
				    FIXTURE_TEST(test_unmap_io_pmr),
			    });
}
