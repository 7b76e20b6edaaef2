/* The PCIe transport's controller: register access and surprise removal,
 * construction and teardown, device discovery and hot plug, the controller
 * memory buffer and the persistent memory region, and the transport's
 * registration with its operations table. */
#include "lib/nvme/nvme_pcie_common.cpp"
#include "velk/string.h"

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

/* Controller construction and teardown */

/* The smallest admin queue built, whatever the options ask. */
static constexpr uint16_t NVME_PCIE_MIN_ADMIN_QUEUE_SIZE = 256;
/* The most AQA's 12-bit, zero-based sizes can tell the device. */
static constexpr uint16_t NVME_PCIE_MAX_ADMIN_QUEUE_SIZE = 4096;
/* PCI command register: bus master enable and interrupt disable. */
static constexpr uint32_t NVME_PCIE_CFG_COMMAND = 4;
static constexpr uint16_t NVME_PCIE_CFG_COMMAND_BITS = 0x0404;

/* The windows go with the BARs; defined with the CMB and the PMR below. */
static void nvme_pcie_ctrlr_map_cmb(struct nvme_pcie_ctrlr *pctrlr);
static int nvme_pcie_ctrlr_unmap_cmb(struct nvme_pcie_ctrlr *pctrlr);
static void nvme_pcie_ctrlr_map_pmr(struct nvme_pcie_ctrlr *pctrlr);
static int nvme_pcie_ctrlr_unmap_pmr(struct nvme_pcie_ctrlr *pctrlr);

/* The bus-error handler is the process's, not a controller's. */
static bool g_sigset = false;

static int nvme_pcie_ctrlr_set_asq(struct nvme_pcie_ctrlr *pctrlr, uint64_t value)
{
	return nvme_pcie_ctrlr_set_reg_8(&pctrlr->ctrlr, offsetof(struct velk_nvme_registers, asq),
					 value);
}

static int nvme_pcie_ctrlr_set_acq(struct nvme_pcie_ctrlr *pctrlr, uint64_t value)
{
	return nvme_pcie_ctrlr_set_reg_8(&pctrlr->ctrlr, offsetof(struct velk_nvme_registers, acq),
					 value);
}

static int nvme_pcie_ctrlr_set_aqa(struct nvme_pcie_ctrlr *pctrlr,
				   const union velk_nvme_aqa_register *aqa)
{
	return nvme_pcie_ctrlr_set_reg_4(&pctrlr->ctrlr, offsetof(struct velk_nvme_registers, aqa),
					 aqa->raw);
}

static int nvme_pcie_ctrlr_allocate_bars(struct nvme_pcie_ctrlr *pctrlr)
{
	void *addr = NULL;
	uint64_t phys_addr = 0;
	uint64_t size = 0;
	int rc;

	rc = velk_pci_device_map_bar(pctrlr->devhandle, 0, &addr, &phys_addr, &size);
	if (addr == NULL || rc != 0) {
		VELK_LOG_AT_ERROR("nvme_pcicfg_map_bar failed with rc %d or bar %p\n", rc, addr);
		return -1;
	}

	pctrlr->regs = (volatile struct velk_nvme_registers *)addr;
	pctrlr->regs_size = size;
	pctrlr->doorbell_base = (volatile uint32_t *)((uint8_t *)addr + 0x1000);
	nvme_pcie_ctrlr_map_cmb(pctrlr);
	nvme_pcie_ctrlr_map_pmr(pctrlr);
	return 0;
}

/* A removed device's windows went with it; BAR 0 is the primary process's
 * to release. */
static int nvme_pcie_ctrlr_free_bars(struct nvme_pcie_ctrlr *pctrlr)
{
	void *addr = (void *)pctrlr->regs;
	int rc = 0;

	if (pctrlr->ctrlr.is_removed) {
		return 0;
	}

	rc = nvme_pcie_ctrlr_unmap_pmr(pctrlr);
	if (rc != 0) {
		VELK_LOG_AT_ERROR("nvme_ctrlr_unmap_pmr failed with error code %d\n", rc);
		return -1;
	}

	rc = nvme_pcie_ctrlr_unmap_cmb(pctrlr);
	if (rc != 0) {
		VELK_LOG_AT_ERROR("nvme_ctrlr_unmap_cmb failed with error code %d\n", rc);
		return -1;
	}

	if (addr != NULL && velk_process_is_primary()) {
		rc = velk_pci_device_unmap_bar(pctrlr->devhandle, 0, addr);
	}
	return rc;
}

