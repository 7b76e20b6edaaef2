/* The PCIe transport's test suite. One unit with the transport and the
 * doubles, so that the tests reach the transport's file-local functions. */
#include "velk_internal/cunit.h"
#include "velk_internal/mock.h"

#include "lib/nvme/nvme_pcie.cpp"

#include "doubles/test_env.cpp"
#include "doubles/nvme/common_stubs.h"
#include "suite/nvme_pcie_doubles.h"

#include <sys/uio.h>

#include <cstdint>
#include <cstring>

/* A scattered payload: the builders walk it only through the two callbacks
 * below, with a pointer to this record as their argument. */
struct nvme_pcie_ut_bdev_io {
	// One slot for each descriptor a tracker can hold. Unused slots stay zero in the tests, so
	// their length is 0.
	struct iovec iovs[NVME_TRACKER_MAX_SGL_DESCRIPTORS];
	// Index of the element that the next nvme_pcie_ut_next_sge call hands out. A reset moves it to
	// the element where the offset falls.
	int iovpos;
};

/* An offset may only fall on an element boundary. */
static void nvme_pcie_ut_reset_sgl(void *cb_arg, uint32_t offset)
{
	struct nvme_pcie_ut_bdev_io *bio = (struct nvme_pcie_ut_bdev_io *)cb_arg;
	struct iovec *iov;

	// Skips whole elements until the offset is used up. With lengths 0x800 and 0x1000 and an
	// offset of 0x1800, the remainder goes 0x1800, 0x1000, 0, and the walk stops with iovpos at 2.
	for (bio->iovpos = 0; bio->iovpos < (int)NVME_TRACKER_MAX_SGL_DESCRIPTORS; bio->iovpos++) {
		iov = &bio->iovs[bio->iovpos];
		if (offset == 0) {
			break;
		}
		// An offset inside this element would make the unsigned subtraction below wrap to a huge
		// value, so the test stops here.
		VELK_UT_FATAL_CHECK(offset >= iov->iov_len);
		offset -= iov->iov_len;
	}

	// The loop also ends when the elements run out, and then part of the offset may be left over.
	VELK_UT_FATAL_CHECK(offset == 0);
	// An offset equal to the sum of all the elements leaves nothing over but puts iovpos one past
	// the array. The check above passes in that case, so this one is needed too.
	VELK_UT_FATAL_CHECK(bio->iovpos < (int)NVME_TRACKER_MAX_SGL_DESCRIPTORS);
}

static int nvme_pcie_ut_next_sge(void *cb_arg, void **address, uint32_t *length)
{
	struct nvme_pcie_ut_bdev_io *bio = (struct nvme_pcie_ut_bdev_io *)cb_arg;
	struct iovec *iov;

	// Stops a builder that asks for more elements than the array has, before the read below goes
	// past its end.
	VELK_UT_FATAL_CHECK(bio->iovpos < (int)NVME_TRACKER_MAX_SGL_DESCRIPTORS);

	iov = &bio->iovs[bio->iovpos];
	*address = iov->iov_base;
	*length = (uint32_t)iov->iov_len;
	// Moves on only after the element is read. The position is kept in the record between calls,
	// so a builder gets consecutive elements until it resets.
	bio->iovpos++;

	// Zero tells the builder that an element was supplied; this callback has no failing return.
	return 0;
}

// Gives a case an empty request and tracker joined together. It wipes both, so a caller sets the
// payload, sizes and queue pair after this call, not before it.
static void prp_list_prep(struct nvme_tracker *tr, struct nvme_request *req, uint32_t *prp_index)
{
	// Both records are cleared before the link and the marker are set, or the clearing would erase
	// them.
	memset(req, 0, sizeof(*req));
	memset(tr, 0, sizeof(*tr));
	// The append function is given the tracker but no request, so it reaches the command's PRP
	// fields through this link.
	tr->req = req;
	/* a marker: checks compare PRP2 with the field, not the number */
	tr->prp_sgl_bus_addr = 0xDEADBEEF;
	// Tests of a whole builder pass NULL, because no index is passed to the builder.
	if (prp_index != NULL) {
		*prp_index = 0;
	}
}

