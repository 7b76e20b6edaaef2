/* NVMe layouts as the device reads and writes them: submission and
 * completion queue entries, status, SGL descriptors and the BAR 0 register
 * map. Little-endian, bit for bit; every size, offset and the bit positions
 * the transport relies on are checked below, at compile time where the
 * compiler can evaluate them.
 */
#ifndef VELK_NVME_SPEC_H
#define VELK_NVME_SPEC_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

/* Command dword views. Each is one 32-bit unit, bit 0 first. */

union velk_nvme_cmd_cdw10 {
	// Overlays the views below on the same four bytes. A view leaves the bits it does not assign
	// as they were, so clear raw before filling one; otherwise stale bits reach the device in
	// reserved positions.
	uint32_t raw;
	struct {
		uint32_t cns : 8; /* controller or namespace structure */
		uint32_t reserved : 8;
		uint32_t cntid : 16;
	} identify;
	struct {
		uint32_t lid : 8;
		uint32_t lsp : 7;
		uint32_t rae : 1;
		// Joined with numdu in the next dword. A 4096-byte page is 1024 dwords, stored as 0x3FF
		// here and 0 above; 512 KiB is 0x20000 dwords, so 0x1FFFF splits into 0xFFFF here and 1 in
		// numdu.
		uint32_t numdl : 16; /* dwords to read, low half, zero-based */
	} get_log_page;
	struct {
		uint32_t sqid : 16;
		// Command ids are unique per submission queue, not per controller, so the command to abort
		// is named by sqid and cid together.
		uint32_t cid : 16;
	} abort;
	struct {
		uint32_t nssf : 8;
		uint32_t spsp0 : 8;
		uint32_t spsp1 : 8;
		uint32_t secp : 8;
	} sec_send_recv;
	struct {
		uint32_t qid : 16;
		// Queue 1 with 256 entries stores 255, giving raw 0x00FF0001. CAP.MQES is zero-based too,
		// so the two compare directly without adding one to either.
		uint32_t qsize : 16; /* entries minus one */
	} create_io_q;
	struct {
		uint32_t qid : 16;
		uint32_t reserved : 16;
	} delete_io_q;
	struct {
		uint32_t fid : 8;
		uint32_t sel : 3;
		uint32_t reserved : 21;
	} get_features;
	struct {
		uint32_t fid : 8;
		uint32_t reserved : 23;
		// The 23 reserved bits push this to bit 31: feature 0x07 with sv set reads 0x80000007.
		uint32_t sv : 1;
	} set_features;
	struct {
		uint32_t sel : 4;
		uint32_t reserved : 28;
	} ns_attach;
	struct {
		uint32_t sel : 4;
		uint32_t reserved : 28;
	} ns_manage;
	struct {
		// Zero means one range and 255 means 256, so an empty list cannot be expressed and must be
		// caught before the command is built.
		uint32_t nr : 8; /* ranges minus one */
		uint32_t reserved : 24;
	} dsm;
	struct {
		uint32_t rrega : 3;
		uint32_t iekey : 1;
		uint32_t reserved : 26;
		uint32_t cptpl : 2;
	} resv_register;
	struct {
		uint32_t rrela : 3;
		uint32_t iekey : 1;
		uint32_t reserved1 : 4;
		uint32_t rtype : 8;
		uint32_t reserved2 : 16;
	} resv_release;
	struct {
		uint32_t racqa : 3;
		uint32_t iekey : 1;
		uint32_t reserved1 : 4;
		uint32_t rtype : 8;
		uint32_t reserved2 : 16;
	} resv_acquire;
	struct {
		uint32_t mo : 8;
		uint32_t reserved : 8;
		uint32_t mos : 16;
	} mgmt_send_recv;
};

union velk_nvme_cmd_cdw11 {
	uint32_t raw;
	struct {
		uint32_t cnssid : 16;
		uint32_t reserved : 8;
		// Takes an enum velk_nvme_csi value in the top byte; VELK_NVME_CSI_ZNS makes raw
		// 0x02000000 when the rest is zero.
		uint32_t csi : 8;
	} identify;
	struct {
		uint32_t pc : 1; /* physically contiguous */
		// Holds an enum velk_nvme_qprio value, which matters under weighted round robin
		// arbitration. Zero is urgent, not a neutral default. With pc 1, low priority and cqid 1,
		// raw is 0x10007.
		uint32_t qprio : 2;
		uint32_t reserved : 13;
		// The completion queue named here has to exist before the submission queue is created, and
		// has to outlive it: delete the submission queue first.
		uint32_t cqid : 16;
	} create_io_sq;
	struct {
		uint32_t pc : 1;
		uint32_t ien : 1; /* interrupts enabled */
		uint32_t reserved : 14;
		// Has meaning when ien is set. A contiguous queue with interrupts on vector 1 reads
		// 0x10003.
		uint32_t iv : 16; /* interrupt vector */
	} create_io_cq;
	struct {
		uint32_t doper : 8;
		uint32_t dtype : 8;
		uint32_t dspec : 16;
	} directive;
	struct {
		// High half of the zero-based dword count begun in numdl; leaving it stale turns a short
		// log read into a very long one.
		uint32_t numdu : 16;
		uint32_t lsi : 16;
	} get_log_page;
	struct {
		uint32_t eds : 1;
		uint32_t reserved : 31;
	} resv_report;
	struct {
		uint32_t ab : 3;
		uint32_t reserved : 5;
		uint32_t lpw : 8;
		uint32_t mpw : 8;
		uint32_t hpw : 8;
	} feat_arbitration;
	struct {
		uint32_t ps : 5;
		uint32_t wh : 3;
		uint32_t reserved : 24;
	} feat_power_management;
	struct {
		uint32_t num : 6;
		uint32_t reserved : 26;
	} feat_lba_range_type;
	struct {
		// In kelvins: 343 is about 70 degrees Celsius.
		uint32_t tmpth : 16;
		uint32_t tmpsel : 4;
		uint32_t thsel : 2;
		uint32_t reserved : 10;
	} feat_temp_threshold;
	struct {
		uint32_t tler : 16;
		uint32_t dulbe : 1;
		uint32_t reserved : 15;
	} feat_error_recovery;
	struct {
		uint32_t wce : 1;
		uint32_t reserved : 31;
	} feat_volatile_write_cache;
	struct {
		// Both halves are zero-based: asking for 8 queues of either kind stores 0x00070007. The
		// device reports its grant in the same layout in completion dword 0, and the grant can
		// differ from the request.
		uint32_t nsqr : 16;
		uint32_t ncqr : 16;
	} feat_num_of_queues;
	struct {
		// Zero-based count of completions to gather before an interrupt; time beside it is in
		// units of 100 microseconds.
		uint32_t thr : 8;
		uint32_t time : 8;
		uint32_t reserved : 16;
	} feat_interrupt_coalescing;
	struct {
		uint32_t iv : 16;
		uint32_t cd : 1;
		uint32_t reserved : 15;
	} feat_interrupt_vector_configuration;
	struct {
		uint32_t dn : 1;
		uint32_t reserved : 31;
	} feat_write_atomicity;
	struct {
		uint32_t crit_warn : 8;
		uint32_t ns_attr_notice : 1;
		uint32_t fw_activation_notice : 1;
		uint32_t telemetry_log_notice : 1;
		uint32_t ana_change_notice : 1;
		// Fills bits 12 to 30, so that the discovery notice lands on bit 31, away from the other
		// notices at bits 8 to 11.
		uint32_t reserved : 19;
		uint32_t discovery_log_change_notice : 1;
	} feat_async_event_cfg;
	struct {
		// Takes the whole dword and so equals raw; two minutes is 120000.
		uint32_t kato : 32; /* milliseconds */
	} feat_keep_alive_timer;
	struct {
		uint32_t exhid : 1;
		uint32_t reserved : 31;
	} feat_host_identifier;
	struct {
		// Bit 0 stays clear, which puts the three reservation notices at bits 1 to 3.
		uint32_t reserved1 : 1;
		uint32_t regpre : 1;
		uint32_t respre : 1;
		uint32_t resrel : 1;
		uint32_t reserved2 : 28;
	} feat_rsv_notification_mask;
	struct {
		uint32_t ptpl : 1;
		uint32_t reserved : 31;
	} feat_rsv_persistence;
	struct {
		uint32_t endgid : 16;
		uint32_t reserved : 16;
	} feat_fdp_cdw11;
	struct {
		uint32_t phndl : 16;
		uint32_t noet : 8;
		uint32_t reserved : 8;
	} feat_fdp_events_cdw11;
	struct {
		uint32_t idr : 1;
		uint32_t idw : 1;
		// Deallocate request, bit 2: raw is 0x4 when it stands alone. The ranges it applies to are
		// counted by dsm.nr in the preceding dword.
		uint32_t ad : 1;
		uint32_t reserved : 29;
	} dsm;
};

