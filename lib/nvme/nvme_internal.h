/* The driver core's internal model: requests, payloads, queue pairs,
 * controllers and their process records, the driver-wide record, and the
 * inline request lifecycle, queue-pair state and controller locking that
 * transports build on. Also the driver-core and environment services a
 * transport calls, declared here so one translation unit can hold the
 * transport before the code that stands in for them.
 */
#ifndef VELK_LIB_NVME_NVME_INTERNAL_H
#define VELK_LIB_NVME_NVME_INTERNAL_H

#include "velk/env.h"
#include "velk/log.h"
#include "velk/nvme.h"
#include "velk/nvme_spec.h"
#include "velk/queue.h"

#include <pthread.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

struct velk_bit_array;
struct nvme_io_msg_producer;
struct velk_nvme_zns_ctrlr_data;
struct velk_nvme_zns_ns_data;
struct velk_nvme_nvm_ns_data;
struct velk_nvme_ana_page;
struct velk_nvme_ana_group_descriptor;
struct sockaddr_storage;

/* Device quirks (bits of a controller's quirks). */
inline constexpr uint64_t NVME_QUIRK_CMB_8BYTE_ACCESS = 0x1000; /* CMB takes 8-byte stores only */
inline constexpr uint64_t NVME_QUIRK_DSM_NO_SGL = 0x4000; /* dataset management without SGLs */

inline constexpr uint32_t NVME_MAX_ASYNC_EVENTS = 8;

/* Environment-layer PCI access and address translation */

/* What address translation answers for memory without a bus mapping. */
#define VELK_VTOPHYS_FAILED UINT64_MAX

/* Called by PCI enumeration and attach for each device found. */
typedef int (*velk_pci_enum_cb)(void *enum_ctx, struct velk_pci_device *pci_dev);
/* Called on the faulting thread for a bus error inside a mapped BAR. */
typedef void (*velk_pci_error_handler)(const void *failure_addr, void *ctx);

/* Fixed width, so a record may carry an action this code does not know. */
enum velk_pci_event_type : int {
	VELK_UEVENT_ADD = 0,
	VELK_UEVENT_REMOVE = 1,
};

struct velk_pci_event {
	enum velk_pci_event_type action;
	struct velk_pci_addr traddr;
};

uint64_t velk_vtophys(const void *buf, uint64_t *size);
int velk_mem_register(void *vaddr, size_t len);
int velk_mem_unregister(void *vaddr, size_t len);
int velk_pci_device_map_bar(struct velk_pci_device *dev, uint32_t bar, void **mapped_addr,
			    uint64_t *phys_addr, uint64_t *size);
int velk_pci_device_unmap_bar(struct velk_pci_device *dev, uint32_t bar, void *addr);
int velk_pci_device_attach(struct velk_pci_driver *driver, velk_pci_enum_cb enum_cb,
			   void *enum_ctx, struct velk_pci_addr *pci_address);
int velk_pci_device_claim(struct velk_pci_device *dev);
void velk_pci_device_unclaim(struct velk_pci_device *dev);
void velk_pci_device_detach(struct velk_pci_device *device);
int velk_pci_device_cfg_write16(struct velk_pci_device *dev, uint16_t value, uint32_t offset);
int velk_pci_device_cfg_read16(struct velk_pci_device *dev, uint16_t *value, uint32_t offset);
struct velk_pci_id velk_pci_device_get_id(struct velk_pci_device *dev);
struct velk_pci_addr velk_pci_device_get_addr(struct velk_pci_device *dev);
bool velk_pci_device_is_removed(struct velk_pci_device *dev);
int velk_pci_device_allow(struct velk_pci_addr *pci_addr);
int velk_pci_enumerate(struct velk_pci_driver *driver, velk_pci_enum_cb enum_cb, void *enum_ctx);
int velk_pci_event_listen(void);
int velk_pci_get_event(int fd, struct velk_pci_event *event);
int velk_pci_register_error_handler(velk_pci_error_handler sighandler, void *ctx);
void velk_pci_unregister_error_handler(velk_pci_error_handler sighandler);

/* Payloads and requests */

/* The type is derived from the payload, never stored; it indexes the
 * transport's table of request builders. */
enum nvme_payload_type {
	NVME_PAYLOAD_TYPE_INVALID = 0,
	NVME_PAYLOAD_TYPE_CONTIG,
	NVME_PAYLOAD_TYPE_SGL,
};

struct nvme_payload {
	velk_nvme_req_reset_sgl_cb reset_sgl_fn; /* set only for a scattered payload */
	velk_nvme_req_next_sge_cb next_sge_fn;
	struct velk_nvme_ns_cmd_ext_io_opts *opts;
	void *contig_or_cb_arg; /* the buffer, or the callbacks' argument */
	void *md;               /* separate metadata buffer, or NULL */
};