/* Construction that fails before the admin queue pair exists. */
static struct velk_nvme_ctrlr *nvme_pcie_ctrlr_construct_fail(struct nvme_pcie_ctrlr *pctrlr)
{
	velk_pci_device_unclaim(pctrlr->devhandle);
	velk_free(pctrlr);
	return NULL;
}

struct velk_nvme_ctrlr *nvme_pcie_ctrlr_construct(const struct velk_nvme_transport_id *trid,
						  const struct velk_nvme_ctrlr_opts *opts,
						  void *devhandle)
{
	struct velk_pci_device *pci_dev = (struct velk_pci_device *)devhandle;
	struct nvme_pcie_ctrlr *pctrlr;
	/* the answering doubles may leave both untouched */
	union velk_nvme_cap_register cap = {};
	uint16_t cmd_reg = 0;
	struct velk_pci_id pci_id;
	int rc;

	rc = velk_pci_device_claim(pci_dev);
	if (rc < 0) {
		VELK_LOG_AT_ERROR("could not claim device %s (%s)\n", trid->traddr,
				  velk_strerror(-rc));
		return NULL;
	}

	pctrlr = (struct nvme_pcie_ctrlr *)velk_zmalloc(sizeof(*pctrlr), 64, NULL,
							VELK_ENV_ANY_SOCKET, VELK_MEM_SHARED);
	if (pctrlr == NULL) {
		velk_pci_device_unclaim(pci_dev);
		VELK_LOG_AT_ERROR("could not allocate ctrlr\n");
		return NULL;
	}

	pctrlr->is_remapped = false;
	pctrlr->ctrlr.is_removed = false;
	pctrlr->devhandle = pci_dev;
	pctrlr->ctrlr.opts = *opts;
	pctrlr->ctrlr.trid = *trid;
	pctrlr->ctrlr.opts.admin_queue_size =
		std::clamp(pctrlr->ctrlr.opts.admin_queue_size, NVME_PCIE_MIN_ADMIN_QUEUE_SIZE,
			   NVME_PCIE_MAX_ADMIN_QUEUE_SIZE);

	pci_id = velk_pci_device_get_id(pci_dev);
	pctrlr->ctrlr.quirks = nvme_get_quirks(&pci_id);

	if (nvme_ctrlr_construct(&pctrlr->ctrlr) != 0) {
		return nvme_pcie_ctrlr_construct_fail(pctrlr);
	}
	if (nvme_pcie_ctrlr_allocate_bars(pctrlr) != 0) {
		return nvme_pcie_ctrlr_construct_fail(pctrlr);
	}

	/* Without a value read there is none to write back: a guess would
	 * clear memory-space enable and cut the device off its BARs. */
	if (velk_pci_device_cfg_read16(pci_dev, &cmd_reg, NVME_PCIE_CFG_COMMAND) == 0) {
		cmd_reg |= NVME_PCIE_CFG_COMMAND_BITS;
		velk_pci_device_cfg_write16(pci_dev, cmd_reg, NVME_PCIE_CFG_COMMAND);
	}

	if (nvme_ctrlr_get_cap(&pctrlr->ctrlr, &cap) != 0) {
		VELK_LOG_AT_ERROR("get_cap() failed\n");
		/* the windows would stay mapped with no record left to find them
		 * (as in teardown, a failed release stops the rest) */
		nvme_pcie_ctrlr_free_bars(pctrlr);
		return nvme_pcie_ctrlr_construct_fail(pctrlr);
	}
	pctrlr->doorbell_stride_u32 = 1U << cap.bits.dstrd;

	/* From here on the core's destruction releases the controller. */
	rc = nvme_pcie_ctrlr_construct_admin_qpair(&pctrlr->ctrlr,
						   pctrlr->ctrlr.opts.admin_queue_size);
	if (rc != 0) {
		nvme_ctrlr_destruct(&pctrlr->ctrlr);
		return NULL;
	}
	if (nvme_ctrlr_add_process(&pctrlr->ctrlr, pci_dev) != 0) {
		nvme_ctrlr_destruct(&pctrlr->ctrlr);
		return NULL;
	}

	if (!g_sigset) {
		velk_pci_register_error_handler(nvme_sigbus_fault_sighandler, NULL);
		g_sigset = true;
	}
	return &pctrlr->ctrlr;
}