union velk_nvme_cmd_cdw12 {
	uint32_t raw;
	struct {
		// Eight blocks are stored as 7, and 65536 is the largest transfer. A zero-length request
		// would wrap to 0xFFFF and ask for that maximum, so reject it before subtracting one.
		uint32_t nlb : 16; /* blocks minus one */
		uint32_t reserved : 4;
		// Selects how dspec in cdw13 is read; set the two together, since a dspec without its type
		// carries no meaning.
		uint32_t dtype : 4;
		uint32_t stc : 1;
		uint32_t reserved2 : 1;
		uint32_t prinfo : 4;
		uint32_t fua : 1;
		uint32_t lr : 1;
	} write;
	struct {
		uint32_t nr : 8;
		uint32_t df : 4;
		// Protection settings for the read side of the copy, at bits 12 to 15. The write side is
		// prinfow at bits 26 to 29, where the write view has its prinfo.
		uint32_t prinfor : 4;
		uint32_t reserved : 4;
		uint32_t dtype : 4;
		uint32_t stcw : 1;
		uint32_t reserved2 : 1;
		uint32_t prinfow : 4;
		uint32_t fua : 1;
		uint32_t lr : 1;
	} copy;
	struct {
		uint32_t nlb : 16;
		uint32_t reserved : 8;
		uint32_t stc : 1;
		// Bit 25, which the write view holds as reserved2: filling a write through this view would
		// set a bit that has no meaning there.
		uint32_t deac : 1;
		uint32_t prinfo : 4;
		uint32_t fua : 1;
		uint32_t lr : 1;
	} write_zeroes;
	struct {
		// Applies to the endurance group chosen by endgid in cdw11, with fdpcidx selecting the
		// configuration.
		uint32_t fdpe : 1;
		uint32_t reserved1 : 7;
		uint32_t fdpcidx : 8;
		uint32_t reserved2 : 16;
	} feat_fdp_cdw12;
	struct {
		uint32_t ee : 1;
		uint32_t reserved : 31;
	} feat_fdp_events_cdw12;
};

union velk_nvme_cmd_cdw13 {
	uint32_t raw;
	struct {
		uint32_t af : 4; /* access frequency */
		uint32_t al : 2; /* access latency */
		uint32_t seqreq : 1;
		uint32_t incprs : 1;
		uint32_t reserved : 8;
		// Upper half of the dword, interpreted by dtype in cdw12. The low byte holds the access
		// hints and is independent of it.
		uint32_t dspec : 16;
	} write;
};

/* SGL descriptor: the type sits in the high nibble of byte 15, the sub type
 * in its low nibble, whatever the view. */
struct velk_nvme_sgl_descriptor {
	// For a data block this is the buffer; for a segment or last segment it is where the next list
	// of descriptors starts.
	uint64_t address;
	union {
		struct {
			// Covers bytes 8 to 14, which brings the two nibbles to byte 15. Bit-fields fill from
			// the low bits here, so subtype has to be declared before type.
			uint8_t reserved[7];
			uint8_t subtype : 4;
			uint8_t type : 4;
		} generic;
		struct {
			// In bytes, also for segment descriptors: a following list of 4 descriptors has length
			// 64, not 4.
			uint32_t length;
			uint8_t reserved[3];
			uint8_t subtype : 4;
			uint8_t type : 4;
		} unkeyed;
		struct {
			// Limited to 24 bits, so one keyed block describes at most 16 MiB minus one byte; a
			// larger value is cut without notice.
			uint64_t length : 24;
			// Spans bits 24 to 55 and so crosses a 32-bit boundary. That is why this view uses
			// 64-bit units: with uint32_t the key would start a new unit and the struct would
			// outgrow its 8 bytes.
			uint64_t key : 32;
			uint64_t subtype : 4;
			uint64_t type : 4;
		} keyed;
	};
};

/* Submission queue entry. */
struct velk_nvme_cmd {
	// Which opcode enum applies depends on the queue the entry is placed in. The four 16-bit
	// bit-fields add up to 16 bits exactly, leaving cid at offset 2.
	uint16_t opc : 8;
	// The two halves of a fused pair have to sit in adjacent slots of the same submission queue,
	// first before second.
	uint16_t fuse : 2; /* enum velk_nvme_cmd_fuse */
	uint16_t rsvd1 : 4;
	// Tells the device which arm of dptr to read, and how to read mptr. It must agree with the arm
	// that was filled: PRP addresses sent with an SGL value would be parsed as a descriptor.
	uint16_t psdt : 2; /* enum velk_nvme_psdt_value */
	// Comes back in the completion's cid, so it must stay unique among the commands outstanding on
	// this queue and may be reused once the completion has been seen.
	uint16_t cid;
	uint32_t nsid;
	uint32_t rsvd2;
	uint32_t rsvd3;
	uint64_t mptr;
	union {
		struct {
			// May start inside a memory page; the transfer then covers the rest of that page
			// before prp2 is used.
			uint64_t prp1;
			// Either the second page or the address of a PRP list, depending on length. With 4 KiB
			// pages, 4096 bytes starting at offset 0x200 touch two pages and need a plain prp2; a
			// page-aligned 12 KiB buffer touches three and needs a list.
			uint64_t prp2;
		} prp;
		// Shares its 16 bytes with prp1 and prp2: the address overlays prp1, while length and type
		// overlay prp2. It can be the data block itself or point to a segment.
		struct velk_nvme_sgl_descriptor sgl1;
	} dptr;
	union {
		// Plain name for the dword described by cdw10_bits; a store through either one replaces
		// the other.
		uint32_t cdw10;
		union velk_nvme_cmd_cdw10 cdw10_bits;
	};
	union {
		uint32_t cdw11;
		union velk_nvme_cmd_cdw11 cdw11_bits;
	};
	union {
		uint32_t cdw12;
		union velk_nvme_cmd_cdw12 cdw12_bits;
	};
	union {
		uint32_t cdw13;
		union velk_nvme_cmd_cdw13 cdw13_bits;
	};
	uint32_t cdw14;
	uint32_t cdw15;
};

struct velk_nvme_status {
	// The device inverts this on each pass through the queue. An entry is new when p equals the
	// value expected for the current pass, and the remaining fields should be read after that
	// test, not before.
	uint16_t p : 1;   /* phase tag */
	// Interpreted by sct: the same number under another type is a different condition, so compare
	// both.
	uint16_t sc : 8;  /* status code */
	uint16_t sct : 3; /* status code type */
	// Picks one of the retry delays the controller advertises; zero means no delay is requested.
	uint16_t crd : 2; /* command retry delay */
	uint16_t m : 1;   /* more */
	// Top bit of the status. An invalid field with this set has sc 2 at bits 1 to 8, so the raw
	// value is 0x8004.
	uint16_t dnr : 1; /* do not retry */
};

