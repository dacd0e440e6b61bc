// The shared boot records this kernel reads.
#pragma once
#include <kavon/boot_params.h>
#include <kavon/boot_params_keep.h>
#include <kavon/setup_data_walk.h>