struct nvme_request {
	/* The submission copy loads it in aligned 16-byte pieces. */
	alignas(16) struct velk_nvme_cmd cmd;
	uint8_t retries;
	uint8_t timed_out : 1;
	uint8_t queued : 1;
	uint8_t reserved : 6;
	uint16_t num_children;
	uint32_t payload_offset;
	uint32_t md_offset;
	/* Allocation clears everything above this line and nothing below. */
	uint32_t payload_size;
	uint64_t timeout_tsc;
	struct nvme_payload payload;
	velk_nvme_cmd_cb cb_fn;
	void *cb_arg;
	/* free list, queued list, or a process's parked admin requests */
	STAILQ_ENTRY(nvme_request) stailq;
	struct velk_nvme_qpair *qpair; /* allocation neither sets nor clears it */
	uint64_t submit_tick;
	pid_t pid;
	struct velk_nvme_cpl cpl; /* a parked admin completion */
	uint32_t md_size;
	TAILQ_HEAD(, nvme_request) children;
	TAILQ_ENTRY(nvme_request) child_tailq;
	struct nvme_request *parent;
	struct velk_nvme_cpl parent_status;
	velk_nvme_cmd_cb user_cb_fn;
	void *user_cb_arg;
	void *user_buffer; /* set when the payload buffer is the driver's copy */
	/* a request completing with it set must complete with an error */
	void *accel_sequence;
};

static_assert(offsetof(struct nvme_request, cmd) % 16 == 0);
static_assert(alignof(struct nvme_request) >= 16);
static_assert(std::is_standard_layout_v<struct nvme_request>);
static_assert(std::is_trivially_copyable_v<struct nvme_request>);

/* Completion-time error injection. */
struct nvme_error_cmd {
	bool do_not_submit; /* passed over at completion */
	uint64_t timeout_tsc;
	uint32_t err_count; /* completions it may still alter */
	uint8_t opc;
	struct velk_nvme_status status;
	TAILQ_ENTRY(nvme_error_cmd) link;
};

/* Waiting for one admin command. */
struct nvme_completion_poll_status {
	struct velk_nvme_cpl cpl;
	uint64_t timeout_tsc;
	void *dma_data;
	bool done;
	bool timed_out;
};

/* Poll groups and acceleration */

typedef void (*velk_nvme_accel_completion_cb)(void *cb_arg, int status);
typedef void (*velk_nvme_accel_step_cb)(void *cb_arg);

struct velk_nvme_accel_fn_table {
	size_t table_size;
	void (*submit_accel_crc32c)(void *ctx, uint32_t *dst, struct iovec *iov, uint32_t iov_cnt,
				    uint32_t seed, velk_nvme_accel_completion_cb cb_fn,
				    void *cb_arg);
	void (*finish_sequence)(void *seq, velk_nvme_accel_completion_cb cb_fn, void *cb_arg);
	void (*reverse_sequence)(void *seq);
	void (*abort_sequence)(void *seq);
	int (*append_crc32c)(void *ctx, void **seq, uint32_t *dst, struct iovec *iovs,
			     uint32_t iovcnt, struct velk_memory_domain *domain, void *domain_ctx,
			     uint32_t seed, velk_nvme_accel_step_cb cb_fn, void *cb_arg);
};

struct velk_nvme_poll_group {
	void *ctx;
	struct velk_nvme_accel_fn_table accel_fn_table;
	STAILQ_HEAD(, velk_nvme_transport_poll_group) tgroups;
	bool in_process_completions;
};

/* A transport's share of a poll group; transports embed it first. */
struct velk_nvme_transport_poll_group {
	struct velk_nvme_poll_group *group;
	const struct velk_nvme_transport *transport;
	STAILQ_HEAD(, velk_nvme_qpair) connected_qpairs;
	STAILQ_HEAD(, velk_nvme_qpair) disconnected_qpairs;
	STAILQ_ENTRY(velk_nvme_transport_poll_group) link;
	uint32_t num_connected_qpairs;
};

/* Queue pairs */

/* Fixed width: the stored state is any 3-bit value. */
enum nvme_qpair_state : int {
	NVME_QPAIR_DISCONNECTED = 0,
	NVME_QPAIR_DISCONNECTING,
	NVME_QPAIR_CONNECTING,
	NVME_QPAIR_CONNECTED,
	NVME_QPAIR_ENABLING,
	NVME_QPAIR_ENABLED,
	NVME_QPAIR_DESTROYING,
};

enum nvme_qpair_connect_state {
	NVME_QPAIR_CONNECT_STATE_CONNECTING = 0,
	NVME_QPAIR_CONNECT_STATE_AUTHENTICATING,
	NVME_QPAIR_CONNECT_STATE_CONNECTED,
	NVME_QPAIR_CONNECT_STATE_FAILED,
};