/* Completion queue entry. */
struct velk_nvme_cpl {
	// Command-specific result, such as the queue counts granted for feat_num_of_queues.
	uint32_t cdw0;
	uint32_t cdw1;
	// How far the device has consumed the submission queue. Slots before this index may be
	// refilled; without it the host cannot tell a full queue from a drained one.
	uint16_t sqhd;
	// Several submission queues may share one completion queue, so finding the command takes sqid
	// as well as cid.
	uint16_t sqid;
	uint16_t cid;
	union {
		struct velk_nvme_status status;
		// Includes the phase tag, so nonzero does not mean failure: a success seen while the phase
		// is 1 reads 0x0001.
		uint16_t status_raw;
	};
};

/* Registers. Whole registers move through raw, single fields through bits. */

union velk_nvme_cap_register {
	uint64_t raw;
	struct {
		// A value of 1023 permits queues of 1024 entries.
		uint32_t mqes : 16; /* entries per queue, minus one */
		uint32_t cqr : 1;
		uint32_t ams : 2;
		uint32_t reserved1 : 5;
		// A value of 20 allows 10 seconds for CSTS.RDY to follow a change of CC.EN.
		uint32_t to : 8; /* ready timeout, 500 ms units */

		// Begins the second 32-bit unit, at bit 32 of raw. The first unit must stay exactly full,
		// or this and the fields after it would move.
		uint32_t dstrd : 4; /* doorbell stride: 4 << dstrd bytes */
		uint32_t nssrs : 1;
		// A bit mask of supported command sets, unlike CC.CSS, which holds a single selected
		// value.
		uint32_t css : 8;
		uint32_t bps : 1;
		uint32_t reserved2 : 2;
		// Smallest host page the device accepts, as 4 KiB << mpsmin; mpsmax is the largest in the
		// same coding. CC.MPS has to lie between them.
		uint32_t mpsmin : 4;
		uint32_t mpsmax : 4;
		// Tells whether the persistent memory region exists; check it before relying on the PMR
		// registers. cmbs does the same for the controller memory buffer.
		uint32_t pmrs : 1;
		uint32_t cmbs : 1;
		uint32_t reserved3 : 6;
	} bits;
};

union velk_nvme_vs_register {
	// With the major number in the top half, comparing raw values as integers orders versions
	// correctly.
	uint32_t raw;
	struct {
		uint32_t ter : 8;
		uint32_t mnr : 8;
		uint32_t mjr : 16;
	} bits;
};

union velk_nvme_cc_register {
	uint32_t raw;
	struct {
		// Setting this starts the controller, so the queue addresses, queue sizes and the other
		// fields here must be in place first. After a change, wait for CSTS.RDY to take the same
		// value.
		uint32_t en : 1;
		uint32_t reserved1 : 3;
		uint32_t css : 3;
		// Host page size as 4 KiB << mps; PRP entries are split on this size, so it has to match
		// the one used when building them.
		uint32_t mps : 4;
		uint32_t ams : 3;
		// 1 asks for a normal shutdown and 2 for an abrupt one; progress shows in CSTS.SHST.
		uint32_t shn : 2;
		// Entry sizes as powers of two: 6 for the 64-byte command and, in iocqes, 4 for the
		// 16-byte completion. With en set and the rest zero that makes 0x00460001.
		uint32_t iosqes : 4;
		uint32_t iocqes : 4;
		uint32_t reserved2 : 8;
	} bits;
};

union velk_nvme_csts_register {
	uint32_t raw;
	struct {
		// Follows CC.EN with a delay in both directions, bounded by CAP.TO. Touching the admin
		// queues before it turns 1 is too early.
		uint32_t rdy : 1;
		// Fatal controller error. A loop waiting for rdy should look here as well; a PCIe device
		// that has gone away reads as all ones, which shows both rdy and cfs set.
		uint32_t cfs : 1;
		// 0 is normal operation, 1 shutdown in progress and 2 shutdown complete; cutting power
		// before 2 defeats an orderly shutdown.
		uint32_t shst : 2;
		uint32_t nssro : 1;
		uint32_t pp : 1;
		uint32_t reserved1 : 26;
	} bits;
};

union velk_nvme_aqa_register {
	uint32_t raw;
	struct {
		// Twelve bits limit an admin queue to 4096 entries. Two queues of 32 entries give
		// 0x001F001F.
		uint32_t asqs : 12; /* admin submission queue entries, minus one */
		uint32_t reserved1 : 4;
		uint32_t acqs : 12;
		uint32_t reserved2 : 4;
	} bits;
};

union velk_nvme_cmbloc_register {
	uint32_t raw;
	struct {
		uint32_t bir : 3;
		uint32_t reserved1 : 9;
		// With szu 0, an ofst of 0x10 is 0x10000 bytes into the BAR; with szu 1 the same number is
		// 0x100000. CMBSZ is therefore needed to decode this register.
		uint32_t ofst : 20; /* in units of CMBSZ.SZU */
	} bits;
};

union velk_nvme_cmbsz_register {
	uint32_t raw;
	struct {
		uint32_t sqs : 1;
		uint32_t cqs : 1;
		uint32_t lists : 1;
		uint32_t rds : 1;
		uint32_t wds : 1;
		uint32_t reserved1 : 3;
		// Each step multiplies the unit by 16: 0 is 4 KiB, 1 is 64 KiB, 2 is 1 MiB.
		uint32_t szu : 4; /* 4 KiB << (4 * szu) */
		// Counted in szu units: 0x80 with szu 2 is 128 MiB. Multiply in 64 bits, as 20 bits of 64
		// KiB units already exceed 32.
		uint32_t sz : 20;
	} bits;
};

union velk_nvme_bpinfo_register {
	uint32_t raw;
	struct {
		uint32_t bpsz : 15;
		uint32_t reserved1 : 9;
		uint32_t brs : 2;
		uint32_t reserved2 : 5;
		uint32_t abpid : 1;
	} bits;
};

union velk_nvme_bprsel_register {
	uint32_t raw;
	struct {
		uint32_t bprsz : 10;
		uint32_t bprof : 20;
		uint32_t reserved : 1;
		uint32_t bpid : 1;
	} bits;
};

union velk_nvme_cmbmsc_register {
	uint64_t raw;
	struct {
		// Makes the location and size registers report the buffer; cmse then lets the device
		// decode addresses at cba.
		uint64_t cre : 1;
		uint64_t cmse : 1;
		uint64_t reserved : 10;
		// Address bits 12 to 63, so the base must be 4 KiB aligned and is stored shifted right by
		// 12. Base 0x100000000 is cba 0x100000, and with cre and cmse set raw is 0x100000003.
		uint64_t cba : 52;
	} bits;
};

union velk_nvme_cmbsts_register {
	uint32_t raw;
	struct {
		// Set when the base written to CMBMSC was not acceptable; read it after enabling cmse.
		uint32_t cbai : 1;
		uint32_t reserved : 31;
	} bits;
};

union velk_nvme_pmrcap_register {
	uint32_t raw;
	struct {
		uint32_t reserved1 : 3;
		uint32_t rds : 1;
		uint32_t wds : 1;
		uint32_t bir : 3;
		uint32_t pmrtu : 2; /* unit of pmrto: 0 is 500 ms, 1 is minutes */
		uint32_t pmrwbm : 4;
		uint32_t reserved2 : 2;
		// A value of 10 is 5 seconds when pmrtu is 0 and 10 minutes when it is 1, so do not use it
		// without pmrtu.
		uint32_t pmrto : 8;
		uint32_t cmss : 1;
		uint32_t reserved3 : 7;
	} bits;
};

