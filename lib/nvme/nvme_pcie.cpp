/* The PCIe transport's controller: register access, surprise removal and
 * the controller memory buffer. */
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

/* Controller memory buffer */

/* The size units above 64 GiB are reserved, and would shift the unit past
 * 64 bits. */
static constexpr uint32_t NVME_PCIE_CMB_MAX_SZU = 6;
/* Memory registration works in 2 MiB pages. */
static constexpr uint64_t NVME_PCIE_WINDOW_ALIGN = 0x200000;

/* An I/O window of the CMB or the PMR: the registration pages that lie
 * whole inside the size bytes at base, registered and recorded in *addr
 * and *len. Below two pages, NULL without a line: only from two on does one
 * whole page lie inside, however base is aligned. */
static void *nvme_pcie_io_window_register(uint64_t base, uint64_t size, void **addr, size_t *len)
{
	uint64_t start = (base + NVME_PCIE_WINDOW_ALIGN - 1) & ~(NVME_PCIE_WINDOW_ALIGN - 1);
	uint64_t end = (base + size) & ~(NVME_PCIE_WINDOW_ALIGN - 1);

	if (size < 2 * NVME_PCIE_WINDOW_ALIGN) {
		return NULL;
	}
	if (velk_mem_register((void *)(uintptr_t)start, end - start) != 0) {
		VELK_LOG_AT_ERROR("velk_mem_register() failed\n");
		return NULL;
	}
	*addr = (void *)(uintptr_t)start;
	*len = end - start;
	return *addr;
}

/* A window that cannot be released stays recorded. */
static int nvme_pcie_io_window_unregister(void **addr, size_t *len)
{
	int rc = velk_mem_unregister(*addr, *len);

	if (rc == 0) {
		*addr = NULL;
		*len = 0;
	}
	return rc;
}

static int nvme_pcie_ctrlr_get_cmbsz(struct nvme_pcie_ctrlr *pctrlr,
				     union velk_nvme_cmbsz_register *cmbsz)
{
	return nvme_pcie_ctrlr_get_reg_4(&pctrlr->ctrlr, offsetof(struct velk_nvme_registers, cmbsz),
					 &cmbsz->raw);
}

static int nvme_pcie_ctrlr_get_cmbloc(struct nvme_pcie_ctrlr *pctrlr,
				      union velk_nvme_cmbloc_register *cmbloc)
{
	return nvme_pcie_ctrlr_get_reg_4(&pctrlr->ctrlr,
					 offsetof(struct velk_nvme_registers, cmbloc), &cmbloc->raw);
}

static int nvme_pcie_ctrlr_get_cmb_regs(struct nvme_pcie_ctrlr *pctrlr,
					union velk_nvme_cmbsz_register *cmbsz,
					union velk_nvme_cmbloc_register *cmbloc)
{
	if (nvme_pcie_ctrlr_get_cmbsz(pctrlr, cmbsz) != 0 ||
	    nvme_pcie_ctrlr_get_cmbloc(pctrlr, cmbloc) != 0) {
		VELK_LOG_AT_ERROR("get registers failed\n");
		return -1;
	}
	return 0;
}

/* Whether the registers describe a CMB that lies whole inside its BAR;
 * only such a CMB is recorded. */
static bool nvme_pcie_ctrlr_cmb_record(struct nvme_pcie_ctrlr *pctrlr,
				       union velk_nvme_cmbsz_register *cmbsz)
{
	union velk_nvme_cmbloc_register cmbloc;
	void *addr = NULL;
	uint64_t bar_pa = 0;
	uint64_t bar_size = 0;

	if (nvme_pcie_ctrlr_get_cmb_regs(pctrlr, cmbsz, &cmbloc) != 0) {
		return false;
	}
	uint32_t bir = cmbloc.bits.bir;
	/* BAR 1 is the upper half of the 64-bit register BAR; 6 and 7 name
	 * no BAR. */
	if (cmbsz->bits.sz == 0 || cmbsz->bits.szu > NVME_PCIE_CMB_MAX_SZU || bir == 1 || bir > 5) {
		return false;
	}
	uint64_t unit = 1ULL << (12 + 4 * cmbsz->bits.szu);
	uint64_t size = unit * cmbsz->bits.sz;
	uint64_t offset = unit * cmbloc.bits.ofst;