enum nvme_qpair_auth_state {
	NVME_QPAIR_AUTH_STATE_NEGOTIATE = 0,
	NVME_QPAIR_AUTH_STATE_AWAIT_NEGOTIATE,
	NVME_QPAIR_AUTH_STATE_AWAIT_CHALLENGE,
	NVME_QPAIR_AUTH_STATE_AWAIT_REPLY,
	NVME_QPAIR_AUTH_STATE_AWAIT_SUCCESS1,
	NVME_QPAIR_AUTH_STATE_AWAIT_SUCCESS2,
	NVME_QPAIR_AUTH_STATE_AWAIT_FAILURE2,
	NVME_QPAIR_AUTH_STATE_DONE,
};

struct nvme_auth {
	enum nvme_qpair_auth_state state;
	int status;
	uint16_t tid;
	uint32_t flags;
	uint8_t hash;
	uint8_t challenge[64];
};

/* The generic part of every queue pair; transports embed it. */
struct velk_nvme_qpair {
	struct velk_nvme_ctrlr *ctrlr;
	uint16_t id; /* 0: the admin queue */

	uint8_t qprio : 2; /* enum velk_nvme_qprio */
	uint8_t state : 3; /* through nvme_qpair_get_state and _set_state only */
	uint8_t async : 1;
	uint8_t is_new_qpair : 1; /* not yet enabled */
	uint8_t abort_dnr : 1;

	uint8_t in_completion_context : 1;
	uint8_t delete_after_completion_context : 1;
	uint8_t no_deletion_notification_needed : 1; /* deletion aborts nothing */
	uint8_t last_fuse : 2; /* fuse of the last command submitted */
	uint8_t transport_failure_reason : 3;

	uint8_t last_transport_failure_reason : 3;
	uint8_t destroy_in_progress : 1;

	uint16_t queue_depth; /* commands in the transport */
	enum velk_nvme_transport_type trtype;
	uint32_t num_outstanding_reqs; /* taken from free_req, not yet back */
	struct nvme_request *reserved_req; /* never put back on free_req */
	STAILQ_HEAD(, nvme_request) free_req; /* a stack: freed last, taken next */
	STAILQ_HEAD(, nvme_request) queued_req;
	STAILQ_ENTRY(velk_nvme_qpair) poll_group_stailq;
	TAILQ_HEAD(, nvme_error_cmd) err_cmd_head;
	STAILQ_HEAD(, nvme_request) err_req_head;
	struct velk_nvme_ctrlr_process *active_proc;
	struct velk_nvme_transport_poll_group *poll_group;
	void *poll_group_tailq_head;
	const struct velk_nvme_transport *transport;
	struct nvme_completion_poll_status *poll_status;
	enum nvme_qpair_connect_state connect_state;
	TAILQ_ENTRY(velk_nvme_qpair) tailq;
	TAILQ_ENTRY(velk_nvme_qpair) per_process_tailq;
	STAILQ_HEAD(, nvme_request) aborting_queued_req;
	void *req_buf;
	struct nvme_auth auth;
};

static_assert(std::is_standard_layout_v<struct velk_nvme_qpair>);

/* Controllers, processes and probing */

