#include "test_support.h"

#include "efi_console.h"
#include "efi_initrd.h"
#include "efi_load_options.h"
#include "efi_options.h"
#include "efi_stub.h"

namespace efi_test {

std::vector<std::string> efifb_requests;

void reset_stub_state()
{
    efi_print_threshold = 7;
    efi_opt_nokaslr = false;
    efi_opt_noinitrd = false;
    efi_opt_no5lvl = false;
    efi_opt_mem_encrypt = 0;
    efi_opt_nochunk = false;
    efi_opt_nosoftreserve = false;
    efi_opt_pci_dma_off = false;
    loaded_image = 0;
    dxe_services = 0;
    memattr_protocol = 0;
    text_to_path_protocol = 0;
    efi_warned_load_option_descriptor = false;
    efi_warned_load_option_optional_data = false;
    efifb_requests.clear();
}

std::string width_name(const ::testing::TestParamInfo<Width> &info)
{
    return info.param == Width::fw64 ? "fw64" : "fw32";
}

} // namespace efi_test

// The graphics output code's parser, standing in for it here.
extern "C" void efi_parse_efifb_options(const char *options)
{
    efi_test::efifb_requests.push_back(options);
}
