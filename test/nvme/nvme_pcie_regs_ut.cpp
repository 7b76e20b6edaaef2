/* Transport paths the suite does not reach: register access and the
 * bus-error handler that survives surprise removal. */
#include "test/nvme/nvme_pcie_fixture.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace {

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

/* A fault at byte offset of win, with published on this thread. */
void call_handler(struct nvme_pcie_ctrlr *published, const void *win, size_t offset = 8)
{
	g_thread_mmio_ctrlr = published;
	nvme_sigbus_fault_sighandler((const char *)win + offset, NULL);
	g_thread_mmio_ctrlr = NULL;
}

void *anonymous_window(uint8_t fill)
{
	void *win = mmap(NULL, WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
			 -1, 0);

	VELK_UT_FATAL_CHECK(win != MAP_FAILED);
	memset(win, fill, WINDOW_SIZE);
	return win;
}

void test_sigbus_handler(void)
{
	struct velk_nvme_ctrlr *ctrlr = &g_fx.pctrlr.ctrlr;
	uint32_t value_4;
	uint64_t value_8;

	fixture_ctrlr();
	void *win = anonymous_window(0x11);
	g_fx.pctrlr.regs = (volatile struct velk_nvme_registers *)win;
	g_fx.pctrlr.regs_size = WINDOW_SIZE;

	/* another fault is being handled */
	g_signal_lock = 1;
	call_handler(&g_fx.pctrlr, win);
	CU_ASSERT_EQUAL(g_signal_lock, 1);
	CU_ASSERT(!g_fx.pctrlr.is_remapped);
	CU_ASSERT(window_bytes(win, 0, WINDOW_SIZE, 0x11));
	g_signal_lock = 0;

	/* not a fault of ours */
	call_handler(NULL, win);
	CU_ASSERT_EQUAL(g_signal_lock, 0);
	CU_ASSERT(!g_fx.pctrlr.is_remapped);
	CU_ASSERT(window_bytes(win, 0, WINDOW_SIZE, 0x11));

	/* ours: the window now reads all ones, in place */
	call_handler(&g_fx.pctrlr, win);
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
	call_handler(&g_fx.pctrlr, win);
	CU_ASSERT_EQUAL(g_signal_lock, 0);
	CU_ASSERT_EQUAL(nvme_pcie_ctrlr_get_reg_4(ctrlr, 8, &value_4), 0);
	CU_ASSERT_EQUAL(value_4, 0x10203);

	munmap(win, WINDOW_SIZE);
}

/* The handler replaces the window that holds the faulting address: the
 * registers (all ones) or the BAR of the controller memory buffer (zeroes),
 * each once; a fault outside both replaces nothing. The two windows lie in
 * one area with a gap after each, so that no address is in both. */
