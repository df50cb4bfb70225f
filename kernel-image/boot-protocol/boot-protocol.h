// Umbrella include for the shared boot-protocol definitions.
#pragma once

#include "kernel-image/boot-protocol/bootparam.h"
#include "kernel-image/boot-protocol/compat.h"
#include "kernel-image/boot-protocol/setup-data.h"