// The addresses here are plain numbers that are translated and never read. Without an override a
// translation gives back the same number, so the expected PRP values can be worked out from the
// virtual address, the length and the page size of 0x1000.
static void test_prp_list_append(void)
{
	struct nvme_request req;
	struct nvme_tracker tr;
	struct velk_nvme_ctrlr ctrlr = {};
	uint32_t prp_index;

	// The controller is shared by all the cases; the request, the tracker and the index are reset
	// before each one.
	ctrlr.trid.trtype = VELK_NVME_TRANSPORT_PCIE;

	/* Not dword aligned */
	prp_list_prep(&tr, &req, &prp_index);
	// 0x100001 leaves 1 when divided by 4, and even the first entry, which may start inside a
	// page, must be a multiple of 4.
	CU_ASSERT(nvme_pcie_prp_list_append(&ctrlr, &tr, &prp_index,
					    (void *)0x100001, 0x1000, 0x1000) == -EFAULT);

	/* 512 bytes */
	prp_list_prep(&tr, &req, &prp_index);
	CU_ASSERT(nvme_pcie_prp_list_append(&ctrlr, &tr, &prp_index,
					    (void *)0x100000, 0x200, 0x1000) == 0);
	// The index counts the entries written. 0x200 bytes do not reach the end of the page, so PRP1
	// alone covers them.
	CU_ASSERT(prp_index == 1);
	CU_ASSERT(req.cmd.dptr.prp.prp1 == 0x100000);

	/* 512 bytes in another page */
	prp_list_prep(&tr, &req, &prp_index);
	CU_ASSERT(nvme_pcie_prp_list_append(&ctrlr, &tr, &prp_index,
					    (void *)0x108000, 0x200, 0x1000) == 0);
	CU_ASSERT(prp_index == 1);
	CU_ASSERT(req.cmd.dptr.prp.prp1 == 0x108000);

	/* one whole page */
	prp_list_prep(&tr, &req, &prp_index);
	CU_ASSERT(nvme_pcie_prp_list_append(&ctrlr, &tr, &prp_index,
					    (void *)0x100000, 0x1000, 0x1000) == 0);
	CU_ASSERT(prp_index == 1);
	CU_ASSERT(req.cmd.dptr.prp.prp1 == 0x100000);

	/* two half pages: the second entry goes in PRP2 itself */
	prp_list_prep(&tr, &req, &prp_index);
	CU_ASSERT(nvme_pcie_prp_list_append(&ctrlr, &tr, &prp_index,
					    (void *)0x100800, 0x1000, 0x1000) == 0);
	// 0x100800 has 0x800 bytes left in its page, so the other 0x800 bytes need a second entry, at
	// 0x101000. Only the first entry keeps an offset within its page.
	CU_ASSERT(prp_index == 2);
	CU_ASSERT(req.cmd.dptr.prp.prp1 == 0x100800);
	CU_ASSERT(req.cmd.dptr.prp.prp2 == 0x101000);

	/* two whole pages */
	prp_list_prep(&tr, &req, &prp_index);
	CU_ASSERT(nvme_pcie_prp_list_append(&ctrlr, &tr, &prp_index,
					    (void *)0x100000, 0x2000, 0x1000) == 0);
	// The same two entries as before, but from a page boundary: 0x2000 bytes are exactly two
	// pages, and no third entry is made for the empty remainder.
	CU_ASSERT(prp_index == 2);
	CU_ASSERT(req.cmd.dptr.prp.prp1 == 0x100000);
	CU_ASSERT(req.cmd.dptr.prp.prp2 == 0x101000);

	/* three entries: PRP2 points at the list */
	prp_list_prep(&tr, &req, &prp_index);
	CU_ASSERT(nvme_pcie_prp_list_append(&ctrlr, &tr, &prp_index,
					    (void *)0x100800, 0x2000, 0x1000) == 0);
	// 0x2000 bytes from 0x100800 split into 0x800, 0x1000 and 0x800, which makes three entries
	// although the length is only two pages.
	CU_ASSERT(prp_index == 3);
	CU_ASSERT(req.cmd.dptr.prp.prp1 == 0x100800);
	CU_ASSERT(req.cmd.dptr.prp.prp2 == tr.prp_sgl_bus_addr);
	// PRP1 is not repeated in the list, so entry n of the transfer stands in slot n - 1.
	CU_ASSERT(tr.u.prp[0] == 0x101000);
	CU_ASSERT(tr.u.prp[1] == 0x102000);

	/* three whole pages */
	prp_list_prep(&tr, &req, &prp_index);
	CU_ASSERT(nvme_pcie_prp_list_append(&ctrlr, &tr, &prp_index,
					    (void *)0x100000, 0x3000, 0x1000) == 0);
	CU_ASSERT(prp_index == 3);
	CU_ASSERT(req.cmd.dptr.prp.prp1 == 0x100000);
	CU_ASSERT(req.cmd.dptr.prp.prp2 == tr.prp_sgl_bus_addr);
	CU_ASSERT(tr.u.prp[0] == 0x101000);
	CU_ASSERT(tr.u.prp[1] == 0x102000);

	/* four entries */
	prp_list_prep(&tr, &req, &prp_index);
	CU_ASSERT(nvme_pcie_prp_list_append(&ctrlr, &tr, &prp_index,
					    (void *)0x100800, 0x3000, 0x1000) == 0);
	// 0x800 + 0x1000 + 0x1000 + 0x800 = 0x3000, so four pages are touched and three of them go in
	// the list.
	CU_ASSERT(prp_index == 4);
	CU_ASSERT(req.cmd.dptr.prp.prp1 == 0x100800);
	CU_ASSERT(req.cmd.dptr.prp.prp2 == tr.prp_sgl_bus_addr);
	CU_ASSERT(tr.u.prp[0] == 0x101000);
	CU_ASSERT(tr.u.prp[1] == 0x102000);
	CU_ASSERT(tr.u.prp[2] == 0x103000);

	/* a second append goes on from the index */
	prp_list_prep(&tr, &req, &prp_index);
	CU_ASSERT(nvme_pcie_prp_list_append(&ctrlr, &tr, &prp_index,
					    (void *)0x100000, 0x1000, 0x1000) == 0);
	CU_ASSERT(prp_index == 1);
	// The index is not reset between the two calls. It is 1 here, so this page becomes the second
	// entry and goes in PRP2; the two pages need not be neighbours.
	CU_ASSERT(nvme_pcie_prp_list_append(&ctrlr, &tr, &prp_index,
					    (void *)0x900000, 0x1000, 0x1000) == 0);
	CU_ASSERT(prp_index == 2);
	CU_ASSERT(req.cmd.dptr.prp.prp1 == 0x100000);
	CU_ASSERT(req.cmd.dptr.prp.prp2 == 0x900000);

	/* a second append turns PRP2 into the list */
	prp_list_prep(&tr, &req, &prp_index);
	CU_ASSERT(nvme_pcie_prp_list_append(&ctrlr, &tr, &prp_index,
					    (void *)0x100800, 0x1000, 0x1000) == 0);
	CU_ASSERT(prp_index == 2);
	// At this point PRP2 holds 0x101000 itself. A third entry needs PRP2 for the list's address,
	// so 0x101000 has to be found in list slot 0 afterwards.
	CU_ASSERT(nvme_pcie_prp_list_append(&ctrlr, &tr, &prp_index,
					    (void *)0x900000, 0x1000, 0x1000) == 0);
	CU_ASSERT(prp_index == 3);
	CU_ASSERT(req.cmd.dptr.prp.prp1 == 0x100800);
	CU_ASSERT(req.cmd.dptr.prp.prp2 == tr.prp_sgl_bus_addr);
	CU_ASSERT(tr.u.prp[0] == 0x101000);
	CU_ASSERT(tr.u.prp[1] == 0x900000);

	/* a later entry off a page boundary fails and leaves the index */
	prp_list_prep(&tr, &req, &prp_index);
	CU_ASSERT(nvme_pcie_prp_list_append(&ctrlr, &tr, &prp_index,
					    (void *)0x100800, 0x1000, 0x1000) == 0);
	CU_ASSERT(prp_index == 2);
	// 0x900800 could be a first entry, but the index is 2 here, and an entry after the first must
	// start on a page boundary.
	CU_ASSERT(nvme_pcie_prp_list_append(&ctrlr, &tr, &prp_index,
					    (void *)0x900800, 0x1000, 0x1000) == -EFAULT);
	CU_ASSERT(prp_index == 2);

	/* translation fails */
	ut_override_set(velk_vtophys, VELK_VTOPHYS_FAILED);
	prp_list_prep(&tr, &req, &prp_index);
	CU_ASSERT(nvme_pcie_prp_list_append(&ctrlr, &tr, &prp_index,
					    (void *)0x100000, 0x1000, 0x1000) == -EFAULT);
	// The override would otherwise fail the cases below, which need working translations.
	ut_override_clear(velk_vtophys);

	/* the largest list */
	prp_list_prep(&tr, &req, &prp_index);
	// PRP1 takes one page and the list takes NVME_MAX_PRP_LIST_ENTRIES more, so this length fills
	// the list exactly.
	CU_ASSERT(nvme_pcie_prp_list_append(&ctrlr, &tr, &prp_index,
					    (void *)0x100000,
					    (NVME_MAX_PRP_LIST_ENTRIES + 1) * 0x1000, 0x1000) == 0);
	CU_ASSERT(prp_index == NVME_MAX_PRP_LIST_ENTRIES + 1);

	/* the largest list from mid-page */
	prp_list_prep(&tr, &req, &prp_index);
	// Starting at 0x800 in a page, the transfer touches one page more than its length in pages.
	// The length is therefore one page shorter than above for the same number of entries.
	CU_ASSERT(nvme_pcie_prp_list_append(&ctrlr, &tr, &prp_index,
					    (void *)0x100800,
					    NVME_MAX_PRP_LIST_ENTRIES * 0x1000, 0x1000) == 0);
	CU_ASSERT(prp_index == NVME_MAX_PRP_LIST_ENTRIES + 1);

	/* one entry too many */
	prp_list_prep(&tr, &req, &prp_index);
	// This needs NVME_MAX_PRP_LIST_ENTRIES + 1 list slots. The append must refuse it, as a write
	// there would run past the tracker's array.
	CU_ASSERT(nvme_pcie_prp_list_append(&ctrlr, &tr, &prp_index,
					    (void *)0x100000,
					    (NVME_MAX_PRP_LIST_ENTRIES + 2) * 0x1000, 0x1000) == -EFAULT);

	/* one entry too many from mid-page */
	prp_list_prep(&tr, &req, &prp_index);
	// The length that just fitted from a page boundary needs one more entry from mid-page, and so
	// it is refused.
	CU_ASSERT(nvme_pcie_prp_list_append(&ctrlr, &tr, &prp_index,
					    (void *)0x100800,
					    (NVME_MAX_PRP_LIST_ENTRIES + 1) * 0x1000, 0x1000) == -EFAULT);
}

