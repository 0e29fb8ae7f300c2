#include "index_io.h"
