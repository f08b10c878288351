// A bottom-layer header that includes one of the layer above: what
// scripts/check-layers must refuse.
#pragma once

#include "common/high/high.h"