// Drives the monitor through its two ways to notice a removal, a queued event and a look at each
// attached controller. The driver and the controller are locals of this function, so the global
// pointer and the stubs must let go of them before it returns.
static void test_nvme_pcie_hotplug_monitor(void)
{
	struct nvme_pcie_ctrlr pctrlr = {};
	struct velk_event_entry entry = {};
	struct nvme_driver driver;
	pthread_mutexattr_t attr;
	struct velk_nvme_probe_ctx test_nvme_probe_ctx = {};

	/* set up */
	driver.initialized = true;
	// Just a number: no descriptor is opened here, and the events come from the queue that
	// ut_event_append fills.
	driver.hotplug_fd = 123;
	CU_ASSERT(pthread_mutexattr_init(&attr) == 0);
	CU_ASSERT(pthread_mutex_init(&pctrlr.ctrlr.ctrlr_lock, &attr) == 0);
	CU_ASSERT(pthread_mutex_init(&driver.lock, &attr) == 0);
	// The list stays empty for the first two cases, so what they show comes from the event alone.
	TAILQ_INIT(&driver.shared_attached_ctrlrs);
	// Set only after the lock and the list are ready, because the monitor works on the driver
	// through this pointer.
	g_velk_nvme_driver = &driver;

	/* an added device is allowed */
	entry.event.action = VELK_UEVENT_ADD;
	velk_pci_addr_parse(&entry.event.traddr, "0000:05:00.0");
	CU_ASSERT(STAILQ_EMPTY(&g_events));
	ut_event_append(&entry);

	_nvme_pcie_hotplug_monitor(&test_nvme_probe_ctx);

	// The monitor has to take the event off the queue, not just read it.
	CU_ASSERT(STAILQ_EMPTY(&g_events));
	CU_ASSERT(g_device_allowed == true);
	// The flag is a global; it is lowered so that a later check cannot see this case's result.
	g_device_allowed = false;

	/* a removed device, found by its event */
	entry.event.action = VELK_UEVENT_REMOVE;
	velk_pci_addr_parse(&entry.event.traddr, "0000:05:00.0");
	// The same entry is queued a second time, so the queue must have released it first. Linking an
	// entry that is still queued would damage the list.
	CU_ASSERT(STAILQ_EMPTY(&g_events));
	ut_event_append(&entry);

	// The controller is not on the attached list yet, so the lookup is made to return it for the
	// event's address.
	ut_override_set(nvme_get_ctrlr_by_trid_unsafe, &pctrlr.ctrlr);

	_nvme_pcie_hotplug_monitor(&test_nvme_probe_ctx);

	CU_ASSERT(STAILQ_EMPTY(&g_events));
	CU_ASSERT(pctrlr.ctrlr.is_failed == true);
	CU_ASSERT(pctrlr.ctrlr.is_removed == true);
	// Both flags are lowered by hand so that the next case has to raise them itself.
	pctrlr.ctrlr.is_failed = false;
	pctrlr.ctrlr.is_removed = false;
	ut_override_clear(nvme_get_ctrlr_by_trid_unsafe);

	/* a removed device, found by the sweep */
	pctrlr.ctrlr.trid.trtype = VELK_NVME_TRANSPORT_PCIE;
	snprintf(pctrlr.ctrlr.trid.traddr, sizeof(pctrlr.ctrlr.trid.traddr), "0000:02:00.0");
	pctrlr.ctrlr.remove_cb = NULL;
	pctrlr.ctrlr.is_failed = false;
	pctrlr.ctrlr.is_removed = false;
	// The sweep sees only controllers on this list. No event is queued from here on, and the
	// controller stays listed for the remaining cases.
	TAILQ_INSERT_TAIL(&driver.shared_attached_ctrlrs, &pctrlr.ctrlr, tailq);

	// Answers the sweep's question about the device; the address set above needs no real device
	// behind it.
	ut_override_set(velk_pci_device_is_removed, true);

	_nvme_pcie_hotplug_monitor(&test_nvme_probe_ctx);

	CU_ASSERT(STAILQ_EMPTY(&g_events));
	CU_ASSERT(pctrlr.ctrlr.is_failed == true);
	CU_ASSERT(pctrlr.ctrlr.is_removed == true);
	pctrlr.ctrlr.is_failed = false;
	pctrlr.ctrlr.is_removed = false;
	ut_override_clear(velk_pci_device_is_removed);

	/* the device is present again */
	ut_override_set(velk_pci_device_is_removed, false);

	_nvme_pcie_hotplug_monitor(&test_nvme_probe_ctx);

	// The flag was lowered before this pass, so a pass over a present device must leave it alone.
	CU_ASSERT(pctrlr.ctrlr.is_failed == false);

	/* and removed once more */
	ut_override_set(velk_pci_device_is_removed, true);

	_nvme_pcie_hotplug_monitor(&test_nvme_probe_ctx);

	// The device went from present to removed between two passes, and the second pass must notice
	// without an event.
	CU_ASSERT(pctrlr.ctrlr.is_failed == true);

	pthread_mutex_destroy(&driver.lock);
	pthread_mutex_destroy(&pctrlr.ctrlr.ctrlr_lock);
	pthread_mutexattr_destroy(&attr);

	// The driver record is about to go out of scope, and the global must not keep its address.
	g_velk_nvme_driver = NULL;
	/* fixed-value stubs keep their set value: the controller is this
	 * frame's and goes with it */
	ut_override_set(nvme_get_ctrlr_by_trid_unsafe, NULL);
	ut_override_clear(nvme_get_ctrlr_by_trid_unsafe);
	// Leaves the stub answering that devices are present, which is what a later caller should see.
	ut_override_set(velk_pci_device_is_removed, false);
	ut_override_clear(velk_pci_device_is_removed);
}

// The arguments are the event index, the new index and the old index, in that order. A true result
// means that the doorbell register itself must be written, not only its shadow in memory.
static void test_shadow_doorbell_update(void)
{
	bool ret;

	/* 5 past the event index but only 1 past the old index: the event
	 * index was passed before this update */
	ret = nvme_pcie_qpair_need_event(10, 15, 14);
	CU_ASSERT(ret == false);

	/* the update from 14 to 15 crosses the event index */
	ret = nvme_pcie_qpair_need_event(14, 15, 14);
	// The distance from the event index to the new index is 1, and so is the distance from the old
	// index. Equal distances count as a crossing.
	CU_ASSERT(ret == true);
}

// Three shapes of one contiguous buffer. g_vtophys_size sets how many bytes a translation reports
// as mapped, and the builder must start a new descriptor wherever a mapping ends.
static void test_build_contig_hw_sgl_request(void)
{
	/* the generic queue pair inside a whole PCIe one, which a failed
	 * build would write to */
	struct nvme_pcie_qpair pqpair = {};
	struct nvme_request req = {};
	struct nvme_tracker tr = {};
	struct velk_nvme_ctrlr ctrlr = {};
	int rc;

	ctrlr.trid.trtype = VELK_NVME_TRANSPORT_PCIE;
	pqpair.qpair.ctrlr = &ctrlr;

	/* one mapping covers the transfer: inline in SGL1 */
	req.payload_size = 100;
	req.payload = nvme_payload_from_buffer((void *)0xbeef0, NULL);
	g_vtophys_size = 100;
	// While the override is set, the same bus address comes back whatever virtual address is asked
	// for.
	ut_override_set(velk_vtophys, 0xDEADBEEF);

	rc = nvme_pcie_qpair_build_contig_hw_sgl_request(&pqpair.qpair, &req, &tr, false);
	CU_ASSERT(rc == 0);
	CU_ASSERT(req.cmd.dptr.sgl1.unkeyed.type == VELK_NVME_SGL_TYPE_DATA_BLOCK);
	CU_ASSERT(req.cmd.dptr.sgl1.address == 0xDEADBEEF);
	CU_ASSERT(req.cmd.dptr.sgl1.unkeyed.length == 100);

	ut_override_clear(velk_vtophys);
	// The size is a global that outlives the test, so it is put back along with the override.
	g_vtophys_size = 0;

	/* from an offset, with a mapping longer than the transfer */
	memset(&pqpair, 0, sizeof(pqpair));
	memset(&req, 0, sizeof(req));
	memset(&tr, 0, sizeof(tr));
	// The clearing above also removed the link to the controller, so it is set again.
	pqpair.qpair.ctrlr = &ctrlr;
	req.payload_size = 100;
	req.payload_offset = 50;
	req.payload = nvme_payload_from_buffer((void *)0xbeef0, NULL);
	g_vtophys_size = 1000;
	ut_override_set(velk_vtophys, 0xDEADBEEF);

	rc = nvme_pcie_qpair_build_contig_hw_sgl_request(&pqpair.qpair, &req, &tr, false);
	CU_ASSERT(rc == 0);
	CU_ASSERT(req.cmd.dptr.sgl1.unkeyed.type == VELK_NVME_SGL_TYPE_DATA_BLOCK);
	CU_ASSERT(req.cmd.dptr.sgl1.address == 0xDEADBEEF);
	// The mapping offers 1000 bytes but the transfer needs 100, and the descriptor takes the
	// smaller number.
	CU_ASSERT(req.cmd.dptr.sgl1.unkeyed.length == 100);

	ut_override_clear(velk_vtophys);
	g_vtophys_size = 0;

	/* two mappings: two descriptors in the tracker, not merged */
	memset(&pqpair, 0, sizeof(pqpair));
	memset(&req, 0, sizeof(req));
	memset(&tr, 0, sizeof(tr));
	pqpair.qpair.ctrlr = &ctrlr;
	req.payload_size = 100;
	req.payload = nvme_payload_from_buffer((void *)0xbeef0, NULL);
	g_vtophys_size = 60;
	tr.prp_sgl_bus_addr = 0xFF0FF;
	ut_override_set(velk_vtophys, 0xDEADBEEF);

	rc = nvme_pcie_qpair_build_contig_hw_sgl_request(&pqpair.qpair, &req, &tr, false);
	CU_ASSERT(rc == 0);
	CU_ASSERT(req.cmd.dptr.sgl1.unkeyed.type == VELK_NVME_SGL_TYPE_LAST_SEGMENT);
	CU_ASSERT(req.cmd.dptr.sgl1.address == tr.prp_sgl_bus_addr);
	// The length counts bytes, not descriptors: two of 16 bytes each make 32.
	CU_ASSERT(req.cmd.dptr.sgl1.unkeyed.length == 2 * sizeof(struct velk_nvme_sgl_descriptor));
	CU_ASSERT(tr.u.sgl[0].unkeyed.type == VELK_NVME_SGL_TYPE_DATA_BLOCK);
	// The first descriptor takes the 60 bytes of the first mapping, which leaves 100 - 60 = 40 for
	// the second.
	CU_ASSERT(tr.u.sgl[0].unkeyed.length == 60);
	CU_ASSERT(tr.u.sgl[0].address == 0xDEADBEEF);
	CU_ASSERT(tr.u.sgl[1].unkeyed.type == VELK_NVME_SGL_TYPE_DATA_BLOCK);
	CU_ASSERT(tr.u.sgl[1].unkeyed.length == 40);
	// The same address as the first descriptor, because the override answers both translations
	// alike.
	CU_ASSERT(tr.u.sgl[1].address == 0xDEADBEEF);

	ut_override_clear(velk_vtophys);
	g_vtophys_size = 0;
}

