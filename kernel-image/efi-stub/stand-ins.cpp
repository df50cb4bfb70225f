// Neutral forms of the flow's steps that are not built yet: each keeps its
// final interface and does the least a boot without that step would do, so
// the flow runs from end to end. Each is replaced by its real step.

#include "kernel-image/efi-stub/stub-deps.h"
