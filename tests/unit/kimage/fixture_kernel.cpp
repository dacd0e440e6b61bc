// A tiny stand-in for the kernel core, compiled like it (-mcmodel=kernel) and linked with
// --emit-relocs, so that the relocation tool and the unpacking meet the records a real link makes.
extern "C" {
long table[4] = {1, 2, 3, 4};
long *table_ptr = &table[2];     // 64-bit absolute address of moving data
extern long percpu_value;
long *percpu_ptr = &percpu_value; // 64-bit address of the per-CPU template: stays put
long counter[16];                // zero-initialised: the relocation window ends here

// An address immediate (32-bit sign-extended) of moving data.
long *table_address() { return &table[1]; }
}