// Covers the two ways to describe metadata, a descriptor in the tracker or a plain address in
// MPTR, and the length limit that holds for both.
static void test_nvme_pcie_qpair_build_metadata(void)
{
	struct nvme_pcie_qpair pqpair = {};
	struct velk_nvme_qpair *qpair = &pqpair.qpair;
	struct nvme_tracker tr = {};
	struct nvme_request req = {};
	struct velk_nvme_ctrlr ctrlr = {};
	int rc;

	ctrlr.trid.trtype = VELK_NVME_TRANSPORT_PCIE;
	// The builder is given the tracker and not the request, so this link must be in place.
	tr.req = &req;
	pqpair.qpair.ctrlr = &ctrlr;
	// There is no data buffer, only a metadata buffer, as this builder deals with nothing else.
	req.payload = nvme_payload_from_buffer(NULL, (void *)0xDEADBEE0);
	req.md_offset = 0;
	req.md_size = 0x1000;
	// Starts with the value for a contiguous metadata pointer, so the check below shows that the
	// builder itself changes it.
	req.cmd.psdt = VELK_NVME_PSDT_SGL_MPTR_CONTIG;
	tr.prp_sgl_bus_addr = 0xDBADBEEF;
	ut_override_set(velk_vtophys, 0xDCADBEE0);

	/* a metadata SGL, 16 bytes before the tracker's list */
	rc = nvme_pcie_qpair_build_metadata(qpair, &tr, true, true, true);
	CU_ASSERT(rc == 0);
	CU_ASSERT(req.cmd.psdt == VELK_NVME_PSDT_SGL_MPTR_SGL);
	CU_ASSERT(tr.meta_sgl.address == 0xDCADBEE0);
	CU_ASSERT(tr.meta_sgl.unkeyed.type == VELK_NVME_SGL_TYPE_DATA_BLOCK);
	CU_ASSERT(tr.meta_sgl.unkeyed.length == 4096);
	CU_ASSERT(tr.meta_sgl.unkeyed.subtype == 0);
	// 0xDBADBEEF - 16 = 0xDBADBEDF. MPTR holds the bus address of the descriptor, not that of the
	// metadata.
	CU_ASSERT(req.cmd.mptr == (0xDBADBEEF - sizeof(struct velk_nvme_sgl_descriptor)));

	/* the mapping is shorter than the metadata */
	g_vtophys_size = 0x400;
	// The case above changed this field, so it is put back before the next build.
	req.cmd.psdt = VELK_NVME_PSDT_SGL_MPTR_CONTIG;
	rc = nvme_pcie_qpair_build_metadata(qpair, &tr, true, true, true);
	// Metadata is not split over several mappings: 0x400 bytes are mapped but 0x1000 are needed,
	// so the build is refused.
	CU_ASSERT(rc == -EINVAL);

	/* a plain metadata pointer */
	g_vtophys_size = 0;
	ut_override_clear(velk_vtophys);
	// A different address from the one before, so that an MPTR left over from the first case
	// cannot pass the check.
	ut_override_set(velk_vtophys, 0xDDADBEE0);
	rc = nvme_pcie_qpair_build_metadata(qpair, &tr, false, false, true);
	CU_ASSERT(rc == 0);
	CU_ASSERT(req.cmd.mptr == 0xDDADBEE0);

	/* SGLs but no metadata SGL: a plain pointer, psdt and meta_sgl as
	 * they were */
	memset(&tr.meta_sgl, 0, sizeof(tr.meta_sgl));
	req.cmd.psdt = VELK_NVME_PSDT_SGL_MPTR_CONTIG;
	rc = nvme_pcie_qpair_build_metadata(qpair, &tr, true, false, true);
	CU_ASSERT(rc == 0);
	// The descriptor was cleared just before the call, so zeros here show that the builder did not
	// write one.
	CU_ASSERT(tr.meta_sgl.address == 0);
	CU_ASSERT(tr.meta_sgl.unkeyed.length == 0);
	CU_ASSERT(req.cmd.psdt == VELK_NVME_PSDT_SGL_MPTR_CONTIG);
	CU_ASSERT(req.cmd.mptr == 0xDDADBEE0);

	/* the mapping is shorter than the metadata */
	g_vtophys_size = 0x400;
	rc = nvme_pcie_qpair_build_metadata(qpair, &tr, false, false, true);
	// A plain pointer has the same limit: all 0x1000 bytes must lie in one mapping.
	CU_ASSERT(rc == -EINVAL);

	g_vtophys_size = 0;
	ut_override_clear(velk_vtophys);
}

// The smallest scattered payload as PRPs: one element that is exactly one page. The builder gets
// the address through the two callbacks, and the translation gives it back unchanged.
static void test_nvme_pcie_qpair_build_prps_sgl_request(void)
{
	/* the generic queue pair inside a whole PCIe one, which a failed
	 * build would write to */
	struct nvme_pcie_qpair pqpair = {};
	struct nvme_request req = {};
	struct nvme_tracker tr = {};
	struct velk_nvme_ctrlr ctrlr = {};
	struct nvme_pcie_ut_bdev_io bio = {};
	int rc;

	// The PRP entries are written to the command through the tracker's request, so the link is
	// needed here as well.
	tr.req = &req;
	pqpair.qpair.ctrlr = &ctrlr;
	req.payload = nvme_payload_from_sgl_callbacks(nvme_pcie_ut_reset_sgl, nvme_pcie_ut_next_sge,
						      &bio, NULL);
	req.payload_size = 0x1000;
	// The builder takes the page size from the controller, so a value of zero would not do.
	ctrlr.page_size = 0x1000;
	// The element starts on a page boundary and is as long as the payload, so one PRP entry
	// describes it all.
	bio.iovs[0].iov_base = (void *)0x100000;
	bio.iovs[0].iov_len = 0x1000;

	rc = nvme_pcie_qpair_build_prps_sgl_request(&pqpair.qpair, &req, &tr, false);
	CU_ASSERT(rc == 0);
	CU_ASSERT(req.cmd.dptr.prp.prp1 == 0x100000);
}

