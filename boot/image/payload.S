// The compressed kernel proper and the loader-visible kernel_info record
// of the protected-mode part.
#include <boot/payload_constants.h>

	.section .payload, "a"
	.globl kernel_payload
	.hidden kernel_payload
kernel_payload:
	.incbin KERNEL_PAYLOAD_FILE
	.globl kernel_payload_end
	.hidden kernel_payload_end
kernel_payload_end:
	.if (kernel_payload_end - kernel_payload) - PAYLOAD_INPUT_LEN
	.error "payload file and payload_constants.h disagree"
	.endif

	.section .rodata.kernel_info, "a"
	.balign 16
	.globl kernel_info
	.hidden kernel_info
kernel_info:
	.ascii "LToP"			// header
	.long kernel_info_end - kernel_info	// size of the fixed part
	.long kernel_info_end - kernel_info	// total size: no variable part
	.long 0x80000009		// setup_type_max: type 9, indirect records
kernel_info_end:
