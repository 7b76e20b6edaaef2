/* The NVMe driver's public interface: transport identifiers, controller and
 * queue-pair options, capability flags, callback types, statistics records
 * and the driver functions a transport or an application calls.
 */
#ifndef VELK_NVME_H
#define VELK_NVME_H

#include "velk/nvme_spec.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

/* Ties a driver core to interchangeable transports through plain records and function pointers. A
   transport fills a table of operations and hands it to the register function; controller,
   queue-pair and poll-group work then goes through the table's slots. The transport identifier and
   the option records carry the caller's choices into those slots, while callbacks carry
   completions, timeouts and disconnections back. Driver objects appear only as incomplete types,
   so code that sees just these declarations can pass their pointers on but not look inside. The
   assertions at the end make the build fail if certain array sizes or layout properties change. */
struct velk_nvme_ctrlr;
struct velk_nvme_qpair;
struct velk_nvme_ns;
struct velk_nvme_poll_group;
struct velk_nvme_transport;
struct velk_nvme_transport_ops;
struct velk_nvme_probe_ctx;
struct nvme_request;
struct velk_nvme_transport_poll_group;
struct velk_nvme_rdma_device_stat;
struct velk_memory_domain;
struct velk_key;
struct velk_pci_addr;

/* A 16-byte universally unique identifier, in wire order. */
struct velk_uuid {
	uint8_t u[16];
};
static_assert(sizeof(struct velk_uuid) == 16);

/* PCIe is 256, not 0: a zeroed identifier names no transport. */
enum velk_nvme_transport_type {
	/* 256 does not fit in one byte, so it cannot collide with the one-byte transport codes of NVMe
	   over Fabrics, of which RDMA, FC and TCP below are 1, 2 and 3. */
	VELK_NVME_TRANSPORT_PCIE = 256,
	VELK_NVME_TRANSPORT_RDMA = 0x1,
	VELK_NVME_TRANSPORT_FC = 0x2,
	VELK_NVME_TRANSPORT_TCP = 0x3,
	VELK_NVME_TRANSPORT_VFIOUSER = 1024,
	VELK_NVME_TRANSPORT_CUSTOM = 4096,
	VELK_NVME_TRANSPORT_CUSTOM_FABRICS = 4097,
};
typedef enum velk_nvme_transport_type velk_nvme_transport_type_t;

/* The address family codes of NVMe over Fabrics. None of them is 0, so a zeroed identifier names
   no family. */
enum velk_nvmf_adrfam {
	VELK_NVMF_ADRFAM_IPV4 = 0x1,
	VELK_NVMF_ADRFAM_IPV6 = 0x2,
	VELK_NVMF_ADRFAM_IB = 0x3,
	VELK_NVMF_ADRFAM_FC = 0x4,
	VELK_NVMF_ADRFAM_INTRA_HOST = 0xFE,
};

struct velk_nvme_transport_id {
	char trstring[33]; /* at most 32 characters */
	enum velk_nvme_transport_type trtype;
	enum velk_nvmf_adrfam adrfam;
	/* For PCIe, domain 0, bus 4, device 0, function 1 reads "0000:04:00.1". The field widths are
	   minimums: a domain above 0xFFFF takes more than four digits. */
	char traddr[257]; /* PCIe: "%04x:%02x:%02x.%x" */
	char trsvcid[33];
	/* An NVMe qualified name has at most 223 bytes, which leaves one for the NUL. */
	char subnqn[224];
	int priority;
};

/* Bits of a controller's flags. */
enum velk_nvme_ctrlr_flags {
	/* Each value is a single bit, so a controller's flags are their OR: SGL support with dword
	   alignment is 0x1 | 0x10 = 0x11. A new flag needs an unused bit, the next being 0x200. */
	VELK_NVME_CTRLR_SGL_SUPPORTED = 0x1,
	VELK_NVME_CTRLR_SECURITY_SEND_RECV_SUPPORTED = 0x2,
	VELK_NVME_CTRLR_WRR_SUPPORTED = 0x4,
	VELK_NVME_CTRLR_COMPARE_AND_WRITE_SUPPORTED = 0x8,
	VELK_NVME_CTRLR_SGL_REQUIRES_DWORD_ALIGNMENT = 0x10,
	VELK_NVME_CTRLR_ZONE_APPEND_SUPPORTED = 0x20,
	VELK_NVME_CTRLR_DIRECTIVES_SUPPORTED = 0x40,
	VELK_NVME_CTRLR_MPTR_SGL_SUPPORTED = 0x80,
	VELK_NVME_CTRLR_ACCEL_SEQUENCE_SUPPORTED = 0x100,
};

