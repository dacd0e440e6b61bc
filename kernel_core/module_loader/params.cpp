// Module parameters: the int operations, and the split of a load's parameter string over the
// module's __param records.
#include "params.h"

#include <kavon/bootlib/cmdline.h>
#include <kavon/bootlib/printf.h>
#include <kavon/bootlib/string.h>
#include <kavon/error_numbers.h>

namespace kavon::modload {

namespace {

// A signed int with automatic base: "0x" hexadecimal, a leading 0 octal, else decimal.
int kstrtoint(const char *s, int *res)
{
    // The sign is taken off here, so kstrtoull sees only the magnitude and picks the base from its
    // prefix: "-0x10" is parsed as "0x10", giving 16, and stored as -16.
    bool negative = *s == '-';
    u64 v;
    int rc = kstrtoull(negative ? s + 1 : s, 0, &v);
    if (rc)
        return rc;
    // A negative magnitude may be one larger than a positive one: "-2147483648" is accepted,
    // "2147483648" gives -ERANGE.
    if (negative ? v > u64(1) << 31 : v > 0x7fffffffu)
        return -err::range;
    *res = negative ? int(-s64(v)) : int(v);
    return 0;
}

// Parameter names compare with '-' and '_' alike.
bool parameq(const char *a, const char *b)
{
    for (;; a++, b++) {
        char x = *a == '-' ? '_' : *a;
        char y = *b == '-' ? '_' : *b;
        if (x != y)
            return false;
        // Both strings end here together. A name that is only a prefix of the other fails the
        // comparison above, where its terminator meets a character.
        if (!x)
            return true;
    }
}

// Only the first character counts, or the first two after an 'o', so "yes" and "y" are equal. On a
// false return *res is left unwritten.
bool kstrtobool(const char *s, bool *res)
{
    if (!s)
        return false;
    switch (s[0]) {
    case 'y': case 'Y': case '1':
        *res = true;
        return true;
    case 'n': case 'N': case '0':
        *res = false;
        return true;
    case 'o': case 'O':
        if (s[1] == 'n' || s[1] == 'N') {
            *res = true;
            return true;
        }
        if (s[1] == 'f' || s[1] == 'F') {
            *res = false;
            return true;
        }
        return false;
    default:
        return false;
    }
}

} // namespace

extern "C" int param_set_int(const char *val, const kernel_param *kp)
{
    // A word without "=" has no value to parse.
    if (!val)
        return -err::inval;
    // Parsing goes to a local first, so a bad value leaves the module's variable unchanged.
    int v;
    int rc = kstrtoint(val, &v);
    if (rc)
        return rc;
    *static_cast<int *>(kp->arg) = v;
    return 0;
}

extern "C" int param_get_int(char *buffer, const kernel_param *kp)
{
    return snprintf(buffer, 4096, "%i\n", *static_cast<int *>(kp->arg));
}


bool parse_bool_value(const char *value, bool *out)
{
    if (!value) {
        *out = true;
        return true;
    }
    return kstrtobool(value, out);
}

int parse_module_args(module_loader &l, module_entry &mod, char *args)
{
    args = skip_spaces(args);
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        if (!val && strcmp(param, "--") == 0) {
            if (*args)
                l.printk("\0014%s: parameters '%s' after `--' ignored\n", mod.name, args);
            return 0;
        }
        kernel_param *kp = nullptr;
        // The first matching record wins, as the loop ends once kp is set.
        for (size_t i = 0; i < mod.num_kp && !kp; i++)
            if (parameq(param, mod.kp[i].name))
                kp = &mod.kp[i];
        if (!kp) {
            if (strcmp(param, "async_probe") == 0) {
                bool on;
                // A value that can't be read as a boolean counts as on; `on` is read only when
                // parsing succeeded.
                mod.async_probe_requested = parse_bool_value(val, &on) ? on : true;
            } else {
                l.printk("\0014%s: unknown parameter '%s' ignored\n", mod.name, param);
            }
            continue;
        }
        // A failure here ends the load's parsing, but parameters set by earlier words keep their
        // new values.
        int rc = kp->ops->set(val, kp);
        if (rc) {
            l.printk("\0013%s: `%s' invalid for parameter `%s'\n", mod.name, val ? val : "", param);
            return rc;
        }
        args = skip_spaces(args);
    }
    return 0;
}

} // namespace kavon::modload

extern "C" const kernel_param_ops param_ops_int = {0, kavon::modload::param_set_int,
                                                   kavon::modload::param_get_int, nullptr};