enum nvme_ctrlr_state {
	NVME_CTRLR_STATE_INIT_DELAY,
	NVME_CTRLR_STATE_CONNECT_ADMINQ,
	NVME_CTRLR_STATE_INIT = NVME_CTRLR_STATE_CONNECT_ADMINQ,
	NVME_CTRLR_STATE_WAIT_FOR_CONNECT_ADMINQ,
	NVME_CTRLR_STATE_READ_VS,
	NVME_CTRLR_STATE_READ_VS_WAIT_FOR_VS,
	NVME_CTRLR_STATE_READ_CAP,
	NVME_CTRLR_STATE_READ_CAP_WAIT_FOR_CAP,
	NVME_CTRLR_STATE_CHECK_EN,
	NVME_CTRLR_STATE_CHECK_EN_WAIT_FOR_CC,
	NVME_CTRLR_STATE_DISABLE_WAIT_FOR_READY_1,
	NVME_CTRLR_STATE_DISABLE_WAIT_FOR_READY_1_WAIT_FOR_CSTS,
	NVME_CTRLR_STATE_SET_EN_0,
	NVME_CTRLR_STATE_SET_EN_0_WAIT_FOR_CC,
	NVME_CTRLR_STATE_DISABLE_WAIT_FOR_READY_0,
	NVME_CTRLR_STATE_DISABLE_WAIT_FOR_READY_0_WAIT_FOR_CSTS,
	NVME_CTRLR_STATE_DISABLED,
	NVME_CTRLR_STATE_ENABLE,
	NVME_CTRLR_STATE_ENABLE_WAIT_FOR_CC,
	NVME_CTRLR_STATE_ENABLE_WAIT_FOR_READY_1,
	NVME_CTRLR_STATE_ENABLE_WAIT_FOR_READY_1_WAIT_FOR_CSTS,
	NVME_CTRLR_STATE_RESET_ADMIN_QUEUE,
	NVME_CTRLR_STATE_IDENTIFY,
	NVME_CTRLR_STATE_WAIT_FOR_IDENTIFY,
	NVME_CTRLR_STATE_CONFIGURE_AER,
	NVME_CTRLR_STATE_WAIT_FOR_CONFIGURE_AER,
	NVME_CTRLR_STATE_SET_KEEP_ALIVE_TIMEOUT,
	NVME_CTRLR_STATE_WAIT_FOR_KEEP_ALIVE_TIMEOUT,
	NVME_CTRLR_STATE_IDENTIFY_IOCS_SPECIFIC,
	NVME_CTRLR_STATE_WAIT_FOR_IDENTIFY_IOCS_SPECIFIC,
	NVME_CTRLR_STATE_GET_ZNS_CMD_EFFECTS_LOG,
	NVME_CTRLR_STATE_WAIT_FOR_GET_ZNS_CMD_EFFECTS_LOG,
	NVME_CTRLR_STATE_SET_NUM_QUEUES,
	NVME_CTRLR_STATE_WAIT_FOR_SET_NUM_QUEUES,
	NVME_CTRLR_STATE_IDENTIFY_ACTIVE_NS,
	NVME_CTRLR_STATE_WAIT_FOR_IDENTIFY_ACTIVE_NS,
	NVME_CTRLR_STATE_IDENTIFY_NS,
	NVME_CTRLR_STATE_WAIT_FOR_IDENTIFY_NS,
	NVME_CTRLR_STATE_IDENTIFY_ID_DESCS,
	NVME_CTRLR_STATE_IDENTIFY_NS_IOCS_SPECIFIC,
	NVME_CTRLR_STATE_WAIT_FOR_IDENTIFY_NS_IOCS_SPECIFIC,
	NVME_CTRLR_STATE_WAIT_FOR_IDENTIFY_ID_DESCS,
	NVME_CTRLR_STATE_SET_SUPPORTED_LOG_PAGES,
	NVME_CTRLR_STATE_SET_SUPPORTED_VENDOR_LOG_PAGES,
	NVME_CTRLR_STATE_WAIT_FOR_SUPPORTED_VENDOR_LOG_PAGES,
	NVME_CTRLR_STATE_SET_SUPPORTED_FEATURES,
	NVME_CTRLR_STATE_SET_HOST_FEATURE,
	NVME_CTRLR_STATE_WAIT_FOR_SET_HOST_FEATURE,
	NVME_CTRLR_STATE_SET_DB_BUF_CFG,
	NVME_CTRLR_STATE_WAIT_FOR_DB_BUF_CFG,
	NVME_CTRLR_STATE_SET_HOST_ID,
	NVME_CTRLR_STATE_WAIT_FOR_HOST_ID,
	NVME_CTRLR_STATE_TRANSPORT_READY,
	NVME_CTRLR_STATE_READY,
	NVME_CTRLR_STATE_ERROR,
	NVME_CTRLR_STATE_DISCONNECTED,
};

static_assert(NVME_CTRLR_STATE_WAIT_FOR_CONNECT_ADMINQ == 2);
static_assert(NVME_CTRLR_STATE_READY == 52);
static_assert(NVME_CTRLR_STATE_DISCONNECTED == 54);

enum nvme_bp_write_state {
	VELK_NVME_BP_WS_DOWNLOADING = 0x0,
	VELK_NVME_BP_WS_DOWNLOADED = 0x1,
	VELK_NVME_BP_WS_REPLACE = 0x2,
	VELK_NVME_BP_WS_ACTIVATE = 0x3,
};

struct velk_nvme_ns {
	struct velk_nvme_ctrlr *ctrlr;
	uint32_t sector_size;
	uint32_t extended_lba_size;
	uint32_t md_size;
	uint32_t pi_type;
	uint32_t pi_format;
	uint32_t sectors_per_max_io;
	uint32_t sectors_per_max_io_no_md;
	uint32_t sectors_per_stripe;
	uint32_t id;
	uint16_t flags;
	bool active;
	enum velk_nvme_csi csi;
	uint8_t id_desc_list[4096];
	uint32_t ana_group_id;
	enum velk_nvme_ana_state ana_state;
	struct velk_nvme_ns_data nsdata;
	struct velk_nvme_zns_ns_data *nsdata_zns;
	struct velk_nvme_nvm_ns_data *nsdata_nvm;
	struct {
		struct velk_nvme_ns *rbe_left;
		struct velk_nvme_ns *rbe_right;
		struct velk_nvme_ns *rbe_parent;
		int rbe_color;
	} node;
};

struct nvme_async_event_request {
	struct velk_nvme_ctrlr *ctrlr;
	struct nvme_request *req;
	struct velk_nvme_cpl cpl;
};

