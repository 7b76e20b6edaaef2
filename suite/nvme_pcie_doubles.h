/* The transport suite's own doubles of PCI device access, address
 * translation, memory registration and hot-plug events, with the
 * driver-wide globals they serve.
 *
 * Definitions, not declarations: include this header into exactly one
 * translation unit of a test program, after the transport source. It holds
 * no test and no main, so more than one transport test program can use it.
 */
#ifndef VELK_SUITE_NVME_PCIE_DOUBLES_H
#define VELK_SUITE_NVME_PCIE_DOUBLES_H

#include "velk_internal/cunit.h"
#include "velk_internal/mock.h"

#include "lib/nvme/nvme_internal.h"
#include "velk/env.h"
#include "velk/log.h"
#include "velk/nvme.h"
#include "velk/queue.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

/* The environment's device handle. The transport only passes it on, and
 * the doubles here never read its fields: tests pass a fake BAR instead. */
struct velk_pci_device {
	struct velk_pci_device *parent;
	void *dev_handle;
	struct velk_pci_addr addr;
	struct velk_pci_id id;
	int socket_id;
	const char *type;
	int (*map_bar)(struct velk_pci_device *dev, uint32_t bar, void **mapped_addr,
		       uint64_t *phys_addr, uint64_t *size);
	int (*unmap_bar)(struct velk_pci_device *dev, uint32_t bar, void *addr);
	int (*cfg_read)(struct velk_pci_device *dev, void *value, uint32_t len, uint32_t offset);
	int (*cfg_write)(struct velk_pci_device *dev, void *value, uint32_t len, uint32_t offset);
	struct _velk_pci_device_internal {
		struct velk_pci_driver *driver;
		bool attached;
		int claim_fd;
		bool pending_removal;
		bool removed;
		TAILQ_ENTRY(velk_pci_device) tailq;
	} internal;
};

/* A fake BAR: a test passes its address in place of a PCI device handle. */
struct dev_mem_resource {
	uint64_t phys_addr;
	uint64_t len;
	void *addr;
};

/* A test-owned uevent; the queue only links it. */
struct velk_event_entry {
	struct velk_pci_event event;
	STAILQ_ENTRY(velk_event_entry) link;
};

STAILQ_HEAD(velk_event_queue, velk_event_entry);

ut_declare(velk_mem_register, int);
ut_declare(velk_mem_unregister, int);
ut_declare(nvme_get_quirks, uint64_t);
ut_declare(nvme_wait_for_completion, int);
ut_declare(nvme_ctrlr_submit_admin_request, int);
ut_declare(nvme_ctrlr_proc_get_devhandle, struct velk_pci_device *);
ut_declare(velk_pci_device_unmap_bar, int);
ut_declare(velk_pci_device_attach, int);
ut_declare(velk_pci_device_claim, int);
ut_declare(velk_pci_device_cfg_write16, int);
ut_declare(velk_pci_device_cfg_read16, int);
ut_declare(velk_pci_device_get_id, struct velk_pci_id);
ut_declare(velk_pci_event_listen, int);
ut_declare(velk_pci_register_error_handler, int);
ut_declare(velk_pci_enumerate, int);
ut_declare(velk_vtophys, uint64_t);
ut_declare(velk_pci_device_get_addr, struct velk_pci_addr);
ut_declare(nvme_ctrlr_probe, int);
ut_declare(velk_pci_device_is_removed, bool);
ut_declare(nvme_get_ctrlr_by_trid_unsafe, struct velk_nvme_ctrlr *);
ut_declare(velk_nvme_ctrlr_get_regs_csts, union velk_nvme_csts_register);
ut_declare(nvme_ctrlr_get_process, struct velk_nvme_ctrlr_process *);
ut_declare(nvme_completion_is_retry, bool);

/* When non-zero, the length of every mapping velk_vtophys translates; with
 * g_vtophys_size_forced, even when zero (a mapping of no bytes). */
uint64_t g_vtophys_size;
bool g_vtophys_size_forced;

ut_stub_fixed(velk_mem_register, int, 0, (void *vaddr, size_t len))
ut_stub_fixed(velk_mem_unregister, int, 0, (void *vaddr, size_t len))
ut_stub_fixed(nvme_get_quirks, uint64_t, 0, (const struct velk_pci_id *id))
ut_stub_fixed(nvme_wait_for_completion, int, 0,
	      (struct velk_nvme_qpair *qpair, struct nvme_completion_poll_status *status))
ut_stub_void(nvme_completion_poll_cb, (void *arg, const struct velk_nvme_cpl *cpl))
/* Accepts the request and never completes it. */
ut_stub_fixed(nvme_ctrlr_submit_admin_request, int, 0,
	      (struct velk_nvme_ctrlr *ctrlr, struct nvme_request *req))