	if (velk_pci_device_map_bar(pctrlr->devhandle, bir, &addr, &bar_pa, &bar_size) != 0 ||
	    addr == NULL) {
		return false;
	}
	if (offset > bar_size || size > bar_size - offset) {
		/* BAR 0 holds the registers too: controller teardown releases it. */
		if (bir != 0) {
			velk_pci_device_unmap_bar(pctrlr->devhandle, bir, addr);
		}
		return false;
	}
	pctrlr->cmb.bar_va = addr;
	pctrlr->cmb.bar_pa = bar_pa;
	pctrlr->cmb.size = size;
	pctrlr->cmb.current_offset = offset;
	pctrlr->cmb.bar_size = bar_size;
	return true;
}

void nvme_pcie_ctrlr_map_cmb(struct nvme_pcie_ctrlr *pctrlr)
{
	union velk_nvme_cmbsz_register cmbsz;

	if (!nvme_pcie_ctrlr_cmb_record(pctrlr, &cmbsz) || !cmbsz.bits.sqs) {
		pctrlr->ctrlr.opts.use_cmb_sqs = false;
	}
}

int nvme_pcie_ctrlr_unmap_cmb(struct nvme_pcie_ctrlr *pctrlr)
{
	union velk_nvme_cmbloc_register cmbloc;

	if (pctrlr->cmb.bar_va == NULL) {
		return 0;
	}
	if (pctrlr->cmb.mem_register_addr != NULL) {
		/* The BAR goes next whatever the answer. */
		velk_mem_unregister(pctrlr->cmb.mem_register_addr, pctrlr->cmb.mem_register_size);
	}
	/* The mapping does not remember its BAR. */
	if (nvme_pcie_ctrlr_get_cmbloc(pctrlr, &cmbloc) != 0) {
		VELK_LOG_AT_ERROR("get_cmbloc() failed\n");
		return -EIO;
	}
	return velk_pci_device_unmap_bar(pctrlr->devhandle, cmbloc.bits.bir, pctrlr->cmb.bar_va);
}

/* Submission rings and the I/O window exclude each other. */
static bool nvme_pcie_ctrlr_cmb_free_for_io(struct nvme_pcie_ctrlr *pctrlr)
{
	if (pctrlr->cmb.bar_va == NULL) {
		VELK_LOG_AT_DEBUG(VELK_LOG_nvme, "CMB not available\n");
		return false;
	}
	if (pctrlr->ctrlr.opts.use_cmb_sqs) {
		VELK_LOG_AT_ERROR("CMB is already in use for submission queues.\n");
		return false;
	}
	return true;
}

int nvme_pcie_ctrlr_reserve_cmb(struct velk_nvme_ctrlr *ctrlr)
{
	return nvme_pcie_ctrlr_cmb_free_for_io(nvme_pcie_ctrlr(ctrlr)) ? 0 : -ENOTSUP;
}

void *nvme_pcie_ctrlr_map_io_cmb(struct velk_nvme_ctrlr *ctrlr, size_t *size)
{
	struct nvme_pcie_ctrlr *pctrlr = nvme_pcie_ctrlr(ctrlr);
	union velk_nvme_cmbsz_register cmbsz;
	union velk_nvme_cmbloc_register cmbloc;

	if (pctrlr->cmb.mem_register_addr != NULL) {
		*size = pctrlr->cmb.mem_register_size;
		return pctrlr->cmb.mem_register_addr;
	}
	*size = 0;
	if (!nvme_pcie_ctrlr_cmb_free_for_io(pctrlr) ||
	    nvme_pcie_ctrlr_get_cmb_regs(pctrlr, &cmbsz, &cmbloc) != 0) {
		return NULL;
	}
	/* I/O buffers in the CMB: the device must read or write them. */
	if (!cmbsz.bits.wds && !cmbsz.bits.rds) {
		return NULL;
	}
	if (nvme_pcie_io_window_register((uintptr_t)pctrlr->cmb.bar_va + pctrlr->cmb.current_offset,
					 pctrlr->cmb.size, &pctrlr->cmb.mem_register_addr,
					 &pctrlr->cmb.mem_register_size) == NULL) {
		return NULL;
	}
	*size = pctrlr->cmb.mem_register_size;
	return pctrlr->cmb.mem_register_addr;
}

int nvme_pcie_ctrlr_unmap_io_cmb(struct velk_nvme_ctrlr *ctrlr)
{
	struct nvme_pcie_ctrlr *pctrlr = nvme_pcie_ctrlr(ctrlr);

	if (pctrlr->cmb.mem_register_addr == NULL) {
		return 0;
	}
	return nvme_pcie_io_window_unregister(&pctrlr->cmb.mem_register_addr,
					      &pctrlr->cmb.mem_register_size);
}