void test_sigbus_handler_windows(void)
{
	enum { REGS, CMB, NEITHER };
	const struct {
		const char *id;
		size_t offset; /* in the area */
		int replaced;
	} cases[] = {
		{"registers", 8, REGS},
		{"registers, last byte", WINDOW_SIZE - 1, REGS},
		{"past the registers", WINDOW_SIZE, NEITHER},
		{"cmb", 2 * WINDOW_SIZE, CMB},
		{"cmb, last byte", 3 * WINDOW_SIZE - 1, CMB},
		{"past the cmb", 3 * WINDOW_SIZE, NEITHER},
	};

	for (const auto &c : cases) {
		uint8_t *area = (uint8_t *)mmap(NULL, 4 * WINDOW_SIZE, PROT_READ | PROT_WRITE,
						MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		VELK_UT_FATAL_CHECK(area != MAP_FAILED);
		uint8_t *regs = area;
		uint8_t *bar = area + 2 * WINDOW_SIZE;
		memset(regs, 0x11, WINDOW_SIZE);
		memset(bar, 0x33, WINDOW_SIZE);

		fixture_ctrlr();
		g_fx.pctrlr.regs = (volatile struct velk_nvme_registers *)regs;
		g_fx.pctrlr.regs_size = WINDOW_SIZE;
		g_fx.pctrlr.cmb.bar_va = bar;
		g_fx.pctrlr.cmb.bar_size = WINDOW_SIZE;

		call_handler(&g_fx.pctrlr, area, c.offset);
		CHECK_ROW(c.id, g_signal_lock == 0);
		CHECK_ROW(c.id, g_fx.pctrlr.is_remapped == (c.replaced == REGS));
		CHECK_ROW(c.id, g_fx.pctrlr.cmb.is_remapped == (c.replaced == CMB));
		CHECK_ROW(c.id, c.replaced == REGS
					? window_bytes(regs, 0, sizeof(struct velk_nvme_registers), 0xFF)
					: window_bytes(regs, 0, WINDOW_SIZE, 0x11));
		CHECK_ROW(c.id, window_bytes(bar, 0, WINDOW_SIZE, c.replaced == CMB ? 0 : 0x33));

		/* once: what was written after the replacement stays */
		if (c.replaced == CMB) {
			memset(bar, 0x44, WINDOW_SIZE);
			call_handler(&g_fx.pctrlr, area, c.offset);
			CHECK_ROW(c.id, window_bytes(bar, 0, WINDOW_SIZE, 0x44));
		}
		munmap(area, 4 * WINDOW_SIZE);
	}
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
	call_handler(&g_fx.pctrlr, buf + 8);
	CU_ASSERT(logged_once("mmap failed\n"));
	CU_ASSERT(!g_fx.pctrlr.is_remapped);
	CU_ASSERT_EQUAL(g_signal_lock, 0);
	CU_ASSERT(window_bytes(buf, 0, sizeof(buf), 0x22));
}

/* Runs op through the fault it raises; whether op came back, rather than
 * the handler jumping back here from a fault the transport did not take. */
bool returned_through_fault(void (*op)(void))
{
	static volatile bool reached;

	reached = false;
	if (sigsetjmp(g_fault_jmp, 1) == 0) {
		g_fault_armed = 1;
		op();
		g_fault_armed = 0;
		reached = true;
	}
	return reached;
}

/* Submits one command on the fixture's queue pair, through the fault that
 * its ring copy or doorbell write raises; whether the submission came back. */
bool submit_through_fault(void)
{
	request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
	return returned_through_fault(
		[] { nvme_pcie_qpair_submit_tracker(g_fx.qpair, bind_request(&g_req)); });
}

/* A submission whose command copy into controller memory faults. */
void fault_in_cmb_copy(bool quirk)
{
	fixture_ctrlr();
	void *bar = vanishing_window(WINDOW_SIZE);
	g_fx.pctrlr.ctrlr.opts.use_cmb_sqs = true;
	g_fx.pctrlr.ctrlr.quirks = quirk ? NVME_QUIRK_CMB_8BYTE_ACCESS : 0;
	g_fx.pctrlr.cmb.bar_va = bar;
	g_fx.pctrlr.cmb.bar_size = WINDOW_SIZE;
	g_fx.pctrlr.cmb.size = WINDOW_SIZE;
	fixture_qpair(1, 8);
	VELK_UT_FATAL_CHECK(nvme_pcie_qpair_construct(g_fx.qpair, NULL) == 0);
	VELK_UT_FATAL_CHECK(g_fx.pqpair->sq_in_cmb && (void *)g_fx.pqpair->cmd == bar);
	CU_ASSERT(submit_through_fault());
	CU_ASSERT(!g_fx.pctrlr.is_remapped);
	/* the ring is read only once it is memory again */
	CU_ASSERT(g_fx.pctrlr.cmb.is_remapped && memcmp(bar, &g_req.cmd, sizeof(g_req.cmd)) == 0);
	CU_ASSERT_EQUAL(g_fx.doorbells[2], 1);
	CU_ASSERT_PTR_NULL(g_thread_mmio_ctrlr);
	fixture_qpair_free();
	munmap(bar, WINDOW_SIZE);
}

/* A real bus error, from a window that vanished (see vanishing_window).
 * The accessors, the doorbell writes and the command copies into controller
 * memory publish their controller while the access runs: the fault is
 * taken, the access restarts on the replacement and completes. */
void test_sigbus_real_fault(void)
{
	struct sigaction old;

	if (skipped_under_valgrind("real faults")) {
		return;
	}
	VELK_UT_FATAL_CHECK(sigbus_install(&old) == 0);

	/* a register read */
	fixture_ctrlr();
	g_fx.pctrlr.regs = (volatile struct velk_nvme_registers *)vanishing_window(WINDOW_SIZE);
	g_fx.pctrlr.regs_size = WINDOW_SIZE;
	CU_ASSERT(returned_through_fault([] {
		uint32_t value_4 = 0;

		CU_ASSERT_EQUAL(nvme_pcie_ctrlr_get_reg_4(&g_fx.pctrlr.ctrlr, 8, &value_4), -1);
		CU_ASSERT_EQUAL(value_4, 0xFFFFFFFF);
	}));
	CU_ASSERT(g_fx.pctrlr.is_remapped);
	CU_ASSERT_PTR_NULL(g_thread_mmio_ctrlr);
	munmap((void *)g_fx.pctrlr.regs, WINDOW_SIZE);

	/* a submission doorbell */
	fixture_ctrlr();
	void *win = vanishing_window(WINDOW_SIZE);
	g_fx.pctrlr.regs = (volatile struct velk_nvme_registers *)win;
	g_fx.pctrlr.regs_size = WINDOW_SIZE;
	g_fx.pctrlr.doorbell_base = (volatile uint32_t *)((char *)win + 0x1000);
	fixture_qpair(1, 8);
	VELK_UT_FATAL_CHECK(nvme_pcie_qpair_construct(g_fx.qpair, NULL) == 0);
	CU_ASSERT(submit_through_fault());
	/* the window is read only once it is memory again */
	CU_ASSERT(g_fx.pctrlr.is_remapped && *g_fx.pqpair->sq_tdbl == 1);
	CU_ASSERT_PTR_NULL(g_thread_mmio_ctrlr);
	fixture_qpair_free();
	munmap(win, WINDOW_SIZE);

	/* a command copy into a submission ring in controller memory, by
	 * either copy */
	fault_in_cmb_copy(false);
	fault_in_cmb_copy(true);

	sigaction(SIGBUS, &old, NULL);
}

} // namespace

int main(int argc, char **argv)
{
	return fixture_main(argc, argv, "nvme_pcie_regs",
			    {
				    FIXTURE_TEST(test_reg_access),
				    FIXTURE_TEST(test_reg_bounds),
				    FIXTURE_TEST(test_sigbus_handler),
				    FIXTURE_TEST(test_sigbus_handler_windows),
				    FIXTURE_TEST(test_sigbus_mmap_failure),
				    FIXTURE_TEST(test_sigbus_real_fault),
			    });
}
