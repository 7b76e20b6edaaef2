/* Transport paths the suite does not reach: which register values give a
 * controller memory buffer, what its mapping and release touch, the I/O
 * window's bounds and failures, and the reservation check. */
#include "test/nvme/nvme_pcie_fixture.h"

#include <cstring>

namespace {

/* The CMB's BAR: never dereferenced, so its address need not be mapped. */
const uintptr_t BAR_VA = 0x7f7c0080d000;
const uint64_t BAR_PA = 0xFC800000;
// 8 MiB, or 2048 units of 4 KiB. The bounds rows in test_map_cmb are worked out from this length.
const uint64_t BAR_LEN = 0x800000;
/* A BAR address on a 2 MiB boundary, for the window's rounding. */
const uintptr_t VA_2M = 0x7f7c00a00000;

// SQS, RDS and WDS are flag bits of CMBSZ: submission queues, read data and write data may live in
// the buffer.
const uint32_t SQS = 0x1;
const uint32_t RDS = 0x8;
const uint32_t WDS = 0x10;
// A PCI read that gets no answer from the device returns all ones, so the code under test has to
// treat this value as a failed read, not as a register setting.
const uint32_t ALL_ONES = 0xFFFFFFFF;

// Packs a CMBSZ value: size count from bit 12, unit code from bit 8, support flags below. Unit
// code 0 means 4 KiB and each step multiplies by 16, so cmbsz_raw(512, 0, SQS) is 0x200001 and
// describes 2 MiB, while (3, 1, SQS) describes 3 * 64 KiB = 0x30000.
constexpr uint32_t cmbsz_raw(uint32_t sz, uint32_t szu, uint32_t flags)
{
	return sz << 12 | szu << 8 | flags;
}

// Packs a CMBLOC value: the BAR number in the low bits, the offset from bit 12. The offset counts
// in the unit chosen by CMBSZ, so 100 means 0x64000 under unit code 0, and 2 means 0x20000 under
// unit code 1.
constexpr uint32_t cmbloc_raw(uint32_t bir, uint32_t ofst)
{
	return ofst << 12 | bir;
}

volatile struct velk_nvme_registers g_regs;
// Reached through the controller's devhandle. A row changes its address or length to alter what
// mapping the BAR yields.
struct dev_mem_resource g_bar;

/* The fixture's controller, its registers in g_regs, the fake BAR g_bar
 * as its device; every double and the log capture fresh. */
void cmb_ctrlr(uint32_t sz, uint32_t loc, uint64_t bar_len = BAR_LEN)
{
	fixture_ctrlr();
	memset((void *)&g_regs, 0, sizeof(g_regs));
	g_regs.cmbsz.raw = sz;
	g_regs.cmbloc.raw = loc;
	g_fx.pctrlr.regs = &g_regs;
	g_bar = {BAR_PA, bar_len, (void *)BAR_VA};
	g_fx.pctrlr.devhandle = (struct velk_pci_device *)&g_bar;
	g_map_bar_calls = {};
	g_unmap_bar_calls = {};
	// Some rows queue an answer for a call they expect not to happen. Clearing here keeps such a
	// leftover from answering the next row's call.
	ut_override_clear(velk_pci_device_unmap_bar);
	ut_override_clear(velk_mem_register);
	ut_override_clear(velk_mem_unregister);
	log_capture_reset();
}

// Compares raw bytes, so a value left in any field of the record is noticed, not just in those a
// row names.
bool cmb_is_zero(void)
{
	static const decltype(g_fx.pctrlr.cmb) zero = {};

	return memcmp(&g_fx.pctrlr.cmb, &zero, sizeof(zero)) == 0;
}

/* Mapping at construction */

void test_map_cmb(void)
{
	// Each row names only what differs from the defaults. For the bounds, 1948 + 100 units of 4
	// KiB make 0x800000, exactly BAR_LEN, so a BAR one byte shorter must be refused. The reserved
	// unit codes get the largest possible BAR length, so that their refusal cannot come from the
	// bounds check.
	const struct {
		const char *id;
		uint32_t cmbsz = 0;
		uint32_t cmbloc = 0;
		uintptr_t bar_va = BAR_VA; /* as the BAR mapping reports */
		uint64_t bar_len = BAR_LEN;
		bool use_cmb_sqs = true; /* as the caller asked */
		uint64_t size = 0; /* recorded; 0: no CMB recorded */
		uint64_t offset = 0;
		// Mapping clears the caller's option when no CMB is recorded or when CMBSZ lacks SQS, so a
		// row expecting it to survive must say so.
		bool use_cmb_sqs_after = false;
		int mapped = -1;   /* the BAR mapped, or -1 */
		// Filled only where the BAR was mapped and the range then did not fit. A mapping that
		// yielded no address leaves nothing to release.
		int released = -1; /* the BAR released, or -1 */
		const char *log = NULL;
	} cases[] = {
		{.id = "sz 0", .cmbsz = cmbsz_raw(0, 0, SQS), .cmbloc = cmbloc_raw(2, 100)},
		{.id = "bir 0", .cmbsz = cmbsz_raw(512, 0, SQS), .cmbloc = cmbloc_raw(0, 100),
		 .size = 0x200000, .offset = 0x64000, .use_cmb_sqs_after = true, .mapped = 0},
		{.id = "bir 2", .cmbsz = cmbsz_raw(512, 0, SQS), .cmbloc = cmbloc_raw(2, 100),
		 .size = 0x200000, .offset = 0x64000, .use_cmb_sqs_after = true, .mapped = 2},
		{.id = "bir 5", .cmbsz = cmbsz_raw(512, 0, SQS), .cmbloc = cmbloc_raw(5, 100),
		 .size = 0x200000, .offset = 0x64000, .use_cmb_sqs_after = true, .mapped = 5},
		{.id = "bir 1", .cmbsz = cmbsz_raw(512, 0, SQS), .cmbloc = cmbloc_raw(1, 100)},
		{.id = "bir 6", .cmbsz = cmbsz_raw(512, 0, SQS), .cmbloc = cmbloc_raw(6, 100)},
		{.id = "bir 7", .cmbsz = cmbsz_raw(512, 0, SQS), .cmbloc = cmbloc_raw(7, 100)},
		{.id = "sqs clear", .cmbsz = cmbsz_raw(512, 0, WDS | RDS), .cmbloc = cmbloc_raw(2, 100),
		 .size = 0x200000, .offset = 0x64000, .mapped = 2},
		/* nothing here asks for submission rings in the CMB */
		{.id = "sqs, not asked", .cmbsz = cmbsz_raw(512, 0, SQS), .cmbloc = cmbloc_raw(2, 100),
		 .use_cmb_sqs = false, .size = 0x200000, .offset = 0x64000, .mapped = 2},
		{.id = "szu 1", .cmbsz = cmbsz_raw(3, 1, SQS), .cmbloc = cmbloc_raw(2, 2), .size = 0x30000,
		 .offset = 0x20000, .use_cmb_sqs_after = true, .mapped = 2},
		/* the largest unit: 64 GiB, beyond 32 bits */
		{.id = "szu 6", .cmbsz = cmbsz_raw(1, 6, SQS), .cmbloc = cmbloc_raw(2, 1),
		 .bar_len = 1ULL << 37, .size = 1ULL << 36, .offset = 1ULL << 36,
		 .use_cmb_sqs_after = true, .mapped = 2},
		{.id = "szu 7 reserved", .cmbsz = cmbsz_raw(1, 7, SQS), .cmbloc = cmbloc_raw(2, 0),
		 .bar_len = UINT64_MAX},
		{.id = "szu 15 reserved", .cmbsz = cmbsz_raw(1, 15, SQS), .cmbloc = cmbloc_raw(2, 0),
		 .bar_len = UINT64_MAX},
		{.id = "ends at the bar's end", .cmbsz = cmbsz_raw(1948, 0, SQS),
		 .cmbloc = cmbloc_raw(2, 100), .size = 0x79C000, .offset = 0x64000,
		 .use_cmb_sqs_after = true, .mapped = 2},
		{.id = "one byte past, bir 2", .cmbsz = cmbsz_raw(1948, 0, SQS),
		 .cmbloc = cmbloc_raw(2, 100), .bar_len = BAR_LEN - 1, .mapped = 2, .released = 2},
		/* the register BAR is teardown's to release */
		{.id = "one byte past, bir 0", .cmbsz = cmbsz_raw(1948, 0, SQS),
		 .cmbloc = cmbloc_raw(0, 100), .bar_len = BAR_LEN - 1, .mapped = 0},
		{.id = "offset past the bar", .cmbsz = cmbsz_raw(1, 0, SQS), .cmbloc = cmbloc_raw(2, 0x801),
		 .mapped = 2, .released = 2},
		{.id = "bar not mapped", .cmbsz = cmbsz_raw(512, 0, SQS),
		 .cmbloc = cmbloc_raw(2, 100), .bar_va = 0, .mapped = 2},
		{.id = "cmbsz all ones", .cmbsz = ALL_ONES, .cmbloc = cmbloc_raw(2, 100),
		 .log = "get registers failed\n"},
		{.id = "cmbloc all ones", .cmbsz = cmbsz_raw(512, 0, SQS), .cmbloc = ALL_ONES,
		 .log = "get registers failed\n"},
	};

	for (const auto &c : cases) {
		auto &cmb = g_fx.pctrlr.cmb;

		cmb_ctrlr(c.cmbsz, c.cmbloc, c.bar_len);
		// Has to follow cmb_ctrlr, which puts BAR_VA here. A zero makes the BAR mapping come back
		// without an address.
		g_bar.addr = (void *)c.bar_va;
		g_fx.pctrlr.ctrlr.opts.use_cmb_sqs = c.use_cmb_sqs;
		nvme_pcie_ctrlr_map_cmb(&g_fx.pctrlr);
		if (c.size != 0) {
			CHECK_ROW(c.id, cmb.bar_va == (void *)BAR_VA && cmb.bar_pa == BAR_PA);
			CHECK_ROW(c.id, cmb.size == c.size && cmb.current_offset == c.offset);
			// The length of the whole BAR is recorded, not that of the CMB inside it.
			CHECK_ROW(c.id, cmb.bar_size == c.bar_len);
			// Mapping only records the buffer. Registering it as memory for I/O is left to
			// nvme_pcie_ctrlr_map_io_cmb.
			CHECK_ROW(c.id, cmb.mem_register_addr == NULL && !cmb.is_remapped);
		} else {
			// Holds also for rows where the BAR was mapped before the refusal: no partial record
			// may stay behind.
			CHECK_ROW(c.id, cmb_is_zero());
		}
		CHECK_ROW(c.id, g_fx.pctrlr.ctrlr.opts.use_cmb_sqs == c.use_cmb_sqs_after);
		CHECK_ROW(c.id, g_map_bar_calls.calls == (c.mapped >= 0 ? 1 : 0));
		CHECK_ROW(c.id, c.mapped < 0 || g_map_bar_calls.bar == (uint32_t)c.mapped);
		CHECK_ROW(c.id, g_unmap_bar_calls.calls == (c.released >= 0 ? 1 : 0));
		CHECK_ROW(c.id, c.released < 0 || (g_unmap_bar_calls.bar == (uint32_t)c.released &&
						   g_unmap_bar_calls.addr == (void *)BAR_VA));
		CHECK_ROW(c.id, logged(c.log, VELK_LOG_ERROR));
	}
}

/* Release at teardown: the BAR named by CMBLOC as it reads now. */
void test_unmap_cmb(void)
{
	// Where a real window would start for the record filled in below: BAR_VA + 0x400000 is
	// 0x7f7c00c0d000, which rounds up to the next 2 MiB boundary, 0x7f7c00e00000.
	void *const window = (void *)0x7f7c00e00000;
	const struct {
		const char *id;
		bool recorded = true;
		uint32_t cmbloc = 0;
		bool registered = false;
		int unmap_rc = 0;
		int rc = 0;
		int released = -1;
		const char *log = NULL;
	} cases[] = {
		{.id = "no cmb", .recorded = false, .cmbloc = cmbloc_raw(2, 0), .registered = false},
		{.id = "bir 0", .cmbloc = cmbloc_raw(0, 100), .released = 0},
		{.id = "bir 3", .cmbloc = cmbloc_raw(3, 100), .released = 3},
		{.id = "unmap fails", .cmbloc = cmbloc_raw(2, 0), .unmap_rc = -ENXIO, .rc = -ENXIO,
		 .released = 2},
		/* the window goes first whatever its answer */
		{.id = "window", .cmbloc = cmbloc_raw(2, 0), .registered = true, .released = 2},
		{.id = "cmbloc all ones", .cmbloc = ALL_ONES, .registered = true, .rc = -EIO,
		 .log = "get_cmbloc() failed\n"},
	};

	for (const auto &c : cases) {
		auto &cmb = g_fx.pctrlr.cmb;

		cmb_ctrlr(cmbsz_raw(512, 0, SQS), c.cmbloc);
		if (c.recorded) {
			cmb.bar_va = (void *)BAR_VA;
			cmb.bar_pa = BAR_PA;
			cmb.size = 0x400000;
			cmb.current_offset = 0x400000;
			cmb.bar_size = BAR_LEN;
		}
		if (c.registered) {
			cmb.mem_register_addr = window;
			cmb.mem_register_size = 0x200000;
		}
		ut_override_set(velk_pci_device_unmap_bar, c.unmap_rc);
		// Unregistration is set to fail in every row, yet the \"window\" row expects 0, which
		// shows that teardown ignores this result and still releases the BAR.
		ut_override_queue(velk_mem_unregister, -1);
		// Copied with memcpy so that padding matches too and the memcmp after the call compares
		// like with like.
		decltype(g_fx.pctrlr.cmb) before;
		memcpy(&before, &cmb, sizeof(before));

		CHECK_ROW(c.id, nvme_pcie_ctrlr_unmap_cmb(&g_fx.pctrlr) == c.rc);
		// Teardown leaves the record as it was, addresses included, even when the release
		// succeeds.
		CHECK_ROW(c.id, memcmp(&cmb, &before, sizeof(before)) == 0);
		// True for the \"cmbloc all ones\" row as well: the window is unregistered even though the
		// BAR number cannot be read and the call returns -EIO.
		CHECK_ROW(c.id, called(ut_mqh_velk_mem_unregister) == c.registered);
		CHECK_ROW(c.id, g_unmap_bar_calls.calls == (c.released >= 0 ? 1 : 0));
		CHECK_ROW(c.id, c.released < 0 || (g_unmap_bar_calls.bar == (uint32_t)c.released &&
						   g_unmap_bar_calls.addr == (void *)BAR_VA));
		CHECK_ROW(c.id, logged(c.log, VELK_LOG_ERROR));
	}
	ut_override_clear(velk_pci_device_unmap_bar);
	ut_override_clear(velk_mem_unregister);
}

/* The reservation check changes nothing. */
void test_reserve_cmb(void)
{
	const char *in_use = "CMB is already in use for submission queues.\n";
	const struct {
		const char *id;
		bool recorded;
		bool use_cmb_sqs;
		int rc;
		const char *log = NULL;
		int level;
	} cases[] = {
		{"no cmb", false, false, -ENOTSUP, "CMB not available\n", VELK_LOG_DEBUG},
		{"submission rings", true, true, -ENOTSUP, in_use, VELK_LOG_ERROR},
		{"free", true, false, 0, NULL, 0},
	};

	// The \"no cmb\" row expects a debug message, which is logged only while this flag is on.
	VELK_LOG_nvme.enabled = true;
	for (const auto &c : cases) {
		cmb_ctrlr(cmbsz_raw(512, 0, WDS | RDS), cmbloc_raw(2, 0));
		// The recorded address alone decides whether a CMB counts as present; size and offset stay
		// unset here.
		g_fx.pctrlr.cmb.bar_va = c.recorded ? (void *)BAR_VA : NULL;
		g_fx.pctrlr.ctrlr.opts.use_cmb_sqs = c.use_cmb_sqs;
		// The whole controller is compared, not just its CMB record, so a successful check may not
		// leave a mark anywhere in it.
		struct nvme_pcie_ctrlr before;
		memcpy(&before, &g_fx.pctrlr, sizeof(before));

		CHECK_ROW(c.id, nvme_pcie_ctrlr_reserve_cmb(&g_fx.pctrlr.ctrlr) == c.rc);
		CHECK_ROW(c.id, memcmp(&g_fx.pctrlr, &before, sizeof(before)) == 0);
		CHECK_ROW(c.id, logged(c.log, c.level));
	}
	VELK_LOG_nvme.enabled = false;
}

/* The I/O window */

void test_map_io_cmb(void)
{
	const char *in_use = "CMB is already in use for submission queues.\n";
	const char *regs_failed = "get registers failed\n";
	// The default row spans 0x7f7c00c0d000 to 0x7f7c80c0d000. The start rounds up to
	// 0x7f7c00e00000 and the end down to 0x7f7c80c00000, leaving 0x7FE00000 bytes. The 4 MiB
	// minimum applies to the CMB's size before rounding: 0x3FFFFF bytes are refused although a
	// whole 2 MiB page would fit, while 0x400000 bytes at offset 1 give a window of just 0x200000.
	const struct {
		const char *id;
		uintptr_t bar_va = BAR_VA;
		uint64_t offset = 0x400000;
		uint64_t size = 0x80000000;
		// Either data flag is enough for a window; with SQS alone the call returns NULL without
		// logging.
		uint32_t cmbsz = cmbsz_raw(512, 0, WDS | RDS);
		uint32_t cmbloc = 0;
		bool use_cmb_sqs = false;
		bool registered = false; /* a window before the call */
		int register_rc = 0;
		uintptr_t start = 0; /* the window, 0 for NULL */
		size_t len = 0;
		const char *log = NULL;
		int level = VELK_LOG_ERROR;
	} cases[] = {
		{.id = "aligned", .bar_va = VA_2M, .offset = 0, .size = 0x400000, .start = VA_2M,
		 .len = 0x400000},
		{.id = "one byte past 2 MiB", .bar_va = VA_2M, .offset = 1, .size = 0x400000,
		 .start = VA_2M + 0x200000, .len = 0x200000},
		{.id = "one byte below 4 MiB", .bar_va = VA_2M, .offset = 0, .size = 0x3FFFFF},
		{.id = "writes only", .cmbsz = cmbsz_raw(512, 0, WDS), .start = 0x7F7C00E00000,
		 .len = 0x7FE00000},
		{.id = "reads only", .cmbsz = cmbsz_raw(512, 0, RDS), .start = 0x7F7C00E00000,
		 .len = 0x7FE00000},
		{.id = "submission queues only", .cmbsz = cmbsz_raw(512, 0, SQS)},
		{.id = "no cmb", .bar_va = 0, .log = "CMB not available\n", .level = VELK_LOG_DEBUG},
		{.id = "submission rings", .use_cmb_sqs = true, .log = in_use},
		{.id = "cmbsz all ones", .cmbsz = ALL_ONES, .log = regs_failed},
		{.id = "cmbloc all ones", .cmbloc = ALL_ONES, .log = regs_failed},
		{.id = "registration fails", .register_rc = -1, .log = "velk_mem_register() failed\n"},
		/* returned before anything is looked at */
		{.id = "registered", .bar_va = 0, .cmbsz = ALL_ONES, .use_cmb_sqs = true,
		 .registered = true, .start = 0xDEADB000, .len = 0x1000},
	};

	VELK_LOG_nvme.enabled = true;
	for (const auto &c : cases) {
		auto &cmb = g_fx.pctrlr.cmb;
		// A junk value, so that rows without a window prove the call itself stores 0.
		size_t size = 0xBAD;

		cmb_ctrlr(c.cmbsz, c.cmbloc);
		// The record is filled by hand instead of through nvme_pcie_ctrlr_map_cmb, which would
		// refuse the default 2 GiB size in an 8 MiB BAR.
		cmb.bar_va = (void *)c.bar_va;
		cmb.bar_pa = BAR_PA;
		cmb.current_offset = c.offset;
		cmb.size = c.size;
		if (c.registered) {
			cmb.mem_register_addr = (void *)0xDEADB000;
			cmb.mem_register_size = 0x1000;
		}
		g_fx.pctrlr.ctrlr.opts.use_cmb_sqs = c.use_cmb_sqs;
		ut_override_queue(velk_mem_register, c.register_rc);

		void *win = nvme_pcie_ctrlr_map_io_cmb(&g_fx.pctrlr.ctrlr, &size);
		CHECK_ROW(c.id, win == (void *)c.start && size == c.len);
		// The window is remembered only once registration succeeds; after a failure both fields
		// must still be empty.
		CHECK_ROW(c.id, cmb.mem_register_addr == (void *)c.start &&
					cmb.mem_register_size == c.len);
		// Registration is expected for each new window and also in the failing row, where the
		// start is 0 although the call was made. An already registered window is handed back
		// without a second registration.
		CHECK_ROW(c.id, called(ut_mqh_velk_mem_register) ==
					((c.start != 0 && !c.registered) || c.register_rc != 0));
		CHECK_ROW(c.id, logged(c.log, c.level));
	}
	VELK_LOG_nvme.enabled = false;
	ut_override_clear(velk_mem_register);
}

// Releasing the window forgets it only if unregistration succeeds. On failure the error is
// returned and the record kept, so the still registered range is not lost; with no window the call
// returns 0 and unregisters nothing.
void test_unmap_io_cmb(void)
{
	const struct {
		const char *id;
		bool registered;
		int unregister_rc;
		int rc;
		bool kept; /* the window stays recorded */
	} cases[] = {
		{"no window", false, 0, 0, false},
		{"window", true, 0, 0, false},
		{"unregistration fails", true, -EBUSY, -EBUSY, true},
	};

	for (const auto &c : cases) {
		auto &cmb = g_fx.pctrlr.cmb;

		cmb_ctrlr(cmbsz_raw(512, 0, WDS | RDS), 0);
		cmb.bar_va = (void *)BAR_VA;
		if (c.registered) {
			cmb.mem_register_addr = (void *)0x7f7c00e00000;
			cmb.mem_register_size = 0x200000;
		}
		ut_override_queue(velk_mem_unregister, c.unregister_rc);

		CHECK_ROW(c.id, nvme_pcie_ctrlr_unmap_io_cmb(&g_fx.pctrlr.ctrlr) == c.rc);
		CHECK_ROW(c.id, called(ut_mqh_velk_mem_unregister) == c.registered);
		CHECK_ROW(c.id, c.kept ? cmb.mem_register_addr == (void *)0x7f7c00e00000 &&
						 cmb.mem_register_size == 0x200000
				       : cmb.mem_register_addr == NULL && cmb.mem_register_size == 0);
		// Even the failing row logs nothing; the return code is the only report.
		CHECK_ROW(c.id, g_log_capture.calls == 0);
	}
	ut_override_clear(velk_mem_unregister);
}

/* Queue construction places a submission ring at the CMB's own offset in
 * the BAR that mapping recorded. */
void test_cmb_holds_rings(void)
{
	cmb_ctrlr(cmbsz_raw(512, 0, SQS), cmbloc_raw(2, 100));
	// Must be set before mapping, which reads the option and may clear it, and before
	// construction, which relies on it to place the ring.
	g_fx.pctrlr.ctrlr.opts.use_cmb_sqs = true;
	nvme_pcie_ctrlr_map_cmb(&g_fx.pctrlr);
	fixture_qpair(1, 8);
	CU_ASSERT_EQUAL(nvme_pcie_qpair_construct(g_fx.qpair, NULL), 0);
	CU_ASSERT(g_fx.pqpair->sq_in_cmb);
	// 100 units of 4 KiB give 0x64000, and the same offset is added to the virtual and to the bus
	// address.
	CU_ASSERT_EQUAL((uintptr_t)g_fx.pqpair->cmd, BAR_VA + 0x64000);
	CU_ASSERT_EQUAL(g_fx.pqpair->cmd_bus_addr, BAR_PA + 0x64000);
	// The offset moves past the eight commands just placed, 8 * 64 = 0x200 bytes, so a further
	// ring would not overlap this one.
	CU_ASSERT_EQUAL(g_fx.pctrlr.cmb.current_offset, 0x64000 + 8 * sizeof(struct velk_nvme_cmd));
	fixture_qpair_free();
}

} // namespace

// A test runs only if it is listed here, so a new one must be added to the table as well.
int main(int argc, char **argv)
{
	return fixture_main(argc, argv, "nvme_pcie_cmb",
			    {
				    FIXTURE_TEST(test_map_cmb),
				    FIXTURE_TEST(test_unmap_cmb),
				    FIXTURE_TEST(test_reserve_cmb),
				    FIXTURE_TEST(test_map_io_cmb),
				    FIXTURE_TEST(test_unmap_io_cmb),
				    FIXTURE_TEST(test_cmb_holds_rings),
			    });
}