/* Persistent memory region */

static int nvme_pcie_ctrlr_get_pmrcap(struct nvme_pcie_ctrlr *pctrlr,
				      union velk_nvme_pmrcap_register *pmrcap)
{
	return nvme_pcie_ctrlr_get_reg_4(&pctrlr->ctrlr,
					 offsetof(struct velk_nvme_registers, pmrcap), &pmrcap->raw);
}

static int nvme_pcie_ctrlr_get_pmrctl(struct nvme_pcie_ctrlr *pctrlr,
				      union velk_nvme_pmrctl_register *pmrctl)
{
	return nvme_pcie_ctrlr_get_reg_4(&pctrlr->ctrlr,
					 offsetof(struct velk_nvme_registers, pmrctl), &pmrctl->raw);
}

static int nvme_pcie_ctrlr_set_pmrctl(struct nvme_pcie_ctrlr *pctrlr,
				      union velk_nvme_pmrctl_register *pmrctl)
{
	return nvme_pcie_ctrlr_set_reg_4(&pctrlr->ctrlr,
					 offsetof(struct velk_nvme_registers, pmrctl), pmrctl->raw);
}

static int nvme_pcie_ctrlr_get_pmrsts(struct nvme_pcie_ctrlr *pctrlr,
				      union velk_nvme_pmrsts_register *pmrsts)
{
	return nvme_pcie_ctrlr_get_reg_4(&pctrlr->ctrlr,
					 offsetof(struct velk_nvme_registers, pmrsts), &pmrsts->raw);
}

static int nvme_pcie_ctrlr_set_pmrmscl(struct nvme_pcie_ctrlr *pctrlr, uint32_t value)
{
	return nvme_pcie_ctrlr_set_reg_4(&pctrlr->ctrlr,
					 offsetof(struct velk_nvme_registers, pmrmscl), value);
}

static int nvme_pcie_ctrlr_set_pmrmscu(struct nvme_pcie_ctrlr *pctrlr, uint32_t value)
{
	return nvme_pcie_ctrlr_set_reg_4(&pctrlr->ctrlr,
					 offsetof(struct velk_nvme_registers, pmrmscu), value);
}

/* CAP in place, not through the accessors, so without the all-ones test;
 * whole, since a bit-field read of device memory may narrow the load. */
static bool nvme_pcie_ctrlr_has_pmr(struct nvme_pcie_ctrlr *pctrlr)
{
	union velk_nvme_cap_register cap;

	cap.raw = pctrlr->regs->cap.raw;
	return cap.bits.pmrs;
}

/* Lets host addresses reach the region at its bus address; 0, or -EIO when
 * a register cannot be reached. A refused base address is only reported:
 * the host still reaches the region through its BAR. */
static int nvme_pcie_ctrlr_pmr_enable_memory_space(struct nvme_pcie_ctrlr *pctrlr,
						   uint64_t bar_pa)
{
	union velk_nvme_pmrsts_register pmrsts;
	uint32_t pmrmscl = (uint32_t)((bar_pa & 0xFFFFF000) | 0x2); /* CBA, CMSE */
	uint32_t pmrmscu = (uint32_t)(bar_pa >> 32);

	/* Upper half first: CMSE in the lower half enables the address. */
	if (nvme_pcie_ctrlr_set_pmrmscu(pctrlr, pmrmscu) != 0) {
		VELK_LOG_AT_ERROR("set_pmrmscu() failed\n");
		return -EIO;
	}
	if (nvme_pcie_ctrlr_set_pmrmscl(pctrlr, pmrmscl) != 0) {
		VELK_LOG_AT_ERROR("set_pmrmscl() failed\n");
		return -EIO;
	}
	if (nvme_pcie_ctrlr_get_pmrsts(pctrlr, &pmrsts) != 0) {
		VELK_LOG_AT_ERROR("get pmrsts failed\n");
		return -EIO;
	}
	if (pmrsts.bits.cbai) {
		VELK_LOG_AT_ERROR("Controller Memory Space Enable Failure\n");
		VELK_LOG_AT_ERROR("CBA Invalid - Host Addresses cannot reference PMR\n");
	} else {
		VELK_LOG_AT_DEBUG(VELK_LOG_nvme, "Controller Memory Space Enable Success\n");
		VELK_LOG_AT_DEBUG(VELK_LOG_nvme, "Host Addresses can reference PMR\n");
	}
	return 0;
}