struct nvme_register_completion {
	struct velk_nvme_cpl cpl;
	uint64_t value;
	velk_nvme_reg_cb cb_fn;
	void *cb_ctx;
	STAILQ_ENTRY(nvme_register_completion) stailq;
	pid_t pid;
};

struct velk_nvme_ctrlr_aer_completion_list {
	struct velk_nvme_cpl cpl;
	STAILQ_ENTRY(velk_nvme_ctrlr_aer_completion_list) link;
};

/* One per process that uses a controller. */
struct velk_nvme_ctrlr_process {
	bool is_primary;
	pid_t pid;
	/* admin requests of this process completed while another polled */
	STAILQ_HEAD(, nvme_request) active_reqs;
	TAILQ_ENTRY(velk_nvme_ctrlr_process) tailq;
	struct velk_pci_device *devhandle;
	int ref;
	TAILQ_HEAD(, velk_nvme_qpair) allocated_io_qpairs;
	velk_nvme_aer_cb aer_cb_fn;
	void *aer_cb_arg;
	velk_nvme_timeout_cb timeout_cb_fn; /* NULL: no time-out checks */
	void *timeout_cb_arg;
	uint64_t timeout_io_ticks;
	uint64_t timeout_admin_ticks;
	STAILQ_HEAD(, velk_nvme_ctrlr_aer_completion_list) async_events;
};

struct velk_nvme_probe_ctx {
	struct velk_nvme_transport_id trid; /* PCIe: a non-empty traddr names one device */
	const struct velk_nvme_ctrlr_opts *opts;
	void *cb_ctx;
	velk_nvme_probe_cb probe_cb;
	velk_nvme_attach_cb attach_cb;
	velk_nvme_remove_cb remove_cb;
	TAILQ_HEAD(, velk_nvme_ctrlr) init_ctrlrs;
};

/* The driver core's controller. A transport's controller begins with it,
 * so the two convert by a plain cast. */
struct velk_nvme_ctrlr {
	struct {
		struct velk_nvme_ns *rbh_root;
	} ns;
	uint32_t active_ns_count;
	bool is_removed;
	bool is_resetting;
	bool is_failed;
	bool is_destructed;
	bool timeout_enabled;
	bool prepare_for_reset;
	bool is_disconnecting;
	bool needs_io_msg_update;
	uint16_t max_sges;
	uint16_t cntlid;
	uint64_t flags; /* enum velk_nvme_ctrlr_flags */
	uint32_t ioccsz_bytes;
	uint16_t icdoff;
	struct velk_nvme_transport_id trid;
	union velk_nvme_cap_register cap;
	union velk_nvme_vs_register vs;
	int state; /* enum nvme_ctrlr_state */
	uint64_t state_timeout_tsc;
	uint64_t next_keep_alive_tick;
	uint64_t keep_alive_interval_ticks;
	TAILQ_ENTRY(velk_nvme_ctrlr) tailq; /* in the driver's attached list */
	bool log_page_supported[256];
	bool feature_supported[256];
	uint32_t max_xfer_size;
	uint32_t min_page_size;
	uint32_t page_size; /* bytes */
	uint32_t num_aers;
	struct nvme_async_event_request aer[NVME_MAX_ASYNC_EVENTS];
	pthread_mutex_t ctrlr_lock; /* robust; through nvme_ctrlr_lock only */
	struct velk_nvme_qpair *adminq;
	uint32_t *shadow_doorbell; /* NULL when the controller has none */
	uint32_t *eventidx;
	struct velk_nvme_ctrlr_data cdata;
	struct velk_nvme_zns_ctrlr_data *cdata_zns;
	struct velk_bit_array *free_io_qids;
	TAILQ_HEAD(, velk_nvme_qpair) active_io_qpairs;
	struct velk_nvme_ctrlr_opts opts;
	uint64_t quirks;
	uint64_t sleep_timeout_tsc;
	TAILQ_HEAD(, velk_nvme_ctrlr_process) active_procs;
	STAILQ_HEAD(, nvme_request) queued_aborts;
	uint32_t outstanding_aborts;
	uint32_t lock_depth; /* nested holds of ctrlr_lock */
	velk_nvme_remove_cb remove_cb;
	void *cb_ctx;
	struct velk_nvme_qpair *external_io_msgs_qpair;
	pthread_mutex_t external_io_msgs_lock;
	struct velk_ring *external_io_msgs;
	STAILQ_HEAD(, nvme_io_msg_producer) io_producers;
	struct velk_nvme_ana_page *ana_log_page;
	struct velk_nvme_ana_group_descriptor *copied_ana_desc;
	uint32_t ana_log_page_size;
	void *tmp_ptr;
	uint32_t max_zone_append_size;
	uint64_t pmr_size; /* bytes of the mapped PMR */
	enum nvme_bp_write_state bp_ws;
	uint32_t bpid;
	velk_nvme_cmd_cb bp_write_cb_fn;
	void *bp_write_cb_arg;
	void *fw_payload;
	unsigned int fw_size_remaining;
	unsigned int fw_offset;
	unsigned int fw_transfer_size;
	STAILQ_HEAD(, nvme_register_completion) register_operations;
	union velk_nvme_cc_register process_init_cc;
	uint16_t auth_tid;
	uint32_t auth_seqnum;
};

