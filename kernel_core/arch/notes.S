/* ELF notes of the kernel core image (section .notes, one PT_NOTE segment). */
#include "arch/layout.h"
#include "kcore_release.h"

#define NOTE(owner, type, body)            \
    .balign 4;                             \
    .long 2f - 1f;                         \
    .long 4f - 3f;                         \
    .long type;                            \
1:  .asciz owner;                          \
2:  .balign 4;                             \
3:  body;                                  \
4:  .balign 4

    .section .note.Kavon, "a"
NOTE("Kavon", 0x101, .long 0)
NOTE("Kavon", 0x100, .asciz KCORE_RELEASE)

/* Guest notes of the Xen ELF-note interface. Only those this kernel honours: the 32-bit PVH entry
 * and descriptive values. Notes that promise a paravirtualised (PV) start, in-place relocation by
 * the loader or Xen features this kernel does not implement are left out. */
    .section .note.Xen, "a"
NOTE("Xen", 0x12, .long pvh_start_xen - KERNEL_MAP_BASE)
NOTE("Xen", 6, .asciz "kavon")
NOTE("Xen", 7, .asciz "2.6")
NOTE("Xen", 5, .asciz "xen-3.0")
NOTE("Xen", 3, .quad KERNEL_MAP_BASE)
NOTE("Xen", 4, .quad 0)
NOTE("Xen", 8, .asciz "generic")