// Scattered payloads as SGLs. Several elements go into the tracker's list, with SGL1 pointing to
// it, while a single one is placed in SGL1.
static void test_nvme_pcie_qpair_build_hw_sgl_request(void)
{
	struct nvme_pcie_qpair pqpair = {};
	struct nvme_request req = {};
	struct nvme_tracker tr = {};
	struct nvme_pcie_ut_bdev_io bio = {};
	struct velk_nvme_ctrlr ctrlr = {};
	int rc;

	ctrlr.trid.trtype = VELK_NVME_TRANSPORT_PCIE;
	pqpair.qpair.ctrlr = &ctrlr;
	req.payload = nvme_payload_from_sgl_callbacks(nvme_pcie_ut_reset_sgl, nvme_pcie_ut_next_sge,
						      &bio, NULL);
	req.cmd.opc = VELK_NVME_OPC_WRITE;
	tr.prp_sgl_bus_addr = 0xDAADBEE0;
	/* each address translates to itself, 0x1000 bytes mapped */
	g_vtophys_size = 0x1000;

	/* three elements that do not touch on the bus: three descriptors */
	req.payload_size = 0x2000;
	// Deliberately not 0: the builder must reset the walk first, or it would begin at the empty
	// fourth element.
	bio.iovpos = 3;
	// The lengths 0x800, 0x1000 and 0x800 add up to the payload size of 0x2000. None is longer
	// than the 0x1000 bytes mapped, so no element is split.
	bio.iovs[0].iov_base = (void *)0xDBADBEE0;
	bio.iovs[0].iov_len = 0x800;
	bio.iovs[1].iov_base = (void *)0xDCADBEE0;
	bio.iovs[1].iov_len = 0x1000;
	bio.iovs[2].iov_base = (void *)0xDDADBEE0;
	bio.iovs[2].iov_len = 0x800;

	rc = nvme_pcie_qpair_build_hw_sgl_request(&pqpair.qpair, &req, &tr, true);
	CU_ASSERT(rc == 0);
	CU_ASSERT(tr.u.sgl[0].unkeyed.type == VELK_NVME_SGL_TYPE_DATA_BLOCK);
	CU_ASSERT(tr.u.sgl[0].unkeyed.length == 2048);
	CU_ASSERT(tr.u.sgl[0].address == 0xDBADBEE0);
	CU_ASSERT(tr.u.sgl[0].unkeyed.subtype == 0);
	CU_ASSERT(tr.u.sgl[1].unkeyed.type == VELK_NVME_SGL_TYPE_DATA_BLOCK);
	CU_ASSERT(tr.u.sgl[1].unkeyed.length == 4096);
	CU_ASSERT(tr.u.sgl[1].address == 0xDCADBEE0);
	CU_ASSERT(tr.u.sgl[2].unkeyed.type == VELK_NVME_SGL_TYPE_DATA_BLOCK);
	CU_ASSERT(tr.u.sgl[2].unkeyed.length == 2048);
	CU_ASSERT(tr.u.sgl[2].address == 0xDDADBEE0);
	CU_ASSERT(req.cmd.psdt == VELK_NVME_PSDT_SGL_MPTR_CONTIG);
	CU_ASSERT(req.cmd.dptr.sgl1.unkeyed.subtype == 0);
	CU_ASSERT(req.cmd.dptr.sgl1.unkeyed.type == VELK_NVME_SGL_TYPE_LAST_SEGMENT);
	CU_ASSERT(req.cmd.dptr.sgl1.address == 0xDAADBEE0);
	// Three descriptors of 16 bytes each.
	CU_ASSERT(req.cmd.dptr.sgl1.unkeyed.length == 48);

	/* one element: one descriptor, inline in SGL1 */
	memset(&tr, 0, sizeof(tr));
	memset(&bio, 0, sizeof(bio));
	memset(&req, 0, sizeof(req));
	req.payload = nvme_payload_from_sgl_callbacks(nvme_pcie_ut_reset_sgl, nvme_pcie_ut_next_sge,
						      &bio, NULL);
	req.cmd.opc = VELK_NVME_OPC_WRITE;
	req.payload_size = 0x1000;
	// Again past the only element in use, so the reset is needed here too.
	bio.iovpos = 1;
	bio.iovs[0].iov_base = (void *)0xDBADBEE0;
	bio.iovs[0].iov_len = 0x1000;

	rc = nvme_pcie_qpair_build_hw_sgl_request(&pqpair.qpair, &req, &tr, true);
	CU_ASSERT(rc == 0);
	// The descriptor is still built in the tracker's list even though SGL1 ends up with the same
	// contents.
	CU_ASSERT(tr.u.sgl[0].unkeyed.type == VELK_NVME_SGL_TYPE_DATA_BLOCK);
	CU_ASSERT(tr.u.sgl[0].unkeyed.length == 4096);
	CU_ASSERT(tr.u.sgl[0].address == 0xDBADBEE0);
	CU_ASSERT(tr.u.sgl[0].unkeyed.subtype == 0);
	CU_ASSERT(req.cmd.psdt == VELK_NVME_PSDT_SGL_MPTR_CONTIG);
	CU_ASSERT(req.cmd.dptr.sgl1.unkeyed.subtype == 0);
	CU_ASSERT(req.cmd.dptr.sgl1.unkeyed.type == VELK_NVME_SGL_TYPE_DATA_BLOCK);
	CU_ASSERT(req.cmd.dptr.sgl1.address == 0xDBADBEE0);
	CU_ASSERT(req.cmd.dptr.sgl1.unkeyed.length == 4096);

	/* later tests translate with the length the caller asks */
	g_vtophys_size = 0;
}

// Contiguous buffers as PRPs through the whole builder, where the tests of the append function
// pass the address and the page size by hand.
static void test_nvme_pcie_qpair_build_contig_request(void)
{
	struct nvme_pcie_qpair pqpair = {};
	struct nvme_request req = {};
	struct nvme_tracker tr = {};
	struct velk_nvme_ctrlr ctrlr = {};
	int rc;

	pqpair.qpair.ctrlr = &ctrlr;
	ctrlr.page_size = 0x1000;

	/* one whole page */
	prp_list_prep(&tr, &req, NULL);
	// Set after the prep call, which clears the request.
	req.payload = nvme_payload_from_buffer((void *)0x100000, NULL);
	req.payload_size = 0x1000;
	rc = nvme_pcie_qpair_build_contig_request(&pqpair.qpair, &req, &tr, true);
	CU_ASSERT(rc == 0);
	CU_ASSERT(req.cmd.dptr.prp.prp1 == 0x100000);

	/* the transfer starts at the offset: two half pages */
	prp_list_prep(&tr, &req, NULL);
	req.payload = nvme_payload_from_buffer((void *)0x100000, NULL);
	req.payload_size = 0x1000;
	req.payload_offset = 0x800;
	rc = nvme_pcie_qpair_build_contig_request(&pqpair.qpair, &req, &tr, true);
	CU_ASSERT(rc == 0);
	// 0x100000 + 0x800 = 0x100800. The first 0x800 bytes reach the page's end, and the rest begin
	// at 0x101000.
	CU_ASSERT(req.cmd.dptr.prp.prp1 == 0x100800);
	CU_ASSERT(req.cmd.dptr.prp.prp2 == 0x101000);

	/* three pages: a PRP list */
	prp_list_prep(&tr, &req, NULL);
	req.payload = nvme_payload_from_buffer((void *)0x100000, NULL);
	req.payload_size = 0x3000;
	rc = nvme_pcie_qpair_build_contig_request(&pqpair.qpair, &req, &tr, true);
	CU_ASSERT(rc == 0);
	CU_ASSERT(req.cmd.dptr.prp.prp1 == 0x100000);
	// The first page is in PRP1 and the other two need the list, so PRP2 holds the list's bus
	// address.
	CU_ASSERT(req.cmd.dptr.prp.prp2 == tr.prp_sgl_bus_addr);
	CU_ASSERT(tr.u.prp[0] == 0x101000);
	CU_ASSERT(tr.u.prp[1] == 0x102000);

	/* not dword aligned: the request fails, outstanding as submission
	 * left it */
	prp_list_prep(&tr, &req, NULL);
	req.payload = nvme_payload_from_buffer((void *)0x100001, NULL);
	req.payload_size = 0x3000;
	// The request is tied to its queue pair because the failing path has to handle the request,
	// not just return an error.
	req.qpair = &pqpair.qpair;
	TAILQ_INIT(&pqpair.outstanding_tr);
	// The tracker is linked into the list as a submitted one would be. Taking an unlinked tracker
	// off a list would follow pointers that were never set.
	TAILQ_INSERT_TAIL(&pqpair.outstanding_tr, &tr, tq_list);
	rc = nvme_pcie_qpair_build_contig_request(&pqpair.qpair, &req, &tr, true);
	CU_ASSERT(rc == -EFAULT);
}