static_assert(std::is_standard_layout_v<struct velk_nvme_ctrlr>);

/* The process-wide driver record. */
struct nvme_driver {
	pthread_mutex_t lock; /* robust; taken before any controller lock */
	TAILQ_HEAD(, velk_nvme_ctrlr) shared_attached_ctrlrs;
	bool initialized;
	struct velk_uuid default_extended_host_id;
	int hotplug_fd; /* negative: no uevent source */
};

extern struct nvme_driver *g_velk_nvme_driver;
/* Stamped into every request at allocation. */
extern pid_t g_velk_nvme_pid;
extern struct velk_log_flag VELK_LOG_nvme;

/* Driver-core services a transport calls */

int nvme_qpair_init(struct velk_nvme_qpair *qpair, uint16_t id, struct velk_nvme_ctrlr *ctrlr,
		    enum velk_nvme_qprio qprio, uint32_t num_requests, bool async);
void nvme_qpair_deinit(struct velk_nvme_qpair *qpair);
int nvme_request_check_timeout(struct nvme_request *req, uint16_t cid,
			       struct velk_nvme_ctrlr_process *active_proc, uint64_t now_tick);
int nvme_ctrlr_construct(struct velk_nvme_ctrlr *ctrlr);
void nvme_ctrlr_destruct(struct velk_nvme_ctrlr *ctrlr);
void nvme_ctrlr_destruct_finish(struct velk_nvme_ctrlr *ctrlr);
int nvme_ctrlr_get_vs(struct velk_nvme_ctrlr *ctrlr, union velk_nvme_vs_register *vs);
int nvme_ctrlr_get_cap(struct velk_nvme_ctrlr *ctrlr, union velk_nvme_cap_register *cap);
int nvme_transport_ctrlr_connect_qpair(struct velk_nvme_ctrlr *ctrlr,
				       struct velk_nvme_qpair *qpair);
void nvme_transport_ctrlr_disconnect_qpair(struct velk_nvme_ctrlr *ctrlr,
					   struct velk_nvme_qpair *qpair);
void nvme_transport_ctrlr_disconnect_qpair_done(struct velk_nvme_qpair *qpair);
struct velk_nvme_ctrlr_process *nvme_ctrlr_get_current_process(struct velk_nvme_ctrlr *ctrlr);
struct velk_nvme_ctrlr_process *nvme_ctrlr_get_process(struct velk_nvme_ctrlr *ctrlr, pid_t pid);
int nvme_ctrlr_add_process(struct velk_nvme_ctrlr *ctrlr, void *devhandle);
struct velk_pci_device *nvme_ctrlr_proc_get_devhandle(struct velk_nvme_ctrlr *ctrlr);
const struct velk_nvme_transport *nvme_get_transport(const char *transport_name);
void nvme_ctrlr_disable(struct velk_nvme_ctrlr *ctrlr);
int nvme_ctrlr_disable_poll(struct velk_nvme_ctrlr *ctrlr);
void nvme_ctrlr_disconnect_qpair(struct velk_nvme_qpair *qpair);
void nvme_ctrlr_fail(struct velk_nvme_ctrlr *ctrlr, bool hot_remove);
int nvme_ctrlr_submit_admin_request(struct velk_nvme_ctrlr *ctrlr, struct nvme_request *req);
int nvme_wait_for_completion(struct velk_nvme_qpair *qpair,
			     struct nvme_completion_poll_status *status);
void nvme_completion_poll_cb(void *arg, const struct velk_nvme_cpl *cpl);
bool nvme_completion_is_retry(const struct velk_nvme_cpl *cpl);
uint64_t nvme_get_quirks(const struct velk_pci_id *id);
int nvme_ctrlr_probe(const struct velk_nvme_transport_id *trid,
		     struct velk_nvme_probe_ctx *probe_ctx, void *devhandle);
/* The caller holds the driver-wide lock. */
struct velk_nvme_ctrlr *nvme_get_ctrlr_by_trid_unsafe(const struct velk_nvme_transport_id *trid,
						      const char *hostnqn);
int nvme_poll_group_disconnect_qpair(struct velk_nvme_qpair *qpair);
int nvme_parse_addr(struct sockaddr_storage *sa, int family, const char *addr,
		    const char *service, long *port);
