// Placeholder.
#include "umi_user.h"