int nvme_pcie_ctrlr_enable(struct velk_nvme_ctrlr *ctrlr)
{
	struct nvme_pcie_ctrlr *pctrlr = nvme_pcie_ctrlr(ctrlr);
	struct nvme_pcie_qpair *padminq = nvme_pcie_qpair(ctrlr->adminq);
	union velk_nvme_aqa_register aqa;

	if (nvme_pcie_ctrlr_set_asq(pctrlr, padminq->cmd_bus_addr) != 0) {
		VELK_LOG_AT_ERROR("set_asq() failed\n");
		return -EIO;
	}
	if (nvme_pcie_ctrlr_set_acq(pctrlr, padminq->cpl_bus_addr) != 0) {
		VELK_LOG_AT_ERROR("set_acq() failed\n");
		return -EIO;
	}

	aqa.raw = 0;
	aqa.bits.acqs = (uint32_t)(padminq->num_entries - 1) & 0xFFF;
	aqa.bits.asqs = (uint32_t)(padminq->num_entries - 1) & 0xFFF;
	if (nvme_pcie_ctrlr_set_aqa(pctrlr, &aqa) != 0) {
		VELK_LOG_AT_ERROR("set_aqa() failed\n");
		return -EIO;
	}
	return 0;
}

int nvme_pcie_ctrlr_destruct(struct velk_nvme_ctrlr *ctrlr)
{
	struct nvme_pcie_ctrlr *pctrlr = nvme_pcie_ctrlr(ctrlr);
	/* before the core's teardown drops this process's record */
	struct velk_pci_device *devhandle = nvme_ctrlr_proc_get_devhandle(ctrlr);

	if (ctrlr->adminq != NULL) {
		nvme_pcie_qpair_destroy(ctrlr->adminq);
	}
	nvme_ctrlr_destruct_finish(ctrlr);
	nvme_pcie_ctrlr_free_bars(pctrlr);
	if (devhandle != NULL) {
		velk_pci_device_unclaim(devhandle);
		velk_pci_device_detach(devhandle);
	}
	velk_free(pctrlr);
	return 0;
}

/* Device discovery and hot plug */

struct nvme_pcie_enum_ctx {
	struct velk_nvme_probe_ctx *probe_ctx;
	struct velk_pci_addr pci_addr; /* the one device asked for */
	bool has_pci_addr;
};

/* NULL admits every added device. */
static velk_nvme_pcie_hotplug_filter_cb g_hotplug_filter_cb;

void velk_nvme_pcie_set_hotplug_filter(velk_nvme_pcie_hotplug_filter_cb filter_cb)
{
	g_hotplug_filter_cb = filter_cb;
}

/* A zeroed PCIe transport id naming addr; the formatting's result. */
static int nvme_pcie_trid_from_addr(struct velk_nvme_transport_id *trid,
				    const struct velk_pci_addr *addr)
{
	memset(trid, 0, sizeof(*trid));
	velk_nvme_trid_populate_transport(trid, VELK_NVME_TRANSPORT_PCIE);
	return velk_pci_addr_fmt(trid->traddr, sizeof(trid->traddr), addr);
}

/* The caller holds the driver lock. The remove callback runs without it,
 * so that it may detach the controller; the caller's walk has taken the
 * successor before, and goes on holding the lock again. */