struct velk_nvme_ctrlr_opts {
	uint32_t num_io_queues;
	bool use_cmb_sqs; /* cleared when the CMB cannot hold submission queues */
	bool no_shn_notification;
	/* The reserved arrays spell out gaps that alignment would otherwise leave unnamed. Here
	   num_io_queues takes bytes 0 to 3 and the two flags bytes 4 and 5, so the gap starts at 6.
	   Changing a field means adjusting the neighbouring gap, or later fields move. */
	uint8_t reserved6[2];
	enum velk_nvme_cc_ams arb_mechanism;
	uint8_t arbitration_burst;
	uint8_t low_priority_weight;
	uint8_t medium_priority_weight;
	uint8_t high_priority_weight;
	uint32_t keep_alive_timeout_ms;
	uint8_t transport_retry_count; /* resubmissions of a retryable error */
	uint8_t reserved21[3];
	uint32_t io_queue_size;
	char hostnqn[224];
	uint32_t io_queue_requests;
	char src_addr[257];
	char src_svcid[33];
	/* NVMe knows a 64-bit and a 128-bit host identifier; the two forms have separate fields. */
	uint8_t host_id[8];
	uint8_t extended_host_id[16];
	uint8_t reserved570[2];
	enum velk_nvme_cc_css command_set;
	uint32_t admin_timeout_ms;
	bool header_digest;
	bool data_digest;
	bool disable_error_logging; /* no print of commands that fail */
	uint8_t transport_ack_timeout;
	uint16_t admin_queue_size;
	uint8_t reserved586[6];
	/* Must keep its offset: it has to be found before it can tell how much of the record the
	   caller knows. */
	size_t opts_size; /* as the caller knows the record */
	/* Microseconds, unlike the millisecond timeouts above: one second is 1000000 here but 1000 in
	   admin_timeout_ms. */
	uint64_t fabrics_connect_timeout_us;
	bool disable_read_ana_log_page;
	uint8_t reserved610[7];
	uint8_t disable_read_changed_ns_list_log_page;
	/* Held inside the record, so copying the options copies the text too. The velk_key members
	   below are pointers, and a copied record refers to the same key objects. */
	char psk[200];
	uint8_t transport_tos;
	struct velk_key *tls_psk;
	struct velk_key *dhchap_key;
	struct velk_key *dhchap_ctrlr_key;
	uint32_t dhchap_digests;
	uint32_t dhchap_dhgroups;
};

struct velk_nvme_io_qpair_opts {
	enum velk_nvme_qprio qprio;
	uint32_t io_queue_size;     /* entries */
	uint32_t io_queue_requests; /* requests */
	union {
		/* ring the submission doorbell at the end of the next
		 * completion pass instead of per command */
		bool delay_cmd_submit;
		/* Shares its byte with delay_cmd_submit: setting either name sets both, so they cannot
		   hold different choices. */
		bool delay_pcie_doorbell;
	};
	uint8_t reserved13[3];
	/* Rings the caller supplies; used instead of allocated ones when
	 * vaddr is set. */
	struct {
		/* The CPU reaches the ring through vaddr, the device through paddr. Submission entries are
		   64 bytes, so a ring of 256 takes 16384 bytes. */
		struct velk_nvme_cmd *vaddr;
		uint64_t paddr;
		uint64_t buffer_size;
	} sq;
	struct {
		/* Completion entries are 16 bytes, so a ring of 256 takes 4096 bytes, a quarter of the
		   matching submission ring. */
		struct velk_nvme_cpl *vaddr;
		uint64_t paddr;
		uint64_t buffer_size;
	} cq;
	bool create_only;
	bool async_mode;
	bool disable_pcie_sgl_merge;
	uint8_t reserved67[5];
};

struct velk_nvme_ns_cmd_ext_io_opts {
	/* Comes first, so it is at offset 0 however the rest of the record grows. */
	size_t size; /* as the caller knows the record */
	struct velk_memory_domain *memory_domain;
	void *memory_domain_ctx;
	uint32_t io_flags;
	uint8_t reserved28[4];
	void *metadata;
	/* Selects the bits of the application tag that are checked under end-to-end protection: with
	   0xFF00 only the high byte of the tag counts. */
	uint16_t apptag_mask;
	uint16_t apptag;
	uint32_t cdw13;
	void *accel_sequence;
};

