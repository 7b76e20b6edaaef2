/* The PCIe transport's records and its header-only doorbell operations. */
#ifndef VELK_LIB_NVME_NVME_PCIE_INTERNAL_H
#define VELK_LIB_NVME_NVME_PCIE_INTERNAL_H

#include "lib/nvme/nvme_internal.h"
#include "velk/env.h"
#include "velk/log.h"
#include "velk/mmio.h"
#include "velk/nvme.h"
#include "velk/nvme_spec.h"
#include "velk/queue.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

/* PRP1 plus the tracker's list: 504 entries per command. */
inline constexpr uint32_t NVME_MAX_PRP_LIST_ENTRIES = 503;
inline constexpr uint32_t NVME_TRACKER_MAX_SGL_DESCRIPTORS = 250;

struct nvme_pcie_ctrlr {
	struct velk_nvme_ctrlr ctrlr; /* first: the two convert by a plain cast */

	volatile struct velk_nvme_registers *regs; /* BAR 0 as mapped */
	uint64_t regs_size;

	struct {
		void *bar_va; /* NULL while no CMB is recorded */
		uint64_t bar_pa;
		uint64_t size;
		/* Where the next submission ring may go, from bar_va; starts at
		 * the CMB's own offset inside the BAR. */
		uint64_t current_offset;
		void *mem_register_addr; /* registered I/O window, or NULL */
		size_t mem_register_size;
		uint64_t bar_size; /* length of the mapping at bar_va */
		bool is_remapped;  /* replaced after a bus error, like regs */
	} cmb;

	struct {
		void *bar_va; /* NULL while no PMR is mapped */
		uint64_t bar_pa;
		uint64_t size;
		void *mem_register_addr;
		size_t mem_register_size;
	} pmr;

	uint32_t doorbell_stride_u32; /* 1 << CAP.DSTRD, in 32-bit registers */
	struct velk_pci_device *devhandle;
	bool is_remapped; /* the register window was replaced after a bus error */
	volatile uint32_t *doorbell_base; /* regs + 0x1000 bytes */
};

static_assert(offsetof(struct nvme_pcie_ctrlr, ctrlr) == 0);
static_assert(std::is_standard_layout_v<struct nvme_pcie_ctrlr>);

/* The controller whose registers, doorbells or controller memory this thread
 * is touching, for the bus-error handler; NULL outside such an access.
 * __thread rather than thread_local: the handler must read it without a
 * TLS init wrapper. */
extern __thread struct nvme_pcie_ctrlr *g_thread_mmio_ctrlr;

struct nvme_tracker {
	TAILQ_ENTRY(nvme_tracker) tq_list;
	struct nvme_request *req; /* NULL while free */
	uint16_t cid;             /* index in the tracker array */
	uint16_t bad_vtophys : 1; /* the data description failed to build */
	uint16_t rsvd0 : 15;
	uint32_t rsvd1;
	velk_nvme_cmd_cb cb_fn;
	void *cb_arg;
	uint64_t prp_sgl_bus_addr; /* bus address of u */
	/* Read by the device 16 bytes before u. */
	struct velk_nvme_sgl_descriptor meta_sgl;
	union {
		uint64_t prp[NVME_MAX_PRP_LIST_ENTRIES];
		struct velk_nvme_sgl_descriptor sgl[NVME_TRACKER_MAX_SGL_DESCRIPTORS];
	} u;
};

/* The device reads lists at these positions: bus addresses are computed
 * from them. */
static_assert(sizeof(struct nvme_tracker) == 4096);
static_assert(offsetof(struct nvme_tracker, meta_sgl) == 56);
static_assert(offsetof(struct nvme_tracker, u) == 72);
static_assert(sizeof(((struct nvme_tracker *)0)->u) == 4024);
static_assert(std::is_standard_layout_v<struct nvme_tracker>);

enum nvme_pcie_qpair_state {
	/* 0: creation has not started */
	NVME_PCIE_QPAIR_WAIT_FOR_CQ = 1,
	NVME_PCIE_QPAIR_WAIT_FOR_SQ = 2,
	NVME_PCIE_QPAIR_READY = 3,
	NVME_PCIE_QPAIR_FAILED = 4,
};

TAILQ_HEAD(nvme_outstanding_tr_head, nvme_tracker);