void nvme_pcie_ctrlr_map_pmr(struct nvme_pcie_ctrlr *pctrlr)
{
	union velk_nvme_pmrcap_register pmrcap;
	void *addr = NULL;
	uint64_t bar_pa = 0;
	uint64_t bar_size = 0;

	if (!nvme_pcie_ctrlr_has_pmr(pctrlr)) {
		return;
	}
	if (nvme_pcie_ctrlr_get_pmrcap(pctrlr, &pmrcap) != 0) {
		VELK_LOG_AT_ERROR("get registers failed\n");
		return;
	}
	uint32_t bir = pmrcap.bits.bir;
	/* BAR 0 and 1 hold the registers; 6 and 7 name no BAR. */
	if (bir < 2 || bir > 5) {
		VELK_LOG_AT_ERROR("invalid base indicator register value\n");
		return;
	}
	if (velk_pci_device_map_bar(pctrlr->devhandle, bir, &addr, &bar_pa, &bar_size) != 0 ||
	    addr == NULL) {
		VELK_LOG_AT_ERROR("could not map the bar %d\n", (int)bir);
		return;
	}
	if (pmrcap.bits.cmss && nvme_pcie_ctrlr_pmr_enable_memory_space(pctrlr, bar_pa) != 0) {
		velk_pci_device_unmap_bar(pctrlr->devhandle, bir, addr);
		return;
	}
	pctrlr->pmr.bar_va = addr;
	pctrlr->pmr.bar_pa = bar_pa;
	pctrlr->ctrlr.pmr_size = bar_size;
	pctrlr->pmr.size = bar_size;
}

int nvme_pcie_ctrlr_unmap_pmr(struct nvme_pcie_ctrlr *pctrlr)
{
	union velk_nvme_pmrcap_register pmrcap;

	if (pctrlr->pmr.bar_va == NULL) {
		return 0;
	}
	if (pctrlr->pmr.mem_register_addr != NULL) {
		/* The BAR goes next whatever the answer. */
		velk_mem_unregister(pctrlr->pmr.mem_register_addr, pctrlr->pmr.mem_register_size);
	}
	/* The mapping does not remember its BAR. */
	if (nvme_pcie_ctrlr_get_pmrcap(pctrlr, &pmrcap) != 0) {
		VELK_LOG_AT_ERROR("get_pmrcap() failed\n");
		return -EIO;
	}
	if (pmrcap.bits.cmss) {
		if (nvme_pcie_ctrlr_set_pmrmscu(pctrlr, 0) != 0) {
			VELK_LOG_AT_ERROR("set_pmrmscu() failed\n");
		}
		if (nvme_pcie_ctrlr_set_pmrmscl(pctrlr, 0) != 0) {
			VELK_LOG_AT_ERROR("set_pmrmscl() failed\n");
		}
	}
	return velk_pci_device_unmap_bar(pctrlr->devhandle, pmrcap.bits.bir, pctrlr->pmr.bar_va);
}