// The register accessors work on offsets from the start of the register block. Here the block is
// ordinary memory, so a value written can be read back even where a real controller has a
// read-only register.
static void test_nvme_pcie_ctrlr_regs_get_set(void)
{
	struct nvme_pcie_ctrlr pctrlr = {};
	volatile struct velk_nvme_registers regs = {};
	uint32_t value_4 = 0;
	uint64_t value_8 = 0;
	int rc;

	pctrlr.regs = &regs;

	rc = nvme_pcie_ctrlr_set_reg_4(&pctrlr.ctrlr, 8, 4);
	CU_ASSERT(rc == 0);

	rc = nvme_pcie_ctrlr_get_reg_4(&pctrlr.ctrlr, 8, &value_4);
	CU_ASSERT(rc == 0);
	CU_ASSERT(value_4 == 4);

	// Only a bit above the low 32 is set, so an access that handled just the low half would read
	// back 0.
	rc = nvme_pcie_ctrlr_set_reg_8(&pctrlr.ctrlr, 0, 0x100000000);
	CU_ASSERT(rc == 0);

	rc = nvme_pcie_ctrlr_get_reg_8(&pctrlr.ctrlr, 0, &value_8);
	CU_ASSERT(rc == 0);
	CU_ASSERT(value_8 == 0x100000000);
}

static void test_nvme_pcie_ctrlr_map_unmap_cmb(void)
{
	struct nvme_pcie_ctrlr pctrlr = {};
	volatile struct velk_nvme_registers regs = {};
	union velk_nvme_cmbsz_register cmbsz = {};
	union velk_nvme_cmbloc_register cmbloc = {};
	struct dev_mem_resource cmd_res = {};
	int rc;

	pctrlr.regs = &regs;
	// The device handle is only a cast pointer to this record, from which the PCI doubles take the
	// BAR's address and length. The record must outlive the map and unmap calls.
	pctrlr.devhandle = (struct velk_pci_device *)&cmd_res;
	cmd_res.addr = (void *)0x7f7c0080d000;
	cmd_res.len = 0x800000;
	cmd_res.phys_addr = 0xFC800000;
	// A size unit of 0 means 4 KiB, so 512 units are 2 MiB. The offset of 100 units is 0x64000,
	// and 0x64000 + 0x200000 = 0x264000 still fits in the BAR of 0x800000 bytes.
	cmbsz.bits.sz = 512;
	cmbsz.bits.szu = 0;
	// The device does not support submission queues in this memory, so the option for them must
	// end up false.
	cmbsz.bits.sqs = 0;
	cmbloc.bits.bir = 0;
	cmbloc.bits.ofst = 100;

	// Offset 0x3C is CMBSZ and 0x38 is CMBLOC. Both are written before the map call, which reads
	// them.
	nvme_pcie_ctrlr_set_reg_4(&pctrlr.ctrlr, 0x3C, cmbsz.raw);
	nvme_pcie_ctrlr_set_reg_4(&pctrlr.ctrlr, 0x38, cmbloc.raw);

	nvme_pcie_ctrlr_map_cmb(&pctrlr);
	// The recorded address is the start of the BAR, not of the CMB; the distance between them is
	// kept apart in current_offset.
	CU_ASSERT(pctrlr.cmb.bar_va == (void *)0x7f7c0080d000);
	CU_ASSERT(pctrlr.cmb.bar_pa == 0xFC800000);
	CU_ASSERT(pctrlr.cmb.size == 512 * 4096);
	CU_ASSERT(pctrlr.cmb.current_offset == 4096 * 100);
	CU_ASSERT(pctrlr.ctrlr.opts.use_cmb_sqs == false);

	rc = nvme_pcie_ctrlr_unmap_cmb(&pctrlr);
	CU_ASSERT(rc == 0);

	/* a CMBSZ of 0: no CMB */
	memset(&pctrlr.cmb, 0, sizeof(pctrlr.cmb));
	nvme_pcie_ctrlr_set_reg_4(&pctrlr.ctrlr, 0x3C, 0);
	nvme_pcie_ctrlr_set_reg_4(&pctrlr.ctrlr, 0x38, 0);

	nvme_pcie_ctrlr_map_cmb(&pctrlr);
	// The fields were cleared first, so these checks show that the map call leaves them empty when
	// there is no CMB.
	CU_ASSERT(pctrlr.cmb.bar_va == NULL);
	CU_ASSERT(pctrlr.cmb.bar_pa == 0);
	CU_ASSERT(pctrlr.cmb.size == 0);
	CU_ASSERT(pctrlr.cmb.current_offset == 0);
	CU_ASSERT(pctrlr.ctrlr.opts.use_cmb_sqs == false);
}

/* A CMB of 2 GiB, 4 MiB into its BAR, that reads and writes data. */
static void prepare_map_io_cmd(struct nvme_pcie_ctrlr *pctrlr)
{
	union velk_nvme_cmbsz_register cmbsz = {};
	union velk_nvme_cmbloc_register cmbloc = {};

	// This count only makes the register describe a CMB. The window is computed from the cmb.size
	// field set below, which is far larger than 512 units of 4 KiB.
	cmbsz.bits.sz = 512;
	cmbsz.bits.wds = 1;
	cmbsz.bits.rds = 1;

	nvme_pcie_ctrlr_set_reg_4(&pctrlr->ctrlr, 0x3C, cmbsz.raw);
	nvme_pcie_ctrlr_set_reg_4(&pctrlr->ctrlr, 0x38, cmbloc.raw);

	// The result of a map call is filled in by hand, so the tests choose the address and size
	// freely. The addresses are only computed with.
	pctrlr->cmb.bar_va = (void *)0x7f7c0080d000;
	pctrlr->cmb.bar_pa = 0xFC800000;
	pctrlr->cmb.current_offset = 1ULL << 22;
	pctrlr->cmb.size = 0x80000000;
	// Without a registered window the map call has to work one out; a window left from an earlier
	// case would be returned instead.
	pctrlr->cmb.mem_register_addr = NULL;
	pctrlr->ctrlr.opts.use_cmb_sqs = false;
}

