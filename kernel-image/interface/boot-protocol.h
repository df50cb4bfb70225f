// Umbrella include for the shared boot-protocol definitions.
#pragma once

#include "kernel-image/interface/bootparam.h"
#include "kernel-image/interface/compat.h"
#include "kernel-image/interface/setup-data.h"
