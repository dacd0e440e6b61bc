// FIXME: SEV support is not built yet; until it is, the status reads as "no SEV". Linked from its
// own library so that the real pieces, once they land in the decompressor, take its place.
#include "efi_later.h"

extern "C" {
u64 read_sev_status(void) { return 0; }
u64 snp_unhandled_feature_bits(u64) { return 0; }
}