static void nvme_pcie_ctrlr_hot_remove(struct velk_nvme_ctrlr *ctrlr)
{
	nvme_ctrlr_lock(ctrlr);
	nvme_ctrlr_fail(ctrlr, true);
	nvme_ctrlr_unlock(ctrlr);

	if (ctrlr->remove_cb != NULL) {
		nvme_robust_mutex_unlock(&g_velk_nvme_driver->lock);
		ctrlr->remove_cb(ctrlr->cb_ctx, ctrlr);
		nvme_robust_mutex_lock(&g_velk_nvme_driver->lock);
	}
}

static void _nvme_pcie_event_process(struct velk_pci_event *event, void * /* cb_ctx */)
{
	struct velk_nvme_transport_id trid;
	struct velk_nvme_ctrlr *ctrlr;

	if (event->action == VELK_UEVENT_ADD) {
		/* attaching is the primary process's */
		if (velk_process_is_primary() &&
		    (g_hotplug_filter_cb == NULL || g_hotplug_filter_cb(&event->traddr))) {
			velk_pci_device_allow(&event->traddr);
		}
	} else if (event->action == VELK_UEVENT_REMOVE) {
		if (nvme_pcie_trid_from_addr(&trid, &event->traddr) < 0) {
			VELK_LOG_AT_ERROR("Failed to format pci address\n");
			return;
		}
		ctrlr = nvme_get_ctrlr_by_trid_unsafe(&trid, NULL);
		if (ctrlr == NULL) {
			return;
		}
		VELK_LOG_AT_DEBUG(VELK_LOG_nvme, "remove nvme address: %s\n", trid.traddr);
		nvme_pcie_ctrlr_hot_remove(ctrlr);
	}
}

/* 1 when an attached PCIe controller's device has gone. A device that stays
 * removed fails its controller again on every pass. */
static int _nvme_pcie_hotplug_monitor(struct velk_nvme_probe_ctx *probe_ctx)
{
	struct velk_nvme_ctrlr *ctrlr;
	struct velk_nvme_ctrlr *next;
	struct velk_pci_event event;
	int rc = 0;

	if (g_velk_nvme_driver->hotplug_fd >= 0) {
		while (velk_pci_get_event(g_velk_nvme_driver->hotplug_fd, &event) > 0) {
			_nvme_pcie_event_process(&event, probe_ctx->cb_ctx);
		}
	}

	for (ctrlr = TAILQ_FIRST(&g_velk_nvme_driver->shared_attached_ctrlrs); ctrlr != NULL;
	     ctrlr = next) {
		/* the remove callback may unlink ctrlr */
		next = TAILQ_NEXT(ctrlr, tailq);
		if (ctrlr->trid.trtype != VELK_NVME_TRANSPORT_PCIE) {
			continue;
		}
		if (velk_pci_device_is_removed(nvme_pcie_ctrlr(ctrlr)->devhandle)) {
			rc = 1;
			nvme_pcie_ctrlr_hot_remove(ctrlr);
		}
	}
	return rc;
}

static int pcie_nvme_enum_cb(void *ctx, struct velk_pci_device *pci_dev)
{
	struct nvme_pcie_enum_ctx *enum_ctx = (struct nvme_pcie_enum_ctx *)ctx;
	struct velk_nvme_transport_id trid;
	struct velk_nvme_ctrlr *ctrlr;
	struct velk_pci_addr pci_addr = velk_pci_device_get_addr(pci_dev);

	nvme_pcie_trid_from_addr(&trid, &pci_addr);
	ctrlr = nvme_get_ctrlr_by_trid_unsafe(&trid, NULL);

	if (!velk_process_is_primary()) {
		if (ctrlr == NULL) {
			VELK_LOG_AT_ERROR("Controller must be constructed in the primary process first.\n");
			return -1;
		}
		return nvme_ctrlr_add_process(ctrlr, pci_dev);
	}

	if (enum_ctx->has_pci_addr && velk_pci_addr_compare(&pci_addr, &enum_ctx->pci_addr) != 0) {
		return 1;
	}
	return nvme_ctrlr_probe(&trid, enum_ctx->probe_ctx, pci_dev);
}

