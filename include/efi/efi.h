// Umbrella header for our own UEFI definitions: include this one. Freestanding
// C++20, x86-64 firmware only (32-bit layouts live with the kovix call layer).
#pragma once

#include "efi-base.h"
#include "efi-console.h"
#include "efi-device-path.h"
#include "efi-dxe.h"
#include "efi-file.h"
#include "efi-kernel-protocols.h"
#include "efi-stub-protocols.h"
#include "efi-system-table.h"
#include "efi-tables.h"
#include "velmorn-guids.h"