int nvme_fabric_ctrlr_set_reg_4(struct velk_nvme_ctrlr *ctrlr, uint32_t offset, uint32_t value);
int nvme_fabric_ctrlr_set_reg_8(struct velk_nvme_ctrlr *ctrlr, uint32_t offset, uint64_t value);
int nvme_fabric_ctrlr_get_reg_4(struct velk_nvme_ctrlr *ctrlr, uint32_t offset, uint32_t *value);
int nvme_fabric_ctrlr_get_reg_8(struct velk_nvme_ctrlr *ctrlr, uint32_t offset, uint64_t *value);
int nvme_fabric_ctrlr_set_reg_4_async(struct velk_nvme_ctrlr *ctrlr, uint32_t offset,
				      uint32_t value, velk_nvme_reg_cb cb, void *ctx);
int nvme_fabric_ctrlr_set_reg_8_async(struct velk_nvme_ctrlr *ctrlr, uint32_t offset,
				      uint64_t value, velk_nvme_reg_cb cb, void *ctx);
int nvme_fabric_ctrlr_get_reg_4_async(struct velk_nvme_ctrlr *ctrlr, uint32_t offset,
				      velk_nvme_reg_cb cb, void *ctx);
int nvme_fabric_ctrlr_get_reg_8_async(struct velk_nvme_ctrlr *ctrlr, uint32_t offset,
				      velk_nvme_reg_cb cb, void *ctx);
int nvme_fabric_ctrlr_scan(struct velk_nvme_probe_ctx *probe_ctx, bool direct_connect);
int nvme_fabric_qpair_connect(struct velk_nvme_qpair *qpair, uint32_t num_entries);
int nvme_fabric_qpair_connect_async(struct velk_nvme_qpair *qpair, uint32_t num_entries);
int nvme_fabric_qpair_connect_poll(struct velk_nvme_qpair *qpair);

/* Payloads */

static inline struct nvme_payload nvme_payload_from_buffer(void *buffer, void *md)
{
	struct nvme_payload payload = {};

	payload.contig_or_cb_arg = buffer;
	payload.md = md;
	return payload;
}

static inline struct nvme_payload nvme_payload_from_sgl_callbacks(
	velk_nvme_req_reset_sgl_cb reset_sgl_fn, velk_nvme_req_next_sge_cb next_sge_fn,
	void *cb_arg, void *md)
{
	struct nvme_payload payload = {};

	payload.reset_sgl_fn = reset_sgl_fn;
	payload.next_sge_fn = next_sge_fn;
	payload.contig_or_cb_arg = cb_arg;
	payload.md = md;
	return payload;
}

/* Scattered whenever the reset callback is set; never INVALID. */
static inline enum nvme_payload_type nvme_payload_type(const struct nvme_payload *payload)
{
	return payload->reset_sgl_fn ? NVME_PAYLOAD_TYPE_SGL : NVME_PAYLOAD_TYPE_CONTIG;
}

static inline bool _is_page_aligned(uint64_t address, uint64_t page_size)
{
	return (address & (page_size - 1)) == 0;
}

/* Request lifecycle. No lock: for the admin queue the caller holds the
 * controller lock. */

static inline void nvme_request_clear(struct nvme_request *req)
{
	memset(req, 0, offsetof(struct nvme_request, payload_size));
}

static inline struct nvme_request *nvme_allocate_request(struct velk_nvme_qpair *qpair,
							 const struct nvme_payload *payload,
							 uint32_t payload_size, uint32_t md_size,
							 velk_nvme_cmd_cb cb_fn, void *cb_arg)
{
	struct nvme_request *req = STAILQ_FIRST(&qpair->free_req);

	if (req == NULL) {
		return req;
	}
	STAILQ_REMOVE_HEAD(&qpair->free_req, stailq);
	qpair->num_outstanding_reqs++;

	nvme_request_clear(req);
	req->cb_fn = cb_fn;
	req->cb_arg = cb_arg;
	req->payload = *payload;
	req->payload_size = payload_size;
	req->md_size = md_size;
	req->pid = g_velk_nvme_pid;
	req->submit_tick = 0;
	req->accel_sequence = NULL;
	return req;
}

static inline struct nvme_request *nvme_allocate_request_contig(struct velk_nvme_qpair *qpair,
								void *buffer,
								uint32_t payload_size,
								velk_nvme_cmd_cb cb_fn,
								void *cb_arg)
{
	struct nvme_payload payload = nvme_payload_from_buffer(buffer, NULL);

	return nvme_allocate_request(qpair, &payload, payload_size, 0, cb_fn, cb_arg);
}

static inline struct nvme_request *nvme_allocate_request_null(struct velk_nvme_qpair *qpair,
							      velk_nvme_cmd_cb cb_fn, void *cb_arg)
{
	return nvme_allocate_request_contig(qpair, NULL, 0, cb_fn, cb_arg);
}