static void test_nvme_pcie_ctrlr_map_io_cmb(void)
{
	struct nvme_pcie_ctrlr pctrlr = {};
	volatile struct velk_nvme_registers regs = {};
	union velk_nvme_cmbsz_register cmbsz = {};
	void *mem_reg_addr = NULL;
	size_t size = 0;
	int rc;

	pctrlr.regs = &regs;

	/* the 2 MiB-aligned part of the CMB */
	prepare_map_io_cmd(&pctrlr);
	mem_reg_addr = nvme_pcie_ctrlr_map_io_cmb(&pctrlr.ctrlr, &size);
	// 0x7F7C0080D000 + 0x400000 = 0x7F7C00C0D000, rounded up to 2 MiB gives 0x7F7C00E00000.
	CU_ASSERT(mem_reg_addr == (void *)0x7F7C00E00000);
	// The end is the unrounded start plus 0x80000000, or 0x7F7C80C0D000, rounded down to
	// 0x7F7C80C00000. From 0x7F7C00E00000 that leaves 0x7FE00000.
	CU_ASSERT(size == 0x7FE00000);

	rc = nvme_pcie_ctrlr_unmap_io_cmb(&pctrlr.ctrlr);
	CU_ASSERT(rc == 0);
	// The unmap must forget the window, or the next map would return an address that is no longer
	// registered.
	CU_ASSERT(pctrlr.cmb.mem_register_addr == NULL);
	CU_ASSERT(pctrlr.cmb.mem_register_size == 0);

	/* a registered window is returned as it is */
	prepare_map_io_cmd(&pctrlr);
	// Not aligned to 2 MiB, which shows that a recorded window is neither computed again nor
	// rounded.
	pctrlr.cmb.mem_register_addr = (void *)0xDEADBEEF;
	pctrlr.cmb.mem_register_size = 1024;
	mem_reg_addr = nvme_pcie_ctrlr_map_io_cmb(&pctrlr.ctrlr, &size);
	CU_ASSERT(size == 1024);
	CU_ASSERT(mem_reg_addr == (void *)0xDEADBEEF);

	/* no CMB */
	prepare_map_io_cmd(&pctrlr);
	pctrlr.cmb.bar_va = NULL;
	mem_reg_addr = nvme_pcie_ctrlr_map_io_cmb(&pctrlr.ctrlr, &size);
	CU_ASSERT(mem_reg_addr == NULL);
	// The size was 1024 from the case above, so a refusal must write 0 itself and not leave the
	// caller's value.
	CU_ASSERT(size == 0);

	/* the CMB holds submission queues */
	prepare_map_io_cmd(&pctrlr);
	// Memory given to submission queues cannot also be handed out for data.
	pctrlr.ctrlr.opts.use_cmb_sqs = true;
	mem_reg_addr = nvme_pcie_ctrlr_map_io_cmb(&pctrlr.ctrlr, &size);
	CU_ASSERT(mem_reg_addr == NULL);
	CU_ASSERT(size == 0);
	pctrlr.ctrlr.opts.use_cmb_sqs = false;

	/* the device neither reads nor writes data there */
	prepare_map_io_cmd(&pctrlr);
	cmbsz.bits.wds = 0;
	cmbsz.bits.rds = 0;
	// The prepare call has just set both bits, so the register is written again with them clear.
	nvme_pcie_ctrlr_set_reg_4(&pctrlr.ctrlr, 0x3C, cmbsz.raw);
	mem_reg_addr = nvme_pcie_ctrlr_map_io_cmb(&pctrlr.ctrlr, &size);
	CU_ASSERT(mem_reg_addr == NULL);
	CU_ASSERT(size == 0);

	/* below 4 MiB */
	prepare_map_io_cmd(&pctrlr);
	// 64 KiB. A range of 4 MiB holds at least one whole aligned 2 MiB block wherever it starts; a
	// shorter one may hold none.
	pctrlr.cmb.size = 1ULL << 16;
	mem_reg_addr = nvme_pcie_ctrlr_map_io_cmb(&pctrlr.ctrlr, &size);
	CU_ASSERT(mem_reg_addr == NULL);
	CU_ASSERT(size == 0);
}

static void test_nvme_pcie_ctrlr_map_unmap_pmr(void)
{
	struct nvme_pcie_ctrlr pctrlr = {};
	volatile struct velk_nvme_registers regs = {};
	union velk_nvme_pmrcap_register pmrcap = {};
	struct dev_mem_resource cmd_res = {};
	int rc;

	/* a PMR in BAR 2 with controller memory space */
	pctrlr.regs = &regs;
	pctrlr.devhandle = (struct velk_pci_device *)&cmd_res;
	// The capability register says whether there is a PMR at all, so it is set before the map
	// call.
	regs.cap.bits.pmrs = 1;
	cmd_res.addr = (void *)0x7F7C0080D000;
	cmd_res.len = 0x800000;
	cmd_res.phys_addr = 0xFC800000;
	pmrcap.bits.bir = 2;
	pmrcap.bits.cmss = 1;
	nvme_pcie_ctrlr_set_reg_4(&pctrlr.ctrlr, 0xE00, pmrcap.raw);

	nvme_pcie_ctrlr_map_pmr(&pctrlr);
	// The physical address fits in 32 bits, so its upper half is 0.
	CU_ASSERT(pctrlr.regs->pmrmscu == 0);
	// The low half of the physical address, 0xFC800000, with bit 1 set to enable the controller
	// memory space.
	CU_ASSERT(pctrlr.regs->pmrmscl.raw == 0xFC800002);
	CU_ASSERT(pctrlr.regs->pmrsts.raw == 0);
	CU_ASSERT(pctrlr.pmr.bar_va == (void *)0x7F7C0080d000);
	CU_ASSERT(pctrlr.pmr.bar_pa == 0xFC800000);
	// The region takes the whole length of the BAR; unlike the CMB, it has no size or offset of
	// its own in the registers used here.
	CU_ASSERT(pctrlr.pmr.size == 0x800000);

	rc = nvme_pcie_ctrlr_unmap_pmr(&pctrlr);
	CU_ASSERT(rc == 0);
	CU_ASSERT(pctrlr.regs->pmrmscu == 0);
	// The unmap withdraws both the address and the enable bit from the controller.
	CU_ASSERT(pctrlr.regs->pmrmscl.raw == 0);

	/* a PMRCAP of 0: BAR indicator 0 is refused */
	memset(&pctrlr, 0, sizeof(pctrlr));
	// The cast drops volatile, which memset does not accept.
	memset((void *)&regs, 0, sizeof(regs));
	memset(&cmd_res, 0, sizeof(cmd_res));
	// Clearing the controller also removed this pointer, and the register write below needs it.
	pctrlr.regs = &regs;
	pctrlr.devhandle = (struct velk_pci_device *)&cmd_res;
	regs.cap.bits.pmrs = 1;
	cmd_res.addr = (void *)0x7F7C0080D000;
	cmd_res.len = 0x800000;
	cmd_res.phys_addr = 0xFC800000;
	pmrcap.raw = 0;
	nvme_pcie_ctrlr_set_reg_4(&pctrlr.ctrlr, 0xE00, pmrcap.raw);

	nvme_pcie_ctrlr_map_pmr(&pctrlr);
	CU_ASSERT(pctrlr.pmr.bar_va == NULL);
	CU_ASSERT(pctrlr.pmr.bar_pa == 0);
	CU_ASSERT(pctrlr.pmr.size == 0);
}