struct nvme_pcie_qpair {
	volatile uint32_t *sq_tdbl;
	volatile uint32_t *cq_hdbl;
	struct velk_nvme_cmd *cmd;
	struct velk_nvme_cpl *cpl;
	TAILQ_HEAD(, nvme_tracker) free_tr;
	struct nvme_outstanding_tr_head outstanding_tr; /* oldest first */
	struct nvme_tracker *tr;                        /* indexed by cid */
	struct velk_nvme_pcie_stat *stat; /* own record or a poll group's */
	uint16_t num_entries;
	uint8_t pcie_state; /* enum nvme_pcie_qpair_state */
	uint8_t retry_count;
	uint16_t max_completions_cap;
	uint16_t last_sq_tail;
	uint16_t sq_tail;
	uint16_t cq_head;
	uint16_t sq_head; /* as last reported by the device */
	struct {
		uint8_t phase : 1;
		uint8_t delay_cmd_submit : 1;
		uint8_t has_shadow_doorbell : 1;
		uint8_t has_pending_vtophys_failures : 1;
		uint8_t defer_destruction : 1;
		uint8_t disable_pcie_sgl_merge : 1;
	} flags;
	struct velk_nvme_qpair qpair;
	struct {
		volatile uint32_t *sq_tdbl;
		volatile uint32_t *cq_hdbl;
		volatile uint32_t *sq_eventidx;
		volatile uint32_t *cq_eventidx;
	} shadow_doorbell;
	bool sq_in_cmb;
	bool shared_stats; /* stat is not this queue pair's to free */
	uint64_t cmd_bus_addr;
	uint64_t cpl_bus_addr;
	struct velk_nvme_cmd *sq_vaddr; /* rings the caller supplied, or NULL */
	struct velk_nvme_cpl *cq_vaddr;
};

static_assert(sizeof(((struct nvme_pcie_qpair *)0)->flags) == 1);
static_assert(std::is_standard_layout_v<struct nvme_pcie_qpair>);

/* The type names these functions share are written with struct from here
 * on. */
static inline struct nvme_pcie_qpair *nvme_pcie_qpair(struct velk_nvme_qpair *qpair)
{
	return (struct nvme_pcie_qpair *)((char *)qpair - offsetof(struct nvme_pcie_qpair, qpair));
}

static inline struct nvme_pcie_ctrlr *nvme_pcie_ctrlr(struct velk_nvme_ctrlr *ctrlr)
{
	return (struct nvme_pcie_ctrlr *)ctrlr;
}

/* Non-temporal command copies must be visible before the doorbell. */
static inline void nvme_pcie_store_fence(void)
{
	asm volatile("sfence" ::: "memory");
}

static inline void nvme_pcie_full_fence(void)
{
	asm volatile("mfence" ::: "memory");
}

/* Runs one access to device memory (a register, a doorbell, a command copy
 * into controller memory) with the controller published for the bus-error
 * handler. Nothing but a signal handler reads g_thread_mmio_ctrlr, so
 * without the compiler barriers the first store would be dead. */
template <typename Access>
static inline void nvme_pcie_mmio_access(struct nvme_pcie_ctrlr *pctrlr, Access access)
{
	g_thread_mmio_ctrlr = pctrlr;
	std::atomic_signal_fence(std::memory_order_seq_cst);
	access();
	std::atomic_signal_fence(std::memory_order_seq_cst);
	g_thread_mmio_ctrlr = NULL;
}

/* Whether the device asked to be told of this move: its event index lies on
 * the way from old to new_idx, both ends included. */
static inline int nvme_pcie_qpair_need_event(uint16_t event_idx, uint16_t new_idx, uint16_t old)
{
	return (uint16_t)(new_idx - event_idx) <= (uint16_t)(new_idx - old);
}

static inline bool nvme_pcie_qpair_update_mmio_required(uint16_t value,
							volatile uint32_t *shadow_db,
							volatile uint32_t *eventidx)
{
	uint16_t old;

	nvme_pcie_store_fence();
	old = (uint16_t)*shadow_db;
	*shadow_db = value;
	/* The device must see the shadow store before we read its event index. */
	nvme_pcie_full_fence();
	return nvme_pcie_qpair_need_event((uint16_t)*eventidx, value, old) != 0;
}

/* One doorbell update, of the submission (Sq) or completion doorbell:
 * through the shadow word when the queue pair has shadow doorbells, and to
 * the register unless the event index says the device will look by itself.
 * Only the submission doorbell fences: the command copies must be visible
 * before the device learns of them. */