union velk_nvme_pmrctl_register {
	uint32_t raw;
	struct {
		// Enabling takes time: poll PMRSTS.NRDY, for at most the time PMRCAP gives, before using
		// the region.
		uint32_t en : 1;
		uint32_t reserved : 31;
	} bits;
};

union velk_nvme_pmrsts_register {
	uint32_t raw;
	struct {
		uint32_t err : 8;
		// Inverted sense: 1 means not ready, so the wait after enabling ends when this reads 0.
		uint32_t nrdy : 1;
		uint32_t hsts : 3;
		uint32_t cbai : 1;
		uint32_t reserved : 19;
	} bits;
};

union velk_nvme_pmrebs_register {
	uint32_t raw;
	struct {
		// Unit for pmrwbz, which is meaningless without it. PMRSWTP pairs pmrswtu with pmrswtv the
		// same way.
		uint32_t pmrszu : 4;
		uint32_t rbb : 1;
		uint32_t reserved : 3;
		uint32_t pmrwbz : 24;
	} bits;
};

union velk_nvme_pmrswtp_register {
	uint32_t raw;
	struct {
		uint32_t pmrswtu : 4;
		uint32_t reserved : 4;
		uint32_t pmrswtv : 24;
	} bits;
};

union velk_nvme_pmrmscl_register {
	uint32_t raw;
	struct {
		uint32_t reserved1 : 1;
		// Switches on decoding of the base address, whose upper half lives in pmrmscu. Write that
		// half first, or the device may briefly decode a wrong address.
		uint32_t cmse : 1;
		uint32_t reserved2 : 10;
		// Base 0xFC800000 gives cba 0xFC800, and with cmse set the register reads 0xFC800002. The
		// base has to be 4 KiB aligned, since the low 12 bits have no place here.
		uint32_t cba : 20; /* bits 12-31 of the base address */
	} bits;
};

/* BAR 0. Only the admin queue's doorbell pair is declared: the doorbells of
 * queue y lie at 0x1000 + (2y + n) * (4 << CAP.DSTRD), computed from the
 * first, never by indexing past doorbell[0]. */
struct velk_nvme_registers {
	// The 64-bit registers sit at multiples of 8 (0x00, 0x28, 0x30, 0x48, 0x50), so natural
	// alignment adds no padding and the offsets follow from the declaration order alone.
	union velk_nvme_cap_register cap;
	union velk_nvme_vs_register vs;
	// Writing a 1 bit masks that vector; the same bit written to intmc unmasks it. Zero bits
	// change nothing, so no read-modify-write is needed.
	uint32_t intms;
	uint32_t intmc;
	union velk_nvme_cc_register cc;
	uint32_t reserved1;
	union velk_nvme_csts_register csts;
	uint32_t nssr;
	union velk_nvme_aqa_register aqa;
	// Program this, acq and aqa while CC.EN is 0; the controller takes them up when it is enabled.
	uint64_t asq; /* bus address of the admin submission queue */
	uint64_t acq; /* bus address of the admin completion queue */
	union velk_nvme_cmbloc_register cmbloc;
	union velk_nvme_cmbsz_register cmbsz;
	union velk_nvme_bpinfo_register bpinfo;
	union velk_nvme_bprsel_register bprsel;
	uint64_t bpmbl;
	union velk_nvme_cmbmsc_register cmbmsc;
	union velk_nvme_cmbsts_register cmbsts;
	// Fills the gap up to 0xE00: 0x5C plus 873 * 4 bytes. A register added in this gap has to
	// shrink the count by as many dwords.
	uint32_t reserved2[873];
	union velk_nvme_pmrcap_register pmrcap;
	union velk_nvme_pmrctl_register pmrctl;
	union velk_nvme_pmrsts_register pmrsts;
	union velk_nvme_pmrebs_register pmrebs;
	union velk_nvme_pmrswtp_register pmrswtp;
	union velk_nvme_pmrmscl_register pmrmscl;
	uint32_t pmrmscu; /* upper 32 bits of the PMR base address */
	// From 0xE1C, 121 dwords are 0x1E4 bytes, which ends at 0x1000 where the doorbells begin.
	uint32_t reserved3[121];
	struct {
		// Takes the new tail index, not a count of added commands. The entries must be visible in
		// memory before this write, since the device may fetch them at once. With dstrd 0, queue 1
		// has its own tail at 0x1008, just past this struct.
		uint32_t sq_tdbl;
		// Takes the new head index and hands the consumed entries back to the device. The declared
		// offset 0x1004 fits dstrd 0; with dstrd 1 the admin head doorbell lies at 0x1008, hence
		// the formula above.
		uint32_t cq_hdbl;
	} doorbell[1];
};

/* Identify data, carried whole; nothing here reads inside them. */
struct velk_nvme_ctrlr_data {
	// One full Identify transfer; a smaller buffer would let the device write past its end.
	uint8_t bytes[4096];
};

struct velk_nvme_ns_data {
	// Same size as the controller data but a distinct type, so the compiler rejects a pointer to
	// one where the other is expected.
	uint8_t bytes[4096];
};

enum velk_nvme_cmd_fuse {
	VELK_NVME_CMD_FUSE_NONE = 0x0,
	VELK_NVME_CMD_FUSE_FIRST = 0x1, /* the doorbell waits for the second */
	VELK_NVME_CMD_FUSE_SECOND = 0x2,
	// Covers both bits of the field; for masking, not a value to put in a command.
	VELK_NVME_CMD_FUSE_MASK = 0x3,
};

enum velk_nvme_psdt_value {
	// Zero, so a cleared command selects PRPs until something else is stored.
	VELK_NVME_PSDT_PRP = 0x0,
	VELK_NVME_PSDT_SGL_MPTR_CONTIG = 0x1, /* mptr: contiguous metadata */
	VELK_NVME_PSDT_SGL_MPTR_SGL = 0x2,    /* mptr: one-descriptor SGL */
	VELK_NVME_PSDT_RESERVED = 0x3,
};

enum velk_nvme_sgl_descriptor_type {
	VELK_NVME_SGL_TYPE_DATA_BLOCK = 0x0,
	// Discards data of a read: length counts bytes the device skips without storing them.
	VELK_NVME_SGL_TYPE_BIT_BUCKET = 0x1,
	// Points to a list that itself ends in another segment pointer.
	VELK_NVME_SGL_TYPE_SEGMENT = 0x2,
	// Points to the final list, which holds no further pointer. Using the plain segment type for
	// it would make the device expect a continuation.
	VELK_NVME_SGL_TYPE_LAST_SEGMENT = 0x3,
	// Belongs with the keyed view, where length is 24 bits; the unkeyed view would mix key bits
	// into the length.
	VELK_NVME_SGL_TYPE_KEYED_DATA_BLOCK = 0x4,
	VELK_NVME_SGL_TYPE_TRANSPORT_DATA_BLOCK = 0x5,
	VELK_NVME_SGL_TYPE_VENDOR_SPECIFIC = 0xF,
};

enum velk_nvme_status_code_type {
	VELK_NVME_SCT_GENERIC = 0x0,
	// Codes under this type depend on the opcode, so the generic names below do not apply to them.
	VELK_NVME_SCT_COMMAND_SPECIFIC = 0x1,
	VELK_NVME_SCT_MEDIA_ERROR = 0x2,
	VELK_NVME_SCT_PATH = 0x3,
	VELK_NVME_SCT_VENDOR_SPECIFIC = 0x7,
};