// Enabling and disabling wait for the status register to agree. The registers are plain memory
// that nothing changes in the background, so each status must be in place before the call that
// waits for it.
static void test_nvme_pcie_ctrlr_config_pmr(void)
{
	struct nvme_pcie_ctrlr pctrlr = {};
	union velk_nvme_pmrcap_register pmrcap = {};
	union velk_nvme_pmrsts_register pmrsts = {};
	union velk_nvme_cap_register cap = {};
	union velk_nvme_pmrctl_register pmrctl = {};
	volatile struct velk_nvme_registers regs = {};
	int rc;

	pctrlr.regs = &regs;
	pmrcap.bits.pmrtu = 0;
	// One time unit, and a unit of 0 means 500 milliseconds, so this bounds the wait for the
	// status to change.
	pmrcap.bits.pmrto = 1;
	pmrsts.bits.nrdy = 0;
	pmrctl.bits.en = 0;
	cap.bits.pmrs = 1;

	rc = nvme_pcie_ctrlr_set_pmrctl(&pctrlr, &pmrctl);
	// The checks below mean nothing if the setup failed, so a failure here ends the test.
	VELK_UT_FATAL_CHECK(rc == 0);
	rc = nvme_pcie_ctrlr_set_reg_8(&pctrlr.ctrlr, 0x0, cap.raw);
	VELK_UT_FATAL_CHECK(rc == 0);
	rc = nvme_pcie_ctrlr_set_reg_4(&pctrlr.ctrlr, 0xE00, pmrcap.raw);
	VELK_UT_FATAL_CHECK(rc == 0);
	// NRDY is already 0, which is the state that the enable waits for.
	rc = nvme_pcie_ctrlr_set_reg_4(&pctrlr.ctrlr, 0xE08, pmrsts.raw);
	VELK_UT_FATAL_CHECK(rc == 0);

	/* ready at the first status read */
	rc = nvme_pcie_ctrlr_config_pmr(&pctrlr.ctrlr, true);
	CU_ASSERT(rc == 0);
	rc = nvme_pcie_ctrlr_get_pmrctl(&pctrlr, &pmrctl);
	CU_ASSERT(rc == 0);
	CU_ASSERT(pmrctl.bits.en == true);

	/* NRDY set: the disable finds the region not ready at once */
	pmrsts.bits.nrdy = 1;
	rc = nvme_pcie_ctrlr_set_reg_4(&pctrlr.ctrlr, 0xE08, pmrsts.raw);
	VELK_UT_FATAL_CHECK(rc == 0);
	// Writes back the control value read above, with the enable bit still set, so that there is
	// something to disable.
	rc = nvme_pcie_ctrlr_set_pmrctl(&pctrlr, &pmrctl);
	VELK_UT_FATAL_CHECK(rc == 0);

	rc = nvme_pcie_ctrlr_config_pmr(&pctrlr.ctrlr, false);
	CU_ASSERT(rc == 0);
	rc = nvme_pcie_ctrlr_get_pmrctl(&pctrlr, &pmrctl);
	CU_ASSERT(rc == 0);
	CU_ASSERT(pmrctl.bits.en == false);

	/* already disabled */
	rc = nvme_pcie_ctrlr_config_pmr(&pctrlr.ctrlr, false);
	// A call must change the state: asking for the state already in force is refused.
	CU_ASSERT(rc == -EINVAL);
}

/* A 512 MiB region that reads and writes data, with no window registered. */
static void map_io_pmr_init(struct nvme_pcie_ctrlr *pctrlr, union velk_nvme_pmrcap_register *pmrcap)
{
	// The caller gets the capability value back through the pointer, so that a case can change
	// bits in it and write it again.
	pmrcap->raw = 0;
	pmrcap->bits.rds = 1;
	pmrcap->bits.wds = 1;
	// Goes through the controller's register pointer, which the caller must set before it calls
	// this function.
	nvme_pcie_ctrlr_set_reg_4(&pctrlr->ctrlr, 0xE00, pmrcap->raw);
	pctrlr->regs->cap.bits.pmrs = 1;
	pctrlr->pmr.mem_register_size = 0;
	pctrlr->pmr.mem_register_addr = NULL;
	pctrlr->pmr.bar_va = (void *)0x7F7C00E30000;
	pctrlr->pmr.size = 0x20000000;
}

static void test_nvme_pcie_ctrlr_map_io_pmr(void)
{
	struct nvme_pcie_ctrlr pctrlr = {};
	struct velk_nvme_ctrlr *ctrlr;
	volatile struct velk_nvme_registers regs = {};
	union velk_nvme_pmrcap_register pmrcap;
	void *mem_reg_addr = NULL;
	size_t rt_size = 0;

	pctrlr.regs = &regs;
	ctrlr = &pctrlr.ctrlr;

	/* no PMR support */
	map_io_pmr_init(&pctrlr, &pmrcap);
	// Must follow the init call, which sets this bit.
	regs.cap.bits.pmrs = 0;
	mem_reg_addr = nvme_pcie_ctrlr_map_io_pmr(ctrlr, &rt_size);
	CU_ASSERT(mem_reg_addr == NULL);

	/* a registered window is returned as it is */
	map_io_pmr_init(&pctrlr, &pmrcap);
	pctrlr.pmr.mem_register_addr = (void *)0xDEADBEEF;
	pctrlr.pmr.mem_register_size = 0x400;
	mem_reg_addr = nvme_pcie_ctrlr_map_io_pmr(ctrlr, &rt_size);
	// 0x400 is 1024: the recorded size is handed back unrounded.
	CU_ASSERT(rt_size == 1024);
	CU_ASSERT(mem_reg_addr == (void *)0xDEADBEEF);

	/* no mapped region */
	map_io_pmr_init(&pctrlr, &pmrcap);
	pctrlr.pmr.bar_va = NULL;
	pctrlr.pmr.mem_register_addr = NULL;
	mem_reg_addr = nvme_pcie_ctrlr_map_io_pmr(ctrlr, &rt_size);
	CU_ASSERT(mem_reg_addr == NULL);
	// The size was 1024 before this call, so the refusal itself sets it to 0.
	CU_ASSERT(rt_size == 0);

	/* the device neither reads nor writes data there */
	map_io_pmr_init(&pctrlr, &pmrcap);
	pmrcap.bits.rds = 0;
	pmrcap.bits.wds = 0;
	// The init call wrote the register with both bits set, so the changed value has to be written
	// again.
	nvme_pcie_ctrlr_set_reg_4(ctrlr, 0xE00, pmrcap.raw);
	mem_reg_addr = nvme_pcie_ctrlr_map_io_pmr(ctrlr, &rt_size);
	CU_ASSERT(mem_reg_addr == NULL);
	CU_ASSERT(rt_size == 0);

	/* below 4 MiB */
	map_io_pmr_init(&pctrlr, &pmrcap);
	// 1 MiB, which cannot hold even one aligned 2 MiB block.
	pctrlr.pmr.size = 0x100000;
	mem_reg_addr = nvme_pcie_ctrlr_map_io_pmr(ctrlr, &rt_size);
	CU_ASSERT(mem_reg_addr == NULL);
	CU_ASSERT(rt_size == 0);

	/* the 2 MiB-aligned part of the region */
	map_io_pmr_init(&pctrlr, &pmrcap);
	mem_reg_addr = nvme_pcie_ctrlr_map_io_pmr(ctrlr, &rt_size);
	// The region starts at the BAR's address, 0x7F7C00E30000, which rounds up to the next 2 MiB
	// boundary.
	CU_ASSERT(mem_reg_addr == (void *)0x7F7C01000000);
	// The end, 0x7F7C00E30000 + 0x20000000 = 0x7F7C20E30000, rounds down to 0x7F7C20E00000. Less
	// the start of 0x7F7C01000000, that is 0x1FE00000.
	CU_ASSERT(rt_size == 0x1FE00000);
}

int main(int argc, char **argv)
{
	CU_pSuite suite = NULL;
	unsigned int num_failures;

	// The registry must exist before a suite is added to it.
	CU_initialize_registry();

	// The suite has no setup or cleanup function, so each test has to put back the overrides and
	// globals that it changes.
	suite = CU_add_suite("nvme_pcie", NULL, NULL);
	CU_ADD_TEST(suite, test_prp_list_append);
	CU_ADD_TEST(suite, test_nvme_pcie_hotplug_monitor);
	CU_ADD_TEST(suite, test_shadow_doorbell_update);
	CU_ADD_TEST(suite, test_build_contig_hw_sgl_request);
	CU_ADD_TEST(suite, test_nvme_pcie_qpair_build_metadata);
	CU_ADD_TEST(suite, test_nvme_pcie_qpair_build_prps_sgl_request);
	CU_ADD_TEST(suite, test_nvme_pcie_qpair_build_hw_sgl_request);
	CU_ADD_TEST(suite, test_nvme_pcie_qpair_build_contig_request);
	CU_ADD_TEST(suite, test_nvme_pcie_ctrlr_regs_get_set);
	CU_ADD_TEST(suite, test_nvme_pcie_ctrlr_map_unmap_cmb);
	CU_ADD_TEST(suite, test_nvme_pcie_ctrlr_map_io_cmb);
	CU_ADD_TEST(suite, test_nvme_pcie_ctrlr_map_unmap_pmr);
	CU_ADD_TEST(suite, test_nvme_pcie_ctrlr_config_pmr);
	CU_ADD_TEST(suite, test_nvme_pcie_ctrlr_map_io_pmr);

	num_failures = velk_ut_run_tests(argc, argv, NULL);
	CU_cleanup_registry();
	// The count of failures becomes the exit status, so 0 means that the tests passed.
	return num_failures;
}
