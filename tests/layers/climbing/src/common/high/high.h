// A header of the upper layer; including the lower one is fine.
#pragma once

#include "baseutil/low/low.h"
