// The tag kinds and keys, under the include path their users know; they are defined in
// the toolbox, with the parameter readers that parse their overrides.
#pragma once

#include "common/TagConstants.h"
