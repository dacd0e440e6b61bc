// The graphics output code's "video=efifb:" parser, standing in for it where the option parser is
// tested alone: it records what it was handed.
#include "test_support.h"

namespace efi_test {
std::vector<std::string> efifb_requests;
}

extern "C" void efi_parse_efifb_options(const char *options)
{
    efi_test::efifb_requests.push_back(options);
}
