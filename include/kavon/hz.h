// The kernel core's tick rate: `jiffies` advances HZ times a second. Modules rely on it for their
// time-outs (watchdog_timeo and the like), so it belongs to the module interface.
#pragma once

#define HZ 250
