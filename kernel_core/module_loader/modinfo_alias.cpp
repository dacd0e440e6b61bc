// Reading a module file's aliases without loading it: what the kernel core's stand-in for the
// module-loading helper needs to pick a file by alias.
#include "load_info.h"

#include <kavon/bootlib/string.h>

namespace kavon::modload {

bool module_file_has_alias(ktl::span<const u8> file, const char *alias)
{
    image_view v(const_cast<u8 *>(file.data()), file.size());
    const elf::header *h = v.at<elf::header>(0);
    if (!h || h->shentsize != sizeof(elf::section_header))
        return false;
    const elf::section_header *sh = v.at<elf::section_header>(h->shoff, h->shnum);
    if (!sh || h->shstrndx >= h->shnum)
        return false;
    const elf::section_header &strsec = sh[h->shstrndx];
    const char *names = v.at<const char>(strsec.offset, strsec.size);
    if (!names)
        return false;
    const char modinfo[] = ".modinfo";
    size_t alen = strlen(alias);
    for (unsigned i = 1; i < h->shnum; i++) {
        if (sh[i].name >= strsec.size || strsec.size - sh[i].name < sizeof modinfo ||
            memcmp(names + sh[i].name, modinfo, sizeof modinfo) != 0)
            continue;
        const char *p = v.at<const char>(sh[i].offset, sh[i].size);
        if (!p)
            return false;
        const char *end = p + sh[i].size;
        while (p < end) {
            size_t n = strnlen(p, size_t(end - p));
            if (n == size_t(end - p))
                break; // an unterminated last string is not a key
            if (n == 6 + alen && memcmp(p, "alias=", 6) == 0 && memcmp(p + 6, alias, alen) == 0)
                return true;
            p += n + 1;
        }
    }
    return false;
}

} // namespace kavon::modload
