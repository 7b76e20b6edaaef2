/* The PCIe transport's controller: register access and surprise removal. */
#include "lib/nvme/nvme_pcie_common.cpp"

#include <sys/mman.h>

#include <cassert>
#include <cstring>

/* Keeps the bus-error handler single-entry across the process. */
static uint16_t g_signal_lock;

/* Register access */

static volatile void *nvme_pcie_reg_addr(struct velk_nvme_ctrlr *ctrlr, uint32_t offset)
{
	return (volatile uint8_t *)nvme_pcie_ctrlr(ctrlr)->regs + offset;
}

template <typename T>
static void nvme_pcie_ctrlr_write_reg(struct velk_nvme_ctrlr *ctrlr, uint32_t offset, T value)
{
	volatile T *addr = (volatile T *)nvme_pcie_reg_addr(ctrlr, offset);

	nvme_pcie_mmio_access(nvme_pcie_ctrlr(ctrlr), [&] {
		if constexpr (sizeof(T) == 4) {
			velk_mmio_write_4(addr, value);
		} else {
			velk_mmio_write_8(addr, value);
		}
	});
}

/* All ones is what a read of a vanished device returns. */
template <typename T>
static int nvme_pcie_ctrlr_read_reg(struct velk_nvme_ctrlr *ctrlr, uint32_t offset, T *value)
{
	volatile T *addr = (volatile T *)nvme_pcie_reg_addr(ctrlr, offset);

	nvme_pcie_mmio_access(nvme_pcie_ctrlr(ctrlr), [&] {
		if constexpr (sizeof(T) == 4) {
			*value = velk_mmio_read_4(addr);
		} else {
			*value = velk_mmio_read_8(addr);
		}
	});
	return *value == (T)~(T)0 ? -1 : 0;
}

int nvme_pcie_ctrlr_set_reg_4(struct velk_nvme_ctrlr *ctrlr, uint32_t offset, uint32_t value)
{
	assert(offset <= sizeof(struct velk_nvme_registers) - 4);
	nvme_pcie_ctrlr_write_reg(ctrlr, offset, value);
	return 0;
}

int nvme_pcie_ctrlr_set_reg_8(struct velk_nvme_ctrlr *ctrlr, uint32_t offset, uint64_t value)
{
	assert(offset <= sizeof(struct velk_nvme_registers) - 8);
	nvme_pcie_ctrlr_write_reg(ctrlr, offset, value);
	return 0;
}

int nvme_pcie_ctrlr_get_reg_4(struct velk_nvme_ctrlr *ctrlr, uint32_t offset, uint32_t *value)
{
	assert(offset <= sizeof(struct velk_nvme_registers) - 4);
	assert(value != NULL);
	return nvme_pcie_ctrlr_read_reg(ctrlr, offset, value);
}

int nvme_pcie_ctrlr_get_reg_8(struct velk_nvme_ctrlr *ctrlr, uint32_t offset, uint64_t *value)
{
	assert(offset <= sizeof(struct velk_nvme_registers) - 8);
	assert(value != NULL);
	return nvme_pcie_ctrlr_read_reg(ctrlr, offset, value);
}

/* Surprise removal: an access to a vanished device's window raises SIGBUS.
 * The window that holds the faulting address (the registers, or the BAR of
 * the controller memory buffer) is replaced in place by anonymous memory,
 * so the faulting access and all later ones complete; registers read as
 * all ones, so callers see failed reads instead of the process dying. */

static bool nvme_pcie_window_holds(const volatile void *base, uint64_t size, uintptr_t addr)
{
	return base != NULL && addr - (uintptr_t)base < size;
}

/* Once per window: a second replacement would lose what was written since. */
static void nvme_pcie_window_replace(const volatile void *base, uint64_t size, size_t all_ones,
				     bool *is_remapped)
{
	void *map;

	if (*is_remapped) {
		return;
	}
	map = mmap((void *)base, size, PROT_READ | PROT_WRITE,
		   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	if (map == MAP_FAILED) {
		/* left as it was: a later fault tries again */
		VELK_LOG_AT_ERROR("mmap failed\n");
		return;
	}
	memset(map, 0xFF, all_ones);
	*is_remapped = true;
}

void nvme_sigbus_fault_sighandler(const void *failure_addr, void * /* ctx */)
{
	struct nvme_pcie_ctrlr *pctrlr;
	uintptr_t addr = (uintptr_t)failure_addr;
	uint16_t expected = 0;

	if (!__atomic_compare_exchange_n(&g_signal_lock, &expected, 1, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_SEQ_CST)) {
		VELK_LOG_AT_DEBUG(VELK_LOG_nvme, "request g_signal_lock failed\n");
		return;
	}

	pctrlr = g_thread_mmio_ctrlr;
	if (pctrlr != NULL) {
		if (nvme_pcie_window_holds(pctrlr->regs, pctrlr->regs_size, addr)) {
			nvme_pcie_window_replace(pctrlr->regs, pctrlr->regs_size,
						 sizeof(struct velk_nvme_registers),
						 &pctrlr->is_remapped);
		} else if (nvme_pcie_window_holds(pctrlr->cmb.bar_va, pctrlr->cmb.bar_size, addr)) {
			nvme_pcie_window_replace(pctrlr->cmb.bar_va, pctrlr->cmb.bar_size, 0,
						 &pctrlr->cmb.is_remapped);
		}
	}

	__atomic_store_n(&g_signal_lock, 0, __ATOMIC_RELEASE);
}
