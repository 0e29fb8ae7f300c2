#include "flat_index.h"