/* Callbacks. */
typedef void (*velk_nvme_cmd_cb)(void *cb_arg, const struct velk_nvme_cpl *cpl);
/* Moves a scattered payload's cursor to a byte offset. */
typedef void (*velk_nvme_req_reset_sgl_cb)(void *cb_arg, uint32_t offset);
/* The next element of a scattered payload; 0 on success. */
typedef int (*velk_nvme_req_next_sge_cb)(void *cb_arg, void **address, uint32_t *length);
typedef void (*velk_nvme_remove_cb)(void *cb_ctx, struct velk_nvme_ctrlr *ctrlr);
typedef void (*velk_nvme_aer_cb)(void *aer_cb_arg, const struct velk_nvme_cpl *cpl);
/* A command identifier is unique only within its queue, so cid means something only together with
   qpair. */
typedef void (*velk_nvme_timeout_cb)(void *cb_arg, struct velk_nvme_ctrlr *ctrlr,
				     struct velk_nvme_qpair *qpair, uint16_t cid);
/* opts is writable here, so the callback can adjust the options of the controller being probed;
   the attach callback below gets them as const. */
typedef bool (*velk_nvme_probe_cb)(void *cb_ctx, const struct velk_nvme_transport_id *trid,
				   struct velk_nvme_ctrlr_opts *opts);
typedef void (*velk_nvme_attach_cb)(void *cb_ctx, const struct velk_nvme_transport_id *trid,
				    struct velk_nvme_ctrlr *ctrlr,
				    const struct velk_nvme_ctrlr_opts *opts);
/* Completion of an asynchronous register access. */
typedef void (*velk_nvme_reg_cb)(void *ctx, uint64_t value, const struct velk_nvme_cpl *cpl);
/* Told of a poll group's queue pair found disconnected. */
typedef void (*velk_nvme_disconnected_qpair_cb)(struct velk_nvme_qpair *qpair,
						void *poll_group_ctx);
/* Whether a newly added PCI device may be attached. */
typedef bool (*velk_nvme_pcie_hotplug_filter_cb)(const struct velk_pci_addr *addr);

/* Counters of a PCIe queue pair, or of the poll group it is connected in. */
struct velk_nvme_pcie_stat {
	uint64_t polls;
	uint64_t idle_polls;
	uint64_t completions;
	/* An MMIO update writes a device register, whereas a shadow update writes a doorbell value
	   kept in memory. They are counted apart for each ring. */
	uint64_t cq_mmio_doorbell_updates;
	uint64_t cq_shadow_doorbell_updates;
	uint64_t submitted_requests;
	uint64_t queued_requests;
	uint64_t sq_mmio_doorbell_updates;
	uint64_t sq_shadow_doorbell_updates;
};

/* No TCP transport exists in this kit; the record only holds its place. */
struct velk_nvme_tcp_stat {
	uint64_t polls;
	uint64_t idle_polls;
};

struct velk_nvme_transport_poll_group_stat {
	/* Tells which union member holds the counters; check it before reading, since the members
	   share storage. With VELK_NVME_TRANSPORT_PCIE that is pcie. */
	velk_nvme_transport_type_t trtype;
	union {
		struct {
			uint32_t num_devices;
			struct velk_nvme_rdma_device_stat *device_stats;
		} rdma;
		struct velk_nvme_pcie_stat pcie;
		struct velk_nvme_tcp_stat tcp;
	};
};

/* A transport's operations, through which the driver core reaches it; a
 * NULL slot is an operation the transport does not offer. */
struct velk_nvme_transport_ops {
	/* As large as trstring in the transport identifier, so a name of up to 32 characters fits
	   both. */
	char name[33]; /* NUL-terminated */
	enum velk_nvme_transport_type type;