enum velk_nvme_generic_command_status_code {
	// Success also requires sct to be zero; the code 0 occurs under other types as an error.
	VELK_NVME_SC_SUCCESS = 0x00,
	VELK_NVME_SC_INVALID_OPCODE = 0x01,
	VELK_NVME_SC_INVALID_FIELD = 0x02,
	VELK_NVME_SC_COMMAND_ID_CONFLICT = 0x03,
	VELK_NVME_SC_DATA_TRANSFER_ERROR = 0x04,
	VELK_NVME_SC_ABORTED_POWER_LOSS = 0x05,
	VELK_NVME_SC_INTERNAL_DEVICE_ERROR = 0x06,
	// In a raw completion the code stands one bit higher because of the phase tag: 0x08 appears as
	// 0x0010.
	VELK_NVME_SC_ABORTED_BY_REQUEST = 0x07,
	VELK_NVME_SC_ABORTED_SQ_DELETION = 0x08,
	VELK_NVME_SC_ABORTED_FAILED_FUSED = 0x09,
	VELK_NVME_SC_ABORTED_MISSING_FUSED = 0x0A,
	VELK_NVME_SC_INVALID_NAMESPACE_OR_FORMAT = 0x0B,
	VELK_NVME_SC_COMMAND_SEQUENCE_ERROR = 0x0C,
	VELK_NVME_SC_INVALID_SGL_SEG_DESCRIPTOR = 0x0D,
	VELK_NVME_SC_INVALID_NUM_SGL_DESCIRPTORS = 0x0E,
	VELK_NVME_SC_DATA_SGL_LENGTH_INVALID = 0x0F,
	VELK_NVME_SC_METADATA_SGL_LENGTH_INVALID = 0x10,
	VELK_NVME_SC_SGL_DESCRIPTOR_TYPE_INVALID = 0x11,
	VELK_NVME_SC_INVALID_CONTROLLER_MEM_BUF = 0x12,
	VELK_NVME_SC_INVALID_PRP_OFFSET = 0x13,
	VELK_NVME_SC_ATOMIC_WRITE_UNIT_EXCEEDED = 0x14,
	VELK_NVME_SC_OPERATION_DENIED = 0x15,
	VELK_NVME_SC_INVALID_SGL_OFFSET = 0x16,
	/* 0x17 reserved */
	VELK_NVME_SC_HOSTID_INCONSISTENT_FORMAT = 0x18,
	VELK_NVME_SC_KEEP_ALIVE_EXPIRED = 0x19,
	VELK_NVME_SC_KEEP_ALIVE_INVALID = 0x1A,
	VELK_NVME_SC_ABORTED_PREEMPT = 0x1B,
	VELK_NVME_SC_SANITIZE_FAILED = 0x1C,
	VELK_NVME_SC_SANITIZE_IN_PROGRESS = 0x1D,
	VELK_NVME_SC_SGL_DATA_BLOCK_GRANULARITY_INVALID = 0x1E,
	VELK_NVME_SC_COMMAND_INVALID_IN_CMB = 0x1F,
	VELK_NVME_SC_COMMAND_NAMESPACE_IS_PROTECTED = 0x20,
	VELK_NVME_SC_COMMAND_INTERRUPTED = 0x21,
	VELK_NVME_SC_COMMAND_TRANSIENT_TRANSPORT_ERROR = 0x22,
	VELK_NVME_SC_COMMAND_PROHIBITED_BY_LOCKDOWN = 0x23,
	VELK_NVME_SC_ADMIN_COMMAND_MEDIA_NOT_READY = 0x24,
	/* 0x25-0x28 unnamed */
	VELK_NVME_SC_FDP_DISABLED = 0x29,
	VELK_NVME_SC_INVALID_PLACEMENT_HANDLE_LIST = 0x2A,

	/* NVM command set */
	VELK_NVME_SC_LBA_OUT_OF_RANGE = 0x80,
	// Codes from 0x80 up belong to a command set rather than to commands in general, so the same
	// number can depend on the set in use.
	VELK_NVME_SC_CAPACITY_EXCEEDED = 0x81,
	VELK_NVME_SC_NAMESPACE_NOT_READY = 0x82,
	VELK_NVME_SC_RESERVATION_CONFLICT = 0x83,
	VELK_NVME_SC_FORMAT_IN_PROGRESS = 0x84,
	VELK_NVME_SC_INVALID_VALUE_SIZE = 0x85,
	VELK_NVME_SC_INVALID_KEY_SIZE = 0x86,
	VELK_NVME_SC_KV_KEY_DOES_NOT_EXIST = 0x87,
	VELK_NVME_SC_UNRECOVERED_ERROR = 0x88,
	VELK_NVME_SC_KEY_EXISTS = 0x89,
};

/* Admin and NVM opcodes overlap: queue 0 carries admin commands. */
enum velk_nvme_admin_opcode {
	// The low two bits of an opcode give the data direction by NVMe convention: IDENTIFY (0x06)
	// ends in 10, device to host, and SET_FEATURES (0x09) in 01, host to device.
	VELK_NVME_OPC_DELETE_IO_SQ = 0x00,
	VELK_NVME_OPC_CREATE_IO_SQ = 0x01,
	VELK_NVME_OPC_GET_LOG_PAGE = 0x02,
	VELK_NVME_OPC_DELETE_IO_CQ = 0x04,
	VELK_NVME_OPC_CREATE_IO_CQ = 0x05,
	VELK_NVME_OPC_IDENTIFY = 0x06,
	// Best effort: the target may still complete normally, so its cid and buffers stay in use
	// until its own completion arrives.
	VELK_NVME_OPC_ABORT = 0x08,
	VELK_NVME_OPC_SET_FEATURES = 0x09,
	VELK_NVME_OPC_GET_FEATURES = 0x0A,
	// Stays outstanding until the device has an event to report, so an ordinary command timeout
	// must not apply to it.
	VELK_NVME_OPC_ASYNC_EVENT_REQUEST = 0x0C,
	VELK_NVME_OPC_NS_MANAGEMENT = 0x0D,
	VELK_NVME_OPC_FIRMWARE_COMMIT = 0x10,
	VELK_NVME_OPC_FIRMWARE_IMAGE_DOWNLOAD = 0x11,
	VELK_NVME_OPC_DEVICE_SELF_TEST = 0x14,
	VELK_NVME_OPC_NS_ATTACHMENT = 0x15,
	VELK_NVME_OPC_KEEP_ALIVE = 0x18,
	VELK_NVME_OPC_DIRECTIVE_SEND = 0x19,
	VELK_NVME_OPC_DIRECTIVE_RECEIVE = 0x1A,
	VELK_NVME_OPC_VIRTUALIZATION_MANAGEMENT = 0x1C,
	VELK_NVME_OPC_NVME_MI_SEND = 0x1D,
	VELK_NVME_OPC_NVME_MI_RECEIVE = 0x1E,
	VELK_NVME_OPC_DOORBELL_BUFFER_CONFIG = 0x7C,
	VELK_NVME_OPC_FORMAT_NVM = 0x80,
	VELK_NVME_OPC_SECURITY_SEND = 0x81,
	VELK_NVME_OPC_SECURITY_RECEIVE = 0x82,
	VELK_NVME_OPC_SANITIZE = 0x84,
	VELK_NVME_OPC_GET_LBA_STATUS = 0x86,
};