template <bool Sq>
static __attribute__((cold, noinline)) bool
nvme_pcie_qpair_ring_shadow_doorbell(struct nvme_pcie_qpair *pqpair, uint16_t value)
{
	struct velk_nvme_pcie_stat *stat = pqpair->stat;

	(Sq ? stat->sq_shadow_doorbell_updates : stat->cq_shadow_doorbell_updates)++;
	return nvme_pcie_qpair_update_mmio_required(
		value, Sq ? pqpair->shadow_doorbell.sq_tdbl : pqpair->shadow_doorbell.cq_hdbl,
		Sq ? pqpair->shadow_doorbell.sq_eventidx : pqpair->shadow_doorbell.cq_eventidx);
}

template <bool Sq>
static inline void nvme_pcie_qpair_ring_doorbell(struct velk_nvme_qpair *qpair, uint16_t value)
{
	struct nvme_pcie_qpair *pqpair = nvme_pcie_qpair(qpair);
	struct velk_nvme_pcie_stat *stat;

	/* with shadow doorbells, whether the device still needs the register */
	if (pqpair->flags.has_shadow_doorbell &&
	    !nvme_pcie_qpair_ring_shadow_doorbell<Sq>(pqpair, value)) {
		return;
	}
	stat = pqpair->stat;
	volatile uint32_t *db = Sq ? pqpair->sq_tdbl : pqpair->cq_hdbl;
	struct nvme_pcie_ctrlr *pctrlr = nvme_pcie_ctrlr(qpair->ctrlr);

	if (Sq) {
		nvme_pcie_store_fence();
	}
	(Sq ? stat->sq_mmio_doorbell_updates : stat->cq_mmio_doorbell_updates)++;
	nvme_pcie_mmio_access(pctrlr, [&] { velk_mmio_write_4(db, value); });
}

/* The first command of a fused pair is announced with the second. */
static inline bool nvme_pcie_fuse_holds_doorbell(uint8_t last_fuse)
{
	return last_fuse == VELK_NVME_CMD_FUSE_FIRST;
}

static inline void nvme_pcie_qpair_ring_sq_doorbell(struct velk_nvme_qpair *qpair)
{
	if (nvme_pcie_fuse_holds_doorbell(qpair->last_fuse)) {
		return;
	}
	nvme_pcie_qpair_ring_doorbell<true>(qpair, nvme_pcie_qpair(qpair)->sq_tail);
}

static inline void nvme_pcie_qpair_ring_cq_doorbell(struct velk_nvme_qpair *qpair)
{
	nvme_pcie_qpair_ring_doorbell<false>(qpair, nvme_pcie_qpair(qpair)->cq_head);
}

/* The tracepoint group, linked into the trace registry at start-up. */
extern struct velk_trace_register_fn reg_nvme_pcie;

/* Queue pairs (lib/nvme/nvme_pcie_common). */
int nvme_pcie_qpair_construct(struct velk_nvme_qpair *qpair,
			      const struct velk_nvme_io_qpair_opts *opts);
int nvme_pcie_qpair_reset(struct velk_nvme_qpair *qpair);
int nvme_pcie_ctrlr_construct_admin_qpair(struct velk_nvme_ctrlr *ctrlr, uint16_t num_entries);
void nvme_pcie_qpair_submit_tracker(struct velk_nvme_qpair *qpair, struct nvme_tracker *tr);
/* Inline, for the completion pass: defined in lib/nvme/nvme_pcie_common,
 * which every unit that calls it includes. */
inline void nvme_pcie_qpair_complete_tracker(struct velk_nvme_qpair *qpair,
					     struct nvme_tracker *tr,
					     const struct velk_nvme_cpl *cpl, bool print_on_error);
void nvme_pcie_qpair_manual_complete_tracker(struct velk_nvme_qpair *qpair,
					     struct nvme_tracker *tr, uint32_t sct, uint32_t sc,
					     uint32_t dnr, bool print_on_error);
void nvme_pcie_qpair_insert_pending_admin_request(struct velk_nvme_qpair *qpair,
						  struct nvme_request *active_req,
						  const struct velk_nvme_cpl *cpl);