	struct velk_nvme_ctrlr *(*ctrlr_construct)(const struct velk_nvme_transport_id *trid,
						   const struct velk_nvme_ctrlr_opts *opts,
						   void *devhandle);
	int (*ctrlr_scan)(struct velk_nvme_probe_ctx *probe_ctx, bool direct_connect);
	int (*ctrlr_destruct)(struct velk_nvme_ctrlr *ctrlr);
	int (*ctrlr_enable)(struct velk_nvme_ctrlr *ctrlr);
	int (*ctrlr_set_reg_4)(struct velk_nvme_ctrlr *ctrlr, uint32_t offset, uint32_t value);
	int (*ctrlr_set_reg_8)(struct velk_nvme_ctrlr *ctrlr, uint32_t offset, uint64_t value);
	/* The value comes back through the pointer and the result is left for the status, so a
	   register that reads as all ones is not mistaken for a failure. */
	int (*ctrlr_get_reg_4)(struct velk_nvme_ctrlr *ctrlr, uint32_t offset, uint32_t *value);
	int (*ctrlr_get_reg_8)(struct velk_nvme_ctrlr *ctrlr, uint32_t offset, uint64_t *value);
	/* The four asynchronous forms share one callback type, so a 4-byte register value also arrives
	   as a uint64_t. */
	int (*ctrlr_set_reg_4_async)(struct velk_nvme_ctrlr *ctrlr, uint32_t offset,
				     uint32_t value, velk_nvme_reg_cb cb_fn, void *cb_arg);
	int (*ctrlr_set_reg_8_async)(struct velk_nvme_ctrlr *ctrlr, uint32_t offset,
				     uint64_t value, velk_nvme_reg_cb cb_fn, void *cb_arg);
	int (*ctrlr_get_reg_4_async)(struct velk_nvme_ctrlr *ctrlr, uint32_t offset,
				     velk_nvme_reg_cb cb_fn, void *cb_arg);
	int (*ctrlr_get_reg_8_async)(struct velk_nvme_ctrlr *ctrlr, uint32_t offset,
				     velk_nvme_reg_cb cb_fn, void *cb_arg);
	uint32_t (*ctrlr_get_max_xfer_size)(struct velk_nvme_ctrlr *ctrlr);
	uint16_t (*ctrlr_get_max_sges)(struct velk_nvme_ctrlr *ctrlr);
	int (*ctrlr_reserve_cmb)(struct velk_nvme_ctrlr *ctrlr);
	void *(*ctrlr_map_cmb)(struct velk_nvme_ctrlr *ctrlr, size_t *size);
	int (*ctrlr_unmap_cmb)(struct velk_nvme_ctrlr *ctrlr);
	int (*ctrlr_enable_pmr)(struct velk_nvme_ctrlr *ctrlr);
	int (*ctrlr_disable_pmr)(struct velk_nvme_ctrlr *ctrlr);
	void *(*ctrlr_map_pmr)(struct velk_nvme_ctrlr *ctrlr, size_t *size);
	int (*ctrlr_unmap_pmr)(struct velk_nvme_ctrlr *ctrlr);
	/* Creating, connecting, disconnecting and deleting a queue pair are separate slots.
	   Disconnecting returns nothing, so its caller cannot learn of a failure from the call. */
	struct velk_nvme_qpair *(*ctrlr_create_io_qpair)(struct velk_nvme_ctrlr *ctrlr,
							  uint16_t qid,
							  const struct velk_nvme_io_qpair_opts *opts);
	int (*ctrlr_delete_io_qpair)(struct velk_nvme_ctrlr *ctrlr, struct velk_nvme_qpair *qpair);
	int (*ctrlr_connect_qpair)(struct velk_nvme_ctrlr *ctrlr, struct velk_nvme_qpair *qpair);
	void (*ctrlr_disconnect_qpair)(struct velk_nvme_ctrlr *ctrlr,
				       struct velk_nvme_qpair *qpair);
	/* dnr is the Do Not Retry bit of an NVMe completion status, which tells whether resubmitting
	   the command could help. */
	void (*qpair_abort_reqs)(struct velk_nvme_qpair *qpair, uint32_t dnr);
	int (*qpair_reset)(struct velk_nvme_qpair *qpair);
	int (*qpair_submit_request)(struct velk_nvme_qpair *qpair, struct nvme_request *req);
	/* The signed result leaves negative values free for errors beside a count of completions. */
	int32_t (*qpair_process_completions)(struct velk_nvme_qpair *qpair,
					     uint32_t max_completions);
	int (*qpair_iterate_requests)(struct velk_nvme_qpair *qpair,
				      int (*iter_fn)(struct nvme_request *req, void *arg),
				      void *arg);
	/* Asynchronous event requests stay outstanding until the controller has an event to report, so
	   waiting for them to complete by themselves could last indefinitely. */
	void (*admin_qpair_abort_aers)(struct velk_nvme_qpair *qpair);
	struct velk_nvme_transport_poll_group *(*poll_group_create)(void);
	struct velk_nvme_transport_poll_group *(*qpair_get_optimal_poll_group)(
		struct velk_nvme_qpair *qpair);
	int (*poll_group_add)(struct velk_nvme_transport_poll_group *tgroup,
			      struct velk_nvme_qpair *qpair);
	int (*poll_group_remove)(struct velk_nvme_transport_poll_group *tgroup,
				 struct velk_nvme_qpair *qpair);
	/* Takes no group argument, unlike add and remove: the transport has to find the group through
	   the queue pair. The same holds for the disconnect slot. */
	int (*poll_group_connect_qpair)(struct velk_nvme_qpair *qpair);
	int (*poll_group_disconnect_qpair)(struct velk_nvme_qpair *qpair);
	/* Wider than the result for a single queue pair, which gives room for a sum over the group. */
	int64_t (*poll_group_process_completions)(
		struct velk_nvme_transport_poll_group *tgroup, uint32_t completions_per_qpair,
		velk_nvme_disconnected_qpair_cb disconnected_qpair_cb);
	int (*poll_group_destroy)(struct velk_nvme_transport_poll_group *tgroup);
	/* Hands out a record through *stats; it goes back through poll_group_free_stats of the same
	   transport, with the same group. */
	int (*poll_group_get_stats)(struct velk_nvme_transport_poll_group *tgroup,
				    struct velk_nvme_transport_poll_group_stat **stats);
	void (*poll_group_free_stats)(struct velk_nvme_transport_poll_group *tgroup,
				      struct velk_nvme_transport_poll_group_stat *stats);
	/* array_size is the room in domains, counted in pointers rather than bytes. */
	int (*ctrlr_get_memory_domains)(const struct velk_nvme_ctrlr *ctrlr,
					struct velk_memory_domain **domains, int array_size);
	int (*ctrlr_ready)(struct velk_nvme_ctrlr *ctrlr);
	volatile struct velk_nvme_registers *(*ctrlr_get_registers)(struct velk_nvme_ctrlr *ctrlr);
};