enum velk_nvme_nvm_opcode {
	// Equal to VELK_NVME_OPC_DELETE_IO_SQ: a flush placed on queue 0 by mistake would be taken as
	// a queue deletion.
	VELK_NVME_OPC_FLUSH = 0x00,
	VELK_NVME_OPC_WRITE = 0x01,
	VELK_NVME_OPC_READ = 0x02,
	VELK_NVME_OPC_WRITE_UNCORRECTABLE = 0x04,
	VELK_NVME_OPC_COMPARE = 0x05,
	VELK_NVME_OPC_WRITE_ZEROES = 0x08,
	VELK_NVME_OPC_DATASET_MANAGEMENT = 0x09,
	VELK_NVME_OPC_VERIFY = 0x0C,
	VELK_NVME_OPC_RESERVATION_REGISTER = 0x0D,
	VELK_NVME_OPC_RESERVATION_REPORT = 0x0E,
	VELK_NVME_OPC_RESERVATION_ACQUIRE = 0x11,
	VELK_NVME_OPC_IO_MANAGEMENT_RECEIVE = 0x12,
	VELK_NVME_OPC_RESERVATION_RELEASE = 0x15,
	VELK_NVME_OPC_COPY = 0x19,
	VELK_NVME_OPC_IO_MANAGEMENT_SEND = 0x1D,
};

enum velk_nvme_qprio {
	VELK_NVME_QPRIO_URGENT = 0x0,
	VELK_NVME_QPRIO_HIGH = 0x1,
	VELK_NVME_QPRIO_MEDIUM = 0x2,
	VELK_NVME_QPRIO_LOW = 0x3,
};

/* CC.AMS */
enum velk_nvme_cc_ams {
	VELK_NVME_CC_AMS_RR = 0x0,
	// Weighted round robin is what gives the queue priorities above their effect; CAP.AMS tells
	// whether the device offers it.
	VELK_NVME_CC_AMS_WRR = 0x1,
	VELK_NVME_CC_AMS_VS = 0x7,
};

/* CC.CSS */
enum velk_nvme_cc_css {
	VELK_NVME_CC_CSS_NVM = 0x0,
	VELK_NVME_CC_CSS_IOCS = 0x6,
	VELK_NVME_CC_CSS_NOIO = 0x7,
};

/* Command set of a namespace. */
enum velk_nvme_csi {
	VELK_NVME_CSI_NVM = 0x0,
	VELK_NVME_CSI_KV = 0x1,
	VELK_NVME_CSI_ZNS = 0x2,
};

/* Asymmetric namespace access state. */
enum velk_nvme_ana_state {
	// States start at 1, so a zeroed field is not a valid state and should not be read as
	// optimized.
	VELK_NVME_ANA_OPTIMIZED_STATE = 0x1,
	VELK_NVME_ANA_NON_OPTIMIZED_STATE = 0x2,
	VELK_NVME_ANA_INACCESSIBLE_STATE = 0x3,
	VELK_NVME_ANA_PERSISTENT_LOSS_STATE = 0x4,
	VELK_NVME_ANA_CHANGE_STATE = 0xF,
};

/* A failed completion: only the status code and its type count. */
static inline bool velk_nvme_cpl_is_error(const struct velk_nvme_cpl *cpl)
{
	// Both parts are needed: sct 1 with sc 0 is a command-specific failure although the code is
	// zero. p, crd, m and dnr are left out, so raw 0x0001 is a success and 0x8004 an error. cpl
	// must not be null, and its phase tag should already have been matched.
	return cpl->status.sc != 0 || cpl->status.sct != 0;
}

/* Compile-time checks of the layouts. */

static_assert(sizeof(union velk_nvme_cmd_cdw10) == 4);
// One bit too many in a view would grow the union to 8 bytes and shift the dwords after it in the
// command.
static_assert(sizeof(union velk_nvme_cmd_cdw11) == 4);
static_assert(sizeof(union velk_nvme_cmd_cdw12) == 4);
static_assert(sizeof(union velk_nvme_cmd_cdw13) == 4);

static_assert(sizeof(struct velk_nvme_sgl_descriptor) == 16);
static_assert(alignof(struct velk_nvme_sgl_descriptor) == 8);
static_assert(offsetof(struct velk_nvme_sgl_descriptor, address) == 0);
static_assert(offsetof(struct velk_nvme_sgl_descriptor, generic) == 8);
static_assert(offsetof(struct velk_nvme_sgl_descriptor, unkeyed.length) == 8);
static_assert(offsetof(struct velk_nvme_sgl_descriptor, unkeyed.reserved) == 12);
static_assert(offsetof(struct velk_nvme_sgl_descriptor, keyed) == 8);
// The null pointer is not dereferenced: sizeof does not evaluate its operand, which gives the size
// of an unnamed struct through its member.
static_assert(sizeof(((struct velk_nvme_sgl_descriptor *)0)->generic) == 8);
static_assert(sizeof(((struct velk_nvme_sgl_descriptor *)0)->unkeyed) == 8);
static_assert(sizeof(((struct velk_nvme_sgl_descriptor *)0)->keyed) == 8);

// Has to agree with CC.IOSQES, where 6 stands for 64 bytes; otherwise the device would step
// through the queue at a different stride.
static_assert(sizeof(struct velk_nvme_cmd) == 64);
static_assert(offsetof(struct velk_nvme_cmd, cid) == 2);
static_assert(offsetof(struct velk_nvme_cmd, nsid) == 4);
static_assert(offsetof(struct velk_nvme_cmd, rsvd2) == 8);
static_assert(offsetof(struct velk_nvme_cmd, rsvd3) == 12);
static_assert(offsetof(struct velk_nvme_cmd, mptr) == 16);
static_assert(offsetof(struct velk_nvme_cmd, dptr) == 24);
static_assert(offsetof(struct velk_nvme_cmd, dptr.prp.prp1) == 24);
static_assert(offsetof(struct velk_nvme_cmd, dptr.prp.prp2) == 32);
static_assert(offsetof(struct velk_nvme_cmd, dptr.sgl1) == 24);
static_assert(sizeof(((struct velk_nvme_cmd *)0)->dptr) == 16);
static_assert(offsetof(struct velk_nvme_cmd, cdw10) == 40);
static_assert(offsetof(struct velk_nvme_cmd, cdw10_bits) == 40);
static_assert(offsetof(struct velk_nvme_cmd, cdw11) == 44);
static_assert(offsetof(struct velk_nvme_cmd, cdw11_bits) == 44);
static_assert(offsetof(struct velk_nvme_cmd, cdw12) == 48);
static_assert(offsetof(struct velk_nvme_cmd, cdw12_bits) == 48);
static_assert(offsetof(struct velk_nvme_cmd, cdw13) == 52);
static_assert(offsetof(struct velk_nvme_cmd, cdw13_bits) == 52);
static_assert(offsetof(struct velk_nvme_cmd, cdw14) == 56);
static_assert(offsetof(struct velk_nvme_cmd, cdw15) == 60);

static_assert(sizeof(struct velk_nvme_status) == 2);
// Counterpart of the 64-byte check: 16 bytes correspond to CC.IOCQES 4.
static_assert(sizeof(struct velk_nvme_cpl) == 16);
static_assert(offsetof(struct velk_nvme_cpl, cdw0) == 0);
static_assert(offsetof(struct velk_nvme_cpl, cdw1) == 4);
static_assert(offsetof(struct velk_nvme_cpl, sqhd) == 8);
static_assert(offsetof(struct velk_nvme_cpl, sqid) == 10);
static_assert(offsetof(struct velk_nvme_cpl, cid) == 12);
static_assert(offsetof(struct velk_nvme_cpl, status) == 14);
static_assert(offsetof(struct velk_nvme_cpl, status_raw) == 14);