ut_stub_fixed(nvme_ctrlr_proc_get_devhandle, struct velk_pci_device *, NULL,
	      (struct velk_nvme_ctrlr *ctrlr))
ut_stub_fixed(velk_pci_device_attach, int, 0,
	      (struct velk_pci_driver *driver, velk_pci_enum_cb enum_cb, void *enum_ctx,
	       struct velk_pci_addr *pci_address))
ut_stub_fixed(velk_pci_device_claim, int, 0, (struct velk_pci_device *dev))
/* Counted, so a test sees whether a device was let go. */
int g_unclaim_calls;
int g_detach_calls;

void velk_pci_device_unclaim(struct velk_pci_device * /* dev */)
{
	g_unclaim_calls++;
}

void velk_pci_device_detach(struct velk_pci_device * /* device */)
{
	g_detach_calls++;
}

/* Configuration space: the read never writes its value; writes are counted
 * with the last one kept. */

struct ut_cfg_write_calls {
	int calls;
	uint16_t value;
	uint32_t offset;
};

struct ut_cfg_write_calls g_cfg_write16_calls;

ut_overridable(velk_pci_device_cfg_write16, int)
int velk_pci_device_cfg_write16(struct velk_pci_device * /* dev */, uint16_t value,
				uint32_t offset)
{
	g_cfg_write16_calls = {g_cfg_write16_calls.calls + 1, value, offset};
	ut_override_check(velk_pci_device_cfg_write16);
	return 0;
}

ut_stub_fixed(velk_pci_device_cfg_read16, int, 0,
	      (struct velk_pci_device *dev, uint16_t *value, uint32_t offset))
ut_stub_fixed(velk_pci_device_get_id, struct velk_pci_id, {}, (struct velk_pci_device *dev))
ut_stub_fixed(velk_pci_event_listen, int, 0, (void))
ut_stub_fixed(velk_pci_register_error_handler, int, 0,
	      (velk_pci_error_handler sighandler, void *ctx))
ut_stub_void(velk_pci_unregister_error_handler, (velk_pci_error_handler sighandler))
/* No device is ever found: the callback is never called. */
ut_stub_fixed(velk_pci_enumerate, int, -1,
	      (struct velk_pci_driver *driver, velk_pci_enum_cb enum_cb, void *enum_ctx))

/* Counted, with the last call's BAR and address, so a test sees what was
 * mapped and released. */
struct ut_bar_calls {
	int calls;
	uint32_t bar;
	void *addr;
};

struct ut_bar_calls g_map_bar_calls;
struct ut_bar_calls g_unmap_bar_calls;

/* Every BAR of the device is the one fake BAR the handle points at. */
int velk_pci_device_map_bar(struct velk_pci_device *dev, uint32_t bar, void **mapped_addr,
			    uint64_t *phys_addr, uint64_t *size)
{
	const struct dev_mem_resource *res = (const struct dev_mem_resource *)dev;

	g_map_bar_calls = {g_map_bar_calls.calls + 1, bar, res->addr};
	*mapped_addr = res->addr;
	*phys_addr = res->phys_addr;
	*size = res->len;
	return 0;
}

/* 0 unless a test sets another answer; unmaps nothing. */
ut_overridable(velk_pci_device_unmap_bar, int)
int velk_pci_device_unmap_bar(struct velk_pci_device * /* dev */, uint32_t bar, void *addr)
{
	g_unmap_bar_calls = {g_unmap_bar_calls.calls + 1, bar, addr};
	ut_override_check(velk_pci_device_unmap_bar);
	return 0;
}

/* The mapped length is reported before, and apart from, the choice of the
 * answer, so a test can fix both the bus address and the length. Without a
 * set or queued value, memory is its own bus address. */
ut_overridable(velk_vtophys, uint64_t)
uint64_t velk_vtophys(const void *buf, uint64_t *size)
{
	if (size != NULL && (g_vtophys_size != 0 || g_vtophys_size_forced)) {
		*size = g_vtophys_size;
	}
	ut_override_check(velk_vtophys);
	return (uint64_t)(uintptr_t)buf;
}

ut_stub_fixed(velk_pci_device_get_addr, struct velk_pci_addr, {},
	      (struct velk_pci_device *dev))
ut_stub_fixed(nvme_ctrlr_probe, int, 0,
	      (const struct velk_nvme_transport_id *trid, struct velk_nvme_probe_ctx *probe_ctx,
	       void *devhandle))

/* Counted, with the last call's arguments (a NULL id recorded zeroed), so
 * a test sees which device was asked about and which controller looked up.
 * Each answers as a fixed stub: a queued value, else the value last set
 * (false, NULL), even after a clear. */
struct ut_is_removed_calls {
	int calls;
	struct velk_pci_device *dev;
};

struct ut_lookup_calls {
	int calls;
	struct velk_nvme_transport_id trid;
	const char *hostnqn;
};

struct ut_is_removed_calls g_is_removed_calls;
struct ut_lookup_calls g_lookup_calls;