/* Aborts and destruction. */
void nvme_pcie_qpair_abort_trackers(struct velk_nvme_qpair *qpair, uint32_t dnr);
void nvme_pcie_qpair_abort_reqs(struct velk_nvme_qpair *qpair, uint32_t dnr);
void nvme_pcie_admin_qpair_abort_aers(struct velk_nvme_qpair *qpair);
void nvme_pcie_admin_qpair_destroy(struct velk_nvme_qpair *qpair);
int nvme_pcie_qpair_destroy(struct velk_nvme_qpair *qpair);

/* I/O queue lifecycle: creation, connection, disconnection, deletion. */
struct velk_nvme_qpair *nvme_pcie_ctrlr_create_io_qpair(struct velk_nvme_ctrlr *ctrlr,
							uint16_t qid,
							const struct velk_nvme_io_qpair_opts *opts);
int nvme_pcie_ctrlr_connect_qpair(struct velk_nvme_ctrlr *ctrlr, struct velk_nvme_qpair *qpair);
void nvme_pcie_ctrlr_disconnect_qpair(struct velk_nvme_ctrlr *ctrlr,
				      struct velk_nvme_qpair *qpair);
int nvme_pcie_ctrlr_delete_io_qpair(struct velk_nvme_ctrlr *ctrlr, struct velk_nvme_qpair *qpair);
int _nvme_pcie_ctrlr_create_io_qpair(struct velk_nvme_ctrlr *ctrlr, struct velk_nvme_qpair *qpair,
				     uint16_t qid);
int nvme_pcie_ctrlr_cmd_create_io_cq(struct velk_nvme_ctrlr *ctrlr, struct velk_nvme_qpair *io_que,
				     velk_nvme_cmd_cb cb_fn, void *cb_arg);
int nvme_pcie_ctrlr_cmd_create_io_sq(struct velk_nvme_ctrlr *ctrlr, struct velk_nvme_qpair *io_que,
				     velk_nvme_cmd_cb cb_fn, void *cb_arg);
int nvme_pcie_ctrlr_cmd_delete_io_cq(struct velk_nvme_ctrlr *ctrlr, struct velk_nvme_qpair *qpair,
				     velk_nvme_cmd_cb cb_fn, void *cb_arg);
int nvme_pcie_ctrlr_cmd_delete_io_sq(struct velk_nvme_ctrlr *ctrlr, struct velk_nvme_qpair *qpair,
				     velk_nvme_cmd_cb cb_fn, void *cb_arg);
void nvme_completion_create_cq_cb(void *arg, const struct velk_nvme_cpl *cpl);
void nvme_completion_create_sq_cb(void *arg, const struct velk_nvme_cpl *cpl);
void nvme_completion_sq_error_delete_cq_cb(void *arg, const struct velk_nvme_cpl *cpl);

/* Submission and completion processing. */
int nvme_pcie_qpair_submit_request(struct velk_nvme_qpair *qpair, struct nvme_request *req);
int32_t nvme_pcie_qpair_process_completions(struct velk_nvme_qpair *qpair,
					    uint32_t max_completions);
void nvme_pcie_qpair_complete_pending_admin_request(struct velk_nvme_qpair *qpair);
int nvme_pcie_qpair_iterate_requests(struct velk_nvme_qpair *qpair,
				     int (*iter_fn)(struct nvme_request *req, void *arg), void *arg);

/* Poll groups and their statistics. */
struct velk_nvme_transport_poll_group *nvme_pcie_poll_group_create(void);
int nvme_pcie_poll_group_add(struct velk_nvme_transport_poll_group *tgroup,
			     struct velk_nvme_qpair *qpair);
int nvme_pcie_poll_group_remove(struct velk_nvme_transport_poll_group *tgroup,
				struct velk_nvme_qpair *qpair);
int nvme_pcie_poll_group_connect_qpair(struct velk_nvme_qpair *qpair);
int nvme_pcie_poll_group_disconnect_qpair(struct velk_nvme_qpair *qpair);
int64_t nvme_pcie_poll_group_process_completions(
	struct velk_nvme_transport_poll_group *tgroup, uint32_t completions_per_qpair,
	velk_nvme_disconnected_qpair_cb disconnected_qpair_cb);
int nvme_pcie_poll_group_destroy(struct velk_nvme_transport_poll_group *tgroup);
int nvme_pcie_poll_group_get_stats(struct velk_nvme_transport_poll_group *tgroup,
				   struct velk_nvme_transport_poll_group_stat **_stats);
void nvme_pcie_poll_group_free_stats(struct velk_nvme_transport_poll_group *tgroup,
				     struct velk_nvme_transport_poll_group_stat *stats);