static_assert(sizeof(union velk_nvme_cap_register) == 8);
static_assert(sizeof(union velk_nvme_vs_register) == 4);
static_assert(sizeof(union velk_nvme_cc_register) == 4);
static_assert(sizeof(union velk_nvme_csts_register) == 4);
static_assert(sizeof(union velk_nvme_aqa_register) == 4);
static_assert(sizeof(union velk_nvme_cmbloc_register) == 4);
static_assert(sizeof(union velk_nvme_cmbsz_register) == 4);
static_assert(sizeof(union velk_nvme_bpinfo_register) == 4);
static_assert(sizeof(union velk_nvme_bprsel_register) == 4);
static_assert(sizeof(union velk_nvme_cmbmsc_register) == 8);
static_assert(sizeof(union velk_nvme_cmbsts_register) == 4);
static_assert(sizeof(union velk_nvme_pmrcap_register) == 4);
static_assert(sizeof(union velk_nvme_pmrctl_register) == 4);
static_assert(sizeof(union velk_nvme_pmrsts_register) == 4);
static_assert(sizeof(union velk_nvme_pmrebs_register) == 4);
static_assert(sizeof(union velk_nvme_pmrswtp_register) == 4);
static_assert(sizeof(union velk_nvme_pmrmscl_register) == 4);

// 0x1000 bytes of registers plus one 8-byte doorbell pair. Mapping just this size does not reach
// the doorbells of I/O queues.
static_assert(sizeof(struct velk_nvme_registers) == 0x1008);
static_assert(offsetof(struct velk_nvme_registers, cap) == 0x00);
static_assert(offsetof(struct velk_nvme_registers, vs) == 0x08);
static_assert(offsetof(struct velk_nvme_registers, intms) == 0x0C);
static_assert(offsetof(struct velk_nvme_registers, intmc) == 0x10);
static_assert(offsetof(struct velk_nvme_registers, cc) == 0x14);
static_assert(offsetof(struct velk_nvme_registers, reserved1) == 0x18);
static_assert(offsetof(struct velk_nvme_registers, csts) == 0x1C);
static_assert(offsetof(struct velk_nvme_registers, nssr) == 0x20);
static_assert(offsetof(struct velk_nvme_registers, aqa) == 0x24);
static_assert(offsetof(struct velk_nvme_registers, asq) == 0x28);
static_assert(offsetof(struct velk_nvme_registers, acq) == 0x30);
static_assert(offsetof(struct velk_nvme_registers, cmbloc) == 0x38);
static_assert(offsetof(struct velk_nvme_registers, cmbsz) == 0x3C);
static_assert(offsetof(struct velk_nvme_registers, bpinfo) == 0x40);
static_assert(offsetof(struct velk_nvme_registers, bprsel) == 0x44);
static_assert(offsetof(struct velk_nvme_registers, bpmbl) == 0x48);
static_assert(offsetof(struct velk_nvme_registers, cmbmsc) == 0x50);
static_assert(offsetof(struct velk_nvme_registers, cmbsts) == 0x58);
static_assert(offsetof(struct velk_nvme_registers, reserved2) == 0x5C);
static_assert(offsetof(struct velk_nvme_registers, pmrcap) == 0xE00);
static_assert(offsetof(struct velk_nvme_registers, pmrctl) == 0xE04);
static_assert(offsetof(struct velk_nvme_registers, pmrsts) == 0xE08);
static_assert(offsetof(struct velk_nvme_registers, pmrebs) == 0xE0C);
static_assert(offsetof(struct velk_nvme_registers, pmrswtp) == 0xE10);
static_assert(offsetof(struct velk_nvme_registers, pmrmscl) == 0xE14);
static_assert(offsetof(struct velk_nvme_registers, pmrmscu) == 0xE18);
static_assert(offsetof(struct velk_nvme_registers, reserved3) == 0xE1C);
static_assert(offsetof(struct velk_nvme_registers, doorbell) == 0x1000);
static_assert(offsetof(struct velk_nvme_registers, doorbell[0].cq_hdbl) == 0x1004);

static_assert(sizeof(struct velk_nvme_ctrlr_data) == 4096);
static_assert(sizeof(struct velk_nvme_ns_data) == 4096);

// Standard layout is what gives offsetof in the checks above a defined meaning; a base class with
// data or mixed access would lose it.
static_assert(std::is_standard_layout_v<struct velk_nvme_cmd>);
static_assert(std::is_standard_layout_v<struct velk_nvme_cpl>);
static_assert(std::is_standard_layout_v<struct velk_nvme_registers>);
// Allows a command to be built in local memory and copied into its queue slot byte for byte, and a
// completion to be copied out.
static_assert(std::is_trivially_copyable_v<struct velk_nvme_cmd>);
static_assert(std::is_trivially_copyable_v<struct velk_nvme_cpl>);

// Decimal 22 is 0x16. These three checks pin points across the list, so an edit that shifts these
// values stops the build.
static_assert(VELK_NVME_SC_INVALID_SGL_OFFSET == 22);
static_assert(VELK_NVME_SC_ADMIN_COMMAND_MEDIA_NOT_READY == 36);
static_assert(VELK_NVME_SC_KEY_EXISTS == 137);

/* Bit positions: a record with one field filled, read as its raw unit.
 * (Union punning is not allowed in constant expressions, hence bit_cast of
 * the bit-field records themselves.) One table serves the compile-time check
 * and the layout test, which runs it where the compiler cannot. */