/* Turns the region on or off and waits, busy, for its status to follow. */
static int nvme_pcie_ctrlr_config_pmr(struct velk_nvme_ctrlr *ctrlr, bool enable)
{
	struct nvme_pcie_ctrlr *pctrlr = nvme_pcie_ctrlr(ctrlr);
	union velk_nvme_pmrcap_register pmrcap;
	union velk_nvme_pmrctl_register pmrctl;
	union velk_nvme_pmrsts_register pmrsts;

	if (!nvme_pcie_ctrlr_has_pmr(pctrlr)) {
		VELK_LOG_AT_ERROR("PMR is not supported by the controller\n");
		return -ENOTSUP;
	}
	if (nvme_pcie_ctrlr_get_pmrcap(pctrlr, &pmrcap) != 0) {
		VELK_LOG_AT_ERROR("get registers failed\n");
		return -EIO;
	}
	uint64_t pmrto = pmrcap.bits.pmrto;
	uint32_t pmrtu = pmrcap.bits.pmrtu;
	if (pmrtu > 1) {
		VELK_LOG_AT_ERROR("PMR Time Units Invalid\n");
		return -EINVAL;
	}
	uint64_t ticks_per_ms = velk_get_ticks_hz() / 1000;
	uint64_t timeout_in_ms = pmrto * (pmrtu == 0 ? 500 : 60000);
	/* 64 bits: 255 minutes at a GHz clock passes 2^32 ticks */
	uint64_t timeout_in_ticks = timeout_in_ms * ticks_per_ms;

	if (nvme_pcie_ctrlr_get_pmrctl(pctrlr, &pmrctl) != 0) {
		VELK_LOG_AT_ERROR("get pmrctl failed\n");
		return -EIO;
	}
	if (enable && pmrctl.bits.en) {
		VELK_LOG_AT_ERROR("PMR is already enabled\n");
		return -EINVAL;
	}
	if (!enable && !pmrctl.bits.en) {
		VELK_LOG_AT_ERROR("PMR is already disabled\n");
		return -EINVAL;
	}
	pmrctl.bits.en = enable;
	if (nvme_pcie_ctrlr_set_pmrctl(pctrlr, &pmrctl) != 0) {
		VELK_LOG_AT_ERROR("set pmrctl failed\n");
		return -EIO;
	}

	/* The deadline runs from the write that asked for the change. */
	uint64_t start_ticks = velk_get_ticks();
	bool waiting;
	do {
		if (nvme_pcie_ctrlr_get_pmrsts(pctrlr, &pmrsts) != 0) {
			VELK_LOG_AT_ERROR("get pmrsts failed\n");
			return -EIO;
		}
		/* NRDY still equal to the request: the change has not happened */
		waiting = pmrsts.bits.nrdy == enable;
		if (waiting && velk_get_ticks() > start_ticks + timeout_in_ticks) {
			VELK_LOG_AT_ERROR("PMR Enable - Timed Out\n");
			return -ETIMEDOUT;
		}
	} while (waiting);

	VELK_LOG_AT_DEBUG(VELK_LOG_nvme, "PMR %s\n", enable ? "Enabled" : "Disabled");
	return 0;
}

int nvme_pcie_ctrlr_enable_pmr(struct velk_nvme_ctrlr *ctrlr)
{
	return nvme_pcie_ctrlr_config_pmr(ctrlr, true);
}

int nvme_pcie_ctrlr_disable_pmr(struct velk_nvme_ctrlr *ctrlr)
{
	return nvme_pcie_ctrlr_config_pmr(ctrlr, false);
}

void *nvme_pcie_ctrlr_map_io_pmr(struct velk_nvme_ctrlr *ctrlr, size_t *size)
{
	struct nvme_pcie_ctrlr *pctrlr = nvme_pcie_ctrlr(ctrlr);
	union velk_nvme_pmrcap_register pmrcap;

	if (!nvme_pcie_ctrlr_has_pmr(pctrlr)) {
		VELK_LOG_AT_ERROR("PMR is not supported by the controller\n");
		return NULL;
	}
	if (pctrlr->pmr.mem_register_addr != NULL) {
		*size = pctrlr->pmr.mem_register_size;
		return pctrlr->pmr.mem_register_addr;
	}
	*size = 0;
	if (pctrlr->pmr.bar_va == NULL) {
		VELK_LOG_AT_DEBUG(VELK_LOG_nvme, "PMR not available\n");
		return NULL;
	}
	if (nvme_pcie_ctrlr_get_pmrcap(pctrlr, &pmrcap) != 0) {
		VELK_LOG_AT_ERROR("get registers failed\n");
		return NULL;
	}
	/* I/O buffers in the region: the device must read or write them. */
	if (!pmrcap.bits.wds && !pmrcap.bits.rds) {
		return NULL;
	}
	if (nvme_pcie_io_window_register((uintptr_t)pctrlr->pmr.bar_va, pctrlr->pmr.size,
					 &pctrlr->pmr.mem_register_addr,
					 &pctrlr->pmr.mem_register_size) == NULL) {
		return NULL;
	}
	*size = pctrlr->pmr.mem_register_size;
	return pctrlr->pmr.mem_register_addr;
}

int nvme_pcie_ctrlr_unmap_io_pmr(struct velk_nvme_ctrlr *ctrlr)
{
	struct nvme_pcie_ctrlr *pctrlr = nvme_pcie_ctrlr(ctrlr);

	if (pctrlr->pmr.mem_register_addr == NULL) {
		return -ENXIO;
	}
	return nvme_pcie_io_window_unregister(&pctrlr->pmr.mem_register_addr,
					      &pctrlr->pmr.mem_register_size);
}
