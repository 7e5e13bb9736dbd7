#include "dev/dev.h"