ut_overridable(velk_pci_device_is_removed, bool)
bool velk_pci_device_is_removed(struct velk_pci_device *dev)
{
	g_is_removed_calls = {g_is_removed_calls.calls + 1, dev};
	ut_override_check(velk_pci_device_is_removed);
	return ut_velk_pci_device_is_removed;
}

ut_overridable(nvme_get_ctrlr_by_trid_unsafe, struct velk_nvme_ctrlr *)
struct velk_nvme_ctrlr *nvme_get_ctrlr_by_trid_unsafe(const struct velk_nvme_transport_id *trid,
						      const char *hostnqn)
{
	g_lookup_calls = {g_lookup_calls.calls + 1,
			  trid != NULL ? *trid : velk_nvme_transport_id{}, hostnqn};
	ut_override_check(nvme_get_ctrlr_by_trid_unsafe);
	return ut_nvme_get_ctrlr_by_trid_unsafe;
}

ut_stub_fixed(velk_nvme_ctrlr_get_regs_csts, union velk_nvme_csts_register, {},
	      (struct velk_nvme_ctrlr *ctrlr))
ut_stub_fixed(nvme_ctrlr_get_process, struct velk_nvme_ctrlr_process *, NULL,
	      (struct velk_nvme_ctrlr *ctrlr, pid_t pid))
ut_stub_fixed(nvme_completion_is_retry, bool, false, (const struct velk_nvme_cpl *cpl))

/* Counted, so a test sees what an error completion prints. */
int g_print_command_calls;
int g_print_completion_calls;

void velk_nvme_qpair_print_command(struct velk_nvme_qpair * /* qpair */,
				   struct velk_nvme_cmd * /* cmd */)
{
	g_print_command_calls++;
}

void velk_nvme_qpair_print_completion(struct velk_nvme_qpair * /* qpair */,
				      struct velk_nvme_cpl * /* cpl */)
{
	g_print_completion_calls++;
}

/* Hot-plug events and the driver-wide record. */

struct velk_event_queue g_events = STAILQ_HEAD_INITIALIZER(g_events);
bool g_device_allowed;
struct nvme_driver *g_velk_nvme_driver;
/* Stamped into every request. It must be this process's id: the transport
 * parks an admin completion whose request carries another pid for that
 * other process instead of completing it. */
pid_t g_velk_nvme_pid = getpid();

VELK_LOG_REGISTER_FLAG("nvme", nvme)

/* Queues a test-owned entry at the tail. An entry already queued is refused
 * with -EBUSY: linking it again would point it at itself, and the hot-plug
 * pass would then read the same event forever. */
int ut_event_append(struct velk_event_entry *entry)
{
	struct velk_event_entry *queued;

	STAILQ_FOREACH(queued, &g_events, link) {
		if (queued == entry) {
			return -EBUSY;
		}
	}
	STAILQ_INSERT_TAIL(&g_events, entry, link);
	return 0;
}

/* Takes the oldest queued event; the entry itself is left as it was. */
int velk_pci_get_event(int /* fd */, struct velk_pci_event *event)
{
	struct velk_event_entry *entry = STAILQ_FIRST(&g_events);

	if (entry == NULL) {
		return 0;
	}
	STAILQ_REMOVE_HEAD(&g_events, link);
	*event = entry->event;
	return 1;
}

/* Counted, with the last call's address (zeroed for NULL). */
struct ut_allow_calls {
	int calls;
	struct velk_pci_addr addr;
};

struct ut_allow_calls g_allow_calls;

int velk_pci_device_allow(struct velk_pci_addr *pci_addr)
{
	g_allow_calls = {g_allow_calls.calls + 1, pci_addr != NULL ? *pci_addr : velk_pci_addr{}};
	g_device_allowed = true;
	return 0;
}

/* Counted, with the last call's arguments and how deep the controller's
 * lock was held then. */
struct ut_ctrlr_fail_calls {
	int calls;
	struct velk_nvme_ctrlr *ctrlr;
	bool hot_remove;
	uint32_t lock_depth;
};

struct ut_ctrlr_fail_calls g_ctrlr_fail_calls;

void nvme_ctrlr_fail(struct velk_nvme_ctrlr *ctrlr, bool hot_remove)
{
	g_ctrlr_fail_calls = {g_ctrlr_fail_calls.calls + 1, ctrlr, hot_remove,
			      ctrlr != NULL ? ctrlr->lock_depth : 0};
	CU_assertImplementation(ctrlr != NULL, __LINE__, "ctrlr != NULL", __FILE__, "", CU_FALSE);
	if (ctrlr == NULL) {
		return;
	}
	if (hot_remove) {
		ctrlr->is_removed = true;
	}
	ctrlr->is_failed = true;
}

#endif /* VELK_SUITE_NVME_PCIE_DOUBLES_H */