/* Request building. A builder that returns non-zero has already failed the
 * request through nvme_pcie_fail_request_bad_vtophys. */
typedef int (*build_req_fn)(struct velk_nvme_qpair *qpair, struct nvme_request *req,
			    struct nvme_tracker *tr, bool dword_aligned);
void nvme_pcie_fail_request_bad_vtophys(struct velk_nvme_qpair *qpair, struct nvme_tracker *tr);
int nvme_pcie_prp_list_append(struct velk_nvme_ctrlr *ctrlr, struct nvme_tracker *tr,
			      uint32_t *prp_index, void *virt_addr, size_t len, uint32_t page_size);
int nvme_pcie_qpair_build_contig_request(struct velk_nvme_qpair *qpair, struct nvme_request *req,
					 struct nvme_tracker *tr, bool dword_aligned);
int nvme_pcie_qpair_build_prps_sgl_request(struct velk_nvme_qpair *qpair, struct nvme_request *req,
					   struct nvme_tracker *tr, bool dword_aligned);
int nvme_pcie_qpair_build_contig_hw_sgl_request(struct velk_nvme_qpair *qpair,
						struct nvme_request *req, struct nvme_tracker *tr,
						bool dword_aligned);
int nvme_pcie_qpair_build_hw_sgl_request(struct velk_nvme_qpair *qpair, struct nvme_request *req,
					 struct nvme_tracker *tr, bool dword_aligned);
/* Runs after every data builder. */
int nvme_pcie_qpair_build_metadata(struct velk_nvme_qpair *qpair, struct nvme_tracker *tr,
				   bool sgl_supported, bool mptr_sgl_supported, bool dword_aligned);
int nvme_pcie_qpair_build_request_invalid(struct velk_nvme_qpair *qpair, struct nvme_request *req,
					  struct nvme_tracker *tr, bool dword_aligned);

/* Register access (lib/nvme/nvme_pcie). */
int nvme_pcie_ctrlr_set_reg_4(struct velk_nvme_ctrlr *ctrlr, uint32_t offset, uint32_t value);
int nvme_pcie_ctrlr_set_reg_8(struct velk_nvme_ctrlr *ctrlr, uint32_t offset, uint64_t value);
int nvme_pcie_ctrlr_get_reg_4(struct velk_nvme_ctrlr *ctrlr, uint32_t offset, uint32_t *value);
int nvme_pcie_ctrlr_get_reg_8(struct velk_nvme_ctrlr *ctrlr, uint32_t offset, uint64_t *value);
void nvme_sigbus_fault_sighandler(const void *failure_addr, void *ctx);

/* Controllers and their discovery, for the driver core. */
struct velk_nvme_ctrlr *nvme_pcie_ctrlr_construct(const struct velk_nvme_transport_id *trid,
						  const struct velk_nvme_ctrlr_opts *opts,
						  void *devhandle);
int nvme_pcie_ctrlr_enable(struct velk_nvme_ctrlr *ctrlr);
int nvme_pcie_ctrlr_destruct(struct velk_nvme_ctrlr *ctrlr);
int nvme_pcie_ctrlr_scan(struct velk_nvme_probe_ctx *probe_ctx, bool direct_connect);

/* Controller memory buffer: mapped and released with the controller's BARs;
 * its I/O window for the driver core. */
int nvme_pcie_ctrlr_reserve_cmb(struct velk_nvme_ctrlr *ctrlr);
void *nvme_pcie_ctrlr_map_io_cmb(struct velk_nvme_ctrlr *ctrlr, size_t *size);
int nvme_pcie_ctrlr_unmap_io_cmb(struct velk_nvme_ctrlr *ctrlr);

/* Persistent memory region: mapped and released with the controller's BARs;
 * turned on and off, and its I/O window, for the driver core. */
int nvme_pcie_ctrlr_enable_pmr(struct velk_nvme_ctrlr *ctrlr);
int nvme_pcie_ctrlr_disable_pmr(struct velk_nvme_ctrlr *ctrlr);
void *nvme_pcie_ctrlr_map_io_pmr(struct velk_nvme_ctrlr *ctrlr, size_t *size);
int nvme_pcie_ctrlr_unmap_io_pmr(struct velk_nvme_ctrlr *ctrlr);

#endif /* VELK_LIB_NVME_NVME_PCIE_INTERNAL_H */
