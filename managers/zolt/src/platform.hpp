// The IOKit and CoreFoundation interfaces of the driver link: the real frameworks on Apple
// systems, the simulator's stand-in elsewhere. The rest of the plug-in includes only this.
#pragma once

#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#else
#include <zeda/sim/iokit.h>
#endif
