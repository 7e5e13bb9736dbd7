// Placeholder.
#include "gu_c.h"
