// Compiled in each freestanding profile that uses the records: the clean-up and the chain walk
// must build there with no library underneath (the object checks refuse any undefined symbol and
// any vector instruction).
#include <kavon/boot_params_keep.h>
#include <kavon/setup_data_walk.h>

extern "C" bool bootrecords_profile_check_sanitize(boot_params *bp)
{
    return sanitize_boot_params(bp);
}

extern "C" u32 bootrecords_profile_check_walk(u64 first)
{
    u32 bytes = 0;
    setup_data_for_each(first, identity_phys_reader{}, [&](const setup_data_record &rec) {
        bytes += rec.len;
        return true;
    });
    return bytes;
}
