// What the EFI stub left for the kernel core: the Secure Boot state it read (which the module
// loader's policy acts on), the seed table that goes into the random source, and the TPM event log
// copy; with the script commands that show them.
#include "boot/bootdata.h"
#include "boot/efi_tables.h"
#include "init/kernel.h"
#include "lib/klib.h"
#include "lib/random.h"
#include "log/printk.h"
#include "mm/direct_map.h"
#include "script/script.h"

#include <bearssl_hash.h>
#include <kavon/error_numbers.h>

namespace {

const void *direct_map_read(void *, u64 phys, u64 len)
{
    return direct_map_covers(phys, len) ? phys_to_virt(phys) : nullptr;
}

const phys_access direct_map{direct_map_read, nullptr};

// Mixes the seed in and keeps a one-way fingerprint of it (a domain-separated SHA-256, first 8
// bytes), which shows whether two boots got different seeds without saying what either was.
void take_seed(void *, const u8 *bits, u32 size)
{
    random_add_entropy(bits, size);
    static const char label[] = "kavon seed fingerprint";
    u8 digest[br_sha256_SIZE];
    br_sha256_context sha;
    br_sha256_init(&sha);
    br_sha256_update(&sha, label, sizeof(label));
    br_sha256_update(&sha, bits, size);
    br_sha256_out(&sha, digest);
    memcpy(kernel_boot.seed_fingerprint, digest, sizeof(kernel_boot.seed_fingerprint));
    memset(digest, 0, sizeof(digest));
    memset(&sha, 0, sizeof(sha));
}

constexpr char kHex[] = "0123456789abcdef";

int cmd_seed(script_context &ctx, int, char **)
{
    if (!kernel_boot.seed_consumed) {
        ctx.printf("seed: none\n");
        return 0;
    }
    char text[2 * sizeof(kernel_boot.seed_fingerprint) + 1];
    for (size_t i = 0; i < sizeof(kernel_boot.seed_fingerprint); i++) {
        text[2 * i] = kHex[kernel_boot.seed_fingerprint[i] >> 4];
        text[2 * i + 1] = kHex[kernel_boot.seed_fingerprint[i] & 0xf];
    }
    text[sizeof(text) - 1] = 0;
    ctx.printf("seed: %u bytes, consumed, fingerprint %s\n", kernel_boot.seed_size, text);
    return 0;
}

// tpmlog [hex]: the event log copy's header, and with "hex" its log bytes, 32 to a line.
int cmd_tpmlog(script_context &ctx, int argc, char **argv)
{
    u64 table = kernel_boot.event_log_table;
    const void *head = table ? direct_map.get(table, sizeof(kavon_efi_tpm_eventlog)) : nullptr;
    if (!head) {
        ctx.printf("tpmlog: none\n");
        return 0;
    }
    kavon_efi_tpm_eventlog log;
    memcpy(&log, head, sizeof(log));
    ctx.printf("tpmlog: version %u size %u final_events_preboot_size %u\n", log.version, log.size,
               log.final_events_preboot_size);
    if (argc < 2 || strcmp(argv[1], "hex") != 0)
        return 0;
    const u8 *bytes = static_cast<const u8 *>(direct_map.get(table + sizeof(log), log.size));
    if (!bytes) {
        ctx.printf("tpmlog: log unreadable\n");
        return -kavon::err::io;
    }
    char line[2 * 32 + 1];
    for (u32 at = 0; at < log.size; at += 32) {
        u32 n = log.size - at < 32 ? log.size - at : 32;
        for (u32 i = 0; i < n; i++) {
            line[2 * i] = kHex[bytes[at + i] >> 4];
            line[2 * i + 1] = kHex[bytes[at + i] & 0xf];
        }
        line[2 * n] = 0;
        ctx.printf("tpmlog: hex %s\n", line);
    }
    ctx.printf("tpmlog: end\n");
    return 0;
}

} // namespace

void efi_boot_tables_init()
{
    const boot_params &bp = boot_params_copy;
    if (bp.efi_info.efi_loader_signature)
        pr_info("efi: Secure Boot %s\n", secure_boot_state_name(bp.secure_boot));

    u64 seed = efi_config_table_lookup(bp.efi_info, KAVON_SEED_TABLE_GUID, direct_map);
    seed_result r = efi_seed_consume(seed, direct_map, take_seed, nullptr);
    if (r.status == seed_status::consumed) {
        kernel_boot.seed_consumed = true;
        kernel_boot.seed_size = r.size;
        pr_info("efi: random seed of %u bytes mixed in\n", r.size);
    } else if (r.status == seed_status::unreadable) {
        pr_warn("efi: random seed table at 0x%lx unreadable\n", seed);
    }

    kernel_boot.event_log_table = efi_config_table_lookup(bp.efi_info, KAVON_EVENT_LOG_TABLE_GUID, direct_map);
    if (kernel_boot.event_log_table)
        pr_info("efi: TPM event log copy at 0x%lx\n", kernel_boot.event_log_table);
}

SCRIPT_COMMAND(script_cmd_seed, "seed", "", cmd_seed);
SCRIPT_COMMAND(script_cmd_tpmlog, "tpmlog", "[hex]", cmd_tpmlog);