int nvme_pcie_ctrlr_scan(struct velk_nvme_probe_ctx *probe_ctx, bool /* direct_connect */)
{
	struct nvme_pcie_enum_ctx enum_ctx = {};

	enum_ctx.probe_ctx = probe_ctx;
	if (probe_ctx->trid.traddr[0] != '\0') {
		if (velk_pci_addr_parse(&enum_ctx.pci_addr, probe_ctx->trid.traddr) != 0) {
			return -1;
		}
		enum_ctx.has_pci_addr = true;
	}

	/* A removal found: the core probes again on its next scan. */
	if (velk_process_is_primary() && _nvme_pcie_hotplug_monitor(probe_ctx) > 0) {
		return 0;
	}

	if (!enum_ctx.has_pci_addr) {
		return velk_pci_enumerate(velk_pci_nvme_get_driver(), pcie_nvme_enum_cb, &enum_ctx);
	}
	return velk_pci_device_attach(velk_pci_nvme_get_driver(), pcie_nvme_enum_cb, &enum_ctx,
				      &enum_ctx.pci_addr);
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

static void nvme_pcie_ctrlr_map_cmb(struct nvme_pcie_ctrlr *pctrlr)
{
	union velk_nvme_cmbsz_register cmbsz;

	if (!nvme_pcie_ctrlr_cmb_record(pctrlr, &cmbsz) || !cmbsz.bits.sqs) {
		pctrlr->ctrlr.opts.use_cmb_sqs = false;
	}
}

static int nvme_pcie_ctrlr_unmap_cmb(struct nvme_pcie_ctrlr *pctrlr)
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

/* CAP without the all-ones test, but published like every register access:
 * on a removed device the handler must replace the window, or the load
 * faults again forever. Whole, since a bit-field read of device memory may
 * narrow the load. */
static bool nvme_pcie_ctrlr_has_pmr(struct nvme_pcie_ctrlr *pctrlr)
{
	union velk_nvme_cap_register cap;

	(void)nvme_pcie_ctrlr_read_reg(&pctrlr->ctrlr, offsetof(struct velk_nvme_registers, cap),
				       &cap.raw);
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

static void nvme_pcie_ctrlr_map_pmr(struct nvme_pcie_ctrlr *pctrlr)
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

static int nvme_pcie_ctrlr_unmap_pmr(struct nvme_pcie_ctrlr *pctrlr)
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

/* Registration and operations table */

static volatile struct velk_nvme_registers *
nvme_pcie_ctrlr_get_registers(struct velk_nvme_ctrlr *ctrlr)
{
	return nvme_pcie_ctrlr(ctrlr)->regs;
}

/* 503 pages, not 504: a buffer that does not start on a page boundary
 * spans one page more than its length. */
static uint32_t nvme_pcie_ctrlr_get_max_xfer_size(struct velk_nvme_ctrlr *ctrlr)
{
	return ctrlr->page_size * NVME_MAX_PRP_LIST_ENTRIES;
}

static uint16_t nvme_pcie_ctrlr_get_max_sges(struct velk_nvme_ctrlr * /* ctrlr */)
{
	return NVME_TRACKER_MAX_SGL_DESCRIPTORS;
}

extern const struct velk_nvme_transport_ops pcie_ops;
const struct velk_nvme_transport_ops pcie_ops = {
	.name = "PCIE",
	.type = VELK_NVME_TRANSPORT_PCIE,
	.ctrlr_construct = nvme_pcie_ctrlr_construct,
	.ctrlr_scan = nvme_pcie_ctrlr_scan,
	.ctrlr_destruct = nvme_pcie_ctrlr_destruct,
	.ctrlr_enable = nvme_pcie_ctrlr_enable,
	.ctrlr_set_reg_4 = nvme_pcie_ctrlr_set_reg_4,
	.ctrlr_set_reg_8 = nvme_pcie_ctrlr_set_reg_8,
	.ctrlr_get_reg_4 = nvme_pcie_ctrlr_get_reg_4,
	.ctrlr_get_reg_8 = nvme_pcie_ctrlr_get_reg_8,
	.ctrlr_set_reg_4_async = NULL,
	.ctrlr_set_reg_8_async = NULL,
	.ctrlr_get_reg_4_async = NULL,
	.ctrlr_get_reg_8_async = NULL,
	.ctrlr_get_max_xfer_size = nvme_pcie_ctrlr_get_max_xfer_size,
	.ctrlr_get_max_sges = nvme_pcie_ctrlr_get_max_sges,
	.ctrlr_reserve_cmb = nvme_pcie_ctrlr_reserve_cmb,
	.ctrlr_map_cmb = nvme_pcie_ctrlr_map_io_cmb,
	.ctrlr_unmap_cmb = nvme_pcie_ctrlr_unmap_io_cmb,
	.ctrlr_enable_pmr = nvme_pcie_ctrlr_enable_pmr,
	.ctrlr_disable_pmr = nvme_pcie_ctrlr_disable_pmr,
	.ctrlr_map_pmr = nvme_pcie_ctrlr_map_io_pmr,
	.ctrlr_unmap_pmr = nvme_pcie_ctrlr_unmap_io_pmr,
	.ctrlr_create_io_qpair = nvme_pcie_ctrlr_create_io_qpair,
	.ctrlr_delete_io_qpair = nvme_pcie_ctrlr_delete_io_qpair,
	.ctrlr_connect_qpair = nvme_pcie_ctrlr_connect_qpair,
	.ctrlr_disconnect_qpair = nvme_pcie_ctrlr_disconnect_qpair,
	.qpair_abort_reqs = nvme_pcie_qpair_abort_reqs,
	.qpair_reset = nvme_pcie_qpair_reset,
	.qpair_submit_request = nvme_pcie_qpair_submit_request,
	.qpair_process_completions = nvme_pcie_qpair_process_completions,
	.qpair_iterate_requests = nvme_pcie_qpair_iterate_requests,
	.admin_qpair_abort_aers = nvme_pcie_admin_qpair_abort_aers,
	.poll_group_create = nvme_pcie_poll_group_create,
	.qpair_get_optimal_poll_group = NULL,
	.poll_group_add = nvme_pcie_poll_group_add,
	.poll_group_remove = nvme_pcie_poll_group_remove,
	.poll_group_connect_qpair = nvme_pcie_poll_group_connect_qpair,
	.poll_group_disconnect_qpair = nvme_pcie_poll_group_disconnect_qpair,
	.poll_group_process_completions = nvme_pcie_poll_group_process_completions,
	.poll_group_destroy = nvme_pcie_poll_group_destroy,
	.poll_group_get_stats = nvme_pcie_poll_group_get_stats,
	.poll_group_free_stats = nvme_pcie_poll_group_free_stats,
	.ctrlr_get_memory_domains = NULL,
	.ctrlr_ready = NULL,
	.ctrlr_get_registers = nvme_pcie_ctrlr_get_registers,
};

/* Class 0x010802, an NVM Express controller (mass storage, non-volatile
 * memory, NVMe interface), from any vendor; the registry stops at the
 * all-zero entry. */
static struct velk_pci_id nvme_pci_driver_id[] = {
	{
		.class_id = 0x010802,
		.vendor_id = 0xFFFF,
		.device_id = 0xFFFF,
		.subvendor_id = 0xFFFF,
		.subdevice_id = 0xFFFF,
	},
	{.class_id = 0, .vendor_id = 0, .device_id = 0, .subvendor_id = 0, .subdevice_id = 0},
};

__attribute__((constructor(VELK_INIT_PRIO_PCI_DRIVER))) static void
_velk_pci_driver_register_nvme(void)
{
	velk_pci_driver_register("nvme", nvme_pci_driver_id, 3);
}

__attribute__((constructor(VELK_INIT_PRIO_TRANSPORT))) static void
_velk_nvme_transport_register_pcie(void)
{
	velk_nvme_transport_register(&pcie_ops);
}
