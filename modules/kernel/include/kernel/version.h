// Release and version magic of the kernel proper the modules are built for.
#pragma once

#define KERNEL_RELEASE "6.12.0-03-darveno"
#define KERNEL_SOURCE_FAMILY "10.1"
// Release and build options, ending in a blank.
#define VERMAGIC_STRING KERNEL_RELEASE " SMP preempt mod_unload modversions "