/* Driver functions a transport calls. */
const char *velk_nvme_transport_id_trtype_str(enum velk_nvme_transport_type trtype);
int velk_nvme_transport_id_populate_trstring(struct velk_nvme_transport_id *trid,
					     const char *trstring);
void velk_nvme_trid_populate_transport(struct velk_nvme_transport_id *trid,
				       enum velk_nvme_transport_type trtype);
/* Transports that register from a start-up constructor use VELK_INIT_PRIO_TRANSPORT, which runs
   before the tracepoint groups and log flags are registered. */
void velk_nvme_transport_register(const struct velk_nvme_transport_ops *ops);
int32_t velk_nvme_qpair_process_completions(struct velk_nvme_qpair *qpair,
					    uint32_t max_completions);
void velk_nvme_qpair_print_command(struct velk_nvme_qpair *qpair, struct velk_nvme_cmd *cmd);
void velk_nvme_qpair_print_completion(struct velk_nvme_qpair *qpair, struct velk_nvme_cpl *cpl);
/* Returns the register by value: a snapshot whose fields agree with each other but do not follow
   the device, so waiting for a status change needs a new call each time. */
union velk_nvme_csts_register velk_nvme_ctrlr_get_regs_csts(struct velk_nvme_ctrlr *ctrlr);

/* The PCIe transport's own export. */
void velk_nvme_pcie_set_hotplug_filter(velk_nvme_pcie_hotplug_filter_cb filter_cb);

/* The null pointer is never followed, because sizeof does not evaluate its operand. */
static_assert(sizeof(((struct velk_nvme_transport_id *)0)->trstring) == 33);
static_assert(sizeof(((struct velk_nvme_transport_id *)0)->traddr) == 257);
static_assert(sizeof(((struct velk_nvme_transport_id *)0)->trsvcid) == 33);
static_assert(sizeof(((struct velk_nvme_transport_id *)0)->subnqn) == 224);
/* Standard layout keeps offsetof well defined for these records. A virtual function or members of
   mixed access would break it and stop the build here. */
static_assert(std::is_standard_layout_v<struct velk_nvme_transport_id>);
static_assert(std::is_standard_layout_v<struct velk_nvme_ctrlr_opts>);
static_assert(std::is_standard_layout_v<struct velk_nvme_io_qpair_opts>);
static_assert(std::is_standard_layout_v<struct velk_nvme_transport_poll_group_stat>);

#endif /* VELK_NVME_H */
