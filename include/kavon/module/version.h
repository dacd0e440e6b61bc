// The kernel release and version magic this kernel core and its modules are built for. The
// module build reads both from here (the release goes into every module's .note.Kavon, the
// magic into its "vermagic" key); the kernel core carries the same two strings.
#pragma once

#define KAVON_KERNEL_RELEASE "6.12.111+tobrel6-rt-amd64"
#define KAVON_VERMAGIC KAVON_KERNEL_RELEASE " SMP preempt mod_unload modversions "