static inline void _nvme_free_request(struct nvme_request *req, struct velk_nvme_qpair *qpair)
{
	assert(req != NULL);
	assert(req->num_children == 0);
	assert(qpair != NULL);

	if (req == qpair->reserved_req) {
		return;
	}
	STAILQ_INSERT_HEAD(&qpair->free_req, req, stailq);
	assert(qpair->num_outstanding_reqs > 0);
	qpair->num_outstanding_reqs--;
}

static inline void nvme_free_request(struct nvme_request *req)
{
	_nvme_free_request(req, req->qpair);
}

/* The rare parts of completing a request: an acceleration sequence to
 * abort, and error injection. Returns the completion to report: cpl, or
 * err_cpl, a changed copy (the caller's may lie in the device's ring). */
static __attribute__((cold, noinline)) const struct velk_nvme_cpl *
nvme_complete_request_rare(struct velk_nvme_qpair *qpair, struct nvme_request *req,
			   const struct velk_nvme_cpl *cpl, struct velk_nvme_cpl *err_cpl)
{
	struct nvme_error_cmd *cmd;

	if (req->accel_sequence != NULL) {
		struct velk_nvme_poll_group *pg = qpair->poll_group->group;

		assert(velk_nvme_cpl_is_error(cpl));
		pg->accel_fn_table.abort_sequence(req->accel_sequence);
		req->accel_sequence = NULL;
	}

	if (!TAILQ_EMPTY(&qpair->err_cmd_head) && !velk_nvme_cpl_is_error(cpl)) {
		TAILQ_FOREACH(cmd, &qpair->err_cmd_head, link) {
			if (cmd->do_not_submit) {
				continue;
			}
			if (cmd->opc == req->cmd.opc && cmd->err_count > 0) {
				*err_cpl = *cpl;
				err_cpl->status.sct = cmd->status.sct;
				err_cpl->status.sc = cmd->status.sc;
				cpl = err_cpl;
				cmd->err_count--;
				break;
			}
		}
	}
	return cpl;
}

/* Ends a request with the callback the caller saved at submission. The
 * request is back on the free list before the callback runs, so the
 * callback may allocate it again and must not touch it. */
static inline void nvme_complete_request(velk_nvme_cmd_cb cb_fn, void *cb_arg,
					 struct velk_nvme_qpair *qpair, struct nvme_request *req,
					 const struct velk_nvme_cpl *cpl)
{
	struct velk_nvme_cpl err_cpl;

	if (__builtin_expect(req->accel_sequence != NULL || !TAILQ_EMPTY(&qpair->err_cmd_head),
			     0)) {
		cpl = nvme_complete_request_rare(qpair, req, cpl, &err_cpl);
	}

	_nvme_free_request(req, qpair);

	if (cb_fn != NULL) {
		cb_fn(cb_arg, cpl);
	}
}

/* Frees the driver's copy of the payload, never the submitter's buffer. */
static inline void nvme_cleanup_user_req(struct nvme_request *req)
{
	if (req->user_buffer != NULL && req->payload_size != 0) {
		velk_free(req->payload.contig_or_cb_arg);
		req->user_buffer = NULL;
	}
	req->user_cb_arg = NULL;
	req->user_cb_fn = NULL;
}

/* Queue-pair state */

/* Any state may follow any other; only the low 3 bits are kept. */
static inline void nvme_qpair_set_state(struct velk_nvme_qpair *qpair, enum nvme_qpair_state state)
{
	qpair->state = (uint8_t)(state & 0x7);
	if (state == NVME_QPAIR_ENABLED) {
		qpair->is_new_qpair = false;
	}
}

static inline enum nvme_qpair_state nvme_qpair_get_state(const struct velk_nvme_qpair *qpair)
{
	return (enum nvme_qpair_state)qpair->state;
}

static inline bool nvme_qpair_is_admin_queue(const struct velk_nvme_qpair *qpair)
{
	return qpair->id == 0;
}

/* Locking. A mutex whose owner died is handed over consistent again (it
 * must have been initialised robust for that to happen). */

static inline int nvme_robust_mutex_lock(pthread_mutex_t *mtx)
{
	int rc = pthread_mutex_lock(mtx);

	if (rc == EOWNERDEAD) {
		rc = pthread_mutex_consistent(mtx);
	}
	return rc;
}

static inline int nvme_robust_mutex_unlock(pthread_mutex_t *mtx)
{
	return pthread_mutex_unlock(mtx);
}

/* lock_depth counts lock and unlock calls, whatever their results. */
static inline int nvme_ctrlr_lock(struct velk_nvme_ctrlr *ctrlr)
{
	int rc = nvme_robust_mutex_lock(&ctrlr->ctrlr_lock);

	ctrlr->lock_depth++;
	return rc;
}

static inline int nvme_ctrlr_unlock(struct velk_nvme_ctrlr *ctrlr)
{
	ctrlr->lock_depth--;
	return nvme_robust_mutex_unlock(&ctrlr->ctrlr_lock);
}

#endif /* VELK_LIB_NVME_NVME_INTERNAL_H */