#pragma GCC diagnostic push
/* fields left out of a designated initializer are zero, as meant here */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
namespace velk_nvme_spec_check {

// U cannot be deduced from a nested type, so callers name the register. In return a bare {.field =
// value} works as the argument, although the bits struct has no name.
template <typename U> constexpr auto raw(decltype(U::bits) bits)
{
	// bit_cast demands equal sizes, so a bits struct that outgrew its raw type fails to compile
	// here.
	return std::bit_cast<decltype(U::raw)>(bits);
}

struct bit_row {
	// Names the field under test, so a failing row can be reported by more than its index.
	const char *id;
	// 64 bits wide for the largest registers; the 16-bit and 32-bit results widen with zeros and
	// compare unchanged.
	uint64_t got;
	uint64_t want;
};

using status = struct velk_nvme_status;
using unkeyed = decltype(velk_nvme_sgl_descriptor::unkeyed);
using generic = decltype(velk_nvme_sgl_descriptor::generic);
using keyed = decltype(velk_nvme_sgl_descriptor::keyed);
using create_io_q = decltype(velk_nvme_cmd_cdw10::create_io_q);
using delete_io_q = decltype(velk_nvme_cmd_cdw10::delete_io_q);
using create_io_sq = decltype(velk_nvme_cmd_cdw11::create_io_sq);
using create_io_cq = decltype(velk_nvme_cmd_cdw11::create_io_cq);

constexpr auto bit_rows()
{
	// to_array counts the rows, so one can be added without touching a size. Filling a field with
	// ones shows its width as well as its place: status.sc = 0xFF gives 0x01FE, eight bits from
	// bit 1. Where a row sets two fields, designators must follow the declaration order.
	return std::to_array<bit_row>({
		{"status.p", std::bit_cast<uint16_t>(status{.p = 1}), 0x0001},
		{"status.sc", std::bit_cast<uint16_t>(status{.sc = 0xFF}), 0x01FE},
		{"status.sct", std::bit_cast<uint16_t>(status{.sct = 7}), 0x0E00},
		{"status.crd", std::bit_cast<uint16_t>(status{.crd = 3}), 0x3000},
		{"status.m", std::bit_cast<uint16_t>(status{.m = 1}), 0x4000},
		{"status.dnr", std::bit_cast<uint16_t>(status{.dnr = 1}), 0x8000},
		{"status.sc invalid field+dnr",
		 std::bit_cast<uint16_t>(status{.sc = VELK_NVME_SC_INVALID_FIELD, .dnr = 1}),
		 (1u << 15) + (2u << 1)},
		{"status.sc aborted by request",
		 std::bit_cast<uint16_t>(status{.sc = VELK_NVME_SC_ABORTED_BY_REQUEST}), 0x000E},
		{"status.sc aborted sq deletion",
		 std::bit_cast<uint16_t>(status{.sc = VELK_NVME_SC_ABORTED_SQ_DELETION}), 0x0010},

		{"unkeyed.length", std::bit_cast<uint64_t>(unkeyed{.length = 0x12345678}),
		 0x12345678},
		{"unkeyed.type last segment",
		 std::bit_cast<uint64_t>(unkeyed{.type = VELK_NVME_SGL_TYPE_LAST_SEGMENT}),
		 UINT64_C(0x30) << 56},
		{"unkeyed.type bit bucket",
		 std::bit_cast<uint64_t>(unkeyed{.type = VELK_NVME_SGL_TYPE_BIT_BUCKET}),
		 UINT64_C(0x10) << 56},
		{"unkeyed.subtype", std::bit_cast<uint64_t>(unkeyed{.subtype = 0xF}),
		 UINT64_C(0x0F) << 56},
		{"generic.type segment",
		 std::bit_cast<uint64_t>(generic{.type = VELK_NVME_SGL_TYPE_SEGMENT}),
		 UINT64_C(0x20) << 56},
		{"keyed.key", std::bit_cast<uint64_t>(keyed{.key = 1}), UINT64_C(1) << 24},
		{"keyed.type keyed data block",
		 std::bit_cast<uint64_t>(keyed{.type = VELK_NVME_SGL_TYPE_KEYED_DATA_BLOCK}),
		 UINT64_C(0x40) << 56},

		{"create_io_q.qid+qsize",
		 std::bit_cast<uint32_t>(create_io_q{.qid = 0x1234, .qsize = 0xABCD}), 0xABCD1234},
		{"delete_io_q.qid", std::bit_cast<uint32_t>(delete_io_q{.qid = 0xFFFF}), 0x0000FFFF},
		{"create_io_sq.pc", std::bit_cast<uint32_t>(create_io_sq{.pc = 1}), 0x1},
		{"create_io_sq.qprio", std::bit_cast<uint32_t>(create_io_sq{.qprio = 3}), 0x6},
		{"create_io_sq.cqid", std::bit_cast<uint32_t>(create_io_sq{.cqid = 1}), 0x10000},
		{"create_io_cq.ien", std::bit_cast<uint32_t>(create_io_cq{.ien = 1}), 0x2},
		{"create_io_cq.iv", std::bit_cast<uint32_t>(create_io_cq{.iv = 1}), 0x10000},

		{"cap.dstrd", raw<velk_nvme_cap_register>({.dstrd = 0xF}), UINT64_C(0xF) << 32},
		{"cap.mpsmin", raw<velk_nvme_cap_register>({.mpsmin = 0xF}), UINT64_C(0xF) << 48},
		{"cap.pmrs", raw<velk_nvme_cap_register>({.pmrs = 1}), UINT64_C(1) << 56},
		{"cap.cmbs", raw<velk_nvme_cap_register>({.cmbs = 1}), UINT64_C(1) << 57},
		{"cap.to", raw<velk_nvme_cap_register>({.to = 0xFF}), UINT64_C(0xFF) << 24},
		{"aqa.asqs", raw<velk_nvme_aqa_register>({.asqs = 0xFFF}), 0x00000FFF},
		{"aqa.acqs", raw<velk_nvme_aqa_register>({.acqs = 0xFFF}), 0x0FFF0000},
		{"cc.en", raw<velk_nvme_cc_register>({.en = 1}), 0x1},
		{"cc.iocqes", raw<velk_nvme_cc_register>({.iocqes = 0xF}), 0x00F00000},
		{"csts.rdy", raw<velk_nvme_csts_register>({.rdy = 1}), 0x1},
		{"csts.shst", raw<velk_nvme_csts_register>({.shst = 3}), 0xC},
		{"cmbloc.bir", raw<velk_nvme_cmbloc_register>({.bir = 7}), 0x7},
		{"cmbloc.ofst", raw<velk_nvme_cmbloc_register>({.ofst = 0xFFFFF}), 0xFFFFF000},
		{"cmbsz.sqs", raw<velk_nvme_cmbsz_register>({.sqs = 1}), 0x1},
		{"cmbsz.rds", raw<velk_nvme_cmbsz_register>({.rds = 1}), 0x8},
		{"cmbsz.wds", raw<velk_nvme_cmbsz_register>({.wds = 1}), 0x10},
		{"cmbsz.szu", raw<velk_nvme_cmbsz_register>({.szu = 0xF}), 0xF00},
		{"cmbsz.sz", raw<velk_nvme_cmbsz_register>({.sz = 0xFFFFF}), 0xFFFFF000},
		{"cmbmsc.cmse", raw<velk_nvme_cmbmsc_register>({.cmse = 1}), 0x2},
		{"cmbmsc.cba", raw<velk_nvme_cmbmsc_register>({.cba = 1}), UINT64_C(1) << 12},
		{"pmrcap.rds", raw<velk_nvme_pmrcap_register>({.rds = 1}), 0x8},
		{"pmrcap.wds", raw<velk_nvme_pmrcap_register>({.wds = 1}), 0x10},
		{"pmrcap.bir", raw<velk_nvme_pmrcap_register>({.bir = 7}), 0xE0},
		{"pmrcap.pmrtu", raw<velk_nvme_pmrcap_register>({.pmrtu = 3}), 0x300},
		{"pmrcap.pmrwbm", raw<velk_nvme_pmrcap_register>({.pmrwbm = 0xF}), 0x3C00},
		{"pmrcap.pmrto", raw<velk_nvme_pmrcap_register>({.pmrto = 0xFF}), 0x00FF0000},
		{"pmrcap.cmss", raw<velk_nvme_pmrcap_register>({.cmss = 1}), 0x01000000},
		{"pmrctl.en", raw<velk_nvme_pmrctl_register>({.en = 1}), 0x1},
		{"pmrsts.nrdy", raw<velk_nvme_pmrsts_register>({.nrdy = 1}), 0x100},
		{"pmrsts.hsts", raw<velk_nvme_pmrsts_register>({.hsts = 7}), 0xE00},
		{"pmrsts.cbai", raw<velk_nvme_pmrsts_register>({.cbai = 1}), 0x1000},
		{"pmrmscl.cmse", raw<velk_nvme_pmrmscl_register>({.cmse = 1}), 0x2},
		{"pmrmscl.cba", raw<velk_nvme_pmrmscl_register>({.cba = 0xFFFFF}), 0xFFFFF000},
		{"pmrmscl.cmse+cba", raw<velk_nvme_pmrmscl_register>({.cmse = 1, .cba = 0xFC800}),
		 0xFC800002},
	});
}

/* The index of the first wrong row, or the row count. */
constexpr size_t first_wrong_bit_row()
{
	const auto rows = bit_rows();
	size_t i = 0;

	// The bounds test comes first, so rows[i] is not read once i reaches the end. With a mismatch
	// in the third row the loop stops at i = 2.
	while (i < rows.size() && rows[i].got == rows[i].want) {
		i++;
	}
	// Equality with the row count means success, so the caller compares with bit_rows().size(),
	// not with zero: 0 says that the very first row is wrong.
	return i;
}

/* clang (to 14 at least) cannot bit_cast a bit-field in a constant expression. */
#if !defined(__clang__)
static_assert(first_wrong_bit_row() == bit_rows().size());
#endif

} // namespace velk_nvme_spec_check
#pragma GCC diagnostic pop

#endif /* VELK_NVME_SPEC_H */
